"""Running a function over many patches at once: threads, worker processes or a Dask cluster.

`map_patches` calls a function on every patch of a list and gives back, in the list's order,
the patch each call made from the one it received, attached under that patch in the caller's
tree. On worker processes it does the whole pickle round trip of `tembrix.core.Patch` itself:
it marks the patches, sends them in groups, takes the results back and attaches them, and
closes every trip whatever happens.

    from tembrix.parallel import map_patches

    def measure(tile):
        return tile.addSubpatchWithValues({"mean": float(tile.im.mean())})

    results = map_patches(measure, tiles, engine="processes", workers=4)
    results[0].getParent() is tiles[0]      # True
"""
from __future__ import division

import collections
import os
import pickle
import select
import sys
import threading
import traceback

try:
    import queue as _queue
except ImportError:  # Python 2.7
    import Queue as _queue  # type: ignore

import numpy

from tembrix.core import Patch

MYPY = False
if MYPY:  # for type checkers only: Python 2.7 has no typing module of its own
    from typing import Any, Callable, Deque, Dict, Generator, List, Optional, Sequence, Tuple, Union
    from tembrix.core import Stage

    # What a worker reports for one patch: (kind, index, details); kind is "ok", "raised" or
    # "slip" (see _run_one).
    Outcome = Tuple[str, int, Any]
    Progress = Callable[[int, int], None]
    # Runs groups of patches somewhere: (pickled function, the pickling of the patch at an
    # index, groups of indices) -> outcomes.
    Run = Callable[[bytes, Callable[[int], bytes], List[List[int]]],
                   Generator[Outcome, None, None]]

__all__ = ["map_patches", "Processes", "ResultError", "FunctionError", "WorkerError",
           "ENGINES"]

ENGINES = ("threads", "processes")
_PROTOCOL = pickle.HIGHEST_PROTOCOL


# --- pickling patches ------------------------------------------------------------------------
# A patch holds three arrays (image, transform, value range), and numpy pickles each through
# several Python calls: for a small tile that costs more than the pixels. The round trip
# pickles plain arrays of plain types as their bytes instead (on Python 3, where the pickler
# takes a table of its own and protocol 5 loads a bytearray, which the array then uses as its
# writable memory without another copy).

def _array_from(data, dtype, shape, order):
    # type: (bytearray, str, Tuple[int, ...], Any) -> Any
    return numpy.frombuffer(data, dtype).reshape(shape, order=order)


def _reduce_array(array):
    # type: (Any) -> Any
    dtype = array.dtype
    if dtype.hasobject or dtype.fields is not None or dtype.subdtype is not None \
            or dtype.itemsize == 0:
        return array.__reduce_ex__(_PROTOCOL)
    order = "F" if array.flags.f_contiguous and not array.flags.c_contiguous else "C"
    return _array_from, (bytearray(array.tobytes(order)), dtype.str, array.shape, order)


if sys.version_info >= (3, 8):
    import copyreg
    import io

    class _Pickler(pickle.Pickler):
        dispatch_table = copyreg.dispatch_table.copy()
        dispatch_table[numpy.ndarray] = _reduce_array

    class _Dumps(object):
        """pickle.dumps, with the table above, for many things in a row (in one thread)."""

        def __init__(self):
            # type: () -> None
            self._out = io.BytesIO()
            self._pickler = _Pickler(self._out, _PROTOCOL)

        def __call__(self, thing):
            # type: (Any) -> bytes
            self._out.seek(0)
            self._out.truncate()
            self._pickler.clear_memo()
            self._pickler.dump(thing)
            return self._out.getvalue()
else:
    class _Dumps(object):  # type: ignore
        def __call__(self, thing):
            # type: (Any) -> bytes
            return pickle.dumps(thing, _PROTOCOL)


# How long the parent waits on its workers before it checks that they are still alive.
_POLL_SECONDS = 0.2


class ResultError(ValueError):
    """A call returned something that cannot be attached under the patch it received: the
    received patch itself, a patch from elsewhere, or something that is not a patch.

    `index` is the patch's position in the list, `patch` the caller's patch and `returned` a
    short description of what came back."""

    def __init__(self, index, patch, returned):
        # type: (int, Patch, str) -> None
        ValueError.__init__(self, "patch %d (%s): the function returned %s; it must return a "
                            "patch it made under the one it received (addSubpatch*)"
                            % (index, describe(patch), returned))
        self.index = index
        self.patch = patch
        self.returned = returned


