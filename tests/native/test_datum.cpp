// The Datum record: the class generated from tembrix_io.proto and its wire bytes, the codec's
// own writer and reader checked against it, and the payload copies on every instruction set.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "kernels/datum/decoder.h"
#include "kernels/datum/payload.h"
#include "datum/tembrix_io.pb.h"
#include "kernels/datum/wire.h"
#include "tests/native/check.h"
#include "tests/native/simd_levels.h"

using tembrix_io::Datum;

namespace {

// Each value is cast to char, so values 0x80 to 0xFF become the same raw byte and a wire record
// can be written out one byte at a time.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
}

// The generated class writes known fields in field-number order and then any unknown fields kept
// from parsing. The partial form skips the proto2 check of required fields.
std::string serialized(const Datum& datum) {
    std::string out;
    datum.SerializePartialToString(&out);  // also for records without dimensions
    return out;
}

// What the codec writes for a record, payload included.
std::string written(const tembrix::RecordPlan& plan, const std::string& payload) {
    // The string is sized from plan.size() up front, so the payload must be exactly the bytes the
    // plan counted for it, starting at the slot that write returns.
    std::string out(plan.size(), '\0');
    unsigned char* start = reinterpret_cast<unsigned char*>(&out[0]);
    unsigned char* slot = plan.write(start);
    std::memcpy(slot, payload.data(), payload.size());
    return out;
}

}  // namespace

// Fixes the exact bytes the generated class writes, which the codec's writer and reader below are
// checked against.
TEST(generated_class_writes_the_documented_bytes) {
    Datum datum;
    datum.set_channels(1);
    datum.set_height(1);
    datum.set_width(2);
    datum.set_data(bytes({0x07, 0xC8}));
    // Keys are (field << 3) | wire type. 0x08, 0x10 and 0x18 are varint fields 1 to 3, 0x22 is
    // length-delimited field 4 and 0x28 is varint field 5, so label lands after data even though
    // it is set later.
    CHECK(serialized(datum) == bytes({0x08, 1, 0x10, 1, 0x18, 2, 0x22, 2, 0x07, 0xC8}));
    datum.set_label(3);
    CHECK(serialized(datum) == bytes({0x08, 1, 0x10, 1, 0x18, 2, 0x22, 2, 0x07, 0xC8, 0x28, 3}));

    Datum floats;
    floats.set_channels(1);
    floats.set_height(1);
    floats.set_width(1);
    floats.set_label(-1);
    floats.add_float_data(1.0f);
    // A negative int32 label is sign-extended to 64 bits, so -1 takes ten varint bytes: nine 0xFF,
    // then 0x01. Each float is an unpacked fixed32 field with key 0x35 (field 6, wire type 5), and
    // 1.0f is 00 00 80 3F little-endian.
    CHECK(serialized(floats) ==
          bytes({0x08, 1,    0x10, 1,    0x18, 1,    0x28, 0xFF, 0xFF, 0xFF, 0xFF,
                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x35, 0,    0,    0x80, 0x3F}));
    floats.set_encoded(true);
    // encoded is varint field 7 (key 0x38), the highest field number here, so it is written last
    // and only the last two bytes need checking.
    CHECK(serialized(floats).substr(serialized(floats).size() - 2) == bytes({0x38, 0x01}));

    Datum two;
    two.add_float_data(1.0f);
    two.add_float_data(-2.5f);
    // With no dimensions set nothing else is written, and every float_data element gets its own
    // 0x35 key instead of one packed run.
    CHECK(serialized(two) == bytes({0x35, 0, 0, 0x80, 0x3F, 0x35, 0, 0, 0x20, 0xC0}));

    Datum empty_data;
    // mutable_data() alone marks data as present, so an empty string is still written as key 0x22
    // with length 0.
    empty_data.mutable_data();
    CHECK(serialized(empty_data) == bytes({0x22, 0x00}));
}

