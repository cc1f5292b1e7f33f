"""Photographs to a database of tiles: Datum records in LMDB, and a table of measurements::

    tembrix-dataset SOURCE DATABASE [--table PATH] [--tile N] [--resize WIDTH HEIGHT]
                    [--labels colour|folders|FILE] [--level L | --encode png|webp|jpeg
                    [--quality Q]] [--engine threads|processes|dask] [--scheduler ADDRESS]
                    [--workers N] [--quiet] [--version]
    tembrix-dataset report DATABASE --out FOLDER

(or ``python -m tembrix.dataset``). SOURCE is a folder, searched through its subfolders, or a
glob pattern (``"photos/*/*.jpg"``, a folder it matches searched too) of photographs; hidden
files and folders are left out, and links that lead back into a folder being searched, and
entries that are no files, are named and passed over. Photographs are read as Pillow converts
them to RGB (16-bit and floating-point images scaled to 8 bits), and resized to WIDTH x HEIGHT
first when --resize gives it (bilinear). Each is cut into square tiles of N pixels (default 64;
the tiles at the right and bottom edges are cut short; 0 stores each photograph whole, all of
one size: the first one's unless they are resized, others named and skipped), every tile is
analysed as `tembrix.analysis.analyse_tile` does (colour classes in HSI, the dominant class's
blob) and encoded, by `tembrix.parallel.map_patches` over bands one tile high on worker
processes kept for the whole run (the default), on threads, or on a Dask cluster (the scheduler
at --scheduler, or a cluster of --workers processes on this machine started for the run), and
stored in DATABASE, an LMDB file (a single file: plain lmdb opens it with ``subdir=False``) that
holds records and nothing else:

- key ``NAME:ROW:COLUMN`` (UTF-8): the photograph's path relative to SOURCE (to a pattern's
  folders before its first wildcard), with ``/`` between folders (a flat folder's photographs
  are named by their file names), and the tile's origin in it;
- value: the record ``tembrix.core.datum_serialize(tile, label=LABEL)`` writes, the tile's
  pixels as uint8 in BGR order, compressed into a zlib stream at level L (default 1; 0 stores
  the bare record): 1 to 3 by ISA-L at its levels, fast; 4 to 9 by libdeflate at its levels,
  smaller and slower. The bytes are theirs, not zlib's own; every zlib reader reads them. With
  --encode the record holds instead the tile as an RGB image file (PNG; WebP, lossless unless
  --quality; JPEG at --quality, default 90) in its data, with ``encoded`` set, not compressed
  further.

LABEL is chosen by --labels: ``colour`` (the default), the index of the tile's dominant colour
class (`tembrix.analysis.COLOR_CLASSES`; -1 for a tile without a counted pixel); ``folders``,
the photograph's class folder (the first folder below SOURCE), numbered in the order of the
folders' sorted names, as torchvision's ImageFolder numbers them; or a FILE of lines
``PATH LABEL`` (PATH relative to SOURCE, LABEL a whole number of 32 bits, or a class name,
numbered in sorted order; blank lines and lines starting with # aside). Photographs a label
file does not name, and those in no class folder, are named and skipped. The class names are
kept with the database (`Records.classes`); a later run that would number them otherwise is
refused.

The tool's bookkeeping lives beside it, in DATABASE.done: the database's settings and, for
each photograph whose records are all in, its table rows. A run that is stopped, however,
leaves the photographs it finished, and the next run skips them and does the rest. The
bookkeeping is checked against the database at the start (deleted, restored from an older copy,
records of a photograph stopped before its mark): what is missing is stored again, and records
no finished photograph accounts for are removed. A second run on a database in use is refused.

Beside the database (DATABASE.csv, or --table PATH; Parquet with typed columns when PATH ends
in .parquet) a table gets one row per record: key, image, row, column, height, width, the
fraction of counted pixels in no class and in each class, the dominant class (index and name),
the blob's shortest radius and widest chord (empty when the tile has no blob), and, for labels
of the user's, the label. It is written from the bookkeeping at the end of every run that
completes.

``report`` writes FOLDER/index.html, with its pictures beside it: what the database holds, to
look at (`tembrix.dataset.report`).

Files that cannot be read as images, or whose names are not UTF-8, are named on stderr,
skipped and counted. Exit status 2, with one line saying why: a run that cannot start (a
SOURCE without files, a tile size below 0, a label file that cannot be trusted, a class folder
without photographs, a path that cannot be written, a database made with another tile size,
other labels or classes, or in use by another run, a Dask scheduler that cannot be reached, a
missing package, a database or bookkeeping cut short or damaged) or cannot go on (a write that
failed, as on a full disk). 130 after Ctrl-C, 141 when the output is closed early.

Read the records back with `Records` (`tembrix.dataset.records`, which needs lmdb alone).
"""
import sys

from tembrix.dataset.lmdb_files import DamagedFile
from tembrix.dataset.records import TABLE_COLUMNS, Records, split_key

__all__ = ["Records", "split_key", "DamagedFile", "main", "run", "UsageError", "TABLE_COLUMNS"]

# The tool's names, imported when first asked for: a training script that reads records
# does not load the tool (Python 2.7, which cannot wait, loads it at once).
_TOOL = {"main": "tembrix.dataset.cli", "run": "tembrix.dataset.job",
         "UsageError": "tembrix.dataset.sources",
         "read_photo": "tembrix.dataset.sources", "find_sources": "tembrix.dataset.sources"}


def __getattr__(name):
    # type: (str) -> object
    if name in _TOOL:
        module = __import__(_TOOL[name], fromlist=[name])
        return getattr(module, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


if sys.version_info < (3, 7):
    from tembrix.dataset.cli import main  # noqa: E402,F401
    from tembrix.dataset.job import run  # noqa: E402,F401
    from tembrix.dataset.sources import UsageError, find_sources, read_photo  # noqa: E402,F401
