"""Tiles stored as image files inside Datum records (tembrix.dataset.encoding): the records'
bytes against the protobuf runtime, round trips through every encoding, and records that
must be refused."""
import io
import zlib

import numpy
import pytest

PIL = pytest.importorskip("PIL")
from PIL import Image, features  # noqa: E402

import tembrix.core as core  # noqa: E402
from tembrix.dataset import encoding  # noqa: E402
from tembrix.dataset.encoding import decode_record, encode_tile, record_fields  # noqa: E402

WEBP = features.check("webp")
needs_webp = pytest.mark.skipif(not WEBP, reason="this Pillow cannot write WebP")

# encoding, quality, lossless
ENCODINGS = [
    ("png", None, True),
    pytest.param("webp", None, True, marks=needs_webp, id="webp-lossless"),
    pytest.param("webp", 90, False, marks=needs_webp, id="webp-q90"),
    pytest.param("jpeg", None, False, id="jpeg-default"),
    pytest.param("jpeg", 75, False, id="jpeg-q75"),
]


def photo(height, width, seed=0):
    """A BGR image that encodes like a photograph: gradients, a bright disc and mild noise."""
    rng = numpy.random.RandomState(seed)
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float32)
    planes = [40 + 150 * x / width, 60 + 120 * y / height, 200 - 100 * (x + y) / (width + height)]
    image = numpy.dstack(planes)
    image[(y - height / 2.0) ** 2 + (x - width / 3.0) ** 2 < (min(height, width) / 3.0) ** 2] += 40
    image += rng.normal(0, 2, image.shape)
    return numpy.clip(image, 0, 255).astype(numpy.uint8)


# A photograph the tiles are cut from: views with the photograph's strides, as the tool has them.
PHOTO = photo(80, 90)


def tile(height, width):
    return PHOTO[5:5 + height, 7:7 + width]


def field(number, wire, payload):
    key = bytes(bytearray([number << 3 | wire]))
    if wire == 2:
        return key + bytes(bytearray([len(payload)])) + payload
    return key + payload


def record(channels=3, height=1, width=1, data=None, label=None, encoded=True, before=b""):
    """A record written field by field (single-byte varints and lengths)."""
    out = before + field(1, 0, bytes(bytearray([channels])))
    out += field(2, 0, bytes(bytearray([height]))) + field(3, 0, bytes(bytearray([width])))
    if data is not None:
        out += field(4, 2, data)
    if label is not None:
        out += field(5, 0, bytes(bytearray([label])))
    return out + (field(7, 0, b"\x01") if encoded else b"")


def image_file(pixels, kind, mode="RGB"):
    out = io.BytesIO()
    Image.fromarray(pixels).convert(mode).save(out, kind)
    return out.getvalue()


# --- round trips -------------------------------------------------------------------------------

@pytest.mark.parametrize("encoding, quality, lossless", ENCODINGS)
@pytest.mark.parametrize("shape", [(1, 1), (1, 9), (9, 1), (64, 17), (17, 64), (64, 64)],
                         ids=lambda shape: "%dx%d" % shape)
def test_tiles_come_back(encoding, quality, lossless, shape):
    pixels = tile(*shape) if shape != (64, 64) else photo(64, 64, 1)
    raw = encode_tile(pixels, 3, encoding, quality)
    for given in (raw, bytearray(raw), memoryview(raw)):
        image, label = decode_record(given)
        assert label == 3 and image.shape == shape + (3,) and image.dtype == numpy.uint8
        assert image.flags.writeable and image.flags.c_contiguous
        error = numpy.abs(image.astype(numpy.int16) - pixels)
        if lossless:
            assert not error.any()
        else:
            assert error.mean() < 6, error.mean()


@pytest.mark.parametrize("encoding, quality, lossless", ENCODINGS)
def test_the_file_holds_rgb(encoding, quality, lossless):
    # Any viewer shows the tile's colours: the file is RGB, not the tool's BGR.
    pixels = numpy.zeros((16, 16, 3), numpy.uint8)
    pixels[..., 0] = 255  # pure blue in BGR
    data = record_fields(encode_tile(pixels, None, encoding, quality))[5]
    shown = numpy.asarray(Image.open(io.BytesIO(data.tobytes())).convert("RGB"))
    assert numpy.abs(shown.astype(int) - [0, 0, 255]).max() < 8


