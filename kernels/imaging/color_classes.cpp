#include "kernels/imaging/color_classes.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kernels/avx512.h"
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

TEMBRIX_AVX2 int bits(__m256i bytes) {
    return __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(bytes)));
}

TEMBRIX_AVX2 __m256i within(__m256i v, unsigned char lo, unsigned char hi) {
    return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(lo)), v),
                            _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(hi)), v));
}

// Counts n pixels of the planes; returns how many matched a class.
TEMBRIX_AVX2 std::uint64_t classify_block_avx2(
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

// --- AVX-512 VBMI: boxes as bit sets looked up per channel value ------------------------------
//
// A 256-byte table per channel turns a value into the set of boxes whose range on that channel
// holds it, eight boxes to a byte (a chunk); the sets of a pixel's channels ANDed are the boxes
// containing it. A byte permute of two registers looks up 128 entries, so a table takes two,
// chosen by the value's top bit. Boxes are kept in class order, so the pixels whose first class
// is one of 0..j are those inside one of the first E(j) boxes, E(j) being the boxes of classes
// 0..j: one bit test against that prefix of the boxes per distinct E (a "cut") counts them, and
// each class is the difference of two cuts. The cost per 64 pixels is then a few permutes per
// channel and chunk plus one test per class, without any per-pixel class number.

TEMBRIX_AVX512_BEGIN

struct alignas(64) Bytes64 {
    unsigned char at[64];
};

constexpr std::ptrdiff_t kChunk = 8;  // boxes per byte of a bit set

struct BoxLookup {
    std::ptrdiff_t chunks = 0;
    std::vector<Bytes64> tables;         // [chunk][channel]: 256 bytes, four registers
    std::vector<Bytes64> prefixes;       // per cut: its chunk's boxes before the cut, broadcast
    std::vector<std::size_t> last_cut;   // per chunk: one past the last cut in it
    std::vector<std::size_t> class_cut;  // per class: 1 + the cut at its end, 0 before any box
};

BoxLookup box_lookup(const ColorClassTable& table, std::ptrdiff_t channels) {
    BoxLookup lookup;
    std::size_t box_count = 0;
    for (std::uint32_t j = 0; j < table.class_count; ++j) box_count += table.classes[j].box_count;
    std::vector<ByteBox> boxes;
    boxes.reserve(box_count);
    lookup.prefixes.reserve(table.class_count);
    lookup.last_cut.reserve((box_count + kChunk - 1) / kChunk);
    lookup.class_cut.reserve(table.class_count);
    for (std::uint32_t j = 0; j < table.class_count; ++j) {
        const std::size_t start = boxes.size();
        for (std::uint32_t b = 0; b < table.classes[j].box_count; ++b) {
            ByteBox box;
            if (byte_box(table.classes[j].boxes[b], channels, j, &box)) boxes.push_back(box);
        }
        // A class without a box of its own shares the cut of the class before it.
        if (boxes.size() > start) {
            const std::size_t end = boxes.size(), chunk = (end - 1) / kChunk;
            Bytes64 prefix;
            std::memset(prefix.at, static_cast<int>((1u << (end - chunk * kChunk)) - 1),
                        sizeof prefix.at);
            lookup.prefixes.push_back(prefix);
            lookup.last_cut.resize(chunk + 1, lookup.prefixes.size() - 1);
            lookup.last_cut[chunk] = lookup.prefixes.size();
        }
        lookup.class_cut.push_back(lookup.prefixes.size());
    }
    lookup.chunks = static_cast<std::ptrdiff_t>(lookup.last_cut.size());
    lookup.tables.assign(lookup.chunks * channels * 4, Bytes64{});
    for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::ptrdiff_t k = 0; k < channels; ++k) {
            // The 256 entries of a channel: four registers in a row.
            unsigned char* values = reinterpret_cast<unsigned char*>(
                lookup.tables.data() + (i / kChunk * channels + k) * 4);
            // Branch-free over all 256 values, which the compiler turns into vector code.
            const unsigned char bit = static_cast<unsigned char>(1 << (i % kChunk));
            const unsigned char lower = boxes[i].lower[k],
                                span = static_cast<unsigned char>(boxes[i].upper[k] - lower);
            for (int v = 0; v < 256; ++v)
                values[v] |= static_cast<unsigned char>(v - lower) <= span ? bit : 0;
        }
    return lookup;
}

