"""The per-tile analysis of tembrix's photograph pipelines, shared by examples/pipeline.py and
`tembrix.dataset`.

A photograph (uint8, BGR) is cut into square tiles (`tile_patches`); each tile is converted to
HSI, measured against a few named colour classes, and the blob of its dominant class is measured
through its centre along its main axis (`analyse_tile`): the result is a child patch of the
tile holding the measurements in its values::

    from tembrix.analysis import analyse_tile, tile_patches
    from tembrix.parallel import map_patches

    tiles = tile_patches(Patch(photo), 32)
    results = map_patches(analyse_tile, tiles, engine="processes")
    results[0].values["dominant"], results[0].values["fractions"]
"""
from __future__ import division

import math

import numpy

import tembrix.core as core
from tembrix.core import Patch

MYPY = False
if MYPY:  # for type checkers only: Python 2.7 and its numpy have neither module
    from typing import Any, Dict, List, Tuple
    from numpy.typing import NDArray

    # One box of a colour class: its (lower, upper) bounds, a value per HSI channel.
    Box = Tuple[List[int], List[int]]

__all__ = ["COLOR_CLASSES", "CLASS_BOUNDS", "CLASS_NAMES", "NO_CLASS", "tile_patches",
           "analyse_tile", "analyse_tiles", "class_mask", "blob_axis"]

# Named colour classes as boxes in HSI space (hue 0..251 on a circle, saturation, intensity).
# A pixel belongs to the first class with a box containing it, so the achromatic classes,
# which hold pixels of any hue, come first.
COLOR_CLASSES = [
    ("dark", "#303030", [[(0, 0, 0), (251, 255, 45)]]),
    ("grey", "#b0b0b0", [[(0, 0, 46), (251, 40, 255)]]),
    ("red", "#d62728", [[(0, 41, 46), (20, 255, 255)], [(231, 41, 46), (251, 255, 255)]]),
    ("orange", "#ff9f1c", [[(21, 41, 46), (41, 255, 255)]]),
    ("green", "#2ca02c", [[(42, 41, 46), (125, 255, 255)]]),
    ("blue", "#1f77b4", [[(126, 41, 46), (230, 255, 255)]]),
]
CLASS_BOUNDS = [[(list(lo), list(hi)) for lo, hi in boxes] for _, _, boxes in COLOR_CLASSES]
CLASS_NAMES = [name for name, _, _ in COLOR_CLASSES]
# The dominant class of a tile without a counted pixel (all of them clipped).
NO_CLASS = -1


def _tile_origins(patch, size):
    # type: (Patch, int) -> List[Tuple[int, int]]
    if size < 1:
        raise ValueError("tile size must be at least 1, not %d" % size)
    height, width = patch.im.shape[:2]
    return [(row, column) for row in range(0, height, size) for column in range(0, width, size)]


def tile_patches(patch, size):
    # type: (Patch, int) -> List[Patch]
    """Cuts `patch` into square tiles of `size` pixels, row by row, each a child patch whose
    image is a view of the patch's; tiles at the right and bottom edges are cut short."""
    return [patch.addSubpatchFromRect(origin, (size, size))
            for origin in _tile_origins(patch, size)]


def _box_tables(boxes):
    # type: (List[Box]) -> List[NDArray[numpy.uint8]]
    """Per channel, a table from a value to the set of boxes (as bits) whose range holds it, for
    up to eight boxes a table: a pixel is inside a box when its three values' sets share that
    box's bit. Three table lookups per pixel instead of six comparisons per box."""
    chunks = []
    for first in range(0, len(boxes), 8):
        tables = numpy.zeros((3, 256), dtype=numpy.uint8)
        for bit, (lower, upper) in enumerate(boxes[first:first + 8]):
            for channel in range(3):
                low, high = max(int(lower[channel]), 0), min(int(upper[channel]), 255)
                if low <= high:
                    tables[channel, low:high + 1] |= 1 << bit
        chunks.append(tables)
    return chunks


def _inside(hsi, chunks):
    # type: (NDArray[numpy.uint8], List[NDArray[numpy.uint8]]) -> NDArray[numpy.bool_]
    inside = None  # type: Any
    for tables in chunks:
        chunk = (tables[0].take(hsi[..., 0]) & tables[1].take(hsi[..., 1])
                 & tables[2].take(hsi[..., 2])) != 0
        inside = chunk if inside is None else inside | chunk
    return inside if inside is not None else numpy.zeros(hsi.shape[:2], dtype=bool)


def class_mask(hsi, boxes):
    # type: (NDArray[numpy.uint8], List[Box]) -> NDArray[numpy.bool_]
    """Pixels of `hsi` inside any of the boxes."""
    return _inside(hsi, _box_tables(boxes))


# The tables of each of the named classes, made once.
_CLASS_TABLES = [_box_tables(boxes) for boxes in CLASS_BOUNDS]


