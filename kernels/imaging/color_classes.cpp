#include "kernels/imaging/color_classes.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kernels/interleave.h"
#include "kernels/simd.h"

namespace tembrix {

// --- the table --------------------------------------------------------------------------------

ColorClassTable* color_class_table_new(std::uint32_t class_count, std::uint32_t channel_count) {
    ColorClassTable* table = static_cast<ColorClassTable*>(std::calloc(1, sizeof(ColorClassTable)));
    if (!table) return nullptr;
    table->channel_count = channel_count;
    table->classes = static_cast<ColorClass*>(std::calloc(class_count, sizeof(ColorClass)));
    if (!table->classes && class_count != 0) {
        std::free(table);
        return nullptr;
    }
    table->class_count = class_count;
    return table;
}

bool color_class_set_boxes(ColorClassTable* table, std::uint32_t index, std::uint32_t box_count) {
    ColorClass& color_class = table->classes[index];
    color_class.boxes = static_cast<ColorBox*>(std::calloc(box_count, sizeof(ColorBox)));
    if (!color_class.boxes) return false;
    color_class.box_count = box_count;
    for (std::uint32_t b = 0; b < box_count; ++b) {
        ColorBox& box = color_class.boxes[b];
        box.lower = static_cast<double*>(std::calloc(table->channel_count, sizeof(double)));
        box.upper = static_cast<double*>(std::calloc(table->channel_count, sizeof(double)));
        if (!box.lower || !box.upper) return false;
    }
    return true;
}

void color_class_table_free(ColorClassTable** reference) {
    ColorClassTable* table = *reference;
    if (!table) return;
    for (std::uint32_t c = 0; table->classes && c < table->class_count; ++c) {
        ColorClass& color_class = table->classes[c];
        if (!color_class.boxes) continue;
        for (std::uint32_t b = 0; b < color_class.box_count; ++b) {
            std::free(color_class.boxes[b].lower);
            std::free(color_class.boxes[b].upper);
        }
        std::free(color_class.boxes);
    }
    std::free(table->classes);
    std::free(table);
    *reference = nullptr;
}

namespace {

bool considered(const MaskView* mask, std::ptrdiff_t row, std::ptrdiff_t column) {
    return !mask || mask->data[row * mask->row_step + column * mask->column_step] != 0;
}

// --- the reference: doubles compared as they stand --------------------------------------------

double channel_value(const char* pixel, std::ptrdiff_t offset, bool floats) {
    if (!floats) return static_cast<unsigned char>(pixel[offset]);
    float value;
    std::memcpy(&value, pixel + offset, sizeof value);  // arrays need not be aligned
    return value;
}

// A NaN on either side compares false, so it never rejects.
bool box_contains(const ColorBox& box, const char* pixel, const ImageView& image, bool floats) {
    for (std::ptrdiff_t k = 0; k < image.channels; ++k) {
        const double v = channel_value(pixel, k * image.channel_step, floats);
        if (box.lower[k] > v || v > box.upper[k]) return false;
    }
    return true;
}

int first_class(const ColorClassTable& table, const char* pixel, const ImageView& image,
                bool floats) {
    for (std::uint32_t j = 0; j < table.class_count; ++j)
        for (std::uint32_t b = 0; b < table.classes[j].box_count; ++b)
            if (box_contains(table.classes[j].boxes[b], pixel, image, floats))
                return static_cast<int>(j);
    return -1;
}

// --- uint8 images in byte passes ------------------------------------------------------------
//
// For a byte v and double bounds, lo <= v <= hi holds exactly when ceil(lo) <= v <= floor(hi);
// a NaN bound never rejects. A box whose byte range is empty on some channel contains nothing.

struct ByteBox {
    unsigned char lower[3], upper[3];
    std::uint32_t color_class;
};

bool byte_box(const ColorBox& box, std::ptrdiff_t channels, std::uint32_t color_class,
              ByteBox* out) {
    out->color_class = color_class;
    for (std::ptrdiff_t k = 0; k < channels; ++k) {
        const double lo = std::isnan(box.lower[k]) ? 0.0 : std::ceil(box.lower[k]);
        const double hi = std::isnan(box.upper[k]) ? 255.0 : std::floor(box.upper[k]);
        if (lo > 255.0 || hi < 0.0 || lo > hi) return false;
        out->lower[k] = static_cast<unsigned char>(std::max(lo, 0.0));
        out->upper[k] = static_cast<unsigned char>(std::min(hi, 255.0));
    }
    return true;
}

constexpr std::ptrdiff_t kBlock = 256;

struct BytePlanes {
    const unsigned char* channel[3];
    unsigned char consider[kBlock];  // 0xFF for a considered pixel, 0 for one masked out
};

__attribute__((target("avx2"))) int bits(__m256i bytes) {
    return __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(bytes)));
}

__attribute__((target("avx2"))) __m256i within(__m256i v, unsigned char lo, unsigned char hi) {
    return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(lo)), v),
                            _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(hi)), v));
}

