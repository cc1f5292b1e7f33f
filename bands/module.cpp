// tembrix._bands: the dataset tool's work on a band of a photograph (or a whole one,
// bands/band_analysis.h) in one call, with the interpreter lock released for all of it. Python
// then runs per photograph, not per tile.
#define TEMBRIX_BINDS_NUMPY
#include "core/numpy.h"

#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "bands/band_analysis.h"
#include "bands/record_compressor.h"
#include "core/array_view.h"
#include "core/boundary.h"
#include "core/py_compat.h"
#include "core/ref.h"
#include "core/snapshot.h"
#include "imaging/class_table.h"

using tembrix::ImageView;
using tembrix::Ref;

namespace {

PyObject* number_or_none(bool present, double value) {
    if (!present) Py_RETURN_NONE;
    return PyFloat_FromDouble(value);
}

PyObject* tile_result(const tembrix::BandTile& tile) {
    const auto& m = tile.measures;
    Ref fractions(PyTuple_New(static_cast<Py_ssize_t>(m.fractions.size())));
    if (!fractions) return nullptr;
    for (std::size_t j = 0; j < m.fractions.size(); ++j) {
        PyObject* fraction = PyFloat_FromDouble(m.fractions[j]);
        if (!fraction) return nullptr;
        PyTuple_SET_ITEM(fractions.get(), static_cast<Py_ssize_t>(j), fraction);
    }
    Ref min_radius(number_or_none(m.has_blob, m.min_radius));
    Ref chord_width(number_or_none(m.has_blob, m.chord_width));
    Ref record(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(tile.record.data()),
                                         static_cast<Py_ssize_t>(tile.record.size())));
    if (!min_radius || !chord_width || !record) return nullptr;
    return Py_BuildValue("(nnnnOiOOO)", static_cast<Py_ssize_t>(tile.row),
                         static_cast<Py_ssize_t>(tile.column),
                         static_cast<Py_ssize_t>(tile.height),
                         static_cast<Py_ssize_t>(tile.width), fractions.get(), m.dominant,
                         min_radius.get(), chord_width.get(), record.get());
}

PyObject* py_analyse_band(PyObject*, PyObject* args, PyObject* kwds) {
    static char* keywords[] = {TBX_CSTR("image"), TBX_CSTR("size"), TBX_CSTR("classes"),
                               TBX_CSTR("level"), nullptr};
    PyObject *image_object, *classes;
    Py_ssize_t size;
    int level = 0;
    // Parsed from a copy that holds them: reading the class list may run Python code.
    Ref own_kwds;
    if (!tembrix::keywords_snapshot(kwds, &own_kwds) ||
        !PyArg_ParseTupleAndKeywords(args, own_kwds.get(), "OnO|i", keywords, &image_object,
                                     &size, &classes, &level))
        return nullptr;
    Ref held_image = Ref::borrowed(image_object);
    if (size < 1) {
        PyErr_Format(PyExc_ValueError, "analyse_band(): the tile size must be at least 1, not %zd",
                     size);
        return nullptr;
    }
    if (level < 0 || level > tembrix::kMaxRecordLevel) {
        PyErr_Format(PyExc_ValueError, "analyse_band(): the level must be 0 to %d, not %d",
                     tembrix::kMaxRecordLevel, level);
        return nullptr;
    }
    tembrix::ClassTable table = tembrix::read_class_table(classes);
    if (!table) return tembrix::class_list_error();
    if (table->channel_count < 3) {
        PyErr_SetString(PyExc_ValueError, "analyse_band(): the class bounds need 3 values");
        return nullptr;
    }
    if (!PyArray_Check(image_object)) {
        PyErr_Format(PyExc_TypeError, "analyse_band() needs a numpy array, not %.200s",
                     Py_TYPE(image_object)->tp_name);
        return nullptr;
    }
    PyArrayObject* image = reinterpret_cast<PyArrayObject*>(image_object);
    if (PyArray_NDIM(image) != 3 || PyArray_DIMS(image)[2] != 3 ||
        PyArray_TYPE(image) != NPY_UBYTE) {
        PyErr_SetString(PyExc_ValueError,
                        "analyse_band() needs a uint8 BGR image of shape (height, width, 3)");
        return nullptr;
    }
    const ImageView bgr = tembrix::view_of(image);
    if (bgr.height > INT32_MAX || bgr.width > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "analyse_band(): the image is too large");
        return nullptr;
    }
    std::vector<tembrix::BandTile> tiles;
    bool out_of_memory = false;
    const char* failure = nullptr;
    Py_BEGIN_ALLOW_THREADS
    try {
        tembrix::analyse_band(*table, bgr, size, level, &tiles);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    } catch (const std::runtime_error& error) {
        failure = error.what();  // a literal: it outlives the exception
    }
    Py_END_ALLOW_THREADS
    if (out_of_memory) return PyErr_NoMemory();
    if (failure) {
        PyErr_SetString(PyExc_RuntimeError, failure);
        return nullptr;
    }
    Ref results(PyList_New(static_cast<Py_ssize_t>(tiles.size())));
    if (!results) return nullptr;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        PyObject* result = tile_result(tiles[i]);
        if (!result) return nullptr;
        PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(i), result);
    }
    return results.release();
}

PyMethodDef module_functions[] = {
    {"analyse_band", tbx_keywords_function(tembrix::guarded_keywords<py_analyse_band>),
     METH_VARARGS | METH_KEYWORDS,
     "analyse_band(image, size, classes, level=0) -> list of tiles\n\n"
     "Cuts a uint8 BGR image into tiles of `size` pixels (row by row, short at the right and\n"
     "bottom edges) and analyses each as tembrix.analysis.analyse_tile does with `classes`\n"
     "(color_classifier_helper's class list). Each tile is (row, column, height, width,\n"
     "fractions, dominant, min_radius, chord_width, record): the record is the tile's Datum\n"
     "record labelled with the dominant class, as datum_serialize writes it, compressed into\n"
     "a zlib stream at `level` unless `level` is 0 (1 to 3: ISA-L's fast levels; 4 to 12:\n"
     "libdeflate's, smaller and slower); min_radius\n"
     "and chord_width are None for a tile without a blob. The interpreter lock is released\n"
     "for the whole work."},
    {nullptr, nullptr, 0, nullptr},
};

int bind_numpy() {
    import_array2("numpy.core.multiarray failed to import", -1);
    return 0;
}

PyObject* init_module() {
    if (bind_numpy() < 0) return nullptr;
    return tbx_module_create("_bands", module_functions,
                             "The dataset tool's analysis and encoding of a photograph's tiles.");
}

}  // namespace

#if TBX_PY3
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__bands(void) {
    return init_module();
}
#else
extern "C" __attribute__((visibility("default"))) void init_bands(void) {
    Ref module(init_module());
}
#endif
