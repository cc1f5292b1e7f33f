#include "imaging/hsi.h"

#include <immintrin.h>

#include <algorithm>

#include "kernels/interleave.h"
#include "kernels/simd.h"

namespace tembrix {
namespace {

struct Hsi {
    unsigned char h, s, i;
};

// One pixel by the integer algorithm; every division truncates toward zero.
//   max blue  (B >= G and B >= R):  H = 168 + 42 (R - G) / d
//   max green (G >= R, G > B):      H =  84 + 42 (B - R) / d
//   max red   (R > B and R > G):    H = 42 (G - B) / d, plus 252 when negative
//   I = (B + G + R) / 3;  S = 255 - 255 min / I  (0 when I = 0)
inline Hsi convert(int b, int g, int r) {
    const int high = std::max(b, std::max(g, r)), low = std::min(b, std::min(g, r));
    const int d = high - low;
    int h = 0;
    if (d != 0) {
        if (b >= g && b >= r) {
            h = 168 + 42 * (r - g) / d;
        } else if (g >= r) {
            h = 84 + 42 * (b - r) / d;
        } else {
            h = 42 * (g - b) / d;
            if (h < 0) h += 252;
        }
    }
    const int i = (b + g + r) / 3;
    const int s = i == 0 ? 0 : 255 - 255 * low / i;
    return {static_cast<unsigned char>(h), static_cast<unsigned char>(s),
            static_cast<unsigned char>(i)};
}

// --- planes of up to kBlock pixels, eight at a time ----------------------------------------
//
// Every division has a divisor in 1..255 and a quotient of at most 255 in magnitude, so the
// float quotient, correctly rounded, truncates to the integer quotient: a true quotient that is
// not whole lies at least 1/255 from the next integer, far beyond the rounding error.

constexpr std::ptrdiff_t kBlock = 256;

__attribute__((target("avx2"))) __m256i load8(const unsigned char* bytes) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
}

__attribute__((target("avx2"))) __m256i divide(__m256i dividend, __m256i divisor) {
    return _mm256_cvttps_epi32(
        _mm256_div_ps(_mm256_cvtepi32_ps(dividend), _mm256_cvtepi32_ps(divisor)));
}

struct Lanes {
    __m256i h, s, i;
};

__attribute__((target("avx2"))) Lanes convert8(__m256i b, __m256i g, __m256i r) {
    const __m256i one = _mm256_set1_epi32(1), k42 = _mm256_set1_epi32(42);
    const __m256i high = _mm256_max_epi32(b, _mm256_max_epi32(g, r));
    const __m256i low = _mm256_min_epi32(b, _mm256_min_epi32(g, r));
    const __m256i d = _mm256_sub_epi32(high, low);

    const __m256i blue = _mm256_andnot_si256(
        _mm256_or_si256(_mm256_cmpgt_epi32(g, b), _mm256_cmpgt_epi32(r, b)), _mm256_set1_epi32(-1));
    const __m256i green =
        _mm256_andnot_si256(_mm256_or_si256(blue, _mm256_cmpgt_epi32(r, g)), _mm256_set1_epi32(-1));
    const __m256i red = _mm256_andnot_si256(_mm256_or_si256(blue, green), _mm256_set1_epi32(-1));

    // Per branch: hue = base + 42 (x - y) / d.
    __m256i x = _mm256_blendv_epi8(g, b, green), y = _mm256_blendv_epi8(b, r, green);
    x = _mm256_blendv_epi8(x, r, blue);
    y = _mm256_blendv_epi8(y, g, blue);
    const __m256i base = _mm256_or_si256(_mm256_and_si256(green, _mm256_set1_epi32(84)),
                                         _mm256_and_si256(blue, _mm256_set1_epi32(168)));
    const __m256i q =
        divide(_mm256_mullo_epi32(k42, _mm256_sub_epi32(x, y)), _mm256_max_epi32(d, one));
    __m256i h = _mm256_add_epi32(base, q);
    const __m256i wrap = _mm256_and_si256(red, _mm256_cmpgt_epi32(_mm256_setzero_si256(), q));
    h = _mm256_add_epi32(h, _mm256_and_si256(wrap, _mm256_set1_epi32(252)));
    h = _mm256_andnot_si256(_mm256_cmpeq_epi32(d, _mm256_setzero_si256()), h);

    // (b + g + r) / 3 for sums up to 765: multiply by 43691 / 2^17.
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(b, g), r);
    const __m256i i = _mm256_srli_epi32(_mm256_mullo_epi32(sum, _mm256_set1_epi32(43691)), 17);
    const __m256i ratio =
        divide(_mm256_mullo_epi32(_mm256_set1_epi32(255), low), _mm256_max_epi32(i, one));
    __m256i s = _mm256_sub_epi32(_mm256_set1_epi32(255), ratio);
    s = _mm256_andnot_si256(_mm256_cmpeq_epi32(i, _mm256_setzero_si256()), s);
    return {h, s, i};
}

