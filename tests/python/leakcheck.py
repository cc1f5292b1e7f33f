"""Measuring reference leaks: the interpreter's count of allocated blocks around many calls."""
import gc
import sys

HAS_BLOCK_COUNT = hasattr(sys, "getallocatedblocks")


def block_growth(step, runs, per_run, warm_up):
    """How many allocated blocks each of `runs` runs of `per_run` steps left behind."""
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


def assert_no_leak(deltas, per_run):
    """A leak on a path that every step takes leaves at least one block per step in every run;
    the interpreter's free lists and caches move single runs by up to a few hundred blocks, so
    a leak is growth of a quarter block per step or more in every run."""
    assert min(deltas) < per_run // 4, deltas

