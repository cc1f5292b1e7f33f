#include "kernels/imaging/color_classes.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kernels/avx512.h"
#include "kernels/simd.h"
#include "kernels/split_planes.h"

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

// Byte images of 1 or 3 channels whose rows can be read as planes.
bool byte_planes_apply(const ImageView& image) {
    return (image.channels == 1 && image.column_step == 1) || image.packed_bgr();
}

// --- the vector paths: boxes as bit sets looked up per channel value --------------------------
//
// A table per channel turns a value into the set of boxes whose range on that channel holds
// it, eight boxes to a byte (a chunk); the sets of a pixel's channels ANDed are the boxes
// containing it. Boxes are kept in class order, so the pixels whose first class is one of 0..j
// are those inside one of the first E(j) boxes, E(j) being the boxes of classes 0..j: one bit
// test against that prefix of the boxes per distinct E (a "cut") counts them, and each class is
// the difference of two cuts. The cost per group of pixels is then a few lookups per channel
// and chunk plus one test per class, without any per-pixel class number.

constexpr std::ptrdiff_t kChunk = 8;  // boxes per byte of a bit set

struct BoxCuts {
    std::vector<ByteBox> boxes;          // the boxes holding some byte value, in class order
    std::vector<unsigned char> prefixes;  // per cut: its chunk's boxes before the cut, as bits
    std::vector<std::size_t> last_cut;   // per chunk: one past the last cut in it
    std::vector<std::size_t> class_cut;  // per class: 1 + the cut at its end, 0 before any box

    std::ptrdiff_t chunks() const { return static_cast<std::ptrdiff_t>(last_cut.size()); }
};

BoxCuts box_cuts(const ColorClassTable& table, std::ptrdiff_t channels) {
    BoxCuts cuts;
    std::size_t box_count = 0;
    for (std::uint32_t j = 0; j < table.class_count; ++j) box_count += table.classes[j].box_count;
    cuts.boxes.reserve(box_count);
    cuts.prefixes.reserve(table.class_count);
    cuts.last_cut.reserve((box_count + kChunk - 1) / kChunk);
    cuts.class_cut.reserve(table.class_count);
    for (std::uint32_t j = 0; j < table.class_count; ++j) {
        const std::size_t start = cuts.boxes.size();
        for (std::uint32_t b = 0; b < table.classes[j].box_count; ++b) {
            ByteBox box;
            if (byte_box(table.classes[j].boxes[b], channels, j, &box)) cuts.boxes.push_back(box);
        }
        // A class without a box of its own shares the cut of the class before it.
        if (cuts.boxes.size() > start) {
            const std::size_t end = cuts.boxes.size(), chunk = (end - 1) / kChunk;
            cuts.prefixes.push_back(static_cast<unsigned char>((1u << (end - chunk * kChunk)) - 1));
            cuts.last_cut.resize(chunk + 1, cuts.prefixes.size() - 1);
            cuts.last_cut[chunk] = cuts.prefixes.size();
        }
        cuts.class_cut.push_back(cuts.prefixes.size());
    }
    return cuts;
}

// The rows of a mask (none: nullptr) as adjacent bytes: in place where its columns are, gathered
// a row at a time where they are not.
class MaskRows {
public:
    MaskRows(const MaskView* mask, std::ptrdiff_t width)
        : mask_(mask), gathered_(mask && mask->column_step != 1 ? width : 0) {}

    const char* row(std::ptrdiff_t row) {
        if (!mask_) return nullptr;
        const char* flags = mask_->data + row * mask_->row_step;
        if (gathered_.empty()) return flags;
        for (std::size_t i = 0; i < gathered_.size(); ++i)
            gathered_[i] = flags[static_cast<std::ptrdiff_t>(i) * mask_->column_step];
        return gathered_.data();
    }

private:
    const MaskView* mask_;
    std::vector<char> gathered_;
};