def _unclipped(im):
    # type: (NDArray[numpy.uint8]) -> NDArray[numpy.uint8]
    """1 where no channel of a BGR pixel is at 255, else 0."""
    return (numpy.maximum(numpy.maximum(im[..., 0], im[..., 1]), im[..., 2]) < 255).view(
        numpy.uint8)


def _powers(size):
    # type: (int) -> NDArray[numpy.float64]
    """Rows 1, x and x**2 for x in 0..size-1."""
    x = numpy.arange(size, dtype=numpy.float64)
    return numpy.stack([numpy.ones(size), x, x * x])


def blob_axis(blob):
    # type: (NDArray[numpy.bool_]) -> Tuple[Tuple[float, float], float]
    """The blob's pixel nearest to its centroid (the first in row order of those equally near),
    and the angle of its main axis, from the blob's moments.

    The moments are sums of integers, exact in floating point (for images up to 9000 pixels a
    side) and taken on as integers, so the axis is rounded once. The nearest pixel comes from
    squared distances scaled by the pixel count, exact for tiles up to 400 pixels a side."""
    height, width = blob.shape
    rows, columns = _powers(height), _powers(width)
    # sums[i][j]: the sum over the blob of row**i * column**j, used for i + j <= 2.
    sums = numpy.dot(rows, numpy.dot(blob.astype(numpy.float64), columns.T)).tolist()
    count, sx, sxx = int(sums[0][0]), int(sums[0][1]), int(sums[0][2])
    sy, sxy, syy = int(sums[1][0]), int(sums[1][1]), int(sums[2][0])
    theta = 0.5 * math.atan2(2 * (count * sxy - sx * sy),
                             (count * sxx - sx * sx) - (count * syy - sy * sy))
    dy, dx = count * rows[1] - sy, count * columns[1] - sx
    distance = numpy.add.outer(dy * dy, dx * dx)
    distance[~blob] = numpy.inf
    row, column = divmod(int(distance.argmin()), width)
    return (float(column), float(row)), theta


def analyse_tile(tile):
    # type: (Patch) -> Patch
    """One tile: class fractions of its valid (unclipped) pixels, then the dominant class's
    blob measured through its centre: shortest radius and widest chord across its axis."""
    im = tile.im
    return _measure(tile, core.color_bgr2hsi(im), _unclipped(im))


def analyse_tiles(patch, size):
    # type: (Patch, int) -> Tuple[List[Patch], List[Patch]]
    """`tile_patches(patch, size)`, and `analyse_tile` of each tile, with the HSI and the mask
    of valid pixels computed once over the whole patch: (tiles, results)."""
    im = patch.im
    hsi, valid = core.color_bgr2hsi(im), _unclipped(im)
    tiles, results = [], []  # type: List[Patch], List[Patch]
    for row, column in _tile_origins(patch, size):
        tile = patch.addSubpatchFromRect((row, column), (size, size))
        window = (slice(row, row + size), slice(column, column + size))
        tiles.append(tile)
        results.append(_measure(tile, hsi[window], valid[window]))
    return tiles, results


def _measure(tile, hsi, valid):
    # type: (Patch, NDArray[numpy.uint8], NDArray[numpy.uint8]) -> Patch
    """`analyse_tile` of a tile whose HSI and valid pixels are given."""
    fractions = core.color_classifier_helper(hsi, CLASS_BOUNDS, valid)
    values = {"fractions": fractions, "dominant": NO_CLASS}  # type: Dict[str, Any]
    shapes = {}  # type: Dict[str, Any]
    if not any(math.isnan(f) for f in fractions):
        classes = fractions[1:]
        dominant = classes.index(max(classes))  # the first of the largest, as argmax
        blob = _inside(hsi, _CLASS_TABLES[dominant]) & valid.view(bool)
        values["dominant"] = dominant
        if blob.any():
            centre, theta = blob_axis(blob)
            mask = blob.view(numpy.uint8)
            values["min_radius"] = core.get_mask_minradius(mask, centre, theta)
            width, _, _, chord, (u, v) = core.get_mask_maxradius_ortho(mask, centre, theta)
            # The chord runs across the axis; its halves u and v are measured toward
            # decreasing and increasing x.
            across = theta + math.pi / 2
            dx, dy = math.cos(across), math.sin(across)
            if dx < 0 or (dx == 0 and dy < 0):
                dx, dy = -dx, -dy
            x, y = float(chord[0]), float(chord[1])
            values["chord_width"] = width
            ends = numpy.array([[x - (u + 0.5) * dx, y - (u + 0.5) * dy],
                                [x + (v + 0.5) * dx, y + (v + 0.5) * dy]])
            shapes = {"centre": centre, "theta": theta, "chord": [ends[0], ends[1]]}
    result = tile.addSubpatchWithValues(values)
    result.shapes = shapes
    return result
