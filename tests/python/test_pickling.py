"""Patches travelling by pickle, and the marks that bring them back under the right parent."""
import copy
import gc
import multiprocessing
import pickle
import sys

import numpy
import pytest

from tembrix.core import Patch
from conftest import run_python

PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))


def mark_of(patch):
    return patch.__reduce__()[1][7]


def round_trip(patch, protocol=pickle.HIGHEST_PROTOCOL):
    return pickle.loads(pickle.dumps(patch, protocol))


@pytest.fixture
def tree(image):
    root = Patch(image, values=[1, 2], shapes={"box": (1, 2)}, colorfmt=3)
    root.id = 7
    tile = root.addSubpatchFromRect((1, 2), (3, 4))
    tile.addSubpatchWithValues(numpy.ones(2))
    return root


def test_reduce_carries_the_eight_constructor_arguments(tree):
    kind, arguments = tree.__reduce__()
    assert kind is Patch and len(arguments) == 8
    fields = [tree.im, tree.subpatches, tree.values, tree.tr, tree.colorfmt, tree.val_range,
              tree.shapes]
    assert all(a is b for a, b in zip(arguments, fields))
    assert arguments[7] == 0


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_round_trip_keeps_the_data_and_drops_id_and_links(tree, protocol):
    loaded = round_trip(tree, protocol)
    assert loaded.id == 0 and loaded.getParent() is None
    for name in ["im", "tr", "val_range"]:
        assert numpy.array_equal(getattr(loaded, name), getattr(tree, name)), name
    assert loaded.values == tree.values and loaded.shapes == tree.shapes
    assert loaded.colorfmt == 3
    tile = loaded.subpatches[0]
    assert numpy.array_equal(tile.im, tree.subpatches[0].im)
    assert tile.tr.tobytes() == tree.subpatches[0].tr.tobytes()
    # Children come listed but unlinked: each is a root by its own link.
    assert tile.getParent() is None and len(tile.subpatches) == 1
    assert tile.subpatches[0].getParent() is None


def test_none_fields_stay_none_and_nothing_is_guessed(image):
    loaded = round_trip(Patch(image, None, None, None, None, None, None))
    for name in ["subpatches", "values", "tr", "colorfmt", "val_range", "shapes"]:
        assert getattr(loaded, name) is None


def test_a_child_travels_alone_as_a_root_with_its_subtree(tree):
    tile = tree.subpatches[0]
    loaded = round_trip(tile)
    assert loaded.getParent() is None and len(loaded.subpatches) == 1
    assert tile.getParent() is tree


def test_copies(tree):
    shallow = copy.copy(tree)
    assert shallow is not tree and shallow.im is tree.im
    assert shallow.subpatches is tree.subpatches and shallow.getParent() is None
    deep = copy.deepcopy(tree)
    assert deep.im is not tree.im and numpy.array_equal(deep.im, tree.im)
    assert deep.subpatches[0] is not tree.subpatches[0]
    assert deep.subpatches[0].getParent() is None


def test_a_returned_patch_comes_back_under_the_marked_one(image):
    sent = Patch(image)
    sent._prepareForPickleParent()
    assert mark_of(sent) != 0
    copy_in_worker = round_trip(sent)
    assert mark_of(copy_in_worker) == mark_of(sent)
    copy_in_worker._restoreFromPickle()
    assert sent.subpatches[-1] is copy_in_worker and copy_in_worker.getParent() is sent
    assert mark_of(copy_in_worker) == 0
    # On the sent patch itself the call only clears the mark.
    sent._restoreFromPickle()
    assert mark_of(sent) == 0 and sent.getParent() is None


def test_a_worker_result_goes_under_the_patch_that_was_sent(image):
    sent = Patch(image)
    sent._prepareForPickleParent()
    received = round_trip(sent)
    result = received.addSubpatchFromRect((1, 1), (2, 2))
    assert mark_of(result) == 0
    result._prepareForPickleChild()
    assert mark_of(result) == mark_of(sent)
    returned = round_trip(result)
    returned._restoreFromPickle()
    assert returned.getParent() is sent and sent.subpatches == [returned]
    assert received.subpatches == [result]


