"""What differs between Python 2.7 and Python 3 for the pure-Python layers, in one place.

Everything else in the package is written once, for both interpreters.
"""
import contextlib
import csv
import errno
import io
import os
import pickle
import sys
import time

MYPY = False
if MYPY:
    from typing import Any, Callable, Dict, Iterator, List, Optional

PY2 = sys.version_info[0] == 2
string_types = (str, type(u""))

# On Python 2.7 a lock, queue or condition waited on without a timeout cannot be interrupted:
# Ctrl-C is only seen once the wait ends. Waits that may be long are made of short ones there.
_WAIT_STEP = 0.1


def acquire(lock, timeout=None):
    # type: (Any, Optional[float]) -> bool
    """`lock.acquire()`, interruptible by Ctrl-C on every interpreter; with a `timeout` in
    seconds, whether the lock was taken within it. Python 2.7's blocking acquire is kept for
    the threads other than the main one, which Ctrl-C never interrupts: polling there would
    only cost them their sleep."""
    if not PY2:
        return lock.acquire(True, -1 if timeout is None else max(timeout, 0))
    import threading
    if timeout is None and not isinstance(threading.current_thread(), threading._MainThread):
        return lock.acquire()
    deadline = None if timeout is None else time.time() + timeout
    while not lock.acquire(False):
        if deadline is not None and time.time() >= deadline:
            return False
        time.sleep(_WAIT_STEP / 10)
    return True


def join(thread, timeout):
    # type: (Any, float) -> None
    """`thread.join(timeout)`, for a wait in steps. Python 2.7's join is a condition of the
    thread's, which Ctrl-C inside it may leave held: the thread could not then end, nor a
    later join return. There its end is watched for without taking that lock."""
    if not PY2:
        thread.join(timeout)
        return
    deadline = time.time() + timeout
    while thread.is_alive() and time.time() < deadline:
        time.sleep(_WAIT_STEP / 10)


@contextlib.contextmanager
def interrupts_held(children=False):
    # type: (bool) -> Iterator[None]
    """Holds back Ctrl-C (SIGINT) for the block, in the main thread while Python's own
    handler is in place, and raises KeyboardInterrupt after it if one came meanwhile, also in
    place of the block's own error. For steps that an interruption would leave half done,
    such as starting a thread (Python 2.7's Thread.start waits on a condition that Ctrl-C
    leaves broken) or a worker that is then not recorded.

    With `children`, the processes started meanwhile are born deaf to Ctrl-C, so that one
    still starting, before it can ignore the signal itself, does not print a
    KeyboardInterrupt of its own: on Python 3 the signal is blocked in this thread too, which
    a child inherits, forked or spawned (multiprocessing's resource tracker unblocks it once
    it has started: it is started first). The signal is not ignored: another thread of this
    process would take it, and it would be lost. Python 2.7 forks only: its children inherit
    the handler that takes note of the signal."""
    import signal
    import threading
    if (not isinstance(threading.current_thread(), threading._MainThread)
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
        yield
        return
    caught = []  # type: List[int]
    try:
        signal.signal(signal.SIGINT, lambda number, frame: caught.append(number))
        if children and not PY2:
            from multiprocessing import resource_tracker
            resource_tracker.ensure_running()
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])
        yield
    except BaseException:
        if not caught:
            raise
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)
        if children and not PY2:
            # A Ctrl-C held back meanwhile is raised as soon as it is unblocked.
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])
    if caught:
        raise KeyboardInterrupt()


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
