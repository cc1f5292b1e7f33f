"""The threads engine: calls on threads of this process, on the caller's own patches."""
import threading

from tembrix._compat import queue, queue_get
from tembrix.parallel.engine import Engine, checked_workers
from tembrix.parallel.roundtrip import raised_outcome

MYPY = False
if MYPY:
    from typing import Any, Generator, List, Optional
    from tembrix.parallel.roundtrip import Outcome


class Threads(Engine):
    """Threads kept for many `map_patches` calls (``engine=Threads(...)``).

    Nothing is pickled: each call gets the caller's patch, and its result stays where the
    function made it. The kernels of `tembrix.core` release the interpreter lock, the Python
    between them takes turns at it. ``workers`` is the number of threads (default: the CPUs
    this process may use). Maps from several threads at once share the threads.
    """
    pickles = False

    def __init__(self, workers=None):
        # type: (Optional[int]) -> None
        self.workers = checked_workers(workers)
        self._tasks = queue.Queue()  # type: Any
        self._threads = []  # type: List[threading.Thread]
        self._lock = threading.Lock()

    def _start(self, count):
        # type: (int) -> None
        with self._lock:
            while len(self._threads) < count:
                thread = threading.Thread(target=self._serve, name="tembrix-map")
                thread.daemon = True
                thread.start()
                self._threads.append(thread)

    def _serve(self):
        # type: () -> None
        while True:
            task = self._tasks.get()
            if task is None:
                return
            job, group, stop, done = task
            try:
                outcomes = [] if stop.is_set() else job.run_group(group, stop)
            except BaseException:  # not the function's (run_group reports those): still report
                stop.set()
                outcomes = [raised_outcome(group[0], carry=False)]
            done.put(outcomes)

    def run(self, job):
        # type: (Any) -> Generator[Outcome, None, None]
        self._start(min(self.workers, len(job.groups)))
        stop = threading.Event()
        done = queue.Queue()  # type: Any
        for group in job.groups:
            self._tasks.put((job, group, stop, done))
        pending = len(job.groups)
        try:
            while pending:
                outcomes = queue_get(done)
                pending -= 1
                for outcome in outcomes:
                    yield outcome
        finally:
            # The groups not started are skipped; those running end their current call.
            stop.set()
            while pending:
                queue_get(done)
                pending -= 1

    def close(self):
        # type: () -> None
        with self._lock:
            threads, self._threads = self._threads, []
        for _ in threads:
            self._tasks.put(None)
        for thread in threads:
            if thread is not threading.current_thread():
                thread.join()
