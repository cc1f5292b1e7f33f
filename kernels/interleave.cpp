#include "kernels/interleave.h"

#include <immintrin.h>

#include "kernels/simd.h"

namespace tembrix {
namespace {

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

}  // namespace

void split3_row(const unsigned char* in, unsigned char* p0, unsigned char* p1, unsigned char* p2,
                std::ptrdiff_t pixels) {
    switch (simd_level()) {
        case SimdLevel::avx2: return split_row_avx2(in, p0, p1, p2, pixels);
        case SimdLevel::ssse3: return split_row_ssse3(in, p0, p1, p2, pixels);
        default: return split_row_portable(in, p0, p1, p2, pixels);
    }
}

void join3_row(const unsigned char* p0, const unsigned char* p1, const unsigned char* p2,
               unsigned char* out, std::ptrdiff_t pixels) {
    switch (simd_level()) {
        case SimdLevel::avx2: return join_row_avx2(p0, p1, p2, out, pixels);
        case SimdLevel::ssse3: return join_row_ssse3(p0, p1, p2, out, pixels);
        default: return join_row_portable(p0, p1, p2, out, pixels);
    }
}

}  // namespace tembrix
