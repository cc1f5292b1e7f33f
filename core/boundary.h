// The edge between C++ and the interpreter. Every function of the module's method tables is
// entered through `guarded`, so no C++ exception ever unwinds into the interpreter: running out
// of memory (std::bad_alloc, or a container asked to outgrow itself) raises MemoryError, and any
// other exception, which nothing here throws on purpose, SystemError. The exception reaches it
// with the interpreter lock held again (core/gil.h). The types' slots and the exported C
// interface throw nothing: they allocate only through the interpreter.
#ifndef TEMBRIX_CORE_BOUNDARY_H
#define TEMBRIX_CORE_BOUNDARY_H

#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>

namespace tembrix {

// Called inside a catch block: sets the Python error for the exception being handled.
inline PyObject* error_from_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::length_error&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
        return nullptr;
    }
}

template <PyObject* (*Function)(PyObject*, PyObject*)>
PyObject* guarded(PyObject* self, PyObject* argument) noexcept {
    try {
        return Function(self, argument);
    } catch (...) {
        return error_from_exception();
    }
}

template <PyObject* (*Function)(PyObject*, PyObject*, PyObject*)>
PyObject* guarded_keywords(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    try {
        return Function(self, args, kwds);
    } catch (...) {
        return error_from_exception();
    }
}

}  // namespace tembrix

#endif  // TEMBRIX_CORE_BOUNDARY_H
