"""Patches travelling by pickle, and the marks that bring them back under the right parent."""
import copy
import gc
import multiprocessing
import pickle
import sys
import time

import numpy
import pytest

from tembrix.core import Patch
from conftest import run_python

PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))
FORK = multiprocessing.get_context("fork") if sys.version_info[0] > 2 else multiprocessing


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
    # The loaded tree is linked as the pickled one was.
    assert tile.getParent() is loaded and len(tile.subpatches) == 1
    assert tile.subpatches[0].getParent() is tile and tile.subpatches[0].getRoot() is loaded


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
    assert deep.subpatches[0].getParent() is deep


def test_a_returned_patch_comes_back_under_the_marked_one(image):
    sent = Patch(image)
    sent._prepareForPickleParent()
    assert mark_of(sent) != 0
    copy_in_worker = round_trip(sent)
    sent._prepareForPickleParent()  # marked again while its trip is open: the same trip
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


def sent_tile_and_late_result(root, origin):
    """Marks a tile of `root`; a worker's result of it, pickled, not yet restored."""
    tile = root.addSubpatchFromRect(origin, (2, 2))
    tile._prepareForPickleParent()
    received = round_trip(tile)
    result = received.addSubpatchWithValues({"from": origin})
    result._prepareForPickleChild()
    assert mark_of(result) == mark_of(tile)
    return tile, pickle.dumps(result)


@pytest.mark.parametrize("end_of_trip", ["tile dropped", "trip closed", "tile initialised again"])
def test_a_result_of_an_ended_trip_only_loses_its_mark(image, end_of_trip):
    root = Patch(image)
    tile, late = sent_tile_and_late_result(root, (0, 0))
    first_mark = mark_of(tile)
    if end_of_trip == "tile dropped":
        address = id(tile)
        tile.remove()
        del tile
        gc.collect()
        # Sooner or later a new patch is made where the dropped one was (unless the allocator
        # never reuses memory, as under the sanitizer): a mark must not follow it there.
        tiles = []
        while len(tiles) < 100000 and (not tiles or id(tiles[-1]) != address):
            tiles.append(root.addSubpatchWithShapes(None))
    elif end_of_trip == "trip closed":
        tile._restoreFromPickle()   # the parent side is done with the trip
        tiles = [tile]
    else:
        tile.__init__(tile.im)      # a patch made anew has no trip
        assert mark_of(tile) == 0
        tiles = [tile]
    for each in tiles:
        each._prepareForPickleParent()
    assert first_mark not in [mark_of(each) for each in tiles]  # a mark is never reused
    back = pickle.loads(late)
    back._restoreFromPickle()
    assert back.getParent() is None and mark_of(back) == 0
    assert all(each.subpatches == [] for each in tiles)


def test_a_worker_sees_its_tile_above_the_loaded_children(image):
    photo = numpy.zeros((100, 100, 3), dtype=numpy.uint8)
    root = Patch(photo)
    tile = root.addSubpatchFromRect((40, 40), (50, 50))
    tile.addSubpatchFromRect((10, 10), (20, 20))
    tile._prepareForPickleParent()
    received = round_trip(tile)
    region = received.subpatches[0]
    assert region.getParent() is received and region.getRoot() is received
    detection = region.addSubpatchFromRect((5, 5), (2, 2))
    assert detection.getGlobalTransform()[:2, 2].tolist() == [-55, -55]
    detection._prepareForPickleChild()
    assert mark_of(detection) == mark_of(tile)
    back = round_trip(detection)
    back._restoreFromPickle()
    assert back.getParent() is tile


def restore_here(data):
    back = pickle.loads(data)
    back._restoreFromPickle()
    return back.getParent() is not None


