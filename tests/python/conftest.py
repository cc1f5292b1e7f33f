"""Shared helpers for the tests; they run unchanged on Python 2.7 and Python 3."""
import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy
import pytest

PY2 = sys.version_info[0] == 2
# The interpreter's plain integer type and its unbounded one (the same on Python 3).
INT_TYPE = int
LONG_TYPE = int if not PY2 else long  # noqa: F821 (Python 2 only)


# Popen options that put the child in a session and process group of its own, as a terminal
# does for a command. Python 3 does it without running Python code between fork and exec.
NEW_SESSION = dict(preexec_fn=os.setsid) if PY2 else dict(start_new_session=True)


class _Watchdog(object):
    """Kills the child processes that outlive their deadline, so that a hang fails its test
    instead of the run.

    One thread serves the whole run, started before any test forks. Under the sanitizers'
    runtime, which takes no lock around fork, a child forked while another thread is inside
    the allocator hangs for good on its first allocation: a timer thread per child, ending
    just as the next test forked, was enough. This thread allocates only in Python code,
    under the interpreter lock that a fork holds, and it wakes only to set or meet a deadline.
    """

    def __init__(self):
        self._deadlines = {}  # process: the time.time() at which it is killed
        self._changed = threading.Condition()
        thread = threading.Thread(target=self._run, name="tests' watchdog")
        thread.daemon = True
        thread.start()

    def watch(self, process, timeout):
        process.timed_out = False
        with self._changed:
            self._deadlines[process] = time.time() + timeout
            self._changed.notify()

    def forget(self, process):
        with self._changed:  # no need to wake the thread: it finds the entry gone
            self._deadlines.pop(process, None)

    def _run(self):
        with self._changed:
            while True:
                now = time.time()
                for process, deadline in list(self._deadlines.items()):
                    if deadline <= now:
                        del self._deadlines[process]
                        self._kill(process)
                self._changed.wait(min(self._deadlines.values()) - now
                                   if self._deadlines else None)

    @staticmethod
    def _kill(process):
        process.timed_out = True
        # The group, if it made one (its workers too), and itself if it has not got that far.
        for kill in (lambda: os.killpg(process.pid, signal.SIGKILL), process.kill):
            try:
                kill()
            except OSError:
                pass


_watchdog = _Watchdog()


@contextlib.contextmanager
def killed_after(process, timeout):
    """Kills `process` if it is still running `timeout` seconds from now, within the block (and
    the process group it leads, if it made one); `process.timed_out` says whether it came to
    that."""
    _watchdog.watch(process, timeout)
    try:
        yield
    finally:
        _watchdog.forget(process)


def finish(process, timeout=120):
    """`process.communicate()` within `killed_after`: its (out, err)."""
    with killed_after(process, timeout):
        return process.communicate()


def run_python(code, timeout=120, signal_after=None):
    """Runs `code` in a fresh interpreter with this one's module path; returns the process.

    Cases that could crash the interpreter, or that need an interpreter of their own (a
    missing numpy or zlib), run here so that a crash fails one test, not the run. A child
    still running after `timeout` seconds is killed (`process.timed_out` says so), so that a
    hang fails the test instead of the run. `signal_after` = (text, signal number): once the
    child prints a line holding `text`, its process group (its own) gets that signal, as a
    terminal's Ctrl-C does.
    """
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    process = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, **NEW_SESSION)
    with killed_after(process, timeout):
        out = b""
        if signal_after is not None:
            text, number = signal_after
            # Unbuffered reads: what comes after the line is left for communicate().
            while text.encode() not in out:
                chunk = os.read(process.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
            else:
                os.killpg(process.pid, number)
        more, err = process.communicate()
        out += more
    process.out = out.decode("utf-8", "replace")
    process.err = err.decode("utf-8", "replace")
    process.err_bytes = err
    return process


@pytest.fixture
def image():
    """A small uint8 BGR image with distinct pixels."""
    return numpy.arange(6 * 8 * 3, dtype=numpy.uint8).reshape(6, 8, 3)


def translation(tx, ty):
    """A float32 transform moving points by (tx, ty)."""
    return numpy.array([[1, 0, tx], [0, 1, ty], [0, 0, 1]], dtype=numpy.float32)