def test_prepare_child_takes_the_roots_mark(image):
    root = Patch(image, parent_ptr=0)
    child = root.addSubpatchWithShapes(None)
    child.__init__(image, parent_ptr=11)
    child._prepareForPickleChild()
    assert mark_of(child) == 0
    root._prepareForPickleChild()  # a root keeps its own
    assert mark_of(root) == 0


def test_linked_or_unmarked_patches_only_lose_the_mark(image):
    sent = Patch(image)
    sent._prepareForPickleParent()
    linked = Patch(image).addSubpatch(Patch(image, parent_ptr=mark_of(sent)))
    old_parent = linked.getParent()
    linked._restoreFromPickle()
    assert linked.getParent() is old_parent and mark_of(linked) == 0
    unmarked = Patch(image)
    unmarked._restoreFromPickle()
    assert unmarked.getParent() is None and sent.subpatches == []


def test_a_refused_attach_raises_and_clears_the_mark(image):
    sent = Patch(image)
    sent._prepareForPickleParent()
    returned = Patch(image, parent_ptr=mark_of(sent))
    returned.addSubpatch(sent)  # the named patch now lies below the returned one
    with pytest.raises(ValueError):
        returned._restoreFromPickle()
    assert mark_of(returned) == 0 and sent.getParent() is returned


def test_forged_marks_never_attach():
    # Run apart: a wrong pointer here would crash the interpreter.
    process = run_python("""
        import gc
        import numpy
        from tembrix.core import Patch

        def mark_of(patch):
            return patch.__reduce__()[1][7]

        image = numpy.zeros((2, 2))
        dead = Patch(image)
        dead._prepareForPickleParent()
        dead_address = mark_of(dead)
        del dead
        gc.collect()
        live_object = numpy.zeros(100)
        unmarked = Patch(image)
        forged = [1, 8, 2 ** 47, 2 ** 63 + 8, 2 ** 64 - 8, dead_address, id(live_object),
                  id(unmarked), id(unmarked) + 16]
        for address in forged:
            patch = Patch(image, parent_ptr=address)
            patch._restoreFromPickle()
            assert patch.getParent() is None and mark_of(patch) == 0, address
        assert unmarked.subpatches == []
        print('never attached')
    """)
    assert process.returncode == 0, process.err
    assert process.out.strip() == "never attached"


# --- the whole trip through worker processes --------------------------------------------

def cut_tiles(patch):
    """Worker side: cut two tiles out of the received patch, mark and return them."""
    tiles = [patch.addSubpatchFromRect((0, 0), (2, 3)), patch.addSubpatchFromRect((2, 1), (2, 2))]
    inner = tiles[1].addSubpatchFromRect((1, 1), (1, 1))
    results = tiles + [inner]
    for result in results:
        result._prepareForPickleChild()
    return results


def test_round_trip_through_a_process_pool(image):
    root = Patch(image)
    sent = [root.addSubpatchFromRect((0, 0), (6, 4)), root.addSubpatchFromRect((1, 4), (5, 4))]
    for patch in sent:
        patch._prepareForPickleParent()
    context = multiprocessing.get_context("fork") if sys.version_info[0] > 2 else multiprocessing
    pool = context.Pool(2)
    try:
        returned = pool.map(cut_tiles, sent)
    finally:
        pool.close()
        pool.join()
    for patch, results in zip(sent, returned):
        for result in results:
            result._restoreFromPickle()
            assert result.getParent() is patch and result.getRoot() is root
        assert patch.subpatches == results
        patch._restoreFromPickle()
    # Transforms chain from the returned children to the photograph's grid.
    tile = sent[1].subpatches[1]   # origin (2, 1) inside sent[1] at (1, 4)
    assert numpy.array_equal(tile.getGlobalTransform()[:2, 2], [-5, -3])
    assert numpy.array_equal(tile.im, image[3:5, 5:7])
    inner = sent[1].subpatches[2]  # returned alone: a root by itself, under sent[1] now
    assert numpy.array_equal(inner.getGlobalTransform()[:2, 2], [-5, -2])
    assert all(mark_of(p) == 0 for p in sent)


def test_reduce_of_a_patch_with_a_deleted_member_raises(image):
    patch = Patch(image)
    del patch.shapes
    with pytest.raises(AttributeError):
        pickle.dumps(patch)
