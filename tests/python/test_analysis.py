"""tembrix.analysis: the class mask against the boxes' definition, the blob axis of known shapes."""
import math

import numpy
import pytest

from tembrix.analysis import CLASS_BOUNDS, blob_axis, class_mask
from references import inside_any_box


@pytest.mark.parametrize("count", [0, 1, 2, 8, 9, 20])
def test_class_mask_is_the_union_of_its_boxes(count):
    rs = numpy.random.RandomState(count)
    hsi = rs.randint(0, 256, (37, 53, 3)).astype(numpy.uint8)
    hsi[0, :6] = [[0, 0, 0], [255, 255, 255], [0, 255, 0], [251, 41, 46], [20, 255, 255],
                  [231, 40, 45]]
    for _ in range(20):
        # Bounds beyond 0..255 and empty ranges (lower above upper) included.
        boxes = [(list(rs.randint(-3, 259, 3)), list(rs.randint(-3, 259, 3)))
                 for _ in range(count)]
        numpy.testing.assert_array_equal(class_mask(hsi, boxes), inside_any_box(hsi, boxes))
    for boxes in CLASS_BOUNDS:
        numpy.testing.assert_array_equal(class_mask(hsi[::-1, ::2], boxes),
                                         inside_any_box(hsi[::-1, ::2], boxes))


def test_blob_axis_of_known_shapes():
    # A horizontal bar: its centre pixel, an axis along x; the same bar turned: along y.
    bar = numpy.zeros((9, 15), dtype=bool)
    bar[3:6, 2:13] = True
    (x, y), theta = blob_axis(bar)
    assert (x, y) == (7.0, 4.0) and theta == 0.0
    (x, y), theta = blob_axis(bar.T)
    assert (x, y) == (4.0, 7.0) and theta == pytest.approx(math.pi / 2)
    # A diagonal line: 45 degrees; a single pixel: itself.
    (x, y), theta = blob_axis(numpy.eye(7, dtype=bool))
    assert (x, y) == (3.0, 3.0) and theta == pytest.approx(math.pi / 4)
    single = numpy.zeros((4, 4), dtype=bool)
    single[1, 2] = True
    assert blob_axis(single) == ((2.0, 1.0), 0.0)


@pytest.mark.parametrize("shape", [(1, 1), (1, 9), (9, 1), (64, 64), (37, 53), (120, 80)])
def test_blob_axis_is_exact(shape):
    """Against the moments and distances worked out in integers, on random blobs (sparse and
    dense, and as views with negative and skipping strides)."""
    rs = numpy.random.RandomState(sum(shape))
    for density in (0.02, 0.5, 0.97):
        grid = rs.random_sample((shape[0], 2 * shape[1])) < density
        grid[rs.randint(shape[0]), 2 * rs.randint(shape[1])] = True
        blob = grid[::-1, ::2]
        rows, columns = [[int(i) for i in axis] for axis in numpy.nonzero(blob)]
        n, sy, sx = len(rows), sum(rows), sum(columns)
        sxy = sum(r * c for r, c in zip(rows, columns))
        sxx, syy = sum(c * c for c in columns), sum(r * r for r in rows)
        distances = [(n * r - sy) ** 2 + (n * c - sx) ** 2 for r, c in zip(rows, columns)]
        nearest = distances.index(min(distances))
        want = ((float(columns[nearest]), float(rows[nearest])),
                0.5 * math.atan2(2 * (n * sxy - sx * sy), (n * sxx - sx * sx) - (n * syy - sy * sy)))
        assert blob_axis(blob) == want
