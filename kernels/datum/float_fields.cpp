#include "kernels/datum/float_fields.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/avx512.h"
#include "kernels/interleave.h"
#include "kernels/simd.h"

namespace tembrix {
namespace {

constexpr std::ptrdiff_t kBlock = 256;  // values per piece when planes go through a buffer

// --- writing ---------------------------------------------------------------------------------
//
// Four values (16 bytes) make 20 bytes of fields: one byte shuffle places the first three and a
// half, with the keys OR-ed in at bytes 0, 5, 10 and 15; the last value's bytes follow.

void write_fields_portable(const char* values, std::ptrdiff_t n, unsigned char* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i, out += kFloatFieldSize) {
        out[0] = kFloatFieldKey;
        std::memcpy(out + 1, values + 4 * i, 4);
    }
}

TEMBRIX_SSSE3 void write_fields_ssse3(const char* values, std::ptrdiff_t n, unsigned char* out) {
    const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, 3, -1, 4, 5, 6, 7, -1, 8, 9, 10, 11, -1);
    const __m128i keys = _mm_setr_epi8(0x35, 0, 0, 0, 0, 0x35, 0, 0, 0, 0, 0x35, 0, 0, 0, 0, 0x35);
    std::ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4, out += 20) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(_mm_shuffle_epi8(v, spread), keys));
        std::memcpy(out + 16, values + 4 * i + 12, 4);
    }
    write_fields_portable(values + 4 * i, n - i, out);
}

// Eight values make 40 bytes: a permutation repeats value 3 at the start of the upper lane, so
// one byte shuffle per lane lays out bytes 0..31 for a single 32-byte store; the last eight
// (the rest of value 6, a key, value 7) are put together in one 64-bit word. Half the stores
// of the 16-byte path, which is what the copy is bound by.
TEMBRIX_AVX2 void write_fields_avx2(const char* values, std::ptrdiff_t n, unsigned char* out) {
    const __m256i repeat = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    const __m256i spread = _mm256_setr_epi8(                    //
        -1, 0, 1, 2, 3, -1, 4, 5, 6, 7, -1, 8, 9, 10, 11, -1,   // k v0 k v1 k v2 k
        0, 1, 2, 3, -1, 4, 5, 6, 7, -1, 8, 9, 10, 11, -1, 12);  // v3 k v4 k v5 k v6
    const __m256i keys =
        _mm256_setr_epi8(0x35, 0, 0, 0, 0, 0x35, 0, 0, 0, 0, 0x35, 0, 0, 0, 0, 0x35, 0, 0, 0, 0,
                         0x35, 0, 0, 0, 0, 0x35, 0, 0, 0, 0, 0x35, 0);
    std::ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8, out += 40) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + 4 * i));
        const __m256i fields = _mm256_or_si256(
            _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v, repeat), spread), keys);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), fields);
        std::uint32_t sixth, seventh;
        std::memcpy(&sixth, values + 4 * i + 24, 4);
        std::memcpy(&seventh, values + 4 * i + 28, 4);
        const std::uint64_t tail =
            sixth >> 8 | std::uint64_t{0x35} << 24 | static_cast<std::uint64_t>(seventh) << 32;
        std::memcpy(out + 32, &tail, 8);
    }
    write_fields_ssse3(values + 4 * i, n - i, out);
}

// --- reading ---------------------------------------------------------------------------------

bool read_fields_portable(const unsigned char* fields, std::ptrdiff_t n, char* out) {
    bool keys = true;
    for (std::ptrdiff_t i = 0; i < n; ++i, fields += kFloatFieldSize) {
        keys &= fields[0] == kFloatFieldKey;
        std::memcpy(out + 4 * i, fields + 1, 4);
    }
    return keys;
}

// Four fields (20 bytes): the first 16 hold all four keys and three values; the fourth value is
// inserted from its own load. SSE4.1 instructions, which the AVX2 level includes.
TEMBRIX_AVX2 bool read_fields_avx2(const unsigned char* fields, std::ptrdiff_t n, char* out) {
    const __m128i gather = _mm_setr_epi8(1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14, -1, -1, -1, -1);
    const __m128i keys = _mm_setr_epi8(0x35, 0, 0, 0, 0, 0x35, 0, 0, 0, 0, 0x35, 0, 0, 0, 0, 0x35);
    const __m128i key_bytes = _mm_setr_epi8(-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1);
    __m128i wrong = _mm_setzero_si128();  // key bytes that differ from 0x35
    std::ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4, fields += 20) {
        std::int32_t last;
        std::memcpy(&last, fields + 16, 4);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fields));
        wrong = _mm_or_si128(wrong, _mm_and_si128(_mm_xor_si128(v, keys), key_bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i),
                         _mm_insert_epi32(_mm_shuffle_epi8(v, gather), last, 3));
    }
    return read_fields_portable(fields, n - i, out + 4 * i) && _mm_testz_si128(wrong, wrong);
}

