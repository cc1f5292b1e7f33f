"""What differs between Python 2.7 and Python 3 for the pure-Python layers, in one place.

Everything else in the package is written once, for both interpreters.
"""
import csv
import errno
import io
import os
import pickle
import sys
import time

try:
    import queue as queue  # noqa: F401 (re-exported)
except ImportError:  # Python 2.7
    import Queue as queue  # type: ignore  # noqa: F401

MYPY = False
if MYPY:
    from typing import Any, Callable, Dict, Iterator, List, Optional

PY2 = sys.version_info[0] == 2
string_types = (str, type(u""))

# On Python 2.7 a lock, queue or condition waited on without a timeout cannot be interrupted:
# Ctrl-C is only seen once the wait ends. Waits that may be long are made of short ones there.
_WAIT_STEP = 0.1


def queue_get(source):
    # type: (Any) -> Any
    """`source.get()`, interruptible by Ctrl-C on every interpreter."""
    if not PY2:
        return source.get()
    while True:
        try:
            return source.get(timeout=_WAIT_STEP)
        except queue.Empty:
            continue


def acquire(lock):
    # type: (Any) -> None
    """`lock.acquire()`, interruptible by Ctrl-C on every interpreter."""
    if not PY2:
        lock.acquire()
        return
    while not lock.acquire(False):
        time.sleep(_WAIT_STEP / 10)


def installed(name):
    # type: (str) -> bool
    """Whether the top-level module `name` can be found, without importing it (one set to None
    in `sys.modules` cannot be imported: it is not)."""
    if name in sys.modules:
        return sys.modules[name] is not None
    if PY2:
        import imp
        try:
            imp.find_module(name)
            return True
        except ImportError:
            return False
    import importlib.util
    try:
        return importlib.util.find_spec(name) is not None
    except ImportError:
        return False


def set_cause(error, cause):
    # type: (BaseException, Optional[BaseException]) -> None
    """Chains `cause` as the cause of `error` (Python 2.7 has no chaining: nothing happens)."""
    if not PY2:
        error.__cause__ = cause


def usable_cpus():
    # type: () -> int
    """The CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # Python 2.7, or not Linux
        import multiprocessing
        return multiprocessing.cpu_count()


def start_method(context):
    # type: (Any) -> str
    """The start method of a multiprocessing context; asked before a process starts, so the
    program's default method is read without being fixed."""
    get = getattr(context, "get_start_method", None)
    if get is None:  # Python 2.7 forks
        return "fork"
    method = get(allow_none=True)  # type: Optional[str]
    if method is not None:
        return method
    if not sys.platform.startswith("linux"):
        return "spawn"
    return "forkserver" if sys.version_info >= (3, 14) else "fork"


def table_dumps(table, buffers=None):
    # type: (Dict[type, Callable[[Any], Any]], Optional[List[Any]]) -> Callable[[Any], bytes]
    """A `pickle.dumps` at the highest protocol that pickles the types of `table` by their
    functions there; for many objects in a row, in one thread. With a list for `buffers`, the
    buffers that protocol 5 lets travel apart are appended to it instead of written into the
    pickle. Python 2.7's fast pickler takes no table: there it is plain `pickle.dumps`, and
    nothing travels apart."""
    protocol = pickle.HIGHEST_PROTOCOL
    if sys.version_info < (3, 8):
        return lambda thing: pickle.dumps(thing, protocol)
    import copyreg
    import io

    class Pickler(pickle.Pickler):
        dispatch_table = copyreg.dispatch_table.copy()
        dispatch_table.update(table)

    out = io.BytesIO()
    pickler = Pickler(out, protocol,
                      buffer_callback=None if buffers is None else buffers.append)

    def dumps(thing):
        # type: (Any) -> bytes
        out.seek(0)
        out.truncate()
        pickler.clear_memo()
        pickler.dump(thing)
        return out.getvalue()
    return dumps


def csv_text(rows):
    # type: (List[List[str]]) -> bytes
    """Rows as UTF-8 CSV text (Python 2.7's csv writes bytes and wants cells encoded)."""
    if PY2:
        raw = io.BytesIO()
        csv.writer(raw, lineterminator="\n").writerows(
            [[cell.encode("utf-8") if isinstance(cell, type(u"")) else cell for cell in row]
             for row in rows])
        return raw.getvalue()
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows(rows)
    return out.getvalue().encode("utf-8")


def csv_rows(text):
    # type: (bytes) -> Iterator[List[str]]
    """The rows of UTF-8 CSV text (on Python 2.7, as byte strings)."""
    if PY2:
        return csv.reader(io.BytesIO(text))  # type: ignore[arg-type]
    return csv.reader(io.StringIO(text.decode("utf-8")))


def is_broken_pipe(error):
    # type: (BaseException) -> bool
    """Whether an error is a write to a pipe whose reader has gone (BrokenPipeError on
    Python 3, an IOError of EPIPE on 2.7)."""
    return getattr(error, "errno", None) == errno.EPIPE
