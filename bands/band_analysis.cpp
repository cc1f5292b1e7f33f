/*
 * Cuts a BGR image into tiles of `size` pixels, measures each, and stores each as a labelled,
 * compressed record. For each row of tiles, the whole strip is converted to HSI once into a reused
 * buffer. Each tile then takes matching windows of the BGR image and of that strip. One compressor
 * and one scratch serve every tile.
 */
#include "bands/band_analysis.h"

#include <algorithm>
#include <cstdint>

#include "bands/record_compressor.h"
#include "kernels/datum/payload.h"
#include "kernels/datum/wire.h"
#include "kernels/imaging/hsi.h"

namespace tembrix {
namespace {

// The view shares the parent's strides, so it points into the same memory without copying.
ImageView window(const ImageView& image, std::ptrdiff_t row, std::ptrdiff_t column,
                 std::ptrdiff_t height, std::ptrdiff_t width) {
    return {image.at(row, column), image.channels, height, width,
            image.channel_step, image.row_step, image.column_step};
}

}  // namespace

void analyse_band(const ColorClassTable& classes, const ImageView& bgr, std::ptrdiff_t size,
                  int level, std::optional<std::int32_t> label, std::vector<BandTile>* tiles) {
    // A row of tiles' HSI at a time, converted along whole rows of the image, in a buffer
    // kept from one row of tiles to the next.
    std::vector<unsigned char> hsi_pixels(
        static_cast<std::size_t>(std::min(size, bgr.height) * bgr.width * 3));
    RecordCompressor compressor(level);
    TileScratch scratch;
    for (std::ptrdiff_t row = 0; row < bgr.height; row += size) {
        // The last row of tiles is short: a height of 100 with a size of 64 gives rows 0 and 64,
        // of heights 64 and 36.
        const std::ptrdiff_t height = std::min(size, bgr.height - row);
        // The strip is tightly packed, interleaved HSI that always starts at the buffer's start,
        // so each tile's window on it uses row 0.
        const ImageView strip = {reinterpret_cast<char*>(hsi_pixels.data()), 3, height,
                                 bgr.width, 1, bgr.width * 3, 3};
        bgr_to_hsi(window(bgr, row, 0, height, bgr.width), strip);
        for (std::ptrdiff_t column = 0; column < bgr.width; column += size) {
            BandTile tile;
            tile.row = row;
            tile.column = column;
            tile.height = height;
            tile.width = std::min(size, bgr.width - column);
            const ImageView pixels = window(bgr, row, column, tile.height, tile.width);
            const ImageView hsi = window(strip, 0, column, tile.height, tile.width);
            measure_tile(classes, pixels, hsi, &scratch, &tile.measures);
            // The caller's label, when given, replaces the tile's dominant class.
            const RecordPlan plan = {3, static_cast<std::int32_t>(tile.height),
                                     static_cast<std::int32_t>(tile.width), true,
                                     label.value_or(tile.measures.dominant), false,
                                     pixels.count()};
            tile.record.resize(plan.size());
            // gather_bytes fills the record from the position that plan.write returns.
            gather_bytes(pixels, plan.write(tile.record.data()));
            compressor.compress(&tile.record);
            tiles->push_back(std::move(tile));
        }
    }
}

}  // namespace tembrix
