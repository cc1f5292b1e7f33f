"""tembrix.parallel under hostile use: engines shared by threads, maps racing over the same
patches, every kind of exception from the function, Ctrl-C, a parent killed while its workers
send. Each case runs in a child process with a timeout, so that a hang fails the test."""
import os
import signal
import time

import pytest

from conftest import PY2, run_python

ENGINE_KINDS = ["threads", "processes"] + ([] if PY2 else ["dask"])

# What every child script starts with: tiles of a photograph, and engines by kind. Dask runs
# in the child's own process (threads), which pickles the tasks all the same.
PREAMBLE = """
import functools, os, signal, sys, threading, time
import numpy
from tembrix.core import Patch
from tembrix.parallel import (Dask, FunctionError, Processes, Threads, map_patches,
                              trip_mark)
import test_parallel_hostile as hostile

def tiles_of(count):
    root = Patch(numpy.zeros((4, 4 * count, 3), numpy.uint8))
    tiles = [root.addSubpatchFromRect((0, 4 * i), (4, 4)) for i in range(count)]
    for index, tile in enumerate(tiles):
        tile.values = index
    return tiles

def engine_of(kind):
    if kind == "threads":
        return Threads(2)
    if kind == "processes":
        return Processes(2)
    import distributed
    return Dask(distributed.Client(processes=False, n_workers=2, threads_per_worker=1,
                                   dashboard_address=None))

def join_all(threads):
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
        assert not thread.is_alive(), "a map hangs"
"""


def run_child(code, **options):
    process = run_python(PREAMBLE + code, **options)
    assert not process.timed_out, "the child hung: " + process.err[-3000:]
    return process


def expect_ok(code, **options):
    process = run_child(code, **options)
    assert process.returncode == 0 and process.out.strip().endswith("ok"), process.err[-3000:]
    return process


# --- functions the children run (module level: worker processes load them by name) ---------

def tagged(tag, patch):
    """A child holding (tag, the tile's index), a little late."""
    time.sleep(0.002)
    return patch.addSubpatchWithValues((tag, patch.values))


def fails_at(index, patch):
    time.sleep(0.002)
    if patch.values == index:
        raise ValueError("tile %d" % index)
    return patch.addSubpatchWithValues(("failing", patch.values))


class Custom(BaseException):
    pass


BASE_EXCEPTIONS = {"SystemExit": SystemExit, "KeyboardInterrupt": KeyboardInterrupt,
                   "GeneratorExit": GeneratorExit, "Custom": Custom}


def raise_base(kind, patch):
    if patch.values == 3:
        raise BASE_EXCEPTIONS[kind](kind)
    return patch.addSubpatchWithValues(None)


def big(patch):
    """A result far larger than a socket's buffer: its worker blocks writing it until the
    parent reads."""
    return patch.addSubpatchWithValues(b"x" * (4 << 20))


def slow(patch):
    time.sleep(0.2)
    return patch.addSubpatchWithValues(os.getpid())


# --- concurrency --------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ENGINE_KINDS)
@pytest.mark.parametrize("tiles", ["the same tiles", "tiles of their own"])
def test_one_engine_shared_by_two_threads(kind, tiles):
    # Before: on one Processes engine each call got None entries and the other call's results.
    expect_ok("""
engine = engine_of(%(kind)r)
shared = tiles_of(16)
lists = {"a": shared, "b": shared} if %(tiles)r == "the same tiles" else \\
    {"a": tiles_of(16), "b": tiles_of(16)}
problems = []

def run(tag):
    try:
        for _ in range(4):
            results = map_patches(functools.partial(hostile.tagged, tag), lists[tag],
                                  engine=engine, chunksize=1)
            for tile, result in zip(lists[tag], results):
                if result.values != (tag, tile.values) or result.getParent() is not tile:
                    problems.append((tag, tile.values, result.values))
    except BaseException as error:
        problems.append(repr(error))

join_all([threading.Thread(target=run, args=(tag,)) for tag in "ab"])
engine.close()
assert not problems, problems[:5]
for tag in "ab":
    assert all(len(t.subpatches) == (8 if lists["a"] is lists["b"] else 4)
               and trip_mark(t) == 0 for t in lists[tag])
print("ok")
""" % dict(kind=kind, tiles=tiles))


@pytest.mark.parametrize("kind", [k for k in ENGINE_KINDS if k != "threads"])
def test_maps_over_the_same_patches_at_once_both_succeed(kind):
    # Before: the first map to finish closed the trip, the other raised ResultError.
    expect_ok("""
tiles = tiles_of(12)
inner = []

def progress(done, total):
    # A progress callback that maps the same tiles, once, on an engine of its own.
    if not inner:
        with engine_of(%(kind)r) as other:
            inner.append(map_patches(functools.partial(hostile.tagged, "inner"), tiles,
                                     engine=other))

outer = []
def run(tag):
    with engine_of(%(kind)r) as engine:
        outer.append(map_patches(functools.partial(hostile.tagged, tag), tiles,
                                 engine=engine, chunksize=1,
                                 progress=progress if tag == "a" else None))

join_all([threading.Thread(target=run, args=(tag,)) for tag in "ab"])
for results in outer + inner:
    tag = results[0].values[0]
    assert [r.values for r in results] == [(tag, t.values) for t in tiles]
    assert [r.getParent() for r in results] == tiles
assert all(len(t.subpatches) == 3 and trip_mark(t) == 0 for t in tiles)
print("ok")
""" % dict(kind=kind))


