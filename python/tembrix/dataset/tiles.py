"""The work on a photograph: bands of it analysed and encoded by the engine's workers."""
import functools

from tembrix._bands import encode_band
from tembrix.analysis import CLASS_BOUNDS, CLASS_NAMES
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


def band_records(name, size, level, band):
    # type: (str, int, int, Patch) -> Patch
    """A worker's part of photograph `name`: `band`, a row of whole tiles, cut into tiles of
    `size`, each analysed as `tembrix.analysis.analyse_tile` does and encoded as its record,
    labelled with its dominant class and compressed at `level`, with its table row (one native
    call, without the interpreter lock for the work). The result, a child of the band, holds in
    its values the (key, record) pairs in tile order ("records") and the tiles' table rows as
    CSV text ("rows")."""
    top, left = -int(band.tr[1, 2]), -int(band.tr[0, 2])
    records, rows = encode_band(band.im, size, CLASS_BOUNDS, CLASS_NAMES, level, name, top, left)
    # The result shares the band's image, which map_patches then does not send back.
    return band.addSubpatchWithValues({"records": records, "rows": rows})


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
