// Reading a Datum record into an image: the whole reading policy, for the module's
// datum_deserialize and for every other reader (the native tests, the fuzz target). The image
// itself comes from the caller, through an ImageSink, once its type and dimensions are known.
// Plain C++; no Python.
#ifndef TEMBRIX_KERNELS_DATUM_DECODER_H
#define TEMBRIX_KERNELS_DATUM_DECODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/image_view.h"

namespace tembrix {

enum class PayloadType { bytes, floats };  // uint8 values (field data), float32 (float_data)

// The copy of a record's payload into its image, run by the sink.
class PayloadCopy {
  public:
    virtual void run() = 0;

  protected:
    ~PayloadCopy() = default;
};

// Where a record's image goes.
class ImageSink {
  public:
    // A new image of `type` values and the given dimensions (none negative), as a view in the
    // payload's order; false when it cannot be made (the sink keeps the reason). Asked again
    // when the quick read of a float record turns out wrong: the new image replaces the first.
    virtual bool make_image(PayloadType type, std::int32_t channels, std::int32_t height,
                            std::int32_t width, ImageView* image) = 0;
    // Runs `copy`, which moves `bytes` bytes of payload into the image made last; a sink may
    // let other threads run meanwhile.
    virtual void run_copy(std::size_t /*bytes*/, PayloadCopy& copy) { copy.run(); }

  protected:
    ~ImageSink() = default;
};

enum class DecodeStatus {
    ok,
    record_too_large,  // over kMaxRecordSize bytes
    no_pixel_data,     // neither data nor float_data
    negative_dimension,
    dimensions_overflow,  // more values than a size_t counts
    too_few_values,       // `available` values where the dimensions need `needed`
    no_image,             // the sink could not make the image
};

struct DecodedRecord {
    DecodeStatus status = DecodeStatus::ok;
    bool has_label = false;
    std::int32_t label = 0;
    std::size_t available = 0, needed = 0;  // for too_few_values
    bool quick = false;                     // read by the quick path (see below)
};

// Reads the `size` bytes of a record (inflated already) into an image from `sink`. The record
// is parsed by the proto2 rules; a malformed one is not an error, the fields read before the
// fault are used. The dimensions are checked against the payload, and the payload copied into
// an image of exactly those dimensions.
//
// The quick path, for float records as this codec writes them: the float_data fields are taken
// on trust as one run of as many fields as the dimensions need (see parse_record) and their
// keys checked in the copy; if the trust was misplaced, the record is read again field by field.
// With `quick` false the record is only read field by field: the reading the quick path must
// always agree with. May throw std::bad_alloc.
DecodedRecord decode_record(const unsigned char* bytes, std::size_t size, ImageSink& sink,
                            bool quick = true);

// A sink keeping the image in memory of its own, laid out as datum_deserialize lays it out:
// interleaved (height, width, channels) or planar (channels, height, width).
class BufferSink final : public ImageSink {
  public:
    explicit BufferSink(bool interleaved) : interleaved(interleaved) {}
    bool make_image(PayloadType type, std::int32_t channels, std::int32_t height,
                    std::int32_t width, ImageView* image) override;

    const bool interleaved;
    PayloadType type = PayloadType::bytes;
    std::int32_t channels = 0, height = 0, width = 0;
    std::vector<char> pixels;
};

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_DATUM_DECODER_H
