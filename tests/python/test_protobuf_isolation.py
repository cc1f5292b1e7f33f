"""tembrix.core carries no protobuf runtime. Another library of the process that registers the
schema file, tembrix_io.proto, through the system's libprotobuf (foreign_datum.so, built with
the native tests; TEMBRIX_FOREIGN_DATUM names it) loads beside it in either order, and each side
reads the other's records."""
import os

import pytest

from conftest import run_python

LIBRARY = os.environ.get("TEMBRIX_FOREIGN_DATUM", "")

pytestmark = pytest.mark.skipif(
    not LIBRARY, reason="TEMBRIX_FOREIGN_DATUM names no foreign_datum.so (built with test_native)")

CHILD = """
import ctypes
import numpy

def load_library():
    library = ctypes.CDLL(%(library)r, mode=getattr(ctypes, %(mode)r))
    library.foreign_datum_serialize.restype = ctypes.c_long
    library.foreign_datum_serialize.argtypes = [ctypes.c_int] * 4 + [
        ctypes.c_char_p, ctypes.c_char_p, ctypes.c_long]
    library.foreign_datum_parse.argtypes = [
        ctypes.c_char_p, ctypes.c_long, ctypes.POINTER(ctypes.c_int), ctypes.c_char_p,
        ctypes.c_long, ctypes.POINTER(ctypes.c_long)]
    assert library.foreign_schema_registered() == 1
    return library

if %(library_first)r:
    library = load_library()
    import tembrix.core as core
else:
    import tembrix.core as core
    library = load_library()

image = numpy.arange(5 * 7 * 3, dtype=numpy.uint8).reshape(5, 7, 3)
planar = image.transpose(2, 0, 1).tobytes()
record = core.datum_serialize(image, label=-4)
back, label = core.datum_deserialize(record)
assert label == -4 and numpy.array_equal(back, image)

# The library's runtime reads our record...
fields = (ctypes.c_int * 4)()
payload = ctypes.create_string_buffer(len(planar))
size = ctypes.c_long()
assert library.foreign_datum_parse(record, len(record), fields, payload, len(payload),
                                   ctypes.byref(size)) == 0
assert list(fields) == [3, 5, 7, -4], list(fields)
assert payload.raw[:size.value] == planar

# ...and ours reads its record.
out = ctypes.create_string_buffer(1024)
written = library.foreign_datum_serialize(3, 5, 7, 9, planar, out, len(out))
assert written > 0
back, label = core.datum_deserialize(out.raw[:written])
assert label == 9 and numpy.array_equal(back, image)
print("ok")
"""


@pytest.mark.parametrize("library_first", [True, False], ids=["library first", "module first"])
@pytest.mark.parametrize("mode", ["RTLD_LOCAL", "RTLD_GLOBAL"])
def test_schema_registered_by_the_system_runtime_too(library_first, mode):
    process = run_python(CHILD % dict(library=os.path.abspath(LIBRARY), mode=mode,
                                      library_first=library_first))
    assert (process.returncode, process.out.strip()) == (0, "ok"), process.err
