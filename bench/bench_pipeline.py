"""The dataset tool at dataset scale: photographs to tile records in LMDB, against the same job
written without tembrix, and how the engines scale.

Rows, each checked before anything is timed (a mismatch exits with status 1; a missed goal is
only reported):

  dataset tool vs a user's pipeline   tiles per second end to end (read the photographs, tile,
                                      analyse, encode the records, write LMDB and the CSV table)
                                      of `tembrix.dataset.run` on the processes engine against
                                      the same job written with numpy, OpenCV, dicts pickled to
                                      a multiprocessing pool, the Python protobuf runtime, zlib
                                      and lmdb, the blob walks as Python loops. Both on 2 worker
                                      processes, and on 1. The tool goes through every
                                      photograph, the slower peer through every fifth. Before
                                      timing, both make a database and table of the same three
                                      photographs, which must be equal byte for byte.
  the job's floor                     the tool's time per tile on 1 worker (processes, threads)
                                      against what this job cannot do without, per tile, each
                                      measured here on one thread: reading the photograph, the
                                      tool's own compressor on each record (the band call at the
                                      tool's level less the same call storing bare records) and
                                      the tool's LMDB write of the records and their mark.
  engine scaling                      2 workers against 1: through the whole tool, on each
                                      engine, and through `map_patches(analyse_tile, ...)` over
                                      several photographs' tiles in one call, the engine alone.
                                      Beside the whole tool's rows, what 2 against 1 could be
                                      at most (reported): the 2-worker run's CPU seconds spread
                                      over both cores with none idle, against the 1-worker run.
  Dask (reported)                     the whole tool on a Dask cluster of 2 worker processes
                                      started on this machine by the run, against the processes
                                      engine on 2.
  round trip per tile (reported)      `map_patches` of a cheap function on worker processes
                                      against `multiprocessing.Pool(2).map` of the same over the
                                      tiles as numpy arrays: the cost of moving patches.

The end-to-end runs are long, so each side is run `--rounds` times (default 2), the sides in
turns, and its best kept. Scaling needs both cores: the last line says how much CPU other
processes took meanwhile. Run it again with TEMBRIX_SIMD=avx2 (or ssse3) to hold the kernels to
that level, as on a processor without AVX-512; the compressors choose their own.

The photographs are 1920x1080 JPEGs made once from scikit-image's sample images (cropped,
scaled, mirrored, colour-shifted, a quarter of them overexposed) and kept in
build/bench-photos. Databases go to a temporary folder under build/, removed at the end.

    PYTHONPATH=build/py3 python3 bench/bench_pipeline.py [--rounds N]
    PYTHONPATH=build/py3 python3 bench/bench_pipeline.py --rss

--rss measures instead the peak memory of `python -m tembrix.dataset` with 2 workers over 20 and
over 200 photographs (links to the others under other names), on both engines. The tool's own
memory, the anonymous part, must not grow with the number of photographs; the rest, mostly
pages of the database that LMDB maps, is shown beside it.
"""

import argparse
import csv
import functools
import io
import json
import math
import multiprocessing
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

import cv2
import lmdb
import numpy
from google.protobuf import __version__ as protobuf_version
from google.protobuf.internal import api_implementation

try:
    import skimage.data
except ImportError:
    sys.exit("bench_pipeline needs scikit-image for its photographs: "
             "python3 -m pip install scikit-image")

import tembrix.analysis
import tembrix.dataset
import tembrix.parallel
from tembrix._bands import analyse_band
from tembrix.analysis import CLASS_BOUNDS, analyse_tile, tile_patches
from tembrix.core import Patch
from tembrix.dataset.store import Store
from tembrix.dataset.tiles import photo_records

HERE = os.path.dirname(os.path.abspath(__file__))
# The Python references that the other benchmarks time too (tests/python/references.py): the
# protobuf Datum class, the numpy HSI and the mask walks as Python loops (no library has them).
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "python"))
from references import (datum_class, reference_hsi, reference_minradius,  # noqa: E402
                        reference_ortho)

Datum = datum_class()

BUILD = os.path.join(os.path.dirname(HERE), "build")
PHOTOS = os.path.join(BUILD, "bench-photos")

TILE = 64
LEVEL = 1
WIDTH, HEIGHT = 1920, 1080
# Colour photographs that scikit-image ships (no download); each gives PER_BASE variants.
BASES = ("astronaut", "coffee", "chelsea", "rocket", "immunohistochemistry",
         "hubble_deep_field", "retina")
