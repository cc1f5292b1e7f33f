// The pixel kernels over random shapes and steps (negative ones included) within one buffer, on
// an instruction set chosen by the input: the Datum payload copies, BGR to HSI against its
// reference, and the mask walks from random centres at random angles.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernels/datum/payload.h"
#include "fuzz/input.h"
#include "kernels/imaging/hsi.h"
#include "kernels/imaging/mask_walks.h"
#include "kernels/simd.h"

namespace {

// A view of `channels` x `height` x `width` values of `item` bytes placed somewhere inside
// `store` with steps chosen by the input, each extreme kept within the buffer.
tembrix::ImageView random_view(FuzzInput& in, std::vector<char>& store, std::ptrdiff_t channels,
                               std::ptrdiff_t item, std::ptrdiff_t max_width = 40) {
    const std::ptrdiff_t height = in.between(0, 9), width = in.between(0, max_width);
    std::ptrdiff_t steps[3];
    for (std::ptrdiff_t& step : steps) step = item * in.between(-4 * channels, 4 * channels);
    if (in.below(2)) {  // the usual interleaved layout
        steps[0] = item;
        steps[2] = channels * item;
        steps[1] = width * steps[2];
    }
    const std::ptrdiff_t counts[3] = {channels, height, width};
    std::ptrdiff_t low = 0, high = 0;
    for (int axis = 0; axis < 3; ++axis) {
        const std::ptrdiff_t reach = (counts[axis] > 0 ? counts[axis] - 1 : 0) * steps[axis];
        (reach < 0 ? low : high) += reach;
    }
    store.assign(high - low + item, 0);
    for (char& value : store) value = in.take<char>();
    return {store.data() - low, channels, height, width, steps[0], steps[1], steps[2]};
}

void payload_copies(FuzzInput& in) {
    std::vector<char> store;
    const tembrix::ImageView view = random_view(in, store, in.between(0, 4), 1);
    std::vector<unsigned char> planar(view.count()), again(view.count());
    tembrix::gather_bytes(view, planar.data());
    tembrix::reference::gather_bytes(view, again.data());
    if (planar != again) std::abort();
    tembrix::scatter_bytes(planar.data(), view);
    std::vector<char> float_store;
    const tembrix::ImageView floats = random_view(in, float_store, in.between(0, 3), 4);
    std::vector<unsigned char> fields(floats.count() * 5);
    tembrix::gather_float_fields(floats, fields.data());
    if (fields.empty()) return;
    const tembrix::FloatRun run = {fields.data() + 1, floats.count(), 5};
    tembrix::scatter_floats(&run, 1, floats);
}

void hsi(FuzzInput& in) {
    std::vector<char> store;
    // Wide enough for whole steps of 64 pixels and the tails after them.
    const tembrix::ImageView bgr = random_view(in, store, 3, 1, 200);
    std::vector<char> fast(3 * bgr.height * bgr.width + 1), slow(fast.size());
    const tembrix::ImageView out_fast = {fast.data(),   3, bgr.height, bgr.width, 1,
                                         3 * bgr.width, 3};
    tembrix::ImageView out_slow = out_fast;
    out_slow.data = slow.data();
    tembrix::bgr_to_hsi(bgr, out_fast);
    tembrix::reference::bgr_to_hsi(bgr, out_slow);
    if (fast != slow) std::abort();
}

void walks(FuzzInput& in) {
    std::vector<char> store;
    const tembrix::ImageView view = random_view(in, store, 1, 1);
    if (view.height == 0) return;
    const tembrix::MaskGrid mask = {
        reinterpret_cast<const unsigned char*>(view.data), static_cast<std::int32_t>(view.height),
        static_cast<std::int32_t>(view.width), view.row_step, view.column_step};
    // The bindings refuse a centre whose rounded row lies outside the mask.
    const double y = static_cast<double>(in.below(view.height)) + in.between(-49, 49) / 100.0;
    const double x = in.take<float>();
    const double theta = in.take<float>();
    const int direction = in.below(2) ? 1 : -1;
    tembrix::mask_ray_length(mask, direction, x, y, theta);
    tembrix::mask_ortho_scan(mask, direction, x, y, theta);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    tembrix::force_simd_level(static_cast<tembrix::SimdLevel>(in.below(4)));
    switch (in.below(3)) {
        case 0: payload_copies(in); break;
        case 1: hsi(in); break;
        default: walks(in); break;
    }
    return 0;
}
