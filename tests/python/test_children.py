"""The three child makers: what a child shares with its parent and what it gets anew."""
import numpy
import pytest

from tembrix.core import Patch
from conftest import run_python

IDENTITY = numpy.eye(3, dtype=numpy.float32)


@pytest.fixture
def parent():
    patch = Patch(numpy.arange(100 * 200 * 3, dtype=numpy.uint8).reshape(100, 200, 3),
                  values=["v"], colorfmt=4, shapes=["s"], parent_ptr=9)
    patch.id = 7
    return patch


def check_common(parent, child):
    """What every child has: listed last, linked up, a new list, shared format and range."""
    assert parent.subpatches[-1] is child and child.getParent() is parent
    assert child.subpatches == [] and child.subpatches is not parent.subpatches
    assert child.colorfmt is parent.colorfmt and child.val_range is parent.val_range
    assert "parent_ptr" not in child.__dict__ and child.__reduce__()[1][7] == 0


def test_child_with_shapes(parent):
    shapes = object()
    child = parent.addSubpatchWithShapes(shapes)
    check_common(parent, child)
    assert child.im is parent.im and child.id == 7
    assert child.values is None and child.shapes is shapes
    assert numpy.array_equal(child.tr, IDENTITY) and child.tr is not parent.tr


def test_child_with_values(parent):
    values = numpy.ones(3)
    child = parent.addSubpatchWithValues(values=values)
    check_common(parent, child)
    assert child.im is parent.im and child.id == 7
    assert child.values is values and child.shapes is parent.shapes
    assert numpy.array_equal(child.tr, IDENTITY)


def test_child_from_rectangle_is_a_translated_view(parent):
    child = parent.addSubpatchFromRect((10, 20), (30, 40))
    check_common(parent, child)
    assert child.im.shape == (30, 40, 3) and numpy.shares_memory(child.im, parent.im)
    assert numpy.array_equal(child.im, parent.im[10:40, 20:60])
    child.im[0, 0] = 1
    assert (parent.im[10, 20] == 1).all()
    expected = numpy.array([[1, -0.0, -20], [0, 1, -10], [0, 0, 1]], dtype=numpy.float32)
    assert child.tr.dtype == numpy.float32
    assert child.tr.tobytes() == expected.tobytes()  # bit for bit: -0.0 at [0][1]
    assert child.id == 0 and child.values == [] and child.shapes is None
    # The parent's pixel (row 25, column 33) is the child's (row 15, column 13).
    x, y, _ = child.getGlobalTransform().dot([33, 25, 1])
    assert (x, y) == (13, 15)


@pytest.mark.parametrize("origin, size, shape", [
    ((0, 0), (50, 50), (50, 50, 3)),
    ((90, 190), (50, 50), (10, 10, 3)),        # numpy cuts at the border
    ((1, 2, 1), (3, 4, 2), (3, 4, 2)),         # a third entry slices the channels
    ([5, 6], [7, 8], (7, 8, 3)),               # lists do as tuples
    ((numpy.int64(1), True), (2.0, 3), (2, 3, 3)),
    ((1, 2), (3, 4, 5), (3, 4, 3)),            # extra size entries are unused
])
def test_rectangle_extent(parent, origin, size, shape):
    assert parent.addSubpatchFromRect(origin, size).im.shape == shape


def test_zero_origin_translates_by_negative_zero(parent):
    tr = parent.addSubpatchFromRect((0, 0), (1, 1)).tr
    assert numpy.signbit(tr[0, 2]) and numpy.signbit(tr[1, 2])


def test_stacked_rectangles_translate_by_both_origins(parent):
    inner = parent.addSubpatchFromRect((10, 20), (50, 50)).addSubpatchFromRect((3, 4), (5, 5))
    assert numpy.array_equal(inner.getGlobalTransform()[:2, 2], [-24, -13])
    assert numpy.array_equal(inner.im, parent.im[13:18, 24:29])


@pytest.mark.parametrize("origin, size, error", [
    ((1,), (2,), ValueError),                  # fewer than two entries
    ((1, 2, 3, 4), (1, 1, 1, 1), ValueError),  # more entries than dimensions
    ((1, 2), (3,), ValueError),                # size shorter than origin
    (5, (1, 1), TypeError),
    ((1, 2), "ab", TypeError),
    ((1, "2"), (3, 4), TypeError),
    ((1, None), (3, 4), TypeError),
    ((1, 2 ** 80), (3, 4), OverflowError),
    ((1, 2 ** 62), (3, 2 ** 62), OverflowError),
])
def test_refused_rectangles_change_nothing(parent, origin, size, error):
    with pytest.raises(error):
        parent.addSubpatchFromRect(origin, size)
    assert parent.subpatches == []


@pytest.mark.parametrize("im", [[[1, 2], [3, 4]], None, "image"])
def test_rectangle_needs_an_array_image(im):
    patch = Patch(im, val_range=None)
    with pytest.raises(TypeError):
        patch.addSubpatchFromRect((0, 0), (1, 1))
    assert patch.subpatches == []


@pytest.mark.parametrize("make", [
    lambda p: p.addSubpatchWithShapes(1),
    lambda p: p.addSubpatchWithValues(1),
    lambda p: p.addSubpatchFromRect((0, 0), (1, 1)),
])
def test_a_parent_without_a_list_makes_no_child(parent, make):
    parent.subpatches = (1, 2)
    with pytest.raises(TypeError):
        make(parent)
    del parent.subpatches
    with pytest.raises(AttributeError):
        make(parent)


def test_maker_arguments(parent):
    for call in [lambda: parent.addSubpatchWithValues(),
                 lambda: parent.addSubpatchWithValues(1, 2),
                 lambda: parent.addSubpatchWithShapes(),
                 lambda: parent.addSubpatchFromRect((0, 0)),
                 lambda: parent.addSubpatchFromRect(origin=(0, 0), size=(1, 1), other=1)]:
        with pytest.raises(TypeError):
            call()
    assert parent.subpatches == []


def test_conversions_that_change_the_tree_are_harmless(parent):
    class Sneaky(object):
        def __index__(self):
            parent.subpatches = []   # replaces the list while the rectangle is read
            origin.pop()
            return 3

    origin = [1, Sneaky()]
    child = parent.addSubpatchFromRect(origin, (2, 2))
    assert parent.subpatches == [child] and child.im.shape == (2, 2, 3)


def test_a_rectangle_from_keywords_that_its_reading_empties():
    # Python 2.7 hands the d of f(**d) to the method as it is: what the method parsed from it
    # must stay alive when Python code run while reading the rectangle empties it.
    process = run_python("""
        import numpy
        from tembrix.core import Patch
        parent = Patch(numpy.arange(48.0).reshape(6, 8))

        class Emptying(tuple):
            def __iter__(self):
                keywords.clear()
                junk.extend(numpy.zeros(100) + 7 for _ in range(50))
                return tuple.__iter__(self)

        junk = []
        keywords = dict(origin=Emptying((1, 2)), size=[2, 3])
        child = parent.addSubpatchFromRect(**keywords)
        assert child.im.tolist() == parent.im[1:3, 2:5].tolist(), child.im
        print('held')
    """)
    assert process.returncode == 0, process.err
    assert process.out.strip() == "held"
