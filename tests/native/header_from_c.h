/* What the C translation unit (header_from_c.c) makes of the public header, for the C++ test
 * (test_header_c.cpp) to compare with its own view of it. */
#ifndef TEMBRIX_TESTS_NATIVE_HEADER_FROM_C_H
#define TEMBRIX_TESTS_NATIVE_HEADER_FROM_C_H

#include <stddef.h>

#include "tembrix/core.h"

/* Every size and field offset of the public structs, in one order for both languages. */
/* clang-format off */
#define TEMBRIX_HEADER_LAYOUT(SIZE, FIELD)                                                   \
    SIZE(PyPatchObject)                                                                      \
    FIELD(PyPatchObject, im) FIELD(PyPatchObject, id) FIELD(PyPatchObject, parent)           \
    FIELD(PyPatchObject, subpatches) FIELD(PyPatchObject, values) FIELD(PyPatchObject, tr)   \
    FIELD(PyPatchObject, colorfmt) FIELD(PyPatchObject, val_range)                           \
    FIELD(PyPatchObject, shapes) FIELD(PyPatchObject, weakreflist)                           \
    FIELD(PyPatchObject, parent_ptr)                                                         \
    SIZE(PyStageObject) FIELD(PyStageObject, name) FIELD(PyStageObject, multithreading)
/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

/* The layout list above as C computes it; *count receives its length. */
const size_t* c_header_layout(size_t* count);
/* import_tembrix_core called from C: its status, or -10 when the types it hands out are not
 * the exported type pointers. The references are the caller's. */
int c_import_types(PyObject** stage_type, PyObject** patch_type);
/* identity . affine(tx, ty, sx, sy, angle, skew), composed from C (new reference). */
PyObject* c_composed_affine(float tx, float ty, float sx, float sy, float angle, float skew);

#ifdef __cplusplus
}
#endif

#endif /* TEMBRIX_TESTS_NATIVE_HEADER_FROM_C_H */
