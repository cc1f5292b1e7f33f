"""A tembrix pipeline over a real photograph.

A tiling stage cuts the photograph into tiles; an analysis stage sends groups of tiles to worker
processes (or threads, or a Dask cluster) with `tembrix.parallel.map_patches`, where each tile is converted to HSI, measured against a few
named colour classes, and the blob of its dominant class is measured along its main axis. The
measurements come back as child patches of the tiles they belong to, are mapped back to the
photograph's pixel grid, drawn into a figure, and every tile is stored as a compressed Datum
record in an LMDB database and read back.

    python examples/pipeline.py                     # scikit-image's astronaut, local processes
    python examples/pipeline.py photo.png --tile 48
    python examples/pipeline.py --engine threads
    python examples/pipeline.py --engine dask                      # a local Dask cluster
    python examples/pipeline.py --engine dask --scheduler tcp://host:8786
"""
from __future__ import division, print_function

import argparse
import math
import os
import sys
import time

import numpy

import tembrix.core as core
from tembrix.analysis import (CLASS_BOUNDS, COLOR_CLASSES, NO_CLASS, analyse_tile, blob_axis,
                               class_mask, tile_patches)
from tembrix.core import Patch, Stage
from tembrix.parallel import Dask, Processes, Threads, map_patches

MYPY = False
if MYPY:  # for type checkers only: Python 2.7 and its numpy have neither module
    from typing import (Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, TypeVar,
                        Union)
    from numpy.typing import NDArray

    T = TypeVar("T")
    # Shows progress over a list of items under a title, yielding the items.
    Progress = Callable[[List[T], str], Iterable[T]]

# The colour classes, the tiling and the analysis of a tile live in tembrix.analysis, shared with
# tembrix.dataset; they are imported here under the names this script has always used.
__all__ = ["CLASS_BOUNDS", "COLOR_CLASSES", "NO_CLASS", "analyse_tile", "blob_axis", "class_mask"]


# --- the stages ----------------------------------------------------------------------------

class TilingStage(Stage):
    """Cuts each input patch into square tiles (views of its image) of the stage's size."""

    def __init__(self, stage_def):
        # type: (Dict[str, Any]) -> None
        Stage.__init__(self, stage_def)
        self.size = int(stage_def.get("tile", 64))

    def feed(self, patches):
        # type: (List[Patch]) -> List[Patch]
        tiles = []  # type: List[Patch]
        for patch in patches:
            tiles.extend(tile_patches(patch, self.size))
        return tiles


class AnalysisStage(Stage):
    """Measures tiles on an engine of `tembrix.parallel` (threads, worker processes or a Dask
    cluster), in the groups this stage's multithreading level
    makes; returns the measurements, each a child patch of the tile it measures."""

    def __init__(self, stage_def, engine, progress=None):
        # type: (Dict[str, Any], Any, Optional[bool]) -> None
        Stage.__init__(self, stage_def)
        self.engine = engine
        self.progress = progress

    def feed(self, tiles):
        # type: (List[Patch]) -> List[Patch]
        return map_patches(analyse_tile, tiles, engine=self.engine, group_by=self,
                           progress=self.progress)


# --- storage: tiles as Datum records in LMDB -------------------------------------------------

def store_tiles(path, tiles, labels, progress):
    # type: (str, List[Patch], List[int], Progress[Tuple[Patch, int]]) -> int
    """Writes every tile as a compressed record (label: its dominant class), reads all back and
    checks them; returns the database's size in bytes."""
    import lmdb
    environment = lmdb.open(path, map_size=1 << 30, subdir=False, lock=False)
    with environment.begin(write=True) as transaction:
        for index, (tile, label) in enumerate(progress(list(zip(tiles, labels)), "store")):
            record = core.datum_serialize(tile.im, label=label, compression_level=1)
            transaction.put(b"tile%06d" % index, record)
    with environment.begin() as transaction:
        for index, (tile, label) in enumerate(zip(tiles, labels)):
            raw = transaction.get(b"tile%06d" % index)
            if raw is None:
                raise RuntimeError("tile %d is missing" % index)
            image, stored = core.datum_deserialize(raw)
            if stored != label or not numpy.array_equal(image, tile.im):
                raise RuntimeError("tile %d did not read back equal" % index)
    environment.close()
    return os.path.getsize(path)


# --- output --------------------------------------------------------------------------------

def to_photo(result, points):
    # type: (Patch, Iterable[Sequence[float]]) -> List[Tuple[float, ...]]
    """Points (x, y) of a measurement patch in the photograph's pixel grid: the global
    transform maps the photograph into the patch, so its inverse maps back."""
    back = numpy.linalg.inv(result.getGlobalTransform().astype(numpy.float64))
    return [tuple(back.dot([x, y, 1.0])[:2]) for x, y in points]


