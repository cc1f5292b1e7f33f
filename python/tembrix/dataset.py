"""Photographs to a database of tiles: compressed Datum records in LMDB, and a table.

    python -m tembrix.dataset SOURCE DATABASE [--table PATH] [--tile N] [--level L]
                              [--engine threads|processes|dask] [--scheduler ADDRESS]
                              [--workers N] [--quiet]

SOURCE is a folder (every file in it, hidden ones aside) or a glob pattern ("photos/*.jpg") of
PNG or JPEG photographs. Each photograph is cut into square tiles of N pixels (default 64; the
tiles at the right and bottom edges are cut short), every tile is analysed as
`tembrix.analysis.analyse_tile` does (colour classes in HSI, the dominant class's blob) and
encoded, by `tembrix.parallel.map_patches` over bands one tile high (a tile alone is too
small a task to send) on worker processes kept for the whole run (the default: the analysis
is Python between the kernels, and threads would take turns at the interpreter lock), on
threads, or on a Dask cluster (the scheduler at --scheduler, or a cluster of --workers
processes on this machine started for the run), and stored in DATABASE, an LMDB file, as one
record:

- key ``NAME:ROW:COLUMN`` (UTF-8): the photograph's file name and the tile's origin in it;
- value ``tembrix.core.datum_serialize(tile, label=dominant, compression_level=L)``: the tile's
  pixels as uint8 in BGR order, labelled with the index of its dominant colour class
  (`tembrix.analysis.COLOR_CLASSES`; -1 for a tile without a counted pixel), compressed at zlib
  level L (default 1; 0 stores the bare record).

Each photograph is written in one transaction together with a mark of its own (a key starting
with a NUL byte, which no file name holds), so the database only ever holds whole photographs:
a run that is stopped, however, leaves the ones it finished, and the next run skips them and
does the rest. A thread reads the photographs one or two ahead of the one being analysed, so
memory stays bounded by a few of them, whatever the folder holds.

Beside the database (DATABASE.csv, or --table PATH; Parquet with typed columns when PATH ends
in .parquet, which needs pyarrow) a table gets one row per record: key, image, row, column,
height, width, the fraction of counted pixels in no class and in each class, the dominant class
(index and name), the blob's shortest radius and widest chord (empty when the tile has no
blob). The table is written again from the database at the end of every run, so it always
lists exactly the records stored.

Files that cannot be read as images are named on stderr, skipped and counted. A SOURCE without
files, a tile size below 1, a database or table path that cannot be written, a database made
with another tile size, or a Dask scheduler that cannot be reached stop the run with exit
status 2 before anything is written. The summary gives the counts, the speed and the time spent
reading, analysing (and encoding), writing and writing the table.

Read the records back with `Records`.
"""
from __future__ import division, print_function

import argparse
import collections
import csv
import functools
import glob
import io
import json
import os
import sys
import threading
import time

import numpy

import tembrix.core as core
from tembrix.analysis import CLASS_NAMES, NO_CLASS, analyse_tiles
from tembrix.core import Patch
from tembrix._compat import csv_text, queue
from tembrix.parallel import ENGINES, Dask, Engine, Processes, Threads, map_patches

MYPY = False
if MYPY:  # for type checkers only
    from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple
    from numpy.typing import NDArray

__all__ = ["Records", "main", "run", "UsageError", "TABLE_COLUMNS"]

# Keys starting with this byte are the database's own bookkeeping, not records: the settings of
# the database, and one mark per photograph stored (its value: the photograph's table rows).
MARK = b"\x00"
SETTINGS_KEY = MARK + b"settings"
DONE_PREFIX = MARK + b"done:"
# LMDB reserves address space, not disk: a map this large never has to grow.
MAP_SIZE = 1 << 40 if sys.maxsize > 2 ** 32 else 1 << 30

TABLE_COLUMNS = (["key", "image", "row", "column", "height", "width", "fraction_none"]
                 + ["fraction_%s" % name for name in CLASS_NAMES]
                 + ["dominant", "class", "radius", "chord"])


class UsageError(Exception):
    """A run that cannot start: its message says why; the command exits with status 2."""


# --- the input ----------------------------------------------------------------------------

