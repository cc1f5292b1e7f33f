#include "kernels/datum/wire.h"

#include <immintrin.h>

#include "kernels/datum/float_fields.h"
#include "kernels/simd.h"

namespace tembrix {
namespace {

enum WireType {
    kVarint = 0,
    kFixed64 = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5
};

constexpr unsigned char key(int field, WireType type) {
    return static_cast<unsigned char>(field << 3 | type);
}

// int32 values travel as the varint of their sign extension to 64 bits.
std::uint64_t widen(std::int32_t value) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

std::size_t varint_size(std::uint64_t value) {
    std::size_t size = 1;
    for (; value >= 0x80; value >>= 7) ++size;
    return size;
}

unsigned char* write_varint(unsigned char* out, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) *out++ = static_cast<unsigned char>(value | 0x80);
    *out++ = static_cast<unsigned char>(value);
    return out;
}

unsigned char* write_int32(unsigned char* out, int field, std::int32_t value) {
    *out++ = key(field, kVarint);
    return write_varint(out, widen(value));
}

// A reader over [position, end); every read checks the bounds first.
struct Reader {
    const unsigned char* position;
    const unsigned char* end;

    bool varint(std::uint64_t* value) {
        std::uint64_t result = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (position == end) return false;
            const unsigned char byte = *position++;
            if (shift < 64) result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) {
                *value = result;
                return true;
            }
        }
        return false;  // more than ten bytes
    }

    bool skip(std::size_t bytes) {
        if (static_cast<std::size_t>(end - position) < bytes) return false;
        position += bytes;
        return true;
    }

    // A length-delimited value: its size (a non-negative int32) and then that many bytes.
    bool span(const unsigned char** data, std::size_t* size) {
        std::uint64_t length;
        if (!varint(&length) || length > 0x7FFFFFFF) return false;
        *data = position;
        *size = static_cast<std::size_t>(length);
        return skip(*size);
    }

    // Skips the value of a field nobody reads; groups nest up to the runtime's depth limit.
    bool skip_value(std::uint32_t field, int type, int depth) {
        const unsigned char* data;
        std::size_t size;
        std::uint64_t ignored;
        switch (type) {
            case kVarint: return varint(&ignored);
            case kFixed64: return skip(8);
            case kLengthDelimited: return span(&data, &size);
            case kFixed32: return skip(4);
            case kStartGroup: {
                if (depth >= 100) return false;
                for (;;) {
                    std::uint32_t inner_field;
                    int inner_type;
                    if (!tag(&inner_field, &inner_type)) return false;
                    if (inner_type == kEndGroup) return inner_field == field;
                    if (!skip_value(inner_field, inner_type, depth + 1)) return false;
                }
            }
            default: return false;  // an end without a start, or wire types 6 and 7
        }
    }

    bool tag(std::uint32_t* field, int* type) {
        std::uint64_t value;
        if (!varint(&value) || value > 0xFFFFFFFFu) return false;
        *field = static_cast<std::uint32_t>(value >> 3);
        *type = static_cast<int>(value & 7);
        return *field != 0;
    }
};

// --- runs of float_data fields ---------------------------------------------------------------
//
// Records written by this codec (and by protobuf runtimes) hold the float_data fields back to
// back: the one-byte key 0x35 and four bytes each. Counting how many follow, instead of reading
// them one field at a time, is what makes a float record quick to read; each counted field is
// exactly what the field loop would have read.

static_assert(kFloatFieldKey == key(6, kFixed32), "float_data is field 6, of fixed32 values");

// Bits for the key bytes 0, 5, ..., 75 that fall in bytes from .. to - 1, counted from `from`.
constexpr std::uint64_t key_bits(int from, int to) {
    std::uint64_t bits = 0;
    for (int byte = 0; byte < 80; byte += 5)
        if (byte >= from && byte < to) bits |= std::uint64_t{1} << (byte - from);
    return bits;
}

std::size_t count_fields_portable(const unsigned char* position, const unsigned char* end) {
    std::size_t count = 0;
    for (; end - position >= 5 && position[0] == kFloatFieldKey; position += 5) ++count;
    return count;
}

// Sixteen fields (80 bytes) at a time, then one at a time: the key bytes sit at 0, 5, ..., 75.
TEMBRIX_AVX2 std::size_t count_fields_avx2(const unsigned char* position,
                                           const unsigned char* end) {
    const __m256i keys = _mm256_set1_epi8(static_cast<char>(kFloatFieldKey));
    constexpr std::uint64_t low = key_bits(0, 64), high = key_bits(64, 96);
    std::size_t count = 0;
    while (end - position >= 96) {  // three 32-byte loads cover the 80 bytes
        std::uint64_t found[3];
        for (int i = 0; i < 3; ++i)
            found[i] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(position + 32 * i)), keys)));
        const std::uint64_t first = found[0] | found[1] << 32;  // bytes 0..63
        const std::uint64_t rest = found[2];                    // bytes 64..95
        if ((first & low) != low || (rest & high) != high) break;
        position += 80;
        count += 16;
    }
    return count + count_fields_portable(position, end);
}

using CountFields = std::size_t (*)(const unsigned char*, const unsigned char*);
constexpr CountFields kCountFields[kSimdLevels] = {count_fields_portable, count_fields_portable,
                                                   count_fields_avx2, count_fields_avx2};

