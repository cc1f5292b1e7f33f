// The colour classifier's fast paths against its portable reference, on every instruction set
// the processor has: class tables of any shape and bounds, byte images of one and three channels
// in any row layout, with masks of any layout; and the class table's release of partly built
// tables.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "kernels/imaging/color_classes.h"
#include "tests/native/check.h"
#include "tests/native/guarded_bytes.h"
#include "tests/native/simd_levels.h"

using tembrix::ImageView;
using tembrix::MaskView;

namespace {

struct Box {
    double lower[3], upper[3];
};
using Classes = std::vector<std::vector<Box>>;

// A class table built through the table functions, released with the scope.
class Table {
  public:
    explicit Table(const Classes& classes)
        : table_(tembrix::color_class_table_new(static_cast<std::uint32_t>(classes.size()), 3)) {
        for (std::uint32_t j = 0; table_ && j < classes.size(); ++j) {
            if (!tembrix::color_class_set_boxes(table_, j,
                                                static_cast<std::uint32_t>(classes[j].size()))) {
                tembrix::color_class_table_free(&table_);
                return;
            }
            for (std::size_t b = 0; b < classes[j].size(); ++b)
                for (int k = 0; k < 3; ++k) {
                    table_->classes[j].boxes[b].lower[k] = classes[j][b].lower[k];
                    table_->classes[j].boxes[b].upper[k] = classes[j][b].upper[k];
                }
        }
    }
    ~Table() { tembrix::color_class_table_free(&table_); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    bool built() const { return table_ != nullptr; }
    const tembrix::ColorClassTable& operator*() const { return *table_; }

  private:
    tembrix::ColorClassTable* table_;
};

// How rows are laid out in memory. The row last in memory (the bottom one, or the top one when
// flipped) ends the buffer, so reading past the last pixel of a row faults for that row.
struct Layout {
    std::ptrdiff_t padding;  // bytes between rows
    bool flipped;            // rows bottom-up: a negative row step
};

// An image of `channels` packed bytes per pixel (or a mask, one byte) in guarded memory.
struct Plane {
    GuardedBytes bytes;
    std::ptrdiff_t row_step;
    char* origin;  // row 0

    Plane(std::ptrdiff_t item, std::ptrdiff_t height, std::ptrdiff_t width, Layout layout)
        : bytes(extent(item, height, width, layout.padding)),
          row_step(item * width + layout.padding),
          origin(bytes.data()) {
        if (layout.flipped && height > 0) {
            origin += (height - 1) * row_step;
            row_step = -row_step;
        }
    }

    static std::size_t extent(std::ptrdiff_t item, std::ptrdiff_t height, std::ptrdiff_t width,
                              std::ptrdiff_t padding) {
        if (height == 0 || width == 0) return 0;
        return static_cast<std::size_t>((height - 1) * (item * width + padding) + item * width);
    }
};

enum class MaskKind { none, contiguous, every_other_column, reversed_columns };
constexpr MaskKind kMaskKinds[] = {MaskKind::none, MaskKind::contiguous,
                                   MaskKind::every_other_column, MaskKind::reversed_columns};

const char* mask_name(MaskKind kind) {
    switch (kind) {
        case MaskKind::contiguous: return "contiguous";
        case MaskKind::every_other_column: return "every other column";
        case MaskKind::reversed_columns: return "reversed columns";
        default: return "none";
    }
}

// A mask over height x width pixels: read through a view of `kind`, in guarded memory. Zero for
// about a third of the pixels; any other byte value counts as considered.
struct Mask {
    Plane plane;
    MaskView view;

