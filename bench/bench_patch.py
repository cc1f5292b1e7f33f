"""Patch against the plain-Python class a user would write without tembrix.core.

Each row times our call and the same call on PyPatch within one run and prints the ratio
ours/peer (lower is better) next to the goal for that row. The results of both sides are
compared before anything is timed; a mismatch exits with status 1. A missed goal is only
reported.

    PYTHONPATH=build/py3 python3 bench/bench_patch.py
"""
from __future__ import print_function, division

import platform
import sys

import numpy

from tembrix.core import Patch
from peers import PyPatch, report, same_array, timed



def translation(tx, ty):
    m = numpy.eye(3, dtype=numpy.float32)
    m[0, 2] = tx
    m[1, 2] = ty
    return m


def make_chain(cls, im, depth):
    """A chain of `depth` patches, each translated from its parent; returns (root, leaf).

    Children hold their parents only weakly, so the caller keeps the root alive.
    """
    root = node = cls(im, tr=translation(1, -0.5))
    for level in range(1, depth):
        node = node.addSubpatch(cls(im, tr=translation(level + 1, -0.5 * (level + 1))))
    return root, node


def check_new_patch(im):
    ours, peer = Patch(im), PyPatch(im)
    problems = []
    if ours.im is not im:
        problems.append("im is not the image passed in")
    for name in ("tr", "val_range"):
        if not same_array(getattr(ours, name), getattr(peer, name)):
            problems.append("%s: %r != %r" % (name, getattr(ours, name), getattr(peer, name)))
    for name in ("subpatches", "values", "colorfmt", "shapes"):
        if getattr(ours, name) != getattr(peer, name):
            problems.append("%s: %r != %r" % (name, getattr(ours, name), getattr(peer, name)))
    return problems


def check_chain(ours, peer, depth):
    problems = []
    got, want = ours.getGlobalTransform(), peer.getGlobalTransform()
    if not same_array(got, want):
        problems.append("global transform:\n%r\n!= peer's\n%r" % (got, want))
    total = depth * (depth + 1) / 2
    if not numpy.array_equal(want, translation(total, -0.5 * total)):
        problems.append("peer's chain does not add up its translations: %r" % (want,))
    return problems


def main():
    im = numpy.zeros((64, 64, 3), dtype=numpy.uint8)
    depth = 10
    # The roots are kept: children hold their parents only weakly.
    ours_root, ours_leaf = make_chain(Patch, im, depth)
    peer_root, peer_leaf = make_chain(PyPatch, im, depth)

    rows = [
        ("Patch(im), 64x64x3 uint8", 1 / 3.0,
         timed(lambda: Patch(im)), timed(lambda: PyPatch(im)),
         lambda: check_new_patch(im)),
        ("getGlobalTransform(), %d-deep chain" % depth, 1 / 1.5,
         timed(ours_leaf.getGlobalTransform), timed(peer_leaf.getGlobalTransform),
         lambda: check_chain(ours_leaf, peer_leaf, depth)),
    ]

    print("tembrix.core Patch vs plain-Python PyPatch (ratio = ours / peer, lower is better)")
    print("python %s (%s), numpy %s" % (platform.python_version(), sys.executable,
                                         numpy.__version__))

    return report(rows)


if __name__ == "__main__":
    sys.exit(main())
