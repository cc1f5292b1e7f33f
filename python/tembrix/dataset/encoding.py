"""Tiles stored as image files: Datum records whose ``data`` is a PNG, WebP or JPEG file.

An encoded record is the Datum record any protobuf runtime writes for the tile: ``channels``
(3), ``height``, ``width``, ``data`` the file's bytes, ``label`` when there is one and
``encoded`` true, stored bare (an image file is compressed already). The file holds RGB
pixels, so that any viewer or decoder shows the tile's colours; the arrays on both sides are
the tool's, uint8 BGR of shape (height, width, 3).

`tembrix.core.datum_deserialize` ignores ``encoded`` (it would read the file's bytes as
pixels): read records with `decode_record`, which takes every record the tool writes.
"""
import io
import operator
import sys
import zlib

import numpy

import tembrix.core as core

MYPY = False
if MYPY:
    from typing import Any, Dict, Optional, Tuple, Union
    from numpy.typing import NDArray

    Buffer = Union[bytes, bytearray, memoryview]
    Fields = Tuple[Optional[int], Optional[int], Optional[int], Optional[int], bool,
                   Optional[memoryview]]

__all__ = ["ENCODINGS", "encode_tile", "record_fields", "decode_record"]

_PY2 = sys.version_info[0] == 2

ENCODINGS = ("png", "webp", "jpeg")
# Pillow's names of the formats, and the only ones a record's file is decoded from: an
# encoded record holding anything else is refused before a decoder sees its pixels.
_FORMATS = {"png": "PNG", "webp": "WEBP", "jpeg": "JPEG"}
_READ_FORMATS = tuple(_FORMATS.values())
JPEG_QUALITY = 90
# The encoders' settings favour speed, as the tool's default level does. On 64-pixel tiles of
# photographs: zlib's level 6 in PNG makes files 15% smaller than level 1, at 3.4 times the
# time; lossless WebP at its fastest method (0 of 0 to 6) and least effort (0 of 0 to 100)
# takes a twelfth of the time of Pillow's defaults for files 20% larger, still no larger than
# PNG's at level 6; lossy WebP at method 0 takes half the time of method 4 for 4% more. They
# are given on every Pillow: its defaults differ between versions.
PNG_LEVEL = 1
WEBP_METHOD = 0
WEBP_EFFORT = 0

_U64 = (1 << 64) - 1
_ENCODED_TAIL = b"\x38\x01"  # field 7 (encoded), varint 1
_webp_writable = None  # type: Optional[bool]


# --- writing -----------------------------------------------------------------------------------

def _varint(value):
    # type: (int) -> bytearray
    """`value` as a protobuf varint; a negative int32 travels sign-extended to 64 bits."""
    value &= _U64
    out = bytearray()
    while value > 0x7F:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return out


def _int32(value):
    # type: (Any) -> int
    """The low 32 bits of an integer as a signed number, as `tembrix.core.datum_serialize`
    stores a label."""
    low = int(operator.index(value)) & 0xFFFFFFFF
    return low - (1 << 32) if low >= 1 << 31 else low


def _check_quality(encoding, quality):
    # type: (str, Any) -> Optional[int]
    if quality is None:
        return JPEG_QUALITY if encoding == "jpeg" else None
    if encoding == "png":
        raise ValueError("png is lossless and takes no quality")
    if isinstance(quality, bool) or not isinstance(quality, (int, numpy.integer)) \
            or not 1 <= quality <= 100:
        raise ValueError("quality must be a whole number from 1 to 100, not %r" % (quality,))
    return int(quality)


def _webp_available():
    # type: () -> bool
    global _webp_writable
    if _webp_writable is None:
        from PIL import features
        _webp_writable = bool(features.check("webp"))
    return _webp_writable


def _pillow_options(encoding, quality):
    # type: (str, Optional[int]) -> Dict[str, Any]
    if encoding == "png":
        return {"compress_level": PNG_LEVEL}
    if encoding == "jpeg":
        return {"quality": quality}
    if quality is None:
        return {"lossless": True, "quality": WEBP_EFFORT, "method": WEBP_METHOD}
    return {"quality": quality, "method": WEBP_METHOD}


