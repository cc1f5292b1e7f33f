// Sorting packed three-byte pixels into planes in registers, 16 pixels to a 128-bit lane: the
// byte shuffles (the SSSE3 paths use the first 16 bytes of each) and the AVX2 split of 32
// pixels. For kernel sources only.
#ifndef TEMBRIX_KERNELS_SPLIT_PLANES_H
#define TEMBRIX_KERNELS_SPLIT_PLANES_H

#include <immintrin.h>

#include "kernels/simd.h"

namespace tembrix {

// A lane's 16 pixels are 48 bytes in three registers (bytes 0-15, 16-31, 32-47); plane k is the
// OR of three byte shuffles, [k][register], 0x80 clearing what another register gives. The same
// in both lanes.
struct alignas(32) SplitShuffles {
    unsigned char at[3][3][32];
};

constexpr SplitShuffles split_shuffles() {
    SplitShuffles t{};
    for (int plane = 0; plane < 3; ++plane)
        for (int source = 0; source < 3; ++source)
            for (int i = 0; i < 32; ++i) {
                const int byte = 3 * (i % 16) + plane;  // of the 48 holding pixel i's value
                t.at[plane][source][i] =
                    static_cast<unsigned char>(byte / 16 == source ? byte % 16 : 0x80);
            }
    return t;
}

constexpr SplitShuffles kSplitShuffles = split_shuffles();

TEMBRIX_AVX2 inline __m256i load_256(const void* bytes) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(bytes));
}

TEMBRIX_AVX2 inline __m128i load_128(const void* bytes) {
    return _mm_loadu_si128(static_cast<const __m128i*>(bytes));
}

// The three planes of the 32 pixels at `pixels`, reading exactly their 96 bytes: lane 0 holds
// pixels 0-15, lane 1 pixels 16-31, in order.
TEMBRIX_AVX2 inline void split_planes(const unsigned char* pixels, __m256i (&planes)[3]) {
    // Each lane's 48 bytes in three registers: bytes 0-47 in lane 0, 48-95 in lane 1. Loaded
    // as halves (a load and an insert each), which measures faster than whole registers sorted
    // into lanes by a blend and a permute.
    __m256i in[3];
    for (int c = 0; c < 3; ++c)
        in[c] = _mm256_inserti128_si256(_mm256_castsi128_si256(load_128(pixels + 16 * c)),
                                        load_128(pixels + 48 + 16 * c), 1);
    for (int k = 0; k < 3; ++k)
        planes[k] = _mm256_or_si256(
            _mm256_or_si256(_mm256_shuffle_epi8(in[0], load_256(kSplitShuffles.at[k][0])),
                            _mm256_shuffle_epi8(in[1], load_256(kSplitShuffles.at[k][1]))),
            _mm256_shuffle_epi8(in[2], load_256(kSplitShuffles.at[k][2])));
}

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_SPLIT_PLANES_H
