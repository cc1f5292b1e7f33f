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

// 1 where no channel of a BGR pixel is at 255, a byte per pixel, rows one after the other.
void mark_counted(const ImageView& bgr, unsigned char* counted) {
    for (ptrdiff_t row = 0; row < bgr.height; ++row) {
        unsigned char* out = counted + row * bgr.width;
        if (bgr.packed_bgr()) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(bgr.at(row, 0));
            for (ptrdiff_t column = 0; column < bgr.width; ++column)
                out[column] = (p[3 * column] != 255) & (p[3 * column + 1] != 255) &
                              (p[3 * column + 2] != 255);
        } else {
            for (ptrdiff_t column = 0; column < bgr.width; ++column)
                out[column] = std::max({byte_at(bgr, row, column, 0), byte_at(bgr, row, column, 1),
                                        byte_at(bgr, row, column, 2)}) < 255;
        }
    }
}

// The blob's moments, sums over its pixels of powers of row and column, as whole numbers.
struct Moments {
    std::int64_t count = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
};

// Marks the blob (counted pixels in a box of the class) and sums its moments; a row's pixel
// count goes to row_counts. Branch-free per pixel: a class of up to 64 boxes (`one_word`) is
// three table lookups and two ands.
template <bool one_word>
void mark_blob(const ClassBits& bits, const ImageView& hsi, const unsigned char* counted,
               unsigned char* blob, std::int64_t* row_counts, Moments* m) {
    const std::uint64_t* t0 = bits.per_value[0].data();
    const std::uint64_t* t1 = bits.per_value[1].data();
    const std::uint64_t* t2 = bits.per_value[2].data();
    const ptrdiff_t step = hsi.column_step, channel = hsi.channel_step;
    for (ptrdiff_t row = 0; row < hsi.height; ++row) {
        const ptrdiff_t first = row * hsi.width;
        const auto* p = reinterpret_cast<const std::uint8_t*>(hsi.at(row, 0));
        std::int64_t n = 0, s1 = 0, s2 = 0;
        for (ptrdiff_t column = 0; column < hsi.width; ++column, p += step) {
            const std::uint8_t h = p[0], s = p[channel], i = p[2 * channel];
            const bool in_class = one_word ? (t0[h] & t1[s] & t2[i]) != 0 : bits.holds(h, s, i);
            const std::int64_t in = counted[first + column] & static_cast<unsigned char>(in_class);
            blob[first + column] = static_cast<unsigned char>(in);
            n += in;
            s1 += in * column;
            s2 += in * column * column;
        }
        row_counts[row] = n;
        m->count += n;
        m->sx += s1;
        m->sxx += s2;
        m->sy += row * n;
        m->sxy += row * s1;
        m->syy += row * row * n;
    }
}

// Python's float() of a whole number: products of the moments outgrow 64 bits on large tiles.
__extension__ typedef __int128 WideInt;

// The angle of the blob's main axis, rounded once from the exact central moments.
double axis_angle(const Moments& m) {
    const WideInt mu11 = WideInt(m.count) * m.sxy - WideInt(m.sx) * m.sy;
    const WideInt mu20 = WideInt(m.count) * m.sxx - WideInt(m.sx) * m.sx;
    const WideInt mu02 = WideInt(m.count) * m.syy - WideInt(m.sy) * m.sy;
    return 0.5 * std::atan2(static_cast<double>(2 * mu11), static_cast<double>(mu20 - mu02));
}

struct Pixel {
    ptrdiff_t row = 0, column = 0;
};

// The blob's pixel nearest the centroid, the first in row order of those equally near:
// squared distances scaled by the count, in doubles as the Python analysis takes them.
Pixel nearest_by_scan(const unsigned char* blob, ptrdiff_t height, ptrdiff_t width,
                      const Moments& m) {
    double nearest = std::numeric_limits<double>::infinity();
    Pixel best;
    for (ptrdiff_t row = 0; row < height; ++row) {
        const double dy =
            static_cast<double>(m.count) * static_cast<double>(row) - static_cast<double>(m.sy);
        for (ptrdiff_t column = 0; column < width; ++column) {
            if (!blob[row * width + column]) continue;
            const double dx = static_cast<double>(m.count) * static_cast<double>(column) -
                              static_cast<double>(m.sx);
            const double distance = dy * dy + dx * dx;
            if (distance < nearest) {
                nearest = distance;
                best.row = row;
                best.column = column;
            }
        }
    }
    return best;
}

// The same pixel when every scaled offset is below 2^26, so that the doubles hold the squared
// distances exactly: in each row only the blob's pixels either side of the centroid's column
// can be nearest, found by walking out from it.
Pixel nearest_by_rows(const unsigned char* blob, ptrdiff_t height, ptrdiff_t width,
                      const std::int64_t* row_counts, const Moments& m) {
    const ptrdiff_t centre = std::min<ptrdiff_t>(m.sx / m.count, width - 1);
    std::int64_t nearest = std::numeric_limits<std::int64_t>::max();
    Pixel best;
    for (ptrdiff_t row = 0; row < height; ++row) {
        if (row_counts[row] == 0) continue;
        const unsigned char* line = blob + row * width;
        std::int64_t across = std::numeric_limits<std::int64_t>::max();
        ptrdiff_t column = -1;
        for (ptrdiff_t c = centre; c >= 0; --c)
            if (line[c]) {
                across = m.sx - m.count * c;
                column = c;
                break;
            }
        for (ptrdiff_t c = centre + 1; c < width; ++c)
            if (line[c]) {
                if (m.count * c - m.sx < across) {  // on a tie the left one, first in order
                    across = m.count * c - m.sx;
                    column = c;
                }
                break;
            }
        const std::int64_t down = m.count * row - m.sy;
        const std::int64_t distance = down * down + across * across;
        if (distance < nearest) {
            nearest = distance;
            best.row = row;
            best.column = column;
        }
    }
    return best;
}

}  // namespace

void measure_tile(const ColorClassTable& classes, const ImageView& bgr, const ImageView& hsi,
                  TileScratch* scratch, TileMeasures* measures) {
    const ptrdiff_t height = bgr.height, width = bgr.width;
    *measures = TileMeasures();
    auto& counted = scratch->counted;
    counted.resize(static_cast<std::size_t>(height * width));
    mark_counted(bgr, counted.data());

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

    const ClassBits bits(classes.classes[measures->dominant]);
    auto& blob = scratch->blob;
    blob.resize(counted.size());
    scratch->row_counts.resize(static_cast<std::size_t>(height));
    Moments moments;
    if (bits.words == 1)
        mark_blob<true>(bits, hsi, counted.data(), blob.data(), scratch->row_counts.data(),
                        &moments);
    else
        mark_blob<false>(bits, hsi, counted.data(), blob.data(), scratch->row_counts.data(),
                         &moments);
    if (moments.count == 0) return;
    measures->has_blob = true;
    const double theta = axis_angle(moments);
    const bool exact = moments.count <= (std::int64_t(1) << 26) / std::max(height, width);
    const Pixel centre =
        exact ? nearest_by_rows(blob.data(), height, width, scratch->row_counts.data(), moments)
              : nearest_by_scan(blob.data(), height, width, moments);
    const double x = static_cast<double>(centre.column), y = static_cast<double>(centre.row);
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
