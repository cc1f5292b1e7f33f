// The analysis of a tile: a class table of any doubles (NaN, infinities, bounds far outside a
// byte) built through the table functions, a BGR tile of any bytes and size, its HSI from the
// kernel, on any instruction set the processor has. Every tile must be measured without a read
// outside its pixels (they end with their buffer's last byte) and with finite results.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/input.h"
#include "kernels/imaging/hsi.h"
#include "kernels/simd.h"
#include "kernels/tiles/tile_analysis.h"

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
    tembrix::color_class_table_free(&table);
    return 0;
}
