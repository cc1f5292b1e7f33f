// Module initialisation: initcore (2.7) and PyInit_core (3) are thin shims over one setup
// function that runs the steps in order and stops at the first failure, leaving its error.
#define TEMBRIX_BINDS_NUMPY
#include "core/numpy.h"

#include "core/functions.h"
#include "core/boundary.h"
#include "core/py_compat.h"
#include "core/ref.h"
#include "tembrix/core.h"

namespace tembrix {

PyObject* zlib_compress = nullptr;
PyObject* zlib_decompress = nullptr;

namespace {

PyMethodDef module_functions[] = {
    {"datum_serialize", tbx_keywords_function(guarded_keywords<py_datum_serialize>),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"datum_deserialize", tbx_keywords_function(guarded_keywords<py_datum_deserialize>),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"process_rt_enable", guarded<py_process_rt_enable>, METH_NOARGS, ""},
    {"process_getaffinity", guarded<py_process_getaffinity>, METH_NOARGS, ""},
    {"process_setaffinity", guarded<py_process_setaffinity>, METH_O, ""},
    {"color_classifier_helper", tbx_keywords_function(guarded_keywords<py_color_classifier_helper>),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"color_bgr2hsi", guarded<py_color_bgr2hsi>, METH_O, ""},
    {"get_mask_maxradius_ortho",
     tbx_keywords_function(guarded_keywords<py_get_mask_maxradius_ortho>),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"get_mask_minradius", tbx_keywords_function(guarded_keywords<py_get_mask_minradius>),
     METH_VARARGS | METH_KEYWORDS, ""},
    {nullptr, nullptr, 0, nullptr},
};

// numpy's import step inside an int function behaves the same on both interpreters; on
// failure it prints the cause and leaves ImportError with our message.
int bind_numpy() {
    import_array2("numpy.core.multiarray failed to import", -1);
    return 0;
}

// Adds a type to the module; PyModule_AddObject takes the reference only when it succeeds.
bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
    Ref ref = Ref::borrowed(reinterpret_cast<PyObject*>(type));
    if (PyModule_AddObject(module, name, ref.get()) < 0) return false;
    ref.release();
    return true;
}

// Returns the module (new reference), or nullptr with the error of the step that failed.
PyObject* init_module() {
    if (bind_numpy() < 0) return nullptr;
    if (PyType_Ready(PyStage_Type) < 0) return nullptr;
    if (PyType_Ready(PyPatch_Type) < 0) return nullptr;
    Ref module(tbx_module_create("core", module_functions, "Tembrix pipeline core module"));
    if (!module) return nullptr;

    Ref zlib(PyImport_ImportModule("zlib"));
    if (!zlib) return nullptr;
    Ref compress(PyObject_GetAttrString(zlib.get(), "compress"));
    if (!compress) return nullptr;
    Ref decompress(PyObject_GetAttrString(zlib.get(), "decompress"));
    if (!decompress) return nullptr;
    Py_XSETREF(zlib_compress, compress.release());
    Py_XSETREF(zlib_decompress, decompress.release());

    if (!add_type(module.get(), "Stage", PyStage_Type)) return nullptr;
    if (!add_type(module.get(), "Patch", PyPatch_Type)) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace tembrix

#if TBX_PY3
// Exported by hand: PyMODINIT_FUNC carries the default visibility only from Python 3.9 on.
extern "C" TEMBRIX_API PyObject* PyInit_core(void) { return tembrix::init_module(); }
#else
// The module stays alive in sys.modules; a failure leaves its exception for the import.
extern "C" TEMBRIX_API void initcore(void) { tembrix::Ref module(tembrix::init_module()); }
#endif
