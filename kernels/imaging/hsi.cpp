#include "kernels/imaging/hsi.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/avx512.h"
#include "kernels/simd.h"
#include "kernels/split_planes.h"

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

// Reading this far ahead of the loads keeps images that do not fit the core's caches coming in
// (6-12 % faster at 1920x1080 on a Sapphire Rapids core); prefetches never fault. The AVX2 path
// reads ahead of its stores too, so that the lines it is about to write are in the cache when
// the stores come (both together: 9-10 % at 1920x1080). The AVX-512 path would gain 5 % there
// from that but lose 2 % at 512x512, where everything fits the caches.
constexpr std::ptrdiff_t kPrefetchAhead = 2048;

// The cache lines at `address` + kPrefetchAhead .. + 64 (lines - 1), `address` being where a
// step begins: an address, not a pointer into the row, which it may pass.
TEMBRIX_ALWAYS_INLINE void prefetch_ahead(const unsigned char* address, int lines) {
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(address) + kPrefetchAhead;
    for (int line = 0; line < lines; ++line)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 64 * line), _MM_HINT_T0);
}

// --- AVX2: 32 packed pixels at a time, in two passes over blocks of a row ---------------------
//
// With the channels sorted by value, hi >= mid >= lo, the branch formulas only need
//   d = hi - lo,  a = mid - lo  (the |x - y| of each branch),  d' = max(d, 1),
//   t = (a + d') / 3,  I = lo + t                (b + g + r = 3 lo + a + d; d' only differs
//                                                 from d when a = 0, where t is 0 either way)
//   H = base + 42 a / d'  or  base - 42 a / d'  (the sextant, from three comparisons)
//   S = 255 - 255 lo / I = ceil(255 (I - lo) / I) = ceil(255 t / I)  (0 when I = 0).
// Both quotients share one float division: with I' = max(I, 1) and D = d' I' (at most 43350),
//   42 a / d' = 42 (a I') / D   and   255 t / I' = (255 / 42) (t d') * 42 / D.
// Every integer here is exact in a float and 42 / D is correctly rounded, so the float
// quotients are within 1e-4 of the true ones, while a true quotient that is not whole lies at
// least 1/255 from an integer. Adding 2^-10 before truncating therefore gives the floor, and
// adding 1 - 2^-10 gives the ceiling.
//
// Each 128-bit lane carries 16 consecutive pixels, so no byte shuffle crosses a lane. The
// first pass splits the channels, works out the sextant, I and the 16-bit products a I', t d'
// and D for a block of pixels; the second divides and interleaves the result. A step is a long
// chain of dependent instructions (the division alone takes 11 cycles): two short loops let
// the processor overlap more steps than one long loop, which is 27 % slower.
//
// What bounds a step is the number of its vector instructions, about 124 for three ports, not
// the division: a step takes as long without it. Of the ways to divide, this one issues the
// fewest instructions: AVX2 has no byte permute to look up the reciprocals of the AVX-512 path,
// and a reciprocal estimate with a Newton step issues more than one division. Gathering the
// pixels by place mod 3, as gather_packed does, takes as many instructions as these shuffles.
// The ports are not the limit either: widening by masks and shifts rather than unpacks moves a
// fifth of the shuffles onto the arithmetic ports, and measures slower for its four extra
// instructions; working out 42 / D in the first pass, to even the passes out, is 8 % slower.

// Hue by sextant x + y + 4z, where x: r is the largest, y: min(b, g) <= r, z: b >= g; q is
// 42 a / d'. With ties broken as the branches break them:
//   0  g > b > r     84 + q        4  b >= g > r    168 - q
//   1  g > r >= b    84 - q        5  b > r >= g    168 + q
//   2  r >= g > b    q             6  r >= b >= g   252 - q
// (2 includes r = g > b, whose green value 84 - 42 is 42; 6 includes r = b > g, whose blue
// value 168 + 42 is 210, and grey, where q = 0.) 3 and 7 cannot occur.
constexpr int kSextantBase[8] = {84, 84, 0, 0, 168, 168, 252, 0};
constexpr bool kSextantMinus[8] = {false, true, false, false, true, false, true, false};

