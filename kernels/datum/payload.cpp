/*
 * Copies images between strided ImageView layouts and the planar Datum payload, where uint8 values
 * go over as raw bytes and float32 values as keyed 5-byte fields or packed 4-byte runs. Each fast
 * path first picks a layout case. A planar contiguous image takes one memcpy, packed three-channel
 * rows go to the split/join row kernels, a unit element step takes a memcpy per row, and anything
 * else uses a strided loop, with floats gathered into 256-value blocks for the field kernels.
 * Float paths join back-to-back rows first so that the kernels get long runs. The reference loops
 * walk payload order c, h, w and are what the faster paths must match.
 */
#include "kernels/datum/payload.h"

#include <algorithm>
#include <cstring>

#include "kernels/datum/float_fields.h"
#include "kernels/interleave.h"

namespace tembrix {
namespace {

// Planar and C-contiguous: the payload order itself.
bool is_planar_contiguous(const ImageView& image, std::ptrdiff_t item) {
    // item is the element size. For example, with height 2, width 3 and item 4, the steps must be
    // exactly 4, 12 and 24, so memory order equals payload order.
    return image.column_step == item && image.row_step == image.width * item &&
           image.channel_step == image.height * image.width * item;
}

// Bounds the stack buffer to 4 * 256 = 1024 bytes for strided float rows.
constexpr std::ptrdiff_t kBlock = 256;  // values per row piece

// Packs n 4-byte values spaced step bytes apart into out, so the field kernels always see
// contiguous values.
void gather_values(const char* values, std::ptrdiff_t step, std::ptrdiff_t n, char* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, values + i * step, 4);
}

// The inverse of gather_values: spreads n contiguous 4-byte values to positions step bytes apart.
void scatter_values(const char* values, std::ptrdiff_t n, char* out, std::ptrdiff_t step) {
    for (std::ptrdiff_t i = 0; i < n; ++i) std::memcpy(out + i * step, values + 4 * i, 4);
}

// Rows that follow one another in memory make one long row (the payload's rows always do), so
// the kernels get fewer and longer runs.
ImageView joined_rows(const ImageView& image) {
    // The rows are back-to-back only when each row starts where the previous one ends. For
    // example, a 4x5 image with column_step 4 and row_step 20 becomes one row of 20 values, and
    // the channel step is unchanged.
    if (image.row_step != image.width * image.column_step) return image;
    return {image.data,     image.channels,   1, image.height * image.width, image.channel_step,
            image.row_step, image.column_step};
}

}  // namespace

namespace reference {

void gather_bytes(const ImageView& image, unsigned char* out) {
    // With no values there is nothing to copy and data is not dereferenced.
    if (image.count() == 0) return;
    for (std::ptrdiff_t c = 0; c < image.channels; ++c)
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            const char* pixel = image.data + c * image.channel_step + h * image.row_step;
            for (std::ptrdiff_t w = 0; w < image.width; ++w, pixel += image.column_step)
                *out++ = static_cast<unsigned char>(*pixel);
        }
}

void scatter_bytes(const unsigned char* payload, const ImageView& image) {
    if (image.count() == 0) return;
    for (std::ptrdiff_t c = 0; c < image.channels; ++c)
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            char* pixel = image.data + c * image.channel_step + h * image.row_step;
            for (std::ptrdiff_t w = 0; w < image.width; ++w, pixel += image.column_step)
                *pixel = static_cast<char>(*payload++);
        }
}

}  // namespace reference

// The case order matters: planar contiguous is tested first, so packed_bgr only sees layouts that
// need a shuffle.
void gather_bytes(const ImageView& image, unsigned char* out) {
    if (image.count() == 0) return;
    if (is_planar_contiguous(image, 1)) {
        std::memcpy(out, image.data, image.count());
    } else if (image.packed_bgr()) {
        // Each image row h is split into row h of three planes that lie plane bytes apart in out.
        const std::ptrdiff_t plane = image.height * image.width;
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            unsigned char* row = out + h * image.width;
            split3_row(reinterpret_cast<const unsigned char*>(image.data + h * image.row_step), row,
                       row + plane, row + 2 * plane, image.width);
        }
    } else {  // row by row, so each row is read from cache once per channel
        const std::ptrdiff_t plane = image.height * image.width;
        // For every row, each channel is copied before the next row, so a strided row stays in
        // cache while its channels are taken out.
        for (std::ptrdiff_t h = 0; h < image.height; ++h)
            for (std::ptrdiff_t c = 0; c < image.channels; ++c) {
                const char* values = image.at(h, 0) + c * image.channel_step;
                unsigned char* row = out + c * plane + h * image.width;
                // With a 1-byte element step the channel row is contiguous and one memcpy moves
                // it.
                if (image.column_step == 1) {
                    std::memcpy(row, values, image.width);
                    continue;
                }
                for (std::ptrdiff_t w = 0; w < image.width; ++w)
                    row[w] = static_cast<unsigned char>(values[w * image.column_step]);
            }
    }
}