// Each byte repeated across a register's worth of bytes, for loading as a whole.
template <typename Bytes>
std::vector<Bytes> broadcast(const std::vector<unsigned char>& values) {
    std::vector<Bytes> registers(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        std::memset(registers[i].at, values[i], sizeof registers[i].at);
    return registers;
}

// The classes' counts from the pixels inside each cut (cut_counts[0]: before any box, 0).
void count_classes(const ColorClassTable& table, const BoxCuts& cuts,
                   const std::vector<std::uint64_t>& cut_counts, ClassCounts* counts) {
    std::size_t below = 0;
    for (std::uint32_t j = 0; j < table.class_count; ++j) {
        counts->per_class[j] = cut_counts[cuts.class_cut[j]] - cut_counts[below];
        below = cuts.class_cut[j];
    }
    counts->unmatched = counts->considered - cut_counts[below];
}

// --- AVX2: the lookups by nibble ---------------------------------------------------------------
//
// A byte shuffle looks up 16 entries, so a value v is looked up by its high nibble h and its
// low nibble l. Box [lo, hi] holds v when lo_h <= h <= hi_h, and l >= lo_l where h = lo_h, and
// l <= hi_l where h = hi_h:
//   inside = within[h] & (not_low_edge[h] | from_low[l]) & (not_high_edge[h] | to_high[l])
// five shuffles per channel and chunk. Packed BGR pixels are sorted into planes in registers
// (split_planes.h). Each class's count is a byte per pixel, added up after at most 255 groups
// of 32 pixels.

struct alignas(32) Bytes32 {
    unsigned char at[32];
};

enum NibbleTable { kWithin, kNotLowEdge, kFromLow, kNotHighEdge, kToHigh, kNibbleTables };

struct NibbleLookup {
    BoxCuts cuts;
    std::vector<Bytes32> tables;    // [chunk][channel][NibbleTable], the same in both lanes
    std::vector<Bytes32> prefixes;  // per cut, broadcast
};

NibbleLookup nibble_lookup(const ColorClassTable& table, std::ptrdiff_t channels) {
    NibbleLookup lookup;
    lookup.cuts = box_cuts(table, channels);
    lookup.prefixes = broadcast<Bytes32>(lookup.cuts.prefixes);
    lookup.tables.assign(lookup.cuts.chunks() * channels * kNibbleTables, Bytes32{});
    const std::vector<ByteBox>& boxes = lookup.cuts.boxes;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::ptrdiff_t k = 0; k < channels; ++k) {
            Bytes32* t = lookup.tables.data() + (i / kChunk * channels + k) * kNibbleTables;
            const unsigned char bit = static_cast<unsigned char>(1 << (i % kChunk));
            const int low_h = boxes[i].lower[k] >> 4, low_l = boxes[i].lower[k] & 15;
            const int high_h = boxes[i].upper[k] >> 4, high_l = boxes[i].upper[k] & 15;
            for (int j = 0; j < 32; ++j) {
                const int n = j % 16;
                t[kWithin].at[j] |= low_h <= n && n <= high_h ? bit : 0;
                t[kNotLowEdge].at[j] |= n != low_h ? bit : 0;
                t[kFromLow].at[j] |= n >= low_l ? bit : 0;
                t[kNotHighEdge].at[j] |= n != high_h ? bit : 0;
                t[kToHigh].at[j] |= n <= high_l ? bit : 0;
            }
        }
    return lookup;
}

// The planes of 32 pixels, read from exactly their 32 or 96 bytes.
template <int kChannels>
TEMBRIX_AVX2 TEMBRIX_ALWAYS_INLINE void load_planes(const unsigned char* pixels,
                                                    __m256i (&planes)[kChannels]) {
    if constexpr (kChannels == 1)
        planes[0] = load_256(pixels);
    else
        split_planes(pixels, planes);
}

// The boxes of a chunk holding each pixel of `kGroups` groups, from the chunk's tables: each
// table is loaded once for all the groups.
template <int kChannels, int kGroups>
TEMBRIX_AVX2 TEMBRIX_ALWAYS_INLINE void boxes_holding(const __m256i (&planes)[kGroups][kChannels],
                                                     const __m256i* tables,
                                                     __m256i (&boxes)[kGroups]) {
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    for (int k = 0; k < kChannels; ++k, tables += kNibbleTables)
        for (int g = 0; g < kGroups; ++g) {
            const __m256i h = _mm256_and_si256(_mm256_srli_epi16(planes[g][k], 4), low_nibble);
            const __m256i l = _mm256_and_si256(planes[g][k], low_nibble);
            const __m256i inside = _mm256_and_si256(
                _mm256_shuffle_epi8(tables[kWithin], h),
                _mm256_and_si256(_mm256_or_si256(_mm256_shuffle_epi8(tables[kNotLowEdge], h),
                                                 _mm256_shuffle_epi8(tables[kFromLow], l)),
                                 _mm256_or_si256(_mm256_shuffle_epi8(tables[kNotHighEdge], h),
                                                 _mm256_shuffle_epi8(tables[kToHigh], l))));
            boxes[g] = k == 0 ? inside : _mm256_and_si256(boxes[g], inside);
            // Each channel's lookups finished before the next one's start: scheduled all at
            // once, their results outnumber the 16 registers and go to the stack and back
            // (15% of the time).
            __asm__("" : "+x"(boxes[g]));
        }
}