PER_BASE = 8
# Bumped whenever the way the photographs are made changes: a cache of another version is made
# again.
PHOTOS_VERSION = 2
# The peer's end-to-end runs take a few seconds per photograph; it runs on every PEER_STRIDE-th
# photograph (the bases interleave in name order, so every base is in it).
PEER_STRIDE = 5
# Photographs whose tiles the scaling rows hand to map_patches in one call.
SCALING_PHOTOS = 8
# Photographs whose tiles travel in the round-trip row.
TRIP_PHOTOS = 2
# Photographs the floor is measured on.
FLOOR_PHOTOS = 4


# --- the photographs ----------------------------------------------------------------------

def variant(base, rng, overexposed):
    """A 1920x1080 BGR photograph from `base`: a 16:9 window of random size and place, scaled
    up, maybe mirrored, its colour balance shifted; bright parts clip, as in real photographs,
    and an overexposed one has whole tiles clipped (no pixel of them counted)."""
    h, w = base.shape[:2]
    window_w = min(w, h * WIDTH / HEIGHT) * rng.uniform(0.55, 1.0)
    window_h = window_w * HEIGHT / WIDTH
    x0, y0 = rng.uniform(0, w - window_w), rng.uniform(0, h - window_h)
    scale = WIDTH / window_w
    warp = numpy.array([[scale, 0, -x0 * scale], [0, scale, -y0 * scale]])
    photo = cv2.warpAffine(base, warp, (WIDTH, HEIGHT), flags=cv2.INTER_CUBIC,
                           borderMode=cv2.BORDER_REFLECT)
    if rng.rand() < 0.5:
        photo = photo[:, ::-1]
    if rng.rand() < 0.2:
        photo = photo[::-1]
    gains = rng.uniform(0.8, 1.35, size=3) * (rng.uniform(1.8, 2.4) if overexposed else 1.0)
    return numpy.ascontiguousarray(numpy.clip(photo * gains, 0, 255).astype(numpy.uint8))


def photographs():
    """The paths of the bench's photographs, sorted by name; made the first time (or again when
    the folder is incomplete or of another version)."""
    manifest_path = os.path.join(PHOTOS, ".complete")
    names = ["%02d-%s.jpg" % (i, BASES[i % len(BASES)]) for i in range(len(BASES) * PER_BASE)]
    paths = [os.path.join(PHOTOS, name) for name in names]
    try:
        with open(manifest_path) as f:
            manifest = json.load(f)
        if (manifest == {"version": PHOTOS_VERSION, "names": names}
                and all(os.path.getsize(p) > 0 for p in paths)):
            return paths
    except (IOError, OSError, ValueError):
        pass
    print("making %d photographs in %s ..." % (len(paths), PHOTOS), file=sys.stderr)
    if os.path.isdir(PHOTOS):
        shutil.rmtree(PHOTOS)
    os.makedirs(PHOTOS)
    bases = [numpy.ascontiguousarray(getattr(skimage.data, name)()[..., ::-1]) for name in BASES]
    rng = numpy.random.RandomState(20240611)
    for i, path in enumerate(paths):
        # Written under a hidden name first: the tool leaves hidden files alone, so a folder
        # made in part never passes for a complete one.
        partial = os.path.join(PHOTOS, "." + names[i])
        if not cv2.imwrite(partial, variant(bases[i % len(bases)], rng, i % 4 == 1),
                           [cv2.IMWRITE_JPEG_QUALITY, 90]):
            sys.exit("cannot write %s" % partial)
        os.rename(partial, path)
    with open(manifest_path, "w") as f:
        json.dump({"version": PHOTOS_VERSION, "names": names}, f)
    return paths


def folder_of(paths, where):
    """A folder of links to `paths` (the tool takes a folder or a pattern)."""
    os.makedirs(where)
    for path in paths:
        os.symlink(path, os.path.join(where, os.path.basename(path)))
    return where


# --- the peer: the same job written without tembrix ---------------------------------------

# The colour classes as boxes in HSI: the tool's, written out as a user would.
PEER_CLASSES = [
    ("dark", [((0, 0, 0), (251, 255, 45))]),
    ("grey", [((0, 0, 46), (251, 40, 255))]),
    ("red", [((0, 41, 46), (20, 255, 255)), ((231, 41, 46), (251, 255, 255))]),
    ("orange", [((21, 41, 46), (41, 255, 255))]),
    ("green", [((42, 41, 46), (125, 255, 255))]),
    ("blue", [((126, 41, 46), (230, 255, 255))]),
]
PEER_COLUMNS = (["key", "image", "row", "column", "height", "width", "fraction_none"]
                + ["fraction_%s" % name for name, _ in PEER_CLASSES]
                + ["dominant", "class", "radius", "chord"])


