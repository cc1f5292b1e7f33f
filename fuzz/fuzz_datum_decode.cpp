// The decoding side of a Datum record, as datum_deserialize runs it: bytes from anywhere are
// parsed, the dimensions checked against the payload, and the payload copied into an image of
// exactly those dimensions (interleaved or planar).
#include <cstdint>
#include <vector>

#include "datum/payload.h"
#include "datum/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool unpack = data[0] & 1;
    tembrix::ParsedRecord record;
    tembrix::parse_record(data + 1, size - 1, &record);
    if (record.channels < 0 || record.height < 0 || record.width < 0) return 0;
    std::size_t count = static_cast<std::size_t>(record.channels);
    if (__builtin_mul_overflow(count, static_cast<std::size_t>(record.height), &count) ||
        __builtin_mul_overflow(count, static_cast<std::size_t>(record.width), &count))
        return 0;
    const bool bytes = record.has_data;
    if (count == 0 || count > (bytes ? record.data_size : record.float_count)) return 0;
    const std::ptrdiff_t item = bytes ? 1 : 4;
    std::vector<char> image(count * item);
    const std::ptrdiff_t channels = record.channels, height = record.height, width = record.width;
    tembrix::ImageView view = {image.data(), channels, height, width, 0, 0, 0};
    if (unpack) {
        view.channel_step = item;
        view.column_step = channels * item;
        view.row_step = width * channels * item;
    } else {
        view.column_step = item;
        view.row_step = width * item;
        view.channel_step = height * width * item;
    }
    if (bytes)
        tembrix::scatter_bytes(record.data, view);
    else
        tembrix::scatter_floats(record.float_runs.data(), record.float_runs.size(), view);
    return 0;
}
