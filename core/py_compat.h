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

// The integer conversion of 2.7's PyInt_AsLong, the same on both: ints, bools, objects with
// __index__ or __int__ (a float is truncated toward zero); text and bytes are refused with
// TypeError. -1 with an exception on
// failure (OverflowError beyond a long).
static inline long tbx_as_long(PyObject* obj) {
#if TBX_PY3
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "an integer is required (got type %.200s)",
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    PyObject* number = PyIndex_Check(obj) ? PyNumber_Index(obj) : PyNumber_Long(obj);
    if (!number) return -1;
    const long value = PyLong_AsLong(number);
    Py_DECREF(number);
    return value;
#else
    // PyInt_AsLong itself knows only __int__; objects with just __index__ go through it.
    if (!PyIndex_Check(obj) || PyInt_Check(obj) || PyLong_Check(obj)) return PyInt_AsLong(obj);
    PyObject* number = PyNumber_Index(obj);
    if (!number) return -1;
    const long value = PyInt_AsLong(number);
    Py_DECREF(number);
    return value;
#endif
}

// The "k" conversion of the argument parser for an exact int: the value modulo 2**64 into
// *value. False, with no exception, for any other object.
static inline bool tbx_exact_int_as_ulong(PyObject* obj, unsigned long* value) {
#if TBX_PY3
    if (!PyLong_CheckExact(obj)) return false;
    *value = PyLong_AsUnsignedLongMask(obj);
#else
    if (PyInt_CheckExact(obj))
        *value = PyInt_AsUnsignedLongMask(obj);
    else if (PyLong_CheckExact(obj))
        *value = PyLong_AsUnsignedLongMask(obj);
    else
        return false;
#endif
    return true;
}

// Bytes handed in by Python: on 2.7 whatever the "s#" conversion takes (str, unicode through
// the default encoding, read buffers); on 3 any bytes-like object, and not str. They stay as
// they are until the view is closed, also while the lock is released and while Python code
// runs: on 3 the buffer is held (a bytearray refuses to resize while it is); on 2.7, where
// "s#" holds nothing, a str is kept, and a unicode with the encoded str it keeps, and the
// bytes of anything else (buffer, mmap, array...) are copied into a str of their own first.
struct TbxBytesView {
    const char* data = nullptr;
    Py_ssize_t size = 0;
#if TBX_PY3
    Py_buffer buffer;
    bool held = false;
#else
    PyObject* owner = nullptr;  // a new reference to what `data` lies in
#endif
};

static inline bool tbx_bytes_view_open(PyObject* obj, TbxBytesView* view) {
#if TBX_PY3
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a bytes-like object is required, not 'str'");
        return false;
    }
    if (PyObject_GetBuffer(obj, &view->buffer, PyBUF_SIMPLE) < 0) return false;
    view->held = true;
    view->data = static_cast<const char*>(view->buffer.buf);
    view->size = view->buffer.len;
    return true;
#else
    const char* data;
    int size;  // "s#" gives an int where PY_SSIZE_T_CLEAN is not defined
    if (!PyArg_Parse(obj, "s#", &data, &size)) return false;
    if (PyString_Check(obj) || PyUnicode_Check(obj)) {
        Py_INCREF(obj);
        view->owner = obj;
    } else {
        // Copied at once, under the lock: nothing runs in between that could move the bytes.
        view->owner = PyString_FromStringAndSize(data, size);
        if (!view->owner) return false;
        data = PyString_AS_STRING(view->owner);
    }
    view->data = data;
    view->size = size;
    return true;
#endif
}

static inline void tbx_bytes_view_close(TbxBytesView* view) {
#if TBX_PY3
    if (view->held) PyBuffer_Release(&view->buffer);
    view->held = false;
#else
    Py_CLEAR(view->owner);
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

// The interpreter's guard against deep recursion in deallocation: a release nested too deep is
// put off until the outer ones return. The object must already be untracked by the collector.
#if PY_VERSION_HEX >= 0x03080000
#define TBX_TRASHCAN_BEGIN(op, dealloc) Py_TRASHCAN_BEGIN(op, dealloc)
#define TBX_TRASHCAN_END(op) Py_TRASHCAN_END
#else
#define TBX_TRASHCAN_BEGIN(op, dealloc) Py_TRASHCAN_SAFE_BEGIN(op)
#define TBX_TRASHCAN_END(op) Py_TRASHCAN_SAFE_END(op)
#endif

// Raises `type` with `message`; an exception being raised already becomes its cause (Python
// 3's `raise ... from`). Python 2.7 has no chaining: the earlier exception is dropped. Returns
// nullptr.
static inline PyObject* tbx_raise_from_current(PyObject* type, const char* message) {
#if TBX_PY3
    PyObject *cause_type, *cause, *traceback;
    PyErr_Fetch(&cause_type, &cause, &traceback);
    if (cause_type) {
        PyErr_NormalizeException(&cause_type, &cause, &traceback);
        if (cause && traceback) PyException_SetTraceback(cause, traceback);
        Py_XDECREF(cause_type);
        Py_XDECREF(traceback);
    }
    PyErr_SetString(type, message);
    if (!cause) return nullptr;
    PyObject *error_type, *error;
    PyErr_Fetch(&error_type, &error, &traceback);
    PyErr_NormalizeException(&error_type, &error, &traceback);
    if (error) {
        Py_INCREF(cause);
        PyException_SetContext(error, cause);  // each steals a reference
        PyException_SetCause(error, cause);
    } else {
        Py_DECREF(cause);
    }
    PyErr_Restore(error_type, error, traceback);
#else
    PyErr_Clear();
    PyErr_SetString(type, message);
#endif
    return nullptr;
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
