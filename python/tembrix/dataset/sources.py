"""The photographs of a run: finding them, naming them and reading them as BGR arrays."""
from __future__ import division

import collections
import glob
import os
import threading
import time

import numpy


MYPY = False
if MYPY:
    from typing import Any, Deque, Dict, Generator, List, Optional, Sequence, Set, Tuple
    from numpy.typing import NDArray

    # What the reading thread hands over: (path, photograph or None, the problem or None,
    # seconds spent reading).
    Read = Tuple[str, Optional[NDArray[numpy.uint8]], Optional[BaseException], float]


class UsageError(Exception):
    """A run that cannot start or go on: its message says why; the command exits with
    status 2."""


class Found(object):
    """What a source holds: the photographs as (path, name) pairs sorted by name, the name the
    path relative to the source's folder with ``/`` between folders (as the records' keys hold
    it); and what was passed over as (path, why) pairs: entries that are no files, folders that
    cannot be listed, links back into a folder being searched."""

    def __init__(self):
        # type: () -> None
        self.photographs = []  # type: List[Tuple[str, str]]
        self.passed_over = []  # type: List[Tuple[str, str]]


def find_sources(source, skip=()):
    # type: (str, Sequence[str]) -> Found
    """The photographs of a folder, searched through its subfolders, or of a glob pattern (a
    folder it matches is searched too), hidden files and folders aside; the paths in `skip`
    (the database and the files beside it) are left out. Names are relative to the folder, or
    to the pattern's folder before its first wildcard ("classes/*/*.jpg": to "classes"), so
    that a flat folder's photographs are named by their file names."""
    found = Found()
    left_out = set(os.path.abspath(path) for path in skip)
    if os.path.isdir(source):
        base, matches = source, [source]
    elif os.path.lexists(source):  # a file, whatever its name holds ("a[1].png")
        base, matches = os.path.dirname(source) or os.curdir, [source]
    else:
        base, matches = _folder_before_wildcards(source), sorted(glob.glob(source))
    for match in matches:
        if os.path.isdir(match):
            _search(match, base, [os.path.realpath(match)], left_out, found)
        else:
            _take(match, base, left_out, found)
    found.photographs.sort(key=lambda pair: pair[1])
    if not found.photographs:
        if os.path.isdir(source):
            raise UsageError("no files in the folder %s" % source)
        if glob.has_magic(source):
            raise UsageError("no files match %s" % source)
        raise UsageError("no such folder or file: %s" % source)
    paths_by_name = {}  # type: Dict[str, str]
    for path, name in found.photographs:
        if name in paths_by_name:
            raise UsageError("two photographs named %s: %s and %s" % (name, paths_by_name[name],
                                                                     path))
        paths_by_name[name] = path
    return found


def _folder_before_wildcards(pattern):
    # type: (str) -> str
    """The folder a glob pattern's names are relative to: its folders before the first one
    with a wildcard ("." when the first has one)."""
    parts = pattern.split(os.sep)[:-1]
    fixed = []  # type: List[str]
    for part in parts:
        if glob.has_magic(part):
            break
        fixed.append(part)
    if fixed == [""]:  # a pattern from the root: "/*/x.jpg"
        return os.sep
    return os.sep.join(fixed) or os.curdir


def _search(folder, base, ancestors, left_out, found):
    # type: (str, str, List[str], Set[str], Found) -> None
    """Takes the files under `folder`; `ancestors` are the real paths of the folders on the way
    down to it, which a link must not lead back into (it would never end)."""
    try:
        entries = sorted(os.listdir(folder))
    except (IOError, OSError) as error:
        found.passed_over.append((folder, "the folder cannot be listed (%s)"
                                  % (error.strerror or error)))
        return
    for entry in entries:
        if entry.startswith("."):
            continue
        path = os.path.join(folder, entry)
        if os.path.isdir(path):
            real = os.path.realpath(path)
            if real in ancestors:
                found.passed_over.append((path, "a link back into %s, which is being searched"
                                          % real))
                continue
            _search(path, base, ancestors + [real], left_out, found)
        else:
            _take(path, base, left_out, found)


def _take(path, base, left_out, found):
    # type: (str, str, Set[str], Found) -> None
    if os.path.abspath(path) in left_out:
        return
    if not os.path.isfile(path):  # a broken link, a pipe, a device: nothing to read
        found.passed_over.append((path, "not a file"))
        return
    name = os.path.relpath(path, base)
    if os.sep != "/":
        name = name.replace(os.sep, "/")
    found.photographs.append((path, name))


def photo_name(name):
    # type: (str) -> str
    """A photograph's name (its path relative to the source) as text, as its records' keys
    hold it (in UTF-8).

    Raises ValueError for a name that is not UTF-8: it could not be stored as it is, and
    anything else would merge it with another file's name."""
    try:
        if isinstance(name, bytes):  # Python 2.7: the file system's bytes
            return name.decode("utf-8")
        name.encode("utf-8")  # Python 3: undecodable bytes are held as lone surrogates
        return name
    except UnicodeError:
        raise ValueError("its name is not UTF-8 text (rename the file to store it)")


