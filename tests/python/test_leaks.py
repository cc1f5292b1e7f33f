"""No reference leaks: building and dropping many small trees, through success and error
paths, leaves the interpreter's count of allocated blocks flat."""
import pickle

import numpy
import pytest

import tembrix.core as core
from tembrix.core import Patch, Stage
from conftest import translation
from leakcheck import HAS_BLOCK_COUNT, assert_flat, expect

pytestmark = pytest.mark.skipif(not HAS_BLOCK_COUNT,
                                reason="needs sys.getallocatedblocks (Python 3)")

IMAGE = numpy.zeros((4, 4, 3), dtype=numpy.uint8)
TR = translation(-1, -2)
STATE = Patch(IMAGE).__dict__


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
    trless = Patch(IMAGE)
    del trless.tr  # (not a tr numpy refuses: numpy 2.5's product leaks on that path itself)
    expect(AttributeError, trless.getGlobalTransform)
    leaf.remove()


def make_children_and_travel():
    root = Patch(IMAGE)
    tile = root.addSubpatchFromRect((1, 1), (2, 2))
    tile.addSubpatchWithShapes([1])
    tile.addSubpatchWithValues(values=[2])
    tile._prepareForPickleParent()
    received = pickle.loads(pickle.dumps(tile, pickle.HIGHEST_PROTOCOL))
    result = received.addSubpatchFromRect((0, 0), (1, 1))
    result._prepareForPickleChild()
    returned = pickle.loads(pickle.dumps(result, pickle.HIGHEST_PROTOCOL))
    returned._restoreFromPickle()
    Patch(IMAGE, parent_ptr=id(root))._restoreFromPickle()  # forged: only the mark goes
    # Error paths.
    expect(ValueError, tile.addSubpatchFromRect, (1,), (1,))
    expect(TypeError, tile.addSubpatchFromRect, (1, "x"), (1, 1))
    expect(OverflowError, tile.addSubpatchFromRect, (1, 2 ** 62), (1, 2 ** 62))
    expect(TypeError, Patch([1], val_range=None).addSubpatchFromRect, (0, 0), (1, 1))
    detached = Patch(IMAGE, val_range=None)
    del detached.shapes
    expect(AttributeError, detached.__reduce__)


class Splitter(Stage):
    def __init__(self, stage_def):
        Stage.__init__(self, stage_def)
        self.seen = 0

    def feed(self, items):
        self.seen += 1
        return self.multithreading_group(items)


SPLITTER = Splitter({"name": "split", "multithreading": 1.0})
ITEMS = list(range(7))


def call_stages_and_cut_groups():
    SPLITTER((ITEMS,))
    SPLITTER(args=(ITEMS,))
    SPLITTER.multithreading_group(iter(ITEMS))
    Stage({"name": "s", "multithreading": 0.5}, 0.25).multithreading_group(ITEMS)
    core.process_getaffinity()
    # Error paths.
    expect(TypeError, SPLITTER, ITEMS)
    expect(TypeError, SPLITTER, (ITEMS,), (ITEMS,))
    expect(TypeError, SPLITTER.multithreading_group, 5)
    expect(KeyError, Stage, {})
    expect(TypeError, Stage, {"name": "s", "multithreading": "x"})
    expect(TypeError, core.process_setaffinity, 3)
    expect(TypeError, core.process_setaffinity, [0, "1"])
    core.process_setaffinity([])  # refused by the system: False, nothing changes


RGB = numpy.arange(4 * 5 * 3, dtype=numpy.uint8).reshape(4, 5, 3)
FLOATS = numpy.linspace(0, 1, 12, dtype=numpy.float32).reshape(2, 2, 3)


def encode_and_decode():
    for image in (RGB, RGB[::-1, ::2], FLOATS, RGB[:, :, 0]):
        record = core.datum_serialize(image, label=7)
        core.datum_deserialize(record)
        core.datum_deserialize(bytearray(record), unpack=False)
    core.datum_deserialize(core.datum_serialize(RGB, compression_level=1))
    # Error paths.
    expect(ValueError, core.datum_serialize, RGB.astype(numpy.int16))
    expect(ValueError, core.datum_serialize, RGB[:, :, 0], packed=False)
    expect(TypeError, core.datum_serialize, RGB, "label")
    expect(TypeError, core.datum_serialize, [1, 2])
    expect(Exception, core.datum_serialize, RGB, None, -1)
    expect(ValueError, core.datum_deserialize, b"\x08\x01\x10\x01\x18\x05\x22\x02ab")
    expect(ValueError, core.datum_deserialize, b"garbage")
    expect(TypeError, core.datum_deserialize, 5)


BGR = numpy.random.RandomState(0).randint(0, 256, (6, 40, 3)).astype(numpy.uint8)
CLASSES = [[[[0, 0, 0], [127, 255, 255]], [[200, 0, 0], [255, 50, 50]]], [[[0, 0, 0], [9, 9, 9]]]]
MASK = numpy.ones((6, 40), dtype=numpy.uint8)
BLOB = numpy.ones((9, 11), dtype=numpy.uint8)


def analyse_images():
    core.color_bgr2hsi(BGR)
    core.color_bgr2hsi(BGR[::-1, :, ::-1])
    core.color_classifier_helper(BGR, CLASSES)
    core.color_classifier_helper(BGR.astype(numpy.float32), CLASSES, MASK)
    core.color_classifier_helper(im=BGR[:, :, 0], classes=numpy.array(CLASSES[1:]), bitmask=None)
    core.get_mask_minradius(BLOB, (5, 4), 0.3)
    core.get_mask_maxradius_ortho(mask=BLOB, center=(5, 4), theta=1.2)
    # Error paths.
    expect(RuntimeError, core.color_bgr2hsi, BGR[:, :, :2])
    expect(TypeError, core.color_bgr2hsi, [1])
    expect(RuntimeError, core.color_classifier_helper, BGR, [[[[0, 0, 0], ["x", 0, 0]]]])
    expect(RuntimeError, core.color_classifier_helper, BGR, [[[[0, 0], [1, 1]]]])
    expect(RuntimeError, core.color_classifier_helper, BGR, CLASSES, MASK[:, :5])
    expect(RuntimeError, core.color_classifier_helper, BGR)
    expect(ValueError, core.get_mask_minradius, BLOB, (5, 40), 0.3)
    expect(TypeError, core.get_mask_maxradius_ortho, BLOB, (5,), 0.3)


@pytest.mark.parametrize("cycle", [build_and_drop_one_tree, make_children_and_travel,
                                   call_stages_and_cut_groups, encode_and_decode,
                                   analyse_images])
def test_100000_cycles_leave_the_allocated_block_count_flat(cycle):
    assert_flat(cycle, runs=4, per_run=25000)
