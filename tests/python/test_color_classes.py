"""color_classifier_helper: fractions of an image in colour classes made of boxes."""
import math
import os
import sys

import numpy
import pytest

from tembrix.core import color_classifier_helper
from conftest import run_python
from references import NAN, reference_fractions

TWO_CLASSES = [[[[0], [10]]], [[[5], [25]]]]


def same_fractions(got, expected):
    return len(got) == len(expected) and all(
        (math.isnan(a) and math.isnan(b)) or a == b for a, b in zip(got, expected))


@pytest.fixture
def ramp():
    return numpy.array([[0, 10], [20, 30]], dtype=numpy.uint8)


def test_first_match_with_inclusive_bounds(ramp):
    assert color_classifier_helper(ramp, TWO_CLASSES) == [0.25, 0.5, 0.25]
    assert color_classifier_helper(im=ramp, classes=TWO_CLASSES, bitmask=None) == \
        [0.25, 0.5, 0.25]


def test_masked_pixels_leave_numerator_and_denominator(ramp):
    mask = numpy.array([[1, 1], [0, 1]], dtype=numpy.uint8)
    assert color_classifier_helper(ramp, TWO_CLASSES, mask) == [1 / 3.0, 2 / 3.0, 0.0]
    assert color_classifier_helper(ramp, TWO_CLASSES, mask[:, :, None]) == \
        [1 / 3.0, 2 / 3.0, 0.0]


@pytest.mark.parametrize("im, mask", [
    (numpy.zeros((2, 2), numpy.uint8), numpy.zeros((2, 2), numpy.uint8)),
    (numpy.zeros((0, 4), numpy.uint8), None),
    (numpy.zeros((4, 0, 3), numpy.float32), None),
])
def test_nothing_considered_gives_nan(im, mask):
    result = color_classifier_helper(im, [[[[0, 0, 0], [9, 9, 9]]]], mask)
    assert len(result) == 2 and all(math.isnan(v) for v in result)


def test_nan_never_rejects():
    im = numpy.array([[[NAN, NAN, NAN], [1, 2, 3]]], dtype=numpy.float32)
    classes = [[[[5, 5, 5], [6, 6, 6]]], [[[NAN, 0, 0], [9, 9, NAN]]]]
    assert color_classifier_helper(im, classes) == [0.0, 0.5, 0.5]
    byte_im = numpy.array([[[1, 2, 3], [200, 0, 0]]], dtype=numpy.uint8)
    assert color_classifier_helper(byte_im, [[[[NAN, 0, 0], [9, NAN, 9]]]]) == [0.5, 0.5]


def test_a_single_channel_image_reads_the_first_bound_value(ramp):
    classes = [[[[0, 100, 100], [10, 0, 0]]]]
    assert color_classifier_helper(ramp, classes) == [0.5, 0.5]


def test_an_image_without_channels_falls_in_the_first_class():
    im = numpy.zeros((3, 2, 0), dtype=numpy.uint8)
    assert color_classifier_helper(im, [[[[1], [0]]], [[[0], [9]]]]) == [0.0, 1.0, 0.0]


@pytest.mark.parametrize("lower, upper, expected", [
    ([9.5], [10.5], [0.75, 0.25]),        # fractional bounds on bytes: 10 only
    ([10.0001], [19.9999], [1.0, 0.0]),
    ([-5], [300], [0.0, 1.0]),
    ([31], [30], [1.0, 0.0]),              # an empty box
    ([256], [1000], [1.0, 0.0]),
    ([-1000], [-1], [1.0, 0.0]),
])
def test_byte_images_with_any_double_bounds(ramp, lower, upper, expected):
    assert color_classifier_helper(ramp, [[[lower, upper]]]) == expected


def test_bounds_of_any_kind():
    im = numpy.arange(12, dtype=numpy.uint8).reshape(2, 2, 3)
    as_lists = [[[[0, 1, 2], [3, 4, 5]], [[9, 10, 11], [9, 10, 11]]], [[[0, 0, 0], [99, 99, 99]]]]
    expected = color_classifier_helper(im, as_lists)
    as_arrays = [numpy.array(c, dtype=numpy.float64) for c in as_lists]
    as_tuples = tuple(tuple((tuple(lo), iter(hi)) for lo, hi in c) for c in as_lists)
    assert color_classifier_helper(im, as_arrays) == expected
    assert color_classifier_helper(im, as_tuples) == expected
    assert color_classifier_helper(im, [[[numpy.array([0, 1, 2, 77]), [3, 4, 5, 77]]]]) == \
        color_classifier_helper(im, [[[[0, 1, 2], [3, 4, 5]]]])   # extra values unused


