// Rows of interleaved 3-channel values (b0 g0 r0 b1 g1 r1 ...) split into three planes and
// joined back, on the best vector instructions the processor has.
#ifndef TEMBRIX_KERNELS_INTERLEAVE_H
#define TEMBRIX_KERNELS_INTERLEAVE_H

#include <cstddef>

namespace tembrix {

void split3_row(const unsigned char* in, unsigned char* p0, unsigned char* p1, unsigned char* p2,
                std::ptrdiff_t pixels);
void join3_row(const unsigned char* p0, const unsigned char* p1, const unsigned char* p2,
               unsigned char* out, std::ptrdiff_t pixels);

// The same for rows of 3-channel 32-bit values (floats, read and written as raw bytes, so no
// alignment is needed).
void split3_row_32(const char* in, char* p0, char* p1, char* p2, std::ptrdiff_t pixels);
void join3_row_32(const char* p0, const char* p1, const char* p2, char* out, std::ptrdiff_t pixels);

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_INTERLEAVE_H
