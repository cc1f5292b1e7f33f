/*
 * Converts rows between interleaved three-channel layout and three separate planes, in both
 * directions, for single bytes and for 4-byte values. Each public function calls the entry of a
 * function table that for_simd_level selects. Each vector path converts whole blocks and hands the
 * leftover pixels to the next narrower path, ending at a portable loop, so every path gives the
 * same bytes. The only shared state is constant shuffle tables: the byte join's are built at
 * compile time here, and the byte split's come from split_planes.h.
 */
#include "kernels/interleave.h"

#include <immintrin.h>

#include <cstring>

#include "kernels/simd.h"
#include "kernels/split_planes.h"

namespace tembrix {
namespace {

// A row of interleaved pixels b0 g0 r0 b1 g1 r1 ... is split into its planes b0 b1 ..., g0 g1
// ..., r0 r1 ... (and joined back). The vector paths take 16 pixels (48 bytes, three registers)
// at a time: each output register is the OR of three byte shuffles, one per input register
// (split_planes.h has those of the split).

struct JoinShuffles {
    // Entry [reg][plane][j] is the index, within that plane's 16-pixel register, of the value
    // going to byte j of output register reg, or 0x80, whose high bit makes the byte shuffle write
    // zero; each output byte then has exactly one non-zero source, so ORing the three shuffles
    // assembles it. The 16-byte alignment is what the aligned load in mask128 needs.
    alignas(16) unsigned char at[3][3][16];  // [output register][plane][byte]
};

// Worked example: for reg 0 and j 4, target is 4; 4 % 3 is 1, so plane 1 gets index 4 / 3 = 1 and
// the other planes get 0x80. Output byte 4 is therefore g1, matching b0 g0 r0 b1 g1. In register 2
// the largest target, 47, gives index 15, so every index fits one register.
constexpr JoinShuffles join_shuffles() {
    JoinShuffles join{};
    for (int reg = 0; reg < 3; ++reg)
        for (int plane = 0; plane < 3; ++plane)
            for (int j = 0; j < 16; ++j) {
                const int target = 16 * reg + j;  // byte of the 48 being written
                join.at[reg][plane][j] = target % 3 == plane ? target / 3 : 0x80;
            }
    return join;
}

// Being constexpr, the table is filled at compile time, with no set-up on first use.
constexpr JoinShuffles kJoin = join_shuffles();

// Also finishes the tails of the vector paths. With zero pixels nothing is touched. `in` must hold
// 3 * pixels bytes and each plane `pixels` bytes.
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

// Uses an aligned load, so `bytes` must start on a 16-byte boundary.
TEMBRIX_SSSE3 __m128i mask128(const unsigned char* bytes) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

// The first 16 bytes of each of the three shuffles.
template <std::size_t N>
TEMBRIX_SSSE3 __m128i shuffle3(__m128i a, __m128i b, __m128i c, const unsigned char (&m)[3][N]) {
    return _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(a, mask128(m[0])), _mm_shuffle_epi8(b, mask128(m[1]))),
        _mm_shuffle_epi8(c, mask128(m[2])));
}

TEMBRIX_SSSE3 void split_row_ssse3(const unsigned char* in, unsigned char* p0, unsigned char* p1,
                                   unsigned char* p2, std::ptrdiff_t pixels) {
    std::ptrdiff_t i = 0;
    // The condition `i + 16 <= pixels` keeps every 48-byte load inside the row. A row shorter than
    // 16 pixels goes straight to the portable loop.
    for (; i + 16 <= pixels; i += 16) {
        const __m128i* src = reinterpret_cast<const __m128i*>(in + 3 * i);
        const __m128i a = _mm_loadu_si128(src), b = _mm_loadu_si128(src + 1),
                      c = _mm_loadu_si128(src + 2);
        unsigned char* planes[3] = {p0 + i, p1 + i, p2 + i};
        for (int k = 0; k < 3; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[k]),
                             shuffle3(a, b, c, kSplitShuffles.at[k]));
    }
    split_row_portable(in + 3 * i, p0 + i, p1 + i, p2 + i, pixels - i);
}

TEMBRIX_SSSE3 void join_row_ssse3(const unsigned char* p0, const unsigned char* p1,
                                  const unsigned char* p2, unsigned char* out,
                                  std::ptrdiff_t pixels) {
    std::ptrdiff_t i = 0;
    // Each block reads 16 bytes from each plane and writes 48 interleaved bytes as three
    // registers, one per set of shuffles in kJoin.
    for (; i + 16 <= pixels; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + i)),
                      b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + i)),
                      c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + i));
        __m128i* dst = reinterpret_cast<__m128i*>(out + 3 * i);
        for (int reg = 0; reg < 3; ++reg)
            _mm_storeu_si128(dst + reg, shuffle3(a, b, c, kJoin.at[reg]));
    }
    join_row_portable(p0 + i, p1 + i, p2 + i, out + 3 * i, pixels - i);
}

