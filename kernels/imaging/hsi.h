// BGR to HSI with integer arithmetic: hue on a circle of 252 steps (42 per sextant),
// saturation and intensity 0..255, one byte each. Plain C++ over strided views; no Python.
#ifndef TEMBRIX_KERNELS_IMAGING_HSI_H
#define TEMBRIX_KERNELS_IMAGING_HSI_H

#include "kernels/image_view.h"

namespace tembrix {

// `bgr` and `hsi` are uint8 images of the same height and width with 3 channels, apart in
// memory; `bgr` may have any steps (its channels need not be adjacent).
void bgr_to_hsi(const ImageView& bgr, const ImageView& hsi);

namespace reference {
// The plain per-pixel loop, which every faster path must equal.
void bgr_to_hsi(const ImageView& bgr, const ImageView& hsi);
}  // namespace reference

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_IMAGING_HSI_H
