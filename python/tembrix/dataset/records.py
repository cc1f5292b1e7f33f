"""Reading a database of tile records back: `Records`, with nothing of the tool but lmdb.

Every process that reads a database opens it once (LMDB forbids a second handle in one
process), shared by all its `Records`, and as a registered reader, so that a run writing the
database meanwhile never reuses the pages it reads. Handles do not survive a fork: on
Python 3 they are closed before one, so that parent and child each open their own again; on
Python 2.7 the child leaves the inherited handle alone and opens its own.
"""
import collections
import contextlib
import errno
import json
import os
import threading
import zlib

import numpy

from tembrix._bands import decode_batch
from tembrix._compat import csv_rows
from tembrix.analysis import CLASS_NAMES, NO_CLASS
from tembrix.dataset.lmdb_files import MAP_SIZE, DamagedFile, check_whole

MYPY = False
if MYPY:
    from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple
    from numpy.typing import NDArray

    Sample = Tuple[str, NDArray[numpy.uint8], int]

EDGES = ("keep", "drop", "pad")
LAYOUTS = ("hwc", "chw")
# A batch of records: images (n, height, width, 3) or (n, 3, height, width) uint8, labels int64
# (-1 for none), and the indices of the records they are.
Batch = collections.namedtuple("Batch", ["images", "labels", "indices"])
# The tool's table: a row per record, in the bookkeeping and in the file it writes; databases of
# the user's labels add a last column, "label".
TABLE_COLUMNS = (["key", "image", "row", "column", "height", "width", "fraction_none"]
                 + ["fraction_%s" % name for name in CLASS_NAMES]
                 + ["dominant", "class", "radius", "chord"])

# The tool's bookkeeping beside a database (tembrix.dataset.store) keeps the database's settings
# under this key.
SETTINGS_KEY = b"settings"
# Keys of an earlier version's bookkeeping, held among the records, start with this byte.
OLD_MARK = b"\x00"
# The keys of the bookkeeping's marks of photographs whose records are all in: this, then the
# photograph's name.
DONE_PREFIX = b"done:"


def bookkeeping_path(database):
    # type: (str) -> str
    """The file of the tool's bookkeeping beside a database."""
    return database + ".done"


class _Handles(object):
    """The open LMDB environments of this process, one per database file, counted by the
    `Records` that use them and by the reads under way (`reading`). Every change goes through
    `lock`, which a fork waits for; reads go on outside it, several threads at once."""

    def __init__(self):
        # type: () -> None
        self.lock = threading.Lock()
        # Waited on, with `lock`, for the reads under way to end before a fork.
        self._reads_ended = threading.Condition(self.lock)
        self._fork_waiting = False
        # file -> [environment, pid, users, reads under way]
        self._open = {}  # type: Dict[str, List[Any]]
        self._inherited = []  # type: List[Any]  # a parent's handles, never touched again
        if hasattr(os, "register_at_fork"):
            # Before-hooks run in the reverse order of their registration: the lock is taken
            # first, then the handles are closed under it. The lock's hooks are its own
            # methods, no Python frame, so Ctrl-C cannot land in them (it would be reported
            # as ignored and lost, the lock left held, and the next fork would wait for
            # ever); it is raised once the fork has returned. A threading.Lock may be
            # released by another thread: the forking thread's copy in the child releases it.
            os.register_at_fork(before=self._close_before_fork)
            os.register_at_fork(before=self.lock.acquire, after_in_parent=self.lock.release,
                                after_in_child=self.lock.release)

    def _close_before_fork(self):
        # type: () -> None
        """Closes the handles, which parent and child then open again as they need them
        (called with `lock` held), once the reads under way have ended: a handle open in the
        child could not be opened there again (lmdb refuses a second handle of a file in one
        process). Should this be interrupted, the child finds the handles it inherited by
        their pid (`_entry`)."""
        self._fork_waiting = True  # no read starts meanwhile
        try:
            while any(entry[3] for entry in self._open.values()):
                self._reads_ended.wait()
        finally:
            self._fork_waiting = False
            self._reads_ended.notify_all()
        for entry in self._open.values():
            if entry[0] is not None:
                entry[0].close()
                entry[0] = None

    def take(self, path):
        # type: (str) -> None
        """Counts a user of the database at `path` (the file must exist)."""
        with self.lock:
            entry = self._entry(path)
            entry[2] += 1

    def give_back(self, path):
        # type: (str) -> None
        with self.lock:
            entry = self._open.get(path)
            if entry is None or entry[1] != os.getpid():
                return
            # Handles reopen as they are needed, so a count that was lost (a Records from the
            # parent process) only closes early.
            entry[2] = max(entry[2] - 1, 0)
            self._close_if_unused(path, entry)

    def _close_if_unused(self, path, entry):
        # type: (str, List[Any]) -> None
        if entry[2] == 0 and entry[3] == 0 and self._open.get(path) is entry:
            if entry[0] is not None:
                entry[0].close()
            del self._open[path]

    @contextlib.contextmanager
    def reading(self, path):
        # type: (str) -> Iterator[Any]
        """The environment of `path` in this process, kept open until the block ends."""
        with self.lock:
            while self._fork_waiting:
                self._reads_ended.wait()
            entry = self._entry(path)
            if entry[0] is None:
                entry[0] = _open_environment(path)
            entry[3] += 1
        try:
            yield entry[0]
        finally:
            with self.lock:
                entry[3] -= 1
                if entry[3] == 0:
                    self._reads_ended.notify_all()
                self._close_if_unused(path, entry)

    def _entry(self, path):
        # type: (str) -> List[Any]
        entry = self._open.get(path)
        if entry is not None and entry[1] != os.getpid():
            # Forked without the hooks above (Python 2.7): the handle is the parent's.
            self._inherited.append(entry[0])
            entry = None
        if entry is None:
            entry = self._open[path] = [None, os.getpid(), 0, 0]
        return entry