TEMBRIX_AVX512 __m512i load64(const void* bytes) { return _mm512_loadu_si512(bytes); }

// The table entries of 64 values: the two lower quarters for values below 128, else the upper.
TEMBRIX_AVX512 TEMBRIX_ALWAYS_INLINE __m512i look_up(__m512i values, const __m512i* table) {
    const __m512i low = _mm512_permutex2var_epi8(table[0], values, table[1]);
    const __m512i high = _mm512_permutex2var_epi8(table[2], values, table[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(values), low, high);
}

template <int kChannels>
TEMBRIX_AVX512 TEMBRIX_ALWAYS_INLINE __m512i boxes_holding(const __m512i (&planes)[kChannels],
                                            const __m512i* tables) {
    __m512i boxes = look_up(planes[0], tables);
    for (int k = 1; k < kChannels; ++k)
        boxes = _mm512_and_si512(boxes, look_up(planes[k], tables + 4 * k));
    return boxes;
}

// What the groups need of the lookup, copied out of its vectors: a store to a count could be a
// store to a vector's own fields as far as the compiler knows, which would then be reread.
struct CutCounts {
    const Bytes64* prefixes;
    const std::size_t* last_cut;  // per chunk
    std::ptrdiff_t chunks;
    std::uint64_t* counts;
};

// 64 pixels as planes in which each pixel's values share a place, and the places considered.
template <int kChannels>
struct Group {
    __m512i planes[kChannels];
    __mmask64 consider;
};

// Adds the considered pixels of `kGroups` groups to the count of each cut. Several groups share
// one pass over the cuts, so that each count is read and written once for all of them.
template <int kChannels, bool kOneChunk, int kGroups>
TEMBRIX_AVX512 TEMBRIX_ALWAYS_INLINE void count_groups(const CutCounts& cuts, const __m512i* tables,
                                        const Group<kChannels> (&groups)[kGroups]) {
    __mmask64 before[kGroups] = {};  // pixels inside a box of an earlier chunk
    std::size_t cut = 0;
    const std::ptrdiff_t chunks = kOneChunk ? 1 : cuts.chunks;
    for (std::ptrdiff_t c = 0; c < chunks; ++c, tables += 4 * kChannels) {
        __m512i boxes[kGroups];
        for (int g = 0; g < kGroups; ++g)
            boxes[g] = boxes_holding<kChannels>(groups[g].planes, tables);
        for (const std::size_t end = cuts.last_cut[c]; cut < end; ++cut) {
            const __m512i prefix = load64(cuts.prefixes[cut].at);
            std::uint64_t n = 0;
            for (int g = 0; g < kGroups; ++g)
                n += static_cast<std::uint64_t>(__builtin_popcountll(
                    before[g] | _mm512_mask_test_epi8_mask(groups[g].consider, boxes[g], prefix)));
            cuts.counts[cut] += n;
        }
        for (int g = 0; !kOneChunk && g < kGroups; ++g)
            before[g] |= _mm512_mask_test_epi8_mask(groups[g].consider, boxes[g], boxes[g]);
    }
}

// Packed BGR pixels are read 64 at a time in the order gather_packed (avx512.h) leaves them:
// the lookups only need the three values of a pixel at the same place in three registers. That
// replaces the six permutes that would sort the pixels (three of them of two registers, twice
// the cost) by loads; the mask, when there is one, is permuted into that order instead, one
// permute, by the pixel at each place i: p with 3p = i (mod 64).
constexpr Bytes64 pixel_at_place() {
    Bytes64 t{};
    for (int i = 0; i < 64; ++i) t.at[i] = static_cast<unsigned char>(43 * i % 64);  // 43 * 3 = 1
    return t;
}

constexpr Bytes64 kPixelAtPlace = pixel_at_place();

// The first `n` bits set (none for n <= 0, all for n >= 64).
constexpr __mmask64 first_bits(std::ptrdiff_t n) {
    return n <= 0 ? 0 : n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

// Loads 64 pixels, or the first `n` of them with the bytes beyond read as 0 and never touched:
// the end of a row may be the end of the array.
template <int kChannels, bool kWhole>
TEMBRIX_AVX512 TEMBRIX_ALWAYS_INLINE void load_planes(const unsigned char* pixels, std::ptrdiff_t n,
                                       __m512i (&planes)[kChannels]) {
    if (kChannels == 1) {
        planes[0] = kWhole ? load64(pixels) : _mm512_maskz_loadu_epi8(first_bits(n), pixels);
        return;
    }
    for (int k = 0; k < kChannels; ++k) {
        __mmask64 take[3] = {~__mmask64{0}, kFromSecond, kFromThird};
        for (int r = 0; !kWhole && r < 3; ++r) take[r] &= first_bits(3 * n - k - 64 * r);
        planes[k] = gather_packed(pixels + k, take[0], take[1], take[2]);
    }
}

// The considered places of a group from the mask bytes of its pixels, in pixel order.
template <int kChannels>
TEMBRIX_AVX512 TEMBRIX_ALWAYS_INLINE __mmask64 considered_places(__m512i flags, __m512i pixel_at) {
    if (kChannels == 3) flags = _mm512_permutexvar_epi8(pixel_at, flags);
    return _mm512_test_epi8_mask(flags, flags);
}

// Loads the group of 64 pixels at `pixels`, or its first `n` (kWhole false), with their mask
// bytes (none: all considered); returns how many are considered.
template <int kChannels, bool kMasked, bool kWhole>
TEMBRIX_AVX512 TEMBRIX_ALWAYS_INLINE std::uint64_t load_group(const unsigned char* pixels, const char* flags,
                                               std::ptrdiff_t n, __m512i pixel_at,
                                               Group<kChannels>* group) {
    load_planes<kChannels, kWhole>(pixels, n, group->planes);
    if (kWhole && !kMasked) {
        group->consider = ~__mmask64{0};
        return 64;
    }
    const __m512i in = !kMasked ? _mm512_maskz_set1_epi8(first_bits(n), 1)
                       : kWhole ? load64(flags)
                                : _mm512_maskz_loadu_epi8(first_bits(n), flags);
    group->consider = considered_places<kChannels>(in, pixel_at);
    return static_cast<std::uint64_t>(__builtin_popcountll(group->consider));
}

// Counts the image into `cut_counts`; returns the pixels considered.
template <int kChannels, bool kOneChunk, bool kMasked>
TEMBRIX_AVX512 std::uint64_t classify_rows_avx512(const BoxLookup& lookup, const ImageView& image,
                                                  const MaskView* mask, std::uint64_t* cut_counts) {
    const __m512i pixel_at = load64(kPixelAtPlace.at);
    // One chunk's tables stay in registers; more are read from the cache as they come.
    __m512i one_chunk[4 * kChannels];
    for (int q = 0; kOneChunk && q < 4 * kChannels; ++q) one_chunk[q] = load64(lookup.tables[q].at);
    const __m512i* tables =
        kOneChunk ? one_chunk : reinterpret_cast<const __m512i*>(lookup.tables.data());

    const CutCounts cuts = {lookup.prefixes.data(), lookup.last_cut.data(), lookup.chunks,
                            cut_counts};
    const std::ptrdiff_t width = image.width;
    if (width == 0) return 0;  // no row has a pixel whose address could be taken
    // A mask whose columns are not adjacent bytes is gathered a row at a time.
    std::vector<char> gathered(kMasked && mask->column_step != 1 ? width : 0);
    std::uint64_t considered = 0;
    for (std::ptrdiff_t row = 0; row < image.height; ++row) {
        const unsigned char* pixels = reinterpret_cast<const unsigned char*>(image.at(row, 0));
        const char* flags = nullptr;
        if (kMasked) {
            flags = mask->data + row * mask->row_step;
            if (!gathered.empty()) {
                for (std::ptrdiff_t i = 0; i < width; ++i)
                    gathered[i] = flags[i * mask->column_step];
                flags = gathered.data();
            }
        }
        std::ptrdiff_t i = 0;
        for (; i + 4 * 64 <= width; i += 4 * 64) {
            Group<kChannels> groups[4];
            for (int g = 0; g < 4; ++g)
                considered += load_group<kChannels, kMasked, true>(
                    pixels + kChannels * (i + 64 * g), flags + (kMasked ? i + 64 * g : 0), 64,
                    pixel_at, &groups[g]);
            count_groups<kChannels, kOneChunk, 4>(cuts, tables, groups);
        }
        for (; i < width; i += 64) {
            const std::ptrdiff_t n = std::min<std::ptrdiff_t>(64, width - i);
            Group<kChannels> group[1];
            considered += n == 64 ? load_group<kChannels, kMasked, true>(pixels + kChannels * i,
                                                                         flags + (kMasked ? i : 0),
                                                                         n, pixel_at, &group[0])
                                  : load_group<kChannels, kMasked, false>(pixels + kChannels * i,
                                                                          flags + (kMasked ? i : 0),
                                                                          n, pixel_at, &group[0]);
            count_groups<kChannels, kOneChunk, 1>(cuts, tables, group);
        }
    }
    return considered;
}

TEMBRIX_AVX512_END

template <int kChannels>
std::uint64_t classify_bytes_avx512(const BoxLookup& lookup, const ImageView& image,
                                    const MaskView* mask, std::uint64_t* cut_counts) {
    if (lookup.chunks == 1)
        return mask ? classify_rows_avx512<kChannels, true, true>(lookup, image, mask, cut_counts)
                    : classify_rows_avx512<kChannels, true, false>(lookup, image, mask, cut_counts);
    return mask ? classify_rows_avx512<kChannels, false, true>(lookup, image, mask, cut_counts)
                : classify_rows_avx512<kChannels, false, false>(lookup, image, mask, cut_counts);
}

// Any table: each further eight boxes add a lookup per channel and each class a test per 64
// pixels, against a compare per box, channel and class per 32 pixels on the AVX2 path; at 200
// classes of two boxes this path is still several times faster, so no table goes back to it.
void classify_bytes_avx512(const ColorClassTable& table, const ImageView& image,
                           const MaskView* mask, ClassCounts* counts) {
    const BoxLookup lookup = box_lookup(table, image.channels);
    // cut_counts[0] stays 0: the count of classes before any box.
    std::vector<std::uint64_t> cut_counts(lookup.prefixes.size() + 1, 0);
    counts->considered = image.channels == 1
                             ? classify_bytes_avx512<1>(lookup, image, mask, cut_counts.data() + 1)
                             : classify_bytes_avx512<3>(lookup, image, mask, cut_counts.data() + 1);
    std::size_t below = 0;
    for (std::uint32_t j = 0; j < table.class_count; ++j) {
        counts->per_class[j] = cut_counts[lookup.class_cut[j]] - cut_counts[below];
        below = lookup.class_cut[j];
    }
    counts->unmatched = counts->considered - cut_counts[below];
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

namespace {

void classify_bytes_portable(const ColorClassTable& table, const ImageView& image,
                             const MaskView* mask, ClassCounts* counts) {
    reference::classify(table, image, false, mask, counts);
}

using ClassifyBytes = void (*)(const ColorClassTable&, const ImageView&, const MaskView*,
                               ClassCounts*);
constexpr ClassifyBytes kClassifyBytes[kSimdLevels] = {
    classify_bytes_portable, classify_bytes_portable, classify_bytes_avx2, classify_bytes_avx512};

}  // namespace

void classify(const ColorClassTable& table, const ImageView& image, bool floats,
              const MaskView* mask, ClassCounts* counts) {
    if (floats || !byte_planes_apply(image)) {
        reference::classify(table, image, floats, mask, counts);
        return;
    }
    start_counts(table, counts);
    for_simd_level(kClassifyBytes)(table, image, mask, counts);
}

}  // namespace tembrix
