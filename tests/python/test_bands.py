"""tembrix._bands.analyse_band: a photograph's tiles analysed and encoded in one native call,
exactly as tembrix.analysis and tembrix.core.datum_serialize do it tile by tile."""
import sys
import threading
import time
import zlib

import numpy
import pytest

import tembrix.core as core
from tembrix._bands import analyse_band, encode_band
from tembrix.analysis import CLASS_BOUNDS, CLASS_NAMES, analyse_tile
from tembrix.core import Patch


def photo(height, width, seed):
    """Noise with blocks of the named classes' colours, a clipped corner and a white stripe."""
    rs = numpy.random.RandomState(seed)
    bgr = rs.randint(0, 256, (height, width, 3)).astype(numpy.uint8)
    for _ in range(6):
        top, left = rs.randint(0, height), rs.randint(0, width)
        bgr[top:top + rs.randint(1, 40), left:left + rs.randint(1, 40)] = rs.randint(0, 256, 3)
    bgr[:5, :7] = 255                          # clipped: not counted
    bgr[height // 2, :] = (255, 255, 255)
    return bgr


KINDS = {
    # name: (image, tile sizes)
    "photo": (photo(130, 150, 1), [64, 37, 16]),
    "small tiles": (photo(24, 30, 2), [1, 2, 5]),
    "all clipped": (numpy.full((20, 20, 3), 255, numpy.uint8), [8]),
    "no blob anywhere": (numpy.full((16, 16, 3), (0, 0, 0), numpy.uint8), [16]),
    "one pixel": (numpy.array([[[10, 200, 30]]], numpy.uint8), [1, 64]),
    "a column": (photo(70, 1, 3), [4]),
}


def expected(image, size):
    """analyse_tile and datum_serialize over the tiles, row by row."""
    tiles = []
    for row in range(0, image.shape[0], size):
        for column in range(0, image.shape[1], size):
            pixels = numpy.ascontiguousarray(image[row:row + size, column:column + size])
            values = analyse_tile(Patch(pixels)).values
            tiles.append((row, column, pixels, values))
    return tiles


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_every_tile_is_analysed_as_analyse_tile_does(kind):
    image, sizes = KINDS[kind]
    for size in sizes:
        for view in (image, image[::-1, ::2]):  # a strided view is read as it is
            got = analyse_band(view, size, CLASS_BOUNDS)
            want = expected(view, size)
            assert len(got) == len(want)
            for (row, column, height, width, fractions, dominant, radius, chord, record), \
                    (w_row, w_column, pixels, values) in zip(got, want):
                assert (row, column, height, width) == (w_row, w_column) + pixels.shape[:2]
                # As text: the fractions of a tile without a counted pixel are NaN.
                assert repr(list(fractions)) == repr(list(values["fractions"]))
                assert dominant == values["dominant"]
                assert radius == values.get("min_radius") and chord == values.get("chord_width")
                assert record == core.datum_serialize(pixels, label=dominant)


def test_tiles_of_many_photographs_agree_with_the_python_analysis():
    count = 0
    for seed in range(4):
        image = photo(200, 230, 10 + seed)
        for size in (13, 32):
            for got, (_, _, pixels, values) in zip(analyse_band(image, size, CLASS_BOUNDS),
                                                   expected(image, size)):
                assert repr((list(got[4]), got[5], got[6], got[7])) == repr(
                    (list(values["fractions"]), values["dominant"], values.get("min_radius"),
                     values.get("chord_width")))
                count += 1
    assert count > 1000


@pytest.mark.parametrize("shape", [(3000, 2900), (3, 110000)], ids=["square", "a long strip"])
def test_tiles_as_large_as_photographs(shape):
    """Centroid distances beyond what doubles hold exactly, and moments whose products outgrow
    64 bits: the Python analysis's rounding and its unbounded integers, nothing else."""
    rs = numpy.random.RandomState(7)
    image = numpy.empty(shape + (3,), numpy.uint8)
    image[...] = (40, 160, 40)                                 # green
    image[rs.rand(*shape) < 0.02] = (200, 60, 20)              # blue specks
    got = analyse_band(image, max(shape), CLASS_BOUNDS)
    values = analyse_tile(Patch(image)).values
    assert len(got) == 1
    assert repr((list(got[0][4]), got[0][5], got[0][6], got[0][7])) == repr(
        (list(values["fractions"]), values["dominant"], values.get("min_radius"),
         values.get("chord_width")))


# The records of noise: a compressor that cannot shrink them stores them, a 150-pixel tile in
# more than one stored block.
NOISE = numpy.random.RandomState(9).randint(0, 256, (150, 160, 3)).astype(numpy.uint8)


@pytest.mark.parametrize("level", [1, 2, 3, 4, 9, 12])
@pytest.mark.parametrize("image, size", [(photo(40, 50, 4), 16), (NOISE, 150)],
                         ids=["photo", "noise"])
def test_records_are_zlib_streams_any_reader_takes(level, image, size):
    references = pytest.importorskip("references")
    datum = references.datum_class(False) if _has_protobuf() else None
    for row, column, height, width, _, dominant, _, _, record in analyse_band(
            image, size, CLASS_BOUNDS, level):
        pixels = image[row:row + height, column:column + width]
        bare = zlib.decompress(record)
        assert bare == core.datum_serialize(numpy.ascontiguousarray(pixels), label=dominant)
        back, label = core.datum_deserialize(record)
        assert numpy.array_equal(back, pixels) and label == dominant
        if datum is not None:
            message = datum.FromString(bare)
            assert (message.height, message.width, message.label) == (height, width, dominant)


def _has_protobuf():
    try:
        import google.protobuf  # noqa: F401
    except ImportError:
        return False
    return True


def test_the_lock_is_released_for_the_whole_band():
    image = photo(2048, 2048, 5)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.time())
            time.sleep(0.001)
    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.01)
    try:
        started = time.time()
        analyse_band(image, 64, CLASS_BOUNDS, 9)  # a slow level: a long call
        ended = time.time()
    finally:
        stop.set()
        ticker.join()
    during = [t for t in ticks if started < t < ended]
    # The other thread ran all along, not only once the call was over.
    assert ended - started > 0.05 and len(during) > 5