TEST(generated_class_reads_by_the_proto2_rules) {
    google::protobuf::LogSilencer quiet;  // incomplete records are parsed on purpose
    Datum datum;
    // Packed float_data, then one unpacked element: all arrive in order.
    const std::string mixed =
        bytes({0x32, 8, 0, 0, 0x80, 0x3F, 0, 0, 0x20, 0xC0, 0x35, 0, 0, 0x40, 0x40});
    // 0x32 is field 6 with wire type 2, a packed run of 8 bytes holding two floats. The parser
    // accepts both encodings of the repeated field and appends values in the order read.
    datum.ParseFromString(mixed);
    CHECK(datum.float_data_size() == 3 && datum.float_data(0) == 1.0f &&
          datum.float_data(1) == -2.5f && datum.float_data(2) == 3.0f);

    // An unknown field first is kept and written after the known ones.
    CHECK(datum.ParseFromString(bytes({0x40, 1, 0x08, 1, 0x10, 1, 0x18, 1})));
    // On re-serialization the varint field 8 moves from the front to after fields 1 to 3.
    CHECK(serialized(datum) == bytes({0x08, 1, 0x10, 1, 0x18, 1, 0x40, 1}));

    // Without height the record is incomplete, but what was read stays.
    const std::string no_height = bytes({0x08, 3, 0x18, 4});
    CHECK(!datum.ParseFromArray(no_height.data(), static_cast<int>(no_height.size())));
    // has_height tells a missing height apart from one read as zero.
    CHECK(datum.channels() == 3 && datum.width() == 4 && !datum.has_height());

    // 0x22 0 is a data field of length zero. Presence is kept even though the bytes are empty, and
    // the codec's has_data is later compared against it.
    CHECK(datum.ParseFromString(bytes({0x08, 1, 0x10, 1, 0x18, 1, 0x22, 0})));
    CHECK(datum.has_data() && datum.data().empty());
}

// Builds random plans, encodes each with both the codec's writer and the generated class, and
// demands identical bytes.
TEST(codec_writer_matches_the_generated_class) {
    std::mt19937 random(11);
    // These values cross varint length limits: 127 fits one byte, 128 and 300 need two, and
    // negatives need ten. INT32_MIN is spelled -2147483647 - 1 because 2147483648 is not an int
    // literal.
    const std::int32_t labels[] = {0, 1, -1, 127, 128, 300, -2147483647 - 1, 2147483647};
    for (int trial = 0; trial < 300; ++trial) {
        tembrix::RecordPlan plan = {};
        // A zero channel count or width gives records with no values, and height reaches 199, so
        // its varint is sometimes two bytes.
        plan.channels = static_cast<std::int32_t>(random() % 5);
        plan.height = static_cast<std::int32_t>(random() % 200);
        plan.width = static_cast<std::int32_t>(random() % 9);
        plan.has_label = random() % 2;
        plan.label = labels[random() % 8];
        plan.floats = random() % 2;
        // Computed in size_t so the product of the three dimensions is not done in int32.
        plan.values = static_cast<std::size_t>(plan.channels) * plan.height * plan.width;

        Datum datum;
        datum.set_channels(plan.channels);
        datum.set_height(plan.height);
        datum.set_width(plan.width);
        std::string payload;
        if (plan.floats) {
            for (std::size_t i = 0; i < plan.values; ++i) {
                // Floats go on the wire as one fixed32 field each, so the payload is key 0x35
                // followed by the value's four bytes, as in the class's unpacked float_data.
                const float value = static_cast<float>(random()) / 7.0f - 1e6f;
                datum.add_float_data(value);
                payload.push_back(0x35);
                payload.append(reinterpret_cast<const char*>(&value), 4);
            }
        } else {
            for (std::size_t i = 0; i < plan.values; ++i)
                payload.push_back(static_cast<char>(random()));
            // For bytes the payload is only the data field's content. Its key and length are
            // counted in the plan's part, as the size check below shows.
            datum.set_data(payload);
        }
        // When has_label is false neither side writes field 5, even though plan.label still holds
        // a value.
        if (plan.has_label) datum.set_label(plan.label);
        // Any difference, whether in a length varint, the label's sign extension or field
        // placement, makes the strings unequal.
        REQUIRE(written(plan, payload) == serialized(datum));
    }
}

