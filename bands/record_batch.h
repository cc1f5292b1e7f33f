// Reading the dataset tool's records back in batches: every record of a batch inflated (when it
// is a zlib stream) by libdeflate and its pixels copied into its place in one array of equal
// tiles, planar as the records hold them or interleaved, BGR or RGB. Plain C++; no Python.
#ifndef TEMBRIX_BANDS_RECORD_BATCH_H
#define TEMBRIX_BANDS_RECORD_BATCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tembrix {

struct BatchLayout {
    std::ptrdiff_t height, width;  // of every image, 3 channels each
    bool planar;                   // (n, 3, height, width); else (n, height, width, 3)
    bool rgb;                      // the channels in RGB order, the records' reversed
    bool pad;  // smaller records are padded with zeros (top left); else a size that differs fails
};

struct RecordBytes {
    const unsigned char* data;
    std::size_t size;
};

struct BatchOutcome {
    // The records whose data is an image file (PNG, JPEG...), left for the caller to decode;
    // their images are untouched and their labels set.
    std::vector<std::size_t> encoded;
    // The first record that could not be read, and why; the records after it are not read.
    bool failed = false;
    std::size_t failed_index = 0;
    std::string problem;
};

// Reads `count` records into `images` (count images of layout's size, one after another) and
// their labels into `labels` (-1 for a record without one). A record that starts like a zlib
// stream and inflates is read inflated, as datum_deserialize reads it. Throws std::bad_alloc.
BatchOutcome decode_record_batch(const RecordBytes* records, std::size_t count,
                                 const BatchLayout& layout, unsigned char* images,
                                 std::int64_t* labels);

}  // namespace tembrix

#endif  // TEMBRIX_BANDS_RECORD_BATCH_H
