// The HSI conversion's fast paths against its portable reference (the colour classifier's are in
// test_color_classes.cpp).
#include <cstring>
#include <random>
#include <vector>

#include "kernels/imaging/hsi.h"
#include "tests/native/check.h"
#include "tests/native/guarded_bytes.h"
#include "tests/native/simd_levels.h"

using tembrix::ImageView;

namespace {

ImageView packed(std::vector<char>& store, std::ptrdiff_t height, std::ptrdiff_t width) {
    return {store.data(), 3, height, width, 1, 3 * width, 3};
}

}  // namespace

TEST(hsi_fast_path_equals_the_reference_on_the_whole_colour_cube) {
    // One image per blue value holding every (green, red) pair, in rows of 257 pixels so that
    // the block and vector tails are reached too.
    const std::ptrdiff_t width = 257, height = (65536 + width - 1) / width;
    std::vector<char> in(3 * width * height), fast(in.size()), slow(in.size());
    on_every_simd_level([&] {
        for (int blue = 0; blue < 256; ++blue) {
            for (std::ptrdiff_t p = 0; p < width * height; ++p) {
                in[3 * p] = static_cast<char>(blue);
                in[3 * p + 1] = static_cast<char>(p & 0xFF);
                in[3 * p + 2] = static_cast<char>((p >> 8) & 0xFF);
            }
            tembrix::bgr_to_hsi(packed(in, height, width), packed(fast, height, width));
            tembrix::reference::bgr_to_hsi(packed(in, height, width), packed(slow, height, width));
            REQUIRE(fast == slow);
        }
    });
}

TEST(hsi_reads_and_writes_rows_of_any_width_to_their_last_pixel_and_no_further) {
    // Two rows, the image and the result each ending where a guard page begins: any load or
    // store past the last pixel faults. The widths cover every remainder of the 32- and 64-pixel
    // steps and rows shorter than one step.
    std::mt19937 random(16);
    on_every_simd_level([&] {
        for (std::ptrdiff_t width = 1; width <= 260; ++width) {
            const std::size_t size = static_cast<std::size_t>(2 * 3 * width);
            GuardedBytes in(size), out(size);
            for (std::size_t k = 0; k < size; ++k) in.data()[k] = static_cast<char>(random());
            std::vector<char> want(size);
            const ImageView image = {in.data(), 3, 2, width, 1, 3 * width, 3};
            tembrix::bgr_to_hsi(image, {out.data(), 3, 2, width, 1, 3 * width, 3});
            tembrix::reference::bgr_to_hsi(image, packed(want, 2, width));
            REQUIRE(std::memcmp(out.data(), want.data(), size) == 0);
        }
    });
}