TEST(record_size_never_wraps) {
    // The codec refuses a record by its size alone, so a count of values near the size_t range
    // must not wrap to a small size.
    tembrix::RecordPlan plan = {};
    // INT32_MAX needs five varint bytes per dimension, and label -1 needs ten.
    plan.channels = plan.height = plan.width = 2147483647;
    plan.has_label = true;
    plan.label = -1;
    // Each field also has a one-byte key, so 3 × (1 + 5) + (1 + 10) = 29.
    const std::size_t head = 3 * 6 + 11;  // three 5-byte dimensions and a 10-byte label
    plan.floats = true;
    plan.values = 2147483647;
    // Each float costs five bytes: key 0x35 and four value bytes.
    CHECK(plan.size() == head + 5 * plan.values);
    // Here 5 × values exceeds SIZE_MAX, so size() must saturate at SIZE_MAX rather than wrap.
    plan.values = SIZE_MAX / 5 + 1;
    CHECK(plan.size() == SIZE_MAX);
    // SIZE_MAX is a multiple of 5, so five times this is SIZE_MAX - 20, and adding the 29-byte
    // head would pass SIZE_MAX.
    plan.values = SIZE_MAX / 5 - 4;  // fits, but not with the head
    CHECK(plan.size() == SIZE_MAX);
    plan.floats = false;
    plan.values = 2147483647;
    // For bytes, one key byte and a five-byte length varint for 2147483647 come before the values,
    // which take one byte each.
    CHECK(plan.size() == head + 1 + 5 + plan.values);
    plan.values = SIZE_MAX - 10;  // the data field's key and 10-byte length overflow
    CHECK(plan.size() == SIZE_MAX);
    plan.values = SIZE_MAX;
    CHECK(plan.size() == SIZE_MAX);
}

// Runs the codec's reader and the generated class over valid, cut, bit-flipped and random records,
// and compares what each reports.
TEST(codec_reader_matches_the_generated_class) {
    std::mt19937 random(5);
    std::vector<std::string> records;
    for (int trial = 0; trial < 200; ++trial) {
        Datum datum;
        // Every 17th trial subtracts one, so channels can be -1 and encode as a ten-byte varint.
        datum.set_channels(static_cast<std::int32_t>(random() % 4) - (trial % 17 == 0));
        datum.set_height(static_cast<std::int32_t>(random() % 6));
        // Width is left out whenever trial is a multiple of 13, including trial 0. This gives
        // incomplete records that the partial parse still accepts.
        if (trial % 13) datum.set_width(static_cast<std::int32_t>(random() % 6));
        if (trial % 3 == 0) datum.set_data(std::string(random() % 40, 'x'));
        // Zero to four floats, counting down from i, each written as an unpacked field.
        for (int i = random() % 5; i > 0; --i) datum.add_float_data(static_cast<float>(i));
        if (trial % 2) datum.set_label(static_cast<std::int32_t>(random()));
        if (trial % 7 == 0) datum.set_encoded(true);
        std::string record = serialized(datum);
        // Appends a packed run of one float after any unpacked ones, a mix the class reads as a
        // single list.
        if (trial % 5 == 0) record += bytes({0x32, 4, 0, 0, 0x80, 0x3F});         // packed
        // Length-delimited field 9 holding "hi", and varint field 10 with value 150 (0x96 0x01).
        if (trial % 4 == 0) record += bytes({0x4A, 2, 'h', 'i', 0x50, 0x96, 1});  // unknown
        // 0x5B and 0x5C start and end a group of field 11 around an inner varint field 1, a wire
        // type both readers must handle alike.
        if (trial % 9 == 0) record += bytes({0x5B, 0x08, 1, 0x5C});               // a group
        records.push_back(record);
        // Damaged copies: cut short, or a byte changed.
        records.push_back(record.substr(0, random() % (record.size() + 1)));
        if (!record.empty()) {
            std::string flipped = record;
            flipped[random() % flipped.size()] ^= static_cast<char>(1 << (random() % 8));
            records.push_back(flipped);
        }
        std::string garbage(random() % 24, '\0');
        for (char& c : garbage) c = static_cast<char>(random());
        records.push_back(garbage);
    }
    int compared = 0;
    for (const std::string& record : records) {
        Datum datum;
        // The partial parse: an incomplete record counts as read, only malformed bytes fail.
        const bool runtime_ok =
            datum.ParsePartialFromArray(record.data(), static_cast<int>(record.size()));
        tembrix::ParsedRecord parsed;
        const auto* start = reinterpret_cast<const unsigned char*>(record.data());
        const bool ours_ok = tembrix::parse_record(start, record.size(), &parsed);
        // When either parser fails only the verdicts are compared. Fields are compared only when
        // both succeed.
        if (!runtime_ok || !ours_ok) {
            CHECK(runtime_ok == ours_ok);  // both see the same fault
            continue;
        }
        ++compared;
        // Fields absent from the record must come out as the same defaults on both sides.
        CHECK(parsed.channels == datum.channels() && parsed.height == datum.height() &&
              parsed.width == datum.width());
        CHECK(parsed.has_label == datum.has_label() && parsed.label == datum.label());
        CHECK(parsed.has_data == datum.has_data());
        // The data bytes are rebuilt from parsed.data and data_size and must equal the class's
        // string, the empty case included.
        CHECK(std::string(reinterpret_cast<const char*>(parsed.data), parsed.data_size) ==
              datum.data());
        // REQUIRE, because the loop below indexes datum.float_data by the parser's count.
        REQUIRE(parsed.float_values == static_cast<std::size_t>(datum.float_data_size()));
        std::vector<float> values(parsed.float_values);
        // A single row of float_values floats: channels and height are 1, both steps are 0 and the
        // column step is 4, so the runs land contiguously in read order.
        tembrix::ImageView all = {reinterpret_cast<char*>(values.data()),
                                  1,
                                  1,
                                  static_cast<std::ptrdiff_t>(values.size()),
                                  0,
                                  0,
                                  4};
        // Scattering all of float_runs into the row must rebuild float_data in order, packed and
        // unpacked values alike.
        tembrix::scatter_floats(parsed.float_runs.data(), parsed.float_runs.size(), all);
        for (std::size_t i = 0; i < values.size(); ++i)
            CHECK(values[i] == datum.float_data(static_cast<int>(i)));
    }
    // Each trial adds three or four records, so more than 200 of the 600 to 800 must parse on both
    // sides for the field checks to mean something.
    CHECK(compared > 200);
}

