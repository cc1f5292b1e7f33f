"""Pickling for the round trip.

A patch holds three arrays (image, transform, value range), and numpy pickles each through
several Python calls: for a small tile that costs more than the pixels. The round trip pickles
plain arrays of plain types as their bytes instead (on Python 3, where the pickler takes a
table of its own and protocol 5 loads a bytearray, which the array then uses as its writable
memory without another copy; a large contiguous array is handed to the pickler as its own
memory, which may then travel apart from the pickle).
"""
import pickle

import numpy

from tembrix._compat import table_dumps

MYPY = False
if MYPY:
    from typing import Any, Callable, List, Optional, Tuple

PROTOCOL = pickle.HIGHEST_PROTOCOL
_PickleBuffer = getattr(pickle, "PickleBuffer", None)  # protocol 5, Python 3.8 and later
# Arrays from this size on are handed over as their memory; a smaller one costs less copied
# into the pickle than written on its own.
_APART_BYTES = 1 << 16


def _array_from(data, dtype, shape, order):
    # type: (bytearray, str, Tuple[int, ...], Any) -> Any
    return numpy.frombuffer(data, dtype).reshape(shape, order=order)


def _reduce_array(array):
    # type: (Any) -> Any
    dtype = array.dtype
    if dtype.hasobject or dtype.fields is not None or dtype.subdtype is not None \
            or dtype.itemsize == 0:
        return array.__reduce_ex__(PROTOCOL)
    order = "F" if array.flags.f_contiguous and not array.flags.c_contiguous else "C"
    if _PickleBuffer is not None and PROTOCOL >= 5 and array.nbytes >= _APART_BYTES and (
            array.flags.c_contiguous or array.flags.f_contiguous):
        # Loaded as a bytearray of its bytes; the flat view is what the buffer hands over.
        data = _PickleBuffer(array.reshape(-1, order=order).view(numpy.uint8))  # type: Any
    else:
        data = bytearray(array.tobytes(order))
    return _array_from, (data, dtype.str, array.shape, order)


def dumps(buffers=None):
    # type: (Optional[List[Any]]) -> Callable[[Any], bytes]
    """A `pickle.dumps` for patches and their arrays, for many objects in a row in one
    thread. With a list for `buffers`, the arrays' memory is appended to it (on Python 3.8 and
    later) rather than copied into the pickle, for `pickle.loads(data, buffers=...)`."""
    return table_dumps({numpy.ndarray: _reduce_array}, buffers)


def plain_dumps(thing):
    # type: (Any) -> bytes
    """`pickle.dumps` at the round trip's protocol, for anything other than patches."""
    return pickle.dumps(thing, PROTOCOL)
