// The bytes of a Datum record, written and read directly: the codec sizes a record first and
// writes it straight into its result, and reads one without copying its payload. The layout is
// the protobuf encoding of the schema in tembrix_io.proto (proto2; fields in number order,
// float_data unpacked). Plain C++; no Python.
#ifndef TEMBRIX_KERNELS_DATUM_WIRE_H
#define TEMBRIX_KERNELS_DATUM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/datum/payload.h"

namespace tembrix {

// Records are counted in signed 32 bits by every protobuf runtime.
constexpr std::size_t kMaxRecordSize = 0x7FFFFFFF;

// Whether dimensions can hold an image: none negative, and a count of values that fits a size_t.
enum class Dimensions { valid, negative, overflow };

// channels * height * width, the number of payload values the dimensions call for (set when
// they are valid).
Dimensions value_count(std::int32_t channels, std::int32_t height, std::int32_t width,
                       std::size_t* count);

// What an encoded record holds: the dimensions, an optional label, and n payload values as
// bytes (field data) or as floats (one float_data field each).
struct RecordPlan {
    std::int32_t channels, height, width;
    bool has_label;
    std::int32_t label;
    bool floats;
    std::size_t values;

    // The encoded size; SIZE_MAX when it does not fit in a size_t.
    std::size_t size() const;
    // Writes the record except the payload values into `out` (size() bytes) and returns where
    // the payload goes: `values` bytes, or `values` * 5 bytes of float fields.
    unsigned char* write(unsigned char* out) const;
};

// Whether zlib could take `bytes` for the start of a stream: compression method 8, a window of at
// most 32 KiB, no preset dictionary and the header check. zlib refuses any other start at once,
// and a record rarely has one: asking first spares inflating what is no stream.
bool zlib_header(const unsigned char* bytes, std::size_t size);

// The fields of a record as read; absent dimensions read 0.
struct ParsedRecord {
    std::int32_t channels = 0, height = 0, width = 0;
    bool has_data = false;
    const unsigned char* data = nullptr;  // into the parsed bytes
    std::size_t data_size = 0;
    std::vector<FloatRun> float_runs;  // into the parsed bytes, in arrival order
    std::size_t float_values = 0;      // in all the runs
    bool has_label = false;
    std::int32_t label = 0;
    bool encoded = false;  // the data holds an image file, not pixels
    // The number of float_data fields taken on trust (see parse_record), or 0.
    std::size_t trusted_values = 0;

    Dimensions value_count(std::size_t* count) const {
        return tembrix::value_count(channels, height, width, count);
    }
    // Whether the run taken on trust is the whole payload and just what the dimensions call
    // for: then the record is read right once the run's keys check out.
    bool trusted_run_decodes() const;
    // The fields taken on trust, from the key byte of the first (trusted_values > 0).
    const unsigned char* trusted_fields() const { return float_runs[0].data - 1; }
};

// Reads a record by the proto2 rules: fields in any order, the last of a singular field wins,
// float_data packed or not, unknown fields skipped. Returns false for malformed bytes (the
// fields read before the fault stay set), true otherwise, whether or not the dimensions came.
// May throw std::bad_alloc.
//
// With `trust_floats`, the first float_data field, when it comes after dimensions giving n > 0
// values and the record has room for n fields from there, is taken to begin a run of n fields
// without looking at their keys, and reading goes on after them (record->trusted_values = n).
// That is the record as read without trust if, and only if, the n key bytes (the byte before
// each value) are all 0x35 and the record holds no other float data; otherwise read it again
// without trust. It spares a pass over the fields when the copy checks the keys anyway.
bool parse_record(const unsigned char* bytes, std::size_t size, ParsedRecord* record,
                  bool trust_floats = false);

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_DATUM_WIRE_H
