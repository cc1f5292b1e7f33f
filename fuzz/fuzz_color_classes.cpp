// The colour-class table and its classification: a table of any shape and any doubles (NaN and
// infinities included) built through the table functions, a small image of bytes or floats in
// any layout, an optional mask; the fast path must count exactly as the reference does.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/input.h"
#include "kernels/imaging/color_classes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint32_t class_count = 1 + in.below(5);
    const std::uint32_t channel_count = 1 + in.below(4);
    tembrix::ColorClassTable* table = tembrix::color_class_table_new(class_count, channel_count);
    if (!table) return 0;
    for (std::uint32_t j = 0; j < class_count; ++j) {
        // A table abandoned halfway must be released as well as a whole one.
        if (in.below(16) == 0 || !tembrix::color_class_set_boxes(table, j, 1 + in.below(4))) {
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
    const std::ptrdiff_t height = in.between(0, 6), width = in.between(0, 70);
    const std::ptrdiff_t column_step = channels * item + item * in.between(0, 2);
    const std::ptrdiff_t row_step = width * column_step + in.between(0, 3);
    std::vector<char> pixels(row_step * height + column_step + 8);
    for (char& value : pixels) value = in.take<char>();
    tembrix::ImageView image = {pixels.data(), channels, height,     width,
                                item,          row_step, column_step};
    std::vector<char> flags(height * width + 1);
    for (char& value : flags) value = in.take<char>() & 1;
    tembrix::MaskView mask = {flags.data(), width, 1};
    tembrix::MaskView* maybe_mask = in.below(2) ? &mask : nullptr;

    tembrix::ClassCounts fast, slow;
    tembrix::classify(*table, image, floats, maybe_mask, &fast);
    tembrix::reference::classify(*table, image, floats, maybe_mask, &slow);
    if (fast.per_class != slow.per_class || fast.unmatched != slow.unmatched ||
        fast.considered != slow.considered)
        std::abort();
    tembrix::color_class_table_free(&table);
    return 0;
}