def find_sources(source, skip=()):
    # type: (str, Sequence[str]) -> List[str]
    """The files of a folder (hidden ones aside) or of a glob pattern, sorted by name; the paths
    in `skip` (the database and its table) are left out."""
    if os.path.isdir(source):
        paths = [os.path.join(source, name) for name in os.listdir(source)
                 if not name.startswith(".")]
    else:
        paths = glob.glob(source)
    left_out = set(os.path.abspath(path) for path in skip)
    paths = sorted((path for path in paths
                    if os.path.isfile(path) and os.path.abspath(path) not in left_out),
                   key=lambda path: (os.path.basename(path), path))
    if not paths:
        if os.path.isdir(source):
            raise UsageError("no files in the folder %s" % source)
        if glob.has_magic(source):
            raise UsageError("no files match %s" % source)
        raise UsageError("no such folder or file: %s" % source)
    names = {}  # type: Dict[str, str]
    for path in paths:
        name = os.path.basename(path)
        if name in names:
            raise UsageError("two photographs named %s: %s and %s (keys hold the file name "
                             "alone)" % (name, names[name], path))
        names[name] = path
    return paths


def file_name(path):
    # type: (str) -> str
    """The file name of a path as text: Python 2.7 gives the bytes of the file system, which
    are UTF-8 on the systems this runs on."""
    name = os.path.basename(path)
    if isinstance(name, bytes):
        return name.decode("utf-8", "replace")
    return name


def _read_colour_photo(path):
    # type: (str) -> Optional[NDArray[numpy.uint8]]
    """An 8-bit colour photograph (the common case) read by Pillow straight into BGR order, in
    one copy (a read-only array); None for any other kind of file, which skimage reads."""
    try:
        from PIL import Image
        with Image.open(path) as image:
            if image.mode != "RGB":
                return None
            image.load()
            width, height = image.size
            pixels = image.tobytes("raw", "BGR")
    except Exception:
        return None
    return numpy.frombuffer(pixels, numpy.uint8).reshape(height, width, 3)


def read_photo(path):
    # type: (str) -> NDArray[numpy.uint8]
    """A photograph as a (height, width, 3) uint8 BGR array; grey images get three equal
    channels, an alpha channel is dropped, 16-bit and float images are scaled to 8 bits.

    Raises ValueError for a file that is no image (or an image of another shape)."""
    photo = _read_colour_photo(path)
    if photo is not None:
        return photo
    import skimage.io
    try:
        image = numpy.asarray(skimage.io.imread(path))
    except Exception as error:
        raise ValueError("not a readable image (%s: %s)" % (type(error).__name__, error))
    if image.ndim == 2:
        image = image[:, :, None]
    if image.ndim != 3 or image.shape[2] not in (1, 2, 3, 4) or 0 in image.shape:
        raise ValueError("not a photograph: an array of shape %s" % (image.shape,))
    if image.shape[2] in (2, 4):          # grey or colour with alpha
        image = image[:, :, :-1]
    if image.shape[2] == 1:
        image = numpy.repeat(image, 3, axis=2)
    if image.dtype == numpy.bool_:
        image = image.astype(numpy.uint8) * 255
    elif image.dtype == numpy.uint16:
        image = (image >> 8).astype(numpy.uint8)
    elif image.dtype.kind == "f":
        image = numpy.round(numpy.clip(image, 0, 1) * 255).astype(numpy.uint8)
    elif image.dtype != numpy.uint8:
        raise ValueError("pixels of type %s" % image.dtype)
    return numpy.ascontiguousarray(image[:, :, ::-1])


# --- the analysis and the records ---------------------------------------------------------

def table_row(key, name, origin, size, values):
    # type: (str, str, Tuple[int, int], Tuple[int, int], Dict[str, Any]) -> List[str]
    """The table's row of one tile, as text."""
    dominant = int(values["dominant"])

    def number(value):
        # type: (Any) -> str
        return "" if value is None else repr(float(value))
    return ([key, name, str(origin[0]), str(origin[1]), str(size[0]), str(size[1])]
            + [number(f) for f in values["fractions"]]
            + [str(dominant), CLASS_NAMES[dominant] if dominant != NO_CLASS else "",
               number(values.get("min_radius")), number(values.get("chord_width"))])


