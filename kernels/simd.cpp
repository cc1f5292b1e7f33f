#include "kernels/simd.h"

namespace tembrix {
namespace {

SimdLevel detect() {
    __builtin_cpu_init();
    // The avx2 paths use FMA too; a virtual machine may offer one without the other.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi"))
        return SimdLevel::avx512vbmi;
    if (avx2) return SimdLevel::avx2;
    if (__builtin_cpu_supports("ssse3")) return SimdLevel::ssse3;
    return SimdLevel::portable;
}

const SimdLevel best = detect();
SimdLevel current = best;

}  // namespace

SimdLevel simd_level() { return current; }
SimdLevel best_simd_level() { return best; }
void force_simd_level(SimdLevel level) { current = level < best ? level : best; }

const char* simd_level_name(SimdLevel level) {
    switch (level) {
        case SimdLevel::avx512vbmi: return "avx512vbmi";
        case SimdLevel::avx2: return "avx2";
        case SimdLevel::ssse3: return "ssse3";
        default: return "portable";
    }
}

}  // namespace tembrix