// Byte shuffle tables, the same in both lanes. A lane's 16 pixels are 48 bytes in three
// chunks, chunk c being bytes 16c .. 16c + 15; 0x80 clears a byte.
struct alignas(32) Tables {
    unsigned char join[3][3][32];  // [chunk][source]: from the H plane, S-I pairs of p, q
    // By sextant: the hue plus 4, base - q computed as (base + 1) + (q ^ 0xFF), modulo 256.
    // The one hue of 252, which is hue 0, becomes 0, every other hue stays at 4 or more; a
    // saturating subtraction of 4 then gives every hue.
    unsigned char hue_base[32], hue_flip[32];
};

constexpr Tables tables() {
    Tables m{};
    for (int c = 0; c < 3; ++c)
        for (int source = 0; source < 3; ++source)
            for (int j = 0; j < 32; ++j) {
                const int to = 16 * c + j % 16, pixel = to / 3, channel = to % 3;
                const int wanted = channel == 0 ? 0 : 1 + pixel / 8;
                const int byte = channel == 0 ? pixel : 2 * (pixel % 8) + channel - 1;
                m.join[c][source][j] = static_cast<unsigned char>(wanted == source ? byte : 0x80);
            }
    for (int j = 0; j < 32; ++j) {
        const int sextant = j % 8;  // only 0 .. 6 are looked up
        const bool minus = kSextantMinus[sextant];
        m.hue_base[j] = static_cast<unsigned char>(kSextantBase[sextant] + (minus ? 1 : 0) + 4);
        m.hue_flip[j] = minus ? 0xFF : 0;
    }
    return m;
}

constexpr Tables kTables = tables();

TEMBRIX_AVX2 inline __m256i mask(const unsigned char* bytes) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

TEMBRIX_AVX2 inline __m256i shuffle2(__m256i u, __m256i v, const unsigned char* mu,
                                     const unsigned char* mv) {
    return _mm256_or_si256(_mm256_shuffle_epi8(u, mask(mu)), _mm256_shuffle_epi8(v, mask(mv)));
}

TEMBRIX_AVX2 inline __m256i shuffle3(__m256i u, __m256i v, __m256i w,
                                     const unsigned char (*m)[32]) {
    return _mm256_or_si256(shuffle2(u, v, m[0], m[1]), _mm256_shuffle_epi8(w, mask(m[2])));
}

// What the first pass leaves for the second, per 32 pixels. Groups p and q are the pixels
// that _mm256_unpacklo_epi8 and _mm256_unpackhi_epi8 widen to 16 bits: 0..7 | 16..23 and
// 8..15 | 24..31.
struct Products {
    __m256i ai[2], td[2], den[2];  // a I', t d', D = d' I'; 16-bit
    __m256i sextant, i;            // bytes
};

TEMBRIX_AVX2 inline void first32(const unsigned char* in, Products* out) {
    __m256i planes[3];
    split_planes(in, planes);
    const __m256i b = planes[0], g = planes[1], r = planes[2];

    const __m256i max_bg = _mm256_max_epu8(b, g), min_bg = _mm256_min_epu8(b, g);
    const __m256i hi = _mm256_max_epu8(max_bg, r), lo = _mm256_min_epu8(min_bg, r);
    const __m256i mid = _mm256_max_epu8(min_bg, _mm256_min_epu8(max_bg, r));
    const __m256i d = _mm256_max_epu8(_mm256_sub_epi8(hi, lo), _mm256_set1_epi8(1));
    const __m256i a = _mm256_sub_epi8(mid, lo);
    // The sextant x + y + 4z from masks of ones.
    const __m256i z4 = _mm256_and_si256(_mm256_cmpeq_epi8(b, max_bg), _mm256_set1_epi8(4));
    out->sextant = _mm256_sub_epi8(_mm256_sub_epi8(z4, _mm256_cmpeq_epi8(r, hi)),
                                   _mm256_cmpeq_epi8(lo, min_bg));

    // t = (a + d') / 3 for sums up to 510: multiply by 21846 / 2^16.
    const __m256i zero = _mm256_setzero_si256(), third = _mm256_set1_epi16(21846);
    const __m256i a_p = _mm256_unpacklo_epi8(a, zero), a_q = _mm256_unpackhi_epi8(a, zero);
    const __m256i d_p = _mm256_unpacklo_epi8(d, zero), d_q = _mm256_unpackhi_epi8(d, zero);
    const __m256i t_p = _mm256_mulhi_epu16(_mm256_add_epi16(a_p, d_p), third);
    const __m256i t_q = _mm256_mulhi_epu16(_mm256_add_epi16(a_q, d_q), third);
    const __m256i i = _mm256_add_epi8(lo, _mm256_packus_epi16(t_p, t_q));
    const __m256i i1 = _mm256_max_epu8(i, _mm256_set1_epi8(1));
    const __m256i i_p = _mm256_unpacklo_epi8(i1, zero), i_q = _mm256_unpackhi_epi8(i1, zero);
    out->i = i;
    // Products up to 43350: exact in the low 16 bits, read back as unsigned.
    out->ai[0] = _mm256_mullo_epi16(a_p, i_p);
    out->ai[1] = _mm256_mullo_epi16(a_q, i_q);
    out->td[0] = _mm256_mullo_epi16(t_p, d_p);
    out->td[1] = _mm256_mullo_epi16(t_q, d_q);
    out->den[0] = _mm256_mullo_epi16(d_p, i_p);
    out->den[1] = _mm256_mullo_epi16(d_q, i_q);
}

