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
