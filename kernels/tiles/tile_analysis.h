// The analysis of one tile of a photograph, as tembrix.analysis does it in Python: the
// fractions of its counted (unclipped) pixels in each colour class, the dominant class, and
// the blob of that class measured through the blob's pixel nearest its centroid along the
// blob's main axis. Plain C++ over strided views; no Python.
#ifndef TEMBRIX_KERNELS_TILES_TILE_ANALYSIS_H
#define TEMBRIX_KERNELS_TILES_TILE_ANALYSIS_H

#include <cstdint>
#include <vector>

#include "kernels/image_view.h"
#include "kernels/imaging/color_classes.h"

namespace tembrix {

struct TileMeasures {
    std::vector<double> fractions;  // in no class first, then per class; NaN when none counted
    int dominant = -1;              // -1 when no pixel was counted
    bool has_blob = false;          // whether the dominant class has counted pixels
    double min_radius = 0.0;        // the shorter of the two rays along the blob's axis
    double chord_width = 0.0;       // the widest chord across it
};

// Buffers kept from tile to tile.
struct TileScratch {
    std::vector<unsigned char> planes, counted, blob;
    std::vector<std::int64_t> row_counts;
};

// Measures a tile given by its BGR pixels and the same pixels in HSI (uint8, 3 channels each,
// any strides). A pixel counts when no channel is at 255; it is in the blob when it counts
// and lies in a box of the dominant class, the bounds taken as Python's int() takes them.
void measure_tile(const ColorClassTable& classes, const ImageView& bgr, const ImageView& hsi,
                  TileScratch* scratch, TileMeasures* measures);

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_TILES_TILE_ANALYSIS_H