def encode_tile(bgr, label, encoding, quality=None):
    # type: (NDArray[numpy.uint8], Optional[int], str, Optional[int]) -> bytes
    """The Datum record of a tile stored as an image file: `bgr` a uint8 BGR array of shape
    (height, width, 3) (any strides), `label` stored as a signed 32-bit integer (its low 32
    bits, as `tembrix.core.datum_serialize` does) or None for no label, `encoding` one of
    ``ENCODINGS``.

    PNG and WebP without `quality` are lossless (the same pixels come back); WebP with a
    `quality` and JPEG (quality 90 unless given) are lossy at that quality, 1 to 100.

    Raises TypeError for a `bgr` that is not a numpy array or a `label` that is not an
    integer, and ValueError for an array of another type or shape, an unknown encoding, a
    quality outside 1 to 100 (or any quality for png), a Pillow that cannot write WebP, or a
    tile the format cannot hold (WebP: at most 16383 pixels a side).
    """
    if encoding not in _FORMATS:
        raise ValueError("encoding must be one of %s, not %r" % (", ".join(ENCODINGS), encoding))
    quality = _check_quality(encoding, quality)
    if not isinstance(bgr, numpy.ndarray):
        raise TypeError("encode_tile() needs a numpy array, not %s" % type(bgr).__name__)
    if bgr.dtype != numpy.uint8 or bgr.ndim != 3 or bgr.shape[2] != 3 or 0 in bgr.shape:
        raise ValueError("encode_tile() needs a uint8 array of shape (height, width, 3), not %s "
                         "of shape %s" % (bgr.dtype, bgr.shape))
    if label is not None:
        label = _int32(label)
    if encoding == "webp" and not _webp_available():
        raise ValueError("this Pillow cannot write WebP")
    from PIL import Image
    height, width = bgr.shape[:2]
    # Pillow turns BGR into its RGB as it takes the pixels in, in the one pass that copies
    # them: no reordered copy through numpy first.
    image = Image.frombytes("RGB", (width, height), numpy.ascontiguousarray(bgr), "raw", "BGR")
    out = io.BytesIO()
    try:
        image.save(out, _FORMATS[encoding], **_pillow_options(encoding, quality))
    except MemoryError:
        raise
    except Exception as error:  # Pillow's errors differ between its versions and formats
        raise ValueError("a %dx%d tile cannot be written as %s: %s"
                         % (width, height, encoding, error))
    data = out.getvalue()
    head = bytearray(b"\x08\x03\x10") + _varint(height) + b"\x18" + _varint(width) \
        + b"\x22" + _varint(len(data))
    tail = _ENCODED_TAIL if label is None else bytes(b"\x28" + _varint(label)) + _ENCODED_TAIL
    return b"".join((bytes(head), data, tail))


# --- reading -----------------------------------------------------------------------------------

class _Octets(object):
    """Python 2.7's memoryview, indexed as numbers (its items are one-byte strings there)."""
    __slots__ = ("_view",)

    def __init__(self, view):
        # type: (memoryview) -> None
        self._view = view

    def __getitem__(self, at):
        # type: (int) -> int
        return ord(self._view[at])  # type: ignore[arg-type]


