// What the AVX-512 VBMI fast paths share: a guard against a warning their intrinsics raise in
// GCC, and the reading of 64 packed three-byte pixels without sorting them. For kernel sources
// only.
#ifndef TEMBRIX_KERNELS_AVX512_H
#define TEMBRIX_KERNELS_AVX512_H

#include <immintrin.h>

#include "kernels/simd.h"

// GCC 12's headers build several AVX-512 intrinsics on _mm512_undefined_*(), which its own
// uninitialised-use analysis then reports (as certain in some builds, as possible in others):
// the AVX-512 code of a source goes between TEMBRIX_AVX512_BEGIN and TEMBRIX_AVX512_END.
#if defined(__GNUC__) && !defined(__clang__)
#define TEMBRIX_AVX512_BEGIN                                                                   \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
        _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define TEMBRIX_AVX512_END _Pragma("GCC diagnostic pop")
#else
#define TEMBRIX_AVX512_BEGIN
#define TEMBRIX_AVX512_END
#endif

namespace tembrix {

// 64 packed pixels of three bytes (192 bytes) need not be put in pixel order where each pixel's
// three bytes only have to sit at the same place of three registers. As 64 = 1 (mod 3), the
// first bytes of the pixels lie at places 0, 3, 6, ... of the first 64 bytes, 2, 5, ... of the
// second and 1, 4, ... of the third: one load and two masked loads gather all 64, pixel p at
// place 3p mod 64, and the same loads one and two bytes further on gather the second and third
// bytes. These are the places taken from the second and from the third 64 bytes.
constexpr __mmask64 every_third_place(int first) {
    __mmask64 places = 0;
    for (int i = first; i < 64; i += 3) places |= __mmask64{1} << i;
    return places;
}
constexpr __mmask64 kFromSecond = every_third_place(2), kFromThird = every_third_place(1);

// The gather from `from` (the pixels' first bytes, or one or two bytes on), reading only the
// places set in `first`, `second` and `third` of the three 64 bytes; places read from none
// are 0. Nothing else is touched, so the masks can stop at the end of a row.
TEMBRIX_AVX512 inline __m512i gather_packed(const unsigned char* from, __mmask64 first,
                                            __mmask64 second, __mmask64 third) {
    __m512i values =
        first == ~__mmask64{0} ? _mm512_loadu_si512(from) : _mm512_maskz_loadu_epi8(first, from);
    if (second) values = _mm512_mask_loadu_epi8(values, second, from + 64);
    if (third) values = _mm512_mask_loadu_epi8(values, third, from + 128);
    return values;
}

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_AVX512_H
