/*
 * Copies pixel values between image views and the flat payload of a record, laid out channel by
 * channel, row by row, column by column. Byte images go straight across in gather_bytes and
 * scatter_bytes. A float32 value goes out as a five-byte field: the key byte, then its four bytes.
 * It is read back from runs whose values lie 4 or 5 bytes apart. Fast paths cover planar
 * contiguous images and three interleaved channels; SIMD variants are picked at each call from
 * simd_level(). The reference namespace keeps plain triple loops, which scatter_floats falls back
 * to when the values span several runs.
 */
#include "datum/payload.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/interleave.h"
#include "kernels/simd.h"

namespace tembrix {
namespace {

// Planar and C-contiguous: the payload order itself.
bool is_planar_contiguous(const ImageView& image, std::ptrdiff_t item) {
    // True only when the steps match a C-contiguous (channels, height, width) array of `item`-byte
    // values. For example, 3 channels of 2x4 uint8 need column step 1, row step 4 and channel step
    // 8.
    return image.column_step == item && image.row_step == image.width * item &&
           image.channel_step == image.height * image.width * item;
}

// Each block of 256 four-byte values takes 1 KiB, so the three stack blocks below take 3 KiB.
constexpr std::ptrdiff_t kBlock = 256;  // values per row piece

// Packs n four-byte values that lie `step` bytes apart; memcpy makes no alignment assumption about
// strided pixels.
void gather_values(const char* values, std::ptrdiff_t step, std::ptrdiff_t n, char* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, values + i * step, 4);
}

// The inverse of gather_values: packed values go out to places `step` bytes apart.
void scatter_values(const char* values, std::ptrdiff_t n, char* out, std::ptrdiff_t step) {
    for (std::ptrdiff_t i = 0; i < n; ++i) std::memcpy(out + i * step, values + 4 * i, 4);
}

// --- float_data fields: the key byte 0x35, then the value's four bytes ------------------------
//
// Four values (16 bytes) make 20 bytes of fields: one byte shuffle places the first three and a
// half, with the keys OR-ed in at bytes 0, 5, 10 and 15; the last value's bytes follow.

void write_fields_portable(const char* values, std::ptrdiff_t n, unsigned char* out) {
    // For n = 2 this writes 10 bytes: key, value 0, key, value 1.
    for (std::ptrdiff_t i = 0; i < n; ++i, out += 5) {
        out[0] = 0x35;
        std::memcpy(out + 1, values + 4 * i, 4);
    }
}

__attribute__((target("ssse3"))) void write_fields_ssse3(const char* values, std::ptrdiff_t n,
                                                         unsigned char* out) {
    // A -1 lane yields a zero byte, leaving room for the key. Byte 15 is value 3's key, so one
    // 16-byte store covers values 0 to 2 and that key.
    const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, 3, -1, 4, 5, 6, 7, -1, 8, 9, 10, 11, -1);
    const __m128i keys = _mm_setr_epi8(0x35, 0, 0, 0, 0, 0x35, 0, 0, 0, 0, 0x35, 0, 0, 0, 0, 0x35);
    std::ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4, out += 20) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(_mm_shuffle_epi8(v, spread), keys));
        // Value 3's bytes go after its key, at output bytes 16 to 19.
        std::memcpy(out + 16, values + 4 * i + 12, 4);
    }
    // The fewer than four values left go one at a time.
    write_fields_portable(values + 4 * i, n - i, out);
}

// Eight values make 40 bytes: a permutation repeats value 3 at the start of the upper lane, so
// one byte shuffle per lane lays out bytes 0..31 for a single 32-byte store; the last eight
// (the rest of value 6, a key, value 7) are put together in one 64-bit word. Half the stores
// of the 16-byte path, which is what the copy is bound by.
__attribute__((target("avx2"))) void write_fields_avx2(const char* values, std::ptrdiff_t n,
                                                       unsigned char* out) {
    // The byte shuffle cannot cross 128-bit lanes, so the upper lane gets values 3, 4, 5 and 6,
    // with value 3 repeated.
    const __m256i repeat = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    // In the upper lane, index 12 is the first byte of value 6, which becomes output byte 31.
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
        // On this little-endian target, sixth >> 8 gives value 6's bytes 1 to 3 (output bytes 32
        // to 34). The key lands at byte 35 and value 7 at bytes 36 to 39.
        std::uint32_t sixth, seventh;
        std::memcpy(&sixth, values + 4 * i + 24, 4);
        std::memcpy(&seventh, values + 4 * i + 28, 4);
        const std::uint64_t tail =
            sixth >> 8 | std::uint64_t{0x35} << 24 | static_cast<std::uint64_t>(seventh) << 32;
        std::memcpy(out + 32, &tail, 8);
    }
    // The fewer than eight values left go through the SSSE3 path, which an AVX2 processor also
    // supports.
    write_fields_ssse3(values + 4 * i, n - i, out);
}