    Mask(MaskKind kind, std::ptrdiff_t height, std::ptrdiff_t width, Layout layout,
         std::mt19937& random)
        : plane(1, height, kind == MaskKind::every_other_column ? 2 * width : width, layout) {
        for (std::size_t i = 0; i < plane.bytes.size(); ++i)
            plane.bytes.data()[i] = random() % 3 == 0 ? 0 : static_cast<char>(1 + random() % 255);
        view = {plane.origin, plane.row_step, 1};
        if (kind == MaskKind::every_other_column) view.column_step = 2;
        if (kind == MaskKind::reversed_columns && width > 0)
            view = {plane.origin + width - 1, plane.row_step, -1};
    }
};

// Bounds of every kind: inside and outside 0..255, fractional, exact, infinite and NaN.
double random_bound(std::mt19937& random) {
    switch (random() % 16) {
        case 0: return NAN;
        case 1: return -std::numeric_limits<double>::infinity();
        case 2: return std::numeric_limits<double>::infinity();
        case 3: return 0.0;
        case 4: return 255.0;
        case 5: return -0.5 - random() % 40;
        case 6: return 255.5 + random() % 40;
        case 7: return (random() % 2560) / 10.0;
        default: return static_cast<double>(random() % 256);
    }
}

Box random_box(std::mt19937& random) {
    Box box;
    for (int k = 0; k < 3; ++k) {
        box.lower[k] = random_bound(random);
        // Mostly a range above the lower bound, sometimes an empty one, sometimes any.
        const unsigned pick = random() % 8;
        box.upper[k] = pick == 0   ? box.lower[k] - 1 - random() % 20
                       : pick == 1 ? random_bound(random)
                                   : box.lower[k] + random() % 120;
    }
    return box;
}

Classes random_classes(std::mt19937& random, int class_count, int most_boxes) {
    Classes classes(class_count);
    for (auto& boxes : classes)
        for (int b = 1 + static_cast<int>(random() % most_boxes); b > 0; --b)
            boxes.push_back(random_box(random));
    return classes;
}

// Pixel values near the bounds of the table decide the most; 0 and 255 too.
unsigned char random_value(std::mt19937& random, const Classes& classes) {
    const unsigned pick = random() % 4;
    if (pick == 0) return random() % 2 ? 255 : 0;
    if (pick == 1) {
        const auto& boxes = classes[random() % classes.size()];
        const Box& box = boxes[random() % boxes.size()];
        const double bound = random() % 2 ? box.lower[random() % 3] : box.upper[random() % 3];
        if (std::isfinite(bound)) {
            const double near = std::round(bound) + static_cast<int>(random() % 3) - 1;
            return static_cast<unsigned char>(std::min(255.0, std::max(0.0, near)));
        }
    }
    return static_cast<unsigned char>(random());
}

bool same_counts(const tembrix::ClassCounts& a, const tembrix::ClassCounts& b) {
    return a.per_class == b.per_class && a.unmatched == b.unmatched && a.considered == b.considered;
}

// Classifies one image of `channels` packed bytes per pixel on the level in force and with the
// reference; says what differed.
bool agrees_with_reference(const Classes& classes, std::ptrdiff_t channels, std::ptrdiff_t height,
                           std::ptrdiff_t width, Layout layout, MaskKind mask_kind,
                           std::mt19937& random) {
    Table table(classes);
    if (!CHECK(table.built())) return false;
    Plane pixels(channels, height, width, layout);
    for (std::size_t i = 0; i < pixels.bytes.size(); ++i)
        pixels.bytes.data()[i] = static_cast<char>(random_value(random, classes));
    const ImageView image = {pixels.origin, channels, height, width, 1, pixels.row_step, channels};
    Mask mask(mask_kind, height, width, layout, random);
    const MaskView* view = mask_kind == MaskKind::none ? nullptr : &mask.view;

    tembrix::ClassCounts fast, slow;
    tembrix::classify(*table, image, false, view, &fast);
    tembrix::reference::classify(*table, image, false, view, &slow);
    if (same_counts(fast, slow)) return true;
    std::fprintf(stderr,
                 "level %s: %zu classes, %td channels, %td x %td, padding %td%s, mask %s: "
                 "considered %llu / %llu, unmatched %llu / %llu\n",
                 tembrix::simd_level_name(tembrix::simd_level()), classes.size(), channels, height,
                 width, layout.padding, layout.flipped ? " flipped" : "", mask_name(mask_kind),
                 static_cast<unsigned long long>(fast.considered),
                 static_cast<unsigned long long>(slow.considered),
                 static_cast<unsigned long long>(fast.unmatched),
                 static_cast<unsigned long long>(slow.unmatched));
    return false;
}

}  // namespace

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

TEST(classification_fast_paths_equal_the_reference_on_any_table_and_layout) {
    // Boxes go eight to a byte of the vector path: tables within one byte, across two or three,
    // and many classes of one box each.
    struct Shape {
        int classes, most_boxes;
    };
    const Shape shapes[] = {{1, 1}, {3, 2}, {4, 3}, {6, 4}, {1, 30}, {24, 1}, {40, 2}, {12, 6}};
    const std::ptrdiff_t widths[] = {0, 1, 2, 63, 64, 65, 127, 128, 129, 191, 255, 256, 257, 320};
    const Layout layouts[] = {{0, false}, {0, true}, {5, false}, {7, true}};
    std::mt19937 random(16);
    on_every_simd_level([&] {
        for (const Shape& shape : shapes)
            for (int trial = 0; trial < 12; ++trial) {
                const Classes classes = random_classes(random, shape.classes, shape.most_boxes);
                const std::ptrdiff_t channels = trial % 2 ? 3 : 1;
                const std::ptrdiff_t width =
                    trial % 3 ? widths[random() % std::size(widths)] : 1 + random() % 200;
                const std::ptrdiff_t height = random() % 4;
                const Layout layout = layouts[random() % std::size(layouts)];
                for (MaskKind mask : kMaskKinds)
                    CHECK(agrees_with_reference(classes, channels, height, width, layout, mask,
                                                random));
            }
    });
}

TEST(rows_of_any_width_are_read_to_their_last_pixel_and_no_further) {
    // The guard page after the last row faults on any read past its last pixel; the widths
    // cover every remainder of the 64-pixel groups and of the four-group steps.
    std::mt19937 random(32);
    const Classes classes = random_classes(random, 3, 4);
    on_every_simd_level([&] {
        for (std::ptrdiff_t width = 1; width <= 260; ++width)
            for (std::ptrdiff_t channels : {1, 3})
                for (MaskKind mask : {MaskKind::none, MaskKind::contiguous})
                    CHECK(agrees_with_reference(classes, channels, 2, width, {0, false}, mask,
                                                random));
    });
}

TEST(the_first_class_wins_across_bytes_of_boxes) {
    // Valid boxes in class order, eight to a byte: class 0 has boxes 0..8, in two bytes; class 1
    // box 9; class 2 only an empty box; class 3 box 10, in the byte of class 1's; class 4 boxes
    // 11..18, its last one holding everything, in a third byte.
    const Box filler = {{200, 0, 0}, {210, 255, 255}};
    Classes classes = {std::vector<Box>(8, filler),
                       {{{30, 0, 0}, {40, 255, 255}}},
                       {{{1, 0, 0}, {0, 255, 255}}},
                       {{{15, 0, 0}, {35, 255, 255}}},
                       std::vector<Box>(7, filler)};
    classes[0].push_back({{10, 0, 0}, {20, 255, 255}});
    classes[4].push_back({{0, 0, 0}, {255, 255, 255}});
    // Each value's first class (and the later ones holding it): 205 -> 0 (4), only in the first
    // byte; 12 -> 0 (4); 18 -> 0 (3, 4); 32 -> 1 (3, 4); 25 -> 3 (4); 5 -> 4.
    const unsigned char values[] = {205, 12, 18, 32, 25, 5};
    const std::uint64_t expected[] = {3, 1, 0, 1, 1};  // per class, for the six values
    const std::ptrdiff_t width = 6 * 60;               // a four-group step, a group and a tail
    std::vector<char> pixels(3 * width);
    for (std::ptrdiff_t i = 0; i < width; ++i)
        for (int k = 0; k < 3; ++k) pixels[3 * i + k] = static_cast<char>(values[i % 6]);
    Table table(classes);
    REQUIRE(table.built());
    on_every_simd_level([&] {
        for (std::ptrdiff_t channels : {1, 3}) {
            std::vector<char> plane(width);
            for (std::ptrdiff_t i = 0; i < width; ++i) plane[i] = pixels[3 * i];
            const ImageView image = {channels == 3 ? pixels.data() : plane.data(),
                                     channels,
                                     1,
                                     width,
                                     1,
                                     channels * width,
                                     channels};
            tembrix::ClassCounts counts;
            tembrix::classify(*table, image, false, nullptr, &counts);
            REQUIRE(counts.per_class.size() == 5);
            for (int j = 0; j < 5; ++j) CHECK(counts.per_class[j] == 60 * expected[j]);
            CHECK(counts.unmatched == 0 && counts.considered == static_cast<std::uint64_t>(width));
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
