"""Datum records: numpy images to and from the protobuf bytes of tembrix_io.Datum, bare or
through zlib, checked byte for byte and against the Python protobuf runtime."""
import binascii
import decimal
import struct
import threading
import zlib

import numpy
import pytest

from tembrix.core import datum_deserialize, datum_serialize
from conftest import LONG_TYPE, PY2, run_python
from references import datum_class, varint

INTEGER_TYPES = (int, LONG_TYPE)


# --- Records built by hand -------------------------------------------------------------------

def unhex(text):
    return binascii.unhexlify(text.replace(" ", ""))


def key(field, wire_type):
    return varint(field << 3 | wire_type)


def int_field(field, value):
    return key(field, 0) + varint(value)


def span_field(field, payload):
    return key(field, 2) + varint(len(payload)) + payload


def float_fields(values):
    """float_data written unpacked: each value under its own key 0x35."""
    return b"".join(key(6, 5) + struct.pack("<f", value) for value in values)


def packed_floats(values):
    """float_data written packed: one key 0x32 and the values back to back."""
    return span_field(6, struct.pack("<%df" % len(values), *values))


def record(channels, height, width, data=None, label=None, float_bytes=b""):
    """A record the way our writer lays it out: dimensions, data, label, then one float_data
    field per four bytes of `float_bytes` (little-endian values, taken as they are)."""
    out = int_field(1, channels) + int_field(2, height) + int_field(3, width)
    if data is not None:
        out += span_field(4, data)
    if label is not None:
        out += int_field(5, label)
    return out + b"".join(key(6, 5) + float_bytes[i:i + 4] for i in range(0, len(float_bytes), 4))


def planar_of(im, packed=True):
    """The (channels, height, width) view of an image as the serializer reads it."""
    if im.ndim == 2:
        return im[numpy.newaxis]
    return im.transpose(2, 0, 1) if packed else im


def expected_record(planar, label=None):
    channels, height, width = planar.shape
    payload = numpy.ascontiguousarray(planar).tobytes()
    if planar.dtype == numpy.uint8:
        return record(channels, height, width, data=payload, label=label)
    return record(channels, height, width, label=label, float_bytes=payload)


def wrap32(value):
    return (value + 2 ** 31) % 2 ** 32 - 2 ** 31


def assert_same_values(actual, expected):
    """Same shape, same element type and the same bits (NaNs and -0.0 included)."""
    assert actual.shape == expected.shape
    assert actual.dtype == expected.dtype
    assert actual.tobytes() == numpy.ascontiguousarray(expected).tobytes()


def assert_decodes_to(raw, planar, label=None):
    """`raw` decodes to `planar` (channels, height, width) both ways round, as new arrays."""
    for unpack, expected in [(True, planar.transpose(1, 2, 0)), (False, planar)]:
        image, decoded_label = datum_deserialize(raw, unpack)
        assert_same_values(image, expected)
        assert image.flags.c_contiguous and image.flags.writeable and image.flags.owndata
        assert decoded_label == label
        assert label is None or isinstance(decoded_label, INTEGER_TYPES)


def pixels(shape, dtype=numpy.uint8):
    """Distinct-looking values, so a misplaced one shows."""
    count = int(numpy.prod(shape))
    if dtype == numpy.uint8:
        return ((numpy.arange(count) * 7 + 3) % 251).astype(numpy.uint8).reshape(shape)
    return (numpy.arange(count) * 0.5 - 10.25).astype(dtype).reshape(shape)


# --- Exact bytes -----------------------------------------------------------------------------

TWO_PIXELS = numpy.array([[[7], [200]]], dtype=numpy.uint8)
INTERLEAVED = numpy.array([[[1, 2, 3], [4, 5, 6]]], dtype=numpy.uint8)
PLANAR = numpy.array([[[1, 4]], [[2, 5]], [[3, 6]]], dtype=numpy.uint8)


@pytest.mark.parametrize("im, kwargs, hex_bytes", [
    (TWO_PIXELS, {}, "08 01 10 01 18 02 22 02 07 C8"),
    (TWO_PIXELS, {"label": 3}, "08 01 10 01 18 02 22 02 07 C8 28 03"),
    (INTERLEAVED, {}, "08 03 10 01 18 02 22 06 01 04 02 05 03 06"),
    (PLANAR, {"packed": False}, "08 03 10 01 18 02 22 06 01 04 02 05 03 06"),
    (numpy.array([[[1.0]]], dtype=numpy.float32), {"label": -1},
     "08 01 10 01 18 01 28 FF FF FF FF FF FF FF FF FF 01 35 00 00 80 3F"),
    (numpy.zeros((0, 5, 3), dtype=numpy.uint8), {}, "08 03 10 00 18 05 22 00"),
    (numpy.zeros((0, 5, 3), dtype=numpy.float32), {}, "08 03 10 00 18 05"),
    (numpy.array([[7, 200], [9, 10]], dtype=numpy.uint8), {},
     "08 01 10 02 18 02 22 04 07 C8 09 0A"),
])
def test_known_records_byte_for_byte(im, kwargs, hex_bytes):
    raw = datum_serialize(im, **kwargs)
    assert isinstance(raw, bytes)
    assert binascii.hexlify(raw).upper() == binascii.hexlify(unhex(hex_bytes)).upper()


def test_known_records_decode():
    two = TWO_PIXELS.transpose(2, 0, 1)  # (1, 1, 2), the shape unpack=False gives
    assert_decodes_to(unhex("08 01 10 01 18 02 22 02 07 C8"), two)
    assert_decodes_to(unhex("08 01 10 01 18 02 22 02 07 C8 28 03"), two, 3)
    three = unhex("08 03 10 01 18 02 22 06 01 04 02 05 03 06")
    assert_same_values(datum_deserialize(three)[0], INTERLEAVED)
    assert_same_values(datum_deserialize(three, False)[0], PLANAR)
    one_float = unhex("08 01 10 01 18 01 28 FF FF FF FF FF FF FF FF FF 01 35 00 00 80 3F")
    assert_decodes_to(one_float, numpy.ones((1, 1, 1), dtype=numpy.float32), -1)
    # An empty payload is still a payload when `data` is there; float_data has no such mark.
    assert_decodes_to(unhex("08 03 10 00 18 05 22 00"), numpy.zeros((3, 0, 5), dtype=numpy.uint8))
    with pytest.raises(ValueError, match="no pixel data"):
        datum_deserialize(unhex("08 03 10 00 18 05"))
    two_d = unhex("08 01 10 02 18 02 22 04 07 C8 09 0A")
    assert datum_deserialize(two_d)[0].shape == (2, 2, 1)
    assert datum_deserialize(two_d, unpack=False)[0].shape == (1, 2, 2)


