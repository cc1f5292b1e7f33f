"""A hand-over of messages to a thread that an interruption cannot leave locked."""
import collections
import threading

MYPY = False
if MYPY:
    from typing import Any, Deque


class Outbox(object):
    """Messages for a thread that takes them in turn (a sender, a writer). Not a queue.Queue:
    Ctrl-C may strike the main thread inside a queue's method, after it took the queue's lock
    and before it let go, and the taker and then the clean-up would wait for that lock for
    ever. A deque's append and a lock's release are each one step that an interruption cannot
    split."""

    def __init__(self):
        # type: () -> None
        self._messages = collections.deque()  # type: Deque[Any]
        self._waiting = threading.Lock()  # held while there is nothing new
        self._waiting.acquire()

    def put(self, message):
        # type: (Any) -> None
        """Adds a message (None: the last)."""
        self._messages.append(message)
        try:
            self._waiting.release()
        except (RuntimeError, threading.ThreadError):
            pass  # released already: the taker has not taken the news yet

    def take(self):
        # type: () -> Any
        """The next message, once there is one."""
        while not self._messages:
            self._waiting.acquire()
        return self._messages.popleft()
