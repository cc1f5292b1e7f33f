// Every difference between the Python 2.7 and Python 3 C APIs that the module meets lives
// here, behind tbx_-prefixed names; the rest of the sources are written once.
#ifndef TEMBRIX_CORE_PY_COMPAT_H
#define TEMBRIX_CORE_PY_COMPAT_H

#include <Python.h>

#if PY_MAJOR_VERSION >= 3
#define TBX_PY3 1
#else
#define TBX_PY3 0
#endif

// Name tables of the C API (keyword lists; member and accessor names on 2.7) take char*.
#define TBX_CSTR(literal) const_cast<char*>(literal)

// Functions taking keywords go into method tables as PyCFunction; the detour through a plain
// function pointer states that the cast is intended.
template <class Function>
PyCFunction tbx_keywords_function(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// The interpreter's plain integer: `int` on both (PyInt on 2.7, PyLong on 3).
static inline PyObject* tbx_int_from_long(long value) {
#if TBX_PY3
    return PyLong_FromLong(value);
#else
    return PyInt_FromLong(value);
#endif
}

// The referent of a weak reference, borrowed; None once it has died. The caller must know the
// referent is kept alive by someone else for as long as it uses the pointer.
static inline PyObject* tbx_weakref_referent(PyObject* weakref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* referent = nullptr;
    if (PyWeakref_GetRef(weakref, &referent) <= 0) {
        PyErr_Clear();
        return Py_None;
    }
    Py_DECREF(referent);  // still held by whoever kept it alive until now
    return referent;
#else
    return PyWeakref_GET_OBJECT(weakref);
#endif
}

// Creates the module object; returns a new reference (2.7's Py_InitModule4 hands out a
// borrowed one, owned by sys.modules).
static inline PyObject* tbx_module_create(const char* name, PyMethodDef* methods, const char* doc) {
#if TBX_PY3
    static PyModuleDef definition = {
        PyModuleDef_HEAD_INIT, name, doc, -1, methods, nullptr, nullptr, nullptr, nullptr};
    return PyModule_Create(&definition);
#else
    PyObject* module = Py_InitModule4(name, methods, doc, nullptr, PYTHON_API_VERSION);
    Py_XINCREF(module);
    return module;
#endif
}

#endif  // TEMBRIX_CORE_PY_COMPAT_H
