// Which vector instructions the fast paths use: the best the processor has, chosen once at run
// time. Every fast path keeps a portable twin, and tests force lower levels to compare them.
#ifndef TEMBRIX_KERNELS_SIMD_H
#define TEMBRIX_KERNELS_SIMD_H

namespace tembrix {

// Each level includes the ones below it. avx512vbmi: AVX-512 F, BW, VL and VBMI (byte permutes
// across a whole register).
enum class SimdLevel { portable = 0, ssse3 = 1, avx2 = 2, avx512vbmi = 3 };

SimdLevel simd_level();
SimdLevel best_simd_level();
// Uses `level` from now on, but never more than the processor has.
void force_simd_level(SimdLevel level);
const char* simd_level_name(SimdLevel level);

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_SIMD_H
