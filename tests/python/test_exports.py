"""core.so exports the names of the public header and nothing else: no kernel, no protobuf
runtime, no generated Datum class that another library's symbols could be mixed up with."""
import subprocess

import pytest

import tembrix.core
from conftest import PY2

try:
    from shutil import which
except ImportError:  # Python 2.7
    from distutils.spawn import find_executable as which

PUBLIC = set([
    "import_tembrix_core", "_PyStage_Type", "PyStage_Type", "PyPatch_Type", "patch_get_root",
    "patch_remove", "patch_add_subpatch", "transform_new_identity", "transform_new_affine",
    "transform_compose", "guess_val_range",
    # C++ names: Patch_getTransformTo, Patch_getGlobalTransform and the scheduling functions.
    "_Z20Patch_getTransformToP13PyPatchObjectP7_object",
    "_Z24Patch_getGlobalTransformP13PyPatchObject",
    "_Z17process_rt_enableP7_object",
    "_Z19process_getaffinityP7_object",
    "_Z19process_setaffinityP7_objectS0_",
])


def exported_symbols(library):
    """The dynamic symbols a shared library defines."""
    nm = which("nm")
    if nm is None:
        pytest.skip("no nm (binutils) to list the dynamic symbols")
    listing = subprocess.check_output([nm, "-D", "--defined-only", library])
    return set(line.split()[-1] for line in listing.decode().splitlines() if line.strip())


def test_dynamic_symbols_are_the_public_interface():
    assert exported_symbols(tembrix.core.__file__) == PUBLIC | set(
        ["initcore" if PY2 else "PyInit_core"])


def test_no_protobuf_runtime_inside():
    # Records are read and written by the module's own codec: neither a runtime nor the
    # schema's registration (which names its file) is linked in.
    with open(tembrix.core.__file__, "rb") as library:
        contents = library.read()
    assert b"google/protobuf" not in contents and b"tembrix_io.proto" not in contents


def test_the_band_module_exports_its_init_alone():
    # libdeflate and the kernels are linked in with hidden symbols.
    import tembrix._bands
    assert exported_symbols(tembrix._bands.__file__) == set(
        ["init_bands" if PY2 else "PyInit__bands"])
