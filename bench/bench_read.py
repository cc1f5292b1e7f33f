"""Reading tile records for training: `Records.read_batch` against the floor of the job and
against the readers a user would write.

Databases of 20,000 tiles of 64x64 are made once per setting by the dataset tool
(``python -m tembrix.dataset PHOTOS DB --tile 64 ...``) from 50 photographs of 1600x1024 (no
tile is cut short), and read in the shuffled batches of 256 of an epoch (`epoch_order`, seed 0)
through ``Records(path, edges="pad")``. Every figure is per record; every ratio is ours / peer
(lower is better) from one run, the sides of a row timed in turns (best of `--rounds`), so that
a busy spell of the machine falls on all of them. Rows:

  level 1 vs floor            `read_batch` (hwc, BGR) against the floor: the same keys read in
                              batches of 256 by a native program (read_floor.cpp), one LMDB
                              read transaction a batch, each record inflated by libdeflate into
                              a scratch buffer, its header walked and its planes joined into the
                              batch by the kernels' join3_row. Goal 1.15.
  level 1 vs hand reader      against what a user writes with lmdb, zlib.decompress, the
                              protobuf runtime (tests/python/references.py's `datum_class()`)
                              and numpy (the planes reshaped and transposed into a (64, 64, 3)
                              slot of the batch): goal 0.5 (2x faster). The hand reader reads a
                              copy of the database: lmdb refuses a second handle of one file.
  level 0                     the same on bare records: floor (LMDB read + copy) goal 1.5, hand
                              reader (no zlib) goal 0.25.
  png, jpeg                   records made with --encode png / jpeg against a reader decoding
                              each record's file one by one with OpenCV (cv2.imdecode) or with
                              Pillow, whichever is faster here: goal 0.667 (1.5x faster). Each
                              decoder's own ratio is reported below it.
  two threads                 two threads each calling `read_batch` on batches of their own
                              (level 1), against one thread reading all of them: time per record
                              of the whole, goal 0.556 (1.8x the throughput). The line after the
                              table says how many cores the two threads got, and how much of a
                              core other processes took meanwhile: on a busy machine the row
                              measures the machine.
  DataLoader                  tembrix.dataset.torch.RecordBatches (level 1, shuffled batches of
                              256) in a PyTorch DataLoader with two worker processes against
                              one: time per record of an epoch, the workers' start included,
                              goal 0.625 (1.6x the throughput); best of 3 epochs, both cores.
  open 200k cold              a child process times `Records(path)` of a database of 204,800
                              records (8x8 tiles, made in a few seconds) whose pages were just
                              dropped from the page cache (posix_fadvise DONTNEED after an
                              fsync; fincore shows what stayed), and the growth of its resident
                              memory: goals under 50 ms and under 8 MB. Best of 3 cold opens.

A row marked "reported" has no goal: `read_batch` given `out=` (no new array a batch) against
the floor, and the encoded rows' decoders each.

Every row but the threads' and the open is pinned to one core (os.sched_setaffinity, the
floor's process too); the threads' row uses both. Before anything is timed, read_batch's images
and labels are compared with the hand reader's on every batch a row reads (pixel exact for raw
and PNG records; JPEG pixel exact against Pillow's decode, which read_batch uses, and within a
few levels against OpenCV's), and with the floor's (a weighted sum of each batch's bytes, and
its labels): a mismatch exits with status 1. A missed goal is only reported.

The floor is compiled at run time with the system's g++ -O2 against Debian's liblmdb
(``apt-get install -y g++ liblmdb-dev`` when missing) and the vendored libdeflate (its C files
by gcc -O2, as the module's build does), with kernels/interleave.cpp and kernels/simd.cpp, into
the run's temporary folder under build/, which is removed at the end; like the module's
kernels it honours TEMBRIX_SIMD. The photographs are made as bench_pipeline.py makes its own,
from scikit-image's sample images. About a minute in all on the 2-core machine.

    PYTHONPATH=build/py3 build/venv/py3/bin/python bench/bench_read.py [--rounds N]
"""
from __future__ import division, print_function

import argparse
import io
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zlib

