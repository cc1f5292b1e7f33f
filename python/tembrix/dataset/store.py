"""Where a run's results go: the records database, the tool's bookkeeping beside it, the
table.

The database holds records only (every key ``NAME:ROW:COLUMN``, every value a Datum record),
so that any reader can iterate it and parse every value. What the tool needs to resume (the
settings of the database, which photographs are complete and their table rows) lives in a
second LMDB environment beside it, ``DATABASE.done``. A photograph's records are committed
first, then its mark there, with the number of the database's transaction it follows: a run
stopped between the two leaves records without a mark, which the next run finds by that number
(the database is past it) and removes, doing that photograph again if it is still there. The
same check finds a database deleted or restored from an older copy under its bookkeeping: the
marks of photographs whose records are not all there are taken back. The mark file also keeps a
second run off a database in use (an exclusive lock for the run's life).
"""
import csv
import errno
import fcntl
import io
import json
import os
import tempfile
import threading
import time

from tembrix._compat import acquire, csv_rows, csv_text
from tembrix.dataset.lmdb_files import MAP_SIZE, DamagedFile, check_whole
from tembrix.dataset.records import (DONE_PREFIX, OLD_MARK, SETTINGS_KEY, bookkeeping_path,
                                     TABLE_COLUMNS, items_from, parse_settings, record_shape,
                                     split_key, utf8_cell)
from tembrix.dataset.sources import UsageError
from tembrix.parallel.outbox import Outbox

MYPY = False
if MYPY:
    from typing import Any, Dict, Iterator, List, Optional, Sequence, Set, Tuple

# The database's transaction that the marks describe (its number, as text): the one that
# committed the records of the photograph marked last.
DESCRIBES_KEY = b"describes"
# LMDB reports a write that found no room as an I/O error; a failed write that needed more
# than the device had left (with this much to spare for LMDB's own pages) is said to be that.
_ROOM_TO_SPARE = 1 << 20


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


def _why_not_written(error, path, needed):
    # type: (BaseException, str, int) -> str
    """What made a write of `needed` bytes beside `path` fail: LMDB reports a full device as
    an I/O error."""
    try:
        device = os.statvfs(os.path.dirname(os.path.abspath(path)))
    except OSError:
        return _describe(error)
    free = device.f_bavail * device.f_frsize
    if free < needed + _ROOM_TO_SPARE:
        return "no space left on the device (%d bytes free)" % free
    return _describe(error)