// What the counting adds up: per cut, the places outside it; the places masked out; the places
// counted. Masked-out places have no box, so they are outside every cut.
struct PlaceTotals {
    std::vector<std::uint64_t> outside;
    std::uint64_t masked_out = 0;
    std::uint64_t places = 0;
};

TEMBRIX_AVX2 TEMBRIX_ALWAYS_INLINE std::uint64_t add_bytes(__m256i bytes) {
    const __m256i sums = _mm256_sad_epu8(bytes, _mm256_setzero_si256());
    const __m128i pairs =
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(pairs)) +
           static_cast<std::uint64_t>(_mm_extract_epi64(pairs, 1));
}

// The counts of an image in bytes, in locals the compiler keeps in registers where it can: with
// one chunk, its tables, prefixes and (at most eight) counts; with more, a chunk's tables are
// loaded as it comes and the counts kept in memory.
template <int kChannels, bool kOneChunk>
class PlaceCounter {
public:
    TEMBRIX_AVX2 PlaceCounter(const NibbleLookup& lookup, PlaceTotals* totals)
        : lookup_(lookup), totals_(totals), cuts_(lookup.prefixes.size()),
          more_outside_(kOneChunk ? 0 : cuts_, Bytes32{}) {
        for (int t = 0; kOneChunk && t < kChannels * kNibbleTables; ++t)
            tables_[t] = load_256(lookup.tables[t].at);
        for (std::size_t c = 0; kOneChunk && c < cuts_; ++c) {
            prefixes_[c] = load_256(lookup.prefixes[c].at);
            outside_[c] = _mm256_setzero_si256();
        }
        masked_out_ = _mm256_setzero_si256();
    }

    // Counts `kGroups` groups of 32 pixels; `out` is 0xFF where a pixel is masked out.
    template <int kGroups, bool kMasked>
    TEMBRIX_AVX2 TEMBRIX_ALWAYS_INLINE void count(const __m256i (&planes)[kGroups][kChannels],
                                                  const __m256i (&out)[kGroups]) {
        const __m256i zero = _mm256_setzero_si256();
        for (int g = 0; kMasked && g < kGroups; ++g)
            masked_out_ = _mm256_sub_epi8(masked_out_, out[g]);
        __m256i boxes[kGroups];
        if (kOneChunk) {
            boxes_holding<kChannels, kGroups>(planes, tables_, boxes);
            for (int g = 0; kMasked && g < kGroups; ++g)
                boxes[g] = _mm256_andnot_si256(out[g], boxes[g]);
            // The last cut holds every box: a place is outside it when it is in none.
            for (std::size_t c = 0; c < static_cast<std::size_t>(kChunk) && c < cuts_; ++c)
                for (int g = 0; g < kGroups; ++g)
                    outside_[c] = _mm256_sub_epi8(
                        outside_[c],
                        _mm256_cmpeq_epi8(c + 1 == cuts_ ? boxes[g]
                                                         : _mm256_and_si256(boxes[g], prefixes_[c]),
                                          zero));
            return;
        }
        __m256i before[kGroups];  // places inside a box of an earlier chunk
        for (int g = 0; g < kGroups; ++g) before[g] = zero;
        std::size_t cut = 0;
        for (std::ptrdiff_t c = 0; c < lookup_.cuts.chunks(); ++c) {
            __m256i tables[kChannels * kNibbleTables];
            for (int t = 0; t < kChannels * kNibbleTables; ++t)
                tables[t] = load_256(lookup_.tables[c * kChannels * kNibbleTables + t].at);
            boxes_holding<kChannels, kGroups>(planes, tables, boxes);
            for (int g = 0; kMasked && g < kGroups; ++g)
                boxes[g] = _mm256_andnot_si256(out[g], boxes[g]);
            for (; cut < lookup_.cuts.last_cut[c]; ++cut) {
                const __m256i prefix = load_256(lookup_.prefixes[cut].at);
                __m256i outside = load_256(more_outside_[cut].at);
                for (int g = 0; g < kGroups; ++g) {
                    const __m256i missed =
                        _mm256_cmpeq_epi8(_mm256_and_si256(boxes[g], prefix), zero);
                    outside = _mm256_sub_epi8(outside, _mm256_andnot_si256(before[g], missed));
                }
                _mm256_store_si256(reinterpret_cast<__m256i*>(more_outside_[cut].at), outside);
            }
            for (int g = 0; g < kGroups; ++g)
                before[g] = _mm256_or_si256(
                    before[g],
                    _mm256_xor_si256(_mm256_cmpeq_epi8(boxes[g], zero), _mm256_set1_epi8(-1)));
        }
    }