@pytest.mark.parametrize("seed", range(6))
def test_random_images_against_the_reference(seed):
    random = numpy.random.RandomState(seed)
    dtype = numpy.uint8 if seed % 2 == 0 else numpy.float32
    height, width = random.randint(1, 40, size=2)
    im = (random.rand(height, width, 3) * 255).astype(dtype)
    if dtype == numpy.float32:
        im[random.rand(height, width) < 0.1] = NAN
    classes = []
    for _ in range(random.randint(1, 4)):
        boxes = []
        for _ in range(random.randint(1, 3)):
            lower = random.uniform(-20, 200, 3)
            boxes.append((list(lower), list(lower + random.uniform(0, 150, 3))))
        classes.append(boxes)
    mask = (random.rand(height, width) < 0.7).astype(numpy.uint8) * random.randint(1, 255)
    views = [im, im[::-1, ::2], numpy.asfortranarray(im)]
    for view in views:
        view_mask = mask[:view.shape[0], :view.shape[1]]
        for m in (None, view_mask):
            assert same_fractions(color_classifier_helper(view, classes, m),
                                  reference_fractions(view, classes, m))


def test_wide_images_take_the_vector_path_and_agree():
    random = numpy.random.RandomState(9)
    im = random.randint(0, 256, (7, 301, 3)).astype(numpy.uint8)
    mask = random.randint(0, 2, (7, 301)).astype(numpy.uint8)
    classes = [[[[0, 0, 0], [127, 255, 255]], [[200, 0, 0], [255, 50, 50]]],
               [[[0, 0, 0], [255, 127, 255]]], [[[10, 10, 10], [250, 250, 250]]]]
    for m in (None, mask, mask[:, ::-1]):
        assert same_fractions(color_classifier_helper(im, classes, m),
                              reference_fractions(im, classes, m))
    single = im[:, :, 1]
    assert same_fractions(color_classifier_helper(single, classes, mask),
                          reference_fractions(single, classes, mask))


# More than eight boxes, so that the vector paths keep them in several bytes of boxes.
MANY_BOXES = [
    [[[0, 0, 0], [40, 255, 255]], [[200, 0, 0], [255, 90, 255]], [[41, 41, 0], [90, 255, 90]],
     [[100, 100, 100], [120, 120, 120]], [[121, 0, 200], [180, 60, 255]]],
    [[[0, 0, 0], [255, 127, 255]], [[60, 60, 60], [60, 60, 60]], [[256, 0, 0], [300, 9, 9]],
     [[NAN, 130, 0], [150, NAN, 255]]],
    [[[10, 10, 10], [250, 250, 250]], [[0, 128, 0], [255, 255, 127]],
     [[-5.5, 0, 0], [254.5, 255, 255]]],
]


# Image and mask views as numpy makes them: rows read bottom-up, rows with gaps, masks whose
# columns are not adjacent bytes or run backwards, a mask with a trailing axis of one.
VIEWS = [
    ("packed rows bottom-up, mask reversed", lambda im, mask: (im[::-1], mask[::-1, ::-1])),
    ("packed rows with gaps, Fortran-ordered mask",
     lambda im, mask: (numpy.pad(im, ((0, 0), (0, 3), (0, 0)), "constant")[:, :-3],
                       numpy.asfortranarray(mask))),
    ("one channel with gaps, every other mask column",
     lambda im, mask: (numpy.pad(im[:, :, 1], ((0, 0), (0, 4)), "constant")[:, :-4],
                       numpy.repeat(mask, 2, axis=1)[:, ::2])),
    ("one channel of a wider row, mask with a trailing axis",
     lambda im, mask: (numpy.pad(im[:, :, 2], ((0, 0), (5, 2)), "constant")[:, 5:-2],
                       numpy.dstack([mask, mask, mask])[:, :, 1:2])),
]


