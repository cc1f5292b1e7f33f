"""LMDB files looked at before they are mapped.

LMDB maps its file and trusts the page numbers written in it. A file cut short (an interrupted
copy, a disk that filled up under a copy) lacks pages its meta page counts, and the first read
of one of them kills the process with SIGBUS, which no ``except`` can catch. `check_whole`
reads the two meta pages as LMDB does and refuses such a file first.
"""
import os
import struct
import sys

MYPY = False
if MYPY:
    from typing import BinaryIO, Optional, Tuple

    Meta = Tuple[int, int, int, int, int]

# LMDB reserves address space, not disk: a map this large never has to grow.
MAP_SIZE = 1 << 40 if sys.maxsize > 2 ** 32 else 1 << 30

_MAGIC = 0xBEEFC0DE
# A meta page (64-bit layout): a 16-byte page header, then magic and version, the map's address
# and size, the free pages' and the main database's records (48 bytes each; the first one's
# leading 32-bit field holds the page size), the last page used and the transaction number.
_META = struct.Struct("<16xII16xI44x48xQQ")
_SIXTY_FOUR_BIT = sys.maxsize > 2 ** 32


class DamagedFile(ValueError):
    """An LMDB file that cannot be read safely; the message names it and says what is wrong."""


def check_whole(path, empty_is_new=False):
    # type: (str, bool) -> None
    """Raises DamagedFile unless the LMDB file at `path` holds every page it counts (an empty
    file passes when `empty_is_new`: LMDB makes a database in it when it opens it for
    writing)."""
    with open(path, "rb") as handle:
        size = os.fstat(handle.fileno()).st_size
        if size == 0:
            if empty_is_new:
                return
            raise DamagedFile("%s is empty, not an LMDB database" % path)
        if not _SIXTY_FOUR_BIT:
            return  # the layout read below is the 64-bit one
        first = _read_meta(handle, 0)
        if first is None:
            raise DamagedFile("%s is %s" % (path, "cut short" if size < _META.size
                                            else "not an LMDB database"))
        page_size = first[2]
        if page_size < _META.size or page_size & (page_size - 1):
            raise DamagedFile("%s is not an LMDB database (page size %d)" % (path, page_size))
        if size < 2 * page_size:
            raise DamagedFile("%s is cut short: %d bytes, less than its two meta pages (an "
                              "interrupted copy?)" % (path, size))
        second = _read_meta(handle, page_size)
        if second is None:
            raise DamagedFile("%s is not an LMDB database (no second meta page)" % path)
        # LMDB reads the meta page of the newer transaction.
        last_page = max(first, second, key=lambda meta: meta[4])[3]
        needed = (last_page + 1) * page_size
        if size < needed:
            raise DamagedFile("%s is cut short: %d bytes where its pages need %d (an "
                              "interrupted copy?)" % (path, size, needed))

def _read_meta(handle, offset):
    # type: (BinaryIO, int) -> Optional[Meta]
    """(magic, version, page size, last page, transaction) of the meta page at `offset`, or
    None where there is none."""
    handle.seek(offset)
    data = handle.read(_META.size)
    if len(data) < _META.size:
        return None
    meta = _META.unpack(data)  # type: Meta
    return meta if meta[0] == _MAGIC else None
