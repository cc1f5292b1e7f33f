#include "kernels/tiles/tile_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/imaging/mask_walks.h"

namespace tembrix {
namespace {

using std::ptrdiff_t;

std::uint8_t byte_at(const ImageView& image, ptrdiff_t row, ptrdiff_t column, int channel) {
    return static_cast<std::uint8_t>(image.at(row, column)[channel * image.channel_step]);
}

// A box's bound as Python's int() makes it (truncated toward zero), the lower one raised to 0,
// the upper one lowered to 255; a NaN bound rejects nothing.
int whole_bound(double value, bool lower) {
    if (std::isnan(value)) return lower ? 0 : 255;
    const double whole = std::trunc(value);
    return lower ? static_cast<int>(std::min(std::max(whole, 0.0), 256.0))
                 : static_cast<int>(std::max(std::min(whole, 255.0), -1.0));
}

// Per channel, which of a class's boxes hold each value, a bit per box; a pixel is in the
// class when its three sets share a bit.
struct ClassBits {
    std::size_t words = 0;
    std::vector<std::uint64_t> per_value[3];

    explicit ClassBits(const ColorClass& color_class) : words((color_class.box_count + 63) / 64) {
        for (auto& table : per_value) table.assign(256 * words, 0);
        for (std::uint32_t box = 0; box < color_class.box_count; ++box)
            for (int channel = 0; channel < 3; ++channel) {
                const int low = whole_bound(color_class.boxes[box].lower[channel], true);
                const int high = whole_bound(color_class.boxes[box].upper[channel], false);
                for (int value = low; value <= high; ++value)
                    per_value[channel][value * words + box / 64] |= std::uint64_t(1) << (box % 64);
            }
    }

    bool holds(std::uint8_t a, std::uint8_t b, std::uint8_t c) const {
        for (std::size_t word = 0; word < words; ++word)
            if (per_value[0][a * words + word] & per_value[1][b * words + word] &
                per_value[2][c * words + word])
                return true;
        return false;
    }
};

}  // namespace

void measure_tile(const ColorClassTable& classes, const ImageView& bgr, const ImageView& hsi,
                  TileScratch* scratch, TileMeasures* measures) {
    const ptrdiff_t height = bgr.height, width = bgr.width;
    *measures = TileMeasures();
    auto& counted = scratch->counted;
    counted.assign(static_cast<std::size_t>(height * width), 0);
    for (ptrdiff_t row = 0; row < height; ++row)
        for (ptrdiff_t column = 0; column < width; ++column)
            counted[row * width + column] =
                std::max({byte_at(bgr, row, column, 0), byte_at(bgr, row, column, 1),
                          byte_at(bgr, row, column, 2)}) < 255;

    const MaskView mask = {reinterpret_cast<const char*>(counted.data()), width, 1};
    ClassCounts counts;
    classify(classes, hsi, false, &mask, &counts);
    const double considered = static_cast<double>(counts.considered);
    measures->fractions.push_back(static_cast<double>(counts.unmatched) / considered);
    for (std::uint64_t count : counts.per_class)
        measures->fractions.push_back(static_cast<double>(count) / considered);
    if (counts.considered == 0 || counts.per_class.empty()) return;
    // The first of the largest, as Python's index(max(...)) finds it.
    measures->dominant = static_cast<int>(
        std::max_element(counts.per_class.begin(), counts.per_class.end()) -
        counts.per_class.begin());

    // The blob and its moments, summed as whole numbers.
    const ClassBits bits(classes.classes[measures->dominant]);
    auto& blob = scratch->blob;
    blob.assign(counted.size(), 0);
    std::int64_t count = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    for (ptrdiff_t row = 0; row < height; ++row)
        for (ptrdiff_t column = 0; column < width; ++column) {
            if (!counted[row * width + column] ||
                !bits.holds(byte_at(hsi, row, column, 0), byte_at(hsi, row, column, 1),
                            byte_at(hsi, row, column, 2)))
                continue;
            blob[row * width + column] = 1;
            count += 1;
            sx += column;
            sy += row;
            sxx += column * column;
            sxy += row * column;
            syy += row * row;
        }
    if (count == 0) return;
    measures->has_blob = true;
    const double theta = 0.5 * std::atan2(static_cast<double>(2 * (count * sxy - sx * sy)),
                                          static_cast<double>((count * sxx - sx * sx) -
                                                              (count * syy - sy * sy)));
    // The blob's pixel nearest the centroid, the first in row order of those equally near:
    // squared distances scaled by the count, in doubles as the Python analysis takes them.
    double nearest = std::numeric_limits<double>::infinity();
    ptrdiff_t nearest_row = 0, nearest_column = 0;
    for (ptrdiff_t row = 0; row < height; ++row) {
        const double dy =
            static_cast<double>(count) * static_cast<double>(row) - static_cast<double>(sy);
        for (ptrdiff_t column = 0; column < width; ++column) {
            if (!blob[row * width + column]) continue;
            const double dx = static_cast<double>(count) * static_cast<double>(column) -
                              static_cast<double>(sx);
            const double distance = dy * dy + dx * dx;
            if (distance < nearest) {
                nearest = distance;
                nearest_row = row;
                nearest_column = column;
            }
        }
    }
    const double x = static_cast<double>(nearest_column), y = static_cast<double>(nearest_row);
    const MaskGrid grid = {blob.data(), static_cast<std::int32_t>(height),
                           static_cast<std::int32_t>(width), width, 1};
    const double back = mask_ray_length(grid, -1, x, y, theta);
    const double forth = mask_ray_length(grid, +1, x, y, theta);
    measures->min_radius = back <= forth ? back : forth;
    const OrthoScan ahead = mask_ortho_scan(grid, +1, x, y, theta);
    const OrthoScan behind = mask_ortho_scan(grid, -1, x, y, theta);
    measures->chord_width = ahead.width >= behind.width ? ahead.width : behind.width;
}

}  // namespace tembrix