TEST(payload_copies_agree_on_every_instruction_set) {
    std::mt19937 random(3);
    // The generator is shared and not reseeded, so each level sees different shapes.
    on_every_simd_level([&] {
        for (int trial = 0; trial < 200; ++trial) {
            const std::ptrdiff_t height = 1 + random() % 5, width = random() % 70;
            const std::ptrdiff_t pad = random() % 7;  // bytes after each row
            // Each row is 3 bytes per pixel plus pad. With pad 0 rows touch; otherwise there are
            // gaps between them.
            const std::ptrdiff_t row = 3 * width + pad;
            std::vector<char> image(height * row + 1);
            for (char& value : image) value = static_cast<char>(random());
            // Interleaved 3-channel bytes: channel step 1, row step row, column step 3.
            tembrix::ImageView view = {image.data(), 3, height, width, 1, row, 3};
            std::vector<unsigned char> fast(view.count()), slow(view.count());
            tembrix::gather_bytes(view, fast.data());
            tembrix::reference::gather_bytes(view, slow.data());
            REQUIRE(fast == slow);

            // Both outputs start zeroed, so any byte either version writes outside the pixels
            // shows up as a difference.
            std::vector<char> joined(image.size(), 0), expected(image.size(), 0);
            tembrix::ImageView out = view, reference_out = view;
            out.data = joined.data();
            reference_out.data = expected.data();
            tembrix::scatter_bytes(slow.data(), out);
            tembrix::reference::scatter_bytes(slow.data(), reference_out);
            REQUIRE(joined == expected);  // the padding between rows stays untouched too
        }
    });
    // Once every level has run, the active level must be back at the best one available.
    CHECK(tembrix::simd_level() == tembrix::best_simd_level());
}