struct Quotients {
    __m256i q, s;  // 42 a / d' and S
};

// Eight pixels in 32-bit lanes:
//   q = trunc(ai * 42 / D + 2^-10),  S = trunc((255 / 42) td * 42 / D + 1 - 2^-10).
TEMBRIX_AVX2 inline Quotients divide8(__m256i ai, __m256i td, __m256i den) {
    const __m256 k = _mm256_div_ps(_mm256_set1_ps(42.0f), _mm256_cvtepi32_ps(den));
    const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(td), _mm256_set1_ps(255.0f / 42.0f));
    const __m256 q = _mm256_fmadd_ps(_mm256_cvtepi32_ps(ai), k, _mm256_set1_ps(0x1p-10f));
    const __m256 s = _mm256_fmadd_ps(x, k, _mm256_set1_ps(1.0f - 0x1p-10f));
    return {_mm256_cvttps_epi32(q), _mm256_cvttps_epi32(s)};
}

// Sixteen pixels in 16-bit lanes, through their low and high halves.
TEMBRIX_AVX2 inline Quotients divide16(__m256i ai, __m256i td, __m256i den) {
    const __m256i zero = _mm256_setzero_si256();
    const Quotients low = divide8(_mm256_unpacklo_epi16(ai, zero), _mm256_unpacklo_epi16(td, zero),
                                  _mm256_unpacklo_epi16(den, zero));
    const Quotients high = divide8(_mm256_unpackhi_epi16(ai, zero), _mm256_unpackhi_epi16(td, zero),
                                   _mm256_unpackhi_epi16(den, zero));
    return {_mm256_packs_epi32(low.q, high.q), _mm256_packs_epi32(low.s, high.s)};
}

TEMBRIX_AVX2 inline void second32(const Products* in, unsigned char* out) {
    const Quotients p = divide16(in->ai[0], in->td[0], in->den[0]);
    const Quotients q = divide16(in->ai[1], in->td[1], in->den[1]);
    const __m256i flip = _mm256_shuffle_epi8(mask(kTables.hue_flip), in->sextant);
    __m256i h = _mm256_add_epi8(_mm256_shuffle_epi8(mask(kTables.hue_base), in->sextant),
                                _mm256_xor_si256(_mm256_packus_epi16(p.q, q.q), flip));
    h = _mm256_subs_epu8(h, _mm256_set1_epi8(4));
    const __m256i s = _mm256_packus_epi16(p.s, q.s);

    // The H plane and (S, I) pairs of groups p and q into 48 bytes per lane.
    const __m256i si_p = _mm256_unpacklo_epi8(s, in->i), si_q = _mm256_unpackhi_epi8(s, in->i);
    const __m256i o0 = shuffle2(h, si_p, kTables.join[0][0], kTables.join[0][1]);
    const __m256i o1 = shuffle3(h, si_p, si_q, kTables.join[1]);
    const __m256i o2 = shuffle2(h, si_q, kTables.join[2][0], kTables.join[2][2]);
    auto store = [](unsigned char* p, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    };
    store(out, _mm256_castsi256_si128(o0));
    store(out + 16, _mm256_castsi256_si128(o1));
    store(out + 32, _mm256_castsi256_si128(o2));
    store(out + 48, _mm256_extracti128_si256(o0, 1));
    store(out + 64, _mm256_extracti128_si256(o1, 1));
    store(out + 80, _mm256_extracti128_si256(o2, 1));
}

constexpr std::ptrdiff_t kBlock = 1024;