# How often the reading thread and its taker look whether the other has moved (seconds).
_STEP = 0.005

# Modes whose values Pillow converts to 8-bit RGB without losing their range; 16-bit and
# floating-point images are scaled to 8 bits here instead (Pillow would clip them).
_WIDE_MODES = ("I", "F")


def _read_with_pillow(path):
    # type: (str) -> Optional[NDArray[numpy.uint8]]
    """The photograph converted to RGB as Pillow converts it (palette, grey, 1-bit, alpha,
    CMYK, YCbCr, ...), in BGR order; None for a file Pillow cannot open or a wide mode."""
    try:
        from PIL import Image
        with Image.open(path) as opened:
            if opened.mode.split(";")[0] in _WIDE_MODES:
                return None
            image = opened.convert("RGB") if opened.mode != "RGB" else opened  # type: Any
            image.load()
            width, height = image.size
            pixels = image.tobytes("raw", "BGR")
    except Exception:
        return None
    return numpy.frombuffer(pixels, numpy.uint8).reshape(height, width, 3)


def read_photo(path, size=None):
    # type: (str, Optional[Tuple[int, int]]) -> NDArray[numpy.uint8]
    """A photograph as a (height, width, 3) uint8 BGR array: converted to RGB as Pillow does
    it, 16-bit and floating-point images scaled to 8 bits; resized to `size` (width, height)
    when it is given, by Pillow's bilinear filter (which averages over the whole footprint when
    it shrinks, as torchvision's Resize does).

    Raises ValueError for a file that is no image (or an image of another shape)."""
    photo = _read_pixels(path)
    if size is None or photo.shape[:2] == (size[1], size[0]):
        return photo
    from PIL import Image
    bilinear = getattr(Image, "Resampling", Image).BILINEAR  # type: Any  # Pillow 6 has no enums
    height, width = photo.shape[:2]
    resized = Image.frombuffer("RGB", (width, height), photo.tobytes(), "raw", "RGB", 0,
                               1).resize((size[0], size[1]), bilinear)
    return numpy.frombuffer(resized.tobytes(), numpy.uint8).reshape(size[1], size[0], 3)


def _read_pixels(path):
    # type: (str) -> NDArray[numpy.uint8]
    photo = _read_with_pillow(path)
    if photo is not None:
        return photo
    import skimage.io
    try:
        image = numpy.asarray(skimage.io.imread(path))
    except Exception as error:
        first_line = (str(error).strip().splitlines() or [""])[0]
        raise ValueError("not a readable image (%s: %s)" % (type(error).__name__, first_line))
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


def read_ahead(paths, ahead=2, size=None):
    # type: (List[str], int, Optional[Tuple[int, int]]) -> Generator[Read, None, None]
    """Yields (path, photograph, None, seconds read) or (path, None, error, seconds) for every
    path in order, read (and resized to `size`, as `read_photo` does) on a thread of its own up
    to `ahead` photographs before they are taken: reading overlaps the work on the photograph
    before, and memory holds a few at most.

    Close it (contextlib.closing) where it is taken: closing waits for the reading thread to
    end, which must not be left to the garbage collector."""
    # A deque and short sleeps rather than a queue.Queue: Ctrl-C may strike the main thread
    # inside a queue's method, holding the queue's lock for good, and the reader could then
    # never end. Appending to and popping from a deque are each one step.
    ready = collections.deque()  # type: Deque[Read]
    stopped = []  # type: List[bool]  # not empty once the taker has gone

    def read_all():
        # type: () -> None
        for path in paths:
            if stopped:
                return
            started = time.time()
            try:
                item = (path, read_photo(path, size), None, time.time() - started)  # type: Read
            except (ValueError, IOError, OSError) as error:
                item = (path, None, error, time.time() - started)
            except BaseException as error:  # ends the run: raised again where it is taken
                ready.append((path, None, error, time.time() - started))
                return
            while len(ready) >= ahead and not stopped:
                time.sleep(_STEP)
            ready.append(item)

    reader = threading.Thread(target=read_all, name="tembrix.dataset reader")
    reader.daemon = True
    reader.start()
    try:
        for _ in paths:
            while not ready:  # in steps, so that Ctrl-C reaches Python 2.7's main thread too
                if not reader.is_alive() and not ready:
                    raise RuntimeError("the reader thread ended before the last photograph")
                time.sleep(_STEP)
            item = ready.popleft()
            if item[2] is not None and not isinstance(item[2], (ValueError, IOError, OSError)):
                raise item[2]
            yield item
    finally:
        stopped.append(True)
        # Until it has ended (it finishes the photograph it reads): a thread still running
        # Python code while the interpreter shuts down may kill it (Python 2.7 aborts).
        while reader.is_alive():
            reader.join(_STEP)