// The join's shuffles on two 16-pixel blocks at once, one in each 128-bit lane.
TEMBRIX_AVX2 __m256i mask256(const unsigned char* bytes) {
    // The 256-bit byte shuffle only moves bytes within each 128-bit lane, so the same 16-byte mask
    // is copied into both lanes. Each lane then applies the 16-pixel shuffles to its own block.
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes)));
}

TEMBRIX_AVX2 __m256i shuffle3(__m256i a, __m256i b, __m256i c, const unsigned char (&m)[3][16]) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, mask256(m[0])),
                                           _mm256_shuffle_epi8(b, mask256(m[1]))),
                           _mm256_shuffle_epi8(c, mask256(m[2])));
}

TEMBRIX_AVX2 void split_row_avx2(const unsigned char* in, unsigned char* p0, unsigned char* p1,
                                 unsigned char* p2, std::ptrdiff_t pixels) {
    std::ptrdiff_t i = 0;
    // split_planes turns 96 interleaved bytes into three registers of 32 plane bytes. Worked
    // example for 50 pixels: this loop converts pixels 0..31, the SSSE3 path converts 32..47, and
    // its portable tail converts 48 and 49.
    for (; i + 32 <= pixels; i += 32) {
        __m256i planes[3];
        split_planes(in + 3 * i, planes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p0 + i), planes[0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p1 + i), planes[1]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p2 + i), planes[2]);
    }
    split_row_ssse3(in + 3 * i, p0 + i, p1 + i, p2 + i, pixels - i);
}

TEMBRIX_AVX2 void join_row_avx2(const unsigned char* p0, const unsigned char* p1,
                                const unsigned char* p2, unsigned char* out,
                                std::ptrdiff_t pixels) {
    std::ptrdiff_t i = 0;
    for (; i + 32 <= pixels; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + i)),
                      b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + i)),
                      c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + i));
        // The two lanes hold separate 16-pixel blocks whose outputs are 48 bytes apart, not one
        // contiguous 32-byte run. Each joined register is therefore stored as two 16-byte halves,
        // at 16 * reg and at 48 + 16 * reg.
        unsigned char* low = out + 3 * i;  // lane 0 writes pixels i.., lane 1 pixels i+16..
        for (int reg = 0; reg < 3; ++reg) {
            const __m256i joined = shuffle3(a, b, c, kJoin.at[reg]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(low + 16 * reg),
                             _mm256_castsi256_si128(joined));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(low + 48 + 16 * reg),
                             _mm256_extracti128_si256(joined, 1));
        }
    }
    join_row_ssse3(p0 + i, p1 + i, p2 + i, out + 3 * i, pixels - i);
}

// --- 32-bit values: eight pixels (three 256-bit registers) at a time -------------------------
//
// Plane k of pixels 0..7 sits at values 3j + k of the 24: a blend picks each lane from the
// register holding it, a permutation puts the lanes in order (and the reverse to join).

void split_row_32_portable(const char* in, char* p0, char* p1, char* p2, std::ptrdiff_t pixels) {
    // memcpy moves each value as 4 opaque bytes at any alignment, so floats and integers are
    // treated alike.
    for (std::ptrdiff_t i = 0; i < pixels; ++i) {
        std::memcpy(p0 + 4 * i, in + 12 * i, 4);
        std::memcpy(p1 + 4 * i, in + 12 * i + 4, 4);
        std::memcpy(p2 + 4 * i, in + 12 * i + 8, 4);
    }
}

void join_row_32_portable(const char* p0, const char* p1, const char* p2, char* out,
                          std::ptrdiff_t pixels) {
    for (std::ptrdiff_t i = 0; i < pixels; ++i) {
        std::memcpy(out + 12 * i, p0 + 4 * i, 4);
        std::memcpy(out + 12 * i + 4, p1 + 4 * i, 4);
        std::memcpy(out + 12 * i + 8, p2 + 4 * i, 4);
    }
}

// _mm256_setr_epi32 takes lane 0 first, so each argument list reads in lane order.
TEMBRIX_AVX2 __m256i lanes(int a, int b, int c, int d, int e, int f, int g, int h) {
    return _mm256_setr_epi32(a, b, c, d, e, f, g, h);
}

TEMBRIX_AVX2 void split_row_32_avx2(const char* in, char* p0, char* p1, char* p2,
                                    std::ptrdiff_t pixels) {
    std::ptrdiff_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        const __m256i* src = reinterpret_cast<const __m256i*>(in + 12 * i);
        const __m256i a = _mm256_loadu_si256(src), b = _mm256_loadu_si256(src + 1),
                      c = _mm256_loadu_si256(src + 2);
        // Lanes of a, b, c holding plane 0: a 0 3 6, b 1 4 7, c 2 5 (and likewise shifted).
        const __m256i x0 = _mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x92), c, 0x24);
        // Traced for plane 0: mask 0x92 takes b in lanes 1, 4 and 7, and 0x24 takes c in lanes 2
        // and 5. x0 then holds pixels 0 3 6 1 4 7 2 5 in lanes 0..7. The permutation lanes(0, 3,
        // 6, 1, 4, 7, 2, 5) makes output lane k read x0[index k], which puts pixels 0..7 in order.
        const __m256i x1 = _mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x24), c, 0x49);
        const __m256i x2 = _mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x49), c, 0x92);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p0 + 4 * i),
                            _mm256_permutevar8x32_epi32(x0, lanes(0, 3, 6, 1, 4, 7, 2, 5)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p1 + 4 * i),
                            _mm256_permutevar8x32_epi32(x1, lanes(1, 4, 7, 2, 5, 0, 3, 6)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p2 + 4 * i),
                            _mm256_permutevar8x32_epi32(x2, lanes(2, 5, 0, 3, 6, 1, 4, 7)));
    }
    split_row_32_portable(in + 12 * i, p0 + 4 * i, p1 + 4 * i, p2 + 4 * i, pixels - i);
}