// Blocks of pixels through the first half before any goes through the second, which keeps the
// divisions of many pixels in flight at once; `n` is a multiple of 32.
TEMBRIX_AVX2 inline void convert_steps_avx2(const unsigned char* in, unsigned char* out,
                                            std::ptrdiff_t n) {
    Products block[kBlock / 32];
    for (std::ptrdiff_t k = 0; k < n; k += kBlock) {
        const std::ptrdiff_t count = std::min(kBlock, n - k);
        for (std::ptrdiff_t j = 0; j < count; j += 32) {
            prefetch_ahead(in + 3 * (k + j), 2);
            first32(in + 3 * (k + j), &block[j / 32]);
        }
        for (std::ptrdiff_t j = 0; j < count; j += 32) {
            prefetch_ahead(out + 3 * (k + j), 2);
            second32(&block[j / 32], out + 3 * (k + j));
        }
    }
}

// A row of packed BGR pixels into a row of packed HSI pixels elsewhere by ConvertSteps, which
// converts a multiple of `Step` pixels. The last width % Step pixels are converted again with
// the Step before them, or through a buffer when the row is shorter than Step. Inlined into each
// level's own function, whose instruction set ConvertSteps then shares.
template <std::ptrdiff_t Step,
          void (*ConvertSteps)(const unsigned char*, unsigned char*, std::ptrdiff_t)>
TEMBRIX_ALWAYS_INLINE void convert_packed_row(const unsigned char* in, unsigned char* out,
                                              std::ptrdiff_t width) {
    const std::ptrdiff_t whole = width / Step * Step;
    ConvertSteps(in, out, whole);
    if (whole == width) return;
    if (width >= Step) {
        ConvertSteps(in + 3 * (width - Step), out + 3 * (width - Step), Step);
        return;
    }
    unsigned char rest[3 * Step] = {};
    const std::size_t used = static_cast<std::size_t>(3 * width);
    std::memcpy(rest, in, used);
    ConvertSteps(rest, rest, Step);
    std::memcpy(out, rest, used);
}

TEMBRIX_AVX2 void convert_packed_row_avx2(const unsigned char* in, unsigned char* out,
                                          std::ptrdiff_t width) {
    convert_packed_row<32, convert_steps_avx2>(in, out, width);
}

// --- AVX-512 VBMI: 64 packed pixels at a time, in one pass -----------------------------------
//
// The sorted channels, the sextant and t as in the AVX2 path, but without floats: both
// quotients are 16-bit integer divisions by a byte x (d' or I') through a reciprocal from a
// table and one correction. With m(x) = floor(65535 / x), for any n < 2^16
//   n / x - n m(x) / 2^16 = n (2^16 - m(x) x) / (x 2^16) < n / 2^16 < 1,
// so q0 = (n m(x)) >> 16 is floor(n / x) or one less, and comparing the remainder n - q0 x
// with x settles which. (65535 rather than 65536 keeps m(1) in 16 bits and the high byte of
// every m(x) from x = 128 on at 1.)
//   42 a / d':  n = 42 a, at most 10710.
//   S:          ceil(255 t / I) = floor((255 t + I - 1) / I) = floor((256 t + lo - 1) / I) for
//               I >= 1, so n is the 16-bit pair of bytes (lo - 1, t). Where lo = 0, lo - 1 is
//               taken as 0: S is then 255 (I = t), the quotient 256, which saturates to 255 when
//               packed to bytes. Where I = 0, n = 0.
//
// The pixels are not sorted into channel planes but gathered as gather_packed (avx512.h)
// leaves them; byte permutes (join_hs, join_i) put each result byte back where its pixel came
// from.

TEMBRIX_AVX512_BEGIN

struct alignas(64) Tables512 {
    // m(x) = floor(65535 / x) by bytes: the low byte for x = 0..255 in four registers, the high
    // byte for x = 0..127 in two.
    unsigned char reciprocal_low[4][64], reciprocal_high[2][64];
    // Output byte j of register k, at 64k + j, is channel c = (64k + j) % 3 of the pixel whose
    // blue byte was at 64k + j - c, gathered into byte (64k + j - c) % 64: H and S from the first
    // pair (join_hs: H at 0..63, S at 64..127), I where join_from_i is set.
    unsigned char join_hs[3][64], join_i[3][64];
    unsigned char hue_base[64], hue_flip[64];  // as in Tables, in every 128-bit lane
    // After the byte tables, which are loaded whole and so must start at multiples of 64.
    std::uint64_t join_from_i[3];
};