// --- AVX-512 VBMI: any byte of two registers to any place, in one instruction ---------------

TEMBRIX_AVX512_BEGIN

struct ByteTable {
    unsigned char at[64];
};

constexpr std::uint64_t key_positions(int from, int to, int shift) {
    std::uint64_t bits = 0;
    for (int byte = from; byte < to; ++byte)
        if (byte % kFloatFieldSize == 0) bits |= std::uint64_t{1} << (byte - shift);
    return bits;
}

TEMBRIX_AVX512 __m512i load_table(const ByteTable& table) { return _mm512_loadu_si512(table.at); }

// Prefetch distances, in bytes ahead of the current group: the kernels keep three or four
// streams going at once, more than the hardware prefetcher follows closely.
constexpr std::ptrdiff_t kFieldsAhead = 1280, kPixelsAhead = 1536;

// Sixteen values: the 80 bytes of fields from two overlapping loads (0..63 and 16..79).
constexpr ByteTable kValuesOfFields = [] {
    ByteTable t{};
    for (int k = 0; k < 64; ++k) {
        const int source = kFloatFieldSize * (k / 4) + 1 + k % 4;
        t.at[k] = static_cast<unsigned char>(source < 64 ? source : source - 16 + 64);
    }
    return t;
}();

TEMBRIX_AVX512 bool read_fields_avx512(const unsigned char* fields, std::ptrdiff_t n, char* out) {
    const __m512i keys = _mm512_set1_epi8(static_cast<char>(kFloatFieldKey));
    const __m512i gather = load_table(kValuesOfFields);
    constexpr std::uint64_t low_keys = key_positions(0, 64, 0),
                            high_keys = key_positions(64, 80, 16);
    __mmask64 wrong = 0;
    std::ptrdiff_t i = 0;
    for (; i + 16 <= n; i += 16, fields += 80) {
        const __m512i low = _mm512_loadu_si512(fields), high = _mm512_loadu_si512(fields + 16);
        wrong |= _mm512_mask_cmpneq_epi8_mask(low_keys, low, keys) |
                 _mm512_mask_cmpneq_epi8_mask(high_keys, high, keys);
        _mm512_storeu_si512(out + 4 * i, _mm512_permutex2var_epi8(low, gather, high));
    }
    return read_fields_portable(fields, n - i, out + 4 * i) && wrong == 0;
}

// Sixteen 3-channel pixels (192 bytes, three registers) to the 80 bytes of fields of each
// channel: bytes 0..63 come from the first two registers by one two-table permute, then those
// from the third by a masked permute, then the keys; bytes 64..79 all come from the third.
struct FieldsOfPixels {
    ByteTable first_two, third, tail;
    std::uint64_t from_third;
};

constexpr FieldsOfPixels fields_of_pixels(int channel) {
    FieldsOfPixels t{};
    for (int k = 0; k < 80; ++k) {
        if (k % kFloatFieldSize == 0) continue;  // a key byte
        const int source = 12 * (k / kFloatFieldSize) + 4 * channel + k % kFloatFieldSize - 1;
        if (k >= 64) {
            t.tail.at[k - 64] = static_cast<unsigned char>(source - 128);
        } else if (source < 128) {
            t.first_two.at[k] = static_cast<unsigned char>(source);
        } else {
            t.third.at[k] = static_cast<unsigned char>(source - 128);
            t.from_third |= std::uint64_t{1} << k;
        }
    }
    return t;
}

constexpr FieldsOfPixels kFieldsOfPixels[3] = {fields_of_pixels(0), fields_of_pixels(1),
                                               fields_of_pixels(2)};

