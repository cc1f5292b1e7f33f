#include "datum/payload.h"

#include <immintrin.h>

#include <cstring>
#include <initializer_list>

namespace tembrix {
namespace {

// --- the 3-channel uint8 rows: interleaved pixels <-> three planes ---------------------------
//
// A row of interleaved pixels b0 g0 r0 b1 g1 r1 ... is split into its planes b0 b1 ..., g0 g1
// ..., r0 r1 ... (and joined back). The vector paths take 16 pixels (48 bytes, three registers)
// at a time: each output register is the OR of three byte shuffles, one per input register.

struct ShuffleMasks {
    alignas(16) unsigned char split[3][3][16];  // [plane][input register][byte]
    alignas(16) unsigned char join[3][3][16];   // [output register][plane][byte]
};

constexpr ShuffleMasks make_masks() {
    ShuffleMasks masks{};
    for (int plane = 0; plane < 3; ++plane)
        for (int reg = 0; reg < 3; ++reg)
            for (int j = 0; j < 16; ++j) {
                const int source = 3 * j + plane;  // byte of the 48 holding pixel j's value
                masks.split[plane][reg][j] = source / 16 == reg ? source % 16 : 0x80;
            }
    for (int reg = 0; reg < 3; ++reg)
        for (int plane = 0; plane < 3; ++plane)
            for (int j = 0; j < 16; ++j) {
                const int target = 16 * reg + j;  // byte of the 48 being written
                masks.join[reg][plane][j] = target % 3 == plane ? target / 3 : 0x80;
            }
    return masks;
}

constexpr ShuffleMasks masks = make_masks();

using RowFunction = void (*)(const unsigned char*, unsigned char*, unsigned char*, unsigned char*,
                             std::ptrdiff_t);
using JoinFunction = void (*)(const unsigned char*, const unsigned char*, const unsigned char*,
                              unsigned char*, std::ptrdiff_t);

void split_row_portable(const unsigned char* in, unsigned char* p0, unsigned char* p1,
                        unsigned char* p2, std::ptrdiff_t pixels) {
    for (std::ptrdiff_t i = 0; i < pixels; ++i) {
        p0[i] = in[3 * i];
        p1[i] = in[3 * i + 1];
        p2[i] = in[3 * i + 2];
    }
}

void join_row_portable(const unsigned char* p0, const unsigned char* p1, const unsigned char* p2,
                       unsigned char* out, std::ptrdiff_t pixels) {
    for (std::ptrdiff_t i = 0; i < pixels; ++i) {
        out[3 * i] = p0[i];
        out[3 * i + 1] = p1[i];
        out[3 * i + 2] = p2[i];
    }
}

__attribute__((target("ssse3"))) __m128i mask128(const unsigned char* bytes) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

__attribute__((target("ssse3"))) __m128i shuffle3(__m128i a, __m128i b, __m128i c,
                                                  const unsigned char (&m)[3][16]) {
    return _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(a, mask128(m[0])), _mm_shuffle_epi8(b, mask128(m[1]))),
        _mm_shuffle_epi8(c, mask128(m[2])));
}

__attribute__((target("ssse3"))) void split_row_ssse3(const unsigned char* in, unsigned char* p0,
                                                      unsigned char* p1, unsigned char* p2,
                                                      std::ptrdiff_t pixels) {
    std::ptrdiff_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const __m128i* src = reinterpret_cast<const __m128i*>(in + 3 * i);
        const __m128i a = _mm_loadu_si128(src), b = _mm_loadu_si128(src + 1),
                      c = _mm_loadu_si128(src + 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p0 + i), shuffle3(a, b, c, masks.split[0]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p1 + i), shuffle3(a, b, c, masks.split[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p2 + i), shuffle3(a, b, c, masks.split[2]));
    }
    split_row_portable(in + 3 * i, p0 + i, p1 + i, p2 + i, pixels - i);
}

__attribute__((target("ssse3"))) void join_row_ssse3(const unsigned char* p0,
                                                     const unsigned char* p1,
                                                     const unsigned char* p2, unsigned char* out,
                                                     std::ptrdiff_t pixels) {
    std::ptrdiff_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + i)),
                      b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + i)),
                      c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + i));
        __m128i* dst = reinterpret_cast<__m128i*>(out + 3 * i);
        for (int reg = 0; reg < 3; ++reg)
            _mm_storeu_si128(dst + reg, shuffle3(a, b, c, masks.join[reg]));
    }
    join_row_portable(p0 + i, p1 + i, p2 + i, out + 3 * i, pixels - i);
}

// The same shuffles on two 16-pixel blocks at once, one in each 128-bit lane.
__attribute__((target("avx2"))) __m256i mask256(const unsigned char* bytes) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes)));
}

