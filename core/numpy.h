// numpy's C API for every file of the module. Only core/module.cpp defines
// TEMBRIX_BINDS_NUMPY: it owns the API table, which the others reach through the same symbol.
#ifndef TEMBRIX_CORE_NUMPY_H
#define TEMBRIX_CORE_NUMPY_H

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL tembrix_core_ARRAY_API
#ifndef TEMBRIX_BINDS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#endif  // TEMBRIX_CORE_NUMPY_H