TEMBRIX_AVX512 void write_fields3_avx512(const char* pixels, std::ptrdiff_t n,
                                         unsigned char* const out[3]) {
    const __m512i keys = _mm512_set1_epi8(static_cast<char>(kFloatFieldKey));
    constexpr std::uint64_t key_bytes = key_positions(0, 64, 0);
    constexpr std::uint64_t tail_values = 0xFFFF & ~key_positions(64, 80, 64);
    __m512i first_two[3], third[3], tail[3];
    for (int c = 0; c < 3; ++c) {
        first_two[c] = load_table(kFieldsOfPixels[c].first_two);
        third[c] = load_table(kFieldsOfPixels[c].third);
        tail[c] = load_table(kFieldsOfPixels[c].tail);
    }
    std::ptrdiff_t i = 0;
    for (; i + 16 <= n; i += 16, pixels += 192) {
        const __m512i p0 = _mm512_loadu_si512(pixels), p1 = _mm512_loadu_si512(pixels + 64),
                      p2 = _mm512_loadu_si512(pixels + 128);
        for (int c = 0; c < 3; ++c) {
            unsigned char* fields = out[c] + kFloatFieldSize * i;
            _mm_prefetch(reinterpret_cast<const char*>(fields) + kFieldsAhead, _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(fields) + kFieldsAhead + 64, _MM_HINT_T0);
            __m512i head = _mm512_permutex2var_epi8(p0, first_two[c], p1);
            head = _mm512_mask_permutexvar_epi8(head, kFieldsOfPixels[c].from_third, third[c], p2);
            _mm512_storeu_si512(fields, _mm512_mask_mov_epi8(head, key_bytes, keys));
            const __m512i rest = _mm512_mask_permutexvar_epi8(keys, tail_values, tail[c], p2);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(fields + 64), _mm512_castsi512_si128(rest));
        }
    }
    for (; i < n; ++i, pixels += 12)
        for (int c = 0; c < 3; ++c) write_fields_portable(pixels + 4 * c, 1, out[c] + 5 * i);
}

// Pixels from .. to - 1 one at a time, for the ends of a row.
bool read_pixels_portable(const unsigned char* const fields[3], std::ptrdiff_t from,
                          std::ptrdiff_t to, char* pixels) {
    bool keys_found = true;
    for (std::ptrdiff_t i = from; i < to; ++i)
        for (int c = 0; c < 3; ++c)
            keys_found &=
                read_fields_portable(fields[c] + kFloatFieldSize * i, 1, pixels + 12 * i + 4 * c);
    return keys_found;
}

// The reverse: each 64-byte register of sixteen pixels takes its values from a 32-byte window
// of each channel's fields, at 0, 24 and 48 of the 80 bytes (the windows hold the fields of
// pixels 0..5, 5..10 and 10..15). One two-table permute over [channel 0 | channel 1] and
// [channel 2] windows builds it. The key bytes of the same windows are checked: across the three
// they cover all sixteen keys of each channel.
constexpr int kWindow[3] = {0, 24, 48};

constexpr ByteTable pixels_of_fields(int part) {
    ByteTable t{};
    for (int k = 0; k < 64; ++k) {
        const int value = 16 * part + k / 4, pixel = value / 3, channel = value % 3;
        const int source = kFloatFieldSize * pixel + 1 + k % 4 - kWindow[part];
        t.at[k] = static_cast<unsigned char>(32 * channel + source);
    }
    return t;
}

constexpr ByteTable kPixelsOfFields[3] = {pixels_of_fields(0), pixels_of_fields(1),
                                          pixels_of_fields(2)};

