"""get_mask_minradius and get_mask_maxradius_ortho: walks through a blob in a mask."""
import math

import numpy
import pytest

from tembrix.core import get_mask_maxradius_ortho, get_mask_minradius
from conftest import run_python
from references import reference_minradius, reference_ortho


FULL = numpy.ones((7, 9), dtype=numpy.uint8)


def box_mask():
    mask = numpy.zeros((7, 9), dtype=numpy.uint8)
    mask[1:6, 1:8] = 1
    return mask


def staircase_mask():
    mask = numpy.zeros((7, 9), dtype=numpy.uint8)
    for column in range(1, 8):
        mask[1:min(5, column) + 1, column] = 1
    return mask


@pytest.mark.parametrize("mask, center, theta, expected", [
    (FULL, (4, 3), 0.0, 3.0),
    (FULL, (4.4, 3), 0.0, 3.4),
    (FULL, (4, 3), math.pi / 4, math.sqrt(13) - 1),
    (FULL, (4, 3), math.pi / 2, 2.0),
    (FULL, (0, 3), 0.0, -1.0),
    (FULL, (0.3, 3.2), 0.0, math.sqrt(0.13) - 1),
    (box_mask(), (0, 0), 1.0, -1.0),
])
def test_minradius_worked_cases(mask, center, theta, expected):
    assert get_mask_minradius(mask, center, theta) == pytest.approx(expected, abs=1e-12)
    assert get_mask_minradius(mask=mask, center=center, theta=theta) == \
        reference_minradius(mask, center, theta)


@pytest.mark.parametrize("mask, expected", [
    (box_mask(), (4.0, (7, 3), (1, 3), (4, 3), (2.0, 2.0))),
    (FULL, (5.0, (8, 3), (1, 3), (4, 3), (2.0, 3.0))),
    (staircase_mask(), (4.0, (7, 3), (3, 3), (5, 3), (2.0, 2.0))),
])
def test_maxradius_worked_cases(mask, expected):
    assert get_mask_maxradius_ortho(mask, (4, 3), 0.0) == expected


def test_no_chord_gives_the_rounded_centre():
    assert get_mask_maxradius_ortho(FULL * 0, (4.4, 2.6), 0.3) == \
        (0.0, (4, 3), (4, 3), (4, 3), (0.0, 0.0))
    line = numpy.zeros((7, 9), dtype=numpy.uint8)
    line[3, 1:8] = 1   # one pixel across: u + v is 0.0, never kept
    assert get_mask_maxradius_ortho(line, (4, 3), 0.0)[3:] == ((4, 3), (0.0, 0.0))


def random_blob(random, height, width):
    """An ellipse with ragged holes, on a random background."""
    rows, columns = numpy.mgrid[0:height, 0:width]
    cy, cx = random.uniform(0, height), random.uniform(0, width)
    ry, rx = random.uniform(2, height), random.uniform(2, width)
    inside = ((rows - cy) / ry) ** 2 + ((columns - cx) / rx) ** 2 <= 1
    return (inside & (random.rand(height, width) > 0.05)).astype(numpy.uint8)


@pytest.mark.parametrize("seed", range(8))
def test_random_blobs_centres_and_angles_against_the_reference(seed):
    random = numpy.random.RandomState(seed)
    height, width = random.randint(2, 30, size=2)
    mask = random_blob(random, height, width)
    views = [mask, mask[::-1, ::-1].copy()[::-1, ::-1], numpy.asfortranarray(mask),
             mask.astype(bool), numpy.dstack([mask, 1 - mask])]
    for _ in range(25):
        center = (random.uniform(-2, width + 2), random.uniform(0, height - 0.5))
        theta = random.choice([0.0, -0.0, math.pi / 2, -math.pi / 4, random.uniform(-4, 4)])
        expected_min = reference_minradius(mask, center, theta)
        expected_ortho = reference_ortho(mask, center, theta)
        for view in views:
            assert get_mask_minradius(view, center, theta) == expected_min
            assert get_mask_maxradius_ortho(view, center, theta) == expected_ortho


def test_any_row_and_column_strides():
    random = numpy.random.RandomState(4)
    big = random_blob(random, 40, 60)
    view = big[::-2, 1::3]
    for center in [(5, 7), (10.5, 3.4), (2, 19)]:
        assert get_mask_minradius(view, center, 0.4) == \
            get_mask_minradius(view.copy(), center, 0.4)
        assert get_mask_maxradius_ortho(view, center, -1.1) == \
            get_mask_maxradius_ortho(view.copy(), center, -1.1)


@pytest.mark.parametrize("function", [get_mask_minradius, get_mask_maxradius_ortho])
@pytest.mark.parametrize("mask, center, error", [
    (FULL, (4, 7), ValueError),             # rounded row 7 lies below the mask
    (FULL, (4, -0.6), ValueError),
    (FULL, (4, float("nan")), ValueError),
    (FULL, (4, 1e300), ValueError),
    (FULL[0], (4, 0), ValueError),          # one dimension
    (FULL.astype(numpy.uint16), (4, 3), ValueError),
    (numpy.zeros((0, 9), numpy.uint8), (4, 0), ValueError),
    ([[1, 1], [1, 1]], (1, 1), TypeError),
])
def test_refusals(function, mask, center, error):
    with pytest.raises(error):
        function(mask, center, 0.0)


@pytest.mark.parametrize("function", [get_mask_minradius, get_mask_maxradius_ortho])
def test_far_columns_and_odd_angles_end_at_once(function):
    for center in [(1e300, 3), (-1e300, 3), (float("nan"), 3), (float("inf"), 3)]:
        function(FULL, center, 0.0)   # the column lies outside: no walk, no error
    for theta in [float("nan"), float("inf"), 1e300]:
        function(FULL, (4, 3), theta)


@pytest.mark.parametrize("function", [get_mask_minradius, get_mask_maxradius_ortho])
def test_argument_formats(function):
    for args in [(FULL, (4,), 0.0), (FULL, (4, 3, 1), 0.0), (FULL, 4, 0.0), (FULL, (4, 3)),
                 (FULL, ("a", 3), 0.0)]:
        with pytest.raises(TypeError):
            function(*args)


def test_the_mask_is_held_while_the_walk_runs_without_the_lock():
    # Meanwhile another thread empties the dict the mask came in (Python 2.7 passes the d of
    # f(**d) as it is) and takes the memory for itself: the walk still reads the mask it got.
    process = run_python("""
        import threading, time
        import numpy
        from tembrix.core import get_mask_maxradius_ortho

        for i in range(10):
            arguments = {"mask": numpy.ones((3000, 3000), numpy.uint8), "center": (1500, 1500),
                         "theta": 0.0}
            walking = threading.Event()
            taken = []

            def empty():
                walking.wait()
                time.sleep(0.002)
                arguments.clear()
                taken.append(numpy.zeros((3000, 3000), numpy.uint8))
            thread = threading.Thread(target=empty)
            thread.start()
            walking.set()
            width = get_mask_maxradius_ortho(**arguments)[0]
            thread.join()
            assert not arguments and width == 2998.0, (i, width)
        print("walked")
    """)
    assert process.returncode == 0, process.err
    assert process.out.split() == ["walked"]