def band_records(name, size, level, band):
    # type: (str, int, int, Patch) -> Patch
    """A worker's part of photograph `name`: `band`, a row of whole tiles, cut into tiles of
    `size` and analysed (`analyse_tiles`), each tile's record encoded, labelled with its
    dominant class. The result, a child of the band, holds in its values the (key, record)
    pairs in tile order ("records") and the tiles' table rows as CSV text ("rows")."""
    top, left = -int(band.tr[1, 2]), -int(band.tr[0, 2])
    tiles, results = analyse_tiles(band, size)
    records, rows = [], []  # type: List[Tuple[bytes, bytes]], List[List[str]]
    for tile, result in zip(tiles, results):
        values = result.values
        row, column = top - int(tile.tr[1, 2]), left - int(tile.tr[0, 2])
        key = "%s:%d:%d" % (name, row, column)
        records.append((key.encode("utf-8"), core.datum_serialize(
            tile.im, label=values["dominant"], compression_level=level)))
        rows.append(table_row(key, name, (row, column), tile.im.shape[:2], values))
    # The result shares the band's image, which map_patches then does not send back.
    return band.addSubpatchWithValues({"records": records, "rows": csv_text(rows)})


def photo_records(name, photo, size, level, engine, workers, progress):
    # type: (str, NDArray[numpy.uint8], int, int, Any, Optional[int], Any) -> Tuple[List[Tuple[bytes, bytes]], bytes]
    """The (key, record) pairs of one photograph's tiles, in tile order, and their table rows
    as CSV text.

    The photograph goes to the workers in bands one tile high: a tile alone is too small a
    task to be worth sending, and a band is one array to pickle rather than a patch per tile."""
    height, width = photo.shape[:2]
    root = Patch(photo)
    bands = [root.addSubpatchFromRect((row, 0), (size, width)) for row in range(0, height, size)]
    per_band = -(-width // size)
    if progress is not None:
        tile_progress = progress

        def progress(done, total):
            # type: (int, int) -> None
            tile_progress(done * per_band, total * per_band)
    results = map_patches(functools.partial(band_records, name, size, level), bands,
                          engine=engine, workers=workers, progress=progress)
    records = []  # type: List[Tuple[bytes, bytes]]
    for result in results:
        records.extend(result.values["records"])
    return records, b"".join(result.values["rows"] for result in results)


# --- the output ---------------------------------------------------------------------------

def check_writable(path, what):
    # type: (str, str) -> None
    """Raises UsageError unless `path` can be created or written as a file."""
    if os.path.isdir(path):
        raise UsageError("the %s path %s is a folder" % (what, path))
    if os.path.exists(path):
        if not os.access(path, os.W_OK):
            raise UsageError("the %s %s is not writable" % (what, path))
        return
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError("the %s %s cannot be made: %s is not a folder" % (what, path, folder))
    if not os.access(folder, os.W_OK | os.X_OK):
        raise UsageError("the %s %s cannot be made: the folder %s is not writable"
                         % (what, path, folder))


def open_database(path, size, level):
    # type: (str, int, int) -> Any
    """The database at `path`, opened for writing (made if new), its settings checked against
    this run's: a tile size of its own it keeps."""
    import lmdb
    try:
        environment = lmdb.open(path, map_size=MAP_SIZE, subdir=False)
    except lmdb.Error as error:
        raise UsageError("cannot open the database %s: %s" % (path, error))
    with environment.begin() as transaction:
        stored = transaction.get(SETTINGS_KEY)
    if stored is not None:
        tile = json.loads(bytes(stored).decode("utf-8"))["tile"]
        if tile != size:
            environment.close()
            raise UsageError("%s holds tiles of %d pixels, not %d: use --tile %d or another "
                             "database" % (path, tile, size, tile))
    with environment.begin(write=True) as transaction:
        if transaction.get(SETTINGS_KEY) is None:
            transaction.put(SETTINGS_KEY, json.dumps({"tile": size, "level": level}).encode())
    return environment


def write_table(environment, path):
    # type: (Any, str) -> int
    """Writes the table of every photograph stored (replacing the file whole): Parquet when the
    path ends in .parquet, CSV otherwise; returns its number of rows."""
    partial = path + ".partial"
    with environment.begin() as transaction:
        cursor = transaction.cursor()
        texts = (bytes(cursor.get(key)) for key in _keys_from(transaction, DONE_PREFIX))
        if path.endswith(".parquet"):
            count = _write_parquet(texts, partial)
        else:
            count = 0
            with io.open(partial, "wb") as out:
                out.write(csv_text([TABLE_COLUMNS]))
                for text in texts:
                    out.write(text)
                    count += text.count(b"\n")
    os.rename(partial, path)
    return count


def _write_parquet(texts, path):
    # type: (Iterator[bytes], str) -> int
    """The rows (CSV text, as the marks hold them) as a Parquet file with typed columns: whole
    numbers as int64, measurements as float64, an empty measurement as null."""
    import pyarrow
    import pyarrow.parquet
    columns = dict((name, []) for name in TABLE_COLUMNS)  # type: Dict[str, List[Any]]
    for text in texts:
        for row in csv.reader(io.StringIO(text.decode("utf-8"))):
            for name, value in zip(TABLE_COLUMNS, row):
                columns[name].append(value)
    types = {}  # type: Dict[str, Any]
    for name in TABLE_COLUMNS:
        if name in ("key", "image", "class"):
            types[name] = pyarrow.string()
            columns[name] = [value or None if name == "class" else value
                             for value in columns[name]]
        elif name in ("row", "column", "height", "width", "dominant"):
            types[name] = pyarrow.int64()
            columns[name] = [int(value) for value in columns[name]]
        else:
            types[name] = pyarrow.float64()
            columns[name] = [float(value) if value else None for value in columns[name]]
    table = pyarrow.table([pyarrow.array(columns[name], types[name]) for name in TABLE_COLUMNS],
                          names=list(TABLE_COLUMNS))
    pyarrow.parquet.write_table(table, path)
    return int(table.num_rows)


# --- the run ------------------------------------------------------------------------------

class _Bars(object):
    """tqdm bars over photographs and over the tiles of the current one (nothing when quiet or
    without tqdm)."""

    def __init__(self, total, quiet):
        # type: (int, bool) -> None
        self.tqdm = None  # type: Any
        if not quiet:
            try:
                from tqdm import tqdm
                self.tqdm = tqdm
            except ImportError:
                pass
        self.images = (self.tqdm(total=total, desc="images", unit="image", position=0)
                       if self.tqdm else None)
        self.tiles = None  # type: Any

    def tile_progress(self, name):
        # type: (str) -> Optional[Callable[[int, int], None]]
        if self.tqdm is None:
            return None
        if self.tiles is not None:
            self.tiles.close()
        self.tiles = self.tqdm(desc=name[:30], unit="tile", position=1, leave=False)

        def report(done, total):
            # type: (int, int) -> None
            self.tiles.total = total
            self.tiles.n = done
            self.tiles.refresh()
        return report

    def image_done(self):
        # type: () -> None
        if self.images is not None:
            self.images.update(1)

    def write(self, text):
        # type: (str) -> None
        if self.tqdm is not None:
            self.tqdm.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr)

    def close(self):
        # type: () -> None
        for bar in (self.tiles, self.images):
            if bar is not None:
                bar.close()