class FunctionError(RuntimeError):
    """The function raised on a patch (or its result could not be sent back).

    `index` and `patch` name the patch, `exception` is the exception raised (None when it could
    not be brought back from the worker process) and `worker_traceback` the traceback text as
    the worker printed it; the message carries that text too."""

    def __init__(self, index, patch, exception, summary, worker_traceback):
        # type: (int, Optional[Patch], Optional[BaseException], str, str) -> None
        where = "patch %d (%s)" % (index, describe(patch)) if patch is not None else "setup"
        RuntimeError.__init__(self, "%s: %s\n\nWorker traceback:\n%s"
                              % (where, summary, worker_traceback.rstrip()))
        self.index = index
        self.patch = patch
        self.exception = exception
        self.worker_traceback = worker_traceback


class WorkerError(RuntimeError):
    """A worker process ended (killed by a signal, or it exited) before it had reported on
    every patch it was given. `indices` are the positions of the patches it still held."""

    def __init__(self, message, indices):
        # type: (str, List[int]) -> None
        RuntimeError.__init__(self, message)
        self.indices = indices


def describe(thing):
    # type: (Any) -> str
    """A short description of a patch (its image's shape and type, its values) or of anything
    else (its type and a shortened repr)."""
    if isinstance(thing, Patch):
        try:
            im = thing.im
            image = "%s %s" % ("x".join(str(n) for n in im.shape), im.dtype)
        except Exception:
            image = "no image"
        text = "Patch of %s" % image
        try:
            if thing.values is not None and thing.values != []:
                text += ", values %s" % _shorten(repr(thing.values))
        except Exception:
            pass
        return text
    return "%s %s" % (type(thing).__name__, _shorten(repr(thing)))


def _shorten(text, limit=60):
    # type: (str, int) -> str
    return text if len(text) <= limit else text[:limit - 3] + "..."


def _check_result(received, result):
    # type: (Patch, Any) -> Optional[str]
    """None when `result` is a patch of `received`'s subtree other than `received` itself;
    otherwise what came back, described for a ResultError."""
    if not isinstance(result, Patch):
        return describe(result)
    if result is received:
        return "the patch it received"
    parent = result.getParent()
    while parent is not None:
        if parent is received:
            return None
        parent = parent.getParent()
    return "a patch from elsewhere (%s)" % describe(result)


def _format_exception():
    # type: () -> Tuple[BaseException, str, str]
    """The exception being handled, a one-line summary and the traceback text."""
    kind, value, tb = sys.exc_info()
    assert value is not None
    summary = "".join(traceback.format_exception_only(kind, value)).strip()
    return value, summary, "".join(traceback.format_exception(kind, value, tb))


# --- grouping and progress ----------------------------------------------------------------