def test_keyword_call_and_argument_errors():
    raw = datum_serialize(im=TWO_PIXELS, label=3, compression_level=0, packed=True)
    image, label = datum_deserialize(bytes=raw, unpack=True)
    assert_same_values(image, TWO_PIXELS)
    assert label == 3
    for call in [lambda: datum_serialize(), lambda: datum_deserialize(),
                 lambda: datum_serialize(TWO_PIXELS, colour=1),
                 lambda: datum_deserialize(raw, unpacked=True),
                 lambda: datum_serialize(TWO_PIXELS, None, 0, True, 1)]:
        with pytest.raises(TypeError):
            call()


# --- Layouts and memory strides ---------------------------------------------------------------

class ImageArray(numpy.ndarray):
    pass


LAYOUTS = [
    # name, image, packed
    ("interleaved", pixels((4, 5, 3)), True),
    ("planar", pixels((3, 4, 5)), False),
    ("2-D", pixels((4, 5)), True),
    ("2-D every other row and third column", pixels((8, 10))[::2, 1::3], True),
    ("2-D transposed", pixels((5, 4)).T, True),
    ("one channel", pixels((4, 5, 1)), True),
    ("four channels", pixels((4, 5, 4)), True),
    ("three of four channels", pixels((4, 5, 4))[:, :, 1:], True),
    ("columns cut from a wider image", pixels((6, 40, 3))[:, 3:36], True),
    ("every other row", pixels((8, 5, 3))[::2], True),
    ("every other column", pixels((4, 10, 3))[:, ::2], True),
    ("channels reversed", pixels((4, 5, 3))[:, :, ::-1], True),
    ("flipped both ways", pixels((4, 5, 3))[::-1, ::-1], True),
    ("rows and columns swapped", pixels((5, 4, 3)).transpose(1, 0, 2), True),
    ("fortran order", numpy.asfortranarray(pixels((4, 5, 3))), True),
    ("planar memory read as interleaved", pixels((3, 4, 5)).transpose(1, 2, 0), True),
    ("interleaved memory read as planar", pixels((4, 5, 3)).transpose(2, 0, 1), False),
    ("planar reversed everywhere", pixels((3, 4, 5))[::-1, ::-1, ::-1], False),
    ("planar every other plane", pixels((6, 4, 5))[::2], False),
    ("broadcast rows (zero stride)", numpy.broadcast_to(pixels((1, 5, 3)), (4, 5, 3)), True),
    ("ndarray subclass", pixels((4, 5, 3)).view(ImageArray), True),
    ("29 channels (the record opens like a zlib header)", pixels((2, 3, 29)), True),
    ("large interleaved", pixels((300, 301, 3)), True),
    ("large strided", pixels((600, 301, 3))[::2, :, ::-1], True),
    ("large planar", pixels((3, 300, 301)), False),
    ("float interleaved", pixels((4, 5, 3), numpy.float32), True),
    ("float planar", pixels((3, 4, 5), numpy.float32), False),
    ("float 2-D", pixels((4, 5), numpy.float32), True),
    ("float flipped and strided", pixels((8, 10, 3), numpy.float32)[::-2, ::3], True),
    ("float rows and columns swapped", pixels((5, 4, 2), numpy.float32).transpose(1, 0, 2), True),
    ("float interleaved memory read as planar",
     pixels((4, 5, 3), numpy.float32).transpose(2, 0, 1), False),
    ("large float", pixels((130, 120, 2), numpy.float32), True),
    ("large float strided", pixels((130, 240, 2), numpy.float32)[:, ::-2], True),
]
# Rows of 3-channel pixels on either side of the 16- and 32-pixel steps of the vector paths,
# alone and cut from a wider image (rows that are not back to back).
for width in [1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 100]:
    LAYOUTS.append(("width %d" % width, pixels((3, width, 3)), True))
    LAYOUTS.append(("width %d, padded rows" % width,
                    pixels((3, width + 7, 3))[:, 5:5 + width], True))


@pytest.mark.parametrize("im, packed", [(im, packed) for _, im, packed in LAYOUTS],
                         ids=[name for name, _, _ in LAYOUTS])
def test_any_layout_gives_the_planar_record_and_decodes_back(im, packed):
    before = im.copy()
    planar = planar_of(im, packed)
    raw = datum_serialize(im, packed=packed)
    assert raw == expected_record(planar)
    assert numpy.array_equal(im, before)
    assert_decodes_to(raw, numpy.asarray(planar))


def test_interleaved_and_planar_inputs_of_one_image_give_the_same_bytes():
    for dtype in [numpy.uint8, numpy.float32]:
        interleaved = pixels((6, 7, 3), dtype)
        planar = numpy.ascontiguousarray(interleaved.transpose(2, 0, 1))
        assert datum_serialize(interleaved) == datum_serialize(planar, packed=False)
        assert datum_serialize(interleaved, packed=1) == datum_serialize(planar, packed=0)


@pytest.mark.parametrize("shape, packed", [
    ((0, 5, 3), True), ((4, 0, 3), True), ((4, 5, 0), True), ((0, 3), True), ((3, 0), True),
    ((0, 4, 5), False), ((3, 0, 0), False),
])
def test_empty_images(shape, packed):
    planar = planar_of(numpy.zeros(shape, dtype=numpy.uint8), packed)
    raw = datum_serialize(numpy.zeros(shape, dtype=numpy.uint8), packed=packed)
    assert raw == expected_record(planar)
    assert raw.endswith(b"\x22\x00")  # data present, empty
    assert_decodes_to(raw, planar)
    # The label goes after the (empty) data.
    raw = datum_serialize(numpy.zeros(shape, dtype=numpy.uint8), label=-2, packed=packed)
    assert raw == expected_record(planar, -2)
    assert_decodes_to(raw, planar, -2)
    raw = datum_serialize(numpy.zeros(shape, dtype=numpy.float32), 4, packed=packed)
    assert raw == expected_record(planar_of(numpy.zeros(shape, dtype=numpy.float32), packed), 4)
    with pytest.raises(ValueError):
        datum_deserialize(raw)


