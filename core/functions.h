// The module's function table entries, wherever each one is implemented.
#ifndef TEMBRIX_CORE_FUNCTIONS_H
#define TEMBRIX_CORE_FUNCTIONS_H

#include <Python.h>

namespace tembrix {

PyObject* py_datum_serialize(PyObject* module, PyObject* args, PyObject* kwds);
PyObject* py_datum_deserialize(PyObject* module, PyObject* args, PyObject* kwds);
PyObject* py_process_rt_enable(PyObject* module, PyObject* unused);
PyObject* py_process_getaffinity(PyObject* module, PyObject* unused);
PyObject* py_process_setaffinity(PyObject* module, PyObject* cpus);
PyObject* py_color_classifier_helper(PyObject* module, PyObject* args, PyObject* kwds);
PyObject* py_color_bgr2hsi(PyObject* module, PyObject* im);
PyObject* py_get_mask_maxradius_ortho(PyObject* module, PyObject* args, PyObject* kwds);
PyObject* py_get_mask_minradius(PyObject* module, PyObject* args, PyObject* kwds);

// The zlib functions bound at import, for the Datum codec; held for the life of the process.
extern PyObject* zlib_compress;
extern PyObject* zlib_decompress;

}  // namespace tembrix

#endif  // TEMBRIX_CORE_FUNCTIONS_H