class Store(object):
    """The database of a run and its bookkeeping, opened for writing (made if new), locked
    against other runs, its settings checked against this run's: the tile size, and those in
    `agreed` (how the records are labelled, the size photographs are resized to), which a
    database keeps only when they are given."""

    def __init__(self, path, tile, level, agreed=None):
        # type: (str, int, int, Optional[Dict[str, Any]]) -> None
        import lmdb
        self.path = path
        agreed = dict((key, value) for key, value in (agreed or {}).items() if value is not None)
        self.columns = TABLE_COLUMNS + (["label"] if "labels" in agreed else [])
        self._lmdb = lmdb
        self._lock = None  # type: Any
        self.records = self.marks = None  # type: Any
        self.redone = self.removed = 0  # what making them agree took back, then removed
        try:
            self._take_lock()
            self._check_whole()
            try:
                self.marks = lmdb.open(bookkeeping_path(path), map_size=MAP_SIZE, subdir=False)
                self.records = lmdb.open(path, map_size=MAP_SIZE, subdir=False)
            except lmdb.Error as error:
                raise UsageError("cannot open the database %s: %s" % (path, _describe(error)))
            self._refuse_old_format()
            self._settle(tile, level, agreed)
            self._agree()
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

    def _check_whole(self):
        # type: () -> None
        """Refuses a database or bookkeeping cut short, before LMDB maps it (the first read
        past its end would kill the run with SIGBUS)."""
        for path in (self.path, bookkeeping_path(self.path)):
            if not os.path.exists(path):
                continue
            try:
                check_whole(path, empty_is_new=True)
            except DamagedFile as error:
                raise self._damaged(error)
            except (IOError, OSError) as error:
                raise UsageError("cannot read %s: %s" % (path, error.strerror or error))

    def _damaged(self, error):
        # type: (DamagedFile) -> UsageError
        marks = bookkeeping_path(self.path)
        if marks in str(error):
            return UsageError("%s: restore it from a whole copy, or remove %s and %s to make "
                              "the database again" % (error, self.path, marks))
        return UsageError("%s: restore it from a whole copy, or use another database" % error)

    def _refuse_old_format(self):
        # type: () -> None
        with self.records.begin() as transaction:
            cursor = transaction.cursor()
            if cursor.first() and bytes(cursor.key()).startswith(OLD_MARK):
                raise UsageError("%s was made by an earlier version of the tool, which kept "
                                 "its bookkeeping among the records: make a new database (its "
                                 "records can still be read with Records)" % self.path)

    def _settle(self, tile, level, agreed):
        # type: (int, int, Dict[str, Any]) -> None
        with self.marks.begin() as transaction:
            stored = transaction.get(SETTINGS_KEY)
            stored = None if stored is None else bytes(stored)
        if stored is not None:
            try:
                settings = parse_settings(stored, bookkeeping_path(self.path))
            except DamagedFile as error:
                raise self._damaged(error)
            if settings["tile"] != tile:
                raise UsageError("%s holds tiles of %d pixels, not %d: use --tile %d or another "
                                 "database" % (self.path, settings["tile"], tile,
                                               settings["tile"]))
            self._check_agreed(settings, agreed)
            return
        if self.records_stored():
            raise UsageError("the database %s holds records but no bookkeeping (%s): use "
                             "another database, or remove %s to make it again"
                             % (self.path, bookkeeping_path(self.path), self.path))
        settings = dict(agreed, tile=tile, level=level)
        self._write(self.marks, [(SETTINGS_KEY, json.dumps(settings, sort_keys=True).encode())])

    def _check_agreed(self, settings, agreed):
        # type: (Dict[str, Any], Dict[str, Any]) -> None
        """Refuses a run whose records would not mean what the database's mean."""
        labels, given = settings.get("labels", "colour"), agreed.get("labels", "colour")
        if labels != given:
            raise UsageError("%s holds records labelled by %s, not by %s: give the same --labels "
                             "or use another database" % (self.path, _labels_text(labels),
                                                          _labels_text(given)))
        if settings.get("classes") != agreed.get("classes"):
            raise UsageError("%s numbers the classes %s; this run's would be %s, and its labels "
                             "would mean other classes: use another database"
                             % (self.path, _list_text(settings.get("classes")),
                                _list_text(agreed.get("classes"))))
        if settings.get("resize") != agreed.get("resize"):
            raise UsageError("%s holds photographs %s, not %s: give the same --resize or use "
                             "another database" % (self.path, _resize_text(settings.get("resize")),
                                                   _resize_text(agreed.get("resize"))))

    def _agree(self):
        # type: () -> None
        """Makes the marks and the database agree when the database is not at the transaction
        the marks describe (a run stopped between a photograph's records and its mark, the
        database deleted, an older copy of it restored): takes back the marks of photographs
        whose records are not all there, so that they are done again, and removes the records
        that no mark left accounts for. Every mark then names records that are there, and
        every record belongs to a mark."""
        with self.marks.begin() as transaction:
            describes = transaction.get(DESCRIBES_KEY)
            describes = None if describes is None else bytes(describes)
            unmarked = next(items_from(transaction, DONE_PREFIX), None) is None
        now = self._transaction()
        if describes == str(now).encode() or (describes is None and now == 0 and unmarked):
            return
        marked = self._marked_keys()
        with self.records.begin() as transaction:
            present = set(bytes(key) for key in transaction.cursor().iternext(values=False))
        incomplete = [name for name, keys in marked.items()
                      if not all(key in present for key in keys)]
        for name in incomplete:
            del marked[name]
        strays = sorted(present.difference(*marked.values()))
        for key in strays:
            try:
                split_key(key.decode("utf-8"))
            except ValueError:
                raise UsageError("the database %s holds a record the tool did not write (key "
                                 "%r): use another database" % (self.path, key))
        if strays:
            self._delete(self.records, strays)
        self._delete(self.marks, [DONE_PREFIX + name.encode("utf-8") for name in incomplete],
                     [(DESCRIBES_KEY, str(self._transaction()).encode())])
        self.redone, self.removed = len(incomplete), len(strays)

    def _marked_keys(self):
        # type: () -> Dict[str, List[bytes]]
        """The keys of every marked photograph's records, by its name, as its table rows give
        them; a mark that cannot be read is a damaged bookkeeping."""
        marked = {}  # type: Dict[str, List[bytes]]
        with self.marks.begin() as transaction:
            for key, text in items_from(transaction, DONE_PREFIX):
                try:
                    name = key[len(DONE_PREFIX):].decode("utf-8")
                    bytes(text).decode("utf-8")
                    rows = list(csv_rows(bytes(text)))
                except (ValueError, csv.Error):  # not UTF-8, not CSV
                    rows = []
                if not rows or any(len(row) != len(self.columns) for row in rows):
                    raise self._damaged(DamagedFile(
                        "%s is damaged: the mark of %r is not a photograph's table rows"
                        % (bookkeeping_path(self.path), key[len(DONE_PREFIX):])))
                marked[name] = [utf8_cell(row[0]) for row in rows]
        return marked

    def _transaction(self):
        # type: () -> int
        """The number of the database's last committed transaction."""
        return int(self.records.info()["last_txnid"])

    def _write(self, environment, items):
        # type: (Any, List[Tuple[bytes, bytes]]) -> None
        """One transaction putting `items`; a failure to write is a WriteError."""
        self._delete(environment, [], items)

    def _delete(self, environment, keys, items=()):
        # type: (Any, List[bytes], Sequence[Tuple[bytes, bytes]]) -> None
        """One transaction deleting `keys`, then putting `items`; a failure to write is a
        WriteError."""
        try:
            with environment.begin(write=True) as transaction:
                for key in keys:
                    transaction.delete(key)
                if items:
                    transaction.cursor().putmulti(items)
        except (self._lmdb.Error, IOError, OSError) as error:
            needed = sum(len(key) + len(value) for key, value in items)
            raise WriteError("cannot write the database %s: %s"
                             % (self.path, _why_not_written(error, self.path, needed)))

    def stored_names(self):
        # type: () -> Set[str]
        """The photographs whose records are all in (their marks' names and table rows
        checked as text, so that a damaged mark stops the run before it starts)."""
        names = set()
        with self.marks.begin() as transaction:
            for key, rows in items_from(transaction, DONE_PREFIX):
                try:
                    names.add(key[len(DONE_PREFIX):].decode("utf-8"))
                    bytes(rows).decode("utf-8")
                except UnicodeDecodeError:
                    raise self._damaged(DamagedFile("%s is damaged: the mark of %r is not UTF-8"
                                                    % (bookkeeping_path(self.path), key[len(DONE_PREFIX):])))
        return names

    def add(self, name, records, rows):
        # type: (str, List[Tuple[bytes, bytes]], bytes) -> None
        """Stores a photograph: its records, then its mark with its table rows and the
        transaction that committed the records."""
        self._write(self.records, records)
        self._write(self.marks, [(DESCRIBES_KEY, str(self._transaction()).encode()),
                                 (DONE_PREFIX + name.encode("utf-8"), rows)])

    def first_shape(self):
        # type: () -> Optional[Tuple[int, int]]
        """(height, width) of the first record, None when there is none."""
        with self.records.begin(buffers=True) as transaction:
            cursor = transaction.cursor()
            if not cursor.first():
                return None
            try:
                return record_shape(cursor.value())[:2]
            except ValueError as error:
                raise UsageError("the database %s holds a record that cannot be read (key %r): "
                                 "%s" % (self.path, bytes(cursor.key()), error))

    def records_stored(self):
        # type: () -> int
        with self.records.begin() as transaction:
            return int(transaction.stat()["entries"])

    def write_table(self, path):
        # type: (str) -> int
        """Writes the table of every photograph stored, replacing the file whole: Parquet when
        the path ends in .parquet, CSV otherwise; returns its number of rows."""
        folder, name = os.path.split(os.path.abspath(path))
        prefix, suffix = "." + name + ".", ".partial"
        # Partial tables of runs that were killed while writing this one: no other run writes
        # it while this one holds the database's lock.
        try:
            for stale in os.listdir(folder):
                if stale.startswith(prefix) and stale.endswith(suffix):
                    os.remove(os.path.join(folder, stale))
        except (IOError, OSError) as error:
            raise WriteError("cannot write the table %s: %s" % (path, _describe(error)))
        handle, partial = tempfile.mkstemp(prefix=prefix, suffix=suffix, dir=folder)
        try:
            os.fchmod(handle, 0o666 & ~_umask())  # mkstemp's file is the owner's alone
            with io.open(handle, "wb") as out:
                with self.marks.begin() as transaction:
                    texts = (bytes(text) for _, text in items_from(transaction, DONE_PREFIX))
                    if path.endswith(".parquet"):
                        count = _write_parquet(texts, out, self.columns)
                    else:
                        out.write(csv_text([self.columns]))
                        count = 0
                        for text in texts:
                            out.write(text)
                            count += _row_count(text)
            os.rename(partial, path)
        except (IOError, OSError) as error:
            raise WriteError("cannot write the table %s: %s" % (path, _describe(error)))
        except (ValueError, csv.Error):  # rows not UTF-8, or not numbers where numbers go
            raise self._damaged(DamagedFile("%s is damaged: a photograph's table rows cannot "
                                            "be read" % bookkeeping_path(self.path)))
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