def read_ahead(paths, ahead=2):
    # type: (List[str], int) -> Iterator[Tuple[str, Optional[NDArray[numpy.uint8]], Optional[BaseException], float]]
    """Yields (path, photograph, None, seconds read) or (path, None, error, seconds) for every
    path in order, read on a thread of its own up to `ahead` photographs before they are taken:
    reading overlaps the work on the photograph before, and memory holds a few at most."""
    ready = queue.Queue(ahead)  # type: Any
    stop = threading.Event()

    def hand_over(item):
        # type: (Any) -> bool
        while not stop.is_set():
            try:
                ready.put(item, timeout=0.1)
                return True
            except queue.Full:
                pass
        return False

    def read_all():
        # type: () -> None
        for path in paths:
            started = time.time()
            item = None  # type: Optional[Tuple[str, Optional[NDArray[numpy.uint8]], Optional[BaseException], float]]
            try:
                item = (path, read_photo(path), None, time.time() - started)
            except (ValueError, IOError, OSError) as error:
                item = (path, None, error, time.time() - started)
            except BaseException as error:  # ends the run: raised again where it is taken
                hand_over((path, None, error, time.time() - started))
                return
            if not hand_over(item):
                return

    reader = threading.Thread(target=read_all, name="tembrix.dataset reader")
    reader.daemon = True
    reader.start()
    try:
        for _ in paths:
            while True:  # in steps, so that Ctrl-C reaches Python 2.7's main thread too
                try:
                    item = ready.get(timeout=0.5)
                    break
                except queue.Empty:
                    if not reader.is_alive() and ready.empty():
                        raise RuntimeError("the reader thread ended before the last photograph")
            if item[2] is not None and not isinstance(item[2], (ValueError, IOError, OSError)):
                raise item[2]
            yield item
    finally:
        stop.set()
        reader.join()


