"""Tile records stored as image files (tembrix.dataset.encoding) against the raw records the
dataset tool stores by default.

For each way of storing a 64x64 tile, on every tile of a few photographs: bytes per record,
the time to write one (encode) and to read one back (`decode_record`), and each against the
tool's raw record at level 1 (ratio = ours / raw level 1; below 1 is smaller or faster):

  raw L1 (tool)      the record `tembrix._bands.encode_band` stores at level 1 (ISA-L). Its
                     write time is the compressor alone: the band call at level 1 less the same
                     call storing bare records, per tile (the analysis both share is left out).
  raw L1 (zlib)      `datum_serialize(tile, label, compression_level=1)`, a call per tile with
                     Python's zlib, as a per-tile writer without the band call would do it.
  png                `encode_tile(tile, label, "png")`, lossless.
  webp lossless      `encode_tile(tile, label, "webp")`.
  webp q90, jpeg q90 `encode_tile(tile, label, "webp", 90)`, `... "jpeg", 90`, lossy: the mean
                     and largest absolute error per pixel value are shown.

Every record is decoded and checked before anything is timed (lossless ones pixel for pixel,
every label): a mismatch exits with status 1. The sides are timed in turns, best of
`--rounds` (default 5), so that a busy spell of the machine falls on all of them.

The photographs are made here from scikit-image's sample photographs as bench_pipeline.py makes
its own (a window scaled up, maybe mirrored, colour-shifted), cut to 1024x768, never through a
lossy file; the last line compares `decode_record` with `datum_deserialize` on the raw records.

    PYTHONPATH=build/py3 python3 bench/bench_encode.py [--photos N] [--rounds N]
"""
from __future__ import division, print_function

import argparse
import os
import platform
import sys
import zlib

import numpy
import PIL
import PIL.features

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_pipeline import BASES, variant, skimage  # noqa: E402
from peers import in_turns  # noqa: E402

import tembrix.core as core  # noqa: E402
from tembrix._bands import encode_band  # noqa: E402
from tembrix.analysis import CLASS_BOUNDS, CLASS_NAMES  # noqa: E402
from tembrix.dataset.encoding import decode_record, encode_tile  # noqa: E402

TILE = 64
WIDTH, HEIGHT = 1024, 768


def photographs(count):
    """`count` BGR photographs of WIDTH x HEIGHT, each from another base where there are
    enough."""
    rng = numpy.random.RandomState(20240611)
    bases = {}
    photos = []
    for i in range(count):
        name = BASES[i % len(BASES)]
        if name not in bases:
            bases[name] = numpy.ascontiguousarray(getattr(skimage.data, name)()[..., ::-1])
        photo = variant(bases[name], rng, i % 4 == 1)
        photos.append(numpy.ascontiguousarray(photo[:HEIGHT, :WIDTH]))
    return photos


def band_records(photos, level):
    """The tool's records of every tile of `photos`, at `level`, in tile order."""
    records = []
    for number, photo in enumerate(photos):
        for top in range(0, HEIGHT, TILE):
            pairs, _ = encode_band(photo[top:top + TILE], TILE, CLASS_BOUNDS, CLASS_NAMES, level,
                                   "photo%d" % number, top, 0)
            records.extend(record for _, record in pairs)
    return records


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--photos", type=int, default=6)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()

    photos = photographs(options.photos)
    tiles = [photo[top:top + TILE, left:left + TILE] for photo in photos
             for top in range(0, HEIGHT, TILE) for left in range(0, WIDTH, TILE)]
    tool = band_records(photos, 1)
    labels = [core.datum_deserialize(record)[1] for record in tool]
    pairs = list(zip(tiles, labels))
    count = len(tiles)

    # name, the records, the writer (a function making every record), lossless
    sides = [
        ("raw L1 (tool)", tool, None, True),
        ("raw L1 (zlib)", None,
         lambda: [core.datum_serialize(t, label, compression_level=1) for t, label in pairs],
         True),
        ("png", None, lambda: [encode_tile(t, label, "png") for t, label in pairs], True),
        ("webp lossless", None, lambda: [encode_tile(t, label, "webp") for t, label in pairs],
         True),
        ("webp q90", None, lambda: [encode_tile(t, label, "webp", 90) for t, label in pairs],
         False),
        ("jpeg q90", None, lambda: [encode_tile(t, label, "jpeg", 90) for t, label in pairs],
         False),
    ]
    records = {}
    errors = {}
    failed = False
    for name, made, write, lossless in sides:
        made = made if made is not None else write()
        records[name] = made
        worst, total = 0, 0.0
        for tile, label, record in zip(tiles, labels, made):
            image, back = decode_record(record)
            if back != label or image.shape != tile.shape:
                print("MISMATCH %s: label %r for %r, shape %s" % (name, back, label, image.shape))
                failed = True
                break
            error = numpy.abs(image.astype(numpy.int16) - tile)
            worst, total = max(worst, int(error.max())), total + float(error.mean())
        if lossless and worst:
            print("MISMATCH %s: pixels differ by up to %d" % (name, worst))
            failed = True
        errors[name] = (total / count, worst)
    if failed:
        return 1

    bands = [photo[top:top + TILE] for photo in photos for top in range(0, HEIGHT, TILE)]

    def band_calls(level):
        return lambda: [encode_band(band, TILE, CLASS_BOUNDS, CLASS_NAMES, level, "p", 0, 0)
                        for band in bands]

    def reader(made):
        return lambda: [decode_record(record) for record in made]

    writers = [band_calls(1), band_calls(0)] + [write for _, _, write, _ in sides[1:]]
    readers = [reader(records[name]) for name, _, _, _ in sides]
    core_read = lambda: [core.datum_deserialize(record) for record in tool]  # noqa: E731
    timers = in_turns(*(writers + readers + [core_read]), rounds=options.rounds, target=0.2)
    per_tile = [timer() / count * 1e6 for timer in timers]
    write_us = [per_tile[0] - per_tile[1]] + per_tile[2:len(writers)]
    read_us = per_tile[len(writers):len(writers) + len(readers)]

    print("tiles stored as image files vs the tool's raw records at level 1 "
          "(ratio = ours / raw L1 (tool), lower is smaller or faster)")
    print("python %s, numpy %s, Pillow %s (WebP %s), zlib %s; %d photographs %dx%d, %d tiles of "
          "%dx%d, best of %d rounds" % (
              platform.python_version(), numpy.__version__, PIL.__version__,
              PIL.features.version("webp") if hasattr(PIL.features, "version") else "?",
              zlib.ZLIB_RUNTIME_VERSION, len(photos), WIDTH, HEIGHT, count, TILE, TILE,
              options.rounds))
    print()
    print("%-14s %9s %6s %9s %7s %9s %7s %9s %5s" % (
        "record", "B/tile", "ratio", "write us", "ratio", "read us", "ratio", "mean err", "max"))
    size0 = sum(map(len, records[sides[0][0]])) / count
    for (name, _, _, _), write, read in zip(sides, write_us, read_us):
        size = sum(map(len, records[name])) / count
        mean, worst = errors[name]
        print("%-14s %9.0f %6.3f %9.1f %7.3f %9.1f %7.3f %9.3f %5d" % (
            name, size, size / size0, write, write / write_us[0], read, read / read_us[0], mean,
            worst))
    print()
    print("reading raw L1 (tool) records: decode_record %.1f us, datum_deserialize %.1f us per "
          "tile (ratio %.3f)" % (read_us[0], per_tile[-1], read_us[0] / per_tile[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
