#include "kernels/tiles/tile_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/imaging/mask_walks.h"
#include "kernels/datum/payload.h"
#include "kernels/simd.h"

namespace tembrix {
namespace {

using std::ptrdiff_t;

// A box's bound as Python's int() makes it (truncated toward zero), the lower one raised to 0,
// the upper one lowered to 255; a NaN bound rejects nothing.
int whole_bound(double value, bool lower) {
    if (std::isnan(value)) return lower ? 0 : 255;
    const double whole = std::trunc(value);
    return lower ? static_cast<int>(std::min(std::max(whole, 0.0), 256.0))
                 : static_cast<int>(std::max(std::min(whole, 255.0), -1.0));
}

// A tile's three channels as planes of bytes, rows `width` bytes apart, in `buffer`.
struct Planes {
    const std::uint8_t* channel[3];
};

Planes planes_of(const ImageView& image, std::vector<unsigned char>* buffer) {
    const ptrdiff_t size = image.height * image.width;
    buffer->resize(static_cast<std::size_t>(3 * size));
    gather_bytes(image, buffer->data());  // as a record's payload holds them
    return {{buffer->data(), buffer->data() + size, buffer->data() + 2 * size}};
}

// 1 where no channel of a pixel is at 255.
void mark_counted(const Planes& bgr, ptrdiff_t size, unsigned char* counted) {
    const std::uint8_t *b = bgr.channel[0], *g = bgr.channel[1], *r = bgr.channel[2];
    for (ptrdiff_t i = 0; i < size; ++i)
        counted[i] = (b[i] != 255) & (g[i] != 255) & (r[i] != 255);
}

// A box's byte ranges per channel; boxes that hold no byte value are left out.
struct ByteBox {
    std::uint8_t low[3], high[3];
};

std::vector<ByteBox> byte_boxes(const ColorClass& color_class) {
    std::vector<ByteBox> boxes;
    for (std::uint32_t b = 0; b < color_class.box_count; ++b) {
        ByteBox box;
        bool empty = false;
        for (int channel = 0; channel < 3; ++channel) {
            const int low = whole_bound(color_class.boxes[b].lower[channel], true);
            const int high = whole_bound(color_class.boxes[b].upper[channel], false);
            empty = empty || low > high;
            box.low[channel] = static_cast<std::uint8_t>(std::min(low, 255));
            box.high[channel] = static_cast<std::uint8_t>(std::max(high, 0));
        }
        if (!empty) boxes.push_back(box);
    }
    return boxes;
}

// The blob's moments, sums over its pixels of powers of row and column, as whole numbers.
struct Moments {
    std::int64_t count = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
};

// A row's share of the moments: its pixel count and the sums of column and column squared.
// Accumulated in `Sum`, which must hold width^3 / 3: 32 bits take rows of up to 1024 pixels,
// with one step doing several pixels.
template <class Sum>
TEMBRIX_ALWAYS_INLINE void row_moments(const unsigned char* in, ptrdiff_t width, std::int64_t* n,
                                       std::int64_t* s1, std::int64_t* s2) {
    Sum count = 0, sum = 0, squares = 0;
    for (ptrdiff_t column = 0; column < width; ++column) {
        const Sum all = -static_cast<Sum>(in[column]);  // every bit, or none
        count += in[column];
        sum += all & static_cast<Sum>(column);
        squares += all & static_cast<Sum>(column * column);
    }
    *n = count;
    *s1 = sum;
    *s2 = squares;
}

// Marks the blob (counted pixels in a box of the class) a row at a time, box after box across
// the row so that each step takes many pixels, and sums its moments; a row's pixel count goes
// to row_counts. Built for any x86-64 processor and for AVX2 (kMarkBlob), whose steps take
// twice the pixels.
TEMBRIX_ALWAYS_INLINE void mark_blob_rows(
    const std::vector<ByteBox>& boxes, const Planes& hsi, ptrdiff_t height, ptrdiff_t width,
    const unsigned char* counted, unsigned char* blob, std::int64_t* row_counts, Moments* m) {
    for (ptrdiff_t row = 0; row < height; ++row) {
        const ptrdiff_t first = row * width;
        const std::uint8_t *h = hsi.channel[0] + first, *s = hsi.channel[1] + first,
                           *v = hsi.channel[2] + first;
        unsigned char* out = blob + first;
        std::fill(out, out + width, 0);
        for (const ByteBox& box : boxes)
            for (ptrdiff_t column = 0; column < width; ++column)
                out[column] |= (h[column] >= box.low[0]) & (h[column] <= box.high[0]) &
                               (s[column] >= box.low[1]) & (s[column] <= box.high[1]) &
                               (v[column] >= box.low[2]) & (v[column] <= box.high[2]);
        for (ptrdiff_t column = 0; column < width; ++column) out[column] &= counted[first + column];
        std::int64_t n, s1, s2;
        if (width <= 1024)
            row_moments<std::uint32_t>(out, width, &n, &s1, &s2);
        else
            row_moments<std::uint64_t>(out, width, &n, &s1, &s2);
        row_counts[row] = n;
        m->count += n;
        m->sx += s1;
        m->sxx += s2;
        m->sy += row * n;
        m->sxy += row * s1;
        m->syy += row * row * n;
    }
}

void mark_blob_portable(const std::vector<ByteBox>& boxes, const Planes& hsi,
                        ptrdiff_t height, ptrdiff_t width, const unsigned char* counted,
                        unsigned char* blob, std::int64_t* row_counts, Moments* m) {
    mark_blob_rows(boxes, hsi, height, width, counted, blob, row_counts, m);
}

TEMBRIX_AVX2 void mark_blob_avx2(const std::vector<ByteBox>& boxes, const Planes& hsi,
                                 ptrdiff_t height, ptrdiff_t width, const unsigned char* counted,
                                 unsigned char* blob, std::int64_t* row_counts, Moments* m) {
    mark_blob_rows(boxes, hsi, height, width, counted, blob, row_counts, m);
}

using MarkBlob = void (*)(const std::vector<ByteBox>&, const Planes&, ptrdiff_t, ptrdiff_t,
                          const unsigned char*, unsigned char*, std::int64_t*, Moments*);
constexpr MarkBlob kMarkBlob[kSimdLevels] = {mark_blob_portable, mark_blob_portable,
                                             mark_blob_avx2, mark_blob_avx2};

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
    mark_counted(planes_of(bgr, &scratch->planes), height * width, counted.data());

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

    auto& blob = scratch->blob;
    blob.resize(counted.size());
    scratch->row_counts.resize(static_cast<std::size_t>(height));
    Moments moments;
    for_simd_level(kMarkBlob)(byte_boxes(classes.classes[measures->dominant]),
                              planes_of(hsi, &scratch->planes), height, width, counted.data(),
                              blob.data(), scratch->row_counts.data(), &moments);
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