def _umask():
    # type: () -> int
    """The process's umask (reading it means setting it: set back at once)."""
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _labels_text(kind):
    # type: (str) -> str
    return {"colour": "their colour class", "folders": "class folder"}.get(kind, "a label file")


def _list_text(classes):
    # type: (Optional[List[str]]) -> str
    if classes is None:
        return "as numbers"
    shown = ", ".join(classes[:8]) + (", ..." if len(classes) > 8 else "")
    return "%d (%s)" % (len(classes), shown)


def _resize_text(size):
    # type: (Optional[List[int]]) -> str
    return "as they were" if size is None else "resized to %d x %d" % tuple(size)


def _row_count(text):
    # type: (bytes) -> int
    """The rows of CSV text (a newline inside a quoted cell is not a row)."""
    return sum(1 for _ in csv_rows(text))


def _write_parquet(texts, out, names):
    # type: (Iterator[bytes], Any, List[str]) -> int
    """The rows (CSV text, as the marks hold them; columns `names`) as a Parquet file with typed
    columns: whole numbers as int64, measurements as float64, an empty measurement as null."""
    import pyarrow
    import pyarrow.parquet
    columns = dict((name, []) for name in names)  # type: Dict[str, List[Any]]
    for text in texts:
        for row in csv_rows(text):
            for name, value in zip(names, row):
                columns[name].append(value)
    types = {}  # type: Dict[str, Any]
    for name in names:
        if name in ("key", "image", "class"):
            types[name] = pyarrow.string()
            columns[name] = [value or None if name == "class" else value
                             for value in columns[name]]
        elif name in ("row", "column", "height", "width", "dominant", "label"):
            types[name] = pyarrow.int64()
            columns[name] = [int(value) for value in columns[name]]
        else:
            types[name] = pyarrow.float64()
            columns[name] = [float(value) if value else None for value in columns[name]]
    table = pyarrow.table([pyarrow.array(columns[name], types[name]) for name in names],
                          names=list(names))
    pyarrow.parquet.write_table(table, out)
    return int(table.num_rows)