constexpr Tables512 tables512() {
    Tables512 m{};
    for (int x = 0; x < 256; ++x) {
        const int reciprocal = 65535 / (x == 0 ? 1 : x);  // 0 is never looked up
        m.reciprocal_low[x / 64][x % 64] = static_cast<unsigned char>(reciprocal & 0xFF);
        if (x < 128)
            m.reciprocal_high[x / 64][x % 64] = static_cast<unsigned char>(reciprocal >> 8);
    }
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 64; ++j) {
            const int at = 64 * k + j, channel = at % 3, gathered = (at - channel) % 64;
            m.join_hs[k][j] = static_cast<unsigned char>(channel == 1 ? 64 + gathered : gathered);
            m.join_i[k][j] = static_cast<unsigned char>(gathered);
            if (channel == 2) m.join_from_i[k] |= std::uint64_t{1} << j;
        }
    for (int j = 0; j < 64; ++j) {
        m.hue_base[j] = kTables.hue_base[j % 32];
        m.hue_flip[j] = kTables.hue_flip[j % 32];
    }
    return m;
}

constexpr Tables512 kTables512 = tables512();

TEMBRIX_AVX512 inline __m512i table512(const unsigned char* bytes) {
    return _mm512_load_si512(bytes);
}

// Groups p and q: the 16-bit lanes that _mm512_unpacklo_epi8 and _mm512_unpackhi_epi8 make.
struct Words512 {
    __m512i p, q;
};

TEMBRIX_AVX512 inline Words512 widen(__m512i bytes) {
    const __m512i zero = _mm512_setzero_si512();
    return {_mm512_unpacklo_epi8(bytes, zero), _mm512_unpackhi_epi8(bytes, zero)};
}

// m(x) for 64 bytes x >= 1, as words.
TEMBRIX_AVX512 inline Words512 reciprocal(__m512i x) {
    const __mmask64 from_128 = _mm512_movepi8_mask(x);
    __m512i low = _mm512_permutex2var_epi8(table512(kTables512.reciprocal_low[0]), x,
                                           table512(kTables512.reciprocal_low[1]));
    low = _mm512_mask_mov_epi8(low, from_128,
                               _mm512_permutex2var_epi8(table512(kTables512.reciprocal_low[2]), x,
                                                        table512(kTables512.reciprocal_low[3])));
    const __m512i high =
        _mm512_mask_mov_epi8(_mm512_permutex2var_epi8(table512(kTables512.reciprocal_high[0]), x,
                                                      table512(kTables512.reciprocal_high[1])),
                             from_128, _mm512_set1_epi8(1));
    return {_mm512_unpacklo_epi8(low, high), _mm512_unpackhi_epi8(low, high)};
}

// floor(n / x) for words n < 2^16 and 1 <= x <= 255, given m(x).
TEMBRIX_AVX512 inline __m512i divide(__m512i n, __m512i x, __m512i m) {
    const __m512i q0 = _mm512_mulhi_epu16(n, m);
    const __m512i remainder = _mm512_sub_epi16(n, _mm512_mullo_epi16(q0, x));
    return _mm512_mask_add_epi16(q0, _mm512_cmpge_epu16_mask(remainder, x), q0,
                                 _mm512_set1_epi16(1));
}

// floor(n / x) for the bytes x and the words n of both groups, packed to bytes with saturation.
TEMBRIX_AVX512 inline __m512i divide64(Words512 n, __m512i x) {
    const Words512 wide = widen(x), m = reciprocal(x);
    return _mm512_packus_epi16(divide(n.p, wide.p, m.p), divide(n.q, wide.q, m.q));
}

TEMBRIX_AVX512 inline __m512i gather_channel(const unsigned char* in) {
    return gather_packed(in, ~__mmask64{0}, kFromSecond, kFromThird);
}

