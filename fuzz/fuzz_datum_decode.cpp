// The decoding side of a Datum record, as datum_deserialize runs it: bytes from anywhere are
// parsed, the dimensions checked against the payload, and the payload copied into an image of
// exactly those dimensions (interleaved or planar). The quick read, which takes a float run on
// trust and checks its keys in the copy, must give the same image whenever it is used.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "datum/payload.h"
#include "datum/wire.h"

namespace {

// An image of the record's dimensions in the layout datum_deserialize gives.
tembrix::ImageView layout(const tembrix::ParsedRecord& record, bool unpack, std::ptrdiff_t item,
                          std::vector<char>* image) {
    image->assign(record.dimension_product() * item, 0);
    const std::ptrdiff_t channels = record.channels, height = record.height, width = record.width;
    tembrix::ImageView view = {image->data(), channels, height, width, 0, 0, 0};
    if (unpack) {
        view.channel_step = item;
        view.column_step = channels * item;
        view.row_step = width * channels * item;
    } else {
        view.column_step = item;
        view.row_step = width * item;
        view.channel_step = height * width * item;
    }
    return view;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool unpack = data[0] & 1;
    const unsigned char* bytes = data + 1;
    --size;

    tembrix::ParsedRecord quick;
    tembrix::parse_record(bytes, size, &quick, /*trust_floats=*/true);
    std::vector<char> quick_image;
    bool quick_read = false;
    if (quick.trusted_run_decodes()) {
        const tembrix::ImageView view = layout(quick, unpack, 4, &quick_image);
        quick_read = tembrix::scatter_float_fields(quick.float_runs[0].data - 1, view);
    }

    tembrix::ParsedRecord record;
    tembrix::parse_record(bytes, size, &record);
    const std::size_t count = record.dimension_product();
    const bool has_bytes = record.has_data;
    if (record.channels < 0 || record.height < 0 || record.width < 0 || count == 0 ||
        count > (has_bytes ? record.data_size : record.float_count)) {
        if (quick_read) std::abort();  // the quick read made an image of a record that has none
        return 0;
    }
    std::vector<char> image;
    const tembrix::ImageView view = layout(record, unpack, has_bytes ? 1 : 4, &image);
    if (has_bytes)
        tembrix::scatter_bytes(record.data, view);
    else
        tembrix::scatter_floats(record.float_runs.data(), record.float_runs.size(), view);
    if (quick_read && (has_bytes || image != quick_image || quick.channels != record.channels ||
                       quick.height != record.height || quick.width != record.width ||
                       quick.has_label != record.has_label || quick.label != record.label))
        std::abort();
    return 0;
}
