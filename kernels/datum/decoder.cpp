/*
 * Decodes a record in up to two passes. decode_record first parses it trusting a run of float
 * fields when quick is set, and decode_trusted copies that run straight into a float image. When
 * the run cannot decode or its keys fail, the record is parsed again field by field, and
 * decode_parsed checks the payload against the dimensions before copying it. Each copy goes
 * through the sink's run_copy, wrapped in a PayloadCopyOf so the sink runs it by a virtual call.
 */
#include "kernels/datum/decoder.h"

#include "kernels/datum/payload.h"
#include "kernels/datum/wire.h"

namespace tembrix {
namespace {

template <class Copy>
class PayloadCopyOf final : public PayloadCopy {
  public:
    explicit PayloadCopyOf(Copy copy) : copy_(copy) {}
    void run() override { copy_(); }

  private:
    Copy copy_;
};

template <class Copy>
void run_copy(ImageSink& sink, std::size_t bytes, Copy copy) {
    // The job lives in this stack frame; the sink only borrows it for the length of run_copy.
    PayloadCopyOf<Copy> job(copy);
    sink.run_copy(bytes, job);
}

// The quick read of a record parsed with trust. False when the record must be read again
// without trust; true when it is done (decoded, or the sink made no image).
bool decode_trusted(const ParsedRecord& record, ImageSink& sink, DecodedRecord* out) {
    if (!record.trusted_run_decodes()) return false;
    ImageView image;
    if (!sink.make_image(PayloadType::floats, record.channels, record.height, record.width,
                         &image)) {
        out->status = DecodeStatus::no_image;
        return true;
    }
    bool keys = false;
    // Four bytes per float value; keys turns false when a field's key does not match, which sends
    // the record back to the field-by-field read.
    run_copy(sink, 4 * record.trusted_values,
             [&] { keys = scatter_float_fields(record.trusted_fields(), image); });
    out->quick = keys;
    return keys;
}

DecodeStatus decode_parsed(const ParsedRecord& record, ImageSink& sink, DecodedRecord* out) {
    const bool bytes = record.has_data;
    // A record with data takes the byte path even when it also carries float values.
    if (!bytes && record.float_values == 0) return DecodeStatus::no_pixel_data;
    std::size_t count = 0;
    switch (record.value_count(&count)) {
        case Dimensions::negative: return DecodeStatus::negative_dimension;
        case Dimensions::overflow: return DecodeStatus::dimensions_overflow;
        case Dimensions::valid: break;
    }
    const std::size_t available = bytes ? record.data_size : record.float_values;
    // Surplus values are ignored; only a shortfall fails. For example, 3x2x2 needs 12 values, so
    // 10 available gives available 10, needed 12.
    if (count > available) {
        out->available = available;
        out->needed = count;
        return DecodeStatus::too_few_values;
    }
    ImageView image;
    if (!sink.make_image(bytes ? PayloadType::bytes : PayloadType::floats, record.channels,
                         record.height, record.width, &image))
        return DecodeStatus::no_image;
    if (bytes)
        run_copy(sink, count, [&] { scatter_bytes(record.data, image); });
    else
        run_copy(sink, 4 * count, [&] {
            scatter_floats(record.float_runs.data(), record.float_runs.size(), image);
        });
    return DecodeStatus::ok;
}

}  // namespace

DecodedRecord decode_record(const unsigned char* bytes, std::size_t size, ImageSink& sink,
                            bool quick) {
    DecodedRecord out;
    if (size > kMaxRecordSize) {
        out.status = DecodeStatus::record_too_large;
        return out;
    }
    ParsedRecord record;
    parse_record(bytes, size, &record, /*trust_floats=*/quick);
    const bool trusted = record.trusted_values > 0;
    if (!trusted || !decode_trusted(record, sink, &out)) {
        // The trusted parse is discarded, so fields and label come from the field-by-field read.
        if (trusted) {
            record = ParsedRecord();
            parse_record(bytes, size, &record);
        }
        out.status = decode_parsed(record, sink, &out);
    }
    // The label comes from whichever parse ran last, even when decoding failed.
    out.has_label = record.has_label;
    out.label = record.label;
    return out;
}

bool BufferSink::make_image(PayloadType type, std::int32_t channels, std::int32_t height,
                            std::int32_t width, ImageView* image) {
    this->type = type;
    this->channels = channels;
    this->height = height;
    this->width = width;
    const std::ptrdiff_t item = type == PayloadType::bytes ? 1 : 4;
    std::size_t count = 0;
    value_count(channels, height, width, &count);  // valid: the decoder checked them
    pixels.assign(count * item, 0);
    *image = {pixels.data(), channels, height, width, 0, 0, 0};
    if (count == 0) return true;  // nothing to step over; the products below could overflow
    const std::ptrdiff_t c = channels, h = height, w = width;
    // Example with 3 channels, width 4 and floats: interleaved gives channel 4, column 12, row 48;
    // planar gives column 4, row 16, channel 16 times height.
    if (interleaved) {
        image->channel_step = item;
        image->column_step = c * item;
        image->row_step = w * c * item;
    } else {
        image->column_step = item;
        image->row_step = w * item;
        image->channel_step = h * w * item;
    }
    return true;
}

}  // namespace tembrix