import cv2
import lmdb
import numpy
import PIL
from google.protobuf import __version__ as protobuf_version
from google.protobuf.internal import api_implementation
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build")
sys.path.insert(0, HERE)
from bench_pipeline import (BASES, busy_cpu_seconds, own_cpu_seconds, skimage,  # noqa: E402
                            variant)
from peers import report  # noqa: E402  (puts tests/python on the path)
from references import datum_class  # noqa: E402

from tembrix.dataset import Records  # noqa: E402
from tembrix.dataset.records import epoch_order  # noqa: E402

Datum = datum_class()

TILE = 64
BATCH = 256
WIDTH, HEIGHT = 1600, 1024  # 25 x 16 whole tiles
PHOTOS = 50  # 20,000 tiles
# The open row's database: 8x8 tiles of the first OPEN_PHOTOS photographs, 25,600 each.
OPEN_TILE = 8
OPEN_PHOTOS = 8
OPEN_GOAL_MS, OPEN_GOAL_MB = 50.0, 8.0
# Batches each pass of a row reads: enough that the reads range over the whole database and a
# pass takes about a tenth of a second on the fast sides, few enough that the slow sides' turns
# stay short.
RAW_BATCHES = 24
ENCODED_BATCHES = 6
# How far OpenCV's JPEG decoder may stray from Pillow's, per pixel value: the two decoders'
# inverse DCTs may round differently.
JPEG_TOLERANCE = 4
LIBDEFLATE_SOURCES = ("adler32", "deflate_decompress", "utils", "zlib_decompress",
                      "x86/cpu_features")


# --- the machine -----------------------------------------------------------------------------

def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def simd_level():
    """The level tembrix's kernels use (kernels/simd.cpp's choice, which the module does not
    expose): the processor's from /proc/cpuinfo, capped by TEMBRIX_SIMD."""
    with open("/proc/cpuinfo") as f:
        flags = set()
        for line in f:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    levels = ["portable", "ssse3", "avx2", "avx512vbmi"]
    level = 0
    if "ssse3" in flags:
        level = 1
    if {"avx2", "fma", "popcnt"} <= flags:
        level = 2
        if {"avx512f", "avx512bw", "avx512vl", "avx512vbmi"} <= flags:
            level = 3
    wanted = os.environ.get("TEMBRIX_SIMD")
    if wanted in levels:
        level = min(level, levels.index(wanted))
    return levels[level]


class Pinned(object):
    """The calling thread held to one core while in the block (threads it starts inherit it)."""

    def __init__(self, cpu):
        self.cpu = cpu

    def __enter__(self):
        self.saved = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {self.cpu})

    def __exit__(self, *exc):
        os.sched_setaffinity(0, self.saved)


# --- the databases ---------------------------------------------------------------------------

def make_photographs(folder):
    """PHOTOS JPEG photographs of WIDTH x HEIGHT in `folder`, as bench_pipeline.py makes its
    own (a window of a sample image scaled up, maybe mirrored, colour-shifted, a quarter
    overexposed)."""
    os.makedirs(folder)
    rng = numpy.random.RandomState(20240611)
    bases = [numpy.ascontiguousarray(getattr(skimage.data, name)()[..., ::-1]) for name in BASES]
    paths = []
    for i in range(PHOTOS):
        photo = variant(bases[i % len(bases)], rng, i % 4 == 1)[:HEIGHT, :WIDTH]
        path = os.path.join(folder, "%02d-%s.jpg" % (i, BASES[i % len(BASES)]))
        if not cv2.imwrite(path, photo, [cv2.IMWRITE_JPEG_QUALITY, 90]):
            sys.exit("cannot write %s" % path)
        paths.append(path)
    return paths


def run_tool(source, database, options):
    """The dataset tool's run making `database`; the seconds it took."""
    command = [sys.executable, "-m", "tembrix.dataset", source, database, "--quiet"] + options
    started = time.time()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.exit("the dataset tool failed (%d): %s\n%s" % (
            done.returncode, " ".join(command), done.stdout.decode("utf-8", "replace")))
    return time.time() - started


# --- the floor -------------------------------------------------------------------------------

