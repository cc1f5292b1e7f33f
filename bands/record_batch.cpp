#include "bands/record_batch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "kernels/datum/wire.h"
#include "kernels/interleave.h"
#include "third_party/libdeflate/libdeflate.h"

namespace tembrix {
namespace {

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* decompressor) const {
        libdeflate_free_decompressor(decompressor);
    }
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, FreeDecompressor>;

// Room for a whole record of `values` pixel values: the dimensions, the data's key and length,
// a label and the encoded flag take fewer than 64 bytes more.
constexpr std::size_t kRecordOverhead = 64;

// The record at `bytes` inflated into `scratch` when it is a zlib stream that inflates (the
// buffer grows to what the record needs); else the bytes as they are.
RecordBytes inflated(const RecordBytes& record, libdeflate_decompressor* decompressor,
                     std::vector<unsigned char>* scratch) {
    if (!zlib_header(record.data, record.size)) return record;
    for (;;) {
        std::size_t in_size = 0, out_size = 0;
        const libdeflate_result result = libdeflate_zlib_decompress_ex(
            decompressor, record.data, record.size, scratch->data(), scratch->size(), &in_size,
            &out_size);
        if (result == LIBDEFLATE_SUCCESS) return {scratch->data(), out_size};
        if (result != LIBDEFLATE_INSUFFICIENT_SPACE || scratch->size() >= kMaxRecordSize)
            return record;  // no stream after all: a bare record, as datum_deserialize reads it
        scratch->resize(std::min(scratch->size() * 2, kMaxRecordSize));
    }
}

// Why the parsed record cannot be read into an image of the layout, or nothing.
const char* unreadable(const ParsedRecord& record, const BatchLayout& layout) {
    if (!record.has_data) return record.float_values ? "it holds float values, not bytes"
                                                     : "it holds no pixel data";
    std::size_t values = 0;
    if (record.value_count(&values) != Dimensions::valid)
        return "its dimensions are negative or too large";
    if (record.channels != 3) return "it has other than 3 channels";
    const bool same = record.height == layout.height && record.width == layout.width;
    if (!same && !(layout.pad && record.height <= layout.height && record.width <= layout.width))
        return layout.pad ? "its image is larger than the batch's" : "its image is of another size";
    if (record.data_size < values) return "it holds fewer values than its dimensions need";
    return nullptr;
}

// The record's planes into its place in the batch.
void copy_pixels(const ParsedRecord& record, const BatchLayout& layout, unsigned char* image) {
    const std::ptrdiff_t height = record.height, width = record.width;
    const std::ptrdiff_t plane = height * width, slot_plane = layout.height * layout.width;
    if (slot_plane == 0) return;  // images of no pixels (whose batch may have no memory at all)
    if (height != layout.height || width != layout.width)
        std::memset(image, 0, static_cast<std::size_t>(3 * slot_plane));
    const unsigned char* planes[3] = {record.data, record.data + plane, record.data + 2 * plane};
    if (layout.rgb) std::swap(planes[0], planes[2]);
    if (width == layout.width) {  // rows back to back in both: the image as one long row
        if (!layout.planar) {
            join3_row(planes[0], planes[1], planes[2], image, plane);
            return;
        }
        for (int c = 0; c < 3; ++c)
            std::memcpy(image + c * slot_plane, planes[c], static_cast<std::size_t>(plane));
        return;
    }
    for (std::ptrdiff_t h = 0; h < height; ++h) {
        if (layout.planar) {
            for (int c = 0; c < 3; ++c)
                std::memcpy(image + c * slot_plane + h * layout.width, planes[c] + h * width,
                            static_cast<std::size_t>(width));
        } else {
            join3_row(planes[0] + h * width, planes[1] + h * width, planes[2] + h * width,
                      image + 3 * h * layout.width, width);
        }
    }
}

}  // namespace

BatchOutcome decode_record_batch(const RecordBytes* records, std::size_t count,
                                 const BatchLayout& layout, unsigned char* images,
                                 std::int64_t* labels) {
    BatchOutcome outcome;
    Decompressor decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) throw std::bad_alloc();
    const std::size_t image_size = static_cast<std::size_t>(3 * layout.height * layout.width);
    std::vector<unsigned char> scratch(image_size + kRecordOverhead);
    for (std::size_t i = 0; i < count; ++i) {
        const RecordBytes bytes = inflated(records[i], decompressor.get(), &scratch);
        ParsedRecord record;
        const char* problem = parse_record(bytes.data, bytes.size, &record) ? nullptr
                                                                           : "it is malformed";
        labels[i] = record.has_label ? record.label : -1;
        if (!problem && record.encoded) {
            outcome.encoded.push_back(i);
            continue;
        }
        if (!problem) problem = unreadable(record, layout);
        if (problem) {
            outcome.failed = true;
            outcome.failed_index = i;
            outcome.problem = problem;
            return outcome;
        }
        copy_pixels(record, layout, images + i * image_size);
    }
    return outcome;
}

}  // namespace tembrix
