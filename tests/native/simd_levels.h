// Runs a test body on every instruction set the processor has, so that each fast path is
// compared with the portable one here, whatever machine runs the tests.
#ifndef TEMBRIX_TESTS_NATIVE_SIMD_LEVELS_H
#define TEMBRIX_TESTS_NATIVE_SIMD_LEVELS_H

#include "kernels/simd.h"

// `body` runs once per level, best last; the best level is in force again afterwards.
template <class Body>
void on_every_simd_level(Body body) {
    const tembrix::SimdLevel best = tembrix::best_simd_level();
    for (tembrix::SimdLevel level : {tembrix::SimdLevel::portable, tembrix::SimdLevel::ssse3,
                                     tembrix::SimdLevel::avx2, tembrix::SimdLevel::avx512vbmi}) {
        tembrix::force_simd_level(level);
        body();
    }
    tembrix::force_simd_level(best);
}

#endif  // TEMBRIX_TESTS_NATIVE_SIMD_LEVELS_H
