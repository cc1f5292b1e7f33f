// Colour classes: each a union of boxes in channel space; a pixel belongs to the first class
// with a box containing it (bounds inclusive). Counts the pixels of an image per class. Plain
// C++ over strided views; no Python.
#ifndef TEMBRIX_KERNELS_IMAGING_COLOR_CLASSES_H
#define TEMBRIX_KERNELS_IMAGING_COLOR_CLASSES_H

#include <cstdint>
#include <vector>

#include "kernels/image_view.h"

namespace tembrix {

struct ColorBox {
    double* lower;  // channel_count inclusive lower bounds
    double* upper;  // channel_count inclusive upper bounds
};

struct ColorClass {
    ColorBox* boxes;
    std::uint32_t box_count;
};

struct ColorClassTable {
    ColorClass* classes;
    std::uint32_t class_count;
    std::uint32_t channel_count;
};

// A table of `class_count` classes with no boxes yet, every array zero-filled so that a table
// abandoned halfway can be released; nullptr when memory is exhausted.
ColorClassTable* color_class_table_new(std::uint32_t class_count, std::uint32_t channel_count);
// Gives class `index` its `box_count` boxes with bound arrays; false when memory is exhausted.
bool color_class_set_boxes(ColorClassTable* table, std::uint32_t index, std::uint32_t box_count);
// Releases a whole or partly built table and empties the reference; nothing for an empty one.
void color_class_table_free(ColorClassTable** table);

// The mask of considered pixels: a non-zero byte at data + row * row_step + column *
// column_step.
struct MaskView {
    const char* data;
    std::ptrdiff_t row_step, column_step;
};

struct ClassCounts {
    std::vector<std::uint64_t> per_class;  // pixels given to each class
    std::uint64_t unmatched = 0;           // considered pixels in no class
    std::uint64_t considered = 0;          // pixels not masked out
};

// Classifies every pixel of a uint8 or float32 image (`floats`) whose mask byte is non-zero
// (all of them without a mask). The image has at most table.channel_count channels.
void classify(const ColorClassTable& table, const ImageView& image, bool floats,
              const MaskView* mask, ClassCounts* counts);

namespace reference {
void classify(const ColorClassTable& table, const ImageView& image, bool floats,
              const MaskView* mask, ClassCounts* counts);
}  // namespace reference

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_IMAGING_COLOR_CLASSES_H