def _groups(count, workers, group_by, chunksize):
    # type: (int, int, Optional[Stage], Optional[int]) -> List[List[int]]
    """The patches' indices cut into the groups that travel together."""
    indices = list(range(count))
    if group_by is not None:
        return group_by.multithreading_group(indices)
    if chunksize is None:
        # As multiprocessing's map does: about four groups per worker.
        chunksize = max(1, -(-count // (workers * 4)))
    return [indices[i:i + chunksize] for i in range(0, count, chunksize)]


def _progress_callback(progress, total):
    # type: (Union[None, bool, Progress], int) -> Tuple[Optional[Progress], Callable[[], None]]
    """The callable to report to, and what closes it."""
    if progress is True:
        try:
            from tqdm import tqdm
        except ImportError:
            return None, lambda: None
        bar = tqdm(total=total, unit="patch", leave=False)

        def update(done, total):
            # type: (int, int) -> None
            bar.update(done - bar.n)
        return update, bar.close
    if progress is None or progress is False:
        return None, lambda: None
    if not callable(progress):
        raise TypeError("progress must be a callable progress(done, total), True or None")
    return progress, lambda: None


def _default_workers():
    # type: () -> int
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        import multiprocessing
        return multiprocessing.cpu_count()


# --- the public call ----------------------------------------------------------------------

def map_patches(function, patches, engine="threads", workers=None, progress=None,
                group_by=None, chunksize=None, context=None):
    # type: (Callable[[Patch], Patch], Sequence[Patch], Any, Optional[int], Union[None, bool, Progress], Optional[Stage], Optional[int], Any) -> List[Patch]
    """Call ``function`` on every patch of ``patches``; return the results in input order.

    ``function(patch)`` makes a patch under the one it receives (``addSubpatchFromRect``,
    ``addSubpatchWithValues``, ``addSubpatchWithShapes``, possibly under a child it made first)
    and returns it. The result for ``patches[i]`` is attached in the caller's tree:

    - engine ``"threads"``: the function runs on threads of this process and receives the
      caller's own patch; nothing is pickled. The result stays where the function made it (a
      patch of ``patches[i]``'s subtree), and any patch of the tree may be shared between calls.
    - engine ``"processes"``: the patches travel pickled to worker processes (a patch takes its
      subtree along) and the results come back pickled, each alone with its own subtree, and are
      attached as ``_restoreFromPickle`` attaches them: directly under ``patches[i]``. A result
      made deeper than a direct child has its transform chained up to the received patch
      before it travels, so ``getGlobalTransform()`` is the same as in the worker; the patches
      between them stay in the worker. Images come back as copies, not views of the caller's,
      except that a result still sharing the image it received, unchanged (a child made with
      ``addSubpatchWithValues`` or ``addSubpatchWithShapes``), travels back without it and gets
      the caller's patch's image itself, as on threads.
      ``function`` must be picklable (a function of a module, not a lambda), and so must the
      results' fields. ``context`` is a ``multiprocessing`` context (fork or spawn) for the
      workers, or None for the default start method. The workers are started for the call
      and ended after it; a `Processes` engine keeps its workers for many calls. Patches
      marked by the caller (``_prepareForPickleParent``) have their trips closed on return.
    - engine a `Processes` object: as ``"processes"``, on the engine's workers (``workers``
      then only sets the group size; ``context`` is the engine's).
    - engine a ``distributed.Client``, or a scheduler address such as ``"tcp://host:8786"``
      (a client made for the call and closed after it): the same round trip as
      ``"processes"``, each group a task of the Dask cluster (Python 3). Every machine of the
      cluster, the scheduler included, needs tembrix and the function's module. A worker lost
      under a task is Dask's to handle: it runs the task again elsewhere, and gives up with
      ``distributed.KilledWorker``.

    ``workers`` is the number of threads or processes (default: the CPUs this process may use;
    on Dask, the cluster's threads, which only sets the group size).
    Patches travel in groups: ``group_by``, a `Stage`, cuts them with
    ``group_by.multithreading_group``; otherwise groups of ``chunksize`` patches (default:
    about four groups per worker). ``progress`` is a callable ``progress(done, total)``, called
    in the calling thread as patches are done, or True for a tqdm bar (nothing when tqdm is not
    installed).

    On failure nothing of the call stays attached: results that came back are not attached,
    and on the threads engine every child added directly under the patches during the call is
    removed again. Marks are cleared on every path, and worker processes ended (those of a
    `Processes` engine after a failure only).

    Raises:
        TypeError: an item of ``patches`` is not a Patch, or ``progress`` is not callable.
        ValueError: an unknown engine, or ``workers`` below 1.
        ImportError: a Dask engine without the ``distributed`` package.
        ResultError: a call returned the patch it received, a patch from elsewhere or
            something that is not a patch.
        FunctionError: the function raised; the message holds the worker's traceback, and
            ``exception`` the exception itself (also chained as the cause on Python 3).
        WorkerError: a worker process died (a signal, ``os._exit``) before reporting.
    """
    patches = list(patches)
    for index, patch in enumerate(patches):
        if not isinstance(patch, Patch):
            raise TypeError("patches[%d] is not a Patch but %s" % (index, describe(patch)))
    client = own_client = None  # type: Any
    if isinstance(engine, Processes):
        if workers is None:
            workers = engine.workers
    elif not isinstance(engine, (str, type(u""))):
        if type(engine).__name__ != "Client":
            raise ValueError("engine must be one of %s, a Processes engine, a scheduler "
                             "address or a Dask Client, not %s"
                             % (", ".join(ENGINES), describe(engine)))
        client = engine
    elif engine not in ENGINES and "://" not in engine:
        raise ValueError("engine must be one of %s, a Processes engine, a scheduler address "
                         "or a Dask Client, not %r" % (", ".join(ENGINES), engine))
    if workers is None:
        workers = (sum(client.nthreads().values()) or 1 if client is not None
                   else _default_workers())
    if workers < 1:
        raise ValueError("workers must be at least 1, not %r" % (workers,))
    if not patches:
        return []
    groups = _groups(len(patches), workers, group_by, chunksize)
    report, close_progress = _progress_callback(progress, len(patches))
    try:
        if engine == "threads":
            return _map_threads(function, patches, groups, workers, report)
        if isinstance(engine, Processes):
            return _map_pickled(function, patches, groups, report, engine._run)
        if engine == "processes":
            with Processes(workers, context) as processes:
                return _map_pickled(function, patches, groups, report, processes._run)
        if client is None:
            from distributed import Client
            client = own_client = Client(engine)
        return _map_pickled(function, patches, groups, report, _dask_outcomes(client))
    finally:
        close_progress()
        if own_client is not None:
            own_client.close()


def _raise_failure(outcome, patches):
    # type: (Outcome, List[Patch]) -> None
    """Raises the error an outcome other than "ok" stands for."""
    kind, index, details = outcome
    if kind == "slip":
        raise ResultError(index, patches[index], details)
    exception, summary, text = details
    error = FunctionError(index, patches[index] if index >= 0 else None, exception, summary,
                          text)
    error.__cause__ = exception
    raise error


# --- threads ------------------------------------------------------------------------------

def _run_group_here(function, patches, group):
    # type: (Callable[[Patch], Patch], List[Patch], List[int]) -> List[Outcome]
    outcomes = []  # type: List[Outcome]
    for index in group:
        try:
            result = function(patches[index])
        except Exception:
            outcomes.append(("raised", index, _format_exception()))
            return outcomes
        slip = _check_result(patches[index], result)
        if slip is not None:
            outcomes.append(("slip", index, slip))
            return outcomes
        outcomes.append(("ok", index, result))
    return outcomes


def _map_threads(function, patches, groups, workers, report):
    # type: (Callable[[Patch], Patch], List[Patch], List[List[int]], int, Optional[Progress]) -> List[Patch]
    # What each patch held before: on failure, children added under it during the call go.
    before = dict((id(p), (p, list(p.subpatches))) for p in patches)
    results = [None] * len(patches)  # type: List[Optional[Patch]]
    done = 0
    stop = threading.Event()

    def run(group):
        # type: (List[int]) -> List[Outcome]
        if stop.is_set():
            return []
        return _run_group_here(function, patches, group)

    finished = _thread_map(run, groups, min(workers, len(groups)))
    try:
        try:
            for outcomes in finished:
                for outcome in outcomes:
                    if outcome[0] != "ok":
                        stop.set()
                        _raise_failure(outcome, patches)
                    results[outcome[1]] = outcome[2]
                    done += 1
                    if report is not None:
                        report(done, len(patches))
        finally:
            stop.set()
            finished.close()  # waits for the groups still running
    except BaseException:
        for patch, children in before.values():
            known = set(id(child) for child in children)
            for child in list(patch.subpatches):
                if id(child) not in known and child.getParent() is patch:
                    child.remove()
        raise
    return [result for result in results if result is not None]


def _thread_map(run, groups, threads):
    # type: (Callable[[List[int]], List[Outcome]], List[List[int]], int) -> Generator[List[Outcome], None, None]
    """Yields run(group) for every group as the threads finish them, in any order; the pool is
    shut down when the generator is closed."""
    if sys.version_info[0] >= 3:
        import concurrent.futures
        executor = concurrent.futures.ThreadPoolExecutor(threads)
        futures = []  # type: List[concurrent.futures.Future[List[Outcome]]]
        try:
            futures = [executor.submit(run, group) for group in groups]
            for future in concurrent.futures.as_completed(futures):
                yield future.result()
        finally:
            for future in futures:
                future.cancel()
            executor.shutdown(wait=True)
    else:
        from multiprocessing.pool import ThreadPool
        pool = ThreadPool(threads)
        try:
            for outcomes in pool.imap_unordered(run, groups):
                yield outcomes
        finally:
            pool.terminate()
            pool.join()


# --- processes ----------------------------------------------------------------------------

def _run_one(function, index, data, dumps):
    # type: (Callable[[Patch], Patch], int, bytes, _Dumps) -> Outcome
    """Worker side, one patch: load it, call the function, check and send back its result.

    A result that kept the image it received, unchanged (a child made with
    `addSubpatchWithValues`, say), is sent without it: the caller's patch has those pixels, and
    the result gets that patch's image, as it would on threads."""
    try:
        received = pickle.loads(data)
        image = received.im
        before = _pixels(image)
        result = function(received)
    except Exception:
        return _raised(index)
    slip = _check_result(received, result)
    if slip is not None:
        return ("slip", index, slip)
    try:
        result._prepareForPickleChild()  # the mark of its root: the received patch
        if result.getParent() is not received:
            # Travelling alone, it is attached directly under the patch: its transform then
            # maps from the patch's grid, through the patches it was made under.
            result.tr = result.getTransformTo(received)
        same_image = before is not None and result.im is image and _pixels(image) == before
        if same_image:
            result.im = None  # type: ignore[assignment]  # any object will do; _take restores it
        return ("ok", index, (dumps(result), same_image))
    except Exception:
        return _raised(index)


def _pixels(image):
    # type: (Any) -> Optional[Tuple[Any, ...]]
    """What an image is, to tell whether it changed; None for one that cannot be told so."""
    if type(image) is not numpy.ndarray or image.dtype.hasobject:
        return None
    return image.shape, image.dtype, image.tobytes()


def _raised(index):
    # type: (int) -> Outcome
    exception, summary, text = _format_exception()
    carried = None  # type: Optional[bytes]
    try:
        data = pickle.dumps(exception, _PROTOCOL)
        pickle.loads(data)  # some exceptions pickle but do not load
        carried = data
    except Exception:
        pass
    return ("raised", index, (carried, summary, text))


def _worker_main(connection, parent):
    # type: (Any, Optional[int]) -> None
    """A worker process: takes groups of (pickled function, [(index, pickled patch)]) and sends
    back the list of their outcomes; an empty message ends it. The function is loaded again only
    when another one comes, so one worker serves many calls."""
    payload, function = None, None  # type: Optional[bytes], Any
    dumps = _Dumps()
    while True:
        # A parent killed outright cannot say goodbye, and with the fork start method its end
        # of this pipe may live on in a sibling worker, so no end of file comes: a worker whose
        # parent has gone (it was handed to another) ends itself.
        while not connection.poll(_POLL_SECONDS * 5):
            if parent is not None and os.getppid() != parent:
                return
        message = connection.recv_bytes()
        if not message:
            return
        group_payload, group = pickle.loads(message)
        if group_payload != payload:
            try:
                function, payload = pickle.loads(group_payload), group_payload
            except Exception:
                connection.send_bytes(pickle.dumps([_raised(-1)], _PROTOCOL))
                continue
        # One message for the group's outcomes: many small messages cost more than the work
        # on a small patch.
        connection.send_bytes(pickle.dumps([_run_one(function, index, data, dumps)
                                            for index, data in group], _PROTOCOL))


def _start_method(context):
    # type: (Any) -> str
    """The start method of a multiprocessing context; asked before a worker starts, so the
    program's default method is read without being fixed."""
    get = getattr(context, "get_start_method", None)
    if get is None:  # Python 2.7
        return "fork"
    method = get(allow_none=True)  # type: Optional[str]
    if method is not None:
        return method
    if not sys.platform.startswith("linux"):
        return "spawn"
    return "forkserver" if sys.version_info >= (3, 14) else "fork"


class _Worker(object):
    """A worker process, its connection, and the groups it has been sent but not reported on.

    While a call runs, a thread of the parent writes the worker's groups (`start_sending`):
    the next group then travels while the worker still works on the one before, and a write
    that waits for the worker to read never keeps the parent from reading other workers'
    results."""

    def __init__(self, context):
        # type: (Any) -> None
        self.connection, theirs = context.Pipe(duplex=True)
        # A forkserver's children are not ours: they can only go by the end of file.
        parent = os.getpid() if _start_method(context) != "forkserver" else None
        self.process = context.Process(target=_worker_main, args=(theirs, parent))
        self.process.daemon = True
        self.process.start()
        theirs.close()  # only the worker holds its end: its death reads as end of file here
        self.pending = collections.deque()  # type: Deque[List[int]]
        self._outbox = None  # type: Any
        self._sender = None  # type: Optional[threading.Thread]

    def start_sending(self):
        # type: () -> None
        self._outbox = _queue.Queue()
        self._sender = threading.Thread(target=self._send_all, args=(self._outbox,))
        self._sender.daemon = True
        self._sender.start()

    def _send_all(self, outbox):
        # type: (Any) -> None
        while True:
            message = outbox.get()
            if message is None:
                return
            try:
                self.connection.send_bytes(message)
            except (IOError, OSError, ValueError):
                return  # the worker has gone: the parent learns it from the other end

    def send(self, payload, group, message):
        # type: (bytes, List[int], Callable[[int], bytes]) -> None
        self.pending.append(group)
        self._outbox.put(pickle.dumps((payload, [(i, message(i)) for i in group]), _PROTOCOL))

    def stop_sending(self):
        # type: () -> None
        """Ends the thread once it has written what it holds (the worker reads all it was
        sent, or has been ended)."""
        if self._sender is not None:
            self._outbox.put(None)
            self._sender.join()
            self._sender = self._outbox = None

    def died(self):
        # type: () -> WorkerError
        self.process.join(1.0)
        code = self.process.exitcode
        how = ("killed by signal %d" % -code if code is not None and code < 0
               else "exited with status %s" % code)
        indices = [index for group in self.pending for index in group]
        return WorkerError("worker process %s %s before reporting on patches %s"
                           % (self.process.pid, how, indices), indices)

    def end(self):
        # type: () -> None
        try:
            self.connection.send_bytes(b"")
        except Exception:
            pass
        self.process.join(1.0)
        if self.process.is_alive():
            self.process.terminate()
            self.process.join(1.0)
        self.connection.close()


class Processes(object):
    """Worker processes kept for many `map_patches` calls (engine=Processes(...)).

    ``engine="processes"`` starts its workers for one call and ends them after it; an engine
    made with this class starts them at its first call and keeps them until `close` (or the end
    of a ``with`` block), so that many small calls do not each pay for starting processes (a
    spawned one imports numpy and tembrix again). ``workers`` is the number of processes
    (default: the CPUs this process may use) and ``context`` a ``multiprocessing`` context
    (fork or spawn), or None for the default start method.

    A call that fails ends the workers (they may still hold work of that call); the next call
    starts new ones. With the fork start method, workers see the program as it was when they
    started: functions are looked up by name in their copy of it.

        with Processes(workers=4) as engine:
            for photo in photos:
                results = map_patches(analyse, tiles_of(photo), engine=engine)
    """

    def __init__(self, workers=None, context=None):
        # type: (Optional[int], Any) -> None
        if workers is None:
            workers = _default_workers()
        if workers < 1:
            raise ValueError("workers must be at least 1, not %r" % (workers,))
        if context is None:
            import multiprocessing
            context = multiprocessing
        self.workers = workers
        self.context = context
        self._pool = []  # type: List[_Worker]

    def start(self):
        # type: () -> Processes
        """Starts every worker now rather than at the first call: with the fork start method,
        before the program starts threads of its own, whose locks a forked child would
        inherit held."""
        self._start(self.workers)
        return self

    def _start(self, count):
        # type: (int) -> None
        """Replaces workers that died and starts new ones up to `count`."""
        self._pool = [w for w in self._pool if w.process.is_alive()]
        while len(self._pool) < count:
            self._pool.append(_Worker(self.context))

    def close(self):
        # type: () -> None
        """Ends the worker processes (a later call starts new ones)."""
        pool, self._pool = self._pool, []
        for worker in pool:
            worker.end()

    def __enter__(self):
        # type: () -> Processes
        return self

    def __exit__(self, *exc):
        # type: (Any) -> None
        self.close()

    def _run(self, payload, message, groups):
        # type: (bytes, Callable[[int], bytes], List[List[int]]) -> Generator[Outcome, None, None]
        """Runs the groups on the workers (started as needed), yielding outcomes as they come;
        the workers stay only if every group was reported on."""
        finished = False
        pool = []  # type: List[_Worker]
        try:
            self._start(min(self.workers, len(groups)))
            pool = self._pool
            for worker in pool:
                worker.start_sending()
            waiting = collections.deque(groups)
            # Two groups in flight per worker: one worked on, the next on its way.
            for worker in pool * 2:
                if waiting:
                    worker.send(payload, waiting.popleft(), message)
            while any(w.pending for w in pool):
                busy = dict((w.connection.fileno(), w) for w in pool if w.pending)
                ready = select.select(list(busy), [], [], _POLL_SECONDS)[0]
                if not ready:
                    for worker in busy.values():
                        if not worker.process.is_alive() and not worker.connection.poll():
                            raise worker.died()
                    continue
                for fileno in ready:
                    worker = busy[fileno]
                    try:
                        outcomes = pickle.loads(worker.connection.recv_bytes())
                    except (EOFError, IOError, OSError):
                        raise worker.died()
                    worker.pending.popleft()  # the group is reported on
                    if waiting:
                        worker.send(payload, waiting.popleft(), message)
                    for outcome in outcomes:
                        yield outcome
            finished = True
        finally:
            if not finished:
                # A worker may be busy, or blocked writing to us while its thread here is
                # blocked writing to it: they go first, which ends the writes.
                for worker in pool:
                    if worker.process.is_alive():
                        worker.process.terminate()
            for worker in pool:
                worker.stop_sending()
            if not finished:
                self.close()


def _run_group(payload, group):
    # type: (bytes, List[Tuple[int, bytes]]) -> List[Outcome]
    """A Dask task: the function's outcomes on a group of pickled patches."""
    try:
        function = pickle.loads(payload)
    except Exception:
        return [_raised(-1)]
    dumps = _Dumps()
    return [_run_one(function, index, data, dumps) for index, data in group]


def _dask_outcomes(client):
    # type: (Any) -> Run
    """Runs groups as tasks of a Dask distributed client."""
    def run(payload, message, groups):
        # type: (bytes, Callable[[int], bytes], List[List[int]]) -> Generator[Outcome, None, None]
        from distributed import as_completed
        futures = [client.submit(_run_group, payload, [(i, message(i)) for i in group],
                                 pure=False) for group in groups]
        try:
            for future in as_completed(futures):
                for outcome in future.result():
                    yield outcome
        finally:
            client.cancel(futures)
    return run


def _take(outcome, patches, marks, images):
    # type: (Outcome, List[Patch], List[int], List[Any]) -> Patch
    """The result an outcome brings back, loaded and checked; raises the error of a failure.
    `images` are the patches' images as they were sent."""
    kind, index, details = outcome
    if kind == "raised":
        carried, summary, text = details
        exception = None  # type: Optional[BaseException]
        if carried is not None:
            exception = pickle.loads(carried)
        _raise_failure((kind, index, (exception, summary, text)), patches)
    if kind != "ok":
        _raise_failure(outcome, patches)
    data, same_image = details
    result = pickle.loads(data)
    if (not isinstance(result, Patch) or result.getParent() is not None
            or result.__reduce__()[1][7] != marks[index]):
        raise ResultError(index, patches[index], describe(result))
    if same_image:
        result.im = images[index]
    return result


def _map_pickled(function, patches, groups, report, run):
    # type: (Callable[[Patch], Patch], List[Patch], List[List[int]], Optional[Progress], Run) -> List[Patch]
    """The round trip: mark, pickle, run the groups, load, check and attach every result as it
    comes; on failure the results attached so far are taken off again, and on every path the
    trips are closed."""
    payload = pickle.dumps(function, _PROTOCOL)
    results = [None] * len(patches)  # type: List[Any]
    attached = []  # type: List[Patch]
    outcomes = None  # type: Optional[Generator[Outcome, None, None]]
    try:
        for patch in patches:
            patch._prepareForPickleParent()
        marks = [patch.__reduce__()[1][7] for patch in patches]
        images = [None] * len(patches)  # type: List[Any]
        dumps = _Dumps()

        def message(index):
            # type: (int) -> bytes
            # Each patch is pickled on its own, so each arrives as the root of its own tree;
            # and as its group is sent, so the first groups are worked on meanwhile.
            patch = patches[index]
            images[index] = patch.im  # the image its result may be given back
            return dumps(patch)
        outcomes = run(payload, message, groups)
        for outcome in outcomes:
            index = outcome[1]
            result = _take(outcome, patches, marks, images)
            result._restoreFromPickle()
            attached.append(result)
            if result.getParent() is not patches[index]:
                raise ResultError(index, patches[index], "a result that did not attach under "
                                  "it (%s)" % describe(result))
            results[index] = result
            if report is not None:
                report(len(attached), len(patches))
        return results
    except BaseException:
        for result in attached:
            if result.getParent() is not None:
                result.remove()
        raise
    finally:
        if outcomes is not None:
            outcomes.close()  # ends the workers, cancels the tasks
        for patch in patches:
            patch._restoreFromPickle()  # closes its trip
