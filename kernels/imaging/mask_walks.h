// Walks through a blob given as a binary mask, along a line through a centre at angle theta
// (x the column, y the row, rows counted downward): how far the blob reaches from the centre,
// and how wide it is across the line. Plain C++; no Python, no allocation.
#ifndef TEMBRIX_KERNELS_IMAGING_MASK_WALKS_H
#define TEMBRIX_KERNELS_IMAGING_MASK_WALKS_H

#include <cstddef>
#include <cstdint>

namespace tembrix {

// A mask of single bytes; non-zero is inside the blob.
struct MaskGrid {
    const unsigned char* data;
    std::int32_t height, width;
    std::ptrdiff_t row_step, column_step;

    bool inside(std::int32_t row, std::int32_t column) const {
        return data[row * row_step + column * column_step] != 0;
    }
};

// x and y rounded to the nearest integer (halves away from zero) as the walks take them;
// values beyond the 32-bit range (and NaN) land outside every mask.
std::int32_t walk_coordinate(double value);

// The length of the walk from (x, y) toward increasing x (direction +1) or decreasing x (-1):
// the distance from (x, y) to the first position judged outside, minus 1. The rounded start
// row must lie in 0 .. height - 1.
double mask_ray_length(const MaskGrid& mask, int direction, double x, double y, double theta);

struct Position {
    std::int32_t x, y;
};

struct OrthoScan {
    double width = 0.0;  // the widest chord across the line, 0.0 when none was kept
    bool has_chord = false;
    Position chord = {0, 0};  // where the widest chord was measured
    double u = 0.0, v = 0.0;  // its half-lengths toward decreasing and increasing x
    Position end = {0, 0};    // the last column measured and the last row reached
};

// Scans along the line in one direction, measuring at every position the blob's width across
// the line. The rounded start row must lie in 0 .. height - 1.
OrthoScan mask_ortho_scan(const MaskGrid& mask, int direction, double x, double y, double theta);

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_IMAGING_MASK_WALKS_H