def test_float_values_travel_as_their_bits():
    # Every class of float32 bit pattern, signalling NaNs included: nothing converts them.
    bits = numpy.array([0x7FC00000, 0xFFC00000, 0x7F800001, 0x7FA12345, 0xFFFFFFFF, 0x80000000,
                        0x7F800000, 0xFF800000, 0x00000001, 0x807FFFFF, 0x3F800000, 0x12345678],
                       dtype=numpy.uint32)
    im = bits.view(numpy.float32).reshape(2, 3, 2)
    for layout in [im, im[::-1, ::-1], numpy.asfortranarray(im)]:
        raw = datum_serialize(layout, label=1)
        assert raw == expected_record(layout.transpose(2, 0, 1), label=1)
        assert_decodes_to(raw, layout.transpose(2, 0, 1), 1)


def test_values_are_copied_as_stored_whatever_the_byte_order():
    native = pixels((2, 3, 2), numpy.float32)
    swapped = native.astype(">f4")
    raw = datum_serialize(swapped)
    assert raw == expected_record(swapped.transpose(2, 0, 1))
    assert raw != datum_serialize(native)
    image, _ = datum_deserialize(raw)
    assert image.dtype == numpy.float32 and image.tobytes() == swapped.tobytes()


def test_large_images_from_several_threads():
    # Large payloads are copied without the interpreter lock; results must not mix.
    images = [pixels((400, 300, 3))[::-1], pixels((3, 400, 300)),
              pixels((200, 100, 3), numpy.float32)]
    images[1] = images[1] ^ 0x5A
    expected = [datum_serialize(images[0]), datum_serialize(images[1], packed=False),
                datum_serialize(images[2])]
    failures = []

    def work(index):
        try:
            for _ in range(8):
                im = images[index % 3]
                raw = datum_serialize(im, packed=index % 3 != 1)
                if raw != expected[index % 3]:
                    failures.append("bytes %d" % index)
                decoded, _ = datum_deserialize(raw, index % 3 != 1)
                if not numpy.array_equal(decoded, im):
                    failures.append("image %d" % index)
        except Exception as error:  # reported below, with the thread it came from
            failures.append("%d: %r" % (index, error))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


# --- Labels ---------------------------------------------------------------------------------

class IntOnly(object):
    def __int__(self):
        return 9

    def __repr__(self):
        return "IntOnly()"


class IndexOnly(object):
    def __index__(self):
        return -9

    def __repr__(self):
        return "IndexOnly()"


@pytest.mark.parametrize("label, stored", [
    (None, None), (0, 0), (False, 0), (True, 1), (-1, -1), (3, 3), (3.7, 3), (-3.7, -3),
    (numpy.int64(-7), -7), (numpy.uint8(200), 200), (numpy.int32(-2 ** 31), -2 ** 31),
    (numpy.float32(2.5), 2), (decimal.Decimal("4.9"), 4), (IntOnly(), 9), (IndexOnly(), -9),
    (2 ** 31 - 1, 2 ** 31 - 1), (2 ** 31, -2 ** 31), (-2 ** 31 - 1, 2 ** 31 - 1),
    (2 ** 32 + 5, 5), (2 ** 63 - 1, -1), (-2 ** 63, 0),
], ids=lambda value: repr(value))
def test_labels_are_stored_as_signed_32_bits(label, stored):
    raw = datum_serialize(TWO_PIXELS, label)
    assert raw == expected_record(planar_of(TWO_PIXELS), stored)
    assert datum_deserialize(raw)[1] == stored
    compressed = datum_serialize(TWO_PIXELS, label=label, compression_level=3)
    assert datum_deserialize(compressed)[1] == stored


def test_no_label_when_omitted():
    raw = datum_serialize(TWO_PIXELS)
    assert raw == datum_serialize(TWO_PIXELS, None)
    assert datum_deserialize(raw)[1] is None


@pytest.mark.parametrize("label, error", [
    ("3", TypeError), (b"3", TypeError), (u"3", TypeError), (bytearray(b"3"), TypeError),
    (object(), TypeError), ([1], TypeError), (1j, TypeError),
    (2 ** 70, OverflowError), (-2 ** 70, OverflowError), (2 ** 63, OverflowError),
    (float("inf"), OverflowError), (float("nan"), ValueError),
], ids=lambda value: repr(value))
def test_labels_refused(label, error):
    with pytest.raises(error):
        datum_serialize(TWO_PIXELS, label)


@pytest.mark.parametrize("arguments, plain, shown", [
    ("label=Resizes((10, 20, 3), 7)", "label=7", "same"),
    ("label=Resizes((1300, 1000, 3), -7)", "label=-7", "same"),
    ("label=Resizes((40, 50), 7)", "label=7", "same"),
    ("label=7, packed=Resizes((30, 40, 3), False)", "label=7, packed=False", "same"),
    ("packed=Resizes((3000,), True)", "",
     "datum_serialize() needs a 2-D or 3-D image, not 1-D"),
], ids=["label shrinks", "label grows", "label makes 2-D", "flag shrinks", "flag makes 1-D"])
def test_an_image_resized_in_place_by_a_conversion(arguments, plain, shown):
    # The label and the flag are Python objects whose conversion may resize the image in place:
    # nothing of the array may be read before them. A read through the old pointer, shape or
    # strides gives other bytes or a crash.
    process = run_python("""
        import numpy
        from tembrix.core import datum_serialize

        class Resizes(object):
            def __init__(self, shape, value):
                self.shape, self.value = shape, value

            def __index__(self):
                im.resize(self.shape, refcheck=False)
                return self.value

            __int__ = __index__

            def __bool__(self):
                im.resize(self.shape, refcheck=False)
                return bool(self.value)

            __nonzero__ = __bool__

        im = (numpy.arange(3 * 10 ** 6) %% 251).astype(numpy.uint8).reshape(1000, 1000, 3).copy()
        try:
            raw = datum_serialize(im, %s)
        except ValueError as error:
            print(error)
        else:
            print("same" if raw == datum_serialize(im.copy(), %s) else "differs")
    """ % (arguments, plain))
    assert process.returncode == 0, process.err
    assert process.out.strip() == shown


