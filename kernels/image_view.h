// The strided view that every pixel kernel works on: plain C++, no Python.
#ifndef TEMBRIX_KERNELS_IMAGE_VIEW_H
#define TEMBRIX_KERNELS_IMAGE_VIEW_H

#include <cstddef>

namespace tembrix {

// An image as a data pointer, its three counts and the byte steps between neighbouring values
// along each (steps may be negative or zero). A 2-D image has one channel.
struct ImageView {
    char* data;
    std::ptrdiff_t channels, height, width;
    std::ptrdiff_t channel_step, row_step, column_step;

    std::size_t count() const {
        return static_cast<std::size_t>(channels) * static_cast<std::size_t>(height) *
               static_cast<std::size_t>(width);
    }
    char* at(std::ptrdiff_t row, std::ptrdiff_t column) const {
        return data + row * row_step + column * column_step;
    }
    // Pixels of three adjacent channels of `item` bytes, packed one after the other along a row.
    bool packed3(std::ptrdiff_t item) const {
        return channels == 3 && channel_step == item && column_step == 3 * item;
    }
    bool packed_bgr() const { return packed3(1); }
};

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_IMAGE_VIEW_H
