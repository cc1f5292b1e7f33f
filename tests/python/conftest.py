"""Shared helpers for the tests; they run unchanged on Python 2.7 and Python 3."""
import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy
import pytest

PY2 = sys.version_info[0] == 2
# The interpreter's plain integer type and its unbounded one (the same on Python 3).
INT_TYPE = int
LONG_TYPE = int if not PY2 else long  # noqa: F821 (Python 2 only)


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
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=os.setsid)
    process.timed_out = False

    def expire():
        process.timed_out = True
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
    timer = threading.Timer(timeout, expire)
    timer.start()
    try:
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
    finally:
        timer.cancel()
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