def _open_engine(engine, workers, scheduler):
    # type: (str, Optional[int], Optional[str]) -> Engine
    """What `map_patches` runs on for a whole run: threads, worker processes kept from the
    first photograph to the last, or a Dask cluster (the scheduler given, or a cluster on this
    machine started for the run)."""
    if engine == "processes":
        # Started before the reading thread is: a child forked later would inherit the locks
        # that thread holds.
        return Processes(workers).start()
    if engine == "threads":
        return Threads(workers)
    try:
        return Dask(scheduler, workers=workers)
    except (OSError, IOError, ValueError) as error:
        if scheduler is None:
            raise UsageError("cannot start a Dask cluster: %s" % error)
        raise UsageError("cannot reach the Dask scheduler at %s: %s" % (scheduler, error))


def run(source, database, table=None, tile=64, level=1, engine="processes", workers=None,
        quiet=False, scheduler=None):
    # type: (str, str, Optional[str], int, int, str, Optional[int], bool, Optional[str]) -> Dict[str, Any]
    """Stores the tiles of the photographs of `source` in `database` (see the module's
    documentation); returns the run's counts and the seconds spent in each stage. Raises
    UsageError when the run cannot start."""
    table = table if table is not None else database + ".csv"
    if tile < 1:
        raise UsageError("the tile size must be at least 1, not %d" % tile)
    if not 0 <= level <= 9:
        raise UsageError("the compression level must be 0 to 9, not %d" % level)
    if engine not in ENGINES:
        raise UsageError("the engine must be one of %s, not %s" % (", ".join(ENGINES), engine))
    if scheduler is not None and engine != "dask":
        raise UsageError("--scheduler goes with --engine dask")
    if workers is not None and workers < 1:
        raise UsageError("workers must be at least 1, not %d" % workers)
    needed = ["lmdb", "skimage.io"] + (["distributed"] if engine == "dask" else [])
    if table.endswith(".parquet"):
        needed.append("pyarrow")
    for module in needed:
        try:
            __import__(module)
        except ImportError as error:
            raise UsageError("this run needs the package %s: %s" % (module.split(".")[0], error))
    paths = find_sources(source, skip=[database, table, database + "-lock"])
    check_writable(database, "database")
    check_writable(database + "-lock", "database lock file")
    check_writable(table, "table")

    runner = _open_engine(engine, workers, scheduler)
    counts = {"images": 0, "stored_before": 0, "skipped": 0, "tiles": 0, "records": 0,
              "bytes": 0}  # type: Dict[str, Any]
    stages = collections.OrderedDict(
        (stage, 0.0) for stage in ("read", "analyse", "write", "table"))  # type: Dict[str, float]
    counts["stage_seconds"] = stages
    started = time.time()
    bars = None  # type: Optional[_Bars]
    environment = None  # type: Any
    try:
        environment = open_database(database, tile, level)
        with environment.begin() as transaction:
            stored = set(key[len(DONE_PREFIX):].decode("utf-8")
                         for key in _keys_from(transaction, DONE_PREFIX))
        bars = _Bars(len(paths), quiet)
        todo = [path for path in paths if file_name(path) not in stored]
        counts["stored_before"] = len(paths) - len(todo)
        for _ in range(counts["stored_before"]):
            bars.image_done()
        for path, photo, problem, seconds in read_ahead(todo):
            stages["read"] += seconds
            if photo is None:
                bars.write("skipped %s: %s" % (path, problem))
                counts["skipped"] += 1
                bars.image_done()
                continue
            name = file_name(path)
            clock = time.time()
            records, rows = photo_records(name, photo, tile, level, runner, workers,
                                          bars.tile_progress(name))
            del photo
            stages["analyse"] += time.time() - clock
            clock = time.time()
            with environment.begin(write=True) as transaction:
                transaction.cursor().putmulti(records)
                transaction.put(DONE_PREFIX + name.encode("utf-8"), rows)
            stages["write"] += time.time() - clock
            counts["images"] += 1
            counts["tiles"] += len(records)
            counts["records"] += len(records)
            counts["bytes"] += sum(len(record) for _, record in records)
            bars.image_done()
    finally:
        if bars is not None:
            bars.close()
        runner.close()
        counts["seconds"] = time.time() - started
        if environment is not None:
            clock = time.time()
            counts["table_rows"] = write_table(environment, table)
            stages["table"] = time.time() - clock
            with environment.begin() as transaction:
                counts["in_database"] = transaction.stat()["entries"] - _marks(transaction)
            environment.close()
    counts["database_bytes"] = os.path.getsize(database)
    counts["table"] = table
    return counts


