// Which vector instructions the fast paths use: the best the processor has, chosen once at run
// time. Every fast path keeps a portable twin, and tests force lower levels to compare them.
//
// A function of a level is declared with the level's macro below and calls only functions of
// its level or lower. A kernel with bodies for several levels has one table of them, portable
// first, a level without a body of its own naming the one below, and calls through it:
//
//     constexpr SplitRow kSplitRow[kSimdLevels] = {split_row_portable, split_row_ssse3,
//                                                  split_row_avx2, split_row_avx2};
//     for_simd_level(kSplitRow)(in, p0, p1, p2, pixels);
#ifndef TEMBRIX_KERNELS_SIMD_H
#define TEMBRIX_KERNELS_SIMD_H

namespace tembrix {

// Each level includes the ones below it. avx2: AVX2 with FMA and POPCNT, as every such
// processor has (a virtual machine may offer AVX2 alone: it then gets ssse3). avx512vbmi:
// AVX-512 F, BW, VL and VBMI (byte permutes across a whole register).
enum class SimdLevel { portable = 0, ssse3 = 1, avx2 = 2, avx512vbmi = 3 };
constexpr int kSimdLevels = 4;

#define TEMBRIX_SSSE3 __attribute__((target("ssse3")))
#define TEMBRIX_AVX2 __attribute__((target("avx2,fma,popcnt")))
#define TEMBRIX_AVX512 \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx2,fma,popcnt")))

// For the pieces of a kernel's loop that must be inlined into it whatever their size: passed
// through memory, its tables and registers would cost a store and a load each.
#define TEMBRIX_ALWAYS_INLINE inline __attribute__((always_inline))

SimdLevel simd_level();
SimdLevel best_simd_level();
// Uses `level` from now on, but never more than the processor has.
void force_simd_level(SimdLevel level);
const char* simd_level_name(SimdLevel level);

// The body of a kernel for the level in use, from its table (see above).
template <typename Body>
Body for_simd_level(const Body (&bodies)[kSimdLevels]) {
    return bodies[static_cast<int>(simd_level())];
}

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_SIMD_H
