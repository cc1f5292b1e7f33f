/* The public header compiled as C, the way a C extension module of the framework includes it:
 * a construct only C++ accepts fails the build here. */
#include "tests/native/header_from_c.h"

#define LAYOUT_SIZE(type) sizeof(type),
#define LAYOUT_FIELD(type, field) offsetof(type, field),

const size_t* c_header_layout(size_t* count) {
    static const size_t layout[] = {TEMBRIX_HEADER_LAYOUT(LAYOUT_SIZE, LAYOUT_FIELD)};
    *count = sizeof layout / sizeof layout[0];
    return layout;
}

int c_import_types(PyObject** stage_type, PyObject** patch_type) {
    const int status = import_tembrix_core(stage_type, patch_type);
    if (status != 0) return status;
    if (*stage_type != (PyObject*)PyStage_Type || *stage_type != (PyObject*)&_PyStage_Type ||
        *patch_type != (PyObject*)PyPatch_Type)
        return -10;
    return 0;
}

PyObject* c_composed_affine(float tx, float ty, float sx, float sy, float angle, float skew) {
    PyObject* identity = transform_new_identity();
    PyObject* affine = transform_new_affine(tx, ty, sx, sy, angle, skew);
    PyObject* product = identity && affine ? transform_compose(identity, affine) : NULL;
    Py_XDECREF(identity);
    Py_XDECREF(affine);
    return product;
}
