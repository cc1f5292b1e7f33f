// The dataset tool's work on a band of a photograph (or a whole one): cut into tiles, each
// analysed as tembrix.analysis does it and encoded as its Datum record, labelled with its
// dominant class and compressed. Plain C++; no Python.
#ifndef TEMBRIX_BANDS_BAND_ANALYSIS_H
#define TEMBRIX_BANDS_BAND_ANALYSIS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernels/image_view.h"
#include "kernels/imaging/color_classes.h"
#include "kernels/tiles/tile_analysis.h"

namespace tembrix {

struct BandTile {
    std::ptrdiff_t row, column, height, width;  // in the band
    TileMeasures measures;
    std::vector<unsigned char> record;  // compressed unless the level is 0
};

// Appends the tiles of `size` pixels of a uint8 BGR image (3 channels, any strides), row by
// row, short at the right and bottom edges, to `tiles`; `level` as RecordCompressor takes it.
// Every record carries `label` when there is one (the user's label of the photograph), else its
// tile's dominant class. The class table has 3 channels; the image's sides fit 32 bits. Throws
// std::bad_alloc, and std::runtime_error when a compressor fails.
void analyse_band(const ColorClassTable& classes, const ImageView& bgr, std::ptrdiff_t size,
                  int level, std::optional<std::int32_t> label, std::vector<BandTile>* tiles);

}  // namespace tembrix

#endif  // TEMBRIX_BANDS_BAND_ANALYSIS_H