// How many float_data fields of one value each follow back to back from `position`.
std::size_t following_float_fields(const unsigned char* position, const unsigned char* end) {
    return for_simd_level(kCountFields)(position, end);
}

void add_floats(ParsedRecord* record, const unsigned char* data, std::size_t count,
                std::size_t stride) {
    if (count == 0) return;
    std::vector<FloatRun>& runs = record->float_runs;
    // Unpacked elements written back to back continue the previous run.
    if (!runs.empty() && stride == 5 && runs.back().stride == 5 &&
        runs.back().data + runs.back().count * 5 == data) {
        runs.back().count += count;
    } else {
        runs.push_back({data, count, stride});
    }
    record->float_values += count;
}

}  // namespace

std::size_t RecordPlan::size() const {
    std::size_t size =
        3 + varint_size(widen(channels)) + varint_size(widen(height)) + varint_size(widen(width));
    if (has_label) size += 1 + varint_size(widen(label));
    // At most 3 * 11 + 11 bytes so far; the payload may be any count.
    std::size_t payload;
    if (floats ? __builtin_mul_overflow(values, std::size_t{5}, &payload)
               : __builtin_add_overflow(values, 1 + varint_size(values), &payload))
        return SIZE_MAX;
    return __builtin_add_overflow(size, payload, &size) ? SIZE_MAX : size;
}

unsigned char* RecordPlan::write(unsigned char* out) const {
    out = write_int32(out, 1, channels);
    out = write_int32(out, 2, height);
    out = write_int32(out, 3, width);
    if (floats) {  // field 5 before the float_data fields (6)
        if (has_label) out = write_int32(out, 5, label);
        return out;
    }
    *out++ = key(4, kLengthDelimited);
    out = write_varint(out, values);
    if (has_label) write_int32(out + values, 5, label);  // after the bytes of field 4
    return out;
}

Dimensions value_count(std::int32_t channels, std::int32_t height, std::int32_t width,
                       std::size_t* count) {
    if (channels < 0 || height < 0 || width < 0) return Dimensions::negative;
    std::size_t product = static_cast<std::size_t>(channels);
    if (__builtin_mul_overflow(product, static_cast<std::size_t>(height), &product) ||
        __builtin_mul_overflow(product, static_cast<std::size_t>(width), &product))
        return Dimensions::overflow;
    *count = product;
    return Dimensions::valid;
}

bool zlib_header(const unsigned char* bytes, std::size_t size) {
    if (size < 2) return false;
    const unsigned int method = bytes[0], flags = bytes[1];
    return (method & 0x0F) == 8 && method >> 4 <= 7 && !(flags & 0x20) &&
           (method << 8 | flags) % 31 == 0;
}

bool ParsedRecord::trusted_run_decodes() const {
    std::size_t count;
    return trusted_values > 0 && !has_data && float_runs.size() == 1 &&
           float_values == trusted_values && value_count(&count) == Dimensions::valid &&
           count == trusted_values;
}

bool parse_record(const unsigned char* bytes, std::size_t size, ParsedRecord* record,
                  bool trust_floats) {
    Reader in{bytes, bytes + size};
    while (in.position != in.end) {
        std::uint32_t field;
        int type;
        if (!in.tag(&field, &type)) return false;
        std::uint64_t value;
        if (type == kVarint && (field == 1 || field == 2 || field == 3 || field == 5 ||
                                field == 7)) {
            if (!in.varint(&value)) return false;
            if (field == 7) {
                record->encoded = value != 0;
                continue;
            }
            const std::int32_t number =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
            if (field == 1) record->channels = number;
            if (field == 2) record->height = number;
            if (field == 3) record->width = number;
            if (field == 5) {
                record->label = number;
                record->has_label = true;
            }
        } else if (field == 4 && type == kLengthDelimited) {
            const unsigned char* data;
            std::size_t data_size;
            if (!in.span(&data, &data_size)) return false;
            record->has_data = true;
            record->data = data;
            record->data_size = data_size;
        } else if (field == 6 && type == kFixed32) {
            const unsigned char* data = in.position;
            std::size_t wanted = 0;
            if (trust_floats && record->float_values == 0 &&
                record->value_count(&wanted) != Dimensions::valid)
                wanted = 0;
            // The first value, then wanted - 1 fields of five bytes.
            if (wanted > 0 && (static_cast<std::size_t>(in.end - data) + 1) / 5 >= wanted) {
                in.position = data + 5 * wanted - 1;
                add_floats(record, data, wanted, 5);
                record->trusted_values = wanted;
                continue;
            }
            if (!in.skip(4)) return false;
            // Further float_data fields back to back (the usual layout) join the run at once:
            // each is the one-byte key 0x35 and four bytes, exactly what the loop would read.
            const std::size_t more = following_float_fields(in.position, in.end);
            in.position += 5 * more;
            add_floats(record, data, 1 + more, 5);

        } else if (field == 6 && type == kLengthDelimited) {
            const unsigned char* data;
            std::size_t data_size;
            if (!in.span(&data, &data_size) || data_size % 4 != 0) return false;
            add_floats(record, data, data_size / 4, 4);
        } else if (!in.skip_value(field, type, 0)) {
            return false;  // also a top-level end of group, as the runtime reads it
        }
    }
    return true;
}

}  // namespace tembrix