@pytest.mark.parametrize("make", [make for _, make in VIEWS], ids=[name for name, _ in VIEWS])
def test_views_of_wide_images_and_masks_agree(make):
    random = numpy.random.RandomState(21)
    im = random.randint(0, 256, (4, 261, 3)).astype(numpy.uint8)
    mask = (random.rand(4, 261) < 0.6).astype(numpy.uint8) * 7
    view, mask_view = make(im, mask)
    for m in (None, mask_view):
        assert same_fractions(color_classifier_helper(view, MANY_BOXES, m),
                              reference_fractions(view, MANY_BOXES, m))


BAD_CLASS_LISTS = [
    [], 5, None, [[]], [[[[], []]]], [[[[1], [2]]], []], [[[[1]]]], [[[1, [2]]]],
    [[[[1], ["x"]]]], [[[[1, 2], [3]]]], [[[[1, 2], [3, 4]]], [[[1], [2]]]],
]


@pytest.mark.parametrize("classes", BAD_CLASS_LISTS)
def test_bad_class_lists(ramp, classes):
    with pytest.raises(RuntimeError) as error:
        color_classifier_helper(ramp, classes)
    assert str(error.value) == "Color class parsing"


class RaisingList(object):
    """A class list whose reading raises `error`."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 1

    def __iter__(self):
        raise self.error

    def __getitem__(self, index):
        raise self.error


@pytest.mark.parametrize("error", [ValueError("odd"), KeyboardInterrupt(), SystemExit(3)])
def test_an_error_met_reading_the_class_list(ramp, error):
    """An Exception becomes the cause of "Color class parsing"; KeyboardInterrupt and
    SystemExit go through as they are."""
    with pytest.raises(BaseException) as raised:
        color_classifier_helper(ramp, RaisingList(error))
    if isinstance(error, Exception):
        assert type(raised.value) is RuntimeError
        assert str(raised.value) == "Color class parsing"
        if sys.version_info[0] >= 3:
            assert raised.value.__cause__ is error
    else:
        assert raised.value is error


# A class list, or a class, that says it holds 2**32 - 1 items: a table of that many cannot be
# allocated under an address-space limit of a few hundred MiB.
TABLE_TOO_LARGE = """
    import resource
    import numpy
    from tembrix.core import color_classifier_helper

    class Claims(object):
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return 2 ** 32 - 1

        def __getitem__(self, index):
            return self.items[index]

        def __iter__(self):
            return iter(self.items)

    box = ([0, 0, 0], [9, 9, 9])
    classes = %s
    with open("/proc/self/status") as status:
        in_use = [int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:")]
    resource.setrlimit(resource.RLIMIT_AS,
                       (in_use[0] + 256 * 2 ** 20, resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        print(color_classifier_helper(numpy.zeros((2, 2, 3), numpy.uint8), classes))
    except Exception as error:
        print(type(error).__name__)
    print(color_classifier_helper(numpy.zeros((2, 2, 3), numpy.uint8), [[box]]))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="no address-space limit can be set under the sanitizer's runtime")
@pytest.mark.parametrize("classes", ["Claims([[box]])", "[Claims([box])]"],
                         ids=["classes", "boxes"])
def test_a_table_that_cannot_be_allocated_raises_memory_error(classes):
    process = run_python(TABLE_TOO_LARGE % classes)
    assert process.returncode == 0, process.err
    assert process.out.split() == ["MemoryError", "[0.0,", "1.0]"]


def test_an_image_with_more_channels_than_the_bounds():
    im = numpy.zeros((2, 2, 3), dtype=numpy.uint8)
    with pytest.raises(RuntimeError) as error:
        color_classifier_helper(im, [[[[0, 0], [9, 9]]]])
    assert str(error.value) == "Color class parsing"


GOOD = [[[[0], [9]]]]


@pytest.mark.parametrize("args, message", [
    ((numpy.zeros(4, numpy.uint8), GOOD), "Image number of dimensions"),
    ((numpy.zeros((2, 2, 1, 1), numpy.uint8), GOOD), "Image number of dimensions"),
    ((numpy.zeros((2, 2), numpy.float64), GOOD), "Image dtype"),
    ((numpy.zeros((2, 2), numpy.float64), []), "Color class parsing"),   # the table first
    ((numpy.zeros((2, 2), numpy.uint8), GOOD, numpy.zeros((2, 2), numpy.uint16)),
     "Bitmask dtype"),
    ((numpy.zeros((2, 2), numpy.uint8), GOOD, numpy.zeros(4, numpy.uint16)), "Bitmask dtype"),
    ((numpy.zeros((2, 2), numpy.uint8), GOOD, numpy.zeros(4, numpy.uint8)),
     "Bitmask dimensions are 1"),
    ((numpy.zeros((2, 2), numpy.uint8), GOOD, numpy.zeros((2, 2, 2), numpy.uint8)),
     "Bitmask dimensions are 3 and last dimension is not one (2!=1)"),
    ((numpy.zeros((100, 200), numpy.uint8), GOOD, numpy.zeros((100, 199), numpy.uint8)),
     "Bitmask shape is 199x100 (while image shape is 200x100)"),
    ((numpy.zeros((2, 2), numpy.uint8),), "Arguments"),
    ((numpy.zeros((2, 2), numpy.uint8), GOOD, None, 4), "Arguments"),
])
def test_refusals_in_order(args, message):
    with pytest.raises(RuntimeError) as error:
        color_classifier_helper(*args)
    assert str(error.value) == message


def test_non_arrays_are_refused():
    with pytest.raises(TypeError):
        color_classifier_helper([[1, 2]], GOOD)
    with pytest.raises(TypeError):
        color_classifier_helper(numpy.zeros((2, 2), numpy.uint8), GOOD, [[1, 1], [1, 1]])


# Bound values whose conversion first edits the class list it is read from. The image has a
# channel per bound value (5 in the first pixel but 0 in its third channel, 20 in the second
# pixel) so that every value read counts, a value shifted in from the next one too; freed
# floats are taken at once by new ones (100.25 and up), so a stale read shows.
EDITED_WHILE_READ = """
    import warnings
    import numpy
    from tembrix.core import color_classifier_helper
    warnings.simplefilter("ignore")
    junk = []

    class Half(float):
        pass

    class Value(object):
        def __init__(self, value, action):
            self.value, self.action = value, action

        def __float__(self):
            self.action()
            junk.extend([float(i) + 100.25 for i in range(1000)])
            return Half(self.value)   # Python 3 reads the object again to warn about it

    image = numpy.array([[[5, 5, 0] + [5] * 37, [20] * 40]], dtype=numpy.uint8)
    lower = [float(-i) for i in range(40)]
    lower[3] = 3.0
    upper = [10.0] * 40
    classes = [[[lower, upper]], [[[0.0] * 40, [30.0] * 40]]]
    %s
    try:
        print(color_classifier_helper(image, classes))
    except RuntimeError as error:
        print(error)
"""


@pytest.mark.parametrize("edit, shown", [
    ("lower[0] = Value(0, lambda: lower.__delitem__(slice(1, None)))", "[0.0, 0.5, 0.5]"),
    ("lower[1] = Value(-1, lambda: lower.__delitem__(1))", "[0.0, 0.5, 0.5]"),
    ("upper[39] = Value(10, lambda: upper.__delitem__(slice(None)))", "[0.0, 0.5, 0.5]"),
    ("lower[0] = Value(0, lambda: classes.__delitem__(slice(None)))", "Color class parsing"),
    ("lower[0] = Value(0, lambda: classes.append(classes[1]))", "Color class parsing"),
    ("lower[0] = Value(0, lambda: classes[0].__delitem__(0))", "[0.0, 0.5, 0.5]"),
], ids=["bound shrunk", "bound value removed", "bound emptied at its last value",
        "class list emptied", "class list grown", "box in hand removed"])
def test_class_lists_edited_while_they_are_read(monkeypatch, edit, shown):
    # The allocator's debug hooks (Python 3) fill freed memory: a read of it shows.
    monkeypatch.setenv("PYTHONMALLOC", "malloc_debug")
    process = run_python(EDITED_WHILE_READ % edit)
    assert process.returncode == 0, process.err
    assert process.out.strip() == shown
