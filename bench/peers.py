"""What the benchmarks measure us against: the plain-Python patch class a user would write
without tembrix.core, and the timing and comparison helpers they share. Importing it puts
tests/python on the path: the Python references of the module's functions (references.py) are
the tests' and the benchmarks' both."""
from __future__ import division

import os
import sys
import timeit
import weakref

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests",
                                "python"))

# Value range guessed from the image dtype, as a user would tabulate it.
PY_VAL_RANGES = {
    numpy.dtype(numpy.uint8): (0, 255),
    numpy.dtype(numpy.int8): (-128, 127),
    numpy.dtype(numpy.uint16): (0, 65535),
    numpy.dtype(numpy.int16): (-32768, 32767),
    numpy.dtype(numpy.float32): (0, 1),
    numpy.dtype(numpy.float64): (0, 1),
}


class PyPatch(object):
    def __init__(self, im, subpatches=None, values=None, tr=None, colorfmt=-1, val_range=None,
                 shapes=None):
        self.im = im
        self.subpatches = [] if subpatches is None else subpatches
        self.values = values
        self.tr = numpy.eye(3, dtype=numpy.float32) if tr is None else tr
        self.colorfmt = colorfmt
        if val_range is None:
            lo, hi = PY_VAL_RANGES[im.dtype]
            val_range = numpy.array([lo, hi], dtype=numpy.float32)
        self.val_range = val_range
        self.shapes = shapes
        self.id = 0
        self.parent = None

    def addSubpatch(self, child):
        child.parent = weakref.ref(self)
        self.subpatches.append(child)
        return child

    def addSubpatchFromRect(self, origin, size):
        row, col = origin
        h, w = size
        tr = numpy.eye(3, dtype=numpy.float32)
        tr[0, 2] = -col
        tr[1, 2] = -row
        child = PyPatch(self.im[row:row + h, col:col + w], values=[], tr=tr,
                        colorfmt=self.colorfmt, val_range=self.val_range)
        return self.addSubpatch(child)

    def getParent(self):
        return self.parent() if self.parent is not None else None

    def getGlobalTransform(self):
        m = numpy.eye(3, dtype=numpy.float32)
        p = self
        while p is not None:
            m = numpy.dot(m, p.tr)
            p = p.getParent()
        return m


def time_per_call(fn, repeat=7, target=0.1):
    """Best-of-`repeat` seconds per call, each repeat running about `target` seconds."""
    timer = timeit.Timer(fn)
    number = 1
    while timer.timeit(number) < target / 10:
        number *= 10
    number = max(1, int(number * target / timer.timeit(number)))
    return min(timer.repeat(repeat, number)) / number


def same_array(a, b):
    return (isinstance(a, numpy.ndarray) and isinstance(b, numpy.ndarray)
            and a.dtype == b.dtype and a.shape == b.shape and numpy.array_equal(a, b))


def report(rows):
    """Checks every row, then times it; returns the exit status.

    A row is (name, goal, ours, peer, check): `ours` and `peer` measure seconds per call,
    `check` returns a list of problems found comparing the two sides' results. A mismatch fails
    the run before anything is timed; a ratio above its goal is reported as MISSED. A goal may
    be a callable, asked once the row is timed (a goal set by another measurement), or None for
    a row only reported.
    """
    failed = False
    for name, _, _, _, check in rows:
        for problem in check():
            print("MISMATCH %s: %s" % (name, problem))
            failed = True
    if failed:
        return 1
    width = max(len(row[0]) for row in rows)
    print()
    print("%-*s %12s %12s %8s %8s" % (width, "row", "ours us", "peer us", "ratio", "goal"))
    for name, goal, ours, peer, _ in rows:
        t_ours, t_peer = ours(), peer()
        ratio = t_ours / t_peer
        goal = goal() if callable(goal) else goal
        print("%-*s %12.3f %12.3f %8.3f %8s  %s" % (
            width, name, t_ours * 1e6, t_peer * 1e6, ratio,
            "" if goal is None else "<=%.3f" % goal,
            "" if goal is None else "ok" if ratio <= goal else "MISSED"))
    return 0


def timed(fn):
    """A measurement of `fn`: its best time per call."""
    return lambda: time_per_call(fn)


def in_turns(*fns, **options):
    """Measurements of each of `fns`: its best time per call, the calls taken in turns.

    Each turn runs every function about `target` seconds, `rounds` turns in all. The machine may
    be busy in spells; taking the sides in turns lets a spell fall on all of them instead of on
    whichever was being timed, so ratios close to 1 hold from one run to the next. Everything is
    timed the first time any measurement is asked for.
    """
    rounds, target = options.get("rounds", 9), options.get("target", 0.1)
    timers = [timeit.Timer(fn) for fn in fns]
    best = []

    def measure():
        numbers = []
        for timer in timers:
            number = 1
            while timer.timeit(number) < target / 10:
                number *= 10
            numbers.append(max(1, int(number * target / timer.timeit(number))))
        spent = [[] for _ in timers]
        for _ in range(rounds):
            for timer, number, times in zip(timers, numbers, spent):
                times.append(timer.timeit(number) / number)
        best.extend(min(times) for times in spent)

    def side(i):
        def run():
            if not best:
                measure()
            return best[i]
        return run
    return [side(i) for i in range(len(fns))]
