// Module functions whose implementation has not landed yet. Each raises NotImplementedError so
// the module's function table is complete; an entry leaves this file when its subsystem is
// built.
#include "core/functions.h"

namespace {

PyObject* not_yet(const char* name) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", name);
    return nullptr;
}

}  // namespace

namespace tembrix {

PyObject* py_color_classifier_helper(PyObject*, PyObject*, PyObject*) {
    return not_yet("color_classifier_helper");
}
PyObject* py_color_bgr2hsi(PyObject*, PyObject*) { return not_yet("color_bgr2hsi"); }
PyObject* py_get_mask_maxradius_ortho(PyObject*, PyObject*, PyObject*) {
    return not_yet("get_mask_maxradius_ortho");
}
PyObject* py_get_mask_minradius(PyObject*, PyObject*, PyObject*) {
    return not_yet("get_mask_minradius");
}

}  // namespace tembrix