_handles = _Handles()


def _open_environment(path):
    # type: (str) -> Any
    import lmdb
    check_whole(path)
    # The tool's map size: a reader whose map the database outgrew (LMDB's default is 10 MiB)
    # would fail every read that follows, as would every new reader in this process.
    try:
        return lmdb.open(path, subdir=False, readonly=True, lock=True, map_size=MAP_SIZE)
    except lmdb.Error:
        # A database that cannot have a writer (read-only files or media) is read without
        # the reader table, which would need writing.
        return lmdb.open(path, subdir=False, readonly=True, lock=False, map_size=MAP_SIZE)


def read_settings(database):
    # type: (str) -> Optional[Dict[str, Any]]
    """The settings the tool keeps beside `database` (a dict with the tile size under
    ``"tile"``), or None when it keeps none; DamagedFile when they cannot be read."""
    import lmdb
    if not has_bookkeeping(database):
        return None
    marks = bookkeeping_path(database)
    check_whole(marks)
    try:
        environment = lmdb.open(marks, subdir=False, readonly=True, lock=False,
                                map_size=MAP_SIZE)
    except lmdb.Error as error:
        raise DamagedFile("%s cannot be read: %s" % (marks, error))
    try:
        with environment.begin() as transaction:
            stored = transaction.get(SETTINGS_KEY)
            stored = None if stored is None else bytes(stored)
    finally:
        environment.close()
    return None if stored is None else parse_settings(stored, marks)


def epoch_order(count, batch_size, shuffle=False, seed=0, epoch=0, rank=0, world=1,
                drop_last=False):
    # type: (int, int, bool, int, int, int, int, bool) -> NDArray[numpy.int64]
    """The indices of `count` records that rank `rank` of `world` reads in an epoch (see
    `Records.batches`)."""
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1, not %d" % batch_size)
    if world < 1 or not 0 <= rank < world:
        raise ValueError("rank must be 0 to world - 1 (world %d), not %d" % (world, rank))
    if shuffle:
        # Mersenne Twister seeded by both numbers: numpy keeps its sequence the same in every
        # release, so every process and every version agrees on the order.
        order = numpy.random.RandomState([seed & 0xFFFFFFFF, epoch & 0xFFFFFFFF]).permutation(
            count).astype(numpy.int64)
    else:
        order = numpy.arange(count, dtype=numpy.int64)
    if drop_last:
        per_rank = count // world // batch_size * batch_size
        return order[rank::world][:per_rank]
    return order[rank::world]