@pytest.mark.parametrize("arguments, error", [
    ((numpy.zeros((4, 4, 3), numpy.float32), 2, CLASS_BOUNDS), ValueError),
    ((numpy.zeros((4, 4), numpy.uint8), 2, CLASS_BOUNDS), ValueError),
    ((numpy.zeros((4, 4, 4), numpy.uint8), 2, CLASS_BOUNDS), ValueError),
    (([[[0, 0, 0]]], 2, CLASS_BOUNDS), TypeError),
    ((numpy.zeros((4, 4, 3), numpy.uint8), 0, CLASS_BOUNDS), ValueError),
    ((numpy.zeros((4, 4, 3), numpy.uint8), 2, CLASS_BOUNDS, 13), ValueError),
    ((numpy.zeros((4, 4, 3), numpy.uint8), 2, [[[(0, 0), (9, 9)]]]), ValueError),
    ((numpy.zeros((4, 4, 3), numpy.uint8), 2, "classes"), RuntimeError),
    ((numpy.zeros((4, 4, 3), numpy.uint8), 2, []), RuntimeError),
])
def test_bad_arguments_are_refused(arguments, error):
    with pytest.raises(error):
        analyse_band(*arguments)


def test_the_dataset_tools_records_are_the_bands_under_their_keys():
    image = photo(40, 50, 6)
    records, rows = encode_band(image, 16, CLASS_BOUNDS, CLASS_NAMES, 1, u"f\u00e9.png", 64, 128)
    tiles = analyse_band(image, 16, CLASS_BOUNDS, 1)
    assert [key for key, _ in records] == [
        (u"f\u00e9.png:%d:%d" % (64 + t[0], 128 + t[1])).encode("utf-8") for t in tiles]
    assert [record for _, record in records] == [t[8] for t in tiles]
    assert rows.count(b"\n") == len(tiles)


