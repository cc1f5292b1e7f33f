// Arguments read in C++ across calls into Python. Any such call (a conversion, an iterator, or
// an allocation that runs the collector and its finalizers) may change a list or dict that
// Python code can reach, and free what only that container held. A copy of our own does not
// change and keeps its items alive.
#ifndef TEMBRIX_CORE_SNAPSHOT_H
#define TEMBRIX_CORE_SNAPSHOT_H

#include <Python.h>

#include "core/ref.h"

namespace tembrix {

// The items of a list in a new tuple. PyList_AsTuple (and so PySequence_Tuple) reads the size
// before allocating the tuple, which may run the collector: its finalizers may resize the list
// before the items are copied. Here the size is read again after the allocation, and the copy
// has no call into Python in it. A list that keeps changing size meanwhile is refused, as
// Python refuses a dict that changes size during iteration.
inline Ref tuple_of_list(PyObject* list) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Py_ssize_t size = PyList_GET_SIZE(list);
        Ref tuple(PyTuple_New(size));
        if (!tuple) return tuple;
        if (PyList_GET_SIZE(list) != size) continue;  // changed during the allocation
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            Py_INCREF(item);
            PyTuple_SET_ITEM(tuple.get(), i, item);
        }
        return tuple;
    }
    PyErr_SetString(PyExc_RuntimeError, "list changed size while it was read");
    return Ref();
}

// `items` read as PySequence_Fast reads it (a list or tuple as it is, anything else iterated;
// a TypeError with `message` for what cannot be iterated), as a tuple that no Python code can
// change.
inline Ref sequence_snapshot(PyObject* items, const char* message) {
    Ref fast(PySequence_Fast(items, message));
    if (!fast || PyTuple_Check(fast.get())) return fast;
    return tuple_of_list(fast.get());
}

// A copy of the keyword arguments of a call (nullptr stays nullptr), to parse them from. The
// argument parser hands out borrowed values, and the dict may be the caller's own (Python 2.7
// passes the d of f(**d) as it is): a conversion run by the parser or later may empty it and
// free the values parsed before. False with an exception if the copy fails.
inline bool keywords_snapshot(PyObject* kwds, Ref* copy) {
    if (!kwds) return true;
    *copy = Ref(PyDict_Copy(kwds));
    return static_cast<bool>(*copy);
}

}  // namespace tembrix

#endif  // TEMBRIX_CORE_SNAPSHOT_H
