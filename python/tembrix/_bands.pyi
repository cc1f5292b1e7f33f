"""The dataset tool's analysis and encoding of a photograph's tiles (native)."""

from collections.abc import Sequence
from typing import Any

from _typeshed import ReadableBuffer

import numpy
from numpy.typing import NDArray

# (row, column, height, width, fractions, dominant, min_radius, chord_width, record)
_Tile = tuple[int, int, int, int, tuple[float, ...], int, float | None, float | None, bytes]

def analyse_band(
    image: NDArray[numpy.uint8], size: int, classes: Sequence[Any], level: int = 0
) -> list[_Tile]:
    """Cuts a uint8 BGR image into tiles of ``size`` pixels (row by row, short at the right and
    bottom edges) and analyses each as `tembrix.analysis.analyse_tile` does with ``classes``
    (`tembrix.core.color_classifier_helper`'s class list). Each tile is ``(row, column, height,
    width, fractions, dominant, min_radius, chord_width, record)``: the record is the tile's
    Datum record labelled with the dominant class, as `tembrix.core.datum_serialize` writes it,
    compressed into a zlib stream at ``level`` unless ``level`` is 0 (1 to 3: ISA-L's fast
    levels; 4 to 12: libdeflate's, smaller and slower); ``min_radius`` and ``chord_width`` are
    None for a tile without a blob. The
    interpreter lock is released for the whole work.

    Raises:
        TypeError: ``image`` is not a numpy array.
        ValueError: not a uint8 image of shape (height, width, 3), a size below 1, a level
            outside 0 to 12, or class bounds of fewer than 3 values.
        RuntimeError: "Color class parsing", for a class list that cannot be read.
        MemoryError: the class table, or the tiles and their records, could not be allocated.
    """

def encode_band(
    image: NDArray[numpy.uint8],
    size: int,
    classes: Sequence[Any],
    class_names: Sequence[str],
    level: int,
    name: str,
    top: int,
    left: int,
    label: int | None = None,
) -> tuple[list[tuple[bytes, bytes]], bytes]:
    """The dataset tool's part of a band of photograph ``name`` whose first pixel is at
    (``top``, ``left``) in it: its tiles analysed and encoded as `analyse_band` does, returned as
    the (key, record) pairs the database takes (key ``b"NAME:ROW:COLUMN"`` in UTF-8, the tile's
    origin in the photograph) and their table rows as UTF-8 CSV: key, image, row, column,
    height, width, the fractions, the dominant class's index and its name from
    ``class_names``, min_radius and chord_width (numbers as ``repr`` writes them, missing ones
    empty; cells quoted as the csv module quotes them, and also when they hold a carriage
    return). A ``label`` (the user's label of the photograph) labels every record instead of its
    dominant class, and ends every row as a last cell.

    Raises:
        TypeError, ValueError: as `analyse_band`; a name that is not text, or not as many class
            names as classes.
        TypeError: a ``label`` that is neither an integer nor None.
        OverflowError: a ``label`` beyond a signed 32-bit integer.
        ValueError: a negative ``top`` or ``left``, or one that puts the band's rows or columns
            past the largest number a key can carry (``sys.maxsize``).
        MemoryError: memory ran out during the work.
    """

def decode_batch(
    records: Sequence[ReadableBuffer],
    images: NDArray[numpy.uint8],
    labels: NDArray[numpy.int64],
    planar: bool,
    rgb: bool,
    pad: bool,
) -> tuple[list[int], tuple[int, str] | None]:
    """The dataset tool's records (bytes-like objects) read into ``images``, a writable,
    C-contiguous uint8 array of one image per record, ``(n, 3, height, width)`` when ``planar``,
    else ``(n, height, width, 3)``, in RGB order when ``rgb`` (else the records' BGR), and their
    labels into ``labels``, a contiguous int64 array of n (-1 for a record without one). A
    record that starts like a zlib stream and inflates is read inflated (by libdeflate).
    Records of another size fail, unless ``pad`` lets smaller ones be padded with zeros (top
    left). The interpreter lock is released for the work.

    Returns the indices of the records whose data is an image file (``encoded`` set), left for
    the caller (their labels are set, their images untouched), and None, or the index of the
    first record that could not be read and why (the records after it are not read).

    Raises:
        TypeError: ``images`` or ``labels`` is not a numpy array, or a record is not bytes-like.
        ValueError: ``images`` or ``labels`` is not of the shape, type or layout above.
        MemoryError: memory ran out.
    """
