"""The leak harness: every public function and method of the module, called many times with
typical arguments and with arguments that take each error path, and whole sequences (a tree
built and dropped, a tile's trip to a worker and back): the interpreter's allocated-block count
and the reference counts of the arguments must stay flat. All the calls are listed in CASES."""
import os
import pickle
import sys

import numpy
import pytest

import tembrix.core as core
from tembrix.core import Patch, Stage
from conftest import run_python, translation
from leakcheck import HAS_BLOCK_COUNT, assert_no_leak, block_growth

pytestmark = pytest.mark.skipif(not HAS_BLOCK_COUNT,
                                reason="needs sys.getallocatedblocks (Python 3)")

RGB = numpy.random.RandomState(1).randint(0, 256, (6, 40, 3)).astype(numpy.uint8)
FLOATS = RGB.astype(numpy.float32)
RECORD = core.datum_serialize(RGB, label=4)
PACKED = core.datum_serialize(RGB, compression_level=1)
FLOAT_RECORD = core.datum_serialize(FLOATS, label=4)
# One float_data field turned into another field of the same size: read twice, then refused.
OTHER_FIELD = FLOAT_RECORD[:-400] + b"\x4d" + FLOAT_RECORD[-399:]
CLASSES = [[[[0, 0, 0], [127, 255, 255]], [[200, 0, 0], [255, 50, 50]]], [[[0, 0, 0], [9, 9, 9]]]]
MASK = numpy.ones((6, 40), dtype=numpy.uint8)
BLOB = numpy.ones((9, 11), dtype=numpy.uint8)
CPUS = core.process_getaffinity()
TR = translation(-1, -2)


class Raising(object):
    def __eq__(self, other):
        raise ZeroDivisionError


class Feeding(Stage):
    def feed(self, *lists):
        return list(lists)


class FeedRaising(Stage):
    def feed(self, *lists):
        raise ZeroDivisionError


class Splitter(Stage):
    """A stage of its own making whose feed cuts its items into groups."""
    def __init__(self, stage_def):
        Stage.__init__(self, stage_def)
        self.seen = 0

    def feed(self, items):
        self.seen += 1
        return self.multithreading_group(items)


def tree():
    """A root with a tile, a cycle candidate and a child whose link its parent forgot."""
    root = Patch(RGB)
    tile = root.addSubpatchFromRect((1, 2), (3, 4))
    lost = tile.addSubpatchWithShapes(None)
    del tile.subpatches[:]
    return root, tile, lost


ROOT, TILE, LOST = tree()
BROKEN = Patch(RGB)
del BROKEN.shapes
TRLESS = Patch(RGB)
del TRLESS.tr   # our own error path (numpy 2.5's product leaks a block on a failing multiply)
SENT = Patch(RGB)
SENT._prepareForPickleParent()
MARKED = Patch(RGB, parent_ptr=id(ROOT))
COMPARING = Patch(RGB)
COMPARING_CHILD = COMPARING.addSubpatch(Patch(RGB))
COMPARING.subpatches.insert(0, Raising())
SHIFTED = Patch(RGB)
SHIFTED_CHILD = SHIFTED.addSubpatch(Patch(RGB))


class Shifting(object):
    """Equal to anything, and shifts the list it is compared in."""
    def __eq__(self, other):
        SHIFTED.subpatches.insert(0, None)
        return True


SHIFTED.subpatches.insert(0, Shifting())
STAGE = Feeding({"name": "s", "multithreading": 1.0})
SPLITTER = Splitter({"name": "split", "multithreading": 1.0})
RAISING_STAGE = FeedRaising({"name": "r"})
STATE = ROOT.__dict__
ITEMS = list(range(9))


def remove_while_the_list_shifts():
    try:
        SHIFTED_CHILD.remove()
    except RuntimeError:
        del SHIFTED.subpatches[0]
        return
    raise AssertionError("removed")


def open_and_close_a_trip():
    sent = Patch(RGB)
    sent._prepareForPickleParent()
    sent._restoreFromPickle()
    Patch(RGB)._prepareForPickleParent()  # and one that ends with its patch


def restore_returned():
    returned = pickle.loads(pickle.dumps(Patch(RGB, parent_ptr=SENT.__reduce__()[1][7])))
    returned._restoreFromPickle()
    returned.remove()


def build_and_drop_a_tree():
    root = Patch(RGB)
    child = root.addSubpatch(Patch(RGB, tr=TR, values=[1], parent_ptr=3))
    leaf = child.addSubpatch(Patch(RGB, tr=TR))
    leaf.getGlobalTransform()
    leaf.getTransformTo(root)
    leaf.getRoot()
    leaf.__dict__ = child.__dict__
    trless = Patch(RGB)
    del trless.tr  # a member deleted; its error path is "transform no tr" below
    leaf.remove()