def _keys_from(transaction, prefix):
    # type: (Any, bytes) -> Iterator[bytes]
    """The keys of a transaction that start with `prefix`."""
    cursor = transaction.cursor()
    if cursor.set_range(prefix):
        for key in cursor.iternext(values=False):
            key = bytes(key)
            if not key.startswith(prefix):
                break
            yield key


def _marks(transaction):
    # type: (Any) -> int
    """The number of bookkeeping keys of a database (they sort first)."""
    count = 0
    cursor = transaction.cursor()
    for key in cursor.iternext(values=False):
        if not key.startswith(MARK):
            break
        count += 1
    return count


def main(argv=None):
    # type: (Optional[List[str]]) -> int
    parser = argparse.ArgumentParser(
        prog="python -m tembrix.dataset",
        description="Cuts photographs into tiles, analyses them and stores them as compressed "
                    "Datum records in an LMDB database, with a CSV table of the measurements.")
    parser.add_argument("source", help="a folder of photographs or a glob pattern (quoted)")
    parser.add_argument("database", help="the LMDB file to make or complete")
    parser.add_argument("--table", help="the CSV table (default: DATABASE.csv)")
    parser.add_argument("--tile", type=int, default=64, help="tile size in pixels (default 64)")
    parser.add_argument("--level", type=int, default=1,
                        help="zlib level of the records, 0 for none (default 1)")
    parser.add_argument("--engine", choices=list(ENGINES), default="processes",
                        help="where tiles are analysed: threads of this process, worker "
                             "processes, or a Dask cluster (default processes)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the Dask scheduler, e.g. tcp://10.0.0.1:8786 (with --engine dask; "
                             "default: a cluster on this machine started for the run)")
    parser.add_argument("--workers", type=int,
                        help="threads, processes or local Dask workers (default: the CPUs)")
    parser.add_argument("--quiet", action="store_true", help="no progress bars")
    args = parser.parse_args(argv)
    try:
        counts = run(args.source, args.database, args.table, args.tile, args.level, args.engine,
                     args.workers, args.quiet, args.scheduler)
    except UsageError as error:
        print("%s: %s" % (parser.prog, error), file=sys.stderr)
        return 2
    seconds = counts["seconds"]
    print("images:  %d stored, %d already stored" % (counts["images"], counts["stored_before"]))
    print("skipped: %d" % counts["skipped"])
    print("tiles:   %d" % counts["tiles"])
    print("records: %d written, %d in the database" % (counts["records"],
                                                        counts["in_database"]))
    print("bytes:   %d written, database %d" % (counts["bytes"], counts["database_bytes"]))
    print("speed:   %.1f tiles per second" % (counts["tiles"] / seconds if seconds else 0.0))
    print("table:   %s (%d rows)" % (counts["table"], counts["table_rows"]))
    # Reading runs beside the analysis, so the stages add up to more than the run's time.
    print("time:    %.1f s; %s" % (seconds, ", ".join(
        "%s %.1f s" % (stage, spent) for stage, spent in counts["stage_seconds"].items())))
    return 0


