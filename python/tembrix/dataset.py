"""Photographs to a database of tiles: compressed Datum records in LMDB, and a CSV table.

    python -m tembrix.dataset SOURCE DATABASE [--table PATH] [--tile N] [--level L]
                              [--engine threads|processes] [--workers N] [--quiet]

SOURCE is a folder (every file in it, hidden ones aside) or a glob pattern ("photos/*.jpg") of
PNG or JPEG photographs. Each photograph is cut into square tiles of N pixels (default 64; the
tiles at the right and bottom edges are cut short), every tile is analysed as
`tembrix.analysis.analyse_tile` does (colour classes in HSI, the dominant class's blob) on
threads or worker processes (`tembrix.parallel.map_patches`), and stored in DATABASE, an LMDB
file, as one record:

- key ``NAME:ROW:COLUMN`` (UTF-8): the photograph's file name and the tile's origin in it;
- value ``tembrix.core.datum_serialize(tile, label=dominant, compression_level=L)``: the tile's
  pixels as uint8 in BGR order, labelled with the index of its dominant colour class
  (`tembrix.analysis.COLOR_CLASSES`; -1 for a tile without a counted pixel), compressed at zlib
  level L (default 1; 0 stores the bare record).

Each photograph is written in one transaction together with a mark of its own (a key starting
with a NUL byte, which no file name holds), so the database only ever holds whole photographs:
a run that is stopped, however, leaves the ones it finished, and the next run skips them and
does the rest. The photographs are read one at a time, so memory stays bounded by one of them.

Beside the database (DATABASE.csv, or --table PATH) a CSV table gets one row per record: key,
image, row, column, height, width, the fraction of counted pixels in no class and in each class,
the dominant class (index and name), the blob's shortest radius and widest chord (empty when the
tile has no blob). The table is written again from the database at the end of every run, so it
always lists exactly the records stored.

Files that cannot be read as images are named on stderr, skipped and counted. A SOURCE without
files, a tile size below 1, a database or table path that cannot be written, or a database made
with another tile size stop the run with exit status 2 before anything is written.

Read the records back with `Records`.
"""
from __future__ import division, print_function

import argparse
import csv
import glob
import io
import json
import os
import sys
import time

import numpy

import tembrix.core as core
from tembrix.analysis import CLASS_NAMES, NO_CLASS, analyse_tile, tile_patches
from tembrix.core import Patch
from tembrix.parallel import ENGINES, map_patches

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


def read_photo(path):
    # type: (str) -> NDArray[numpy.uint8]
    """A photograph as a (height, width, 3) uint8 BGR array; grey images get three equal
    channels, an alpha channel is dropped, 16-bit and float images are scaled to 8 bits.

    Raises ValueError for a file that is no image (or an image of another shape)."""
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

def table_row(key, name, tile, values):
    # type: (str, str, Patch, Dict[str, Any]) -> List[str]
    """The table's row of one tile, as text."""
    row, column = -int(tile.tr[1, 2]), -int(tile.tr[0, 2])
    height, width = tile.im.shape[:2]
    dominant = int(values["dominant"])

    def number(value):
        # type: (Any) -> str
        return "" if value is None else repr(float(value))
    return ([key, name, str(row), str(column), str(height), str(width)]
            + [number(f) for f in values["fractions"]]
            + [str(dominant), CLASS_NAMES[dominant] if dominant != NO_CLASS else "",
               number(values.get("min_radius")), number(values.get("chord_width"))])


def photo_records(name, photo, size, level, engine, workers, progress):
    # type: (str, NDArray[numpy.uint8], int, int, str, Optional[int], Any) -> Tuple[List[Tuple[bytes, bytes]], List[List[str]]]
    """The (key, record) pairs and the table rows of one photograph's tiles, in tile order."""
    root = Patch(photo)
    tiles = tile_patches(root, size)
    results = map_patches(analyse_tile, tiles, engine=engine, workers=workers,
                          progress=progress)
    records = []  # type: List[Tuple[bytes, bytes]]
    rows = []  # type: List[List[str]]
    for tile, result in zip(tiles, results):
        values = result.values
        row, column = -int(tile.tr[1, 2]), -int(tile.tr[0, 2])
        key = "%s:%d:%d" % (name, row, column)
        records.append((key.encode("utf-8"),
                        core.datum_serialize(tile.im, label=int(values["dominant"]),
                                             compression_level=level)))
        rows.append(table_row(key, name, tile, values))
    return records, rows