def peer_blob_axis(blob):
    """The blob's pixel nearest its centroid and the angle of its main axis, from its moments
    summed as integers."""
    rows, columns = numpy.nonzero(blob)
    n, sy, sx = rows.size, int(rows.sum()), int(columns.sum())
    mu11 = n * int(rows @ columns) - sx * sy
    mu20 = n * int(columns @ columns) - sx * sx
    mu02 = n * int(rows @ rows) - sy * sy
    nearest = numpy.argmin((n * rows - sy) ** 2 + (n * columns - sx) ** 2)
    theta = 0.5 * math.atan2(2 * mu11, mu20 - mu02)
    return (float(columns[nearest]), float(rows[nearest])), theta


def peer_analyse(im):
    """One tile's measurements: class fractions of its unclipped pixels, the dominant class,
    and that class's blob measured through its centre."""
    hsi = reference_hsi(im)
    valid = cv2.inRange(im, (0, 0, 0), (254, 254, 254))
    considered = cv2.countNonZero(valid)
    if considered == 0:
        return {"fractions": [float("nan")] * (len(PEER_CLASSES) + 1), "dominant": -1}
    members, counts = [], []
    taken = numpy.zeros_like(valid)
    for _, boxes in PEER_CLASSES:
        member = None
        for lower, upper in boxes:
            inside = cv2.inRange(hsi, lower, upper)
            member = inside if member is None else cv2.bitwise_or(member, inside)
        member = cv2.bitwise_and(member, valid)
        members.append(member)
        counts.append(cv2.countNonZero(cv2.bitwise_and(member, cv2.bitwise_not(taken))))
        taken = cv2.bitwise_or(taken, member)
    fractions = [(considered - sum(counts)) / considered] + [c / considered for c in counts]
    dominant = int(numpy.argmax(fractions[1:]))
    values = {"fractions": fractions, "dominant": dominant}
    blob = members[dominant]
    if cv2.countNonZero(blob):
        centre, theta = peer_blob_axis(blob)
        values["min_radius"] = reference_minradius(blob, centre, theta)
        values["chord_width"] = reference_ortho(blob, centre, theta)[0]
    return values


def peer_record(im, label, level):
    msg = Datum()
    msg.channels, msg.height, msg.width = im.shape[2], im.shape[0], im.shape[1]
    msg.data = im.transpose(2, 0, 1).tobytes()
    msg.label = label
    data = msg.SerializeToString()
    return zlib.compress(data, level) if level else data


def peer_row(key, tile, values):
    def number(value):
        return "" if value is None else repr(float(value))
    dominant = values["dominant"]
    return ([key, tile["name"], str(tile["row"]), str(tile["column"]),
             str(tile["im"].shape[0]), str(tile["im"].shape[1])]
            + [number(f) for f in values["fractions"]]
            + [str(dominant), PEER_CLASSES[dominant][0] if dominant >= 0 else "",
               number(values.get("min_radius")), number(values.get("chord_width"))])


def peer_tile_job(tile, level):
    """A worker's part for one tile: measurements, record and table row."""
    values = peer_analyse(tile["im"])
    key = "%s:%d:%d" % (tile["name"], tile["row"], tile["column"])
    return (key.encode("utf-8"), peer_record(tile["im"], values["dominant"], level),
            peer_row(key, tile, values))


def peer_run(paths, database, table, size, level, workers):
    """The whole job: every photograph read, tiled, its tiles sent to a pool of worker
    processes as dicts, the records of a photograph written in one LMDB transaction, the table
    written as it goes. Returns the number of tiles."""
    environment = lmdb.open(database, map_size=1 << 40, subdir=False)
    tiles_done = 0
    job = functools.partial(peer_tile_job, level=level)
    try:
        with multiprocessing.Pool(workers) as pool, io.open(table, "w", newline="") as out:
            writer = csv.writer(out, lineterminator="\n")
            writer.writerow(PEER_COLUMNS)
            for path in paths:
                name = os.path.basename(path)
                photo = cv2.imread(path, cv2.IMREAD_COLOR)
                tiles = [{"name": name, "row": row, "column": column,
                          "im": photo[row:row + size, column:column + size]}
                         for row in range(0, photo.shape[0], size)
                         for column in range(0, photo.shape[1], size)]
                done = pool.map(job, tiles)
                with environment.begin(write=True) as transaction:
                    for key, record, _ in done:
                        transaction.put(key, record)
                writer.writerows(row for _, _, row in done)
                tiles_done += len(done)
    finally:
        environment.close()
    return tiles_done


# --- checks -------------------------------------------------------------------------------

def remove_database(database):
    for path in (database, database + "-lock", database + ".done", database + ".done-lock",
                 database + ".csv"):
        if os.path.exists(path):
            os.remove(path)


def records_of(database):
    """{key: record} of a database."""
    environment = lmdb.open(database, subdir=False, readonly=True, lock=False)
    try:
        with environment.begin() as transaction:
            return dict((bytes(k), bytes(v)) for k, v in transaction.cursor())
    finally:
        environment.close()