TEMBRIX_AVX2 void join_row_32_avx2(const char* p0, const char* p1, const char* p2, char* out,
                                   std::ptrdiff_t pixels) {
    std::ptrdiff_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + 4 * i)),
                      x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + 4 * i)),
                      x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + 4 * i));
        // The inverse permutations put each plane's values in the lanes of the output
        // register they belong to; the blends of the split pick them.
        const __m256i y0 = _mm256_permutevar8x32_epi32(x0, lanes(0, 3, 6, 1, 4, 7, 2, 5));
        // Each permutation sends a plane's pixel j to the output lane where a later blend picks
        // it. For y0, pixels 0, 1 and 2 land in lanes 0, 3 and 6, which are the lanes of the first
        // output register that the blends leave to y0.
        const __m256i y1 = _mm256_permutevar8x32_epi32(x1, lanes(5, 0, 3, 6, 1, 4, 7, 2));
        const __m256i y2 = _mm256_permutevar8x32_epi32(x2, lanes(2, 5, 0, 3, 6, 1, 4, 7));
        __m256i* dst = reinterpret_cast<__m256i*>(out + 12 * i);
        // The same two blend masks are used for all three output registers; only the order of the
        // permuted inputs changes, rotating which plane fills lanes 0, 3 and 6.
        _mm256_storeu_si256(dst, _mm256_blend_epi32(_mm256_blend_epi32(y0, y1, 0x92), y2, 0x24));
        _mm256_storeu_si256(dst + 1,
                            _mm256_blend_epi32(_mm256_blend_epi32(y2, y0, 0x92), y1, 0x24));
        _mm256_storeu_si256(dst + 2,
                            _mm256_blend_epi32(_mm256_blend_epi32(y1, y2, 0x92), y0, 0x24));
    }
    // The tail of fewer than 8 pixels, possibly none, is joined one value at a time.
    join_row_32_portable(p0 + 4 * i, p1 + 4 * i, p2 + 4 * i, out + 12 * i, pixels - i);
}

using SplitRow32 = void (*)(const char*, char*, char*, char*, std::ptrdiff_t);
using JoinRow32 = void (*)(const char*, const char*, const char*, char*, std::ptrdiff_t);
using SplitRow = void (*)(const unsigned char*, unsigned char*, unsigned char*, unsigned char*,
                          std::ptrdiff_t);
using JoinRow = void (*)(const unsigned char*, const unsigned char*, const unsigned char*,
                         unsigned char*, std::ptrdiff_t);

// The tables are indexed by SIMD level. The 32-bit split and join have no SSSE3 path, so their
// second entry is the portable loop as well. In every table the last two entries share the AVX2
// path.
constexpr SplitRow32 kSplitRow32[kSimdLevels] = {split_row_32_portable, split_row_32_portable,
                                                 split_row_32_avx2, split_row_32_avx2};
constexpr JoinRow32 kJoinRow32[kSimdLevels] = {join_row_32_portable, join_row_32_portable,
                                               join_row_32_avx2, join_row_32_avx2};
constexpr SplitRow kSplitRow[kSimdLevels] = {split_row_portable, split_row_ssse3, split_row_avx2,
                                             split_row_avx2};
constexpr JoinRow kJoinRow[kSimdLevels] = {join_row_portable, join_row_ssse3, join_row_avx2,
                                           join_row_avx2};

}  // namespace

// for_simd_level selects one entry of the table. `in` spans 12 * pixels bytes and each plane 4 *
// pixels bytes.
void split3_row_32(const char* in, char* p0, char* p1, char* p2, std::ptrdiff_t pixels) {
    for_simd_level(kSplitRow32)(in, p0, p1, p2, pixels);
}

void join3_row_32(const char* p0, const char* p1, const char* p2, char* out,
                  std::ptrdiff_t pixels) {
    for_simd_level(kJoinRow32)(p0, p1, p2, out, pixels);
}

// On the byte path, `in` spans 3 * pixels bytes and each plane `pixels` bytes.
void split3_row(const unsigned char* in, unsigned char* p0, unsigned char* p1, unsigned char* p2,
                std::ptrdiff_t pixels) {
    for_simd_level(kSplitRow)(in, p0, p1, p2, pixels);
}

void join3_row(const unsigned char* p0, const unsigned char* p1, const unsigned char* p2,
               unsigned char* out, std::ptrdiff_t pixels) {
    for_simd_level(kJoinRow)(p0, p1, p2, out, pixels);
}

}  // namespace tembrix