def send_a_tile_and_take_its_result_back():
    root = Patch(RGB)
    tile = root.addSubpatchFromRect((1, 1), (2, 2))
    tile.addSubpatchWithShapes([1])
    tile.addSubpatchWithValues(values=[2])
    tile._prepareForPickleParent()
    received = pickle.loads(pickle.dumps(tile, pickle.HIGHEST_PROTOCOL))
    result = received.addSubpatchFromRect((0, 0), (1, 1))
    result._prepareForPickleChild()
    returned = pickle.loads(pickle.dumps(result, pickle.HIGHEST_PROTOCOL))
    returned._restoreFromPickle()


# (name, function, args, kwargs, the error expected or None)
CASES = [
    # Datum codec.
    ("serialize", core.datum_serialize, (RGB,), {"label": 3}, None),
    ("serialize float planar", core.datum_serialize, (FLOATS.transpose(2, 0, 1),),
     {"packed": False}, None),
    ("serialize compressed", core.datum_serialize, (RGB[:, :, 0],), {"compression_level": 1},
     None),
    ("serialize strided", core.datum_serialize, (RGB[::-1, ::2],), {"label": 7}, None),
    ("serialize float", core.datum_serialize, (FLOATS,), {"label": 7}, None),
    ("serialize dtype", core.datum_serialize, (RGB.astype(numpy.int16),), {}, ValueError),
    ("serialize ndim", core.datum_serialize, (RGB[0, 0],), {}, ValueError),
    ("serialize 2-D planar", core.datum_serialize, (RGB[:, :, 0],), {"packed": False},
     ValueError),
    ("serialize not array", core.datum_serialize, ([1, 2],), {}, TypeError),
    ("serialize label", core.datum_serialize, (RGB, "3"), {}, TypeError),
    ("serialize level", core.datum_serialize, (RGB, None, 10), {}, Exception),
    ("serialize negative level", core.datum_serialize, (RGB, None, -1), {}, Exception),
    ("serialize arguments", core.datum_serialize, (), {"bogus": 1}, TypeError),
    ("deserialize", core.datum_deserialize, (RECORD,), {}, None),
    ("deserialize compressed planar", core.datum_deserialize, (PACKED, False), {}, None),
    ("deserialize bytearray", core.datum_deserialize, (bytearray(RECORD),), {}, None),
    ("deserialize float", core.datum_deserialize, (FLOAT_RECORD,), {}, None),
    ("deserialize float, a key of another field", core.datum_deserialize, (OTHER_FIELD,), {},
     ValueError),
    ("deserialize short", core.datum_deserialize, (RECORD[:40],), {}, ValueError),
    ("deserialize data short of the dimensions", core.datum_deserialize,
     (b"\x08\x01\x10\x01\x18\x05\x22\x02ab",), {}, ValueError),
    ("deserialize garbage", core.datum_deserialize, (b"\x0f\xff",), {}, ValueError),
    ("deserialize str", core.datum_deserialize, (u"text",), {}, TypeError),
    ("deserialize int", core.datum_deserialize, (5,), {}, TypeError),
    ("deserialize arguments", core.datum_deserialize, (), {}, TypeError),
    # Scheduling (process_rt_enable runs in a child process: see the test below).
    ("getaffinity", core.process_getaffinity, (), {}, None),
    ("setaffinity same", core.process_setaffinity, (CPUS,), {}, None),
    ("setaffinity empty", core.process_setaffinity, ([],), {}, None),
    ("setaffinity not iterable", core.process_setaffinity, (3,), {}, TypeError),
    ("setaffinity bad item", core.process_setaffinity, ([0, "1"],), {}, TypeError),
    ("rt_enable arguments", core.process_rt_enable, (1,), {}, TypeError),
    # Image analysis.
    ("bgr2hsi", core.color_bgr2hsi, (RGB,), {}, None),
    ("bgr2hsi strided", core.color_bgr2hsi, (RGB[::-1, ::2, ::-1],), {}, None),
    ("bgr2hsi channels", core.color_bgr2hsi, (RGB[:, :, :2],), {}, RuntimeError),
    ("bgr2hsi dtype", core.color_bgr2hsi, (FLOATS,), {}, RuntimeError),
    ("bgr2hsi not array", core.color_bgr2hsi, ([1],), {}, TypeError),
    ("classes", core.color_classifier_helper, (RGB, CLASSES), {}, None),
    ("classes masked float", core.color_classifier_helper, (FLOATS, CLASSES, MASK), {}, None),
    ("classes keywords, 2-D image, bounds in an array", core.color_classifier_helper, (),
     {"im": RGB[:, :, 0], "classes": numpy.array(CLASSES[1:]), "bitmask": None}, None),
    ("classes parsing", core.color_classifier_helper, (RGB, [[[[0, 0, 0], ["x", 0, 0]]]]), {},
     RuntimeError),
    ("classes short bound", core.color_classifier_helper, (RGB, [[[[0, 0], [1, 1]]]]), {},
     RuntimeError),
    ("classes empty class", core.color_classifier_helper, (RGB, [CLASSES[0], []]), {},
     RuntimeError),
    ("classes image dtype", core.color_classifier_helper, (RGB.astype(numpy.int16), CLASSES), {},
     RuntimeError),
    ("classes mask shape", core.color_classifier_helper, (RGB, CLASSES, MASK[:, :5]), {},
     RuntimeError),
    ("classes mask dtype", core.color_classifier_helper, (RGB, CLASSES, FLOATS[:, :, 0]), {},
     RuntimeError),
    ("classes arguments", core.color_classifier_helper, (RGB,), {}, RuntimeError),
    ("classes not array", core.color_classifier_helper, ([[1]], CLASSES), {}, TypeError),
    ("minradius", core.get_mask_minradius, (BLOB, (5, 4), 0.3), {}, None),
    ("minradius row outside", core.get_mask_minradius, (BLOB, (5, 40), 0.3), {}, ValueError),
    ("minradius mask", core.get_mask_minradius, (BLOB[0], (5, 0), 0.3), {}, ValueError),
    ("minradius arguments", core.get_mask_minradius, (BLOB, (5,), 0.3), {}, TypeError),
    ("maxradius", core.get_mask_maxradius_ortho, (BLOB, (5, 4), 1.2), {}, None),
    ("maxradius keywords", core.get_mask_maxradius_ortho, (),
     {"mask": BLOB, "center": (5, 4), "theta": 1.2}, None),
    ("maxradius arguments", core.get_mask_maxradius_ortho, (BLOB, (5,), 0.3), {}, TypeError),
    ("maxradius dtype", core.get_mask_maxradius_ortho, (BLOB.astype(numpy.int32), (5, 4), 0.0),
     {}, ValueError),
    # Patch: construction, members, the __dict__ pair.
    ("Patch", Patch, (RGB,), {}, None),
    ("Patch all arguments", Patch, (RGB, [], [1], ROOT.tr, 2, ROOT.val_range, [], 7), {}, None),
    ("Patch pickled form links", lambda: Patch(RGB, [Patch(RGB)], [], ROOT.tr, 2, None, [], 0),
     (), {}, None),
    ("Patch no range", Patch, ([1],), {}, TypeError),
    ("Patch arguments", Patch, (), {"parent_ptr": "x"}, TypeError),
    ("members", lambda p: (p.im, p.tr, setattr(p, "values", [1]), setattr(p, "id", 3)),
     (TILE,), {}, None),
    ("dict get", getattr, (ROOT, "__dict__"), {}, None),
    ("dict set", setattr, (LOST, "__dict__", STATE), {}, None),
    ("dict set refused", setattr, (LOST, "__dict__", {"im": RGB}), {}, KeyError),
    ("dict set id", setattr, (LOST, "__dict__", dict(STATE, id="x")), {}, TypeError),
    # Patch: transforms and links.
    ("global transform", TILE.getGlobalTransform, (), {}, None),
    ("transform to", TILE.getTransformTo, (ROOT,), {}, None),
    ("transform no tr", TRLESS.getGlobalTransform, (), {}, AttributeError),
    ("parent and root", lambda p: (p.getParent(), p.getRoot()), (TILE,), {}, None),
    ("add subpatch", ROOT.addSubpatch, (TILE,), {}, None),
    ("add subpatch cycle", TILE.addSubpatch, (ROOT,), {}, ValueError),
    ("add subpatch type", ROOT.addSubpatch, (5,), {}, TypeError),
    ("remove not listed", LOST.remove, (), {}, ValueError),
    ("remove comparison", COMPARING_CHILD.remove, (), {}, ZeroDivisionError),
    ("remove root", ROOT.remove, (), {}, None),
    ("remove while the list shifts", remove_while_the_list_shifts, (), {}, None),
    ("tree built and dropped", build_and_drop_a_tree, (), {}, None),
    # Patch: child makers (the children are dropped at once).
    ("child from rect", lambda p: p.addSubpatchFromRect((0, 1), (2, 3)).remove(), (ROOT,), {},
     None),
    ("child from rect size", ROOT.addSubpatchFromRect, ((0, 1), (2,)), {}, ValueError),
    ("child from rect type", ROOT.addSubpatchFromRect, ((0, "1"), (2, 2)), {}, TypeError),
    ("child from rect overflow", ROOT.addSubpatchFromRect, ((1, 2 ** 62), (1, 2 ** 62)), {},
     OverflowError),
    ("child from rect of an image that is no array",
     lambda: Patch([1], val_range=None).addSubpatchFromRect((0, 0), (1, 1)), (), {}, TypeError),
    ("child with values", lambda p, v: p.addSubpatchWithValues(v).remove(), (ROOT, [1]), {},
     None),
    ("child with shapes", lambda p, s: p.addSubpatchWithShapes(s).remove(), (ROOT, [2]), {},
     None),
    # Patch: pickling.
    ("reduce", ROOT.__reduce__, (), {}, None),
    ("reduce deleted member", BROKEN.__reduce__, (), {}, AttributeError),
    ("pickle round trip", lambda p: pickle.loads(pickle.dumps(p, 2)), (ROOT,), {}, None),
    ("marks", lambda p: (p._prepareForPickleParent(), p._prepareForPickleChild()), (TILE,), {},
     None),
    ("restore forged", MARKED._restoreFromPickle, (), {}, None),
    ("restore forged, a new patch each time",
     lambda: Patch(RGB, parent_ptr=id(ROOT))._restoreFromPickle(), (), {}, None),
    ("restore returned", restore_returned, (), {}, None),
    ("trips opened and closed", open_and_close_a_trip, (), {}, None),
    ("a tile's trip to a worker and back", send_a_tile_and_take_its_result_back, (), {}, None),
    # Stage.
    ("Stage", Feeding, ({"name": "s", "multithreading": 0.5}, 0.25), {}, None),
    ("Stage no name", Stage, ({},), {}, KeyError),
    ("Stage not dict", Stage, ([],), {}, TypeError),
    ("Stage level", Stage, ({"name": "s", "multithreading": "x"},), {}, TypeError),
    ("call", STAGE, ((ITEMS, ITEMS),), {}, None),
    ("call keyword", STAGE, (), {"args": (ITEMS,)}, None),
    ("call not tuple", STAGE, (ITEMS,), {}, TypeError),
    ("call too many", STAGE, ((ITEMS,), (ITEMS,)), {}, TypeError),
    ("call feed raises", RAISING_STAGE, ((ITEMS,),), {}, ZeroDivisionError),
    ("call, the feed cutting groups", SPLITTER, ((ITEMS,),), {}, None),
    ("groups", STAGE.multithreading_group, (ITEMS,), {}, None),
    ("groups iterator", lambda s: s.multithreading_group(iter(ITEMS)), (STAGE,), {}, None),
    ("groups not iterable", STAGE.multithreading_group, (5,), {}, TypeError),
]


