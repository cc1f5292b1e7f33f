// An extension module built against tembrix.core's native interface: it includes
// <tembrix/core.h>, links core.so, and imports the core once when it is itself imported.
#include <tembrix/core.h>

namespace {

// The Patch type handed out by import_tembrix_core() (owned for the module's lifetime).
PyObject* patch_type = nullptr;

bool check_patch(PyObject* object, const char* what) {
    if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(patch_type))) return true;
    PyErr_Format(PyExc_TypeError, "%s must be a tembrix.core.Patch, not %.200s", what,
                 Py_TYPE(object)->tp_name);
    return false;
}

PyObject* attach(PyObject*, PyObject* args) {
    PyObject *parent, *child;
    if (!PyArg_ParseTuple(args, "OO:attach", &parent, &child)) return nullptr;
    if (!check_patch(parent, "parent") || !check_patch(child, "child")) return nullptr;
    if (patch_add_subpatch(reinterpret_cast<PyPatchObject*>(parent),
                           reinterpret_cast<PyPatchObject*>(child)) != 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* global_transform(PyObject*, PyObject* patch) {
    if (!check_patch(patch, "patch")) return nullptr;
    return Patch_getGlobalTransform(reinterpret_cast<PyPatchObject*>(patch));
}

PyObject* root(PyObject*, PyObject* patch) {
    if (!check_patch(patch, "patch")) return nullptr;
    PyObject* top =
        reinterpret_cast<PyObject*>(patch_get_root(reinterpret_cast<PyPatchObject*>(patch)));
    Py_INCREF(top);
    return top;
}

PyMethodDef methods[] = {
    {"attach", attach, METH_VARARGS, "attach(parent, child): move child under parent"},
    {"global_transform", global_transform, METH_O,
     "global_transform(patch): the product of the transforms up to the top of the tree"},
    {"root", root, METH_O, "root(patch): the top of the tree above patch"},
    {nullptr, nullptr, 0, nullptr}};

// Imports tembrix.core and keeps its Patch type; 0, or -1 with an exception set.
int import_core() {
    PyObject *stage_type = nullptr, *patch = nullptr;
    const int status = import_tembrix_core(&stage_type, &patch);
    if (status == -4) Py_DECREF(patch);
    if (status != 0) return -1;
    Py_DECREF(stage_type);
    patch_type = patch;
    return 0;
}

}  // namespace

#if PY_MAJOR_VERSION >= 3
static PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "consumer", nullptr, -1, methods,
                                  nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_consumer(void) {
    if (import_core() != 0) return nullptr;
    return PyModule_Create(&module_def);
}
#else
PyMODINIT_FUNC initconsumer(void) {
    if (import_core() != 0) return;
    Py_InitModule("consumer", methods);
}
#endif