def compare_outputs(ours_db, ours_table, peer_db, peer_table):
    """Problems comparing the tool's database and table with the peer's."""
    problems = []
    ours, peer = records_of(ours_db), records_of(peer_db)
    if set(ours) != set(peer):
        problems.append("keys differ: %d only ours, %d only the peer's" % (
            len(set(ours) - set(peer)), len(set(peer) - set(ours))))
    # The same records; compressed by another compressor, so compared as they decompress.
    differ = sorted(k for k in set(ours) & set(peer)
                    if zlib.decompress(ours[k]) != zlib.decompress(peer[k]))
    if differ:
        problems.append("%d records differ, the first %s" % (len(differ), differ[0]))
    with io.open(ours_table, newline="") as f:
        ours_rows = list(csv.reader(f))
    with io.open(peer_table, newline="") as f:
        peer_rows = list(csv.reader(f))
    if len(ours_rows) != len(peer_rows):
        problems.append("table rows: %d != the peer's %d" % (len(ours_rows), len(peer_rows)))
    for a, b in zip(ours_rows, peer_rows):
        if a != b:
            problems.append("table row %s != the peer's %s" % (a, b))
            break
    if not problems and len(ours) == 0:
        problems.append("no records to compare")
    return problems


def check_dataset(paths, scratch):
    """The tool and the peer on the same photographs: databases and tables equal, the tiles
    among them having a blob to measure or no pixel counted at all."""
    problems = []
    if tembrix.analysis.CLASS_BOUNDS != [[(list(lo), list(hi)) for lo, hi in boxes]
                                         for _, boxes in PEER_CLASSES]:
        problems.append("the peer's colour classes are not the tool's")
    if list(tembrix.dataset.TABLE_COLUMNS) != PEER_COLUMNS:
        problems.append("the peer's table columns are not the tool's")
    for path in paths:
        if not numpy.array_equal(tembrix.dataset.read_photo(path), cv2.imread(path)):
            problems.append("%s: cv2.imread gives other pixels than the tool reads" % path)
    folder = folder_of(paths, os.path.join(scratch, "check-photos"))
    ours_db, peer_db = os.path.join(scratch, "check-ours.lmdb"), os.path.join(scratch,
                                                                              "check-peer.lmdb")
    tembrix.dataset.run(folder, ours_db, tile=TILE, level=LEVEL, engine="processes", workers=2,
                        quiet=True)
    peer_run(sorted(paths, key=os.path.basename), peer_db, peer_db + ".csv", TILE, LEVEL, 2)
    problems += compare_outputs(ours_db, ours_db + ".csv", peer_db, peer_db + ".csv")
    with io.open(peer_db + ".csv", newline="") as f:
        rows = list(csv.DictReader(f))
    blobs = sum(1 for r in rows if r["radius"])
    clipped = sum(1 for r in rows if r["dominant"] == "-1")
    print("checked on %d photographs: %d tiles, %d with a blob measured, %d with every pixel "
          "clipped" % (len(paths), len(rows), blobs, clipped))
    if not blobs:
        problems.append("no tile has a blob: the walks are not compared")
    if not clipped:
        problems.append("no tile is clipped whole: the records labelled -1 are not compared")
    return problems


# --- timing -------------------------------------------------------------------------------

class Turns(object):
    """Measurements taken together, in turns, the first time any of them is asked for.

    A side is (prepare, run): prepare() is untimed and returns what run() is timed on; run()
    returns the number of tiles it did. Each side's figure is its best rate over `rounds`
    turns in tiles per second. Taking the sides in turns lets a busy spell of the machine fall
    on all of them instead of on whichever was being timed.
    """

    def __init__(self, rounds):
        self.rounds = rounds
        self.sides = []
        self.best = {}
        self.seconds = {}

    def side(self, key, prepare, run):
        """Adds a side; returns the callable giving its rate."""
        self.sides.append((key, prepare, run))
        return lambda: self.rate(key)

    def rate(self, key):
        if not self.best:
            for _ in range(self.rounds):
                for name, prepare, run in self.sides:
                    argument = prepare()
                    started = time.perf_counter()
                    tiles = run(argument)
                    seconds = time.perf_counter() - started
                    if seconds < self.seconds.get(name, float("inf")):
                        self.seconds[name] = seconds
                        self.best[name] = tiles / seconds
        return self.best[key]


