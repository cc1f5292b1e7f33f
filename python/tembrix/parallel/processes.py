"""The processes engine: worker processes of this machine, patches and results pickled."""
import collections
import functools
import os
import pickle
import select
import signal
import threading
import time

from tembrix._compat import acquire, interrupts_held, join, start_method
from tembrix.parallel.engine import Engine, checked_workers
from tembrix.parallel.errors import WorkerError
from tembrix.parallel.outbox import Outbox
from tembrix.parallel.pickling import plain_dumps
from tembrix.parallel.roundtrip import Calls

MYPY = False
if MYPY:
    from typing import Any, Callable, Deque, Generator, List, Optional
    from tembrix.parallel.roundtrip import Outcome, RoundTrip

# How long the parent waits on its workers before it checks that they are still alive, and how
# often a worker checks that its parent is.
_POLL_SECONDS = 0.2


def _end_with_parent():
    # type: () -> None
    """Ends this process when its parent has gone (killed, say, so that it could not end its
    workers). A thread watches rather than the loop: the loop may be blocked for as long as
    the parent does not read, writing a large result."""
    parent = os.getppid()

    def watch():
        # type: () -> None
        while os.getppid() == parent:
            time.sleep(_POLL_SECONDS)
        os._exit(1)
    watcher = threading.Thread(target=watch, name="tembrix-parent-watch")
    watcher.daemon = True
    watcher.start()


def _write_buffer(connection, buffer):
    # type: (Any, Any) -> None
    """Writes a buffer's bytes to the connection as they are, without a message's header: the
    reader knows its size."""
    view = memoryview(buffer).cast("B")
    while len(view):
        view = view[os.write(connection.fileno(), view):]


def _read_buffer(connection, size):
    # type: (Any, int) -> bytearray
    """The `size` bytes of a buffer written by `_write_buffer`, read straight into the memory
    that keeps them."""
    buffer = bytearray(size)
    view, done = memoryview(buffer), 0
    while done < size:
        count = os.readv(connection.fileno(), [view[done:]])
        if count == 0:
            raise EOFError("the connection closed inside a buffer")
        done += count
    return buffer


def _send_calls(connection, message):
    # type: (Any, Any) -> None
    """A group as one message, its pickled calls with the sizes of their buffers, then the
    buffers themselves: a patch's pixels go from its array to the connection in one copy."""
    payload, calls = message
    connection.send_bytes(plain_dumps(
        (payload, [(index, data, [memoryview(b).nbytes for b in buffers])
                   for index, data, buffers in calls])))
    for _, _, buffers in calls:
        for buffer in buffers:
            _write_buffer(connection, buffer)


def _receive_calls(connection, message):
    # type: (Any, bytes) -> Any
    payload, calls = pickle.loads(message)
    return payload, [(index, data, [_read_buffer(connection, size) for size in sizes])
                     for index, data, sizes in calls]


def _send_all(outbox, send):
    # type: (Outbox, Callable[[Any], None]) -> None
    """A sending thread: `send` of each message of `outbox` in turn, up to the last (None) or
    until the other end has gone, which the reading side then learns."""
    while True:
        message = outbox.take()
        if message is None:
            return
        try:
            send(message)
        except (IOError, OSError, ValueError):
            return


def _send_outcomes(connection, outcomes):
    # type: (Any, List[Outcome]) -> None
    """A group's outcomes as one message: many small messages cost more than the work on a
    small patch."""
    connection.send_bytes(plain_dumps(outcomes))


def _worker_main(connection, inherited):
    # type: (Any, List[int]) -> None
    """A worker process: takes groups (pickled function, pickled calls, their buffers) and
    sends back the list of their outcomes; an empty message ends it. The outcomes are sent by
    a thread of their own, while the next group is worked on: a large result is written only
    as fast as the parent reads it."""
    # Ctrl-C in a terminal reaches the whole process group: the parent handles it and ends
    # its workers, which have nothing to say about it. (The parent starts them deaf to it;
    # from here on it is ignored for good.)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for descriptor in inherited:
        try:
            os.close(descriptor)
        except OSError:
            pass
    _end_with_parent()
    calls = Calls()
    outbox = Outbox()
    sender = threading.Thread(target=_send_all,
                              args=(outbox, functools.partial(_send_outcomes, connection)),
                              name="tembrix-send")
    sender.daemon = True
    sender.start()
    try:
        while True:
            try:
                message = connection.recv_bytes()
                if not message:
                    return
                group = _receive_calls(connection, message)
            except (EOFError, IOError, OSError):
                return  # the parent has gone (ended by Ctrl-C, say): no one is left to tell
            outbox.put(calls.run(*group))
    finally:
        outbox.put(None)
        sender.join()