TEMBRIX_AVX512 bool read_fields3_avx512(const unsigned char* const fields[3], std::ptrdiff_t n,
                                        char* pixels) {
    // One pixel at a time up to a 64-byte boundary of the output (within 16 pixels when the
    // output is 4-byte aligned), so that no store is split over two cache lines.
    std::ptrdiff_t i = 0;
    while (i < n && i < 16 && reinterpret_cast<std::uintptr_t>(pixels + 12 * i) % 64 != 0) ++i;
    bool keys_found = read_pixels_portable(fields, 0, i, pixels);

    const __m256i keys = _mm256_set1_epi8(static_cast<char>(kFloatFieldKey));
    __m512i gather[3];
    __m256i key_bytes[3];
    for (int part = 0; part < 3; ++part) {
        gather[part] = load_table(kPixelsOfFields[part]);
        key_bytes[part] = _mm256_maskz_set1_epi8(
            static_cast<__mmask32>(key_positions(kWindow[part], kWindow[part] + 32, kWindow[part])),
            -1);
    }
    __m256i wrong = _mm256_setzero_si256();  // key bytes that differ from 0x35
    for (; i + 16 <= n; i += 16) {
        const unsigned char* const f[3] = {fields[0] + 5 * i, fields[1] + 5 * i, fields[2] + 5 * i};
        char* out = pixels + 12 * i;
        for (int c = 0; c < 3; ++c) {
            _mm_prefetch(reinterpret_cast<const char*>(f[c]) + kFieldsAhead, _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(f[c]) + kFieldsAhead + 64, _MM_HINT_T0);
        }
        for (int line = 0; line < 3; ++line)
            _mm_prefetch(out + kPixelsAhead + 64 * line, _MM_HINT_T0);
        for (int part = 0; part < 3; ++part) {
            const int at = kWindow[part];
            const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f[0] + at));
            const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f[1] + at));
            const __m256i w2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f[2] + at));
            const __m512i first_two = _mm512_inserti64x4(_mm512_castsi256_si512(w0), w1, 1);
            _mm512_storeu_si512(
                out + 64 * part,
                _mm512_permutex2var_epi8(first_two, gather[part], _mm512_castsi256_si512(w2)));
            // wrong |= ((w0 ^ key) | (w1 ^ key) | (w2 ^ key)) & key_bytes
            const __m256i two = _mm256_ternarylogic_epi32(w0, w1, keys, 0x7E);
            const __m256i three = _mm256_ternarylogic_epi32(two, w2, keys, 0xF6);
            wrong = _mm256_ternarylogic_epi32(wrong, three, key_bytes[part], 0xF8);
        }
    }
    keys_found &= read_pixels_portable(fields, i, n, pixels);
    return keys_found && _mm256_testz_si256(wrong, wrong);
}

TEMBRIX_AVX512_END

// Three channels through planes, a block at a time, for the levels without a path of their own.
void write_fields3_planes(const char* pixels, std::ptrdiff_t n, unsigned char* const out[3]) {
    alignas(32) char planes[3][4 * kBlock];
    for (std::ptrdiff_t start = 0; start < n; start += kBlock) {
        const std::ptrdiff_t count = std::min(kBlock, n - start);
        split3_row_32(pixels + 12 * start, planes[0], planes[1], planes[2], count);
        for (int c = 0; c < 3; ++c)
            write_float_fields(planes[c], count, out[c] + kFloatFieldSize * start);
    }
}

bool read_fields3_planes(const unsigned char* const fields[3], std::ptrdiff_t n, char* pixels) {
    alignas(32) char planes[3][4 * kBlock];
    bool keys_found = true;
    for (std::ptrdiff_t start = 0; start < n; start += kBlock) {
        const std::ptrdiff_t count = std::min(kBlock, n - start);
        for (int c = 0; c < 3; ++c)
            keys_found &= read_float_fields(fields[c] + kFloatFieldSize * start, count, planes[c]);
        join3_row_32(planes[0], planes[1], planes[2], pixels + 12 * start, count);
    }
    return keys_found;
}

using WriteFields = void (*)(const char*, std::ptrdiff_t, unsigned char*);
using WriteFields3 = void (*)(const char*, std::ptrdiff_t, unsigned char* const[3]);
using ReadFields = bool (*)(const unsigned char*, std::ptrdiff_t, char*);
using ReadFields3 = bool (*)(const unsigned char* const[3], std::ptrdiff_t, char*);

constexpr WriteFields kWriteFields[kSimdLevels] = {write_fields_portable, write_fields_ssse3,
                                                   write_fields_avx2, write_fields_avx2};
constexpr WriteFields3 kWriteFields3[kSimdLevels] = {write_fields3_planes, write_fields3_planes,
                                                     write_fields3_planes, write_fields3_avx512};
constexpr ReadFields kReadFields[kSimdLevels] = {read_fields_portable, read_fields_portable,
                                                 read_fields_avx2, read_fields_avx512};
constexpr ReadFields3 kReadFields3[kSimdLevels] = {read_fields3_planes, read_fields3_planes,
                                                   read_fields3_planes, read_fields3_avx512};

}  // namespace

void write_float_fields(const char* values, std::ptrdiff_t n, unsigned char* out) {
    for_simd_level(kWriteFields)(values, n, out);
}

void write_float_fields3(const char* pixels, std::ptrdiff_t n, unsigned char* const out[3]) {
    for_simd_level(kWriteFields3)(pixels, n, out);
}

bool read_float_fields(const unsigned char* fields, std::ptrdiff_t n, char* out) {
    return for_simd_level(kReadFields)(fields, n, out);
}

bool read_float_fields3(const unsigned char* const fields[3], std::ptrdiff_t n, char* pixels) {
    return for_simd_level(kReadFields3)(fields, n, pixels);
}

}  // namespace tembrix