def _gone(key, path):
    # type: (bytes, str) -> KeyError
    return KeyError("record %s has gone from %s" % (key.decode("utf-8"), path))


def has_bookkeeping(database):
    # type: (str) -> bool
    """Whether the tool keeps its bookkeeping beside `database`."""
    marks = bookkeeping_path(database)
    return os.path.isfile(marks) and os.path.getsize(marks) > 0


def items_from(transaction, prefix):
    # type: (Any, bytes) -> Iterator[Tuple[bytes, Any]]
    """The (key, value) pairs of a transaction whose keys start with `prefix`."""
    cursor = transaction.cursor()
    if cursor.set_range(prefix):
        for key, value in cursor:
            key = bytes(key)
            if not key.startswith(prefix):
                break
            yield key, value


def marked_rows(database):
    # type: (str) -> Iterator[Tuple[bytes, bytes]]
    """(name, table rows as CSV text) of every photograph the bookkeeping beside `database`
    marks as stored (nothing without bookkeeping), read as a registered reader where it can
    be, so that a run writing it meanwhile does not reuse the pages being read. DamagedFile
    for a bookkeeping cut short."""
    if not has_bookkeeping(database):
        return
    environment = _open_environment(bookkeeping_path(database))
    try:
        with environment.begin(buffers=True) as transaction:
            for key, rows in items_from(transaction, DONE_PREFIX):
                yield key[len(DONE_PREFIX):], bytes(rows)
    finally:
        environment.close()


def read_marked_labels(database):
    # type: (str) -> Dict[bytes, int]
    """The label of every record the tool's bookkeeping beside `database` accounts for, by its
    key (empty without bookkeeping), read from the table rows kept there."""
    settings = read_settings(database)
    if settings is None:
        return {}
    column = -1 if "labels" in settings else TABLE_COLUMNS.index("dominant")
    labels = {}  # type: Dict[bytes, int]
    for name, rows in marked_rows(database):
        try:
            for row in csv_rows(rows):
                labels[utf8_cell(row[0])] = int(row[column])
        except (ValueError, IndexError):
            raise DamagedFile("%s is damaged: the table rows of %r cannot be read"
                              % (bookkeeping_path(database), name))
    return labels


def utf8_cell(cell):
    # type: (Any) -> bytes
    """A cell of `csv_rows` as UTF-8 bytes (Python 2.7 reads cells as bytes already)."""
    return cell if isinstance(cell, bytes) else cell.encode("utf-8")


def parse_settings(stored, marks):
    # type: (bytes, str) -> Dict[str, Any]
    """The settings kept in `marks` as a dict whose ``"tile"`` is a size; DamagedFile if they
    are anything else."""
    try:
        settings = json.loads(stored.decode("utf-8"))  # type: Dict[str, Any]
    except ValueError:  # not UTF-8, or not JSON
        raise DamagedFile("%s is damaged: its settings are not JSON" % marks)
    tile = settings.get("tile") if isinstance(settings, dict) else None
    if isinstance(tile, bool) or not isinstance(tile, int) or tile < 0:  # 0: whole photographs
        raise DamagedFile("%s is damaged: its settings hold no tile size" % marks)
    return settings


def _missing(path):
    # type: (str) -> IOError
    """FileNotFoundError on Python 3 (IOError on 2.7) naming a missing database."""
    return IOError(errno.ENOENT, "no database at %s" % path, path)


def record_shape(raw):
    # type: (bytes) -> Tuple[int, int, int]
    """(height, width, channels) of a Datum record, bare or zlib-compressed, from its first
    bytes alone; ValueError for a zlib stream that does not inflate."""
    head = bytes(raw[:32])
    if head[:1] == b"\x78":  # a zlib stream
        try:
            head = zlib.decompressobj().decompress(bytes(raw), 32)
        except zlib.error as error:
            raise ValueError("not a record: %s" % error)
    fields = {}  # type: Dict[int, int]
    at = 0
    while at < len(head) and len(fields) < 3:
        key = bytearray(head[at:at + 1])[0]
        at += 1
        if key & 7 != 0:
            break
        value, shift = 0, 0
        while at < len(head):
            byte = bytearray(head[at:at + 1])[0]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        fields[key >> 3] = value
    return fields.get(2, 0), fields.get(3, 0), fields.get(1, 0)