// Four vectors of eight 32-bit values (0..255) to 32 bytes in order.
__attribute__((target("avx2"))) void store32(unsigned char* out, __m256i a, __m256i b, __m256i c,
                                             __m256i d) {
    const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(bytes, order));
}

__attribute__((target("avx2"))) void convert_planes_avx2(const unsigned char* b,
                                                         const unsigned char* g,
                                                         const unsigned char* r, unsigned char* h,
                                                         unsigned char* s, unsigned char* i,
                                                         std::ptrdiff_t pixels) {
    std::ptrdiff_t k = 0;
    for (; k + 32 <= pixels; k += 32) {
        Lanes part[4];
        for (int j = 0; j < 4; ++j)
            part[j] = convert8(load8(b + k + 8 * j), load8(g + k + 8 * j), load8(r + k + 8 * j));
        store32(h + k, part[0].h, part[1].h, part[2].h, part[3].h);
        store32(s + k, part[0].s, part[1].s, part[2].s, part[3].s);
        store32(i + k, part[0].i, part[1].i, part[2].i, part[3].i);
    }
    for (; k < pixels; ++k) {
        const Hsi pixel = convert(b[k], g[k], r[k]);
        h[k] = pixel.h;
        s[k] = pixel.s;
        i[k] = pixel.i;
    }
}

// A row of packed BGR pixels into a row of packed HSI pixels, block by block through planes.
void convert_packed_row_avx2(const unsigned char* in, unsigned char* out, std::ptrdiff_t width) {
    alignas(32) unsigned char planes[6][kBlock];
    for (std::ptrdiff_t start = 0; start < width; start += kBlock) {
        const std::ptrdiff_t n = std::min(kBlock, width - start);
        split3_row(in + 3 * start, planes[0], planes[1], planes[2], n);
        convert_planes_avx2(planes[0], planes[1], planes[2], planes[3], planes[4], planes[5], n);
        join3_row(planes[3], planes[4], planes[5], out + 3 * start, n);
    }
}

}  // namespace

namespace reference {

void bgr_to_hsi(const ImageView& bgr, const ImageView& hsi) {
    for (std::ptrdiff_t row = 0; row < bgr.height; ++row)
        for (std::ptrdiff_t column = 0; column < bgr.width; ++column) {
            const unsigned char* in = reinterpret_cast<const unsigned char*>(bgr.at(row, column));
            const Hsi pixel = convert(in[0], in[bgr.channel_step], in[2 * bgr.channel_step]);
            unsigned char* out = reinterpret_cast<unsigned char*>(hsi.at(row, column));
            out[0] = pixel.h;
            out[hsi.channel_step] = pixel.s;
            out[2 * hsi.channel_step] = pixel.i;
        }
}

}  // namespace reference

void bgr_to_hsi(const ImageView& bgr, const ImageView& hsi) {
    if (simd_level() < SimdLevel::avx2 || !bgr.packed_bgr() || !hsi.packed_bgr()) {
        reference::bgr_to_hsi(bgr, hsi);
        return;
    }
    for (std::ptrdiff_t row = 0; row < bgr.height; ++row)
        convert_packed_row_avx2(reinterpret_cast<const unsigned char*>(bgr.at(row, 0)),
                                reinterpret_cast<unsigned char*>(hsi.at(row, 0)), bgr.width);
}

}  // namespace tembrix
