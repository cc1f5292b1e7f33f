"""Building and pickling patch trees, against what a user would write without tembrix.core.

Each row times our call and its peer within one run and prints the ratio ours/peer (lower is
better) next to the goal for that row. The peers are a plain-Python patch class, the bare numpy
slice that addSubpatchFromRect wraps, and the same tree pickled as plain dicts. The results of
both sides are compared before anything is timed; a mismatch exits with status 1. A missed goal
is only reported.

    PYTHONPATH=build/py3 python3 bench/bench_tree.py
"""
from __future__ import print_function, division

import platform
import sys

try:
    import cPickle as pickle  # what a Python 2 user pickles with
except ImportError:
    import pickle

import numpy

from tembrix.core import Patch
from peers import PyPatch, in_turns, report, same_array, time_per_call

# Children made per timed call in the addSubpatchFromRect rows; see batch_of_children.
BATCH = 100
BATCH_STEPS = (None,) * BATCH



def batch_of_children(parent, origin, size):
    """A callable that makes BATCH children of `parent`, then empties its list of children.

    Every call appends to the parent's list, so left alone the list would grow by millions and
    the timings would pay for its reallocations and for the memory it holds. Emptying it after
    each batch keeps it short; the cost of emptying (mostly freeing the children, which a bare
    slice pays as each view is dropped) is shared by the BATCH calls and paid by both sides
    alike. Divide the time per call by BATCH.
    """
    add = parent.addSubpatchFromRect
    children = parent.subpatches

    def run():
        for _ in BATCH_STEPS:
            add(origin, size)
        del children[:]
    return run


def batch_of_slices(im, origin, size):
    """A callable that takes BATCH views im[r:r+h, c:c+w], as batch_of_children does."""
    (r, c), (h, w) = origin, size

    def run():
        for _ in BATCH_STEPS:
            im[r:r + h, c:c + w]
    return run


def per_child(fn):
    return lambda: time_per_call(fn) / BATCH


def check_rect_child(cls, im, origin, size):
    """Problems with a child `cls(im).addSubpatchFromRect(origin, size)`, prefixed by cls."""
    (r, c), (h, w) = origin, size
    parent = cls(im)
    child = parent.addSubpatchFromRect(origin, size)
    want_tr = numpy.array([[1, 0, -c], [0, 1, -r], [0, 0, 1]], dtype=numpy.float32)
    view = im[r:r + h, c:c + w]
    problems = []
    if not (same_array(child.im, view) and child.im.strides == view.strides
            and numpy.shares_memory(child.im, im)):
        problems.append("im is not the view im[%d:%d, %d:%d]" % (r, r + h, c, c + w))
    if not same_array(child.tr, want_tr):
        problems.append("tr %r != %r" % (child.tr, want_tr))
    if child.values != [] or child.shapes is not None or child.id != 0 or child.subpatches != []:
        problems.append("values %r, shapes %r, id %r, subpatches %r are not [], None, 0, []"
                        % (child.values, child.shapes, child.id, child.subpatches))
    if child.colorfmt is not parent.colorfmt or child.val_range is not parent.val_range:
        problems.append("colorfmt or val_range not shared with the parent")
    if child.getParent() is not parent or parent.subpatches != [child]:
        problems.append("child not linked under its parent")
    return ["%s: %s" % (cls.__name__, problem) for problem in problems]


def grid_tree(im, count, tile):
    """A root over `im` with `count` tile x tile children, row by row over a grid."""
    root = Patch(im)
    per_row = im.shape[1] // tile
    for i in range(count):
        root.addSubpatchFromRect((tile * (i // per_row), tile * (i % per_row)), (tile, tile))
    return root


def as_dicts(patch):
    """The fields our pickle carries, as nested plain dicts holding the very same objects."""
    return {"im": patch.im, "tr": patch.tr, "values": patch.values, "colorfmt": patch.colorfmt,
            "val_range": patch.val_range, "shapes": patch.shapes,
            "subpatches": [as_dicts(child) for child in patch.subpatches]}


def round_trip(obj):
    return pickle.loads(pickle.dumps(obj, pickle.HIGHEST_PROTOCOL))


def fields_of(node):
    return node if isinstance(node, dict) else as_dicts(node)


def same_tree(got, want, where="root"):
    """Problems found comparing two trees of patches or dicts, field by field."""
    got, want = fields_of(got), fields_of(want)
    problems = []
    for name in ("im", "tr", "val_range"):
        if not same_array(got[name], want[name]):
            problems.append("%s.%s differs" % (where, name))
    for name in ("values", "colorfmt", "shapes"):
        if got[name] != want[name]:
            problems.append("%s.%s: %r != %r" % (where, name, got[name], want[name]))
    if len(got["subpatches"]) != len(want["subpatches"]):
        problems.append("%s has %d children, not %d" % (
            where, len(got["subpatches"]), len(want["subpatches"])))
        return problems
    for i, (g, w) in enumerate(zip(got["subpatches"], want["subpatches"])):
        problems.extend(same_tree(g, w, "%s[%d]" % (where, i)))
    return problems


def check_pickles(tree, dicts):
    ours, peer = round_trip(tree), round_trip(dicts)
    problems = ["ours: %s" % p for p in same_tree(ours, tree)]
    problems += ["peer: %s" % p for p in same_tree(peer, dicts)]
    if not isinstance(ours, Patch) or not all(isinstance(c, Patch) for c in ours.subpatches):
        problems.append("ours: loaded tree is not made of Patch objects")
    return problems


def main():
    rng = numpy.random.RandomState(7)
    im = rng.randint(0, 256, size=(256, 256, 3)).astype(numpy.uint8)
    origin, size = (40, 72), (8, 8)
    count, tile = 1000, 8
    tree = grid_tree(im, count, tile)
    dicts = as_dicts(tree)
    ours_parent, peer_parent = Patch(im), PyPatch(im)

    # A ratio close to 1: the two sides are timed in turns.
    pickle_ours, pickle_peer = in_turns(lambda: round_trip(tree), lambda: round_trip(dicts))
    rows = [
        ("addSubpatchFromRect vs PyPatch", 1 / 3.0,
         per_child(batch_of_children(ours_parent, origin, size)),
         per_child(batch_of_children(peer_parent, origin, size)),
         lambda: check_rect_child(Patch, im, origin, size)
         + check_rect_child(PyPatch, im, origin, size)),
        ("addSubpatchFromRect vs im[r:r+h, c:c+w]", 4.0,
         per_child(batch_of_children(ours_parent, origin, size)),
         per_child(batch_of_slices(im, origin, size)),
         lambda: check_rect_child(Patch, im, origin, size)),
        ("pickle %d-child tree vs dicts" % count, 1.0, pickle_ours, pickle_peer,
         lambda: check_pickles(tree, dicts)),
    ]

    print("tembrix.core patch trees vs plain Python (ratio = ours / peer, lower is better)")
    print("python %s (%s), numpy %s, pickle protocol %d" % (
        platform.python_version(), sys.executable, numpy.__version__, pickle.HIGHEST_PROTOCOL))

    return report(rows)


if __name__ == "__main__":
    sys.exit(main())
