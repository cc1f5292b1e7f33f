"""A run of the tool, in its steps: check what it is given, find the photographs, store each
one's records, write the table."""
from __future__ import division, print_function

import collections
import contextlib
import os
import sys
import time

from tembrix._compat import PY2, installed
from tembrix.dataset.encoding import ENCODINGS
from tembrix.dataset.labels import Labels, choose_labels
from tembrix.dataset.sources import Found, UsageError, find_sources, photo_name, read_ahead
from tembrix.dataset.store import Store, Writer, check_writable, files_of
from tembrix.dataset.tiles import photo_records
from tembrix.parallel import ENGINES, Dask, Engine, Processes, Threads

MYPY = False
if MYPY:
    from typing import Any, Callable, Dict, List, Optional, Tuple

# The packages a run needs, by the name it imports and what pip installs it by (the package is
# on no index: the hint names the packages themselves). On Python 2.7 pip would take lmdb 2.x
# from its source, which does not build there.
_NEEDED = [("lmdb", "lmdb==1.3.0" if PY2 else "lmdb"), ("PIL", "Pillow"),
           ("skimage", "scikit-image")]
# Found rather than imported: scikit-image, with SciPy behind it, takes a third of a second to
# import, and reads only the photographs Pillow cannot.
_FOUND_ONLY = ("skimage",)
_NEEDED_FOR = {"dask": ("distributed", "dask[distributed]"), ".parquet": ("pyarrow", "pyarrow")}
# What only Python 3 runs here: pip on 2.7 would install releases never tried with the tool.
_PYTHON_3_ONLY = {"distributed": "the Dask engine", "pyarrow": "a Parquet table"}

def run(source, database, table=None, tile=64, level=None, engine="processes", workers=None,
        quiet=False, scheduler=None, labels="colour", resize=None, encode=None, quality=None):
    # type: (str, str, Optional[str], int, Optional[int], str, Optional[int], bool, Optional[str], str, Optional[Tuple[int, int]], Optional[str], Optional[int]) -> Dict[str, Any]
    """Stores the tiles of the photographs of `source` in `database` (see the package's
    documentation); returns the run's counts and the seconds spent in each stage.

    Raises UsageError when the run cannot start, or cannot go on (a write that failed: the
    database is then as a kill would have left it)."""
    table = table if table is not None else database + ".csv"
    _check_settings(tile, level, engine, scheduler, workers, resize, encode, quality)
    if level is None:
        level = 0 if encode else 1
    _check_packages(engine, table)
    found = find_sources(source, skip=files_of(database) + [table])
    for path, what in ((database, "database"), (database + "-lock", "database lock file"),
                       (table, "table")):
        check_writable(path, what)
    photographs, skipped = _named(found)
    chosen = choose_labels(labels, source, [name for _, name in photographs])
    if not chosen.per_tile:
        skipped += [(path, chosen.why_unlabelled()) for path, name in photographs
                    if chosen.of(name) is None]
        photographs = [(path, name) for path, name in photographs if chosen.of(name) is not None]
    work = _Work(tile, level, chosen, (resize[0], resize[1]) if resize else None,
                 (encode, quality) if encode else None)

    counts = {"images": 0, "stored_before": 0, "skipped": 0, "tiles": 0, "records": 0,
              "bytes": 0}  # type: Dict[str, Any]
    stages = collections.OrderedDict(
        (stage, 0.0) for stage in ("read", "analyse", "write", "table"))  # type: Dict[str, float]
    counts["stage_seconds"] = stages
    started = time.time()
    agreed = dict(chosen.settings(), resize=list(resize) if resize else None)
    # The engine first: a scheduler that cannot be reached leaves the database unmade, and
    # worker processes do not inherit the database's files.
    with _open_engine(engine, workers, scheduler) as runner, \
            Store(database, tile, level, agreed) as store:
        bars = _Bars(len(photographs) + len(skipped), quiet)
        try:
            for path, problem in skipped:
                _skip(path, problem, counts, bars)
            _store_photographs(photographs, store, runner, work, counts, bars)
        finally:
            bars.close()
        runner.close()
        clock = time.time()
        counts["table_rows"] = store.write_table(table)
        stages["table"] = time.time() - clock
        counts["in_database"] = store.records_stored()
    counts["seconds"] = time.time() - started
    counts["database_bytes"] = os.path.getsize(database)
    counts["table"] = table
    return counts


class _Work(object):
    """What is done to every photograph of a run: its tile size (0: whole), the compression
    level, the labels, the size it is resized to, the encoding of its tiles."""

    def __init__(self, tile, level, labels, resize, encoding):
        # type: (int, int, Labels, Optional[Tuple[int, int]], Optional[Tuple[str, Optional[int]]]) -> None
        self.tile = tile
        self.level = level
        self.labels = labels
        self.resize = resize
        self.encoding = encoding


def _named(found):
    # type: (Found) -> Tuple[List[Tuple[str, str]], List[Tuple[str, str]]]
    """The photographs found as (path, name as text), and what is skipped as (path, why): what
    the search passed over, and photographs whose names are not text."""
    photographs = []  # type: List[Tuple[str, str]]
    skipped = list(found.passed_over)
    for path, relative in found.photographs:
        try:
            photographs.append((path, photo_name(relative)))
        except ValueError as error:
            skipped.append((path, str(error)))
    return photographs, skipped