// Counts n pixels of the planes; returns how many matched a class.
__attribute__((target("avx2"))) std::uint64_t classify_block_avx2(
    const BytePlanes& planes, std::ptrdiff_t channels, std::ptrdiff_t n,
    const std::vector<ByteBox>& boxes, std::uint32_t class_count, std::uint64_t* per_class) {
    std::uint64_t matched = 0;
    std::ptrdiff_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i consider =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes.consider + i));
        __m256i v[3];
        for (std::ptrdiff_t k = 0; k < channels; ++k)
            v[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes.channel[k] + i));
        __m256i taken = _mm256_setzero_si256();
        std::size_t next = 0;
        for (std::uint32_t j = 0; j < class_count; ++j) {
            __m256i in_class = _mm256_setzero_si256();
            for (; next < boxes.size() && boxes[next].color_class == j; ++next) {
                __m256i inside = consider;
                for (std::ptrdiff_t k = 0; k < channels; ++k)
                    inside = _mm256_and_si256(
                        inside, within(v[k], boxes[next].lower[k], boxes[next].upper[k]));
                in_class = _mm256_or_si256(in_class, inside);
            }
            per_class[j] += bits(_mm256_andnot_si256(taken, in_class));
            taken = _mm256_or_si256(taken, in_class);
        }
        matched += bits(taken);
    }
    for (; i < n; ++i) {
        if (!planes.consider[i]) continue;
        for (const ByteBox& box : boxes) {
            bool inside = true;
            for (std::ptrdiff_t k = 0; k < channels && inside; ++k) {
                const unsigned char value = planes.channel[k][i];
                inside = box.lower[k] <= value && value <= box.upper[k];
            }
            if (inside) {
                ++per_class[box.color_class];
                ++matched;
                break;
            }
        }
    }
    return matched;
}

// Byte images of 1 or 3 channels whose rows can be read as planes.
bool byte_planes_apply(const ImageView& image) {
    return (image.channels == 1 && image.column_step == 1) || image.packed_bgr();
}

void classify_bytes_avx2(const ColorClassTable& table, const ImageView& image, const MaskView* mask,
                         ClassCounts* counts) {
    std::vector<ByteBox> boxes;
    for (std::uint32_t j = 0; j < table.class_count; ++j)
        for (std::uint32_t b = 0; b < table.classes[j].box_count; ++b) {
            ByteBox box;
            if (byte_box(table.classes[j].boxes[b], image.channels, j, &box)) boxes.push_back(box);
        }
    alignas(32) unsigned char split[3][kBlock];
    BytePlanes planes;
    std::uint64_t matched = 0;
    for (std::ptrdiff_t row = 0; row < image.height; ++row) {
        for (std::ptrdiff_t start = 0; start < image.width; start += kBlock) {
            const std::ptrdiff_t n = std::min(kBlock, image.width - start);
            const unsigned char* pixels =
                reinterpret_cast<const unsigned char*>(image.at(row, start));
            if (image.channels == 3) {
                split3_row(pixels, split[0], split[1], split[2], n);
                for (int k = 0; k < 3; ++k) planes.channel[k] = split[k];
            } else {
                planes.channel[0] = pixels;
            }
            if (mask) {
                const char* flags = mask->data + row * mask->row_step + start * mask->column_step;
                std::uint64_t block_considered = 0;
                for (std::ptrdiff_t i = 0; i < n; ++i) {
                    const bool in = flags[i * mask->column_step] != 0;
                    planes.consider[i] = in ? 0xFF : 0;
                    block_considered += in;
                }
                counts->considered += block_considered;
            } else {
                std::memset(planes.consider, 0xFF, n);
                counts->considered += n;
            }
            matched += classify_block_avx2(planes, image.channels, n, boxes, table.class_count,
                                           counts->per_class.data());
        }
    }
    counts->unmatched = counts->considered - matched;
}

void start_counts(const ColorClassTable& table, ClassCounts* counts) {
    counts->per_class.assign(table.class_count, 0);
    counts->unmatched = 0;
    counts->considered = 0;
}

}  // namespace

namespace reference {

void classify(const ColorClassTable& table, const ImageView& image, bool floats,
              const MaskView* mask, ClassCounts* counts) {
    start_counts(table, counts);
    for (std::ptrdiff_t row = 0; row < image.height; ++row)
        for (std::ptrdiff_t column = 0; column < image.width; ++column) {
            if (!considered(mask, row, column)) continue;
            ++counts->considered;
            const int color_class = first_class(table, image.at(row, column), image, floats);
            if (color_class < 0)
                ++counts->unmatched;
            else
                ++counts->per_class[color_class];
        }
}

}  // namespace reference

void classify(const ColorClassTable& table, const ImageView& image, bool floats,
              const MaskView* mask, ClassCounts* counts) {
    if (floats || simd_level() < SimdLevel::avx2 || !byte_planes_apply(image)) {
        reference::classify(table, image, floats, mask, counts);
        return;
    }
    start_counts(table, counts);
    classify_bytes_avx2(table, image, mask, counts);
}

}  // namespace tembrix
