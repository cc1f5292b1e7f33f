"""The Dask engine: each group of calls a task of a Dask distributed cluster."""
import signal
import threading

from tembrix._compat import PY2, interrupts_held, string_types
from tembrix.parallel.engine import Engine, checked_workers
from tembrix.parallel.roundtrip import run_task

MYPY = False
if MYPY:
    from typing import Any, Callable, Dict, Generator, Iterator, List, Optional
    from tembrix.parallel.roundtrip import Outcome


def _distributed():
    # type: () -> Any
    try:
        import distributed
    except ImportError:
        if PY2:
            # pip would install the last distributed for Python 2.7, which this engine was
            # never made for: a hint to install it would lead nowhere.
            raise ImportError("the Dask engine runs on Python 3 only")
        raise ImportError("the Dask engine needs the distributed package: "
                          "pip install \"dask[distributed]\"")
    return distributed


def is_client(thing):
    # type: (Any) -> bool
    """Whether `thing` is a `distributed.Client` (without importing Dask when it is not
    installed, in which case nothing is one)."""
    try:
        import distributed
    except ImportError:
        return False
    return isinstance(thing, distributed.Client)


class Dask(Engine):
    """A Dask distributed cluster as an engine (``engine=Dask(...)``), on Python 3.

    ``scheduler`` is a scheduler's address (``"tcp://host:8786"``), a ``distributed.Client``,
    or None for a cluster of ``workers`` processes (default: the CPUs this process may use) of
    one thread each, started on this machine for the engine's life. What the engine started
    (a client, a cluster) it closes with `close` or at the end of a ``with`` block; a client
    it was given stays open. ``timeout`` bounds the wait for a scheduler. The workers of a
    cluster it starts leave Ctrl-C to this process, which ends them; Ctrl-C while the engine
    starts or closes such a cluster raises KeyboardInterrupt once that is done.

    Each group of patches is a task: the patches and results travel pickled, as with worker
    processes. Every machine of the cluster, the scheduler included (it unpickles the tasks),
    needs tembrix and the function's module. A worker lost under a task is Dask's to handle:
    it runs the task again elsewhere, and gives up with ``distributed.KilledWorker``.
    """

    def __init__(self, scheduler=None, workers=None, timeout="10s"):
        # type: (Any, Optional[int], str) -> None
        distributed = _distributed()
        self._close = []  # type: List[Callable[[], Any]]
        self._quiet = _Quiet()
        if isinstance(scheduler, distributed.Client):
            self.client = scheduler
        elif scheduler is None:
            workers = checked_workers(workers)
            try:
                # Ctrl-C while the cluster starts would leave it half made, with no one to
                # close it: it takes effect once the cluster and its client are there. The
                # workers are born deaf to it (a worker still importing Dask would print
                # its traceback); once started they ignore it (`dask_setup`).
                with interrupts_held(children=True):
                    # The scheduler's web server on a port of its own: on its usual one,
                    # taken by any other cluster of this machine, it warns on stderr.
                    cluster = distributed.LocalCluster(
                        n_workers=workers, threads_per_worker=1, processes=True,
                        dashboard_address=":0", **_worker_preloads())
                    self._close.append(cluster.close)
                    self.client = distributed.Client(cluster, timeout=timeout)
                    self._close.insert(0, self.client.close)
            except BaseException:
                self.close()
                raise
        elif isinstance(scheduler, string_types):
            self.client = distributed.Client(scheduler, timeout=timeout)
            self._close.append(self.client.close)
        else:
            raise TypeError("scheduler must be an address, a distributed.Client or None, "
                            "not %s" % type(scheduler).__name__)
        self.workers = sum(self.client.nthreads().values()) or 1

    def run(self, job):
        # type: (Any) -> Generator[Outcome, None, None]
        from distributed import as_completed
        futures = [self.client.submit(run_task, job.payload, job.messages(group), pure=False)
                   for group in job.groups]
        try:
            for future in as_completed(futures):
                for outcome in future.result():
                    yield outcome
        finally:
            if not all(future.done() for future in futures):
                self._quiet.start()
            self.client.cancel(futures)

    def close(self):
        # type: () -> None
        close, self._close = self._close, []
        try:
            if close:
                # A cluster left half closed is closed again when the interpreter exits,
                # which waits and complains: Ctrl-C meanwhile takes effect once the steps
                # are done.
                with interrupts_held():
                    for step in close:
                        step()
        finally:
            self._quiet.end()


class _Quiet(object):
    """Dask's loggers of this process, quiet from a map that ended with tasks still running
    (failed, interrupted) until the engine is closed: the workers ended under those tasks warn
    about each, and Dask's own handling of an interrupt may log an error from its event loop
    (a cancel callback of `distributed.utils.sync`); that is no news to whoever ended them."""

    _NAMES = ("distributed", "distributed.client", "tornado.application")

    def __init__(self):
        # type: () -> None
        self._levels = None  # type: Optional[List[Any]]

    def start(self):
        # type: () -> None
        if self._levels is None:
            import logging
            loggers = [logging.getLogger(name) for name in self._NAMES]
            self._levels = [(logger, logger.level) for logger in loggers]
            for logger in loggers:
                logger.setLevel(logging.CRITICAL + 1)

    def end(self):
        # type: () -> None
        levels, self._levels = self._levels, None
        for logger, level in levels or ():
            logger.setLevel(level)


def _worker_preloads():
    # type: () -> Dict[str, Any]
    """The preload modules of a local cluster's workers: those of Dask's configuration, and
    this module, whose `dask_setup` runs in each worker as it starts."""
    import dask
    preload = dask.config.get("distributed.worker.preload") or []
    argv = dask.config.get("distributed.worker.preload-argv") or []
    preload = [preload] if isinstance(preload, string_types) else list(preload)
    if argv and not isinstance(argv[0], string_types):
        argv = list(argv) + [[]]  # one list of arguments per module
    return dict(preload=preload + [__name__], preload_argv=argv)


def dask_setup(worker):
    # type: (Any) -> None
    """Run in each worker of a local cluster as it starts.

    The worker ignores Ctrl-C: a terminal sends it to the whole process group, and the
    process that started the cluster, which handles it, ends the workers (they die with it
    if it is killed). And it says nothing while it closes: ended with tasks still running
    (after a failure or Ctrl-C), it would warn about each of them, whose outcomes are no
    longer wanted."""
    import logging
    from distributed.core import Status

    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    closing = (Status.closing, Status.closed)

    def open_worker(record):
        # type: (logging.LogRecord) -> bool
        return worker.status not in closing
    for logger in (logging.getLogger("distributed"), logging.getLogger()):
        for handler in logger.handlers:
            handler.addFilter(open_worker)