void scatter_bytes(const unsigned char* payload, const ImageView& image) {
    if (image.count() == 0) return;
    if (is_planar_contiguous(image, 1)) {
        std::memcpy(image.data, payload, image.count());
    } else if (image.packed_bgr()) {
        // Row h of each of the three planes is interleaved back into image row h.
        const std::ptrdiff_t plane = image.height * image.width;
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            const unsigned char* row = payload + h * image.width;
            join3_row(row, row + plane, row + 2 * plane,
                      reinterpret_cast<unsigned char*>(image.data + h * image.row_step),
                      image.width);
        }
    } else {
        const std::ptrdiff_t plane = image.height * image.width;
        for (std::ptrdiff_t h = 0; h < image.height; ++h)
            for (std::ptrdiff_t c = 0; c < image.channels; ++c) {
                char* values = image.at(h, 0) + c * image.channel_step;
                const unsigned char* row = payload + c * plane + h * image.width;
                if (image.column_step == 1) {
                    std::memcpy(values, row, image.width);
                    continue;
                }
                for (std::ptrdiff_t w = 0; w < image.width; ++w)
                    values[w * image.column_step] = static_cast<char>(row[w]);
            }
    }
}

void gather_float_fields(const ImageView& source, unsigned char* out) {
    if (source.count() == 0) return;  // an empty array's pointer may be null
    // This is computed from the unjoined view, but height * width is the same after joining.
    // Channel c's fields start at 5 * c * plane bytes. For example, height 2 and width 3 give
    // plane 6, so channel 1 starts at byte 30.
    const std::ptrdiff_t plane = source.height * source.width;
    const ImageView image = joined_rows(source);
    alignas(32) char block[4 * kBlock];
    for (std::ptrdiff_t h = 0; h < image.height; ++h) {
        // Field index h * width within channel 0. After joining there is one row, so this is 0.
        unsigned char* const row = out + kFloatFieldSize * h * image.width;  // channel 0
        // When packed3(4) holds, the three channel destinations are passed together and one call
        // writes all three runs for the row.
        if (image.packed3(4)) {
            unsigned char* const planes[3] = {row, row + kFloatFieldSize * plane,
                                              row + 2 * kFloatFieldSize * plane};
            write_float_fields3(image.at(h, 0), image.width, planes);
            continue;
        }
        for (std::ptrdiff_t c = 0; c < image.channels; ++c) {
            unsigned char* const fields = row + kFloatFieldSize * c * plane;
            const char* const values = image.at(h, 0) + c * image.channel_step;
            // A 4-byte element step means the channel's values are already contiguous.
            if (image.column_step == 4) {
                write_float_fields(values, image.width, fields);
                continue;
            }
            // Strided values are gathered in pieces of at most 256. For example, width 600 gives
            // pieces of 256, 256 and 88, each written at field offset 5 * start.
            for (std::ptrdiff_t start = 0; start < image.width; start += kBlock) {
                const std::ptrdiff_t n = std::min(kBlock, image.width - start);
                gather_values(values + start * image.column_step, image.column_step, n, block);
                write_float_fields(block, n, fields + kFloatFieldSize * start);
            }
        }
    }
}