void write_float_fields(const char* values, std::ptrdiff_t n, unsigned char* out) {
    // The widest available path is tried first; each one finishes its own remainder.
    if (simd_level() >= SimdLevel::avx2) return write_fields_avx2(values, n, out);
    if (simd_level() >= SimdLevel::ssse3) return write_fields_ssse3(values, n, out);
    write_fields_portable(values, n, out);
}

// n values `stride` bytes apart (4 packed, 5 as fields) to 4n contiguous bytes at `out`.
__attribute__((target("sse4.1"))) void read_fields_sse41(const unsigned char* fields,
                                                         std::ptrdiff_t n, char* out) {
    // `fields` points at the first value's bytes, so values sit at byte offsets 0, 5, 10 and 15.
    // The shuffle takes the first three and zeroes the top lane, which value 3 then fills.
    const __m128i gather = _mm_setr_epi8(0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, -1, -1, -1, -1);
    std::ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4, fields += 20) {
        std::int32_t last;
        // Value 3 starts at byte 15 and runs past the 16 bytes loaded, so it is read on its own.
        std::memcpy(&last, fields + 15, 4);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fields));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i),
                         _mm_insert_epi32(_mm_shuffle_epi8(v, gather), last, 3));
    }
    // Any remainder is copied value by value, 5 bytes apart.
    for (; i < n; ++i, fields += 5) std::memcpy(out + 4 * i, fields, 4);
}

// At stride 4 the values are already packed. Any other stride is read as fields: with SSE4.1 when
// AVX2 is reported, otherwise one value at a time.
void read_floats(const unsigned char* values, std::size_t stride, std::ptrdiff_t n, char* out) {
    if (stride == 4) {
        std::memcpy(out, values, 4 * n);
    } else if (simd_level() >= SimdLevel::avx2) {  // AVX2 implies SSE4.1
        read_fields_sse41(values, n, out);
    } else {
        for (std::ptrdiff_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, values + i * stride, 4);
    }
}

}  // namespace

namespace reference {

// Walks the payload order through the view's strides, so it serves any layout. An empty image
// returns before its data pointer is used.
void gather_bytes(const ImageView& image, unsigned char* out) {
    if (image.count() == 0) return;
    for (std::ptrdiff_t c = 0; c < image.channels; ++c)
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            const char* pixel = image.data + c * image.channel_step + h * image.row_step;
            for (std::ptrdiff_t w = 0; w < image.width; ++w, pixel += image.column_step)
                *out++ = static_cast<unsigned char>(*pixel);
        }
}

// The inverse of reference::gather_bytes: payload bytes are written to each pixel in the same
// order.
void scatter_bytes(const unsigned char* payload, const ImageView& image) {
    if (image.count() == 0) return;
    for (std::ptrdiff_t c = 0; c < image.channels; ++c)
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            char* pixel = image.data + c * image.channel_step + h * image.row_step;
            for (std::ptrdiff_t w = 0; w < image.width; ++w, pixel += image.column_step)
                *pixel = static_cast<char>(*payload++);
        }
}

}  // namespace reference

void gather_bytes(const ImageView& image, unsigned char* out) {
    if (image.count() == 0) return;
    if (is_planar_contiguous(image, 1)) {
        std::memcpy(out, image.data, image.count());
    } else if (image.packed_bgr()) {
        const std::ptrdiff_t plane = image.height * image.width;
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            unsigned char* row = out + h * image.width;
            split3_row(reinterpret_cast<const unsigned char*>(image.data + h * image.row_step), row,
                       row + plane, row + 2 * plane, image.width);
        }
    } else {  // row by row, so each row is read from cache once per channel
        const std::ptrdiff_t plane = image.height * image.width;
        for (std::ptrdiff_t h = 0; h < image.height; ++h)
            for (std::ptrdiff_t c = 0; c < image.channels; ++c) {
                // The address of row h, column 0, shifted to channel c by the channel step.
                const char* values = image.at(h, 0) + c * image.channel_step;
                unsigned char* row = out + c * plane + h * image.width;
                // With a unit column step, this channel's row is contiguous and is copied whole.
                if (image.column_step == 1) {
                    std::memcpy(row, values, image.width);
                    continue;
                }
                for (std::ptrdiff_t w = 0; w < image.width; ++w)
                    row[w] = static_cast<unsigned char>(values[w * image.column_step]);
            }
    }
}

// The same three cases as gather_bytes, copying from the payload into the image.
void scatter_bytes(const unsigned char* payload, const ImageView& image) {
    if (image.count() == 0) return;
    if (is_planar_contiguous(image, 1)) {
        std::memcpy(image.data, payload, image.count());
    } else if (image.packed_bgr()) {
        const std::ptrdiff_t plane = image.height * image.width;
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            const unsigned char* row = payload + h * image.width;
            join3_row(row, row + plane, row + 2 * plane,
                      reinterpret_cast<unsigned char*>(image.data + h * image.row_step),
                      image.width);
        }
    } else {
        const std::ptrdiff_t plane = image.height * image.width;
        for (std::ptrdiff_t h = 0; h < image.height; ++h)
            for (std::ptrdiff_t c = 0; c < image.channels; ++c) {
                char* values = image.at(h, 0) + c * image.channel_step;
                const unsigned char* row = payload + c * plane + h * image.width;
                if (image.column_step == 1) {
                    std::memcpy(values, row, image.width);
                    continue;
                }
                for (std::ptrdiff_t w = 0; w < image.width; ++w)
                    values[w * image.column_step] = static_cast<char>(row[w]);
            }
    }
}