def rows_text(rows):
    # type: (List[List[str]]) -> bytes
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows(rows)
    return out.getvalue().encode("utf-8")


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
    """Writes the table of every photograph stored (replacing the file whole); returns its
    number of rows."""
    count = 0
    partial = path + ".partial"
    with io.open(partial, "wb") as out:
        out.write(rows_text([TABLE_COLUMNS]))
        with environment.begin() as transaction:
            cursor = transaction.cursor()
            if cursor.set_range(DONE_PREFIX):
                for key, value in cursor:
                    if not key.startswith(DONE_PREFIX):
                        break
                    out.write(value)
                    count += value.count(b"\n")
    os.rename(partial, path)
    return count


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


def run(source, database, table=None, tile=64, level=1, engine="threads", workers=None,
        quiet=False):
    # type: (str, str, Optional[str], int, int, str, Optional[int], bool) -> Dict[str, Any]
    """Stores the tiles of the photographs of `source` in `database` (see the module's
    documentation); returns the run's counts. Raises UsageError when the run cannot start."""
    table = table if table is not None else database + ".csv"
    if tile < 1:
        raise UsageError("the tile size must be at least 1, not %d" % tile)
    if not 0 <= level <= 9:
        raise UsageError("the compression level must be 0 to 9, not %d" % level)
    if engine not in ENGINES:
        raise UsageError("the engine must be one of %s, not %s" % (", ".join(ENGINES), engine))
    if workers is not None and workers < 1:
        raise UsageError("workers must be at least 1, not %d" % workers)
    try:
        import lmdb  # noqa: F401 (checked before anything is written)
        import skimage.io  # noqa: F401
    except ImportError as error:
        raise UsageError("this tool needs lmdb and scikit-image: %s" % error)
    paths = find_sources(source, skip=[database, table, database + "-lock"])
    check_writable(database, "database")
    check_writable(database + "-lock", "database lock file")
    check_writable(table, "table")

    environment = open_database(database, tile, level)
    counts = {"images": 0, "stored_before": 0, "skipped": 0, "tiles": 0, "records": 0,
              "bytes": 0}  # type: Dict[str, Any]
    started = time.time()
    bars = _Bars(len(paths), quiet)
    try:
        for path in paths:
            name = os.path.basename(path)
            mark = DONE_PREFIX + name.encode("utf-8")
            with environment.begin() as transaction:
                stored = transaction.get(mark) is not None
            if stored:
                counts["stored_before"] += 1
                bars.image_done()
                continue
            try:
                photo = read_photo(path)
            except (ValueError, IOError, OSError) as error:
                bars.write("skipped %s: %s" % (path, error))
                counts["skipped"] += 1
                bars.image_done()
                continue
            records, rows = photo_records(name, photo, tile, level, engine, workers,
                                          bars.tile_progress(name))
            del photo
            with environment.begin(write=True) as transaction:
                for key, record in records:
                    transaction.put(key, record)
                transaction.put(mark, rows_text(rows))
            counts["images"] += 1
            counts["tiles"] += len(records)
            counts["records"] += len(records)
            counts["bytes"] += sum(len(record) for _, record in records)
            bars.image_done()
    finally:
        bars.close()
        counts["seconds"] = time.time() - started
        counts["table_rows"] = write_table(environment, table)
        with environment.begin() as transaction:
            counts["in_database"] = transaction.stat()["entries"] - _marks(transaction)
        environment.close()
    counts["database_bytes"] = os.path.getsize(database)
    counts["table"] = table
    return counts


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
    parser.add_argument("--engine", choices=list(ENGINES), default="threads")
    parser.add_argument("--workers", type=int, help="threads or processes (default: the CPUs)")
    parser.add_argument("--quiet", action="store_true", help="no progress bars")
    args = parser.parse_args(argv)
    try:
        counts = run(args.source, args.database, args.table, args.tile, args.level, args.engine,
                     args.workers, args.quiet)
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
    sys.exit(main())