def draw(path, photo, tiles, results):
    # type: (str, NDArray[numpy.uint8], List[Patch], List[Patch]) -> None
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Rectangle

    figure, axes = plt.subplots(figsize=(8, 8 * photo.shape[0] / photo.shape[1]), dpi=110)
    axes.imshow(photo[:, :, ::-1])
    for tile, result in zip(tiles, results):
        dominant = result.values["dominant"]
        (x, y), = to_photo(tile, [(0, 0)])
        height, width = tile.im.shape[:2]
        colour = COLOR_CLASSES[dominant][1] if dominant != NO_CLASS else "none"
        axes.add_patch(Rectangle((x - 0.5, y - 0.5), width, height, facecolor=colour,
                                 edgecolor="white", linewidth=0.3, alpha=0.35))
        if "chord" in result.shapes:
            (x0, y0), (x1, y1) = to_photo(result, result.shapes["chord"])
            axes.plot([x0, x1], [y0, y1], color="white", linewidth=1.6)
            axes.plot([x0, x1], [y0, y1], color=COLOR_CLASSES[dominant][1], linewidth=0.9)
    for name, colour, _ in COLOR_CLASSES:
        axes.plot([], [], color=colour, linewidth=6, alpha=0.6, label=name)
    axes.legend(loc="lower right", fontsize=7, framealpha=0.8)
    axes.set_axis_off()
    axes.set_title("Dominant colour class per tile; widest chord across each blob", fontsize=9)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def print_table(results):
    # type: (List[Patch]) -> None
    print("%-8s %6s %14s %14s %14s" % ("class", "tiles", "mean fraction", "mean radius",
                                       "mean chord"))
    for index, (name, _, _) in enumerate(COLOR_CLASSES):
        mine = [r.values for r in results if r.values["dominant"] == index]
        fractions = [r.values["fractions"][index + 1] for r in results
                     if not math.isnan(r.values["fractions"][0])]
        radii = [v["min_radius"] for v in mine if "min_radius" in v]
        chords = [v["chord_width"] for v in mine if "chord_width" in v]
        print("%-8s %6d %14.3f %14s %14s" % (
            name, len(mine), numpy.mean(fractions) if fractions else float("nan"),
            "%.1f" % numpy.mean(radii) if radii else "-",
            "%.1f" % numpy.mean(chords) if chords else "-"))


# --- the run -------------------------------------------------------------------------------

def load_photo(path, size):
    # type: (Optional[str], int) -> NDArray[numpy.uint8]
    """A BGR uint8 photograph: the given file, read as the dataset tool reads it (any mode
    Pillow converts to RGB), or a sample that scikit-image ships. Raises ValueError, IOError
    or OSError for a file that cannot be read as a photograph."""
    if path:
        if not os.path.isfile(path):
            raise IOError("no such file: %s" % path)
        from tembrix.dataset.sources import read_photo
        bgr = read_photo(path)
    else:
        import skimage.data
        bgr = numpy.ascontiguousarray(skimage.data.astronaut()[:, :, ::-1], numpy.uint8)
    if size:
        step = max(1, int(math.ceil(max(bgr.shape[:2]) / float(size))))
        bgr = numpy.ascontiguousarray(bgr[::step, ::step])
    return bgr


def progress_bar(quiet):
    # type: (bool) -> Progress[T]
    def progress(items, what):
        # type: (List[T], str) -> Iterable[T]
        if quiet:
            return items
        try:
            from tqdm import tqdm
        except ImportError:
            return items
        return tqdm(items, desc=what, unit="tile", leave=False)
    return progress


def main(argv=None):
    # type: (Optional[List[str]]) -> int
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("image", nargs="?", help="a photograph (default: scikit-image's "
                        "astronaut)")
    parser.add_argument("--engine", choices=["threads", "processes", "dask"],
                        default="processes")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--tile", type=int, default=32, help="tile size in pixels")
    parser.add_argument("--size", type=int, default=0, help="shrink the photograph to at most "
                        "this many pixels a side")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--out", default="build/demo", help="directory for the figure and the "
                        "LMDB file")
    parser.add_argument("--quiet", action="store_true", help="no progress bars")
    args = parser.parse_args(argv)

    started = time.time()
    progress = progress_bar(args.quiet)  # type: Progress[Tuple[Patch, int]]
    try:
        photo = load_photo(args.image, args.size)
    except (ValueError, IOError, OSError) as error:
        parser.exit(2, "%s: %s: %s\n" % (parser.prog, args.image, error))
    root = Patch(photo)
    tiles = TilingStage({"name": "tiling", "tile": args.tile})((([root]),))
    if args.engine == "dask":
        engine = Dask(args.scheduler, workers=args.workers)  # type: Any
    elif args.engine == "threads":
        engine = Threads(args.workers)
    else:
        engine = Processes(args.workers)
    with engine:
        # Level 4 cuts the tiles into four groups per usable CPU for the workers.
        analysis = AnalysisStage({"name": "analysis", "multithreading": 4.0}, engine,
                                 progress=not args.quiet)
        results = analysis((tiles,))

    # Every measurement came back under the tile it measures, in the photograph's tree.
    assert all(result.getParent() in tiles and result.getRoot() is root for result in results)
    by_tile = dict((id(result.getParent()), result) for result in results)
    measured = [by_tile[id(tile)] for tile in tiles]

    if not os.path.isdir(args.out):
        os.makedirs(args.out)
    labels = [result.values["dominant"] for result in measured]
    size = store_tiles(os.path.join(args.out, "tiles.lmdb"), tiles, labels, progress)
    figure = os.path.join(args.out, "pipeline.png")
    draw(figure, photo, tiles, measured)

    print("photograph %dx%d, %d tiles of %d px, engine %s" % (
        photo.shape[1], photo.shape[0], len(tiles), args.tile, args.engine))
    print_table(measured)
    print("stored %d tiles as compressed Datum records in %s (%d bytes), all read back equal" % (
        len(tiles), os.path.join(args.out, "tiles.lmdb"), size))
    print("figure: %s" % figure)
    print("done in %.1f s" % (time.time() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