def split_key(key):
    # type: (str) -> Tuple[str, int, int]
    """(file name, row, column) of a record's key ``NAME:ROW:COLUMN``; the name may hold
    colons itself, the numbers never do."""
    name, row, column = key.rsplit(":", 2)
    return name, int(row), int(column)


class Records(object):
    """The records of a database made by tembrix-dataset: ``(key, image, label)`` with ``key``
    the text ``NAME:ROW:COLUMN`` (split it with `split_key`: a file name may hold colons),
    ``image`` a (height, width, 3) uint8 array in BGR order and ``label`` the dominant class's
    index (-1 for none).

    ``len(records)``, ``records[i]`` (negative indices too) and iteration, all in key order
    (LMDB's: the keys' bytes compared; tiles of one photograph are not in row order), over the
    records there were when it opened: a run adding photographs meanwhile changes nothing
    that it lists, and its pages are never reused under a read.

    Tiles at a photograph's right and bottom edges are cut short. ``edges`` says what to do
    with them: ``"keep"`` them as they are (the default), ``"drop"`` them (each record's size is
    read once when the database opens), or ``"pad"`` them with black to the full size, so that
    every image is ``tile`` x ``tile``; the tile size is the database's (from the tool's
    bookkeeping beside it) unless ``tile`` gives it. A database of whole photographs (made with
    ``--tile 0``) has no short tiles: its records are kept whatever ``edges`` says.

    ``classes`` names what the labels number: the class folders or the label file's class names
    (sorted), the colour classes for the tool's default labels, None for labels given as bare
    numbers or a database without the tool's bookkeeping. ``labels`` is every record's label as
    an int64 array in key order, read from the bookkeeping without decoding an image (records
    it does not account for are read); ``keys`` the records' keys as text.

    Records the tool stored encoded (``--encode``: a PNG, WebP or JPEG file inside the record)
    read back as the same BGR arrays as raw ones.

    ``read_batch`` reads many records at once into one array, each batch by one native call
    that lets other threads run, ``batches`` an epoch of them (shuffled, shared out over
    ranks); ``records[i]`` and iteration read through the same path.

    A `Records` can be given to a data loader's workers, forked or spawned: each process opens
    the database for itself, and several `Records` of one database share it. With PyTorch,
    `tembrix.dataset.torch.RecordBatches` gives the batches as tensors::

        import torch
        from tembrix.dataset.torch import RecordBatches

        batches = RecordBatches("tiles.lmdb", batch_size=64, shuffle=True)
        loader = torch.utils.data.DataLoader(batches, batch_size=None, num_workers=2)
        for images, labels in loader:     # (64, 3, 64, 64) uint8 RGB, (64,) int64
            ...

    Raises FileNotFoundError (IOError on Python 2.7) when there is no database at ``path``,
    ValueError for an unknown ``edges`` or a tile size that cannot be known, and
    `DamagedFile` (a ValueError naming the file) for a database or bookkeeping that is cut
    short (an interrupted copy) or is not LMDB's, before it is mapped.
    """

    def __init__(self, path, edges="keep", tile=None):
        # type: (str, str, Optional[int]) -> None
        if edges not in EDGES:
            raise ValueError("edges must be one of %s, not %r" % (", ".join(EDGES), edges))
        if not os.path.isfile(path):
            raise _missing(path)
        self.path = path
        self.edges = edges
        self._file = os.path.realpath(path)
        self._taken = False
        self._labels = None  # type: Optional[NDArray[numpy.int64]]
        _handles.take(self._file)
        self._taken = True
        try:
            self.tile = tile if tile is not None or edges == "keep" else self._tile_of_database()
            self._cut = edges if self.tile else "keep"  # whole photographs are never cut short
            self._keys = self._list()
        except BaseException:
            self.close()
            raise

    def _tile_of_database(self):
        # type: () -> int
        settings = read_settings(self.path)
        if settings is None:
            raise ValueError("the tile size of %s is not known: give tile=N" % self.path)
        return int(settings["tile"])

    def _list(self):
        # type: () -> List[bytes]
        """The keys of the records, those of short tiles left out when they are dropped."""
        keys = []  # type: List[bytes]
        with _handles.reading(self._file) as environment:
            with environment.begin(buffers=True) as transaction:
                for key, raw in transaction.cursor():
                    key = bytes(key)
                    if key.startswith(OLD_MARK):
                        continue
                    if self._cut == "drop" and self._shape(key, raw) != (self.tile, self.tile):
                        continue
                    keys.append(key)
        return keys

    def _shape(self, key, raw):
        # type: (bytes, Any) -> Tuple[int, int]
        try:
            return record_shape(raw)[:2]
        except ValueError as error:
            raise self._unreadable(key, error)

    def _unreadable(self, key, problem):
        # type: (bytes, Any) -> ValueError
        return ValueError("record %s of %s: %s" % (key.decode("utf-8"), self.path, problem))

    def __len__(self):
        # type: () -> int
        return len(self._keys)

    def _read(self, keys):
        # type: (List[bytes]) -> List[bytes]
        """The records of `keys`, read in one transaction."""
        with _handles.reading(self._file) as environment:
            with environment.begin() as transaction:
                found = [transaction.get(key) for key in keys]
        for key, raw in zip(keys, found):
            if raw is None:
                raise _gone(key, self.path)
        return found

    def read_batch(self, indices, out=None, layout="hwc", rgb=False):
        # type: (Any, Optional[NDArray[numpy.uint8]], str, bool) -> Batch
        """The records at `indices` (negative ones count from the end) as one `Batch`: images
        a uint8 array (n, height, width, 3) ("hwc") or (n, 3, height, width) ("chw", the
        records' own planar order, what PyTorch takes), BGR unless `rgb`; labels int64 (-1 for
        none); `out`, when given, a C-contiguous uint8 array of that shape, filled and returned.

        The records are read in one transaction and decoded by one native call with the
        interpreter lock released, so that several threads read at once. The images are
        ``tile`` x ``tile`` with edges "pad" or "drop"; with "keep" they must all be the size
        of the first (whole photographs, or tiles inside the photographs' edges).

        Raises IndexError for an index out of range, ValueError for a `layout` or `out` that
        does not fit, a record of another size, or a record that cannot be read (naming it)."""
        if layout not in LAYOUTS:
            raise ValueError("layout must be one of %s, not %r" % (", ".join(LAYOUTS), layout))
        positions = self._positions(indices)
        keys = [self._keys[position] for position in positions]
        with _handles.reading(self._file) as environment:
            with environment.begin(buffers=True) as transaction:
                raws = [transaction.get(key) for key in keys]
                for key, raw in zip(keys, raws):
                    if raw is None:
                        raise _gone(key, self.path)
                height, width = self._batch_size(keys, raws)
                shape = ((len(keys), 3, height, width) if layout == "chw"
                         else (len(keys), height, width, 3))
                images = self._output(out, shape)
                labels = numpy.empty(len(keys), numpy.int64)
                encoded, failure = decode_batch(raws, images, labels, layout == "chw", rgb,
                                                self._cut == "pad")
                if failure is not None:
                    raise self._unreadable(keys[failure[0]], failure[1])
                for index in encoded:
                    self._decode_file(keys[index], raws[index], images[index], layout, rgb)
        return Batch(images, labels, positions)

    def _positions(self, indices):
        # type: (Any) -> NDArray[numpy.int64]
        count = len(self._keys)
        given = numpy.array(indices, ndmin=1)
        if given.size and given.dtype.kind not in "iu":  # 1.5 or True is no index
            raise TypeError("indices must be integers, not %s" % given.dtype)
        if given.ndim != 1:
            raise ValueError("indices must be a sequence of integers")
        positions = given.astype(numpy.int64)
        positions = numpy.where(positions < 0, positions + count, positions)
        outside = (positions < 0) | (positions >= count)
        if outside.any():
            raise IndexError("index %d is out of range for %d records"
                             % (numpy.asarray(indices).ravel()[outside.argmax()], count))
        return positions

    def _batch_size(self, keys, raws):
        # type: (List[bytes], List[Any]) -> Tuple[int, int]
        tile = self.tile or 0
        if self._cut != "keep" or not keys:
            return tile, tile
        return self._shape(keys[0], raws[0])

    @staticmethod
    def _output(out, shape):
        # type: (Optional[NDArray[numpy.uint8]], Tuple[int, ...]) -> NDArray[numpy.uint8]
        if out is None:
            return numpy.empty(shape, numpy.uint8)
        if not isinstance(out, numpy.ndarray) or out.dtype != numpy.uint8 or \
                out.shape != shape or not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError("out must be a writable, C-contiguous uint8 array of shape %s"
                             % (shape,))
        return out

    def _decode_file(self, key, raw, image, layout, rgb):
        # type: (bytes, Any, NDArray[numpy.uint8], str, bool) -> None
        """A record holding an image file, decoded into its place in a batch."""
        from tembrix.dataset.encoding import decode_record
        try:
            decoded = decode_record(bytes(raw))[0]
        except ValueError as error:
            raise self._unreadable(key, error)
        height, width = decoded.shape[:2]
        place = image.transpose(1, 2, 0) if layout == "chw" else image  # (h, w, 3) either way
        if (height, width) != place.shape[:2]:
            if self._cut != "pad" or height > place.shape[0] or width > place.shape[1]:
                raise self._unreadable(key, "its image is of another size")
            place[...] = 0
        place[:height, :width] = decoded[:, :, ::-1] if rgb else decoded

    def __getitem__(self, index):
        # type: (int) -> Sample
        key = self._keys[index]  # IndexError as a list raises it
        batch = self.read_batch([index])
        return key.decode("utf-8"), batch.images[0], int(batch.labels[0])

    def __iter__(self):
        # type: () -> Iterator[Sample]
        for index in range(len(self._keys)):
            yield self[index]

    def batches(self, batch_size, shuffle=False, seed=0, epoch=0, rank=0, world=1,
                drop_last=False, start=0, layout="hwc", rgb=False):
        # type: (int, bool, int, int, int, int, bool, int, str, bool) -> Iterator[Batch]
        """The records as `Batch`es of `batch_size` (`read_batch`'s, in `layout`, BGR unless
        `rgb`): in key order, or with `shuffle` in an order fixed by `seed` and `epoch` alone,
        the same in every process. Rank `rank` of `world` takes every world-th record of the
        epoch's order from its rank-th: together the ranks read each record once, their counts
        differ by one at most; with `drop_last`, every rank reads the same number of whole
        batches and the records left over are not read. `start` skips that many batches (to
        go on with an epoch from where it stopped)."""
        order = epoch_order(len(self._keys), batch_size, shuffle, seed, epoch, rank, world,
                            drop_last)
        for first in range(start * batch_size, len(order), batch_size):
            yield self.read_batch(order[first:first + batch_size], layout=layout, rgb=rgb)

    split_key = staticmethod(split_key)

    @property
    def keys(self):
        # type: () -> List[str]
        return [key.decode("utf-8") for key in self._keys]

    @property
    def classes(self):
        # type: () -> Optional[List[str]]
        settings = read_settings(self.path)
        if settings is None:
            return None
        if "labels" not in settings:  # the tool's own: each tile's dominant colour class
            return list(CLASS_NAMES)
        classes = settings.get("classes")
        return None if classes is None else list(classes)

    @property
    def labels(self):
        # type: () -> NDArray[numpy.int64]
        if self._labels is None:
            marked = read_marked_labels(self.path)
            labels = numpy.empty(len(self._keys), numpy.int64)
            unmarked = []  # type: List[int]
            for index, key in enumerate(self._keys):
                label = marked.get(key)
                if label is None:
                    unmarked.append(index)
                else:
                    labels[index] = label
            for index in unmarked:
                labels[index] = self[index][2]
            self._labels = labels
        return self._labels

    def __getstate__(self):
        # type: () -> Dict[str, Any]
        state = dict(self.__dict__)
        state["_taken"] = False
        return state

    def __setstate__(self, state):
        # type: (Dict[str, Any]) -> None
        self.__dict__.update(state)
        if os.path.isfile(self.path):
            _handles.take(self._file)
            self._taken = True

    def close(self):
        # type: () -> None
        """Lets go of the database (the last `Records` of it in this process closes it; one
        not closed keeps it open until the process ends)."""
        if self._taken:
            self._taken = False
            _handles.give_back(self._file)

    def __enter__(self):
        # type: () -> Records
        return self

    def __exit__(self, *exc):
        # type: (Any) -> None
        self.close()
