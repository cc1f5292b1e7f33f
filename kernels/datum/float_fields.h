// The float_data fields of a Datum record as this codec writes them: one per value, the key
// byte 0x35 and then the value's four bytes as stored. Rows of values are turned into runs of
// fields and back on the best vector instructions the processor has; reading checks the keys.
// Plain C++; no Python.
#ifndef TEMBRIX_KERNELS_DATUM_FLOAT_FIELDS_H
#define TEMBRIX_KERNELS_DATUM_FLOAT_FIELDS_H

#include <cstddef>

namespace tembrix {

constexpr unsigned char kFloatFieldKey = 0x35;  // field 6, wire type 5 (fixed32)
constexpr std::ptrdiff_t kFloatFieldSize = 5;

// n contiguous 4-byte values -> n fields at `out`.
void write_float_fields(const char* values, std::ptrdiff_t n, unsigned char* out);
// n pixels of three 4-byte channels, packed -> three runs of n fields, channel c at out[c].
void write_float_fields3(const char* pixels, std::ptrdiff_t n, unsigned char* const out[3]);

// n fields -> n contiguous values. The values are copied whatever the key bytes hold; the result
// tells whether every key byte was 0x35.
bool read_float_fields(const unsigned char* fields, std::ptrdiff_t n, char* out);
// Three runs of n fields, channel c from fields[c] -> n packed pixels of three 4-byte channels.
bool read_float_fields3(const unsigned char* const fields[3], std::ptrdiff_t n, char* pixels);

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_DATUM_FLOAT_FIELDS_H