__attribute__((target("avx2"))) __m256i shuffle3(__m256i a, __m256i b, __m256i c,
                                                 const unsigned char (&m)[3][16]) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, mask256(m[0])),
                                           _mm256_shuffle_epi8(b, mask256(m[1]))),
                           _mm256_shuffle_epi8(c, mask256(m[2])));
}

__attribute__((target("avx2"))) __m256i load_lanes(const unsigned char* low,
                                                   const unsigned char* high) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

__attribute__((target("avx2"))) void split_row_avx2(const unsigned char* in, unsigned char* p0,
                                                    unsigned char* p1, unsigned char* p2,
                                                    std::ptrdiff_t pixels) {
    std::ptrdiff_t i = 0;
    for (; i + 32 <= pixels; i += 32) {
        const unsigned char* low = in + 3 * i;  // pixels i .. i+15; the next 16 follow at +48
        const __m256i a = load_lanes(low, low + 48), b = load_lanes(low + 16, low + 64),
                      c = load_lanes(low + 32, low + 80);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p0 + i), shuffle3(a, b, c, masks.split[0]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p1 + i), shuffle3(a, b, c, masks.split[1]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p2 + i), shuffle3(a, b, c, masks.split[2]));
    }
    split_row_ssse3(in + 3 * i, p0 + i, p1 + i, p2 + i, pixels - i);
}

__attribute__((target("avx2"))) void join_row_avx2(const unsigned char* p0, const unsigned char* p1,
                                                   const unsigned char* p2, unsigned char* out,
                                                   std::ptrdiff_t pixels) {
    std::ptrdiff_t i = 0;
    for (; i + 32 <= pixels; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + i)),
                      b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + i)),
                      c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + i));
        unsigned char* low = out + 3 * i;  // lane 0 writes pixels i.., lane 1 pixels i+16..
        for (int reg = 0; reg < 3; ++reg) {
            const __m256i joined = shuffle3(a, b, c, masks.join[reg]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(low + 16 * reg),
                             _mm256_castsi256_si128(joined));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(low + 48 + 16 * reg),
                             _mm256_extracti128_si256(joined, 1));
        }
    }
    join_row_ssse3(p0 + i, p1 + i, p2 + i, out + 3 * i, pixels - i);
}

struct RowPaths {
    const char* name;
    RowFunction split;
    JoinFunction join;
};

const RowPaths avx2_paths = {"avx2", split_row_avx2, join_row_avx2};
const RowPaths ssse3_paths = {"ssse3", split_row_ssse3, join_row_ssse3};
const RowPaths portable_paths = {"portable", split_row_portable, join_row_portable};

const RowPaths* best_paths() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &avx2_paths;
    if (__builtin_cpu_supports("ssse3")) return &ssse3_paths;
    return &portable_paths;
}

const RowPaths* row_paths = best_paths();

// Interleaved 3-channel uint8 pixels: each row a run of 3 * width bytes.
bool has_packed_pixels(const ImageView& image) {
    return image.channels == 3 && image.channel_step == 1 && image.column_step == 3;
}

// Planar and C-contiguous: the payload order itself.
bool is_planar_contiguous(const ImageView& image, std::ptrdiff_t item) {
    return image.column_step == item && image.row_step == image.width * item &&
           image.channel_step == image.height * image.width * item;
}

}  // namespace

namespace reference {

void gather_bytes(const ImageView& image, unsigned char* out) {
    for (std::ptrdiff_t c = 0; c < image.channels; ++c)
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            const char* pixel = image.data + c * image.channel_step + h * image.row_step;
            for (std::ptrdiff_t w = 0; w < image.width; ++w, pixel += image.column_step)
                *out++ = static_cast<unsigned char>(*pixel);
        }
}

void scatter_bytes(const unsigned char* payload, const ImageView& image) {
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
    } else if (has_packed_pixels(image)) {
        const std::ptrdiff_t plane = image.height * image.width;
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            unsigned char* row = out + h * image.width;
            row_paths->split(
                reinterpret_cast<const unsigned char*>(image.data + h * image.row_step), row,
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
    } else if (has_packed_pixels(image)) {
        const std::ptrdiff_t plane = image.height * image.width;
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            const unsigned char* row = payload + h * image.width;
            row_paths->join(row, row + plane, row + 2 * plane,
                            reinterpret_cast<unsigned char*>(image.data + h * image.row_step),
                            image.width);
        }
    } else {
        reference::scatter_bytes(payload, image);
    }
}

void gather_float_fields(const ImageView& image, unsigned char* out) {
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

const char* simd_level() { return row_paths->name; }

void force_simd_level(const char* level) {
    const RowPaths* best = best_paths();
    for (const RowPaths* paths : {&avx2_paths, &ssse3_paths, &portable_paths}) {
        if (std::strcmp(paths->name, level) == 0) {
            // Never above what the processor has.
            const bool available = paths == &portable_paths || best == paths ||
                                   (paths == &ssse3_paths && best == &avx2_paths);
            if (available) row_paths = paths;
        }
    }
}

}  // namespace tembrix
