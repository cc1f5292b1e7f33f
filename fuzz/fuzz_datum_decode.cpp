// The decoding side of a Datum record, as datum_deserialize runs it, on bytes from anywhere:
// the decoder must never read or write out of bounds, and its quick read of float records,
// which takes a run of fields on trust and checks their keys in the copy, must give what the
// field-by-field reading gives, image, label and errors alike.
#include <cstdint>
#include <cstdlib>

#include "kernels/datum/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool interleaved = data[0] & 1;
    const unsigned char* bytes = data + 1;
    --size;

    tembrix::BufferSink quick(interleaved), reference(interleaved);
    const tembrix::DecodedRecord read = tembrix::decode_record(bytes, size, quick);
    const tembrix::DecodedRecord expected =
        tembrix::decode_record(bytes, size, reference, /*quick=*/false);
    if (read.status != expected.status) std::abort();
    if (read.status != tembrix::DecodeStatus::ok) return 0;
    if (quick.type != reference.type || quick.channels != reference.channels ||
        quick.height != reference.height || quick.width != reference.width ||
        quick.pixels != reference.pixels || read.has_label != expected.has_label ||
        read.label != expected.label)
        std::abort();
    return 0;
}