class Runs(object):
    """The end-to-end runs of the tool (over every photograph) and of the peer (over a subset),
    on both engines and 1 or 2 workers, all taken in turns."""

    def __init__(self, paths, scratch, rounds):
        self.paths = paths
        self.subset = paths[::PEER_STRIDE]
        self.scratch = scratch
        self.folder = folder_of(paths, os.path.join(scratch, "all"))
        self.turns = Turns(rounds)
        self.database, self.count = None, 0
        # The tool's count of seconds per stage in its fastest run, where it gives them.
        self.stages = {}
        self.ours = dict(((engine, workers), self.turns.side(
            ("ours", engine, workers), self.fresh_database,
            functools.partial(self.run_tool, engine, workers)))
            for engine in ("processes", "threads") for workers in (2, 1))
        self.ours["dask", 2] = self.turns.side(("ours", "dask", 2), self.fresh_database,
                                               functools.partial(self.run_tool, "dask", 2))
        self.peer = dict((workers, self.turns.side(
            ("peer", workers), self.fresh_database, functools.partial(self.run_peer, workers)))
            for workers in (2, 1))

    def fresh_database(self):
        """A new database path, the last run's files removed (untimed)."""
        self.remove_database()
        self.count += 1
        self.database = os.path.join(self.scratch, "run-%d.lmdb" % self.count)
        return self.database

    def remove_database(self):
        if self.database is not None:
            remove_database(self.database)

    def run_tool(self, engine, workers, database):
        started, cpu = time.perf_counter(), own_cpu_seconds()
        counts = tembrix.dataset.run(self.folder, database, tile=TILE, level=LEVEL,
                                     engine=engine, workers=workers, quiet=True)
        seconds = time.perf_counter() - started
        cpu = own_cpu_seconds() - cpu  # the workers have ended: their time is counted
        stages = counts.get("stage_seconds")
        if stages and seconds < self.stages.get((engine, workers), (float("inf"),))[0]:
            self.stages[engine, workers] = (seconds, dict(stages), cpu)
        return counts["tiles"]

    def cores_busy(self, engine, workers):
        """The CPUs the fastest run kept busy on average: its CPU seconds over its seconds."""
        seconds, _, cpu = self.stages[engine, workers]
        return cpu / seconds

    def run_peer(self, workers, database):
        return peer_run(self.subset, database, database + ".csv", TILE, LEVEL, workers)

    def notes(self):
        lines = []
        for key, seconds in sorted(self.turns.seconds.items(), key=str):
            tiles = len(self.paths if key[0] == "ours" else self.subset) * tiles_per_photo()
            lines.append("%s: %d tiles in %.1f s, best of %d" % (
                " ".join(str(k) for k in key), tiles, seconds, self.turns.rounds))
        for (engine, workers), (seconds, stages, cpu) in sorted(self.stages.items()):
            lines.append("ours %s %d, the tool's own clock per stage in its fastest run "
                         "(%.1f s, %.2f CPUs busy): %s" % (
                             engine, workers, seconds, cpu / seconds, ", ".join(
                                 "%s %.1f s" % item for item in stages.items())))
        return lines


class Floor(object):
    """What this job cannot do without, in microseconds per tile, each part measured on one
    thread over the first photographs (best of 3): reading the photograph; the tool's own
    compressor on each record, as the band call at the tool's level less the same call storing
    bare records; the tool's write of a photograph's records and its mark into LMDB. Measured
    the first time it is asked for."""

    def __init__(self, paths, scratch):
        self.paths = paths[:FLOOR_PHOTOS]
        self.scratch = scratch
        self.parts = None

    def part(self, name):
        if self.parts is None:
            self.parts = self.measure()
        return self.parts[name]

    def total(self):
        return sum(self.part(name) for name in ("read", "compress", "write"))

    def measure(self):
        photos = [tembrix.dataset.read_photo(path) for path in self.paths]
        tiles = len(photos) * tiles_per_photo()

        def best(work, before=lambda: None):
            times = []
            for _ in range(3):
                argument = before()
                started = time.perf_counter()
                work(argument)
                times.append(time.perf_counter() - started)
            return min(times) * 1e6 / tiles

        def band(level):
            return lambda _: [analyse_band(photo, TILE, CLASS_BOUNDS, level) for photo in photos]
        engine = tembrix.parallel.Threads(1)
        done = [photo_records(os.path.basename(path), photo, TILE, LEVEL, engine, None)
                for path, photo in zip(self.paths, photos)]
        count = [0]

        def fresh_store():
            count[0] += 1
            return Store(os.path.join(self.scratch, "floor-%d.lmdb" % count[0]), TILE, LEVEL)

        def write(store):
            try:
                for path, (records, rows) in zip(self.paths, done):
                    store.add(os.path.basename(path), records, rows)
            finally:
                store.close()
        return {"read": best(lambda _: [tembrix.dataset.read_photo(p) for p in self.paths]),
                "compress": best(band(LEVEL)) - best(band(0)),
                "write": best(write, fresh_store)}

    def note(self):
        return ("the job's floor per tile: reading the photograph %.1f us + the tool's compressor "
                "at level %d %.1f us + the LMDB write %.1f us = %.1f us (one thread, best of 3, "
                "over %d photographs)" % (self.part("read"), LEVEL, self.part("compress"),
                                          self.part("write"), self.total(), len(self.paths)))


