#include "kernels/imaging/mask_walks.h"

#include <cmath>

namespace tembrix {
namespace {

constexpr double kQuarterTurn = 1.5707963267948966;

// +1 or -1 with the sign of d * t (a zero product keeps its sign: -0.0 steps upward).
int row_step_sign(int direction, double tangent) {
    return std::signbit(direction * tangent) ? -1 : 1;
}

// The walk's end position (column, row), along the line whose angle has tangent `tangent`.
Position walk(const MaskGrid& mask, int direction, double x, double y, double tangent) {
    std::int32_t column = walk_coordinate(x), row = walk_coordinate(y);
    if (column <= 0 || column >= mask.width || !mask.inside(row, column)) return {column, row};
    const int step = row_step_sign(direction, tangent);
    double drift = 0.0;
    for (;;) {
        drift += std::fabs(tangent);
        while (drift >= 0.5) {
            row += step;
            if (row >= mask.height || row <= 0) return {column, row};
            drift -= 1.0;
            if (drift < 0.5) break;  // the next column step passes this pixel diagonally
            if (!mask.inside(row, column)) return {column, row};
        }
        column += direction;
        if (column >= mask.width || column <= 0 || !mask.inside(row, column)) return {column, row};
    }
}

double distance_less_one(Position end, double x, double y) {
    const double dy = end.y - y, dx = end.x - x;
    return std::sqrt(dy * dy + dx * dx) - 1.0;
}

double ray_length(const MaskGrid& mask, int direction, double x, double y, double tangent) {
    return distance_less_one(walk(mask, direction, x, y, tangent), x, y);
}

// Both halves of the chord across the line at (column, row), the chord's angle having tangent
// `across`; kept when wider than the best.
void measure(const MaskGrid& mask, std::int32_t column, std::int32_t row, double across,
             OrthoScan* scan) {
    const double u = ray_length(mask, -1, column, row, across);
    const double v = ray_length(mask, +1, column, row, across);
    if (u + v > scan->width) {
        scan->width = u + v;
        scan->has_chord = true;
        scan->chord = {column, row};
        scan->u = u;
        scan->v = v;
    }
}

}  // namespace

std::int32_t walk_coordinate(double value) {
    const double rounded = std::round(value);
    if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) return INT32_MIN;
    return static_cast<std::int32_t>(rounded);
}

double mask_ray_length(const MaskGrid& mask, int direction, double x, double y, double theta) {
    return ray_length(mask, direction, x, y, std::tan(theta));
}

OrthoScan mask_ortho_scan(const MaskGrid& mask, int direction, double x, double y, double theta) {
    std::int32_t column = walk_coordinate(x), row = walk_coordinate(y);
    OrthoScan scan;
    scan.end = {column, row};
    const double tangent = std::tan(theta);
    // Every chord is walked along the same line: its tangent is taken once.
    const double across = std::tan(theta + kQuarterTurn);
    if (column <= 0 || column >= mask.width || !mask.inside(row, column)) return scan;
    double drift = 0.0;
    for (;;) {
        scan.end.x = column;
        measure(mask, column, row, across, &scan);
        drift += std::fabs(tangent);
        if (drift >= 0.5) {
            const int step = row_step_sign(direction, tangent);
            for (;;) {
                const std::int32_t next = row + step;
                if (next >= mask.height || next < 0) return scan;  // row 0 is allowed here
                row = next;
                scan.end.y = row;
                measure(mask, column, row, across, &scan);
                drift -= 1.0;
                if (drift < 0.5) break;
                if (!mask.inside(row, column)) return scan;
            }
        }
        column += direction;
        if (column >= mask.width || column <= 0 || !mask.inside(row, column)) return scan;
    }
}

}  // namespace tembrix
