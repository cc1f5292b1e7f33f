"""The module as the interpreter sees it after import, and the ways its import can fail."""
import pytest

import tembrix.core as core
from conftest import PY2, run_python

FUNCTIONS = ["datum_serialize", "datum_deserialize", "process_rt_enable",
             "process_getaffinity", "process_setaffinity", "color_classifier_helper",
             "color_bgr2hsi", "get_mask_maxradius_ortho", "get_mask_minradius"]


def test_module_holds_its_doc_nine_functions_and_two_types():
    assert core.__doc__ == "Tembrix pipeline core module"
    public = sorted(name for name in vars(core) if not name.startswith("__"))
    assert public == sorted(FUNCTIONS + ["Patch", "Stage"])
    # Every row's doc is ""; Python 3 reports an empty builtin doc as None.
    for name in FUNCTIONS:
        assert getattr(core, name).__doc__ == ("" if PY2 else None)
    if not PY2:  # the table's order shows where the module's namespace keeps insertion order
        assert [name for name in vars(core) if name in FUNCTIONS] == FUNCTIONS
    assert core.Patch.__name__ == "Patch" and core.Patch.__module__ == "tembrix.core"
    assert core.Stage.__name__ == "Stage" and core.Stage.__module__ == "tembrix.core"


@pytest.mark.parametrize("name, call", [
    ("process_rt_enable", lambda f: f(1)),
    ("process_getaffinity", lambda f: f(1)),
    ("process_setaffinity", lambda f: f(cpus=[0])),
    ("color_bgr2hsi", lambda f: f()),
])
def test_fixed_arity_rows_refuse_extra_arguments(name, call):
    with pytest.raises(TypeError):
        call(getattr(core, name))


def test_import_without_numpy_fails_with_numpy_message_and_prints_cause():
    process = run_python("""
        import sys
        for name in ('numpy', 'numpy.core', 'numpy.core.multiarray', 'numpy.core._multiarray_umath',
                     'numpy._core', 'numpy._core._multiarray_umath'):
            sys.modules[name] = None
        try:
            import tembrix.core
        except ImportError as error:
            print('ImportError: %s' % error)
    """)
    assert process.returncode == 0, process.err
    assert process.out.strip() == "ImportError: numpy.core.multiarray failed to import"
    assert "Error" in process.err  # the cause, printed before the ImportError is raised


def test_import_without_zlib_fails_with_zlibs_import_error():
    process = run_python("""
        import sys
        sys.modules['zlib'] = None
        try:
            import tembrix.core
        except ImportError as error:
            print('ImportError: %s' % error)
        else:
            print('imported')
    """)
    assert process.returncode == 0, process.err
    assert process.out.startswith("ImportError: ")
    assert "zlib" in process.out


# Calls whose keyword arguments come from a dict that one of the values empties when it is
# converted (Python 2.7 hands the d of f(**d) to the function as it is); new objects then take
# the memory of what the dict held, so a read through a stale pointer shows.
CLEARED_KEYWORDS = """
    import numpy
    import tembrix.core as core
    junk = []

    class Clears(object):
        def __init__(self, value):
            self.value = value

        def convert(self, kind):
            target.clear()
            for _ in range(200):
                junk.extend([numpy.zeros((4, 6), numpy.uint8) + 200, {"name": "junk"},
                             b"z" * 90])
            return kind(self.value)

        def __float__(self):
            return self.convert(float)

        def __int__(self):
            return self.convert(int)

        __index__ = __int__

        def __bool__(self):
            return self.convert(bool)

        __nonzero__ = __bool__

    def image():
        return numpy.arange(24, dtype=numpy.uint8).reshape(4, 6)

    def mask():
        m = numpy.zeros((4, 6), numpy.uint8)
        m[1:3, 1:5] = 1
        return m

    def shown(result):
        if isinstance(result, core.Stage):
            return (result.name, result.multithreading)
        if isinstance(result, tuple):
            return tuple(shown(item) for item in result)
        if isinstance(result, numpy.ndarray):
            return (result.shape, result.tolist())
        return result

    def call(arguments):
        return shown(getattr(core, %r)(**arguments))

    target = {}
    expected = call(%s)     # converted as a plain value
    target = %s
    got = call(target)
    assert got == expected, (got, expected)
"""


@pytest.mark.parametrize("function, keywords", [
    ("color_classifier_helper", "dict(im=image(), classes=[[[[Clears(0)], [9]]]])"),
    ("color_classifier_helper", "dict(im=image(), classes=[[[[Clears(0)], [9]]]], "
                                "bitmask=mask())"),
    ("get_mask_minradius", "dict(mask=mask(), center=(2, 2), theta=Clears(0))"),
    ("get_mask_maxradius_ortho", "dict(mask=mask(), center=(2, 2), theta=Clears(0))"),
    ("Stage", "dict(stage_def={'name': 'stage', 'multithreading': 0.5}, "
              "default_multithreading=Clears(0))"),
    ("datum_serialize", "dict(im=image(), label=3, compression_level=Clears(1))"),
    ("datum_serialize", "dict(im=image(), label=Clears(3))"),
    ("datum_serialize", "dict(im=image(), label=3, packed=Clears(1))"),
    ("datum_deserialize", "dict(bytes=core.datum_serialize(image(), 3), unpack=Clears(0))"),
], ids=["classifier image", "classifier mask", "minradius", "maxradius_ortho", "Stage",
        "serialize level", "serialize label", "serialize packed", "deserialize"])
def test_keyword_arguments_emptied_by_a_conversion(function, keywords):
    process = run_python(CLEARED_KEYWORDS % (function, keywords, keywords))
    assert process.returncode == 0, process.err


SIMD_PROBE = """
import hashlib, numpy
from tembrix.core import color_bgr2hsi, color_classifier_helper, datum_deserialize, datum_serialize
rs = numpy.random.RandomState(5)
im = rs.randint(0, 256, (37, 203, 3)).astype(numpy.uint8)
im[0, :6] = [[0, 0, 0], [255, 255, 255], [255, 0, 0], [0, 255, 0], [0, 0, 255], [7, 7, 7]]
mask = (rs.randint(0, 3, (37, 203)) > 0).astype(numpy.uint8)
classes = [[[[0, 0, 0], [100, 255, 255]], [[200, 0, 0], [255, 60, 255]]], [[[0, 0, 0], [255, 90, 255]]]]
floats = rs.rand(3, 5, 67).astype(numpy.float32)
digest = hashlib.sha256(color_bgr2hsi(im).tobytes())
digest.update(repr(color_classifier_helper(im, classes, mask)).encode())
digest.update(repr(color_classifier_helper(im[:, :, 1], classes)).encode())
digest.update(datum_serialize(floats))
digest.update(datum_deserialize(datum_serialize(floats))[0].tobytes())
print(digest.hexdigest())
"""


@pytest.mark.parametrize("level", ["portable", "ssse3", "avx2", "avx512vbmi", "no such level"])
def test_every_instruction_set_gives_the_same_results(level, monkeypatch):
    """TEMBRIX_SIMD caps the instruction set the kernels use; an unknown name is ignored."""
    monkeypatch.delenv("TEMBRIX_SIMD", raising=False)
    best = run_python(SIMD_PROBE)
    monkeypatch.setenv("TEMBRIX_SIMD", level)
    capped = run_python(SIMD_PROBE)
    assert best.returncode == 0 and capped.returncode == 0, best.err + capped.err
    assert capped.out == best.out
