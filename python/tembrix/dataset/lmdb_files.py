"""LMDB files looked at before they are mapped.

LMDB maps its file and trusts the page numbers written in it. A file cut short (an interrupted
copy, a disk that filled up under a copy) lacks pages that its trees reach, and the first read
of one of them kills the process with SIGBUS, which no ``except`` can catch. `check_whole`
reads the meta pages as LMDB does and refuses such a file first.

The meta page counts the pages in use, but a whole file may hold fewer: a page that a
transaction took and gave back before it committed is counted and never written. So a file
shorter than the count is read further, its trees walked from their roots (the pages of keys,
not those of the values, whose extent the keys' pages give), and refused only if they reach
past its end.
"""
import os
import struct
import sys

MYPY = False
if MYPY:
    from typing import BinaryIO, List, Optional, Tuple

    # (magic, version, page size, free pages' root, main root, last page, transaction)
    Meta = Tuple[int, int, int, int, int, int, int]

# LMDB reserves address space, not disk: a map this large never has to grow.
MAP_SIZE = 1 << 40 if sys.maxsize > 2 ** 32 else 1 << 30

_MAGIC = 0xBEEFC0DE
# A meta page (64-bit layout): a 16-byte page header, then magic and version, the map's address
# and size, the free pages' and the main database's records (48 bytes each: the first one's
# leading 32-bit field holds the page size, each one's root is its last field), the last page
# used and the transaction number.
_META = struct.Struct("<16xII16xI36xQ40xQQQ")
_SIXTY_FOUR_BIT = sys.maxsize > 2 ** 32

# Pages of a tree: a 16-byte header (page number, flags at 10, end of the node offsets at 12),
# then the nodes' offsets; a node is 8 bytes (two halves of a number, flags, key size), its key,
# then its value.
_PAGE_HEADER = 16
_PAGE_FLAGS = struct.Struct("<10xHH")
_NODE = struct.Struct("<HHHH")
_NUMBER = struct.Struct("<Q")
_BRANCH, _LEAF, _FIXED_KEYS = 0x01, 0x02, 0x20
_VALUE_ON_PAGES, _SUBDATABASE = 0x01, 0x02
_ROOT_IN_SUBDATABASE = 40  # where a database record keeps its root
_NO_PAGE = (1 << 64) - 1


class DamagedFile(ValueError):
    """An LMDB file that cannot be read safely; the message names it and says what is wrong."""


def check_whole(path, empty_is_new=False):
    # type: (str, bool) -> None
    """Raises DamagedFile unless the LMDB file at `path` holds every page its trees reach (an
    empty file passes when `empty_is_new`: LMDB makes a database in it when it opens it for
    writing)."""
    with open(path, "rb") as handle:
        for attempt in range(_ATTEMPTS):
            before = _newest_transaction(handle)
            try:
                return _check(handle, path, empty_is_new)
            except DamagedFile:
                # A writer that commits while the file is read can reuse a page the walk was
                # reading: only a file that stayed as it was is damaged.
                if attempt + 1 == _ATTEMPTS or _newest_transaction(handle) == before:
                    raise


# Commits that may race one check before a live file is taken for a damaged one.
_ATTEMPTS = 10


def _check(handle, path, empty_is_new):
    # type: (BinaryIO, str, bool) -> None
    if not _SIXTY_FOUR_BIT:
        if os.fstat(handle.fileno()).st_size == 0 and not empty_is_new:
            raise DamagedFile("%s is empty, not an LMDB database" % path)
        return  # the layout read below is the 64-bit one
    # The meta pages are read before the size: a writer writes a transaction's pages before
    # the meta page that counts them, so the size read after covers them.
    first = _read_meta(handle, 0)
    size = os.fstat(handle.fileno()).st_size
    if size == 0:
        if empty_is_new:
            return
        raise DamagedFile("%s is empty, not an LMDB database" % path)
    if first is None:
        raise DamagedFile("%s is %s" % (path, "cut short" if size < _META.size
                                        else "not an LMDB database"))
    page_size = first[2]
    if page_size < _META.size or page_size & (page_size - 1):
        raise DamagedFile("%s is not an LMDB database (page size %d)" % (path, page_size))
    second = _read_meta(handle, page_size)
    size = os.fstat(handle.fileno()).st_size
    if size < 2 * page_size:
        raise DamagedFile("%s is cut short: %d bytes, less than its two meta pages (an "
                          "interrupted copy?)" % (path, size))
    if second is None:
        raise DamagedFile("%s is not an LMDB database (no second meta page)" % path)
    # LMDB reads the meta page of the newer transaction.
    newer = max(first, second, key=lambda meta: meta[6])
    pages = size // page_size
    if newer[5] < pages:
        return
    beyond = _page_beyond(handle, page_size, pages, [newer[3], newer[4]], path)
    if beyond is not None:
        raise DamagedFile("%s is cut short: %d bytes, but its records reach page %d (an "
                          "interrupted copy?)" % (path, size, beyond))


def _newest_transaction(handle):
    # type: (BinaryIO) -> Optional[int]
    """The transaction of the newer meta page, or None where the file has no meta pages."""
    if not _SIXTY_FOUR_BIT:
        return None
    first = _read_meta(handle, 0)
    if first is None or first[2] < _META.size:
        return None
    second = _read_meta(handle, first[2])
    return max(first[6], second[6] if second else 0)


def _read_meta(handle, offset):
    # type: (BinaryIO, int) -> Optional[Meta]
    """The fields of the meta page at `offset`, or None where there is none."""
    handle.seek(offset)
    data = handle.read(_META.size)
    if len(data) < _META.size:
        return None
    meta = _META.unpack(data)  # type: Meta
    return meta if meta[0] == _MAGIC else None


def _page_beyond(handle, page_size, pages, roots, path):
    # type: (BinaryIO, int, int, List[int], str) -> Optional[int]
    """A page past the file's `pages` that the trees rooted at `roots` reach, or None."""
    todo = [root for root in roots if root != _NO_PAGE]
    walked = 0
    while todo:
        number = todo.pop()
        if number >= pages:
            return number
        walked += 1
        handle.seek(number * page_size)
        page = handle.read(page_size)
        flags, end = _PAGE_FLAGS.unpack_from(page)
        if walked > pages or not flags & (_BRANCH | _LEAF) or not _PAGE_HEADER <= end <= page_size:
            raise _not_a_tree_page(path, number)
        if flags & _FIXED_KEYS:
            continue  # keys alone, no values
        for at in range(_PAGE_HEADER, end - 1, 2):
            node = int(struct.unpack_from("<H", page, at)[0])
            if node + _NODE.size > page_size:
                raise _not_a_tree_page(path, number)
            low, high, node_flags, key_size = _NODE.unpack_from(page, node)
            value = node + _NODE.size + key_size
            if flags & _BRANCH:
                todo.append(low | high << 16 | node_flags << 32)
            elif node_flags & (_VALUE_ON_PAGES | _SUBDATABASE):
                reach = _ROOT_IN_SUBDATABASE if node_flags & _SUBDATABASE else 0
                if value + reach + _NUMBER.size > page_size:
                    raise _not_a_tree_page(path, number)
                first = int(_NUMBER.unpack_from(page, value + reach)[0])
                if node_flags & _SUBDATABASE:
                    todo.append(first)
                    continue
                last = first + (_PAGE_HEADER - 1 + (low | high << 16)) // page_size  # type: int
                if last >= pages:
                    return last
    return None


def _not_a_tree_page(path, number):
    # type: (str, int) -> DamagedFile
    return DamagedFile("%s is damaged: page %d is not a page of its trees" % (path, number))
