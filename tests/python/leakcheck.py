"""Measuring reference leaks: the interpreter's count of allocated blocks around many calls."""
import gc
import sys

HAS_BLOCK_COUNT = hasattr(sys, "getallocatedblocks")


def expect(error, call, *args, **kwargs):
    """Calls `call` and insists that it raises `error`."""
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError("%r did not raise %s" % (call, error.__name__))


def block_growth(step, runs, per_run, warm_up):
    """How many allocated blocks each of `runs` runs of `per_run` steps left behind.

    A leak on any path of `step` grows the count by at least one block per step; the
    interpreter's own caches and the stored counts move it by a few.
    """
    for _ in range(warm_up):
        step()
    gc.collect()
    counts = [sys.getallocatedblocks()]
    for _ in range(runs):
        for _ in range(per_run):
            step()
        gc.collect()
        counts.append(sys.getallocatedblocks())
    return [after - before for before, after in zip(counts, counts[1:])]


def assert_flat(step, runs=4, per_run=25000, warm_up=2000):
    deltas = block_growth(step, runs, per_run, warm_up)
    assert max(deltas) < per_run // 100, deltas
