"""The per-tile analysis of tembrix's photograph pipelines, shared by examples/pipeline.py and
`tembrix.dataset`.

A photograph (uint8, BGR) is cut into square tiles (`tile_patches`); each tile is converted to
HSI, measured against a few named colour classes, and the blob of its dominant class is measured
through its centre along its main axis (`analyse_tile`): the result is a child patch of the
tile holding the measurements in its values.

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
           "analyse_tile", "class_mask", "blob_axis"]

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


def tile_patches(patch, size):
    # type: (Patch, int) -> List[Patch]
    """Cuts `patch` into square tiles of `size` pixels, row by row, each a child patch whose
    image is a view of the patch's; tiles at the right and bottom edges are cut short."""
    if size < 1:
        raise ValueError("tile size must be at least 1, not %d" % size)
    height, width = patch.im.shape[:2]
    tiles = []  # type: List[Patch]
    for row in range(0, height, size):
        for column in range(0, width, size):
            tiles.append(patch.addSubpatchFromRect((row, column), (size, size)))
    return tiles


def class_mask(hsi, boxes):
    # type: (NDArray[numpy.uint8], List[Box]) -> NDArray[numpy.bool_]
    """Pixels of `hsi` inside any of the boxes."""
    inside = numpy.zeros(hsi.shape[:2], dtype=bool)
    # Per channel, a table from a value to the set of boxes (as bits) whose range holds it: a
    # pixel is inside a box when its three values' sets share that box's bit. Three table
    # lookups per pixel instead of six comparisons per box.
    for first in range(0, len(boxes), 8):
        tables = numpy.zeros((3, 256), dtype=numpy.uint8)
        for bit, (lower, upper) in enumerate(boxes[first:first + 8]):
            for channel in range(3):
                low, high = max(int(lower[channel]), 0), min(int(upper[channel]), 255)
                if low <= high:
                    tables[channel, low:high + 1] |= 1 << bit
        inside |= (tables[0].take(hsi[..., 0]) & tables[1].take(hsi[..., 1])
                   & tables[2].take(hsi[..., 2])) != 0
    return inside


def blob_axis(blob):
    # type: (NDArray[numpy.bool_]) -> Tuple[Tuple[float, float], float]
    """The blob's pixel nearest to its centroid, and the angle of its main axis."""
    rows, columns = numpy.nonzero(blob)
    count = rows.size
    # Sums over the count: the very means that mean() gives, without its Python wrapper.
    cy = rows.sum(dtype=numpy.float64) / count
    cx = columns.sum(dtype=numpy.float64) / count
    dy, dx = rows - cy, columns - cx
    nearest = numpy.argmin(dy * dy + dx * dx)
    theta = 0.5 * math.atan2(2 * ((dx * dy).sum() / count),
                             (dx * dx).sum() / count - (dy * dy).sum() / count)
    return (float(columns[nearest]), float(rows[nearest])), theta


def analyse_tile(tile):
    # type: (Patch) -> Patch
    """One tile: class fractions of its valid (unclipped) pixels, then the dominant class's
    blob measured through its centre: shortest radius and widest chord across its axis."""
    im = tile.im
    hsi = core.color_bgr2hsi(im)
    valid = (numpy.maximum(numpy.maximum(im[..., 0], im[..., 1]), im[..., 2]) < 255).view(
        numpy.uint8)
    fractions = core.color_classifier_helper(hsi, CLASS_BOUNDS, valid)
    values = {"fractions": fractions, "dominant": NO_CLASS}  # type: Dict[str, Any]
    shapes = {}  # type: Dict[str, Any]
    if not any(math.isnan(f) for f in fractions):
        dominant = int(numpy.argmax(fractions[1:]))
        blob = class_mask(hsi, CLASS_BOUNDS[dominant]) & (valid != 0)
        values["dominant"] = dominant
        if blob.any():
            centre, theta = blob_axis(blob)
            mask = blob.astype(numpy.uint8)
            values["min_radius"] = core.get_mask_minradius(mask, centre, theta)
            width, _, _, chord, (u, v) = core.get_mask_maxradius_ortho(mask, centre, theta)
            # The chord runs across the axis; its halves u and v are measured toward
            # decreasing and increasing x.
            across = theta + math.pi / 2
            step = numpy.array([math.cos(across), math.sin(across)])
            if step[0] < 0 or (step[0] == 0 and step[1] < 0):
                step = -step
            middle = numpy.array(chord, dtype=float)
            values["chord_width"] = width
            shapes = {"centre": centre, "theta": theta,
                      "chord": [middle - (u + 0.5) * step, middle + (v + 0.5) * step]}
    result = tile.addSubpatchWithValues(values)
    result.shapes = shapes
    return result
