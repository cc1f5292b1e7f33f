// The colour-class table and its classification: a table of any shape and any doubles (NaN and
// infinities included) built through the table functions, an image of bytes or floats in any
// layout, an optional mask in any layout, on any instruction set the processor has; every path
// must count exactly as the reference does. The image and the mask are allocated to their last
// byte, so that a read past the end of a row is caught.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/input.h"
#include "kernels/imaging/color_classes.h"
#include "kernels/simd.h"

namespace {

// A height x width array of `item` bytes at `column_step` apart (negative: the row runs
// backwards from its end), rows `padding` bytes apart beyond their extent, top-down or
// bottom-up, in a buffer that ends with its last byte.
struct Strided {
    std::vector<char> bytes;
    char* origin = nullptr;  // row 0, column 0
    std::ptrdiff_t row_step = 0, column_step = 0;

    Strided(std::ptrdiff_t height, std::ptrdiff_t width, std::ptrdiff_t item,
            std::ptrdiff_t column_step_, std::ptrdiff_t padding, bool flipped)
        : column_step(column_step_) {
        const std::ptrdiff_t stride = column_step < 0 ? -column_step : column_step;
        const std::ptrdiff_t row_extent = width > 0 ? (width - 1) * stride + item : 0;
        row_step = row_extent + padding;
        if (height == 0 || width == 0) return;
        bytes.resize((height - 1) * row_step + row_extent);
        origin = bytes.data() + (column_step < 0 ? (width - 1) * stride : 0);
        if (flipped) {
            origin += (height - 1) * row_step;
            row_step = -row_step;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    // Never more than the processor has; the levels below it are compared as well.
    tembrix::force_simd_level(static_cast<tembrix::SimdLevel>(in.below(4)));
    // Up to 48 boxes: the vector paths keep them eight to a byte.
    const std::uint32_t class_count = 1 + in.below(8);
    const std::uint32_t channel_count = 1 + in.below(4);
    tembrix::ColorClassTable* table = tembrix::color_class_table_new(class_count, channel_count);
    if (!table) return 0;
    for (std::uint32_t j = 0; j < class_count; ++j) {
        // A table abandoned halfway must be released as well as a whole one.
        if (in.below(16) == 0 || !tembrix::color_class_set_boxes(table, j, 1 + in.below(6))) {
            tembrix::color_class_table_free(&table);
            return 0;
        }
        for (std::uint32_t b = 0; b < table->classes[j].box_count; ++b)
            for (std::uint32_t k = 0; k < channel_count; ++k) {
                table->classes[j].boxes[b].lower[k] = in.take<double>();
                table->classes[j].boxes[b].upper[k] = in.take<double>();
            }
    }
    const bool floats = in.below(2);
    const std::ptrdiff_t item = floats ? 4 : 1;
    const std::ptrdiff_t channels = in.between(0, channel_count);
    // Widths past 256 reach the vector paths' steps of four groups of 64 pixels.
    const std::ptrdiff_t height = in.between(0, 6), width = in.between(0, 300);
    const std::ptrdiff_t column_step = channels * item + item * in.between(0, 2);
    Strided pixels(height, width, channels * item, column_step, in.between(0, 3), in.below(2));
    const std::ptrdiff_t mask_steps[] = {1, 2, -1};
    Strided flags(height, width, 1, mask_steps[in.below(3)], in.between(0, 3), in.below(2));
    const bool masked = in.below(2);

    // The rest of the input, repeated, gives the pixel values and the mask bytes (a quarter of
    // them zero, the others of several values).
    const std::uint8_t* pattern = in.rest();
    const std::size_t pattern_size = in.rest_size();
    for (std::size_t i = 0; i < pixels.bytes.size(); ++i)
        pixels.bytes[i] = static_cast<char>(pattern_size ? pattern[i % pattern_size] : 0);
    for (std::size_t i = 0; i < flags.bytes.size(); ++i)
        flags.bytes[i] =
            static_cast<char>(pattern_size ? pattern[(i + 1) % pattern_size] & 0x81 : 1);

    const tembrix::ImageView image = {pixels.origin, channels,        height,     width,
                                      item,          pixels.row_step, column_step};
    const tembrix::MaskView mask = {flags.origin, flags.row_step, flags.column_step};
    tembrix::ClassCounts fast, slow;
    tembrix::classify(*table, image, floats, masked ? &mask : nullptr, &fast);
    tembrix::reference::classify(*table, image, floats, masked ? &mask : nullptr, &slow);
    if (fast.per_class != slow.per_class || fast.unmatched != slow.unmatched ||
        fast.considered != slow.considered)
        std::abort();
    tembrix::color_class_table_free(&table);
    return 0;
}