@pytest.mark.parametrize("label", [None, 0, 1, -1, 2 ** 31 - 1, -2 ** 31, 300])
@pytest.mark.parametrize("encoding, quality, lossless", [ENCODINGS[0], ENCODINGS[3]])
def test_records_are_what_protobuf_writes(label, encoding, quality, lossless):
    references = pytest.importorskip("references")
    pytest.importorskip("google.protobuf", reason="needs the protobuf runtime")
    pixels = tile(17, 64)
    raw = encode_tile(pixels, label, encoding, quality)
    message = references.datum_class().FromString(raw)
    assert (message.channels, message.height, message.width) == (3, 17, 64)
    assert message.encoded and message.HasField("label") == (label is not None)
    if label is not None:
        assert message.label == label
    assert message.data == record_fields(raw)[5].tobytes()
    assert decode_record(raw)[1] == label
    # Fields in number order, negative labels in ten bytes: the runtime's own bytes.
    assert message.SerializeToString() == raw


def test_labels_keep_their_low_32_bits_as_the_core_does():
    for label in (2 ** 32 + 5, -2 ** 31 - 1, numpy.int64(-7), True):
        raw = encode_tile(tile(2, 2), label, "png")
        assert decode_record(raw)[1] == core.datum_deserialize(
            core.datum_serialize(tile(2, 2), label))[1]


# --- the records the tool wrote before: raw pixels, bare or through zlib ------------------------

@pytest.mark.parametrize("level", [0, 1, 9])
@pytest.mark.parametrize("label", [None, -1, 4])
def test_raw_records_read_as_the_core_reads_them(level, label):
    pixels = tile(17, 64)
    raw = core.datum_serialize(pixels, label, compression_level=level)
    image, back = decode_record(raw)
    assert numpy.array_equal(image, pixels) and back == label
    fields = record_fields(zlib.decompress(raw) if level else raw)
    assert fields[:5] == (3, 17, 64, label, False)
    assert fields[5].tobytes() == core.datum_serialize(pixels)[-17 * 64 * 3:]


def test_an_encoded_record_through_zlib_and_unknown_fields():
    # Fields of every wire type before and after: a later version may add some.
    pixels = tile(9, 9)
    raw = encode_tile(pixels, 2, "png")
    extra = (field(6, 5, b"\x00\x00\x80\x3f") + field(9, 1, b"\x01" * 8) + field(12, 2, b"abc")
             + b"\x80\x01\x05")  # field 16, a two-byte key
    # Where a field repeats, the last one counts, as in protobuf.
    stale = field(4, 2, b"stale") + field(2, 0, b"\x05")
    for given in (zlib.compress(raw), extra + stale + raw + extra):
        image, label = decode_record(given)
        assert numpy.array_equal(image, pixels) and label == 2


def test_the_data_is_not_copied():
    raw = encode_tile(tile(64, 64), 1, "png")
    data = record_fields(raw)[5]
    assert isinstance(data, memoryview) and getattr(data, "obj", raw) is raw  # no .obj on 2.7


# --- refusals ----------------------------------------------------------------------------------

BGR = tile(4, 4)


@pytest.mark.parametrize("args, error, match", [
    ((BGR, 1, "gif"), ValueError, "png, webp, jpeg"),
    ((BGR, 1, "PNG"), ValueError, "encoding must be"),
    ((BGR, 1, "png", 90), ValueError, "png is lossless"),
    ((BGR, 1, "jpeg", 0), ValueError, "1 to 100"),
    ((BGR, 1, "jpeg", 101), ValueError, "1 to 100"),
    ((BGR, 1, "jpeg", 50.0), ValueError, "1 to 100"),
    ((BGR, 1, "jpeg", True), ValueError, "1 to 100"),
    ((BGR.tolist(), 1, "png"), TypeError, "numpy array"),
    ((BGR.astype(numpy.uint16), 1, "png"), ValueError, "uint8"),
    ((BGR[..., 0], 1, "png"), ValueError, "shape"),
    ((numpy.zeros((4, 4, 4), numpy.uint8), 1, "png"), ValueError, "shape"),
    ((numpy.zeros((0, 4, 3), numpy.uint8), 1, "png"), ValueError, "shape"),
    ((BGR, "1", "png"), TypeError, None),
    ((BGR, 1.0, "png"), TypeError, None),
])
def test_encode_refuses(args, error, match):
    with pytest.raises(error, match=match):
        encode_tile(*args)


