"""No reference leaks: building and dropping many small trees, through success and error
paths, leaves the interpreter's count of allocated blocks flat."""
import gc
import sys

import numpy
import pytest

from tembrix.core import Patch
from conftest import translation

pytestmark = pytest.mark.skipif(not hasattr(sys, "getallocatedblocks"),
                                reason="needs sys.getallocatedblocks (Python 3)")

IMAGE = numpy.zeros((4, 4, 3), dtype=numpy.uint8)
TR = translation(-1, -2)
STATE = Patch(IMAGE).__dict__


def expect(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError("%s did not raise %s" % (call, error))


def build_and_drop_one_tree():
    root = Patch(IMAGE)
    child = root.addSubpatch(Patch(IMAGE, tr=TR, values=[1], parent_ptr=3))
    leaf = child.addSubpatch(Patch(IMAGE, tr=TR))
    leaf.getGlobalTransform()
    leaf.getTransformTo(root)
    leaf.getRoot()
    leaf.__dict__ = child.__dict__
    # Error paths: each must release everything it took.
    expect(ValueError, leaf.addSubpatch, root)
    expect(TypeError, root.addSubpatch, 5)
    expect(KeyError, setattr, leaf, "__dict__", {"im": IMAGE})
    expect(TypeError, setattr, leaf, "__dict__", dict(STATE, id="x"))
    expect(TypeError, Patch, [1, 2])
    expect(TypeError, Patch(IMAGE, tr="x").getGlobalTransform)
    leaf.remove()


def allocated_blocks_after(rounds):
    for _ in range(rounds):
        build_and_drop_one_tree()
    gc.collect()
    return sys.getallocatedblocks()


def test_100000_trees_leave_the_allocated_block_count_flat():
    allocated_blocks_after(2000)  # warm up caches of the interpreter and numpy
    runs = 4
    counts = [allocated_blocks_after(0)]
    for _ in range(runs):
        counts.append(allocated_blocks_after(100000 // runs))
    deltas = [after - before for before, after in zip(counts, counts[1:])]
    # A leak on any path grows the count by at least one block per tree, 25,000 per run; the
    # measurement itself keeps a block or so (the stored count).
    assert max(deltas) <= 8, deltas