TEST(float_copies_agree_with_the_reference_on_every_instruction_set) {
    std::mt19937 random(13);
    on_every_simd_level([&] {
        for (int trial = 0; trial < 300; ++trial) {
            const std::ptrdiff_t channels = 1 + random() % 4, height = 1 + random() % 4;
            const std::ptrdiff_t width = random() % 600;
            // Interleaved, planar, or with a gap after each pixel.
            const int layout = random() % 3;
            // Layout 2 leaves 4 unused bytes after each pixel's channels.
            const std::ptrdiff_t pixel = layout == 2 ? 4 * channels + 4 : 4 * channels;
            // Sized above the furthest byte any of the three layouts reaches.
            std::vector<char> image(channels * height * (width + 1) * (pixel + 4) + 8);
            for (char& value : image) value = static_cast<char>(random());
            // Interleaved: channels are 4 bytes apart inside a pixel, pixels are pixel bytes apart
            // and rows are width × pixel bytes apart.
            tembrix::ImageView view = {image.data(),  channels, height, width, 4,
                                       width * pixel, pixel};
            if (layout == 1)
                view = {image.data(), channels, height, width, height * width * 4, width * 4, 4};
            // The fields written, then read back into a fresh copy of the layout.
            std::vector<unsigned char> fields(view.count() * 5);
            tembrix::gather_float_fields(view, fields.data());
            for (std::size_t i = 0; i < view.count(); ++i) REQUIRE(fields[5 * i] == 0x35);
            std::vector<char> fast(image.size(), 0), slow(image.size(), 0);
            tembrix::ImageView fast_view = view, slow_view = view;
            fast_view.data = fast.data();
            slow_view.data = slow.data();
            // The run starts past the first key, holds count values and steps 5 bytes, so it
            // addresses only the value bytes.
            const tembrix::FloatRun run = {fields.data() + 1, view.count(), 5};
            tembrix::scatter_floats(&run, 1, fast_view);
            tembrix::reference::scatter_floats(&run, 1, slow_view);
            // Bytes outside the pixels stay zero in both buffers, so layout 2's gaps are checked
            // as well.
            REQUIRE(fast == slow);
            // Every value went through unchanged.
            const std::vector<char>& again = fast;
            for (std::ptrdiff_t c = 0; c < channels; ++c)
                for (std::ptrdiff_t h = 0; h < height; ++h)
                    for (std::ptrdiff_t w = 0; w < width; ++w) {
                        const std::ptrdiff_t at =
                            c * view.channel_step + h * view.row_step + w * view.column_step;
                        // Each value's 4 bytes at its offset must match the source, so gather then
                        // scatter keeps the random bit patterns exactly.
                        REQUIRE(std::memcmp(image.data() + at, again.data() + at, 4) == 0);
                    }
        }
    });
}

TEST(payload_copies_follow_any_strides) {
    // A 2 x 3 x 2 image stored with negative and odd steps, read back in planar order.
    std::vector<char> store(64);
    // Each byte holds its own index, so a value read equals its offset from store.
    for (std::size_t i = 0; i < store.size(); ++i) store[i] = static_cast<char>(i);
    // Base offset 40 with channel step -1, row step -11 and column step 5 keeps every offset
    // between 17 and 45, inside the 64 bytes.
    tembrix::ImageView view = {store.data() + 40, 2, 3, 2, -1, -11, 5};
    std::vector<unsigned char> planar(view.count());
    tembrix::gather_bytes(view, planar.data());
    std::size_t i = 0;
    for (int c = 0; c < 2; ++c)
        for (int h = 0; h < 3; ++h)
            for (int w = 0; w < 2; ++w) CHECK(planar[i++] == 40 - c - 11 * h + 5 * w);
}

namespace {

// A float32 image of a record's dimensions, interleaved or planar as datum_deserialize lays it
// out, and its view.
struct FloatImage {
    // sink is declared first, so it is constructed before bytes binds to its pixels.
    tembrix::BufferSink sink;
    tembrix::ImageView view;
    std::vector<char>& bytes;

    // view starts zeroed and is handed to make_image along with the float payload type and the
    // record's dimensions.
    FloatImage(const tembrix::ParsedRecord& record, bool interleaved)
        : sink(interleaved), view(), bytes(sink.pixels) {
        sink.make_image(tembrix::PayloadType::floats, record.channels, record.height, record.width,
                        &view);
    }
};

}  // namespace

// Checks that scatter_float_fields reports a wrong key at any position while still copying the
// values.
TEST(float_field_reads_notice_every_wrong_key) {
    std::mt19937 random(17);
    on_every_simd_level([&] {
        // Interleaved 3-channel rows (one long row), planar, and a 2-channel interleaved image.
        const std::ptrdiff_t shapes[][3] = {{3, 3, 37}, {3, 1, 70}, {1, 2, 45}, {2, 3, 20}};
        for (const auto& shape : shapes)
            for (const bool interleaved : {true, false}) {
                tembrix::ParsedRecord dims;
                dims.channels = static_cast<std::int32_t>(shape[0]);
                dims.height = static_cast<std::int32_t>(shape[1]);
                dims.width = static_cast<std::int32_t>(shape[2]);
                // Source and target share shape and layout, so a successful round trip makes their
                // bytes equal.
                FloatImage source(dims, interleaved), target(dims, interleaved);
                for (char& byte : source.bytes) byte = static_cast<char>(random());
                std::vector<unsigned char> fields(5 * source.view.count());
                tembrix::gather_float_fields(source.view, fields.data());
                // The gathered fields carry correct keys, so this round trip must succeed.
                REQUIRE(tembrix::scatter_float_fields(fields.data(), target.view));
                REQUIRE(target.bytes == source.bytes);
                for (std::size_t i = 0; i < source.view.count(); ++i) {
                    // 0x4D is field 9 with wire type 5, five bytes like a float field, so only the
                    // key shows the damage.
                    fields[5 * i] = 0x4D;  // another field of the same size
                    REQUIRE(!tembrix::scatter_float_fields(fields.data(), target.view));
                    REQUIRE(target.bytes == source.bytes);  // the values came all the same
                    // Restores the key so the next position is tested with exactly one wrong key.
                    fields[5 * i] = 0x35;
                }
            }
    });
}