def _check_settings(tile, level, engine, scheduler, workers, resize, encode, quality):
    # type: (int, Optional[int], str, Optional[str], Optional[int], Optional[Tuple[int, int]], Optional[str], Optional[int]) -> None
    if tile < 0:
        raise UsageError("the tile size must be at least 1 (or 0 for whole photographs), not %d"
                         % tile)
    if level is not None and not 0 <= level <= 9:
        raise UsageError("the compression level must be 0 to 9, not %d" % level)
    if level is not None and encode:
        raise UsageError("--level compresses raw records; --encode %s compresses them itself"
                         % encode)
    if resize is not None and (len(resize) != 2 or min(resize) < 1):
        raise UsageError("--resize takes a width and a height of at least 1 pixel, not %s"
                         % " ".join(str(side) for side in resize))
    if encode is not None and encode not in ENCODINGS:
        raise UsageError("the encoding must be one of %s, not %s" % (", ".join(ENCODINGS),
                                                                    encode))
    if quality is not None:
        if encode not in ("jpeg", "webp"):
            raise UsageError("--quality goes with --encode jpeg or webp")
        if not 1 <= quality <= 100:
            raise UsageError("the quality must be 1 to 100, not %d" % quality)
    if engine not in ENGINES:
        raise UsageError("the engine must be one of %s, not %s" % (", ".join(ENGINES), engine))
    if scheduler is not None and engine != "dask":
        raise UsageError("--scheduler goes with --engine dask")
    if workers is not None and workers < 1:
        raise UsageError("workers must be at least 1, not %d" % workers)


def _check_packages(engine, table):
    # type: (str, str) -> None
    """Names the first package missing for this run, and how to install it."""
    needed = list(_NEEDED)
    if engine == "dask":
        needed.append(_NEEDED_FOR["dask"])
    if table.endswith(".parquet"):
        needed.append(_NEEDED_FOR[".parquet"])
    for module, requirement in needed:
        try:
            if module not in _FOUND_ONLY:
                __import__(module)
            elif not installed(module):
                raise ImportError("No module named %s" % module)
        except ImportError as error:
            if PY2 and module in _PYTHON_3_ONLY:
                raise UsageError("%s runs on Python 3 only" % _PYTHON_3_ONLY[module])
            raise UsageError("this run needs the package %s (%s): pip install \"%s\""
                             % (requirement.split("[")[0].split("=")[0], error, requirement))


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


def _store_photographs(photographs, store, engine, work, counts, bars):
    # type: (List[Tuple[str, str]], Store, Engine, _Work, Dict[str, Any], _Bars) -> None
    """Stores every photograph not stored yet; names and skips what cannot be stored."""
    stages = counts["stage_seconds"]
    if store.redone:
        bars.write("%s: the records of %d photographs marked as stored were missing: they are "
                   "stored again if their files are still there" % (store.path, store.redone))
    if store.removed:
        bars.write("%s: %d records of photographs never marked as stored were removed (a run "
                   "was stopped before it marked them)" % (store.path, store.removed))
    stored = store.stored_names()
    todo = []  # type: List[Tuple[str, str]]
    for path, name in photographs:
        if name in stored:
            counts["stored_before"] += 1
            bars.file_done()
        else:
            todo.append((path, name))
    names = dict(todo)
    # Whole photographs are all of one size, the first one's unless they are resized.
    shape = store.first_shape() if work.tile == 0 and work.resize is None else None
    # The reader closed here, not by the garbage collector: interrupted while its thread
    # ends, it raises here (collected, it could only report the interruption as ignored).
    with Writer(store, stages) as writer, \
            contextlib.closing(read_ahead([path for path, _ in todo],
                                          size=work.resize)) as photographs_read:
        for path, photo, problem, seconds in photographs_read:
            stages["read"] += seconds
            if photo is None:
                _skip(path, problem, counts, bars)
                continue
            if work.tile == 0 and work.resize is None:
                if shape is None:
                    shape = photo.shape[:2]
                elif photo.shape[:2] != shape:
                    _skip(path, "it is %d x %d pixels, the photographs before it %d x %d: give "
                          "--resize WIDTH HEIGHT to store photographs of any size"
                          % (photo.shape[1], photo.shape[0], shape[1], shape[0]), counts, bars)
                    continue
            name = names[path]
            clock = time.time()
            records, rows = photo_records(name, photo, work.tile, work.level, engine,
                                          bars.tile_progress(name), work.labels.of(name),
                                          work.encoding)
            del photo
            stages["analyse"] += time.time() - clock
            writer.add(name, records, rows)
            counts["images"] += 1
            counts["tiles"] += len(records)
            counts["records"] += len(records)
            counts["bytes"] += sum(len(record) for _, record in records)
            bars.file_done()
        writer.finish()


def _skip(path, problem, counts, bars):
    # type: (str, Any, Dict[str, Any], _Bars) -> None
    bars.write("skipped %s: %s" % (path, problem))
    counts["skipped"] += 1
    bars.file_done()


class _Bars(object):
    """tqdm bars over the files and over the tiles of the current photograph, on a terminal
    only (nothing when quiet, when stderr is a file or a pipe, or without tqdm)."""

    def __init__(self, total, quiet):
        # type: (int, bool) -> None
        self.tqdm = None  # type: Any
        if not quiet and sys.stderr.isatty():
            try:
                from tqdm import tqdm
                self.tqdm = tqdm
            except ImportError:
                pass
        self.files = (self.tqdm(total=total, desc="files", unit="file", position=0)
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

    def file_done(self):
        # type: () -> None
        if self.files is not None:
            self.files.update(1)

    def write(self, text):
        # type: (str) -> None
        if self.tqdm is not None:
            self.tqdm.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr)

    def close(self):
        # type: () -> None
        for bar in (self.tiles, self.files):
            if bar is not None:
                bar.close()