    // Adds the counts of the last `groups` groups (at most 255 since the last time) into the
    // totals.
    TEMBRIX_AVX2 void add_up(std::ptrdiff_t groups) {
        for (std::size_t c = 0; c < cuts_; ++c) {
            if (kOneChunk) {
                totals_->outside[c] += add_bytes(outside_[c]);
                outside_[c] = _mm256_setzero_si256();
            } else {
                totals_->outside[c] += add_bytes(load_256(more_outside_[c].at));
                more_outside_[c] = Bytes32{};
            }
        }
        totals_->masked_out += add_bytes(masked_out_);
        masked_out_ = _mm256_setzero_si256();
        totals_->places += static_cast<std::uint64_t>(32 * groups);
    }

private:
    const NibbleLookup& lookup_;
    PlaceTotals* totals_;
    const std::size_t cuts_;
    __m256i tables_[kOneChunk ? kChannels * kNibbleTables : 1];
    __m256i prefixes_[kChunk], outside_[kChunk], masked_out_;
    std::vector<Bytes32> more_outside_;
};

// 0xFF where the mask byte is 0, for 32 pixels.
TEMBRIX_AVX2 TEMBRIX_ALWAYS_INLINE __m256i masked_out(const char* flags) {
    return _mm256_cmpeq_epi8(load_256(flags), _mm256_setzero_si256());
}

// Counts every row, two groups of 32 pixels at a time where it can; the rest of a row is copied
// out with its mask, the pixels past its end masked out.
template <int kChannels, bool kOneChunk, bool kMasked>
TEMBRIX_AVX2 void count_rows_avx2(const NibbleLookup& lookup, const ImageView& image,
                                  const MaskView* mask, PlaceTotals* totals) {
    const std::ptrdiff_t width = image.width;
    if (width == 0) return;  // no row has a pixel whose address could be taken
    PlaceCounter<kChannels, kOneChunk> counter(lookup, totals);
    const std::ptrdiff_t whole = width / 32 * 32;
    constexpr std::ptrdiff_t kStretch = 255 * 32;  // pixels a byte can count
    MaskRows mask_rows(kMasked ? mask : nullptr, width);
    alignas(32) unsigned char rest[3 * 32];
    alignas(32) char rest_flags[32];
    for (std::ptrdiff_t row = 0; row < image.height; ++row) {
        const unsigned char* pixels = reinterpret_cast<const unsigned char*>(image.at(row, 0));
        const char* flags = mask_rows.row(row);
        for (std::ptrdiff_t start = 0; start < whole; start += kStretch) {
            const std::ptrdiff_t end = std::min(whole, start + kStretch);
            std::ptrdiff_t i = start;
            for (; i + 64 <= end; i += 64) {
                __m256i planes[2][kChannels], out[2] = {};
                for (int g = 0; g < 2; ++g) {
                    load_planes<kChannels>(pixels + kChannels * (i + 32 * g), planes[g]);
                    if (kMasked) out[g] = masked_out(flags + i + 32 * g);
                }
                counter.template count<2, kMasked>(planes, out);
            }
            if (i < end) {
                __m256i planes[1][kChannels], out[1] = {};
                load_planes<kChannels>(pixels + kChannels * i, planes[0]);
                if (kMasked) out[0] = masked_out(flags + i);
                counter.template count<1, kMasked>(planes, out);
            }
            counter.add_up((end - start) / 32);
        }
        const std::ptrdiff_t n = width - whole;
        if (n == 0) continue;
        std::memset(rest, 0, sizeof rest);
        std::memcpy(rest, pixels + kChannels * whole, static_cast<std::size_t>(kChannels * n));
        for (std::ptrdiff_t j = 0; j < 32; ++j)
            rest_flags[j] = j < n && (!kMasked || flags[whole + j] != 0);
        __m256i planes[1][kChannels];
        load_planes<kChannels>(rest, planes[0]);
        const __m256i out[1] = {masked_out(rest_flags)};
        counter.template count<1, true>(planes, out);
        counter.add_up(1);
    }
}