def tiles_per_photo():
    return -(-HEIGHT // TILE) * -(-WIDTH // TILE)


# --- rows ---------------------------------------------------------------------------------
# A row is (name, goal, ours, peer, unit, check): ours() and peer() give a figure in `unit`;
# for "tiles/s" the ratio ours/peer must reach the goal, for "us/tile" stay within it.

def dataset_row(runs, workers):
    """The tool over every photograph against the peer over a subset, on the processes engine
    and as many worker processes as the peer's pool."""
    def check():
        if workers != 2:
            return []  # the same photographs and comparison as the row on 2 workers
        # The first two photographs and the last; the second is overexposed.
        return check_dataset(runs.paths[:2] + runs.paths[-1:], runs.scratch)
    return ("dataset tool vs pipeline without tembrix, processes x%d (peer on %d of %d photos)"
            % (workers, len(runs.subset), len(runs.paths)),
            10.0, runs.ours["processes", workers], runs.peer[workers], "tiles/s", check)


def tool_scaling_row(runs, engine):
    """The whole tool on 2 workers against 1: the engine's gain less what the tool does
    beside it."""
    return ("%s 2 workers vs 1, whole dataset tool, %d photos" % (engine, len(runs.paths)),
            1.8, runs.ours[engine, 2], runs.ours[engine, 1], "tiles/s", lambda: [])


def scaling_bound_row(runs, engine):
    """What 2 workers against 1 could reach at most: the 2-worker run's CPU time spread over
    both cores with none idle. One worker already keeps more than one core busy (the reading,
    the writing and, on processes, the moving of bands run beside the worker's analysis), so
    this stays well under 2."""
    def at_full_use():
        runs.ours[engine, 2]()  # takes the measurements
        seconds, _, cpu = runs.stages[engine, 2]
        return runs.ours[engine, 2]() * seconds / (cpu / 2)
    return ("%s 2 workers vs 1 at most, both cores busy through the 2-worker run (reported)"
            % engine, None, at_full_use, runs.ours[engine, 1], "tiles/s", lambda: [])


def floor_row(runs, floor, engine):
    """The tool's time per tile on one worker against the job's floor."""
    return ("dataset tool on %s x1 vs the job's floor (read + compress + write)" % engine, 1.5,
            lambda: 1e6 / runs.ours[engine, 1](), floor.total, "us/tile", lambda: [])


def dask_row(runs):
    return ("dask cluster of 2 vs processes x2, whole dataset tool (reported)", None,
            runs.ours["dask", 2], runs.ours["processes", 2], "tiles/s", lambda: [])


def engine_scaling_row(paths, rounds, engine):
    """The engine on 2 workers against 1 over the tiles of several photographs in one
    map_patches call: the engine's own scaling, without the tool's other work."""
    photos = [tembrix.dataset.read_photo(p) for p in paths[:SCALING_PHOTOS]]

    def tiles():
        return [t for photo in photos for t in tile_patches(Patch(photo), TILE)]

    def call(workers, tiles):
        return len(tembrix.parallel.map_patches(analyse_tile, tiles, engine=engine,
                                                workers=workers))
    turns = Turns(rounds)
    two = turns.side(2, tiles, functools.partial(call, 2))
    one = turns.side(1, tiles, functools.partial(call, 1))

    def check():
        some = tiles()[:600]
        values = [[r.values for r in tembrix.parallel.map_patches(
            analyse_tile, some, engine=engine, workers=workers)] for workers in (1, 2)]
        # Compared as text: a clipped tile's fractions are NaN, which equals nothing.
        return [] if repr(values[0]) == repr(values[1]) else [
            "2 workers give other values than 1"]
    return ("%s 2 workers vs 1, map_patches(analyse_tile), %d photos' tiles"
            % (engine, len(photos)), 1.7, two, one, "tiles/s", check)


def tile_mean(tile):
    return tile.addSubpatchWithValues({"mean": float(tile.im.mean())})


def array_mean(im):
    return {"mean": float(im.mean())}


def round_trip_row(paths, rounds, notes, closers):
    """map_patches of a cheap function on 2 worker processes against Pool(2).map of the same
    over the tiles as arrays: what moving a patch there and back costs beside moving an
    array. Both pools are started before the timing and kept."""
    photos = [tembrix.dataset.read_photo(p) for p in paths[:TRIP_PHOTOS]]
    arrays = [photo[r:r + TILE, c:c + TILE] for photo in photos
              for r in range(0, photo.shape[0], TILE) for c in range(0, photo.shape[1], TILE)]

    def tiles():
        return [t for photo in photos for t in tile_patches(Patch(photo), TILE)]
    if hasattr(tembrix.parallel, "Processes"):
        engine = tembrix.parallel.Processes(workers=2)
        closers.append(engine.close)
        label = "Processes(2)"
    else:
        engine = "processes"
        label = "\"processes\""
        notes.append("tembrix.parallel has no Processes engine: the round-trip row starts its "
                     "workers in every call")
    pool = multiprocessing.Pool(2)
    closers.append(pool.terminate)
    closers.append(pool.join)

    def ours(tiles):
        return len(tembrix.parallel.map_patches(tile_mean, tiles, engine=engine, workers=2))

    def peer(_):
        return len(pool.map(array_mean, arrays))
    ours(tiles())  # starts the workers
    peer(None)
    # Short calls: many turns.
    turns = Turns(rounds * 10)
    ours_rate = turns.side("ours", tiles, ours)
    peer_rate = turns.side("peer", lambda: None, peer)

    def check():
        got = [r.values for r in tembrix.parallel.map_patches(tile_mean, tiles(), engine=engine,
                                                              workers=2)]
        return [] if got == pool.map(array_mean, arrays) else [
            "map_patches results differ from Pool.map's"]
    return ("round trip per tile: map_patches on %s vs Pool(2).map, %d tiles (reported)"
            % (label, len(arrays)), None, lambda: 1e6 / ours_rate(), lambda: 1e6 / peer_rate(),
            "us/tile", check)


def report(rows):
    """Checks every row, then measures it; returns the exit status."""
    failed = False
    for row in rows:
        for problem in row[5]():
            print("MISMATCH %s: %s" % (row[0], problem))
            failed = True
    if failed:
        return 1
    width = max(len(row[0]) for row in rows)
    print()
    print("%-*s %10s %10s %-8s %7s %8s" % (width, "row", "ours", "peer", "unit", "ratio", "goal"))
    for name, goal, ours, peer, unit, _ in rows:
        a, b = ours(), peer()
        ratio = a / b
        faster = unit.endswith("/s")
        if goal is None:
            print("%-*s %10.1f %10.1f %-8s %7.3f" % (width, name, a, b, unit, ratio))
            continue
        met = ratio >= goal if faster else ratio <= goal
        print("%-*s %10.1f %10.1f %-8s %7.3f %8s  %s" % (
            width, name, a, b, unit, ratio, (">=%.2f" if faster else "<=%.2f") % goal,
            "ok" if met else "MISSED"))
        sys.stdout.flush()
    return 0


# --- peak memory (--rss) ------------------------------------------------------------------

def tree_pids(root):
    """`root` and every process descended from it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                parents.setdefault(int(fields[1]), []).append(int(entry))
            except (IOError, OSError, IndexError):
                pass
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(parents.get(pid, []))
    return pids


def pss_kib(pid):
    """The process's proportional set size, all of it and its anonymous part, in KiB: its
    private pages and its share of the shared ones, so that a sum over processes counts a
    page once."""
    pss = anonymous = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Pss_Anon:"):
                    anonymous = int(line.split()[1])
    except (IOError, OSError):
        pass
    return pss, anonymous


def peak_memory(command, env):
    """Runs `command`; returns its peak memory in MiB: the PSS of its process tree, all of it
    and its anonymous part (sampled), and the ru_maxrss of its largest process."""
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL)
    peak = [0, 0]
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        sizes = [pss_kib(p) for p in tree_pids(process.pid)]
        for i in (0, 1):
            peak[i] = max(peak[i], sum(size[i] for size in sizes))
        time.sleep(0.02)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit("%s failed (status %d)" % (" ".join(command), process.returncode))
    return peak[0] / 1024, peak[1] / 1024, usage.ru_maxrss / 1024


def rss_main():
    paths = photographs()
    scratch = tempfile.mkdtemp(prefix="bench-pipeline-", dir=BUILD)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    counts = (20, 200)
    try:
        folders = {}
        for count in counts:
            folder = os.path.join(scratch, "photos-%d" % count)
            os.makedirs(folder)
            for i in range(count):
                path = paths[i % len(paths)]
                os.symlink(path, os.path.join(folder, "%03d-%s" % (i, os.path.basename(path))))
            folders[count] = folder
        print("peak memory of python -m tembrix.dataset FOLDER DB --quiet --workers 2 "
              "(1920x1080 photographs, tiles of %d)" % TILE)
        print("tree: PSS of the tool and its worker processes summed, sampled every 20 ms; "
              "anon: its anonymous part; largest: ru_maxrss of the largest process")
        print()
        print("%-10s %7s %10s %10s %12s %10s" % ("engine", "photos", "tree MiB", "anon MiB",
                                                 "largest MiB", "db MiB"))
        results = {}
        for engine in ("threads", "processes"):
            for count in counts:
                database = os.path.join(scratch, "%s-%d.lmdb" % (engine, count))
                results[engine, count] = peak_memory(
                    [sys.executable, "-m", "tembrix.dataset", folders[count], database,
                     "--quiet", "--engine", engine, "--workers", "2"], env)
                print("%-10s %7d %10.1f %10.1f %12.1f %10.1f" % (
                    (engine, count) + results[engine, count]
                    + (os.path.getsize(database) / 2 ** 20,)))
                sys.stdout.flush()
                remove_database(database)
        print()
        # The goal holds the tool's own memory: the anonymous part. The rest is mostly pages
        # of the database file mapped by LMDB, clean page cache that grows with the database.
        print("%-10s %10s %10s %12s %11s" % ("engine", "tree", "anon", "largest", "goal"))
        for engine in ("threads", "processes"):
            ratios = [results[engine, counts[1]][i] / results[engine, counts[0]][i]
                      for i in range(3)]
            print("%-10s %10.3f %10.3f %12.3f %11s  %s" % (
                (engine,) + tuple(ratios) + ("anon<=1.20", "ok" if ratios[1] <= 1.2
                                             else "MISSED")))
        print("(ratios: %d photographs / %d)" % (counts[1], counts[0]))
    finally:
        shutil.rmtree(scratch)
    return 0


# --- the machine ----------------------------------------------------------------------------

def busy_cpu_seconds():
    """CPU seconds the whole machine has spent busy since it started."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:9]]
    user, nice, system, _, _, irq, softirq, steal = fields
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK")


def own_cpu_seconds():
    """CPU seconds of this process and of its children that have ended."""
    me, children = (resource.getrusage(who)
                    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN))
    return me.ru_utime + me.ru_stime + children.ru_utime + children.ru_stime


