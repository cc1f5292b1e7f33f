// Copies between an image in any memory layout and the planar payload of a Datum record:
// value (c, h, w) of the image is payload element (c * height + h) * width + w. Plain C++ over
// strided views; no Python.
#ifndef TEMBRIX_KERNELS_DATUM_PAYLOAD_H
#define TEMBRIX_KERNELS_DATUM_PAYLOAD_H

#include <cstddef>

#include "kernels/image_view.h"

namespace tembrix {

// A run of float32 payload values in a record: `count` little-endian floats, the first at
// `data`, each `stride` bytes after the previous (4 when packed, 5 when each has its own key).
struct FloatRun {
    const unsigned char* data;
    std::size_t count;
    std::size_t stride;
};

// uint8 image -> planar bytes at `out` (image.count() bytes).
void gather_bytes(const ImageView& image, unsigned char* out);
// Planar bytes -> uint8 image.
void scatter_bytes(const unsigned char* payload, const ImageView& image);

// float32 image -> one unpacked float_data field per value: the key byte 0x35 and the value's
// four bytes as stored (image.count() * 5 bytes at `out`).
void gather_float_fields(const ImageView& image, unsigned char* out);
// image.count() unpacked float_data fields at `fields` (key byte first) -> float32 image. The
// values are copied whatever the key bytes hold; the result tells whether all were 0x35.
bool scatter_float_fields(const unsigned char* fields, const ImageView& image);
// The values of `runs`, in order, -> float32 image (the runs hold at least image.count()).
void scatter_floats(const FloatRun* runs, std::size_t run_count, const ImageView& image);

// The portable loops, kept as the reference every faster path is tested against.
namespace reference {
void gather_bytes(const ImageView& image, unsigned char* out);
void scatter_bytes(const unsigned char* payload, const ImageView& image);
void scatter_floats(const FloatRun* runs, std::size_t run_count, const ImageView& image);
}  // namespace reference

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_DATUM_PAYLOAD_H