template <int kChannels>
void count_image_avx2(const NibbleLookup& lookup, const ImageView& image, const MaskView* mask,
                      PlaceTotals* totals) {
    if (lookup.cuts.chunks() == 1)
        return mask ? count_rows_avx2<kChannels, true, true>(lookup, image, mask, totals)
                    : count_rows_avx2<kChannels, true, false>(lookup, image, mask, totals);
    return mask ? count_rows_avx2<kChannels, false, true>(lookup, image, mask, totals)
                : count_rows_avx2<kChannels, false, false>(lookup, image, mask, totals);
}

void classify_bytes_avx2(const ColorClassTable& table, const ImageView& image, const MaskView* mask,
                         ClassCounts* counts) {
    const NibbleLookup lookup = nibble_lookup(table, image.channels);
    const std::size_t cuts = lookup.prefixes.size();
    PlaceTotals totals;
    totals.outside.assign(cuts, 0);
    if (image.channels == 1)
        count_image_avx2<1>(lookup, image, mask, &totals);
    else
        count_image_avx2<3>(lookup, image, mask, &totals);
    counts->considered = totals.places - totals.masked_out;
    std::vector<std::uint64_t> cut_counts(cuts + 1, 0);
    for (std::size_t c = 0; c < cuts; ++c) cut_counts[c + 1] = totals.places - totals.outside[c];
    count_classes(table, lookup.cuts, cut_counts, counts);
}

// --- AVX-512 VBMI: the lookups by value -----------------------------------------------------
//
// A 256-byte table per channel and chunk: a byte permute of two registers looks up 128 entries,
// so a table takes two, chosen by the value's top bit.

TEMBRIX_AVX512_BEGIN

struct alignas(64) Bytes64 {
    unsigned char at[64];
};

struct BoxLookup {
    BoxCuts cuts;
    std::vector<Bytes64> tables;    // [chunk][channel]: 256 bytes, four registers
    std::vector<Bytes64> prefixes;  // per cut, broadcast
};

BoxLookup box_lookup(const ColorClassTable& table, std::ptrdiff_t channels) {
    BoxLookup lookup;
    lookup.cuts = box_cuts(table, channels);
    lookup.prefixes = broadcast<Bytes64>(lookup.cuts.prefixes);
    lookup.tables.assign(lookup.cuts.chunks() * channels * 4, Bytes64{});
    const std::vector<ByteBox>& boxes = lookup.cuts.boxes;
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
TEMBRIX_AVX512 TEMBRIX_ALWAYS_INLINE void count_groups(const CutCounts& cuts,
                                                       const __m512i* tables,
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
TEMBRIX_AVX512 TEMBRIX_ALWAYS_INLINE void load_planes(const unsigned char* pixels,
                                                      std::ptrdiff_t n,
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
TEMBRIX_AVX512 TEMBRIX_ALWAYS_INLINE std::uint64_t load_group(const unsigned char* pixels,
                                                              const char* flags,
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

    const CutCounts cuts = {lookup.prefixes.data(), lookup.cuts.last_cut.data(),
                            lookup.cuts.chunks(), cut_counts};
    const std::ptrdiff_t width = image.width;
    if (width == 0) return 0;  // no row has a pixel whose address could be taken
    MaskRows mask_rows(kMasked ? mask : nullptr, width);
    std::uint64_t considered = 0;
    for (std::ptrdiff_t row = 0; row < image.height; ++row) {
        const unsigned char* pixels = reinterpret_cast<const unsigned char*>(image.at(row, 0));
        const char* flags = mask_rows.row(row);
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
    if (lookup.cuts.chunks() == 1)
        return mask ? classify_rows_avx512<kChannels, true, true>(lookup, image, mask, cut_counts)
                    : classify_rows_avx512<kChannels, true, false>(lookup, image, mask, cut_counts);
    return mask ? classify_rows_avx512<kChannels, false, true>(lookup, image, mask, cut_counts)
                : classify_rows_avx512<kChannels, false, false>(lookup, image, mask, cut_counts);
}

// Any table: each further eight boxes add a lookup per channel and each class a test per 64
// pixels.
void classify_bytes_avx512(const ColorClassTable& table, const ImageView& image,
                           const MaskView* mask, ClassCounts* counts) {
    const BoxLookup lookup = box_lookup(table, image.channels);
    // cut_counts[0] stays 0: the count of classes before any box.
    std::vector<std::uint64_t> cut_counts(lookup.prefixes.size() + 1, 0);
    counts->considered = image.channels == 1
                             ? classify_bytes_avx512<1>(lookup, image, mask, cut_counts.data() + 1)
                             : classify_bytes_avx512<3>(lookup, image, mask, cut_counts.data() + 1);
    count_classes(table, lookup.cuts, cut_counts, counts);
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