# --- Compression ------------------------------------------------------------------------------

@pytest.mark.parametrize("level, zlib_level", [
    (0, None), (1, 1), (6, 6), (9, 9), (2 ** 32 + 1, 1),   # the level is taken modulo 2**32
])
def test_compressed_records_are_zlib_streams_of_the_bare_record(level, zlib_level):
    for im, label in [(pixels((20, 30, 3)), 7), (pixels((5, 6), numpy.float32), None)]:
        bare = datum_serialize(im, label)
        raw = datum_serialize(im, label, level)
        assert raw == (bare if zlib_level is None else zlib.compress(bare, zlib_level))
        assert_decodes_to(raw, planar_of(im), label)
        assert datum_serialize(im, label=label, compression_level=level, packed=True) == raw


@pytest.mark.parametrize("level", [-1, -5, 10, 2 ** 32 - 1])
def test_levels_zlib_refuses_raise_its_error(level):
    bare = datum_serialize(TWO_PIXELS)
    wrapped = level % 2 ** 32
    try:
        zlib.compress(bare, wrapped)
    except Exception as error:
        expected = error
    else:
        raise AssertionError("zlib took level %d" % wrapped)
    with pytest.raises(type(expected)):
        datum_serialize(TWO_PIXELS, compression_level=level)


@pytest.mark.parametrize("level", ["1", 1.5, None])
def test_level_must_be_an_integer(level):
    with pytest.raises(TypeError):
        datum_serialize(TWO_PIXELS, compression_level=level)