bool scatter_float_fields(const unsigned char* fields, const ImageView& target) {
    if (target.count() == 0) return true;
    const std::ptrdiff_t plane = target.height * target.width;
    const ImageView image = joined_rows(target);
    alignas(32) char block[4 * kBlock];
    // Every read is ANDed in, so one wrong key makes the result false while all values are still
    // copied.
    bool keys = true;
    for (std::ptrdiff_t h = 0; h < image.height; ++h) {
        const unsigned char* const row = fields + kFloatFieldSize * h * image.width;
        if (image.packed3(4)) {
            const unsigned char* const planes[3] = {row, row + kFloatFieldSize * plane,
                                                    row + 2 * kFloatFieldSize * plane};
            keys &= read_float_fields3(planes, image.width, image.at(h, 0));
            continue;
        }
        for (std::ptrdiff_t c = 0; c < image.channels; ++c) {
            const unsigned char* const source = row + kFloatFieldSize * c * plane;
            char* const values = image.at(h, 0) + c * image.channel_step;
            if (image.column_step == 4) {
                keys &= read_float_fields(source, image.width, values);
                continue;
            }
            for (std::ptrdiff_t start = 0; start < image.width; start += kBlock) {
                const std::ptrdiff_t n = std::min(kBlock, image.width - start);
                // Keys are checked on the block pass, before the values are spread to their
                // strided places.
                keys &= read_float_fields(source + kFloatFieldSize * start, n, block);
                scatter_values(block, n, values + start * image.column_step, image.column_step);
            }
        }
    }
    return keys;
}

namespace reference {

void scatter_floats(const FloatRun* runs, std::size_t run_count, const ImageView& image) {
    if (image.count() == 0) return;
    const FloatRun* run = runs;
    const FloatRun* const end = runs + run_count;
    // Together with run, this forms a cursor into the runs that carries over between channels and
    // rows.
    std::size_t taken = 0;  // values of *run already used
    for (std::ptrdiff_t c = 0; c < image.channels; ++c)
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            char* pixel = image.data + c * image.channel_step + h * image.row_step;
            for (std::ptrdiff_t w = 0; w < image.width; ++w, pixel += image.column_step) {
                // Skips runs that are used up, including runs with count 0, before taking the next
                // value.
                while (run != end && taken == run->count) {
                    ++run;
                    taken = 0;
                }
                if (run == end) return;  // callers check the count; never read past the runs
                // stride is the byte distance between values of the run: 4 when packed, 5 with
                // keys.
                std::memcpy(pixel, run->data + taken * run->stride, 4);
                ++taken;
            }
        }
}

}  // namespace reference

// Values in one run (as in every record this codec writes) are read a row at a time; values
// spread over several runs go through the reference loop.
void scatter_floats(const FloatRun* runs, std::size_t run_count, const ImageView& image) {
    if (image.count() == 0) return;
    // The fast path needs every value in a single run. Several runs, or one run shorter than the
    // image, go through the reference loop, which stops at the end of the runs.
    if (run_count != 1 || runs[0].count < image.count()) {
        reference::scatter_floats(runs, run_count, image);
        return;
    }
    const FloatRun& run = runs[0];
    // run.data points at the first value's bytes, so data - 1 lines each 5-byte field up with its
    // key slot. The key check's result is ignored.
    if (run.stride == kFloatFieldSize) {
        // Fields the parser has read: the first one's key may have taken more than one byte,
        // so what the key bytes hold does not matter here.
        scatter_float_fields(run.data - 1, image);
        return;
    }
    // Packed: the payload's planes of floats, as they are.
    const std::ptrdiff_t plane = image.height * image.width;
    for (std::ptrdiff_t h = 0; h < image.height; ++h) {
        // Row h of channel c sits at byte 4 * (c * plane + h * width) of the run. This view is not
        // joined, so every image row is visited.
        const char* const row = reinterpret_cast<const char*>(run.data) + 4 * h * image.width;
        if (image.packed3(4)) {
            // When packed3(4) holds, the three plane rows are interleaved straight into the pixel
            // row.
            join3_row_32(row, row + 4 * plane, row + 8 * plane, image.at(h, 0), image.width);
            continue;
        }
        for (std::ptrdiff_t c = 0; c < image.channels; ++c) {
            const char* const values = row + 4 * c * plane;
            char* const out = image.at(h, 0) + c * image.channel_step;
            // Contiguous channel rows take a memcpy. Strided ones are spread value by value.
            if (image.column_step == 4)
                std::memcpy(out, values, 4 * image.width);
            else
                scatter_values(values, image.width, out, image.column_step);
        }
    }
}

}  // namespace tembrix