TEMBRIX_AVX512 inline void convert64(const unsigned char* in, unsigned char* out) {
    const __m512i b = gather_channel(in), g = gather_channel(in + 1), r = gather_channel(in + 2);

    const __m512i one = _mm512_set1_epi8(1);
    const __m512i max_bg = _mm512_max_epu8(b, g), min_bg = _mm512_min_epu8(b, g);
    const __m512i hi = _mm512_max_epu8(max_bg, r), lo = _mm512_min_epu8(min_bg, r);
    const __m512i mid = _mm512_max_epu8(min_bg, _mm512_min_epu8(max_bg, r));
    const __m512i d = _mm512_max_epu8(_mm512_sub_epi8(hi, lo), one);
    const __m512i a = _mm512_sub_epi8(mid, lo);
    // The sextant x + y + 4z.
    __m512i sextant = _mm512_maskz_mov_epi8(_mm512_cmpeq_epi8_mask(b, max_bg), _mm512_set1_epi8(4));
    sextant = _mm512_mask_add_epi8(sextant, _mm512_cmpeq_epi8_mask(r, hi), sextant, one);
    sextant = _mm512_mask_add_epi8(sextant, _mm512_cmpeq_epi8_mask(lo, min_bg), sextant, one);

    // t = (a + d') / 3 for sums up to 510: multiply by 21846 / 2^16.
    const Words512 a16 = widen(a), d16 = widen(d);
    const __m512i third = _mm512_set1_epi16(21846);
    const __m512i t =
        _mm512_packus_epi16(_mm512_mulhi_epu16(_mm512_add_epi16(a16.p, d16.p), third),
                            _mm512_mulhi_epu16(_mm512_add_epi16(a16.q, d16.q), third));
    const __m512i i = _mm512_add_epi8(lo, t);

    const __m512i lo_less = _mm512_subs_epu8(lo, one);
    const __m512i s = divide64({_mm512_unpacklo_epi8(lo_less, t), _mm512_unpackhi_epi8(lo_less, t)},
                               _mm512_max_epu8(i, one));
    // Hidden from the compiler, which would otherwise make each product five shifts and adds.
    __m512i forty_two = _mm512_set1_epi16(42);
    __asm__("" : "+v"(forty_two));
    const __m512i q =
        divide64({_mm512_mullo_epi16(a16.p, forty_two), _mm512_mullo_epi16(a16.q, forty_two)}, d);

    const __m512i flip = _mm512_shuffle_epi8(table512(kTables512.hue_flip), sextant);
    __m512i h = _mm512_add_epi8(_mm512_shuffle_epi8(table512(kTables512.hue_base), sextant),
                                _mm512_xor_si512(q, flip));
    h = _mm512_subs_epu8(h, _mm512_set1_epi8(4));

    for (int k = 0; k < 3; ++k)
        _mm512_storeu_si512(out + 64 * k,
                            _mm512_mask_permutexvar_epi8(
                                _mm512_permutex2var_epi8(h, table512(kTables512.join_hs[k]), s),
                                kTables512.join_from_i[k], table512(kTables512.join_i[k]), i));
}

TEMBRIX_AVX512 inline void convert_steps_avx512(const unsigned char* in, unsigned char* out,
                                                std::ptrdiff_t n) {
    for (std::ptrdiff_t k = 0; k < n; k += 64) {
        prefetch_ahead(in + 3 * k, 3);
        convert64(in + 3 * k, out + 3 * k);
    }
}

TEMBRIX_AVX512 void convert_packed_row_avx512(const unsigned char* in, unsigned char* out,
                                              std::ptrdiff_t width) {
    convert_packed_row<64, convert_steps_avx512>(in, out, width);
}

TEMBRIX_AVX512_END

void convert_packed_row_portable(const unsigned char* in, unsigned char* out,
                                 std::ptrdiff_t width) {
    for (std::ptrdiff_t column = 0; column < width; ++column, in += 3, out += 3) {
        const Hsi pixel = convert(in[0], in[1], in[2]);
        out[0] = pixel.h;
        out[1] = pixel.s;
        out[2] = pixel.i;
    }
}

using ConvertRow = void (*)(const unsigned char*, unsigned char*, std::ptrdiff_t);
constexpr ConvertRow kConvertRow[kSimdLevels] = {convert_packed_row_portable,
                                                 convert_packed_row_portable,
                                                 convert_packed_row_avx2,
                                                 convert_packed_row_avx512};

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
    if (!bgr.packed_bgr() || !hsi.packed_bgr()) {
        reference::bgr_to_hsi(bgr, hsi);
        return;
    }
    const ConvertRow convert_row = for_simd_level(kConvertRow);
    for (std::ptrdiff_t row = 0; row < bgr.height; ++row)
        convert_row(reinterpret_cast<const unsigned char*>(bgr.at(row, 0)),
                    reinterpret_cast<unsigned char*>(hsi.at(row, 0)), bgr.width);
}

}  // namespace tembrix