# --- reading back -------------------------------------------------------------------------

class Records(object):
    """The records of a database made by this tool: ``(key, image, label)`` with ``key`` the
    text ``NAME:ROW:COLUMN``, ``image`` a (height, width, 3) uint8 array in BGR order and
    ``label`` the dominant class's index.

    ``len(records)``, ``records[i]`` (negative indices too) and iteration, all in key order
    (LMDB's: the keys' bytes compared; tiles of one photograph are not in row order). The keys
    are listed when the database opens; the records are read and decoded as they are asked for.

    The database opens again in every process that reads it, so a `Records` object can be given
    to the worker processes of a data loader. With PyTorch, for instance::

        class Tiles(torch.utils.data.Dataset):
            def __init__(self, path):
                self.records = Records(path)

            def __len__(self):
                return len(self.records)

            def __getitem__(self, index):
                _, image, label = self.records[index]
                rgb = numpy.ascontiguousarray(image[:, :, ::-1])
                return torch.from_numpy(rgb).permute(2, 0, 1), label

        loader = torch.utils.data.DataLoader(Tiles("tiles.lmdb"), batch_size=64,
                                             shuffle=True, num_workers=4)

    Edge tiles are smaller than the others: crop or pad them (or filter by ``image.shape``) in
    ``__getitem__`` before batching.
    """

    def __init__(self, path):
        # type: (str) -> None
        if not os.path.isfile(path):
            raise IOError("no database at %s" % path)
        self.path = path
        self._environment = None  # type: Any
        self._pid = -1
        with self._open().begin() as transaction:
            self._keys = [key for key in transaction.cursor().iternext(values=False)
                          if not key.startswith(MARK)]  # type: List[bytes]

    def _open(self):
        # type: () -> Any
        if self._pid != os.getpid():  # a new process: LMDB handles do not cross a fork
            import lmdb
            self._environment = lmdb.open(self.path, subdir=False, readonly=True, lock=False,
                                          max_readers=1024)
            self._pid = os.getpid()
        return self._environment

    def __getstate__(self):
        # type: () -> Dict[str, Any]
        state = dict(self.__dict__)
        state["_environment"], state["_pid"] = None, -1
        return state

    def __len__(self):
        # type: () -> int
        return len(self._keys)

    def _decode(self, key, raw):
        # type: (bytes, Any) -> Tuple[str, NDArray[numpy.uint8], int]
        image, label = core.datum_deserialize(raw)
        return key.decode("utf-8"), image, (NO_CLASS if label is None else label)  # type: ignore[return-value]

    def __getitem__(self, index):
        # type: (int) -> Tuple[str, NDArray[numpy.uint8], int]
        key = self._keys[index]
        with self._open().begin(buffers=True) as transaction:
            raw = transaction.get(key)
            if raw is None:
                raise KeyError("record %s has gone from %s" % (key.decode("utf-8"), self.path))
            return self._decode(key, raw)

    def __iter__(self):
        # type: () -> Iterator[Tuple[str, NDArray[numpy.uint8], int]]
        with self._open().begin(buffers=True) as transaction:
            cursor = transaction.cursor()
            for key, raw in cursor:
                key = bytes(key)
                if not key.startswith(MARK):
                    yield self._decode(key, raw)

    def close(self):
        # type: () -> None
        if self._environment is not None:
            self._environment.close()
            self._environment, self._pid = None, -1

    def __enter__(self):
        # type: () -> Records
        return self

    def __exit__(self, *exc):
        # type: (Any) -> None
        self.close()


if __name__ == "__main__":
    # The run goes through the module imported by its name: worker processes and Dask workers
    # find the functions sent to them by that name, not in a __main__ of their own.
    from tembrix.dataset import main as _main
    sys.exit(_main())
