"""A run of the tool, in its steps: check what it is given, find the photographs, store each
one's records, write the table."""
from __future__ import division, print_function

import collections
import contextlib
import os
import sys
import time

from tembrix._compat import installed
from tembrix.dataset.sources import (UsageError, find_sources, photo_name, read_ahead)
from tembrix.dataset.store import Store, Writer, check_writable, files_of
from tembrix.dataset.tiles import photo_records
from tembrix.parallel import ENGINES, Dask, Engine, Processes, Threads

MYPY = False
if MYPY:
    from typing import Any, Callable, Dict, List, Optional, Tuple

# The packages a run needs, by the name it imports and the command that installs them.
_NEEDED = [("lmdb", "tembrix[dataset]"), ("PIL", "tembrix[dataset]"),
           ("skimage", "tembrix[dataset]")]
# Found rather than imported: scikit-image, with SciPy behind it, takes a third of a second to
# import, and reads only the photographs Pillow cannot.
_FOUND_ONLY = ("skimage",)
_NEEDED_FOR = {"dask": ("distributed", "tembrix[dask]"), ".parquet": ("pyarrow",
                                                                       "tembrix[parquet]")}
# The distributions that hold those imports, as pip knows them.
_PIP_NAMES = {"lmdb": "lmdb", "PIL": "Pillow", "skimage": "scikit-image",
              "distributed": "distributed", "pyarrow": "pyarrow"}


def run(source, database, table=None, tile=64, level=1, engine="processes", workers=None,
        quiet=False, scheduler=None):
    # type: (str, str, Optional[str], int, int, str, Optional[int], bool, Optional[str]) -> Dict[str, Any]
    """Stores the tiles of the photographs of `source` in `database` (see the package's
    documentation); returns the run's counts and the seconds spent in each stage.

    Raises UsageError when the run cannot start, or cannot go on (a write that failed: the
    database is then as a kill would have left it)."""
    table = table if table is not None else database + ".csv"
    _check_settings(tile, level, engine, scheduler, workers)
    _check_packages(engine, table)
    paths = find_sources(source, skip=files_of(database) + [table])
    for path, what in ((database, "database"), (database + "-lock", "database lock file"),
                       (table, "table")):
        check_writable(path, what)

    counts = {"images": 0, "stored_before": 0, "skipped": 0, "tiles": 0, "records": 0,
              "bytes": 0}  # type: Dict[str, Any]
    stages = collections.OrderedDict(
        (stage, 0.0) for stage in ("read", "analyse", "write", "table"))  # type: Dict[str, float]
    counts["stage_seconds"] = stages
    started = time.time()
    # The engine first: a scheduler that cannot be reached leaves the database unmade, and
    # worker processes do not inherit the database's files.
    with _open_engine(engine, workers, scheduler) as runner, \
            Store(database, tile, level) as store:
        bars = _Bars(len(paths), quiet)
        try:
            _store_photographs(paths, store, runner, tile, level, counts, bars)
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


def _check_settings(tile, level, engine, scheduler, workers):
    # type: (int, int, str, Optional[str], Optional[int]) -> None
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


def _check_packages(engine, table):
    # type: (str, str) -> None
    """Names the first package missing for this run, and how to install it."""
    needed = list(_NEEDED)
    if engine == "dask":
        needed.append(_NEEDED_FOR["dask"])
    if table.endswith(".parquet"):
        needed.append(_NEEDED_FOR[".parquet"])
    for module, extra in needed:
        try:
            if module not in _FOUND_ONLY:
                __import__(module)
            elif not installed(module):
                raise ImportError("No module named %s" % module)
        except ImportError as error:
            name = _PIP_NAMES[module]
            raise UsageError("this run needs the package %s (%s): pip install \"%s\""
                             % (name, error, extra))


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


def _store_photographs(paths, store, engine, tile, level, counts, bars):
    # type: (List[str], Store, Engine, int, int, Dict[str, Any], _Bars) -> None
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
    for path in paths:
        try:
            name = photo_name(path)
        except ValueError as error:
            _skip(path, error, counts, bars)
            continue
        if name in stored:
            counts["stored_before"] += 1
            bars.file_done()
        else:
            todo.append((path, name))
    names = dict(todo)
    # The reader closed here, not by the garbage collector: interrupted while its thread
    # ends, it raises here (collected, it could only report the interruption as ignored).
    with Writer(store, stages) as writer, \
            contextlib.closing(read_ahead([path for path, _ in todo])) as photographs:
        for path, photo, problem, seconds in photographs:
            stages["read"] += seconds
            if photo is None:
                _skip(path, problem, counts, bars)
                continue
            name = names[path]
            clock = time.time()
            records, rows = photo_records(name, photo, tile, level, engine,
                                          bars.tile_progress(name))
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