TEST(a_float_run_taken_on_trust_reads_as_the_whole_record_does) {
    // Float records as the codec writes them, then damaged in the ways that break the trust:
    // a key of another field, more float data, other dimensions, other data after the run.
    std::mt19937 random(23);
    int quick = 0, declined = 0;
    on_every_simd_level([&] {
        for (int trial = 0; trial < 400; ++trial) {
            tembrix::RecordPlan plan = {};
            plan.channels = static_cast<std::int32_t>(1 + random() % 4);
            plan.height = static_cast<std::int32_t>(1 + random() % 4);
            plan.width = static_cast<std::int32_t>(1 + random() % 40);
            plan.has_label = random() % 2;
            plan.label = static_cast<std::int32_t>(random());
            plan.floats = true;
            plan.values = static_cast<std::size_t>(plan.channels) * plan.height * plan.width;
            std::string payload;
            for (std::size_t i = 0; i < plan.values; ++i) {
                payload.push_back(0x35);
                for (int b = 0; b < 4; ++b) payload.push_back(static_cast<char>(random()));
            }
            std::string record = written(plan, payload);
            // Taken as the offset of the first float field, which case 1 uses to find each key.
            const std::size_t run = record.size() - payload.size();
            switch (trial % 7) {
                // Replaces one value's key with field 9's fixed32 key.
                case 1: record[run + 5 * (random() % plan.values)] = 0x4D; break;
                // One extra float leaves more values than the dimensions hold.
                case 2: record += bytes({0x35, 1, 2, 3, 4}); break;
                // 0x10 is height and 0x18 is width, so height is repeated with the width's value
                // and width with the height's. The count still fits but the shape differs.
                case 3: record += bytes({0x10, plan.width, 0x18, plan.height}); break;  // same size
                // Width becomes 1, which changes the value count unless width already was 1.
                case 4: record += bytes({0x18, 1}); break;
                case 5: record += bytes({0x22, 1, 9}); break;
                // Cuts at least one byte, possibly everything.
                case 6: record.resize(random() % record.size()); break;
                default: break;
            }
            const bool interleaved = random() % 2;
            const auto* start = reinterpret_cast<const unsigned char*>(record.data());

            tembrix::BufferSink fast(interleaved), slow(interleaved);
            const tembrix::DecodedRecord quick_read =
                tembrix::decode_record(start, record.size(), fast);
            const tembrix::DecodedRecord field_by_field =
                tembrix::decode_record(start, record.size(), slow, /*quick=*/false);
            (quick_read.quick ? quick : declined) += 1;
            // Both paths must reach the same status, including on damaged and cut records.
            REQUIRE(quick_read.status == field_by_field.status);
            // With quick off, the trusted path must never be reported.
            REQUIRE(!field_by_field.quick);
            if (quick_read.status != tembrix::DecodeStatus::ok) continue;
            REQUIRE(fast.type == slow.type && fast.channels == slow.channels &&
                    fast.height == slow.height && fast.width == slow.width);
            REQUIRE(quick_read.has_label == field_by_field.has_label &&
                    quick_read.label == field_by_field.label);
            // The decoded pixels must match byte for byte, whichever path was used.
            REQUIRE(fast.pixels == slow.pixels);
            if (quick_read.quick) {  // the run was the whole payload: as the reference copies it
                tembrix::ParsedRecord whole;
                tembrix::parse_record(start, record.size(), &whole);
                FloatImage reference(whole, interleaved);
                tembrix::reference::scatter_floats(whole.float_runs.data(), whole.float_runs.size(),
                                                   reference.view);
                REQUIRE(reference.bytes == fast.pixels);
            }
        }
    });
    // The counts add up over every level's trials, and both paths must each occur more than 400
    // times, so neither goes untested.
    CHECK(quick > 400 && declined > 400);
}