def _read_varint(octets, at, end):
    # type: (Any, int, int) -> Tuple[int, int]
    """The varint at `at` (as an unsigned 64-bit number) and the position after it."""
    value = shift = 0
    while at < end:
        byte = octets[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value & _U64, at
        shift += 7
        if shift >= 70:
            raise ValueError("a varint of the record is longer than 10 bytes")
    raise ValueError("the record ends inside a varint")


def _signed32(value):
    # type: (int) -> int
    value &= 0xFFFFFFFF
    return int(value - (1 << 32) if value >= 1 << 31 else value)  # int, not long, on 2.7


def record_fields(raw):
    # type: (Buffer) -> Fields
    """``(channels, height, width, label, encoded, data)`` of a bare Datum record (any
    bytes-like object): the integers as int32 values, or None for a field the record lacks;
    ``encoded`` a bool; ``data`` a memoryview of `raw` (nothing is copied), or None.

    Every field is walked, unknown ones skipped by their wire type; where a field repeats, its
    last value counts, as in protobuf. ValueError for a record that is not well-formed: a varint
    cut short or longer than 10 bytes, a length or fixed-size value past the end, field number
    0, or a wire type protobuf does not define (or groups, which the schema has none of).
    """
    view = memoryview(raw)
    if not _PY2 and (view.ndim != 1 or view.format != "B"):
        view = view.cast("B")
    octets = _Octets(view) if _PY2 else view  # type: Any
    end = len(view)
    at = 0
    ints = {}  # type: Dict[int, int]
    data = None  # type: Optional[memoryview]
    while at < end:
        key, at = _read_varint(octets, at, end)
        number, wire = key >> 3, key & 7
        if number == 0:
            raise ValueError("the record holds a field numbered 0")
        if wire == 0:
            value, at = _read_varint(octets, at, end)
            ints[number] = value
        elif wire == 2:
            size, at = _read_varint(octets, at, end)
            if size > end - at:
                raise ValueError("field %d of the record runs %d bytes past its end"
                                 % (number, size - (end - at)))
            if number == 4:
                data = view[at:at + size]
            at += size
        elif wire in (1, 5):
            size = 8 if wire == 1 else 4
            if size > end - at:
                raise ValueError("the record ends inside field %d" % number)
            at += size
        else:
            raise ValueError("field %d of the record has wire type %d, which a Datum record "
                             "cannot hold" % (number, wire))

    def int32(number):
        # type: (int) -> Optional[int]
        value = ints.get(number)
        return None if value is None else _signed32(value)
    return (int32(1), int32(2), int32(3), int32(5), bool(ints.get(7, 0)), data)


def _zlib_header(view):
    # type: (memoryview) -> bool
    """Whether the record starts as a zlib stream: the test of `tembrix.core.datum_deserialize`
    (method 8, a window of at most 32 KiB, no preset dictionary, the header check). A bare
    record of the tool starts with field 1 (0x08) and its three channels, which fail it."""
    if len(view) < 2:
        return False
    first, flags = bytearray(view[:2].tobytes())
    return first & 0x0F == 8 and first >> 4 <= 7 and not flags & 0x20 \
        and (first << 8 | flags) % 31 == 0


def decode_record(raw):
    # type: (Buffer) -> Tuple[NDArray[numpy.uint8], Optional[int]]
    """``(image, label)`` of any record the dataset tool writes (bytes-like): the zlib stream of
    a record, a bare record of raw pixels, or an encoded one. ``image`` is a new uint8 array
    of shape (height, width, 3) in BGR order (that of an encoded record from its file, which
    must be a PNG, WebP or JPEG of RGB pixels the size the record says; a record of float
    values, which the tool does not write, gives float32); ``label`` is None when the record
    has none.

    Input that starts like a zlib stream and inflates is read as one, as
    `tembrix.core.datum_deserialize` reads it. Unlike that function, a record that is not
    well-formed (see `record_fields`) is refused rather than read as far as it parses.

    Raises ValueError for a record that is malformed, holds no pixels or too few, or whose
    image file cannot be decoded or disagrees with the record's dimensions; TypeError for input
    that is not bytes-like.
    """
    view = memoryview(raw)
    # Python 2.7's zlib and core take the old buffers only, which a memoryview is not.
    bare = view.tobytes() if _PY2 and not isinstance(raw, (bytes, bytearray)) else raw
    stream_error = None
    if _zlib_header(view):
        try:
            bare = zlib.decompress(bare)
        except zlib.error as error:
            # Not a stream after all: the core reads such input as a bare record too.
            stream_error = error
    try:
        channels, height, width, label, encoded, data = record_fields(bare)
    except ValueError as error:
        if stream_error is None:
            raise
        raise ValueError("the record is neither a zlib stream (%s) nor a record (%s)"
                         % (stream_error, error))
    if encoded:
        return _decode_file(channels, height, width, data), label
    if data is not None and channels is not None and height is not None \
            and width is not None and min(channels, height, width) >= 0 \
            and len(data) > channels * height * width:
        # The core would take the first values and leave the rest; the tool writes no such
        # record, but an encoded one cut short after its file reads as one.
        raise ValueError("the record holds %d bytes of pixels, more than the %d its dimensions "
                         "need" % (len(data), channels * height * width))
    image, _ = core.datum_deserialize(bare)  # type: Any, Optional[int]
    return image, label


_open_takes_formats = None  # type: Optional[bool]


def _open_image(data):
    # type: (memoryview) -> Any
    """The image of a record's file, its header read. Where Pillow can be told (8 and later),
    only the three formats' readers look at the file."""
    global _open_takes_formats
    from PIL import Image
    if _open_takes_formats is None:
        try:
            from inspect import signature
            _open_takes_formats = "formats" in signature(Image.open).parameters
        except ImportError:  # Python 2.7, whose Pillow (6) has no such choice
            _open_takes_formats = False
    if _open_takes_formats:
        return Image.open(io.BytesIO(data), formats=_READ_FORMATS)
    return Image.open(io.BytesIO(data))


def _decode_file(channels, height, width, data):
    # type: (Optional[int], Optional[int], Optional[int], Optional[memoryview]) -> NDArray[numpy.uint8]
    if data is None or len(data) == 0:
        raise ValueError("the encoded record holds no image file")
    if channels != 3:
        raise ValueError("an encoded record holds 3 channels, this one says %s" % channels)
    if height is None or width is None:
        raise ValueError("the encoded record does not say its %s"
                         % ("height" if height is None else "width"))
    try:
        image = _open_image(data)
        kind = image.format
        size = image.size
        mode = image.mode
    except MemoryError:
        raise
    except Exception as error:  # Pillow's errors differ between its versions and formats
        detail = str(error)
        # Pillow names the file it could not identify by its object's repr: no help here.
        detail = "" if detail.startswith("cannot identify image file") else ": " + detail
        raise ValueError("the encoded record's file is not a PNG, WebP or JPEG image that "
                         "can be read%s" % detail)
    if kind not in _READ_FORMATS:
        raise ValueError("the encoded record holds a %s file, not PNG, WebP or JPEG" % kind)
    if size != (width, height):
        raise ValueError("the record says %dx%d pixels (width x height), its %s image has %dx%d"
                         % (width, height, kind, size[0], size[1]))
    if mode != "RGB":
        raise ValueError("the record's %s image is %s, not RGB" % (kind, mode))
    try:
        pixels = image.tobytes("raw", "BGR")
    except MemoryError:
        raise
    except Exception as error:
        raise ValueError("the encoded record's %s image cannot be decoded: %s" % (kind, error))
    # A writable array, as every other record's image is.
    return numpy.frombuffer(bytearray(pixels), numpy.uint8).reshape(height, width, 3)