def test_a_damaged_zlib_stream_is_refused():
    # zlib fails on it, so it is read as a bare record: one that holds no usable payload.
    compressed = datum_serialize(pixels((10, 10, 3)), 1, 9)
    for size in [2, len(compressed) // 2, len(compressed) - 1]:
        with pytest.raises(ValueError):
            datum_deserialize(compressed[:size])


# --- Refusals when writing ---------------------------------------------------------------------

REFUSED = [
    # name, image, packed, error
    ("float64", numpy.zeros((2, 3, 3), dtype=numpy.float64), True, ValueError),
    ("float64 planar", numpy.zeros((2, 3, 3), dtype=numpy.float64), False, ValueError),
    ("bool", numpy.zeros((2, 3, 3), dtype=numpy.bool_), True, ValueError),
    ("int16", numpy.zeros((2, 3, 3), dtype=numpy.int16), True, ValueError),
    ("int8", numpy.zeros((2, 3, 3), dtype=numpy.int8), True, ValueError),
    ("uint16 2-D", numpy.zeros((2, 3), dtype=numpy.uint16), True, ValueError),
    ("float16 2-D", numpy.zeros((2, 3), dtype=numpy.float16), True, ValueError),
    ("1-D", numpy.zeros(6, dtype=numpy.uint8), True, ValueError),
    ("4-D", numpy.zeros((1, 2, 3, 3), dtype=numpy.uint8), True, ValueError),
    ("4-D planar", numpy.zeros((1, 2, 3, 3), dtype=numpy.uint8), False, ValueError),
    ("0-D", numpy.array(5, dtype=numpy.uint8), True, ValueError),
    ("2-D planar", numpy.zeros((2, 3), dtype=numpy.uint8), False, ValueError),
    ("nested list", [[1, 2], [3, 4]], True, TypeError),
    ("bytes", b"\x01\x02", True, TypeError),
    ("None", None, True, TypeError),
    ("numpy scalar", numpy.uint8(3), True, TypeError),
]


@pytest.mark.parametrize("im, packed, error", [case[1:] for case in REFUSED],
                         ids=[case[0] for case in REFUSED])
def test_images_refused(im, packed, error):
    with pytest.raises(error):
        datum_serialize(im, packed=packed)


def test_a_large_byte_image_fits_a_record():
    # 12000 x 12000 x 3 bytes: a 432 MB record, well below the 2 GiB limit, though over the
    # fifth of it that float values (five bytes each) may fill. Rows repeat one row by
    # broadcasting, so only the record and the image read back take memory.
    row = (numpy.arange(12000 * 3) % 251).astype(numpy.uint8).reshape(1, 12000, 3)
    im = numpy.broadcast_to(row, (12000, 12000, 3))
    raw = datum_serialize(im, label=5)
    head = record(3, 12000, 12000) + key(4, 2) + varint(3 * 12000 * 12000)
    assert len(raw) == len(head) + 3 * 12000 * 12000 + 2
    assert raw[:len(head)] == head and raw[-2:] == int_field(5, 5)
    plane = len(head) + 2 * 12000 * 12000   # the last channel, first and last rows
    assert raw[plane:plane + 12000] == row[0, :, 2].tobytes()
    assert raw[-12002:-2] == row[0, :, 2].tobytes()
    image, label = datum_deserialize(raw)
    del raw
    assert label == 5 and image.shape == (12000, 12000, 3) and image.dtype == numpy.uint8
    for start in range(0, 12000, 2000):
        assert numpy.array_equal(image[start:start + 2000], im[start:start + 2000])


LIMIT = 2 ** 31 - 1


@pytest.mark.parametrize("dtype, width, label", [
    # A (1, width) image: 10 bytes of dimensions; bytes add 6 for the data field's key and
    # length, the label 1 adds 2 and -1 adds 11.
    (numpy.uint8, LIMIT - 16 + 1, None),
    (numpy.uint8, LIMIT - 18 + 1, 1),
    (numpy.float32, (LIMIT - 10) // 5 + 1, None),
    (numpy.float32, (LIMIT - 21) // 5 + 1, -1),
])
def test_images_just_over_the_record_limit_are_refused(dtype, width, label):
    im = numpy.broadcast_to(numpy.zeros((1, 1), dtype), (1, width))
    with pytest.raises(ValueError) as error:
        datum_serialize(im, label)
    assert str(error.value) == "datum_serialize(): image too large for a record"


# --- Reading hand-made records -----------------------------------------------------------------

DIMS_1x2 = int_field(1, 1) + int_field(2, 1) + int_field(3, 2)
TWO = numpy.array([[[7, 200]]], dtype=numpy.uint8)  # planar (1, 1, 2)
FLOATS = numpy.array([[[1.5, -2.0, 3.25]]], dtype=numpy.float32)  # planar (1, 1, 3)
DIMS_1x3 = int_field(1, 1) + int_field(2, 1) + int_field(3, 3)
# An unknown group whose inner fields carry our field numbers: none of them may be taken.
GROUP = (key(12, 3) + int_field(1, 5) + int_field(5, 99) + key(13, 3) + span_field(4, b"bad")
         + key(13, 4) + key(12, 4))

# name, bytes, (planar image, label) for a good read or an exception type, well-formed protobuf
READS = [
    ("fields in reverse order",
     int_field(5, 4) + span_field(4, b"\x07\xc8") + int_field(3, 2) + int_field(2, 1)
     + int_field(1, 1), (TWO, 4), True),
    ("last value of a dimension wins",
     int_field(1, 5) + DIMS_1x2 + int_field(3, 9) + int_field(3, 2) + span_field(4, b"\x07\xc8"),
     (TWO, None), True),
    ("last data field wins",
     DIMS_1x2 + span_field(4, b"abcdef") + span_field(4, b"\x07\xc8"), (TWO, None), True),
    ("last label wins", DIMS_1x2 + int_field(5, 1) + span_field(4, b"\x07\xc8") + int_field(5, -8),
     (TWO, -8), True),
    ("extra data ignored", DIMS_1x2 + span_field(4, b"\x07\xc8xyz"), (TWO, None), True),
    ("data wins over float_data",
     DIMS_1x2 + float_fields([1.0, 2.0]) + span_field(4, b"\x07\xc8"), (TWO, None), True),
    ("extra float_data ignored", DIMS_1x3 + float_fields([1.5, -2.0, 3.25, 9.0]),
     (FLOATS, None), True),
    ("packed float_data", DIMS_1x3 + packed_floats([1.5, -2.0, 3.25]), (FLOATS, None), True),
    ("packed and unpacked float_data in arrival order",
     float_fields([1.5]) + DIMS_1x3 + packed_floats([-2.0]) + packed_floats([])
     + float_fields([3.25]), (FLOATS, None), True),
    ("unpacked float_data split by other fields",
     DIMS_1x3 + float_fields([1.5]) + int_field(5, 2) + float_fields([-2.0, 3.25]),
     (FLOATS, 2), True),
    ("a field of the same size among unpacked float_data",
     DIMS_1x3 + float_fields([1.5]) + key(9, 5) + b"1234" + float_fields([-2.0, 3.25]),
     (FLOATS, None), True),
    ("dimensions again after the float_data, the same count",
     int_field(1, 1) + int_field(2, 3) + int_field(3, 1) + float_fields([1.5, -2.0, 3.25])
     + int_field(2, 1) + int_field(3, 3), (FLOATS, None), True),
    ("dimensions again after the float_data, fewer values",
     DIMS_1x3 + float_fields([1.5, -2.0, 3.25, 7.0]) + int_field(3, 2),
     (FLOATS[:, :, :2], None), True),
    ("the first float_data key in two bytes",
     DIMS_1x3 + b"\xb5\x00" + struct.pack("<f", 1.5) + float_fields([-2.0, 3.25]),
     (FLOATS, None), True),
    ("a record whose first two bytes pass for a zlib header (0x08 0x1d)",
     int_field(1, 29) + int_field(2, 1) + int_field(3, 1)
     + span_field(4, bytes(bytearray(range(29)))),
     (numpy.arange(29, dtype=numpy.uint8).reshape(29, 1, 1), None), True),
    ("unknown fields skipped",
     int_field(7, 1) + DIMS_1x2 + key(9, 1) + b"12345678" + span_field(10, b"\x08\x09\x0a")
     + key(11, 5) + b"1234" + span_field(4, b"\x07\xc8") + GROUP
     + int_field(2 ** 29 - 1, 2 ** 64 - 1) + int_field(7, 0), (TWO, None), True),
    ("a label with the wrong wire type is an unknown field",
     DIMS_1x2 + span_field(4, b"\x07\xc8") + key(5, 5) + b"\x03\x00\x00\x00", (TWO, None), True),
    ("a dimension with the wrong wire type is an unknown field",
     DIMS_1x2 + key(1, 5) + b"\x03\x00\x00\x00" + span_field(4, b"\x07\xc8"), (TWO, None), True),
    ("int32 fields keep the low 32 bits of a wider varint",
     int_field(1, 2 ** 32 + 1) + int_field(2, 1) + int_field(3, 2) + span_field(4, b"\x07\xc8")
     + int_field(5, 2 ** 40 + 3), (TWO, 3), True),
    ("a label of -1 as a five-byte varint", DIMS_1x2 + span_field(4, b"\x07\xc8")
     + int_field(5, 2 ** 32 - 1), (TWO, -1), True),
    ("missing channels", int_field(2, 2) + int_field(3, 3) + span_field(4, b"abcdef"),
     (numpy.zeros((0, 2, 3), dtype=numpy.uint8), None), True),
    ("no dimensions, empty data", span_field(4, b""),
     (numpy.zeros((0, 0, 0), dtype=numpy.uint8), None), True),
    ("zero channels, float_data", int_field(1, 0) + int_field(2, 7) + int_field(3, 9)
     + float_fields([1.0]), (numpy.zeros((0, 7, 9), dtype=numpy.float32), None), True),
    # Faults after the payload: what came before is used.
    ("truncated label after the payload", DIMS_1x2 + span_field(4, b"\x07\xc8") + key(5, 0),
     (TWO, None), False),
    ("label before a fault is kept", int_field(5, 6) + DIMS_1x2 + span_field(4, b"\x07\xc8")
     + b"\xff", (TWO, 6), False),
    ("end of group at the top level", DIMS_1x2 + span_field(4, b"\x07\xc8") + key(9, 4)
     + int_field(5, 1), (TWO, None), False),
    ("field number zero", DIMS_1x2 + span_field(4, b"\x07\xc8") + b"\x00\x01" + int_field(5, 1),
     (TWO, None), False),
    ("over-long varint", DIMS_1x2 + span_field(4, b"\x07\xc8") + key(5, 0) + b"\x80" * 10 + b"\x01",
     (TWO, None), False),
    ("tag wider than 32 bits", DIMS_1x2 + span_field(4, b"\x07\xc8") + varint(2 ** 32 | 5 << 3)
     + varint(1) + int_field(5, 1), (TWO, None), False),
    ("wire type 6", DIMS_1x2 + span_field(4, b"\x07\xc8") + key(9, 6) + int_field(5, 1),
     (TWO, None), False),
    ("group closed by the wrong field", DIMS_1x2 + span_field(4, b"\x07\xc8") + key(12, 3)
     + key(13, 4) + int_field(5, 1), (TWO, None), False),
    ("unclosed group", DIMS_1x2 + span_field(4, b"\x07\xc8") + int_field(5, 1) + key(12, 3),
     (TWO, 1), False),
    ("groups nested too deep", DIMS_1x2 + span_field(4, b"\x07\xc8")
     + key(12, 3) * 200 + key(12, 4) * 200 + int_field(5, 1), (TWO, None), False),
    ("packed float_data of a length not a multiple of four",
     DIMS_1x3 + float_fields([1.5, -2.0, 3.25]) + span_field(6, b"\x00" * 6) + int_field(5, 1),
     (FLOATS, None), False),
    # Nothing usable.
    ("empty bytes", b"", ValueError, True),
    ("garbage", b"hello world", ValueError, False),
    ("a lone 0xff", b"\xff", ValueError, False),
    ("no payload", DIMS_1x2, ValueError, True),
    ("no payload, a label", DIMS_1x2 + int_field(5, 3), ValueError, True),
    ("empty data wins over enough float_data",
     DIMS_1x2 + span_field(4, b"") + float_fields([1.0, 2.0]), ValueError, True),
    ("short data", int_field(1, 1) + int_field(2, 2) + int_field(3, 2) + span_field(4, b"abc"),
     ValueError, True),
    ("short data, three channels", int_field(1, 3) + int_field(2, 1) + int_field(3, 2)
     + span_field(4, b"abcde"), ValueError, True),
    ("short float_data", DIMS_1x3 + float_fields([1.0, 2.0]), ValueError, True),
    ("short packed float_data", DIMS_1x3 + packed_floats([1.0, 2.0]), ValueError, True),
    ("negative channels", int_field(1, -1) + int_field(2, 1) + int_field(3, 2)
     + span_field(4, b"\x07\xc8"), ValueError, True),
    ("negative height", int_field(1, 1) + int_field(2, -2) + int_field(3, 1)
     + span_field(4, b"x" * 16), ValueError, True),
    ("negative width beside a zero", int_field(1, 0) + int_field(2, 1) + int_field(3, -1)
     + span_field(4, b""), ValueError, True),
    ("negative dims, float_data", int_field(1, -1) + int_field(2, -1) + int_field(3, 1)
     + float_fields([1.0]), ValueError, True),
    ("dimensions overflow", int_field(1, 2 ** 31 - 1) + int_field(2, 2 ** 31 - 1)
     + int_field(3, 2 ** 31 - 1) + span_field(4, b"x"), ValueError, True),
    ("dimensions overflow, float_data", int_field(1, 2 ** 31 - 1) + int_field(2, 2 ** 31 - 1)
     + int_field(3, 2 ** 31 - 1) + float_fields([1.0]), ValueError, True),
    ("dimensions overflow to exactly zero", int_field(1, 2 ** 22) + int_field(2, 2 ** 21)
     + int_field(3, 2 ** 21) + span_field(4, b""), ValueError, True),
    ("dimensions overflow to exactly zero, some data", int_field(1, 2 ** 22) + int_field(2, 2 ** 21)
     + int_field(3, 2 ** 21) + span_field(4, b"x" * 64), ValueError, True),
    ("huge but not overflowing dimensions", int_field(1, 2 ** 31 - 1) + int_field(2, 2 ** 31 - 1)
     + int_field(3, 1) + span_field(4, b"xy"), ValueError, True),
    ("data cut short", DIMS_1x2 + key(4, 2) + varint(5) + b"\x07\xc8", ValueError, False),
    ("data length beyond any buffer", DIMS_1x2 + key(4, 2) + varint(2 ** 40) + b"\x07\xc8",
     ValueError, False),
    ("data length of 2**31", DIMS_1x2 + key(4, 2) + varint(2 ** 31) + b"\x07\xc8",
     ValueError, False),
    ("data length of -1", DIMS_1x2 + key(4, 2) + varint(-1) + b"\x07\xc8", ValueError, False),
    ("float cut short", DIMS_1x3 + float_fields([1.0, 2.0]) + key(6, 5) + b"\x00\x00\x80",
     ValueError, False),
    ("packed floats cut short", DIMS_1x3 + key(6, 2) + varint(12) + b"\x00" * 8, ValueError, False),
]


@pytest.mark.parametrize("raw, expected", [(raw, expected) for _, raw, expected, _ in READS],
                         ids=[name for name, _, _, _ in READS])
def test_reading_hand_made_records(raw, expected):
    for form in [raw, zlib.compress(raw)]:  # compressed, the same bytes read the same
        if isinstance(expected, tuple):
            assert_decodes_to(form, *expected)
        else:
            for unpack in [True, False]:
                with pytest.raises(expected):
                    datum_deserialize(form, unpack)


def test_every_float_field_of_a_record_is_read_as_a_field():
    # One field at a time becomes another field of the same size, and a value is added at the
    # end: the image is the other values, in order, whichever field it was.
    planar = pixels((3, 2, 20), numpy.float32)
    values = planar.ravel()
    intact = expected_record(planar, label=5)
    payload = len(intact) - 5 * values.size
    for i in range(values.size):
        at = payload + 5 * i
        raw = intact[:at] + b"\x4d" + intact[at + 1:] + float_fields([99.5])
        expected = numpy.append(numpy.delete(values, i), numpy.float32(99.5)).reshape(planar.shape)
        assert_decodes_to(raw, expected, 5)


def cut(buffer, size):
    """The first `size` bytes of `buffer`; on Python 3 a view, so the rest stays right after."""
    return buffer[:size] if PY2 else memoryview(buffer)[:size]


@pytest.mark.parametrize("unpack", [True, False])
def test_an_empty_image_with_huge_other_dimensions(unpack):
    # No value to copy, but the steps between them would overflow if computed naively.
    big = 2 ** 31 - 1
    raw = record(big, 0, big, data=b"")
    try:
        image, label = datum_deserialize(raw, unpack)
    except (ValueError, MemoryError):
        return  # numpy may refuse such a shape (numpy 1.16: MemoryError); it must not crash
    assert image.size == 0 and label is None


def test_no_read_past_the_end_of_the_input():
    # Every proper prefix of a record ends inside it; the bytes that would complete it lie
    # just beyond the view and must not be seen.
    whole = record(1, 1, 4, data=b"abcd", label=300)
    data_end = len(whole) - len(int_field(5, 300))
    for size in range(len(whole)):
        if size < data_end:
            with pytest.raises(ValueError):
                datum_deserialize(cut(whole, size))
        else:
            image, label = datum_deserialize(cut(whole, size))
            assert image.tobytes() == b"abcd" and label is None
    floats = record(1, 2, 2, float_bytes=struct.pack("<4f", 1, 2, 3, 4))
    for size in range(len(floats)):
        with pytest.raises(ValueError):
            datum_deserialize(cut(floats, size))
    packed = DIMS_1x3 + packed_floats([1.5, -2.0, 3.25])
    for size in range(len(packed)):
        with pytest.raises(ValueError):
            datum_deserialize(cut(packed, size))


@pytest.mark.skipif(PY2, reason="bytearray and memoryview input is a Python 3 matter")
def test_byte_like_inputs():
    im = pixels((4, 5, 3))
    for raw in [datum_serialize(im, 2), datum_serialize(im, 2, 5)]:
        for form in [bytearray(raw), memoryview(raw), memoryview(b"xx" + raw)[2:],
                     memoryview(bytearray(raw))]:
            image, label = datum_deserialize(form)
            assert numpy.array_equal(image, im) and label == 2
    with pytest.raises(TypeError):
        datum_deserialize(datum_serialize(im).decode("latin-1"))


def test_a_buffer_resized_by_another_thread_while_it_is_read():
    # The payload is copied without the interpreter lock: meanwhile another thread cuts the
    # bytearray in half and restores it. Each read gives the image or refuses a cut record.
    process = run_python("""
        import sys, threading, time
        import numpy
        from tembrix.core import datum_deserialize, datum_serialize

        im = (numpy.arange(600 * 800 * 3) % 251).astype(numpy.uint8).reshape(600, 800, 3)
        raw = datum_serialize(im, 3)
        data = bytearray(raw)
        half = len(raw) // 2
        tail = raw[half:]
        done = []

        def resize():
            while not done:
                try:
                    del data[half:]
                    data.extend(tail)
                except BufferError:   # Python 3: held while it is read
                    pass
                time.sleep(0)

        thread = threading.Thread(target=resize)
        thread.start()
        outcomes = set()
        try:
            for i in range(300):
                while len(data) < len(raw):   # each read begins on the whole record
                    time.sleep(0)
                if sys.version_info[0] == 2:
                    view = buffer(data)  # noqa: F821 (Python 2 only)
                else:
                    view = memoryview(data) if i % 2 else data
                try:
                    image, label = datum_deserialize(view)
                except ValueError:
                    outcomes.add("refused")
                else:
                    assert label == 3 and numpy.array_equal(image, im)
                    outcomes.add("read")
                del view
        finally:
            done.append(True)
            thread.join()
        print(" ".join(sorted(outcomes)))
    """)
    assert process.returncode == 0, process.err
    assert "read" in process.out.split()


@pytest.mark.parametrize("raw", [None, 5, 1.5, [8, 1]])
def test_inputs_that_are_no_bytes(raw):
    with pytest.raises(TypeError):
        datum_deserialize(raw)


def test_mutated_and_random_bytes_never_crash():
    # Own interpreter: a read past a buffer or a bad size would take the whole run with it.
    process = run_python("""
        import struct, zlib
        import numpy
        from tembrix.core import datum_deserialize, datum_serialize

        rs = numpy.random.RandomState(1234)

        def noise(size):
            return rs.randint(0, 256, size).astype(numpy.uint8).tobytes()

        dims = b"\\x08\\x02\\x10\\x03\\x18\\x04"
        seeds = [
            datum_serialize(numpy.arange(60, dtype=numpy.uint8).reshape(4, 5, 3), 3),
            datum_serialize(numpy.linspace(-1, 1, 24).astype(numpy.float32).reshape(2, 4, 3), -5),
            datum_serialize(numpy.zeros((0, 2, 3), numpy.uint8), 2 ** 31),
            datum_serialize(numpy.arange(42, dtype=numpy.uint8).reshape(6, 7), 1, 6),
            datum_serialize(numpy.ones((40, 40, 3), numpy.uint8)),
            dims + b"\\x32\\x60" + struct.pack("<24f", *range(24)) + b"\\x28\\x07",
            dims + b"\\x63\\x08\\x01\\x64" + b"\\x22\\x18" + b"x" * 24,
        ]
        calls = returned = 0
        for _ in range(25000):
            data = bytearray(seeds[rs.randint(len(seeds))])
            kind = rs.randint(5)
            if kind == 0:
                data = data[:rs.randint(len(data) + 1)]
            elif kind == 1:
                for _ in range(rs.randint(1, 4)):
                    data[rs.randint(len(data))] = rs.randint(256)
            elif kind == 2:
                at = rs.randint(len(data) + 1)
                data[at:at] = bytearray(noise(rs.randint(1, 12)))
            elif kind == 3:
                data[rs.randint(len(data))] |= 0x80
            else:
                data = bytearray(noise(rs.randint(0, 80)))
            plain = data = bytes(data)
            if rs.randint(4) == 0:
                data = zlib.compress(data)
            for unpack in (True, False):
                calls += 1
                try:
                    image, label = datum_deserialize(data, unpack)
                except ValueError:
                    continue
                returned += 1
                assert image.ndim == 3 and image.flags.c_contiguous
                assert image.dtype in (numpy.uint8, numpy.float32)
                assert image.nbytes <= len(plain)
                assert label is None or -2 ** 31 <= label < 2 ** 31
        print("%d %d" % (calls, returned))
    """)
    assert process.returncode == 0, process.err
    calls, returned = [int(word) for word in process.out.split()]
    assert calls == 50000 and 0 < returned < calls


# --- The Python protobuf runtime as a peer ----------------------------------------------------

@pytest.fixture(scope="module")
def peer():
    pytest.importorskip("google.protobuf")
    return datum_class(False), datum_class(True)


def message_of(cls, planar, label):
    channels, height, width = planar.shape
    message = cls(channels=channels, height=height, width=width)
    if planar.dtype == numpy.uint8:
        message.data = numpy.ascontiguousarray(planar).tobytes()
    else:
        message.float_data.extend(planar.ravel().tolist())
    if label is not None:
        message.label = wrap32(label)
    return message


def random_cases():
    rs = numpy.random.RandomState(20240611)
    # NaNs (one with a payload), infinities, -0.0, the smallest subnormal, the largest float.
    odd_floats = numpy.array([0x7FC00000, 0xFFC00000, 0x7FC12345, 0x7F800000, 0xFF800000,
                              0x80000000, 0x00000001, 0x7F7FFFFF], dtype=numpy.uint32)
    odd_floats = odd_floats.view(numpy.float32)

    def values(shape, dtype):
        if dtype == numpy.uint8:
            return rs.randint(0, 256, shape).astype(numpy.uint8)
        im = (rs.standard_normal(shape) * 1000).astype(numpy.float32)
        flat = im.reshape(-1)
        if flat.size:
            flat[rs.randint(0, flat.size, len(odd_floats))] = odd_floats
        return im

    def size():
        return rs.randint(1, 40)

    layouts = [
        ("contiguous", lambda t: values((size(), size(), rs.randint(1, 5)), t), True),
        ("2-D", lambda t: values((size(), size()), t), True),
        ("planar", lambda t: values((rs.randint(1, 5), size(), size()), t), False),
        ("strided", lambda t: values((2 * size(), 3 * size(), 4), t)[::2, 1::3, :3], True),
        ("transposed", lambda t: values((size(), size(), 3), t).transpose(1, 0, 2), True),
        ("negative strides", lambda t: values((size(), size(), 2), t)[::-1, :, ::-1], True),
        ("planar negative strides", lambda t: values((3, size(), size()), t)[:, ::-1, ::-2], False),
        ("empty", lambda t: values((0, size(), 3), t), True),
        ("empty planar", lambda t: values((2, size(), 0), t), False),
    ]
    cases = []
    for dtype in [numpy.uint8, numpy.float32]:
        for name, make, packed in layouts:
            for repeat in range(2):
                label = [None, 0, -1, 2 ** 31, int(rs.randint(-2 ** 31, 2 ** 31))][rs.randint(5)]
                level = [0, int(rs.randint(1, 10))][repeat]
                case_id = "%s-%s-%d" % (numpy.dtype(dtype).name, name, repeat)
                cases.append(pytest.param(make(dtype), packed, label, level, id=case_id))
    return cases


RANDOM_CASES = random_cases()


def float_bits(values):
    return numpy.array(list(values), dtype=numpy.float32).view(numpy.uint32)


@pytest.mark.parametrize("im, packed, label, level", RANDOM_CASES)
def test_the_runtime_reads_our_records(peer, im, packed, label, level):
    datum, _ = peer
    planar = planar_of(im, packed)
    raw = datum_serialize(im, label, level, packed)
    bare = zlib.decompress(raw) if level else raw
    if level:
        assert raw == zlib.compress(bare, level)
    message = datum.FromString(bare)
    assert message.IsInitialized()
    assert (message.channels, message.height, message.width) == planar.shape
    assert not message.HasField("encoded")
    assert message.HasField("label") == (label is not None)
    if label is not None:
        assert message.label == wrap32(label)
    if im.dtype == numpy.uint8:
        assert message.HasField("data") and len(message.float_data) == 0
        assert message.data == numpy.ascontiguousarray(planar).tobytes()
    else:
        assert not message.HasField("data")
        assert float_bits(message.float_data).tobytes() == numpy.ascontiguousarray(planar).tobytes()
    # The runtime writes the same fields to the same bytes.
    assert message.SerializeToString() == bare
    assert message_of(datum, planar, label).SerializeToString() == bare


@pytest.mark.parametrize("im, packed, label, level", RANDOM_CASES)
def test_the_runtimes_records_decode_here(peer, im, packed, label, level):
    planar = planar_of(im, packed)
    forms = peer if im.dtype == numpy.float32 else peer[:1]
    for cls in forms:
        raw = message_of(cls, planar, label).SerializeToString()
        if cls is peer[1] and planar.size:  # float_data packed: one field at the end
            assert raw.endswith(span_field(6, numpy.ascontiguousarray(planar).tobytes()))
        if level:
            raw = zlib.compress(raw, level)
        stored = None if label is None else wrap32(label)
        if im.dtype == numpy.float32 and planar.size == 0:
            with pytest.raises(ValueError):
                datum_deserialize(raw)
        else:
            assert_decodes_to(raw, planar, stored)


@pytest.mark.parametrize("raw, expected", [(raw, expected) for _, raw, expected, good in READS
                                           if good and isinstance(expected, tuple)],
                         ids=[name for name, _, expected, good in READS
                              if good and isinstance(expected, tuple)])
def test_hand_made_records_read_as_the_runtime_reads_them(peer, raw, expected):
    # The runtime's reading of the same bytes (last value wins, wrong wire types are unknown
    # fields, wide varints cut to 32 bits) gives the fields our reader must use.
    message = peer[0].FromString(raw)
    planar = expected[0]
    assert (message.channels, message.height, message.width) == planar.shape
    count = planar.size
    if message.HasField("data"):
        payload = message.data[:count]
    else:
        payload = float_bits(message.float_data)[:count].tobytes()
    assert payload == planar.tobytes()
    assert (message.label if message.HasField("label") else None) == expected[1]
