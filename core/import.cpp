// import_tembrix_core: how other extension modules of the framework reach the two types.
#include "core/ref.h"
#include "tembrix/core.h"

int import_tembrix_core(PyObject** stage_type, PyObject** patch_type) {
    tembrix::Ref module(PyImport_ImportModule("tembrix.core"));
    if (!module) return -2;
    *patch_type = PyObject_GetAttrString(module.get(), "Patch");
    if (!*patch_type) return -3;
    *stage_type = PyObject_GetAttrString(module.get(), "Stage");
    if (!*stage_type) return -4;
    return 0;
}
