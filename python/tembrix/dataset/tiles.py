"""The work on a photograph: bands of it analysed and encoded by the engine's workers."""
import functools

import tembrix.core as core
from tembrix._bands import encode_band
from tembrix.analysis import CLASS_BOUNDS, CLASS_NAMES
from tembrix.core import Patch
from tembrix.dataset.records import TABLE_COLUMNS  # noqa: F401  (the tool's table)
from tembrix.parallel import map_patches

MYPY = False
if MYPY:
    from typing import Any, Dict, List, Optional, Tuple
    import numpy
    from numpy.typing import NDArray

    # How tiles are stored encoded: (the encoding, its quality or None).
    Encoding = Optional[Tuple[str, Optional[int]]]


def band_records(name, size, level, label, encoding, band):
    # type: (str, int, int, Optional[int], Encoding, Patch) -> Patch
    """A worker's part of photograph `name`: `band`, a row of whole tiles, cut into tiles of
    `size`, each analysed as `tembrix.analysis.analyse_tile` does and encoded as its record,
    labelled with `label` or else its dominant class and compressed at `level`, with its table
    row (one native call, without the interpreter lock for the work), or else, with an
    `encoding`, stored as an image file of that kind in its record. The result, a child of the
    band, holds in its values the (key, record) pairs in tile order ("records") and the tiles'
    table rows as CSV text ("rows")."""
    top, left = -int(band.tr[1, 2]), -int(band.tr[0, 2])
    records, rows = encode_band(band.im, size, CLASS_BOUNDS, CLASS_NAMES,
                                0 if encoding else level, name, top, left, label)
    if encoding:
        from tembrix.dataset.encoding import encode_tile
        kind, quality = encoding
        tiles = [(key, core.datum_deserialize(record)) for key, record in records]
        records = [(key, encode_tile(image, label, kind, quality))  # type: ignore[arg-type]
                   for key, (image, label) in tiles]
    # The result shares the band's image, which map_patches then does not send back.
    return band.addSubpatchWithValues({"records": records, "rows": rows})


def photo_records(name, photo, size, level, engine, progress, label=None, encoding=None):
    # type: (str, NDArray[numpy.uint8], int, int, Any, Any, Optional[int], Encoding) -> Tuple[List[Tuple[bytes, bytes]], bytes]
    """The (key, record) pairs of one photograph's tiles, in tile order, and their table rows
    as CSV text; tiles of `size` 0 are the whole photograph.

    The photograph goes to the workers in bands one tile high: a tile alone is too small a
    task to be worth sending, and a band is one array to pickle rather than a patch per tile."""
    height, width = photo.shape[:2]
    size = size or max(height, width)
    root = Patch(photo)
    bands = [root.addSubpatchFromRect((row, 0), (size, width)) for row in range(0, height, size)]
    per_band = -(-width // size)
    if progress is not None:
        tile_progress = progress

        def progress(done, total):
            # type: (int, int) -> None
            tile_progress(done * per_band, total * per_band)
    results = map_patches(functools.partial(band_records, name, size, level, label, encoding),
                          bands, engine=engine, progress=progress)
    records = []  # type: List[Tuple[bytes, bytes]]
    for result in results:
        records.extend(result.values["records"])
    return records, b"".join(result.values["rows"] for result in results)