def test_a_failing_threads_map_removes_only_its_own_results():
    # Before: the failing map removed every child added under the tiles while it ran,
    # results of the other map included.
    expect_ok("""
for round in range(3):
    tiles = tiles_of(40)
    kept = []

    def keep():
        kept.extend(map_patches(functools.partial(hostile.tagged, "kept"), tiles,
                                engine="threads", workers=2, chunksize=1))

    def fail():
        try:
            map_patches(functools.partial(hostile.fails_at, 30), tiles, engine="threads",
                        workers=2, chunksize=1)
        except ValueError:
            pass

    join_all([threading.Thread(target=keep), threading.Thread(target=fail)])
    assert len(kept) == 40 and [r.getParent() for r in kept] == tiles
    assert [[c.values for c in t.subpatches] for t in tiles] == \\
        [[("kept", t.values)] for t in tiles]
print("ok")
""")


# --- what the function raises --------------------------------------------------------------

@pytest.mark.parametrize("kind", ENGINE_KINDS)
def test_every_base_exception_reaches_the_caller_as_itself(kind):
    # Before: on 2.7's threads, any of them hung the map; a custom one hung Dask.
    expect_ok("""
for name, expected in sorted(hostile.BASE_EXCEPTIONS.items()):
    tiles = tiles_of(8)
    with engine_of(%(kind)r) as engine:
        try:
            map_patches(functools.partial(hostile.raise_base, name), tiles, engine=engine,
                        chunksize=2)
        except expected as error:
            assert isinstance(error, FunctionError), type(error).__mro__
            assert error.index == 3 and error.patch is tiles[3], error.index
            assert error.args == (name,) and type(error.exception) is expected
        else:
            raise AssertionError("nothing raised for " + name)
    assert all(t.subpatches == [] and trip_mark(t) == 0 for t in tiles)
print("ok")
""" % dict(kind=kind))


# --- Ctrl-C, a killed parent ------------------------------------------------------------------

def worker_pids(pid):
    """The processes whose parent is `pid`, but for multiprocessing's resource tracker, which
    the interpreter keeps until it exits (Dask's workers need it)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                    tracker = b"resource_tracker" in cmdline.read()
            except (IOError, OSError):
                continue
            if fields[0] != "Z" and int(fields[1]) == pid and not tracker:
                found.append(int(entry))
    return found


@pytest.mark.parametrize("kind", ["threads", "processes", pytest.param(
    "dask", marks=pytest.mark.skipif(PY2, reason="Dask runs on Python 3 only"))])
def test_ctrl_c_interrupts_promptly_and_quietly(kind):
    # Before: every worker printed a KeyboardInterrupt traceback (on "dask", a cluster started
    # for the map: its workers, then its closing, warned about every task in flight).
    process = run_child("""
from test_parallel_hostile import worker_pids
tiles = tiles_of(40)
started = []

def progress(done, total):
    if not started:
        started.append(time.time())
        print("started")
        sys.stdout.flush()

try:
    map_patches(hostile.slow, tiles, engine=%(kind)r, workers=2, chunksize=1,
                progress=progress)
except KeyboardInterrupt:
    waited = time.time() - started[0]
    assert waited < 2, waited
    assert all(t.subpatches == [] and trip_mark(t) == 0 for t in tiles)
    deadline = time.time() + 5
    while worker_pids(os.getpid()) and time.time() < deadline:
        time.sleep(0.05)
    assert worker_pids(os.getpid()) == [], worker_pids(os.getpid())
    print("interrupted ok")
""" % dict(kind=kind), signal_after=("started", signal.SIGINT), timeout=60)
    assert process.returncode == 0, process.err[-3000:]
    assert process.out.strip().endswith("interrupted ok")
    assert "Traceback" not in process.err and "KeyboardInterrupt" not in process.err, \
        process.err[-3000:]


START_METHODS = ["fork", "spawn"] if not PY2 else ["default"]


@pytest.mark.parametrize("method", START_METHODS)
def test_workers_end_when_the_parent_is_killed_while_they_send(method):
    # Before: workers blocked writing a large result lived on for ever, adopted by init.
    process = run_child("""
import multiprocessing
context = None if %(method)r == "default" else multiprocessing.get_context(%(method)r)
engine = Processes(2, context).start()
print(" ".join(str(worker.process.pid) for worker in engine._pool))
sys.stdout.flush()