@needs_webp
def test_a_tile_webp_cannot_hold_is_a_value_error():
    with pytest.raises(ValueError, match="cannot be written as webp"):
        encode_tile(numpy.zeros((1, 16384, 3), numpy.uint8), 0, "webp")


def test_a_pillow_without_webp(monkeypatch):
    monkeypatch.setattr(encoding, "_webp_writable", False)
    with pytest.raises(ValueError, match="this Pillow cannot write WebP"):
        encode_tile(BGR, 1, "webp")
    encode_tile(BGR, 1, "png")


GOOD = encode_tile(tile(4, 4), 1, "png")
DATA = record_fields(GOOD)[5].tobytes()
assert len(DATA) < 128  # record() writes one-byte lengths

# name, record, what the error says
MALFORMED = [
    ("a key cut short", b"\x80", "inside a varint"),
    ("a value cut short", b"\x08\x03\x10", "inside a varint"),
    ("an 11-byte varint", b"\x08" + b"\xff" * 10 + b"\x01", "longer than 10 bytes"),
    ("a length past the end", GOOD[:-10], "past its end"),
    ("a fixed64 past the end", GOOD + b"\x09\x00\x00", "ends inside field 1"),
    ("a fixed32 past the end", GOOD + b"\x35\x00", "ends inside field 6"),
    ("field number 0", b"\x00\x01" + GOOD, "numbered 0"),
    ("a group", GOOD + b"\x0b\x0c", "wire type 3"),
    ("wire type 7", GOOD + b"\x0f", "wire type 7"),
    ("a damaged zlib stream", zlib.compress(GOOD)[:30], "neither a zlib stream"),
    ("encoded, no data", record(3, 4, 4), "no image file"),
    ("encoded, not an image", record(3, 4, 4, b"not an image at all"), "not a PNG, WebP or JPEG"),
    ("encoded, a cut image", record(3, 4, 4, DATA[:len(DATA) // 2]), "cannot be"),
    ("encoded, height disagrees", record(3, 5, 4, DATA), "4x5 pixels"),
    ("encoded, width disagrees", record(3, 4, 3, DATA), "3x4 pixels"),
    ("encoded, one channel", record(1, 4, 4, DATA), "3 channels"),
    ("encoded, no height", record(3, 4, 4, DATA)[:2] + record(3, 4, 4, DATA)[4:], "its height"),
    ("encoded, a BMP", record(3, 4, 4, image_file(BGR, "BMP")),
     "BMP file|not a PNG, WebP or JPEG"),  # Pillow 8 and later are told the formats
    ("encoded, grey", record(3, 4, 4, image_file(BGR, "PNG", "L")), "is L, not RGB"),
    ("raw, too few values", record(3, 4, 4, b"\x00" * 47, encoded=False), "47 values"),
    # An encoded record cut right after its file reads as raw pixels with room to spare.
    ("raw, more bytes than pixels", record(3, 1, 1, DATA, encoded=False), "more than the 3"),
    ("raw, no pixels", b"", "no pixel data"),
]


@pytest.mark.parametrize("raw, match", [case[1:] for case in MALFORMED],
                         ids=[case[0] for case in MALFORMED])
def test_malformed_records_are_value_errors(raw, match):
    with pytest.raises(ValueError, match=match):
        decode_record(raw)


def test_input_that_is_not_bytes_like():
    with pytest.raises(TypeError):
        decode_record(u"\x08\x03")
    with pytest.raises(TypeError):
        record_fields(None)
