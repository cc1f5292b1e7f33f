// The analysis of a tile and of a band: a class table of any doubles (NaN, infinities, bounds
// far outside a byte) built through the table functions, a BGR image of any bytes and size, its
// HSI from the kernel, on any instruction set the processor has. The image must be measured as
// one tile without a read outside its pixels (they end with their buffer's last byte) and with
// finite results; cut into tiles of any size, each tile's record, compressed at any level, must
// inflate to the tile's pixels and be measured as the tile alone is.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "bands/band_analysis.h"
#include "bands/record_compressor.h"
#include "fuzz/input.h"
#include "kernels/datum/payload.h"
#include "kernels/datum/wire.h"
#include "kernels/imaging/hsi.h"
#include "kernels/simd.h"
#include "kernels/tiles/tile_analysis.h"

namespace {

// The tile's record as it is before compression.
std::vector<unsigned char> bare_record(const tembrix::ImageView& pixels, int label) {
    const tembrix::RecordPlan plan = {3, static_cast<std::int32_t>(pixels.height),
                                      static_cast<std::int32_t>(pixels.width), true, label,
                                      false, pixels.count()};
    std::vector<unsigned char> record(plan.size());
    tembrix::gather_bytes(pixels, plan.write(record.data()));
    return record;
}

bool same_measures(const tembrix::TileMeasures& a, const tembrix::TileMeasures& b) {
    if (a.fractions.size() != b.fractions.size()) return false;
    for (std::size_t j = 0; j < a.fractions.size(); ++j)
        if (std::memcmp(&a.fractions[j], &b.fractions[j], sizeof(double)) != 0) return false;
    return a.dominant == b.dominant && a.has_blob == b.has_blob &&
           a.min_radius == b.min_radius && a.chord_width == b.chord_width;
}

void check_band(const tembrix::ColorClassTable& table, const tembrix::ImageView& bgr,
                FuzzInput* in) {
    const std::ptrdiff_t size = in->between(1, 50);
    const int level = static_cast<int>(in->below(tembrix::kMaxRecordLevel + 1));
    // Half the bands carry a label of their own, as the tool's user labels do.
    std::optional<std::int32_t> label;
    if (in->below(2)) label = static_cast<std::int32_t>(in->below(UINT32_MAX));
    std::vector<tembrix::BandTile> tiles;
    tembrix::analyse_band(table, bgr, size, level, label, &tiles);
    std::vector<char> hsi(static_cast<std::size_t>(size * size * 3));
    tembrix::TileScratch scratch;
    for (const tembrix::BandTile& tile : tiles) {
        const tembrix::ImageView pixels = {bgr.at(tile.row, tile.column), 3, tile.height,
                                           tile.width, 1, bgr.row_step, 3};
        const std::vector<unsigned char> bare = bare_record(pixels, label.value_or(tile.measures.dominant));
        std::vector<unsigned char> inflated(bare.size() + 1);
        uLongf inflated_size = static_cast<uLongf>(inflated.size());
        if (level == 0) {
            if (tile.record != bare) std::abort();
        } else if (uncompress(inflated.data(), &inflated_size, tile.record.data(),
                              static_cast<uLong>(tile.record.size())) != Z_OK ||
                   inflated_size != bare.size() ||
                   std::memcmp(inflated.data(), bare.data(), bare.size()) != 0) {
            std::abort();
        }
        const tembrix::ImageView tile_hsi = {hsi.data(), 3, tile.height, tile.width, 1,
                                             tile.width * 3, 3};
        tembrix::bgr_to_hsi(pixels, tile_hsi);
        tembrix::TileMeasures alone;
        tembrix::measure_tile(table, pixels, tile_hsi, &scratch, &alone);
        if (!same_measures(alone, tile.measures)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    tembrix::force_simd_level(static_cast<tembrix::SimdLevel>(in.below(4)));
    const std::uint32_t class_count = 1 + in.below(6);
    tembrix::ColorClassTable* table = tembrix::color_class_table_new(class_count, 3);
    if (!table) return 0;
    for (std::uint32_t j = 0; j < class_count; ++j) {
        if (!tembrix::color_class_set_boxes(table, j, 1 + in.below(70))) {
            tembrix::color_class_table_free(&table);
            return 0;
        }
        for (std::uint32_t b = 0; b < table->classes[j].box_count; ++b)
            for (std::uint32_t k = 0; k < 3; ++k) {
                const bool bytes = in.below(2);  // mostly bounds a byte can meet
                table->classes[j].boxes[b].lower[k] =
                    bytes ? static_cast<double>(in.take<std::uint8_t>()) : in.take<double>();
                table->classes[j].boxes[b].upper[k] =
                    bytes ? static_cast<double>(in.take<std::uint8_t>()) : in.take<double>();
            }
    }
    const std::ptrdiff_t height = in.between(1, 48), width = in.between(1, 48);
    std::vector<char> bgr(static_cast<std::size_t>(height * width * 3));
    for (char& byte : bgr) byte = static_cast<char>(in.take<std::uint8_t>());
    std::vector<char> hsi(bgr.size());
    const tembrix::ImageView bgr_view = {bgr.data(), 3, height, width, 1, width * 3, 3};
    const tembrix::ImageView hsi_view = {hsi.data(), 3, height, width, 1, width * 3, 3};
    tembrix::bgr_to_hsi(bgr_view, hsi_view);

    tembrix::TileScratch scratch;
    tembrix::TileMeasures measures;
    tembrix::measure_tile(*table, bgr_view, hsi_view, &scratch, &measures);
    if (measures.fractions.size() != class_count + 1) std::abort();
    if (measures.dominant >= 0) {
        double sum = 0.0;
        for (double fraction : measures.fractions) sum += fraction;
        if (std::fabs(sum - 1.0) > 1e-9 || measures.dominant >= static_cast<int>(class_count))
            std::abort();
    }
    if (measures.has_blob &&
        (!std::isfinite(measures.min_radius) || !std::isfinite(measures.chord_width)))
        std::abort();
    check_band(*table, bgr_view, &in);
    tembrix::color_class_table_free(&table);
    return 0;
}