def test_trips_belong_to_the_process_that_opened_them(image):
    tile = Patch(image)
    tile._prepareForPickleParent()
    received = round_trip(tile)
    result = received.addSubpatchWithShapes(None)
    result._prepareForPickleChild()
    data = pickle.dumps(result)
    # A forked child has a copy of the tile at the same address, but not its trip.
    pool = FORK.Pool(1)
    try:
        assert pool.apply(restore_here, (data,)) is False
    finally:
        pool.close()
        pool.join()
    assert restore_here(data) and tile.subpatches[0].getParent() is tile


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
    pool = FORK.Pool(2)
    try:
        returned = pool.map(cut_tiles, sent)
    finally:
        pool.close()
        pool.join()
    for patch, results in zip(sent, returned):
        for result in results:
            result._restoreFromPickle()
            assert result.getRoot() is root
        # The tiles come under the sent patch; the inner one comes back under its tile, as
        # the worker made it.
        tiles, inner = results[:2], results[2]
        assert patch.subpatches == tiles and all(t.getParent() is patch for t in tiles)
        assert inner.getParent() is tiles[1] and tiles[1].subpatches == [inner]
        patch._restoreFromPickle()
    # Transforms chain from the returned children to the photograph's grid.
    tile = sent[1].subpatches[1]   # origin (2, 1) inside sent[1] at (1, 4)
    assert numpy.array_equal(tile.getGlobalTransform()[:2, 2], [-5, -3])
    assert numpy.array_equal(tile.im, image[3:5, 5:7])
    inner = tile.subpatches[0]     # origin (1, 1) inside that tile
    assert numpy.array_equal(inner.getGlobalTransform()[:2, 2], [-6, -4])
    assert numpy.array_equal(inner.im, image[4:5, 6:7])
    assert all(mark_of(p) == 0 for p in sent)


def measure(job):
    """Worker side: a result carrying the tile's (frame, index), after `delay` seconds."""
    tile, delay = job
    time.sleep(delay)
    result = tile.addSubpatchWithValues(tile.values)
    result._prepareForPickleChild()
    return result


def test_late_results_of_a_dropped_frame_never_land_under_the_next_frame(image):
    def frame(root, number):
        tiles = [root.addSubpatchFromRect((0, 0), (2, 2)) for _ in range(8)]
        for index, tile in enumerate(tiles):
            tile.values = (number, index)
            tile._prepareForPickleParent()
        return tiles

    pool = FORK.Pool(2)
    try:
        for run in range(3):
            root = Patch(image)
            pending = pool.map_async(measure, [(tile, 0.05) for tile in frame(root, 1)])
            with pytest.raises(multiprocessing.TimeoutError):
                pending.get(timeout=0.01)
            for tile in list(root.subpatches):  # frame 1 is given up and dropped
                tile.remove()
            del tile
            gc.collect()
            second = frame(root, 2)
            results = pending.get() + pool.map(measure, [(tile, 0) for tile in second])
            for result in results:
                result._restoreFromPickle()
            # A late result may come back only under its own tile (should the pool still
            # hold that), never under another.
            parents = [result.getParent() for result in results]
            assert all(parent is None or parent.values == result.values
                       for parent, result in zip(parents, results))
            assert parents[8:] == second
    finally:
        pool.close()
        pool.join()


def test_a_finalizer_that_replaces_a_field_during_reduce_is_harmless():
    # An allocation in __reduce__ may collect garbage whose finalizer replaces the fields it
    # copies; run apart, since a freed field in the tuple crashes the interpreter.
    process = run_python("""
        import gc
        import pickle
        import weakref
        import numpy
        from tembrix.core import Patch
        p = Patch(numpy.arange(1000.0))
        class Node(object):
            pass
        finalizers = []
        def garbage():
            node = Node()
            node.cycle = node
            finalizers.append(weakref.ref(node, lambda ref: setattr(p, 'im', None)))
        gc.collect()
        garbage()
        gc.set_threshold(1)
        reduced = p.__reduce__()
        gc.set_threshold(700)
        im = reduced[1][0]
        assert im is None or im.sum() == 499500.0
        assert pickle.loads(pickle.dumps(p)).im is None
        print('survived')
    """)
    assert process.returncode == 0, process.err
    assert process.out.strip() == "survived"


def test_reduce_of_a_patch_with_a_deleted_member_raises(image):
    patch = Patch(image)
    del patch.shapes
    with pytest.raises(AttributeError):
        pickle.dumps(patch)
