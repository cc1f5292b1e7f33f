"""Where a run's results go: the records database, the tool's bookkeeping beside it, the
table.

The database holds records only (every key ``NAME:ROW:COLUMN``, every value a Datum record),
so that any reader can iterate it and parse every value. What the tool needs to resume (the
settings of the database, which photographs are complete and their table rows) lives in a
second LMDB environment beside it, ``DATABASE.done``. A photograph's records are committed
first, then its mark there: a run stopped between the two leaves records without a mark, and
the next run does that photograph again, writing the same records over them. The mark file
also keeps a second run off a database in use (an exclusive lock for the run's life).
"""
import errno
import fcntl
import io
import json
import os
import sys
import tempfile
import threading
import time

from tembrix._compat import acquire, csv_rows, csv_text
from tembrix.dataset.records import OLD_MARK, SETTINGS_KEY, bookkeeping_path
from tembrix.dataset.sources import UsageError
from tembrix.dataset.tiles import TABLE_COLUMNS
from tembrix.parallel.outbox import Outbox

MYPY = False
if MYPY:
    from typing import Any, Dict, Iterator, List, Optional, Set, Tuple

# LMDB reserves address space, not disk: a map this large never has to grow.
MAP_SIZE = 1 << 40 if sys.maxsize > 2 ** 32 else 1 << 30
DONE_PREFIX = b"done:"


def files_of(database):
    # type: (str) -> List[str]
    """Every file a database is made of."""
    marks = bookkeeping_path(database)
    return [database, database + "-lock", marks, marks + "-lock"]


class WriteError(UsageError):
    """Writing the database or the table failed (a full disk, an I/O error): the run stops,
    leaving the database as a kill would."""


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


def _describe(error):
    # type: (BaseException) -> str
    return str(error) or type(error).__name__


class Store(object):
    """The database of a run and its bookkeeping, opened for writing (made if new), locked
    against other runs, its settings checked against this run's."""

    def __init__(self, path, tile, level):
        # type: (str, int, int) -> None
        import lmdb
        self.path = path
        self._lmdb = lmdb
        self._lock = None  # type: Any
        self.records = self.marks = None  # type: Any
        try:
            self._take_lock()
            try:
                self.marks = lmdb.open(bookkeeping_path(path), map_size=MAP_SIZE, subdir=False)
                self.records = lmdb.open(path, map_size=MAP_SIZE, subdir=False)
            except lmdb.Error as error:
                raise UsageError("cannot open the database %s: %s" % (path, _describe(error)))
            self._refuse_old_format()
            self._settle(tile, level)
        except BaseException:
            self.close()
            raise

    def _take_lock(self):
        # type: () -> None
        marks = bookkeeping_path(self.path)
        try:
            self._lock = os.open(marks, os.O_RDWR | os.O_CREAT, 0o644)
            fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except (IOError, OSError) as error:
            if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                raise UsageError("the database %s is in use by another run: wait for it to "
                                 "end" % self.path)
            raise UsageError("cannot open %s: %s" % (marks, error.strerror or error))

    def _refuse_old_format(self):
        # type: () -> None
        with self.records.begin() as transaction:
            cursor = transaction.cursor()
            if cursor.first() and bytes(cursor.key()).startswith(OLD_MARK):
                raise UsageError("%s was made by an earlier version of the tool, which kept "
                                 "its bookkeeping among the records: make a new database (its "
                                 "records can still be read with Records)" % self.path)

    def _settle(self, tile, level):
        # type: (int, int) -> None
        with self.marks.begin() as transaction:
            stored = transaction.get(SETTINGS_KEY)
        if stored is not None:
            stored_tile = json.loads(bytes(stored).decode("utf-8"))["tile"]
            if stored_tile != tile:
                raise UsageError("%s holds tiles of %d pixels, not %d: use --tile %d or another "
                                 "database" % (self.path, stored_tile, tile, stored_tile))
            return
        self._write(self.marks, [(SETTINGS_KEY,
                                  json.dumps({"tile": tile, "level": level}).encode())])

    def _write(self, environment, items):
        # type: (Any, List[Tuple[bytes, bytes]]) -> None
        """One transaction putting `items`; a failure to write is a WriteError."""
        try:
            with environment.begin(write=True) as transaction:
                transaction.cursor().putmulti(items)
        except (self._lmdb.Error, IOError, OSError) as error:
            raise WriteError("cannot write the database %s: %s" % (self.path, _describe(error)))

    def stored_names(self):
        # type: () -> Set[str]
        """The photographs whose records are all in."""
        with self.marks.begin() as transaction:
            return set(key[len(DONE_PREFIX):].decode("utf-8")
                       for key, _ in _items_from(transaction, DONE_PREFIX))

    def add(self, name, records, rows):
        # type: (str, List[Tuple[bytes, bytes]], bytes) -> None
        """Stores a photograph: its records, then its mark with its table rows."""
        self._write(self.records, records)
        self._write(self.marks, [(DONE_PREFIX + name.encode("utf-8"), rows)])

    def records_stored(self):
        # type: () -> int
        with self.records.begin() as transaction:
            return int(transaction.stat()["entries"])

    def write_table(self, path):
        # type: (str) -> int
        """Writes the table of every photograph stored, replacing the file whole: Parquet when
        the path ends in .parquet, CSV otherwise; returns its number of rows."""
        folder, name = os.path.split(os.path.abspath(path))
        handle, partial = tempfile.mkstemp(prefix="." + name + ".", suffix=".partial",
                                           dir=folder)
        try:
            with io.open(handle, "wb") as out:
                with self.marks.begin() as transaction:
                    texts = (bytes(text) for _, text in _items_from(transaction, DONE_PREFIX))
                    if path.endswith(".parquet"):
                        count = _write_parquet(texts, out)
                    else:
                        out.write(csv_text([TABLE_COLUMNS]))
                        count = 0
                        for text in texts:
                            out.write(text)
                            count += _row_count(text)
            os.rename(partial, path)
        except (IOError, OSError) as error:
            raise WriteError("cannot write the table %s: %s" % (path, _describe(error)))
        finally:
            if os.path.exists(partial):
                os.remove(partial)
        return count

    def close(self):
        # type: () -> None
        for environment in (self.records, self.marks):
            if environment is not None:
                environment.close()
        self.records = self.marks = None
        if self._lock is not None:
            os.close(self._lock)  # lets the next run in
            self._lock = None

    def __enter__(self):
        # type: () -> Store
        return self

    def __exit__(self, *exc):
        # type: (Any) -> None
        self.close()


