"""The threads engine: calls on threads of this process, on the caller's own patches."""
import threading

from tembrix._compat import interrupts_held, join
from tembrix.parallel.engine import Engine, checked_workers
from tembrix.parallel.outbox import Outbox
from tembrix.parallel.roundtrip import raised_outcome

MYPY = False
if MYPY:
    from typing import Any, Generator, List, Optional
    from tembrix.parallel.roundtrip import Outcome

# How long the waits of the calling thread last before they look again (and on Python 2.7,
# where a lock waited on for good cannot be interrupted, let Ctrl-C in).
_STEP = 0.1


class _Flag(object):
    """A map's stop: an Event that nobody waits on. Set and read in one step each, where
    Python 2.7's Event takes a lock that Ctrl-C inside `set` could leave held, and the
    threads that set it after a failure would then wait for it for ever."""
    __slots__ = ("_set",)

    def __init__(self):
        # type: () -> None
        self._set = False

    def set(self):
        # type: () -> None
        self._set = True

    def is_set(self):
        # type: () -> bool
        return self._set


class _Map(object):
    """What a map shares with the threads: its stop, the outcomes of its groups as they are
    done, and how many of its groups a thread is working on."""

    def __init__(self, job):
        # type: (Any) -> None
        self.job = job
        self.stop = _Flag()
        self.done = Outbox()
        self.busy = 0
        self._busy_lock = threading.Lock()  # taken by the engine's threads only

    def serve(self, group):
        # type: (List[int]) -> None
        """Runs a group on this thread (nothing once the map is stopped) and reports it."""
        with self._busy_lock:
            self.busy += 1
        try:
            # Looked at after `busy` counts this thread: a map that finds no thread busy once
            # it has stopped knows that none will call its function again.
            outcomes = [] if self.stop.is_set() else self.job.run_group(group, self.stop)
        except BaseException:  # not the function's (run_group reports those): still report
            self.stop.set()
            outcomes = [raised_outcome(group[0], carry=False)]
        finally:
            with self._busy_lock:
                self.busy -= 1
        self.done.put(outcomes)


class _Crew(object):
    """Threads started together and the hand-over of their tasks; closing the hand-over ends
    them all, those that nobody recorded as well."""

    def __init__(self):
        # type: () -> None
        self.tasks = Outbox()
        self.threads = []  # type: List[threading.Thread]


def _serve(tasks):
    # type: (Outbox) -> None
    while True:
        task = tasks.take()
        if task is None:  # closed
            return
        work, group = task
        work.serve(group)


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
        self._crew = _Crew()
        self._lock = threading.Lock()

    def _start(self, count):
        # type: (int) -> Outbox
        """Starts threads up to `count`; the hand-over of their tasks."""
        with interrupts_held(), self._lock:
            if self._crew.tasks.closed:  # a close interrupted before it had replaced them
                self._crew = _Crew()
            crew = self._crew
            # A thread whose start failed never runs: it is replaced.
            crew.threads[:] = [thread for thread in crew.threads if thread.is_alive()]
            while len(crew.threads) < count:
                thread = threading.Thread(target=_serve, args=(crew.tasks,),
                                          name="tembrix-map")
                thread.daemon = True
                crew.threads.append(thread)
                thread.start()
            return crew.tasks

    def run(self, job):
        # type: (Any) -> Generator[Outcome, None, None]
        tasks = self._start(min(self.workers, len(job.groups)))
        work = _Map(job)
        try:
            for group in job.groups:
                tasks.put((work, group))
            pending = len(job.groups)
            while pending:
                outcomes = work.done.take()
                pending -= 1
                for outcome in outcomes:
                    yield outcome
        finally:
            # The groups not started are skipped; those running end their current call.
            # Counted by the threads, not here: Ctrl-C may strike between any two steps of
            # this thread.
            work.stop.set()
            while work.busy:
                work.done.take(_STEP)

    def close(self):
        # type: () -> None
        # Ctrl-C held back: striking between the lock's taking and the block's start, it
        # would leave the lock taken for good (the interpreter runs no __exit__ then).
        with interrupts_held(), self._lock:
            crew = self._crew
            crew.tasks.close()
            self._crew = _Crew()
        current = threading.current_thread()
        for thread in crew.threads:
            while thread.is_alive() and thread is not current:
                # Told again at every step: Ctrl-C may have struck a step of the hand-over
                # that told the threads before.
                crew.tasks.close()
                join(thread, _STEP)
