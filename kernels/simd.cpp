#include "kernels/simd.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace tembrix {
namespace {

SimdLevel detect_processor() {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                      __builtin_cpu_supports("popcnt");
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi"))
        return SimdLevel::avx512vbmi;
    if (avx2) return SimdLevel::avx2;
    if (__builtin_cpu_supports("ssse3")) return SimdLevel::ssse3;
    return SimdLevel::portable;
}

// The processor's level, capped by the environment variable TEMBRIX_SIMD when it names a lower
// one (portable, ssse3, avx2, avx512vbmi): a way to measure or check the lower paths on a
// machine that has more.
SimdLevel detect() {
    const SimdLevel processor = detect_processor();
    const char* wanted = std::getenv("TEMBRIX_SIMD");
    if (!wanted) return processor;
    for (SimdLevel level :
         {SimdLevel::portable, SimdLevel::ssse3, SimdLevel::avx2, SimdLevel::avx512vbmi})
        if (std::strcmp(wanted, simd_level_name(level)) == 0)
            return level < processor ? level : processor;
    return processor;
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
