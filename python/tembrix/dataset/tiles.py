"""The work on a photograph: bands of it analysed and encoded by the engine's workers."""
import functools

from tembrix._bands import analyse_band
from tembrix._compat import csv_text
from tembrix.analysis import CLASS_BOUNDS, CLASS_NAMES, NO_CLASS
from tembrix.core import Patch
from tembrix.parallel import map_patches

MYPY = False
if MYPY:
    from typing import Any, Dict, List, Optional, Tuple
    import numpy
    from numpy.typing import NDArray

TABLE_COLUMNS = (["key", "image", "row", "column", "height", "width", "fraction_none"]
                 + ["fraction_%s" % name for name in CLASS_NAMES]
                 + ["dominant", "class", "radius", "chord"])


def table_row(key, name, origin, size, values):
    # type: (str, str, Tuple[int, int], Tuple[int, int], Dict[str, Any]) -> List[str]
    """The table's row of one tile, as text."""
    dominant = int(values["dominant"])

    def number(value):
        # type: (Any) -> str
        return "" if value is None else repr(float(value))
    return ([key, name, str(origin[0]), str(origin[1]), str(size[0]), str(size[1])]
            + [number(f) for f in values["fractions"]]
            + [str(dominant), CLASS_NAMES[dominant] if dominant != NO_CLASS else "",
               number(values.get("min_radius")), number(values.get("chord_width"))])


def band_records(name, size, level, band):
    # type: (str, int, int, Patch) -> Patch
    """A worker's part of photograph `name`: `band`, a row of whole tiles, cut into tiles of
    `size`, each analysed as `tembrix.analysis.analyse_tile` does and encoded as its record,
    labelled with its dominant class and compressed at `level` (one native call, without the
    interpreter lock). The result, a child of the band, holds in its values the (key, record)
    pairs in tile order ("records") and the tiles' table rows as CSV text ("rows")."""
    top, left = -int(band.tr[1, 2]), -int(band.tr[0, 2])
    records, rows = [], []  # type: List[Tuple[bytes, bytes]], List[List[str]]
    for (row, column, height, width, fractions, dominant, min_radius, chord_width,
         record) in analyse_band(band.im, size, CLASS_BOUNDS, level):
        row, column = top + row, left + column
        key = "%s:%d:%d" % (name, row, column)
        records.append((key.encode("utf-8"), record))
        values = {"fractions": fractions, "dominant": dominant,
                  "min_radius": min_radius, "chord_width": chord_width}
        rows.append(table_row(key, name, (row, column), (height, width), values))
    # The result shares the band's image, which map_patches then does not send back.
    return band.addSubpatchWithValues({"records": records, "rows": csv_text(rows)})


def photo_records(name, photo, size, level, engine, progress):
    # type: (str, NDArray[numpy.uint8], int, int, Any, Any) -> Tuple[List[Tuple[bytes, bytes]], bytes]
    """The (key, record) pairs of one photograph's tiles, in tile order, and their table rows
    as CSV text.

    The photograph goes to the workers in bands one tile high: a tile alone is too small a
    task to be worth sending, and a band is one array to pickle rather than a patch per tile."""
    height, width = photo.shape[:2]
    root = Patch(photo)
    bands = [root.addSubpatchFromRect((row, 0), (size, width)) for row in range(0, height, size)]
    per_band = -(-width // size)
    if progress is not None:
        tile_progress = progress

        def progress(done, total):
            # type: (int, int) -> None
            tile_progress(done * per_band, total * per_band)
    results = map_patches(functools.partial(band_records, name, size, level), bands,
                          engine=engine, progress=progress)
    records = []  # type: List[Tuple[bytes, bytes]]
    for result in results:
        records.extend(result.values["records"])
    return records, b"".join(result.values["rows"] for result in results)
