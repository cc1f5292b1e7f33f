"""A hand-over of messages between threads that an interruption cannot leave locked."""
import collections
import threading
import time

from tembrix._compat import acquire

MYPY = False
if MYPY:
    from typing import Any, Deque, Optional

# What `take` returns when its time ran out.
NOTHING = object()


class Outbox(object):
    """Messages for threads that take them in turn (a sender, a writer, an engine's threads).

    Not a queue.Queue: Ctrl-C may strike the main thread inside a queue's method, after it
    took the queue's lock and before it let go (Python 2.7's queue, its conditions and events
    are all Python code), and the takers and then the clean-up would wait for that lock for
    ever. A deque's append and popleft and a lock's release are each one step that an
    interruption cannot split; the lock only tells the takers that there may be news, and
    telling them twice does no harm. So whatever step the main thread is stopped at, the
    next `put` or `close` tells the takers again and nothing waits for ever.
    """

    def __init__(self):
        # type: () -> None
        self._messages = collections.deque()  # type: Deque[Any]
        self._news = threading.Lock()  # held while there may be nothing new
        self._news.acquire()
        self._closed = False

    def put(self, message):
        # type: (Any) -> None
        """Adds a message."""
        self._messages.append(message)
        self._tell()

    def close(self):
        # type: () -> None
        """Ends the hand-over: once the messages put before are taken, every `take`, of every
        taker, returns None at once. Closing again tells the takers again."""
        self._closed = True
        self._tell()

    @property
    def closed(self):
        # type: () -> bool
        return self._closed

    def _tell(self):
        # type: () -> None
        try:
            self._news.release()
        except (RuntimeError, threading.ThreadError):
            pass  # released already: no taker has taken the news yet

    def take(self, timeout=None):
        # type: (Optional[float]) -> Any
        """The next message, once there is one (None once closed); with a `timeout` in
        seconds, `NOTHING` if none came within it. Interruptible by Ctrl-C in the main
        thread."""
        deadline = None if timeout is None else time.time() + timeout
        while True:
            try:
                message = self._messages.popleft()
            except IndexError:
                if self._closed:
                    self._tell()  # the next taker learns it too
                    return None
                left = None if deadline is None else max(deadline - time.time(), 0)
                if not acquire(self._news, left):
                    return NOTHING
                continue
            if self._messages or self._closed:
                self._tell()  # news for another taker
            return message