# --- main ---------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rss", action="store_true",
                        help="measure the tool's peak memory over 20 and 200 photographs")
    parser.add_argument("--rounds", type=int, default=2,
                        help="turns of each end-to-end measurement, the best kept (default 2)")
    args = parser.parse_args()
    if args.rss:
        return rss_main()
    cv2.setNumThreads(1)
    paths = photographs()
    scratch = tempfile.mkdtemp(prefix="bench-pipeline-", dir=BUILD)
    notes, closers = [], []
    started, busy, own = time.time(), busy_cpu_seconds(), own_cpu_seconds()
    try:
        runs = Runs(paths, scratch, args.rounds)
        floor = Floor(paths, scratch)
        rows = [dataset_row(runs, 2), dataset_row(runs, 1),
                floor_row(runs, floor, "processes"), floor_row(runs, floor, "threads"),
                tool_scaling_row(runs, "processes"), scaling_bound_row(runs, "processes"),
                tool_scaling_row(runs, "threads"), scaling_bound_row(runs, "threads"),
                dask_row(runs),
                engine_scaling_row(paths, args.rounds, "threads"),
                engine_scaling_row(paths, args.rounds, "processes"),
                round_trip_row(paths, args.rounds, notes, closers)]
        print("tembrix.dataset and tembrix.parallel at dataset scale (ratio = ours / peer; "
              "in the scaling rows, 2 workers / 1)")
        print("python %s (%s), numpy %s, opencv %s on %d thread, protobuf %s (%s), lmdb %s, "
              "%d CPUs" % (platform.python_version(), sys.executable, numpy.__version__,
                           cv2.__version__, cv2.getNumThreads(), protobuf_version,
                           api_implementation.Type(), lmdb.__version__, os.cpu_count()))
        print("%d photographs %dx%d (JPEG) in %s, tiles of %d, level %d; kernels at %s" % (
            len(paths), WIDTH, HEIGHT, PHOTOS, TILE, LEVEL,
            os.environ.get("TEMBRIX_SIMD") or "the best level this processor has"))
        status = report(rows)
        for note in runs.notes() + [floor.note()] + notes:
            print(note)
    finally:
        for close in closers:
            close()
        shutil.rmtree(scratch)
    # Scaling needs both cores free: what else ran here shows how far they were.
    # The two clocks tick at different grains: a quiet machine can come out a little below 0.
    others = max(0.0, (busy_cpu_seconds() - busy) - (own_cpu_seconds() - own))
    print("other processes on this machine during the run: %.0f CPU seconds in %.0f s (%.2f "
          "of a core on average)" % (others, time.time() - started,
                                     others / (time.time() - started)))
    return status


if __name__ == "__main__":
    sys.exit(main())
