"""Chaining the transforms of a patch and its ancestors."""
import numpy
import pytest

from tembrix.core import Patch
from conftest import translation

IDENTITY = numpy.eye(3, dtype=numpy.float32)


def rotation(angle):
    c, s = numpy.cos(angle), numpy.sin(angle)
    return numpy.array([[c, -s, 0], [s, c, 0], [0, 0, 1]], dtype=numpy.float32)


@pytest.fixture
def chain(image):
    """r -> a -> b, each with a transform of its own; the root is returned to keep it alive."""
    r = Patch(image, tr=rotation(0.3))
    a = r.addSubpatch(Patch(image, tr=translation(-2, -3)))
    b = a.addSubpatch(Patch(image, tr=numpy.diag([2, 3, 1]).astype(numpy.float32)))
    return r, a, b


def test_global_transform_multiplies_up_to_the_top(chain):
    r, a, b = chain
    product = IDENTITY.dot(b.tr).dot(a.tr).dot(r.tr)
    result = b.getGlobalTransform()
    assert result.dtype == numpy.float32
    assert numpy.array_equal(result, product)
    assert numpy.array_equal(b.getTransformTo(r), IDENTITY.dot(b.tr).dot(a.tr))
    assert numpy.array_equal(b.getTransformTo(None), product)


def test_transform_to_own_parent_is_a_new_copy_of_tr(chain):
    r, a, b = chain
    result = b.getTransformTo(a)
    assert numpy.array_equal(result, b.tr) and result is not b.tr
    mine = b.getTransformTo(b)
    assert numpy.array_equal(mine, IDENTITY) and mine.dtype == numpy.float32


@pytest.mark.parametrize("target", [None, 5, "x", object()])
def test_a_target_off_the_path_gives_the_global_transform(chain, image, target):
    r, a, b = chain
    stranger = Patch(image)
    for other in (target, stranger):
        assert numpy.array_equal(b.getTransformTo(other), b.getGlobalTransform())


def test_root_transform_follows_its_tr(image):
    root = Patch(image)
    assert numpy.array_equal(root.getGlobalTransform(), IDENTITY)
    root.tr = rotation(1.0)
    assert numpy.array_equal(root.getGlobalTransform(), rotation(1.0))


def test_stacked_translations_add_up(image):
    root = Patch(image)
    outer = root.addSubpatch(Patch(image, tr=translation(-20, -10)))
    inner = outer.addSubpatch(Patch(image, tr=translation(-4, -3)))
    assert numpy.array_equal(inner.getGlobalTransform(), translation(-24, -13))
    # The product maps a point of the root's grid into the inner patch's grid.
    x, y, _ = inner.getGlobalTransform().dot([30, 15, 1])
    assert (x, y) == (6, 2)


def test_a_dead_parent_ends_the_walk_there(image):
    root = Patch(image, tr=rotation(0.5))
    child = root.addSubpatch(Patch(image, tr=translation(1, 2)))
    del root
    assert numpy.array_equal(child.getGlobalTransform(), translation(1, 2))
    assert numpy.array_equal(child.getTransformTo(Patch(image)), translation(1, 2))


def test_numpy_product_of_any_array_like(image):
    # tr is combined by numpy's matrix product only: float64 and nested lists work too.
    root = Patch(image, tr=[[1, 0, 5], [0, 1, 6], [0, 0, 1]])
    child = root.addSubpatch(Patch(image, tr=numpy.eye(3)))
    result = child.getGlobalTransform()
    assert result.dtype == numpy.float64
    assert result.tolist() == [[1, 0, 5], [0, 1, 6], [0, 0, 1]]


@pytest.mark.parametrize("bad_tr, error", [
    (numpy.ones((2, 2)), ValueError),       # shapes numpy cannot align
    (None, TypeError),                      # a patch made without init holds None
    ("text", TypeError),
])
def test_a_tr_numpy_cannot_multiply_stops_the_walk(image, bad_tr, error):
    root = Patch(image, tr=bad_tr)
    child = root.addSubpatch(Patch(image))
    with pytest.raises(error):
        child.getGlobalTransform()
    assert numpy.array_equal(child.getTransformTo(root), IDENTITY)


def test_a_deleted_tr_raises_attribute_error(image):
    root = Patch(image)
    child = root.addSubpatch(Patch(image))
    del root.tr
    with pytest.raises(AttributeError):
        child.getGlobalTransform()