@pytest.mark.parametrize("label", [0, -1, 7, 2 ** 31 - 1, -2 ** 31])
def test_a_label_of_the_users_labels_every_record_and_ends_every_row(label):
    image = photo(40, 50, 6)
    plain, plain_rows = encode_band(image, 16, CLASS_BOUNDS, CLASS_NAMES, 1, "a", 0, 0)
    records, rows = encode_band(image, 16, CLASS_BOUNDS, CLASS_NAMES, 1, "a", 0, 0, label=label)
    assert [key for key, _ in records] == [key for key, _ in plain]
    for (_, record), (_, plain_record) in zip(records, plain):
        image_read, label_read = core.datum_deserialize(record)
        assert label_read == label
        assert numpy.array_equal(image_read, core.datum_deserialize(plain_record)[0])
    assert rows.splitlines() == [line + b"," + str(label).encode()
                                 for line in plain_rows.splitlines()]


@pytest.mark.parametrize("label, error", [
    (2 ** 31, OverflowError), (-2 ** 31 - 1, OverflowError), (2 ** 80, OverflowError),
    (True, TypeError), (1.0, TypeError), ("3", TypeError),
])
def test_labels_a_record_cannot_hold_are_refused(label, error):
    with pytest.raises(error):
        encode_band(BAND, 16, CLASS_BOUNDS, CLASS_NAMES, 1, "a", 0, 0, label=label)


# A band of 40 x 50 pixels placed where its row or column numbers would be negative or pass
# the largest Py_ssize_t (where they wrapped around into negative keys), or beyond what the
# argument can hold at all.
BAND = photo(40, 50, 6)


@pytest.mark.parametrize("top, left, error", [
    (-1, 0, ValueError),
    (0, -16, ValueError),
    (-sys.maxsize - 1, -sys.maxsize - 1, ValueError),
    (sys.maxsize - 39, 0, ValueError),
    (0, sys.maxsize - 49, ValueError),
    (sys.maxsize, sys.maxsize, ValueError),
    (2 ** 64, 0, OverflowError),
])
def test_band_origins_whose_keys_would_wrap_are_refused(top, left, error):
    with pytest.raises(error):
        encode_band(BAND, 16, CLASS_BOUNDS, CLASS_NAMES, 0, "a", top, left)


def test_the_last_band_a_key_can_carry():
    top, left = sys.maxsize - 40, sys.maxsize - 50
    records, rows = encode_band(BAND, 16, CLASS_BOUNDS, CLASS_NAMES, 0, "a", top, left)
    keys = [tuple(int(n) for n in key.split(b":")[1:]) for key, _ in records]
    assert keys == [(top + row, left + column) for row in (0, 16, 32) for column in (0, 16, 32, 48)]
    assert keys[-1] == (sys.maxsize - 8, sys.maxsize - 2)
    assert [tuple(int(n) for n in line.split(b",")[2:4]) for line in rows.splitlines()] == keys


@pytest.mark.parametrize("arguments, error", [
    ((numpy.zeros((4, 4, 3), numpy.uint8), 2, CLASS_BOUNDS, CLASS_NAMES[:-1], 1, "a", 0, 0),
     ValueError),
    ((numpy.zeros((4, 4, 3), numpy.uint8), 2, CLASS_BOUNDS, CLASS_NAMES[:-1] + [3], 1, "a", 0,
      0), TypeError),
    ((numpy.zeros((4, 4, 3), numpy.uint8), 2, CLASS_BOUNDS, CLASS_NAMES, 1, 7, 0, 0), TypeError),
    ((numpy.zeros((4, 4, 3), numpy.uint8), 2, CLASS_BOUNDS, 5, 1, "a", 0, 0), TypeError),
    ((numpy.zeros((4, 4, 3), numpy.float32), 2, CLASS_BOUNDS, CLASS_NAMES, 1, "a", 0, 0),
     ValueError),
    ((numpy.zeros((4, 4, 3), numpy.uint8), 2, CLASS_BOUNDS, CLASS_NAMES, 13, "a", 0, 0),
     ValueError),
])
def test_bad_arguments_to_the_tools_call_are_refused(arguments, error):
    with pytest.raises(error):
        encode_band(*arguments)