class _Worker(object):
    """A worker process, its connection, and the groups it has been sent but not reported on.

    While a map runs, a thread of the parent writes the worker's groups (`start_sending`):
    the next group then travels while the worker still works on the one before, and a write
    that waits for the worker to read never keeps the parent from reading other workers'
    results."""

    def __init__(self, context, siblings):
        # type: (Any, List[_Worker]) -> None
        self.connection, theirs = context.Pipe(duplex=True)
        # A forked worker gets copies of every descriptor the parent has: the parent's ends of
        # its own pipe and of its siblings' are closed there.
        inherited = ([other.connection.fileno() for other in siblings] + [self.connection.fileno()]
                     if start_method(context) == "fork" else [])
        self.process = context.Process(target=_worker_main, args=(theirs, inherited))
        self.process.daemon = True
        self.process.start()
        theirs.close()  # only the worker holds its end: its death reads as end of file here
        self.pending = collections.deque()  # type: Deque[List[int]]
        self._outbox = None  # type: Any
        self._sender = None  # type: Optional[threading.Thread]

    def start_sending(self):
        # type: () -> None
        self._outbox = Outbox()
        send = functools.partial(_send_calls, self.connection)
        self._sender = threading.Thread(target=_send_all, args=(self._outbox, send),
                                        name="tembrix-send")
        self._sender.daemon = True
        self._sender.start()

    def send(self, job, group):
        # type: (RoundTrip, List[int]) -> None
        self.pending.append(group)
        self._outbox.put((job.payload, job.messages(group, apart=True)))

    def stop_sending(self):
        # type: () -> None
        """Ends the thread once it has written what it holds (the worker reads all it was
        sent, or has been ended)."""
        if self._sender is not None:
            self._outbox.put(None)
            while self._sender.is_alive():
                join(self._sender, _POLL_SECONDS)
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


class Processes(Engine):
    """Worker processes kept for many `map_patches` calls (``engine=Processes(...)``).

    ``engine="processes"`` starts its workers for one call and ends them after it; an engine
    made with this class starts them at its first call and keeps them until `close` (or the end
    of a ``with`` block), so that many small calls do not each pay for starting processes (a
    spawned one imports numpy and tembrix again). ``workers`` is the number of processes
    (default: the CPUs this process may use) and ``context`` a ``multiprocessing`` context
    (fork or spawn), or None for the default start method.

    Maps from several threads take turns at the workers, each getting only its own results.
    A call that fails ends the workers (they may still hold work of that call); the next call
    starts new ones. Workers end when the process that started them ends, however it ends.
    With the fork start method, workers see the program as it was when they started:
    functions are looked up by name in their copy of it.

        with Processes(workers=4) as engine:
            for photo in photos:
                results = map_patches(analyse, tiles_of(photo), engine=engine)
    """

    def __init__(self, workers=None, context=None):
        # type: (Optional[int], Any) -> None
        if context is None:
            import multiprocessing
            context = multiprocessing
        self.workers = checked_workers(workers)
        self.context = context
        self._pool = []  # type: List[_Worker]
        self._turn = threading.Lock()  # held by the map that has the workers
        self._holder = None  # type: Optional[int]  # the thread of that map

    def start(self):
        # type: () -> Processes
        """Starts every worker now rather than at the first call: with the fork start method,
        before the program starts threads of its own, whose locks a forked child would
        inherit held. Those it started are ended again if it fails (Ctrl-C, say): the caller
        has no engine to close."""
        try:
            self._start(self.workers)
        except BaseException:
            self.close()
            raise
        return self

    def _start(self, count):
        # type: (int) -> None
        """Replaces workers that died and starts new ones up to `count`."""
        self._pool = [w for w in self._pool if w.process.is_alive()]
        while len(self._pool) < count:
            # Ctrl-C takes effect once the worker is recorded, to be ended with the others;
            # and the worker, born deaf to it, says nothing about it while it starts.
            with interrupts_held(children=True):
                self._pool.append(_Worker(self.context, self._pool))

    def close(self):
        # type: () -> None
        pool, self._pool = self._pool, []
        for worker in pool:
            worker.end()

    def run(self, job):
        # type: (Any) -> Generator[Outcome, None, None]
        """Runs the groups on the workers (started as needed), yielding outcomes as they come;
        the workers stay only if every group was reported on."""
        if self._holder == threading.current_thread().ident:
            raise RuntimeError("this Processes engine is running a map of this thread already "
                               "(a map inside a progress callback?): use another engine")
        me = threading.current_thread().ident
        try:
            while self._holder != me:
                # The turn and the record that this thread has it, in one step that Ctrl-C
                # cannot split: a turn taken and not recorded would never be given back.
                with interrupts_held():
                    if acquire(self._turn, _POLL_SECONDS):
                        self._holder = me
            for outcome in self._run(job):
                yield outcome
        finally:
            if self._holder == me:
                self._holder = None
                self._turn.release()

    def _run(self, job):
        # type: (Any) -> Generator[Outcome, None, None]
        finished = False
        pool = []  # type: List[_Worker]
        try:
            self._start(min(self.workers, len(job.groups)))
            pool = self._pool
            for worker in pool:
                with interrupts_held():  # a thread started and not recorded would stay
                    worker.start_sending()
            waiting = collections.deque(job.groups)
            # Two groups in flight per worker: one worked on, the next on its way.
            for worker in pool * 2:
                if waiting:
                    worker.send(job, waiting.popleft())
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
                        worker.send(job, waiting.popleft())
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