class Writer(object):
    """Stores photographs in a Store on a thread of its own, one photograph behind the work on
    them: the next one is analysed while the last one's records are written. At most one waits
    to be written; `add` hands over the next once it is in. A write that failed is raised by
    the next `add` or by `finish`, and nothing more is written.

    Used as a context manager: leaving the block another way (an error, Ctrl-C) lets the write
    under way end, then the thread; the Store must stay open until then."""

    def __init__(self, store, stages):
        # type: (Store, Dict[str, float]) -> None
        self._store = store
        self._stages = stages
        self._error = None  # type: Any
        self._idle = threading.Lock()  # held while a photograph is being written
        self._outbox = Outbox()
        self._thread = threading.Thread(
            target=self._write_all, name="tembrix.dataset writer")  # type: Optional[threading.Thread]
        self._thread.daemon = True
        self._thread.start()

    def add(self, name, records, rows):
        # type: (str, List[Tuple[bytes, bytes]], bytes) -> None
        acquire(self._idle)
        if self._error is not None:
            self._idle.release()
            raise self._error
        self._outbox.put((name, records, rows))

    def finish(self):
        # type: () -> None
        """Waits for the last write; raises what failed."""
        self._stop()
        if self._error is not None:
            raise self._error

    def _stop(self):
        # type: () -> None
        if self._thread is not None:
            self._outbox.put(None)
            while self._thread.is_alive():  # in steps: Ctrl-C reaches Python 2.7 here too
                self._thread.join(0.5)
            self._thread = None

    def _write_all(self):
        # type: () -> None
        while True:
            item = self._outbox.take()
            if item is None:
                return
            started = time.time()
            try:
                if self._error is None:
                    self._store.add(*item)
            except BaseException as error:
                self._error = error
            self._stages["write"] += time.time() - started
            self._idle.release()

    def __enter__(self):
        # type: () -> Writer
        return self

    def __exit__(self, *exc):
        # type: (Any) -> None
        self._stop()


def _items_from(transaction, prefix):
    # type: (Any, bytes) -> Iterator[Tuple[bytes, Any]]
    """The (key, value) pairs of a transaction whose keys start with `prefix`."""
    cursor = transaction.cursor()
    if cursor.set_range(prefix):
        for key, value in cursor:
            key = bytes(key)
            if not key.startswith(prefix):
                break
            yield key, value


def _row_count(text):
    # type: (bytes) -> int
    """The rows of CSV text (a newline inside a quoted cell is not a row)."""
    return sum(1 for _ in csv_rows(text))


def _write_parquet(texts, out):
    # type: (Iterator[bytes], Any) -> int
    """The rows (CSV text, as the marks hold them) as a Parquet file with typed columns: whole
    numbers as int64, measurements as float64, an empty measurement as null."""
    import pyarrow
    import pyarrow.parquet
    columns = dict((name, []) for name in TABLE_COLUMNS)  # type: Dict[str, List[Any]]
    for text in texts:
        for row in csv_rows(text):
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
    pyarrow.parquet.write_table(table, out)
    return int(table.num_rows)