def build_floor(where):
    """read_floor.cpp compiled into `where`; the program's path."""
    if not os.path.exists("/usr/include/lmdb.h") or not shutil.which("g++"):
        sys.exit("the floor needs g++ and LMDB's header: apt-get install -y g++ liblmdb-dev")
    deflate = os.path.join(ROOT, "third_party", "libdeflate")
    objects = []
    for name in LIBDEFLATE_SOURCES:
        obj = os.path.join(where, os.path.basename(name) + ".o")
        compile_step(["gcc", "-O2", "-I", deflate, "-c",
                      os.path.join(deflate, "lib", name + ".c"), "-o", obj])
        objects.append(obj)
    program = os.path.join(where, "read_floor")
    compile_step(["g++", "-O2", "-std=c++17", "-I", ROOT, os.path.join(HERE, "read_floor.cpp"),
                  os.path.join(ROOT, "kernels", "interleave.cpp"),
                  os.path.join(ROOT, "kernels", "simd.cpp")] + objects
                 + ["-llmdb", "-o", program])
    return program


def compile_step(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.exit("building the floor failed: %s\n%s" % (
            " ".join(command), done.stdout.decode("utf-8", "replace")))


class Floor(object):
    """read_floor over `batches` of `keys` of a database, a process waiting for commands."""

    def __init__(self, program, database, keys, batches, inflate, cpu, where):
        self.batches = batches
        keys_file = os.path.join(where, "keys-%s.txt" % os.path.basename(database))
        with open(keys_file, "wb") as f:
            for batch in batches:
                for index in batch:
                    f.write(keys[index] + b"\n")
        self.process = subprocess.Popen(
            [program, database, keys_file, str(BATCH), "inflate" if inflate else "copy"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
        os.sched_setaffinity(self.process.pid, {cpu})

    def _ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            sys.exit("read_floor ended (status %s)" % self.process.wait())
        return line.strip()

    def per_record(self):
        """Seconds per record of one pass, as the program timed it."""
        return float(self._ask("time 1")) * 1e-9

    def sums(self):
        """(weighted byte sum, label sum) of each batch, as `batch_sums` makes them."""
        first = self._ask("check")
        lines = [first]
        while lines[-1] != "end":
            lines.append(self.process.stdout.readline().strip())
        return [tuple(int(v) for v in line.split()) for line in lines[:-1]]

    def close(self):
        self.process.stdin.close()
        self.process.wait()


_weights = {}


def batch_sums(images, labels):
    """What read_floor's check prints of a batch: its bytes, each weighted by its position
    modulo 251 plus one (a swap of channels or pixels shows), and its labels' sum."""
    flat = images.reshape(-1)
    weights = _weights.get(flat.size)
    if weights is None:
        weights = _weights[flat.size] = numpy.arange(flat.size, dtype=numpy.uint64) % 251 + 1
    return int(numpy.dot(flat.astype(numpy.uint64), weights)), int(labels.sum())


# --- the readers -----------------------------------------------------------------------------

def batch_keys(keys, batches):
    return [[keys[index] for index in batch] for batch in batches]


def reader(environment, image_of, inflate=False):
    """A batch read as a user writes it: lmdb, zlib when `inflate`, the protobuf runtime, and
    `image_of` making a record's (64, 64, 3) BGR image of its message."""
    def read(keys):
        images = numpy.empty((len(keys), TILE, TILE, 3), numpy.uint8)
        labels = numpy.empty(len(keys), numpy.int64)
        with environment.begin() as transaction:
            for i, key in enumerate(keys):
                raw = transaction.get(key)
                if inflate:
                    raw = zlib.decompress(raw)
                message = Datum()
                message.ParseFromString(raw)
                images[i] = image_of(message)
                labels[i] = message.label if message.HasField("label") else -1
        return images, labels
    return read


def planes_of(message):
    """The image of a raw record, with numpy: its planes reshaped and transposed."""
    return numpy.frombuffer(message.data, numpy.uint8).reshape(
        message.channels, message.height, message.width).transpose(1, 2, 0)


def cv2_decode(message):
    return cv2.imdecode(numpy.frombuffer(message.data, numpy.uint8), cv2.IMREAD_COLOR)


def pillow_decode(message):
    return numpy.asarray(Image.open(io.BytesIO(message.data)))[:, :, ::-1]


def per_record(read, batches):
    """A pass of `read` over `batches`: its seconds per record."""
    count = sum(len(batch) for batch in batches)

    def run():
        started = time.perf_counter()
        for batch in batches:
            read(batch)
        return (time.perf_counter() - started) / count
    return run


def in_turns(passes, rounds, cpu=None, target=0.1):
    """The best seconds per record of each of `passes` (callables timing one pass each), on
    core `cpu` alone when given; all measured the first time any is asked for.

    After a pass each to warm up, the sides take `rounds` turns, each running as many passes
    as fill about `target` seconds: a busy spell of the machine then falls on every side."""
    best = []

    def measure():
        pin = Pinned(cpu) if cpu is not None else None
        if pin:
            pin.__enter__()
        try:
            counts = []
            for run in passes:
                started = time.perf_counter()
                run()
                counts.append(max(1, int(target / (time.perf_counter() - started))))
            times = [[] for _ in passes]
            for _ in range(rounds):
                for run, count, spent in zip(passes, counts, times):
                    spent.extend(run() for _ in range(count))
            best.extend(min(spent) for spent in times)
        finally:
            if pin:
                pin.__exit__()

    def side(i):
        def get():
            if not best:
                measure()
            return best[i]
        return get
    return [side(i) for i in range(len(passes))]


# --- checks ----------------------------------------------------------------------------------

def compare(name, ours, theirs, tolerance=0):
    """Problems comparing two (images, labels) of a batch."""
    (images, labels), (their_images, their_labels) = ours, theirs
    if images.shape != their_images.shape:
        return ["%s: shape %s != %s" % (name, images.shape, their_images.shape)]
    problems = []
    worst = int(numpy.abs(images.astype(numpy.int16) - their_images).max())
    if worst > tolerance:
        problems.append("%s: pixels differ by up to %d (allowed %d)" % (name, worst, tolerance))
    if not numpy.array_equal(labels, their_labels):
        problems.append("%s: labels differ at %d records" % (name, int((labels != their_labels)
                                                                       .sum())))
    return problems


def check_readers(records, batches, keyed, peers):
    """read_batch against each (name, read, tolerance) of `peers` on every batch."""
    def check():
        problems = []
        for batch, keys in zip(batches, keyed):
            ours = records.read_batch(batch)
            ours = (ours.images, ours.labels)
            for name, read, tolerance in peers:
                problems += compare(name, ours, read(keys), tolerance)
            if problems:
                break
        return problems
    return check


def check_floor(records, batches, floor):
    def check():
        theirs = floor.sums()
        for number, (batch, sums) in enumerate(zip(batches, theirs)):
            got = records.read_batch(batch)
            if batch_sums(got.images, got.labels) != sums:
                return ["floor: batch %d reads otherwise (weighted sum, labels %s != %s)"
                        % (number, batch_sums(got.images, got.labels), sums)]
        return []
    return check


# --- rows ------------------------------------------------------------------------------------

def raw_rows(tag, records, environment, keys, batches, floor, inflate, goals, rounds, cpu):
    keyed = batch_keys(keys, batches)
    hand = reader(environment, planes_of, inflate)
    out = numpy.empty((BATCH, TILE, TILE, 3), numpy.uint8)
    ours, floor_time, hand_time, ours_out = in_turns(
        [per_record(records.read_batch, batches), floor.per_record, per_record(hand, keyed),
         per_record(lambda batch: records.read_batch(batch, out=out), batches)], rounds, cpu)
    return [
        ("%s read_batch vs floor" % tag, goals[0], ours, floor_time,
         check_floor(records, batches, floor)),
        ("%s read_batch vs hand reader" % tag, goals[1], ours, hand_time,
         check_readers(records, batches, keyed, [("hand reader", hand, 0)])),
        ("%s read_batch(out=) vs floor (reported)" % tag, None, ours_out, floor_time,
         lambda: []),
    ]


def encoded_rows(tag, records, environment, keys, batches, rounds, cpu, jpeg):
    keyed = batch_keys(keys, batches)
    by_cv2, by_pillow = reader(environment, cv2_decode), reader(environment, pillow_decode)
    ours, cv2_time, pillow_time = in_turns(
        [per_record(records.read_batch, batches), per_record(by_cv2, keyed),
         per_record(by_pillow, keyed)], rounds, cpu)
    fastest = lambda: min(cv2_time(), pillow_time())  # noqa: E731
    peers = [("Pillow", by_pillow, 0), ("cv2.imdecode", by_cv2, JPEG_TOLERANCE if jpeg else 0)]
    return [
        ("%s read_batch vs per-record decode" % tag, 1 / 1.5, ours, fastest,
         check_readers(records, batches, keyed, peers)),
        ("%s   cv2.imdecode one by one (reported)" % tag, None, ours, cv2_time, lambda: []),
        ("%s   Pillow one by one (reported)" % tag, None, ours, pillow_time, lambda: []),
    ]


class ThreadsRow(object):
    """Two threads each reading its own half of `batches` against one thread reading all."""

    def __init__(self, records, batches, rounds):
        self.records, self.batches = records, batches
        self.count = sum(len(batch) for batch in batches)
        self.cpu = [0.0, 0.0]  # this process's CPU seconds and the wall seconds, both threads
        self.others = 0.0
        self.two, self.one = in_turns([self.two_threads, self.one_thread], rounds)

    def read(self, batches, into=None):
        for batch in batches:
            got = self.records.read_batch(batch)
            if into is not None:
                into.append(batch_sums(got.images, got.labels))

    def two_threads(self, into=None):
        halves = [self.batches[0::2], self.batches[1::2]]
        got = [[] if into is not None else None for _ in halves]
        workers = [threading.Thread(target=self.read, args=(half, sums))
                   for half, sums in zip(halves, got)]
        busy, own = busy_cpu_seconds(), own_cpu_seconds()
        cpu, started = time.process_time(), time.perf_counter()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        wall = time.perf_counter() - started
        self.cpu[0] += time.process_time() - cpu
        self.cpu[1] += wall
        self.others += max(0.0, (busy_cpu_seconds() - busy) - (own_cpu_seconds() - own))
        if into is not None:
            into.extend(got)
        return wall / self.count

    def one_thread(self):
        started = time.perf_counter()
        self.read(self.batches)
        return (time.perf_counter() - started) / self.count

    def check(self):
        halves = []
        self.two_threads(halves)
        alone = []
        self.read(self.batches, alone)
        if halves[0] + halves[1] != alone[0::2] + alone[1::2]:
            return ["two threads read otherwise than one"]
        self.cpu = [0.0, 0.0]
        self.others = 0.0
        return []

    def rows(self):
        return [("level 1 two threads vs one", 1 / 1.8, self.two, self.one, self.check)]

    def note(self):
        return ("two threads: this process used %.2f cores on average while they read; other "
                "processes %.2f of a core" % (self.cpu[0] / self.cpu[1],
                                              self.others / self.cpu[1]))


class LoaderRow(object):
    """A PyTorch DataLoader over `RecordBatches` (level 1, batches of 256) with two worker
    processes against one: seconds per record of an epoch, the workers' start included (kept
    from epoch to epoch, they would hold the floor's pipe open, and its process would never
    end)."""

    def __init__(self, database, rounds):
        import torch
        from tembrix.dataset.torch import RecordBatches
        self.batches = RecordBatches(database, batch_size=BATCH, shuffle=True)
        self.loaders = dict(
            (workers, torch.utils.data.DataLoader(self.batches, batch_size=None,
                                                  num_workers=workers))
            for workers in (1, 2))
        self.count = len(self.batches.records)
        self.two, self.one = in_turns([lambda: self.epoch(2), lambda: self.epoch(1)], rounds)

    def epoch(self, workers, into=None):
        started = time.perf_counter()
        for images, labels in self.loaders[workers]:
            if into is not None:
                into.extend(labels.tolist())
        return (time.perf_counter() - started) / self.count

    def check(self):
        problems = []
        expected = sorted(self.batches.records.labels.tolist())
        for workers in (1, 2):
            labels = []
            self.epoch(workers, labels)
            if sorted(labels) != expected:
                problems.append("%d workers did not read every record once" % workers)
        return problems

    def rows(self):
        return [("DataLoader, 2 workers vs 1", 1 / 1.6, self.two, self.one, self.check)]


# --- the open --------------------------------------------------------------------------------

OPEN_CHILD = r"""
import gc, json, sys, time
import lmdb
from tembrix.dataset import Records

def status():
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile"):
                fields[name] = int(value.split()[0]) * 1024
    return fields

gc.collect()
before = status()
started = time.perf_counter()
records = Records(sys.argv[1])
took = time.perf_counter() - started
after = status()
print(json.dumps({"seconds": took, "records": len(records),
                  "growth": dict((k, after[k] - before[k]) for k in before)}))
"""


def drop_cached(path):
    """`path`'s pages out of the page cache; what stays resident, by fincore (None without
    it)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)  # dirty pages would stay
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    if not shutil.which("fincore"):
        return None
    done = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", path],
                          stdout=subprocess.PIPE, universal_newlines=True)
    return int(done.stdout.split()[0]) if done.returncode == 0 else None


def open_child(database):
    done = subprocess.run([sys.executable, "-c", OPEN_CHILD, database], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True)
    if done.returncode != 0:
        sys.exit("opening %s failed:\n%s" % (database, done.stderr))
    return json.loads(done.stdout)


def open_row(database, runs):
    cold = []
    for _ in range(runs):
        resident = drop_cached(database)
        cold.append((open_child(database), resident))
    warm = open_child(database)
    best = min(cold, key=lambda run: run[0]["seconds"])[0]
    ms, growth = best["seconds"] * 1e3, best["growth"]
    mb = growth["VmRSS"] / 2 ** 20
    print()
    print("open of %d records (%dx%d tiles, %.0f MB), Records(path) in a child process, cold "
          "page cache:" % (best["records"], OPEN_TILE, OPEN_TILE,
                           os.path.getsize(database) / 2 ** 20))
    print("  time        %8.1f ms  goal < %.0f ms   %s   (runs: %s; warm cache: %.1f ms)" % (
        ms, OPEN_GOAL_MS, "ok" if ms < OPEN_GOAL_MS else "MISSED",
        ", ".join("%.1f" % (run["seconds"] * 1e3) for run, _ in cold), warm["seconds"] * 1e3))
    print("  RSS growth  %8.1f MB  goal < %.0f MB    %s   (anonymous %.1f MB, file pages %.1f "
          "MB)" % (mb, OPEN_GOAL_MB, "ok" if mb < OPEN_GOAL_MB else "MISSED",
                   growth["RssAnon"] / 2 ** 20, growth["RssFile"] / 2 ** 20))
    residents = [resident for _, resident in cold]
    if None in residents:
        print("  (no fincore here: the drop from the page cache is not confirmed)")
    else:
        print("  resident before each open, by fincore: %s bytes" % ", ".join(map(str, residents)))


# --- main ------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=7,
                        help="turns of every side of a row, the best kept (default 7)")
    options = parser.parse_args()
    cv2.setNumThreads(1)
    cpu = max(os.sched_getaffinity(0))
    scratch = tempfile.mkdtemp(prefix="bench-read-", dir=BUILD)
    closers = []
    try:
        started = time.time()
        program = build_floor(scratch)
        photos = make_photographs(os.path.join(scratch, "photos"))
        open_source = os.path.join(scratch, "open-photos")
        os.makedirs(open_source)
        for path in photos[:OPEN_PHOTOS]:
            os.symlink(path, os.path.join(open_source, os.path.basename(path)))
        settings = [("level 1", ["--level", "1"]), ("level 0", ["--level", "0"]),
                    ("png", ["--encode", "png"]), ("jpeg", ["--encode", "jpeg"])]
        databases, made = {}, []
        for tag, tool_options in settings:
            databases[tag] = os.path.join(scratch, tag.replace(" ", "") + ".lmdb")
            made.append(run_tool(os.path.join(scratch, "photos"), databases[tag],
                                 ["--tile", str(TILE)] + tool_options))
        open_database = os.path.join(scratch, "open.lmdb")
        made.append(run_tool(open_source, open_database, ["--tile", str(OPEN_TILE)]))
        set_up = time.time() - started

        records, environments = {}, {}
        for tag, database in databases.items():
            records[tag] = Records(database, edges="pad")
            closers.append(records[tag].close)
            # The hand readers' own handle, of a copy: lmdb refuses a second handle of one
            # file in a process.
            copy = database + ".hand"
            shutil.copyfile(database, copy)
            environments[tag] = lmdb.open(copy, subdir=False, readonly=True, lock=False)
            closers.append(environments[tag].close)
        count = len(records["level 1"])
        order = epoch_order(count, BATCH, shuffle=True, seed=0, drop_last=True)
        batches = [order[first:first + BATCH] for first in range(0, len(order), BATCH)]
        keys = [key.encode("utf-8") for key in records["level 1"].keys]
        for tag in databases:
            if records[tag].keys != records["level 1"].keys:
                sys.exit("the databases hold other keys")

        floors = {}
        for tag, inflate in (("level 1", True), ("level 0", False)):
            floors[tag] = Floor(program, databases[tag], keys, batches[:RAW_BATCHES], inflate,
                                cpu, scratch)
            closers.append(floors[tag].close)
        threads = ThreadsRow(records["level 1"], batches[RAW_BATCHES:2 * RAW_BATCHES],
                             options.rounds)
        loader = LoaderRow(databases["level 1"], 3)
        rows = (raw_rows("level 1", records["level 1"], environments["level 1"], keys,
                         batches[:RAW_BATCHES], floors["level 1"], True, (1.15, 0.5),
                         options.rounds, cpu)
                + raw_rows("level 0", records["level 0"], environments["level 0"], keys,
                           batches[:RAW_BATCHES], floors["level 0"], False, (1.5, 0.25),
                           options.rounds, cpu)
                + encoded_rows("png", records["png"], environments["png"], keys,
                               batches[:ENCODED_BATCHES], options.rounds, cpu, False)
                + encoded_rows("jpeg", records["jpeg"], environments["jpeg"], keys,
                               batches[:ENCODED_BATCHES], options.rounds, cpu, True)
                + threads.rows() + loader.rows())

        print("Records.read_batch vs the floor and the usual Python readers, per record "
              "(ratio = ours / peer, lower is better)")
        print("CPU %s, %d cores; kernels at %s (TEMBRIX_SIMD=%s); pinned rows on core %d" % (
            cpu_model(), os.cpu_count(), simd_level(), os.environ.get("TEMBRIX_SIMD", "unset"),
            cpu))
        print("python %s, numpy %s, opencv %s on %d thread, Pillow %s, protobuf %s (%s), lmdb %s "
              "(LMDB %s), zlib %s" % (
                  platform.python_version(), numpy.__version__, cv2.__version__,
                  cv2.getNumThreads(), PIL.__version__, protobuf_version,
                  api_implementation.Type(), lmdb.__version__,
                  ".".join(map(str, lmdb.version())), zlib.ZLIB_RUNTIME_VERSION))
        print("%d records of %dx%d a database, shuffled batches of %d (%d a pass for raw "
              "records, %d for encoded, %d per thread pass); best of %d rounds" % (
                  count, TILE, TILE, BATCH, RAW_BATCHES, ENCODED_BATCHES, RAW_BATCHES,
                  options.rounds))
        print("bytes per record: %s; set-up %.0f s (the tool: %s s)" % (
            ", ".join("%s %.0f" % (tag, database_bytes(environments[tag]) / count)
                      for tag in databases),
            set_up, ", ".join("%.1f" % seconds for seconds in made)))

        status = report(rows)
        if status == 0:
            print(threads.note())
            open_row(open_database, 3)
        print("total %.0f s" % (time.time() - started))
        return status
    finally:
        for close in reversed(closers):
            close()
        shutil.rmtree(scratch)


def database_bytes(environment):
    """The bytes of the records' values in a database."""
    total = 0
    with environment.begin(buffers=True) as transaction:
        for _, value in transaction.cursor():
            total += len(value)
    return total


if __name__ == "__main__":
    sys.exit(main())
