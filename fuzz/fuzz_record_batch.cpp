// Batches of records read back as Records.read_batch reads them: any bytes, bare or as a zlib
// stream, in any layout. No input may crash it or read out of bounds, and every record it
// reads must be the image and label that the record decoder of datum_deserialize reads.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bands/record_batch.h"
#include "fuzz/input.h"
#include "kernels/datum/decoder.h"
#include "kernels/datum/wire.h"

namespace {

// The record as datum_deserialize reads it, planar, or false where it reads none.
bool reference(const std::vector<unsigned char>& record, tembrix::BufferSink* sink,
               tembrix::DecodedRecord* decoded) {
    // Starts as the record itself, so a record with a zlib header that cannot be inflated is
    // decoded as its raw bytes.
    std::vector<unsigned char> bytes = record;
    if (tembrix::zlib_header(record.data(), record.size())) {
        // The room grows fourfold from 4096 bytes up to 1 << 26. A stream that still overflows
        // that much room leaves the raw bytes in place.
        for (std::size_t room = 1 << 12; room <= (std::size_t{1} << 26); room *= 4) {
            std::vector<unsigned char> inflated(room);
            uLongf size = static_cast<uLongf>(room);
            const int result = uncompress(inflated.data(), &size, record.data(),
                                          static_cast<uLong>(record.size()));
            // Only a buffer filled to the last byte earns a retry. Any other error ends the loop
            // with the raw bytes kept.
            if (result == Z_BUF_ERROR && size == room) continue;  // more room, then again
            if (result == Z_OK) {
                inflated.resize(size);
                bytes = inflated;
            }
            break;
        }
    }
    *decoded = tembrix::decode_record(bytes.data(), bytes.size(), *sink);
    // The reference counts a record as read only when decode_record reports ok.
    return decoded->status == tembrix::DecodeStatus::ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    tembrix::BatchLayout layout = {};
    // Each side runs from 0 to 12, so an image is at most 3 * 12 * 12 = 432 bytes.
    layout.height = in.between(0, 12);
    layout.width = in.between(0, 12);
    layout.planar = in.below(2) != 0;
    layout.rgb = in.below(2) != 0;
    layout.pad = in.below(2) != 0;
    const std::size_t count = in.between(1, 4);
    const bool compress = in.below(2) != 0;
    // The rest, cut into `count` records of lengths taken from the front.
    std::vector<std::vector<unsigned char>> records;
    for (std::size_t i = 0; i < count; ++i) {
        // Lengths run from 0 to 1023 and are capped by what is left, so the later records can be
        // empty once the input runs out.
        const std::size_t length = std::min<std::size_t>(in.below(1024), in.rest_size());
        std::vector<unsigned char> record(in.rest(), in.rest() + length);
        in = FuzzInput(in.rest() + length, in.rest_size() - length);
        if (compress) {
            std::vector<unsigned char> stream(compressBound(static_cast<uLong>(length)));
            uLongf stream_size = static_cast<uLongf>(stream.size());
            // The stream is made at level 1; compressBound gives room enough, so a failure here
            // aborts.
            if (compress2(stream.data(), &stream_size, record.data(),
                          static_cast<uLong>(length), 1) != Z_OK)
                std::abort();
            stream.resize(stream_size);
            record = stream;
        }
        records.push_back(record);
    }
    std::vector<tembrix::RecordBytes> bytes;
    for (const auto& record : records) bytes.push_back({record.data(), record.size()});
    const std::size_t image_size = static_cast<std::size_t>(3 * layout.height * layout.width);
    // The 0xAB fill makes a byte the batch never wrote differ from the zero padding it is expected
    // to hold.
    std::vector<unsigned char> images(count * image_size, 0xAB);
    std::vector<std::int64_t> labels(count);
    const tembrix::BatchOutcome outcome =
        tembrix::decode_record_batch(bytes.data(), count, layout, images.data(), labels.data());
    // After a failure, only the records before failed_index are compared.
    const std::size_t read = outcome.failed ? outcome.failed_index : count;
    for (std::size_t i = 0; i < read; ++i) {
        bool encoded = false;
        // Records listed in outcome.encoded are left out of the comparison.
        for (std::size_t e : outcome.encoded) encoded = encoded || e == i;
        if (encoded) continue;
        tembrix::BufferSink sink(false);
        tembrix::DecodedRecord decoded;
        // Every record the batch read must also be readable by the reference decoder.
        if (!reference(records[i], &sink, &decoded)) std::abort();
        // A record without a label is expected to come out as -1.
        if (labels[i] != (decoded.has_label ? decoded.label : -1)) std::abort();
        // Only 3-channel byte images fitting the layout pass. Without pad, their size must equal
        // the layout exactly.
        if (sink.type != tembrix::PayloadType::bytes || sink.channels != 3 ||
            sink.height > layout.height || sink.width > layout.width ||
            (!layout.pad && (sink.height != layout.height || sink.width != layout.width)))
            std::abort();
        const unsigned char* image = images.data() + i * image_size;
        // The reference sink holds planar pixels, so channel ch of pixel (h, w) sits at ch * plane
        // + h * width + w.
        const std::ptrdiff_t plane = sink.height * sink.width;
        for (std::ptrdiff_t c = 0; c < 3; ++c)
            for (std::ptrdiff_t h = 0; h < layout.height; ++h)
                for (std::ptrdiff_t w = 0; w < layout.width; ++w) {
                    // With rgb the channels are reversed, so output channel 0 reads source channel
                    // 2.
                    const std::ptrdiff_t channel = layout.rgb ? 2 - c : c;
                    // For height = width = 2 and c = 1, h = 0, w = 1, planar reads index 5 and
                    // interleaved reads index 4.
                    const unsigned char got =
                        layout.planar ? image[(c * layout.height + h) * layout.width + w]
                                      : image[(h * layout.width + w) * 3 + c];
                    // Pixels beyond the record's own size are padding and must be zero.
                    const bool inside = h < sink.height && w < sink.width;
                    const unsigned char want =
                        inside ? static_cast<unsigned char>(
                                     sink.pixels[static_cast<std::size_t>(
                                         channel * plane + h * sink.width + w)])
                               : 0;
                    if (got != want) std::abort();
                }
    }
    return 0;
}
