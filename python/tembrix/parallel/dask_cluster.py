"""The Dask engine: each group of calls a task of a Dask distributed cluster."""
from tembrix._compat import string_types
from tembrix.parallel.engine import Engine, checked_workers
from tembrix.parallel.roundtrip import run_task

MYPY = False
if MYPY:
    from typing import Any, Callable, Generator, List, Optional
    from tembrix.parallel.roundtrip import Outcome


def _distributed():
    # type: () -> Any
    try:
        import distributed
    except ImportError:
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
    it was given stays open. ``timeout`` bounds the wait for a scheduler.

    Each group of patches is a task: the patches and results travel pickled, as with worker
    processes. Every machine of the cluster, the scheduler included (it unpickles the tasks),
    needs tembrix and the function's module. A worker lost under a task is Dask's to handle:
    it runs the task again elsewhere, and gives up with ``distributed.KilledWorker``.
    """

    def __init__(self, scheduler=None, workers=None, timeout="10s"):
        # type: (Any, Optional[int], str) -> None
        distributed = _distributed()
        self._close = []  # type: List[Callable[[], Any]]
        if isinstance(scheduler, distributed.Client):
            self.client = scheduler
        elif scheduler is None or isinstance(scheduler, string_types):
            if scheduler is None:
                cluster = distributed.LocalCluster(
                    n_workers=checked_workers(workers), threads_per_worker=1, processes=True,
                    dashboard_address=None)
                self._close.append(cluster.close)
                scheduler = cluster
            try:
                self.client = distributed.Client(scheduler, timeout=timeout)
            except BaseException:
                self.close()
                raise
            self._close.insert(0, self.client.close)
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
            self.client.cancel(futures)

    def close(self):
        # type: () -> None
        close, self._close = self._close, []
        for step in close:
            step()
