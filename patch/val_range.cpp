// Default value range of a patch, from its image's element type.
#include "core/numpy.h"
#include "tembrix/core.h"

namespace {

struct Bounds {
    float low, high;
};

// The 32- and 64-bit integer types share the bounds of 32 bits; 2^31 and 2^32 are the float32
// values nearest to their maxima.
Bounds bounds_of(int type_num) {
    switch (type_num) {
        case NPY_BYTE: return {-128.0f, 127.0f};
        case NPY_UBYTE: return {0.0f, 255.0f};
        case NPY_SHORT: return {-32768.0f, 32767.0f};
        case NPY_USHORT: return {0.0f, 65535.0f};
        case NPY_INT:
        case NPY_LONG:
        case NPY_LONGLONG: return {-2147483648.0f, 2147483648.0f};
        case NPY_UINT:
        case NPY_ULONG:
        case NPY_ULONGLONG: return {0.0f, 4294967296.0f};
        default: return {0.0f, 1.0f};
    }
}

}  // namespace

PyObject* guess_val_range(PyObject* im) {
    if (!PyArray_Check(im)) {
        PyErr_Format(PyExc_TypeError, "val_range can only be guessed for a numpy array, not %.200s",
                     Py_TYPE(im)->tp_name);
        return nullptr;
    }
    const Bounds bounds = bounds_of(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(im)));
    npy_intp size = 2;
    PyObject* range =
        PyArray_New(&PyArray_Type, 1, &size, NPY_FLOAT32, nullptr, nullptr, 0, 0, nullptr);
    if (!range) return nullptr;
    float* data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(range)));
    data[0] = bounds.low;
    data[1] = bounds.high;
    return range;
}
