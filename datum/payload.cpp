#include "datum/payload.h"

#include "kernels/interleave.h"

#include <cstring>

namespace tembrix {
namespace {

// Planar and C-contiguous: the payload order itself.
bool is_planar_contiguous(const ImageView& image, std::ptrdiff_t item) {
    return image.column_step == item && image.row_step == image.width * item &&
           image.channel_step == image.height * image.width * item;
}

}  // namespace

namespace reference {

void gather_bytes(const ImageView& image, unsigned char* out) {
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

void gather_bytes(const ImageView& image, unsigned char* out) {
    if (image.count() == 0) return;
    if (is_planar_contiguous(image, 1)) {
        std::memcpy(out, image.data, image.count());
    } else if (image.packed_bgr()) {
        const std::ptrdiff_t plane = image.height * image.width;
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            unsigned char* row = out + h * image.width;
            split3_row(reinterpret_cast<const unsigned char*>(image.data + h * image.row_step), row,
                       row + plane, row + 2 * plane, image.width);
        }
    } else {
        reference::gather_bytes(image, out);
    }
}

void scatter_bytes(const unsigned char* payload, const ImageView& image) {
    if (image.count() == 0) return;
    if (is_planar_contiguous(image, 1)) {
        std::memcpy(image.data, payload, image.count());
    } else if (image.packed_bgr()) {
        const std::ptrdiff_t plane = image.height * image.width;
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            const unsigned char* row = payload + h * image.width;
            join3_row(row, row + plane, row + 2 * plane,
                      reinterpret_cast<unsigned char*>(image.data + h * image.row_step),
                      image.width);
        }
    } else {
        reference::scatter_bytes(payload, image);
    }
}

void gather_float_fields(const ImageView& image, unsigned char* out) {
    if (image.count() == 0) return;  // an empty array's pointer may be null
    for (std::ptrdiff_t c = 0; c < image.channels; ++c)
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            const char* pixel = image.data + c * image.channel_step + h * image.row_step;
            for (std::ptrdiff_t w = 0; w < image.width; ++w, pixel += image.column_step) {
                out[0] = 0x35;
                std::memcpy(out + 1, pixel, 4);
                out += 5;
            }
        }
}

void scatter_floats(const FloatRun* runs, std::size_t run_count, const ImageView& image) {
    if (image.count() == 0) return;
    const FloatRun* run = runs;
    const FloatRun* const end = runs + run_count;
    std::size_t taken = 0;  // values of *run already used
    for (std::ptrdiff_t c = 0; c < image.channels; ++c)
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            char* pixel = image.data + c * image.channel_step + h * image.row_step;
            for (std::ptrdiff_t w = 0; w < image.width; ++w, pixel += image.column_step) {
                while (run != end && taken == run->count) {
                    ++run;
                    taken = 0;
                }
                if (run == end) return;  // callers check the count; never read past the runs
                std::memcpy(pixel, run->data + taken * run->stride, 4);
                ++taken;
            }
        }
}

}  // namespace tembrix
