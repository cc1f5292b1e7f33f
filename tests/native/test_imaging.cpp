// The HSI conversion's fast paths against its portable reference (the colour classifier's are in
// test_color_classes.cpp).
#include <vector>

#include "kernels/imaging/hsi.h"
#include "tests/native/check.h"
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