// Works on pieces of at most kBlock values per row. With width 300, the piece at start 256 has n =
// 44.
void gather_float_fields(const ImageView& image, unsigned char* out) {
    if (image.count() == 0) return;  // an empty array's pointer may be null
    const std::ptrdiff_t plane = image.height * image.width;
    alignas(32) char block[3][4 * kBlock];
    for (std::ptrdiff_t h = 0; h < image.height; ++h)
        for (std::ptrdiff_t start = 0; start < image.width; start += kBlock) {
            const std::ptrdiff_t n = std::min(kBlock, image.width - start);
            const char* pixels = image.at(h, start);
            // Field offset of pixel (h, start) in channel 0; channel c's plane begins 5*c*plane
            // bytes further on.
            unsigned char* first = out + 5 * (h * image.width + start);
            // Three interleaved float channels are split into the three blocks, then each block
            // becomes fields in its own plane.
            if (image.packed3(4)) {
                split3_row_32(pixels, block[0], block[1], block[2], n);
                for (int c = 0; c < 3; ++c) write_float_fields(block[c], n, first + 5 * c * plane);
                continue;
            }
            for (std::ptrdiff_t c = 0; c < image.channels; ++c) {
                const char* values = pixels + c * image.channel_step;
                // Strided values are packed into block[0] first. It can be reused for every
                // channel, since each channel's fields are written before the next is gathered.
                if (image.column_step != 4) {
                    gather_values(values, image.column_step, n, block[0]);
                    values = block[0];
                }
                write_float_fields(values, n, first + 5 * c * plane);
            }
        }
}

namespace reference {

// Consumes the runs in order; `taken` counts values used from the current run, and the while loop
// also skips empty runs.
void scatter_floats(const FloatRun* runs, std::size_t run_count, const ImageView& image) {
    if (image.count() == 0) return;
    const FloatRun* run = runs;
    const FloatRun* const end = runs + run_count;
    std::size_t taken = 0;  // values of *run already used
    for (std::ptrdiff_t c = 0; c < image.channels; ++c)
        for (std::ptrdiff_t h = 0; h < image.height; ++h) {
            char* pixel = image.data + c * image.channel_step + h * image.row_step;
            for (std::ptrdiff_t w = 0; w < image.width; ++w, pixel += image.column_step) {
                while (run != end && taken == run->count) {
                    ++run;
                    taken = 0;
                }
                if (run == end) return;  // callers check the count; never read past the runs
                std::memcpy(pixel, run->data + taken * run->stride, 4);
                ++taken;
            }
        }
}

}  // namespace reference

// Values in one run (as in every record this codec writes) are read a row at a time; values
// spread over several runs go through the reference loop.
void scatter_floats(const FloatRun* runs, std::size_t run_count, const ImageView& image) {
    if (image.count() == 0) return;
    // The fast path needs exactly one run holding at least every pixel's value. When run_count is
    // 0, the first test is true and runs[0] is never read.
    if (run_count != 1 || runs[0].count < image.count()) {
        reference::scatter_floats(runs, run_count, image);
        return;
    }
    const FloatRun& run = runs[0];
    const std::ptrdiff_t plane = image.height * image.width;
    alignas(32) char block[3][4 * kBlock];
    for (std::ptrdiff_t h = 0; h < image.height; ++h)
        for (std::ptrdiff_t start = 0; start < image.width; start += kBlock) {
            const std::ptrdiff_t n = std::min(kBlock, image.width - start);
            char* pixels = image.at(h, start);
            // Position of value (h, start) of channel 0 in the run; channel c starts
            // stride*c*plane bytes further on.
            const unsigned char* first = run.data + run.stride * (h * image.width + start);
            // Each channel's n values are unpacked into its block, then the three blocks are
            // interleaved into the row.
            if (image.packed3(4)) {
                for (int c = 0; c < 3; ++c)
                    read_floats(first + run.stride * c * plane, run.stride, n, block[c]);
                join3_row_32(block[0], block[1], block[2], pixels, n);
                continue;
            }
            for (std::ptrdiff_t c = 0; c < image.channels; ++c) {
                char* values = pixels + c * image.channel_step;
                const unsigned char* source = first + run.stride * c * plane;
                // A contiguous channel row takes the values directly; otherwise they pass through
                // block[0] and are spread by the column step.
                if (image.column_step == 4) {
                    read_floats(source, run.stride, n, values);
                } else {
                    read_floats(source, run.stride, n, block[0]);
                    scatter_values(block[0], n, values, image.column_step);
                }
            }
        }
}

}  // namespace tembrix