def stuck(done, total):
    # The parent stops reading at its first result, then dies: the workers are left
    # writing the next ones.
    time.sleep(1.5)
    print(time.time())
    sys.stdout.flush()
    os.kill(os.getpid(), signal.SIGKILL)

map_patches(hostile.big, tiles_of(8), engine=engine, chunksize=1, progress=stuck)
""" % dict(method=method), timeout=30)
    # The workers share the child's output pipes, so the child's end is seen once they have
    # ended too (or at the timeout, which fails).
    ended = time.time()
    assert process.returncode == -signal.SIGKILL, process.err[-3000:]
    pids, killed = process.out.split("\n")[:2]
    assert len(pids.split()) == 2
    assert ended - float(killed) < 2.5


def test_ctrl_c_at_every_step_of_a_threads_map_leaves_no_thread():
    # Ctrl-C is delivered at each step of the calling thread in turn, through a map and the
    # engine's close, the threading and queue modules' steps included. Before: Ctrl-C right
    # after a thread started left it unrecorded, to take another's stop and leave that one
    # waiting for ever; on 2.7, Ctrl-C inside a Queue's method left its lock held, and close()
    # hung on it. After each Ctrl-C the engine closes, ends all its threads and serves again.
    expect_ok("""
def engine_threads():
    # Running ones: Ctrl-C inside Thread.start() may leave one listed that never ran.
    return [t for t in threading.enumerate() if t.name == "tembrix-map" and t.is_alive()]

def steps_until(stop_at):
    # A trace of the calling thread's lines that sends Ctrl-C at line `stop_at`; None
    # counts them only.
    seen = [0]

    def trace(frame, event, arg):
        if event == "line":
            seen[0] += 1
            if seen[0] == stop_at:
                os.kill(os.getpid(), signal.SIGINT)
        return trace
    return trace, seen

def one_map(engine, trace=None):
    tiles = tiles_of(6)
    sys.settrace(trace)
    try:
        results = map_patches(functools.partial(hostile.tagged, "t"), tiles, engine=engine,
                              chunksize=1)
        engine.close()
    finally:
        sys.settrace(None)
    return tiles, results

engine = Threads(3)
trace, seen = steps_until(None)
one_map(engine, trace)
steps = seen[0]
assert steps > 50, steps
interrupted = 0
for stop_at in range(1, steps + 20):
    engine = Threads(3)
    try:
        one_map(engine, steps_until(stop_at)[0])
    except KeyboardInterrupt:
        interrupted += 1
    engine.close()
    deadline = time.time() + 5
    while engine_threads() and time.time() < deadline:
        time.sleep(0.01)
    assert not engine_threads(), (stop_at, engine_threads())
    tiles, results = one_map(engine)
    assert [r.values for r in results] == [("t", t.values) for t in tiles], stop_at
assert interrupted > steps // 2, (interrupted, steps)
print("ok")
""", timeout=240)


@pytest.mark.parametrize("method", START_METHODS)
def test_ctrl_c_while_workers_start_leaves_them_silent(method):
    # Workers are started over and over until Ctrl-C: it strikes some as they start, before
    # they could ignore it. Before: such a worker printed a KeyboardInterrupt traceback (from
    # multiprocessing's start-up, or after the fork), and one whose parent then went printed
    # an EOFError from its reading of the connection.
    for _ in range(3):
        process = run_child("""
import itertools, multiprocessing
from test_parallel_hostile import worker_pids
context = None if %(method)r == "default" else multiprocessing.get_context(%(method)r)
engine = None
try:
    for round in itertools.count():
        engine = Processes(4, context)
        if round == 1:
            print("starting")
            sys.stdout.flush()
        engine.start().close()
except KeyboardInterrupt:
    if engine is not None:
        engine.close()
    deadline = time.time() + 5
    while worker_pids(os.getpid()) and time.time() < deadline:
        time.sleep(0.05)
    assert worker_pids(os.getpid()) == [], worker_pids(os.getpid())
    print("interrupted ok")
""" % dict(method=method), signal_after=("starting", signal.SIGINT), timeout=60)
        assert process.returncode == 0 and process.out.strip().endswith("interrupted ok"), \
            process.err[-3000:]
        assert process.err == "", process.err[-3000:]


@pytest.mark.parametrize("method", START_METHODS)
def test_workers_of_a_parent_gone_without_closing_end_silently(method):
    # Before: each worker printed "Process Process-N:" and an EOFError traceback.
    process = run_child("""
import multiprocessing
context = None if %(method)r == "default" else multiprocessing.get_context(%(method)r)
engine = Processes(2, context)
map_patches(hostile.slow, tiles_of(2), engine=engine)
sys.stdout.flush()
os._exit(0)
""" % dict(method=method), timeout=30)
    # The workers share the child's stderr: it is read to its end once they have ended.
    assert process.returncode == 0 and process.err == "", process.err[-3000:]