def step_of(function, args, kwargs, error):
    def step():
        if error is None:
            function(*args, **kwargs)
            return
        try:
            function(*args, **kwargs)
        except error:
            return
        raise AssertionError("did not raise %s" % error.__name__)
    return step


# Numbers, strings and None are shared all over the interpreter: their counts move anyway.
SHARED = (int, float, str, bytes, type(None))


@pytest.mark.parametrize("name, function, args, kwargs, error", CASES,
                         ids=[case[0] for case in CASES])
def test_no_leak(name, function, args, kwargs, error):
    tracked = [obj for obj in list(args) + list(kwargs.values()) if not isinstance(obj, SHARED)]
    step = step_of(function, args, kwargs, error)
    step()
    references = [sys.getrefcount(obj) for obj in tracked]
    assert_no_leak(block_growth(step, runs=3, per_run=400, warm_up=100), 400)
    assert [sys.getrefcount(obj) for obj in tracked] == references


def test_the_default_feed_does_not_leak():
    # It writes a warning to descriptor 2 at every call: send that elsewhere meanwhile.
    saved = os.dup(2)
    quiet = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(quiet, 2)
        stage = Stage({"name": "base"})
        deltas = block_growth(lambda: stage(([1],)), runs=3, per_run=400, warm_up=100)
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(quiet)
    assert_no_leak(deltas, 400)


def test_rt_enable_does_not_leak():
    # Where it succeeds it changes the scheduling of its process: run it in a child.
    process = run_python("""
        import tembrix.core as core
        from leakcheck import block_growth
        print(min(block_growth(core.process_rt_enable, runs=3, per_run=400, warm_up=100)))
    """)
    assert process.returncode == 0, process.err
    assert int(process.out) < 100
