// The image kernels' fast paths against their portable references, and the class table's
// release of partly built tables.
#include <cmath>
#include <random>
#include <vector>

#include "kernels/imaging/color_classes.h"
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

TEST(classification_fast_path_equals_the_reference) {
    std::mt19937 random(8);
    std::uniform_real_distribution<double> bound(-30.0, 280.0);
    on_every_simd_level([&] {
        for (int trial = 0; trial < 60; ++trial) {
            const std::uint32_t classes = 1 + random() % 4;
            const std::uint32_t channels = trial % 3 == 0 ? 1 : 3;
            tembrix::ColorClassTable* table = tembrix::color_class_table_new(classes, 3);
            REQUIRE(table);
            for (std::uint32_t j = 0; j < classes; ++j) {
                const std::uint32_t boxes = 1 + random() % 3;
                REQUIRE(tembrix::color_class_set_boxes(table, j, boxes));
                for (std::uint32_t b = 0; b < boxes; ++b)
                    for (int k = 0; k < 3; ++k) {
                        double lo = bound(random), hi = lo + bound(random) / 2;
                        if (random() % 17 == 0) lo = NAN;
                        if (random() % 19 == 0) hi = NAN;
                        table->classes[j].boxes[b].lower[k] = lo;
                        table->classes[j].boxes[b].upper[k] = hi;
                    }
            }
            const std::ptrdiff_t height = 1 + random() % 9, width = random() % 300;
            std::vector<char> pixels(channels * height * width + 1), mask(height * width + 1);
            for (char& value : pixels) value = static_cast<char>(random());
            for (char& value : mask) value = static_cast<char>(random() % 3);
            ImageView image = {
                pixels.data(), channels, height,
                width,         1,        static_cast<std::ptrdiff_t>(channels) * width,
                channels};
            tembrix::MaskView mask_view = {mask.data(), width, 1};
            for (const tembrix::MaskView* m :
                 {static_cast<tembrix::MaskView*>(nullptr), &mask_view}) {
                tembrix::ClassCounts fast, slow;
                tembrix::classify(*table, image, false, m, &fast);
                tembrix::reference::classify(*table, image, false, m, &slow);
                CHECK(fast.per_class == slow.per_class && fast.unmatched == slow.unmatched &&
                      fast.considered == slow.considered);
            }
            tembrix::color_class_table_free(&table);
            CHECK(table == nullptr);
        }
    });
}

TEST(partly_built_tables_are_released) {
    tembrix::ColorClassTable* table = tembrix::color_class_table_new(3, 2);
    REQUIRE(table);
    REQUIRE(tembrix::color_class_set_boxes(table, 1, 4));  // classes 0 and 2 never reached
    tembrix::color_class_table_free(&table);
    CHECK(table == nullptr);
    tembrix::color_class_table_free(&table);  // an empty reference: nothing to do
}
