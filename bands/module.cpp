// tembrix._bands: the dataset tool's work on a band of a photograph (or a whole one,
// bands/band_analysis.h) in one call, with the interpreter lock released for all of it. Python
// then runs per photograph, not per tile.
#define TEMBRIX_BINDS_NUMPY
#include "core/numpy.h"

#include <cstdint>
#include <string>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bands/band_analysis.h"
#include "bands/record_batch.h"
#include "bands/record_compressor.h"
#include "core/array_view.h"
#include "core/boundary.h"
#include "core/gil.h"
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

// What both band functions take, read and checked: the image (held), its view, the tile
// size, the class table, the level, and the records' label when it is not each tile's dominant
// class.
struct Band {
    Ref image;
    ImageView bgr = {};
    Py_ssize_t size = 0;
    tembrix::ClassTable table{nullptr, tembrix::free_class_table};
    int level = 0;
    std::optional<std::int32_t> label;
};

bool read_band(const char* function, PyObject* image_object, Py_ssize_t size,
               PyObject* classes, int level, Band* band) {
    band->image = Ref::borrowed(image_object);
    if (size < 1) {
        PyErr_Format(PyExc_ValueError, "%s(): the tile size must be at least 1, not %zd",
                     function, size);
        return false;
    }
    if (level < 0 || level > tembrix::kMaxRecordLevel) {
        PyErr_Format(PyExc_ValueError, "%s(): the level must be 0 to %d, not %d", function,
                     tembrix::kMaxRecordLevel, level);
        return false;
    }
    band->table = tembrix::read_class_table(classes);
    if (!band->table) {
        tembrix::class_list_error();
        return false;
    }
    if (band->table->channel_count < 3) {
        PyErr_Format(PyExc_ValueError, "%s(): the class bounds need 3 values", function);
        return false;
    }
    if (!PyArray_Check(image_object)) {
        PyErr_Format(PyExc_TypeError, "%s() needs a numpy array, not %.200s", function,
                     Py_TYPE(image_object)->tp_name);
        return false;
    }
    PyArrayObject* image = reinterpret_cast<PyArrayObject*>(image_object);
    if (PyArray_NDIM(image) != 3 || PyArray_DIMS(image)[2] != 3 ||
        PyArray_TYPE(image) != NPY_UBYTE) {
        PyErr_Format(PyExc_ValueError,
                     "%s() needs a uint8 BGR image of shape (height, width, 3)", function);
        return false;
    }
    band->bgr = tembrix::view_of(image);
    if (band->bgr.height > INT32_MAX || band->bgr.width > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "%s(): the image is too large", function);
        return false;
    }
    band->size = size;
    band->level = level;
    return true;
}

// The band's place in its photograph: every row and column number of it (top plus a row of the
// band, left plus a column) must be a Py_ssize_t of 0 or more, so that no key wraps around.
bool check_origin(Py_ssize_t top, Py_ssize_t left, const ImageView& bgr) {
    if (top < 0 || left < 0) {
        PyErr_Format(PyExc_ValueError,
                     "encode_band(): top and left must be at least 0, not %zd and %zd", top, left);
        return false;
    }
    if (top > PY_SSIZE_T_MAX - bgr.height || left > PY_SSIZE_T_MAX - bgr.width) {
        PyErr_Format(PyExc_ValueError,
                     "encode_band(): a band of %zd x %zd pixels at (%zd, %zd) reaches beyond the "
                     "largest row or column number",
                     static_cast<Py_ssize_t>(bgr.height), static_cast<Py_ssize_t>(bgr.width),
                     top, left);
        return false;
    }
    return true;
}

// The records' own label: None, or an integer that a record's signed 32 bits hold (a label
// wrapped into them would be another class).
bool read_label(PyObject* label, std::optional<std::int32_t>* out) {
    if (label == Py_None) return true;
    if (PyBool_Check(label) || !PyIndex_Check(label)) {
        PyErr_Format(PyExc_TypeError, "encode_band(): the label must be an integer or None, not "
                     "%.200s", Py_TYPE(label)->tp_name);
        return false;
    }
    Ref number(PyNumber_Index(label));
    if (!number) return false;
    const long long value = PyLong_AsLongLong(number.get());
    if (value == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
    } else if (value >= INT32_MIN && value <= INT32_MAX) {
        *out = static_cast<std::int32_t>(value);
        return true;
    }
    PyErr_SetString(PyExc_OverflowError,
                    "encode_band(): the label does not fit 32 bits (-2**31 to 2**31 - 1)");
    return false;
}

// Tiles of `size` along `extent` pixels, the last one short (no sum that could overflow: the size
// is any positive Py_ssize_t).
std::size_t tiles_along(std::ptrdiff_t extent, std::ptrdiff_t size) {
    return static_cast<std::size_t>(extent / size + (extent % size != 0));
}

// The band's tiles, analysed and encoded without the interpreter lock. Running out of memory
// leaves as std::bad_alloc, once the lock is back, for the module's boundary to raise
// MemoryError; a compressor's failure is raised here as RuntimeError, with its text read while
// the exception is still being handled.
bool run_band(const Band& band, std::vector<tembrix::BandTile>* tiles) {
    // The list of tiles is taken before the lock is handed over; the tiles' own buffers are
    // sized by the work.
    tiles->reserve(tiles_along(band.bgr.height, band.size) *
                   tiles_along(band.bgr.width, band.size));
    try {
        tembrix::run_released([&] {
            tembrix::analyse_band(*band.table, band.bgr, band.size, band.level, band.label, tiles);
        });
    } catch (const std::runtime_error& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return false;
    }
    return true;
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
    Band band;
    std::vector<tembrix::BandTile> tiles;
    if (!read_band("analyse_band", image_object, size, classes, level, &band) ||
        !run_band(band, &tiles))
        return nullptr;
    Ref results(PyList_New(static_cast<Py_ssize_t>(tiles.size())));
    if (!results) return nullptr;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        PyObject* result = tile_result(tiles[i]);
        if (!result) return nullptr;
        PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(i), result);
    }
    return results.release();
}

// --- the dataset tool's records and table rows -------------------------------------------

// Text as UTF-8 bytes (Python 2.7's str taken as it is).
bool utf8_of(const char* function, PyObject* text, std::string* out) {
    Ref bytes;
    if (PyUnicode_Check(text)) {
        bytes = Ref(PyUnicode_AsUTF8String(text));
        if (!bytes) return false;
    } else if (PyBytes_Check(text)) {
        bytes = Ref::borrowed(text);
    } else {
        PyErr_Format(PyExc_TypeError, "%s(): names must be text, not %.200s", function,
                     Py_TYPE(text)->tp_name);
        return false;
    }
    out->assign(PyBytes_AS_STRING(bytes.get()),
                static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

// A CSV cell as Python's csv module writes text, and quoted also when it holds a carriage
// return, so that every reader reads it back whole.
std::string csv_cell(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string cell = "\"";
    for (char c : text) {
        if (c == '"') cell += '"';
        cell += c;
    }
    return cell + '"';
}

// A number as Python's repr() writes it, or nothing for a tile without one.
bool append_number(bool present, double value, std::string* out) {
    if (!present) return true;
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) return false;
    out->append(text);
    PyMem_Free(text);
    return true;
}

// The tile's table row: key, image, row, column, height, width, the fractions, the dominant
// class's index and name, the radius and the chord, then the label when the records carry one
// of their own.
bool append_row(const std::string& key, const std::string& name_cell,
                const std::vector<std::string>& class_cells, std::ptrdiff_t row,
                std::ptrdiff_t column, const tembrix::BandTile& tile,
                std::optional<std::int32_t> label, std::string* rows) {
    const auto& m = tile.measures;
    *rows += csv_cell(key) + ',' + name_cell + ',' + std::to_string(row) + ',' +
             std::to_string(column) + ',' + std::to_string(tile.height) + ',' +
             std::to_string(tile.width);
    for (double fraction : m.fractions) {
        *rows += ',';
        if (!append_number(true, fraction, rows)) return false;
    }
    *rows += ',' + std::to_string(m.dominant) + ',';
    if (m.dominant >= 0) *rows += class_cells[static_cast<std::size_t>(m.dominant)];
    *rows += ',';
    if (!append_number(m.has_blob, m.min_radius, rows)) return false;
    *rows += ',';
    if (!append_number(m.has_blob, m.chord_width, rows)) return false;
    if (label) *rows += ',' + std::to_string(*label);
    *rows += '\n';
    return true;
}

PyObject* py_encode_band(PyObject*, PyObject* args, PyObject* kwds) {
    static char* keywords[] = {TBX_CSTR("image"), TBX_CSTR("size"), TBX_CSTR("classes"),
                               TBX_CSTR("class_names"), TBX_CSTR("level"), TBX_CSTR("name"),
                               TBX_CSTR("top"), TBX_CSTR("left"), TBX_CSTR("label"), nullptr};
    PyObject *image_object, *classes, *class_names, *name_object, *label = Py_None;
    Py_ssize_t size, top, left;
    int level;
    Ref own_kwds;
    if (!tembrix::keywords_snapshot(kwds, &own_kwds) ||
        !PyArg_ParseTupleAndKeywords(args, own_kwds.get(), "OnOOiOnn|O", keywords, &image_object,
                                     &size, &classes, &class_names, &level, &name_object, &top,
                                     &left, &label))
        return nullptr;
    // The label first: its __index__ may run Python code, which must not come after the image
    // is viewed.
    Band band;
    if (!read_label(label, &band.label) ||
        !read_band("encode_band", image_object, size, classes, level, &band) ||
        !check_origin(top, left, band.bgr))
        return nullptr;
    // The names, read before the work: reading them may run Python code.
    std::string name;
    if (!utf8_of("encode_band", name_object, &name)) return nullptr;
    Ref names(PySequence_Fast(class_names, "encode_band(): class_names must be a sequence"));
    if (!names) return nullptr;
    const Py_ssize_t class_count = PySequence_Fast_GET_SIZE(names.get());
    if (class_count != static_cast<Py_ssize_t>(band.table->class_count)) {
        PyErr_Format(PyExc_ValueError, "encode_band(): %zd class names for %u classes",
                     class_count, band.table->class_count);
        return nullptr;
    }
    std::vector<std::string> class_cells;
    for (Py_ssize_t j = 0; j < class_count; ++j) {
        std::string class_name;
        if (!utf8_of("encode_band", PySequence_Fast_GET_ITEM(names.get(), j), &class_name))
            return nullptr;
        class_cells.push_back(csv_cell(class_name));
    }
    std::vector<tembrix::BandTile> tiles;
    if (!run_band(band, &tiles)) return nullptr;

    const std::string name_cell = csv_cell(name);
    std::string rows;
    Ref records(PyList_New(static_cast<Py_ssize_t>(tiles.size())));
    if (!records) return nullptr;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const tembrix::BandTile& tile = tiles[i];
        const std::ptrdiff_t row = top + tile.row, column = left + tile.column;
        const std::string key = name + ':' + std::to_string(row) + ':' + std::to_string(column);
        if (!append_row(key, name_cell, class_cells, row, column, tile, band.label, &rows))
            return nullptr;
        Ref key_bytes(PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        Ref record(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(tile.record.data()),
                                             static_cast<Py_ssize_t>(tile.record.size())));
        if (!key_bytes || !record) return nullptr;
        PyObject* pair = PyTuple_Pack(2, key_bytes.get(), record.get());
        if (!pair) return nullptr;
        PyList_SET_ITEM(records.get(), static_cast<Py_ssize_t>(i), pair);
    }
    Ref text(PyBytes_FromStringAndSize(rows.data(), static_cast<Py_ssize_t>(rows.size())));
    if (!text) return nullptr;
    return Py_BuildValue("(OO)", records.get(), text.get());
}

// --- the records read back, a batch at a time -------------------------------------------------

// The batch's images and labels: `images` a writable, C-contiguous uint8 array of `count`
// images of 3 channels, planes first when `planar`; `labels` a writable, contiguous int64 array
// of `count`.
bool read_batch_arrays(PyObject* images, PyObject* labels, Py_ssize_t count, bool planar,
                       tembrix::BatchLayout* layout) {
    if (!PyArray_Check(images) || !PyArray_Check(labels)) {
        PyErr_SetString(PyExc_TypeError, "decode_batch() needs numpy arrays for the images and "
                                         "the labels");
        return false;
    }
    PyArrayObject* pixels = reinterpret_cast<PyArrayObject*>(images);
    PyArrayObject* numbers = reinterpret_cast<PyArrayObject*>(labels);
    const npy_intp* shape = PyArray_DIMS(pixels);
    if (PyArray_NDIM(pixels) != 4 || PyArray_TYPE(pixels) != NPY_UBYTE ||
        !PyArray_IS_C_CONTIGUOUS(pixels) || !PyArray_ISWRITEABLE(pixels) ||
        shape[0] != count || shape[planar ? 1 : 3] != 3) {
        PyErr_Format(PyExc_ValueError,
                     "decode_batch() needs the images as a writable, C-contiguous uint8 array "
                     "of shape %s, for %zd records",
                     planar ? "(n, 3, height, width)" : "(n, height, width, 3)", count);
        return false;
    }
    if (PyArray_NDIM(numbers) != 1 || PyArray_TYPE(numbers) != NPY_INT64 ||
        !PyArray_IS_C_CONTIGUOUS(numbers) || !PyArray_ISWRITEABLE(numbers) ||
        PyArray_DIMS(numbers)[0] != count) {
        PyErr_Format(PyExc_ValueError,
                     "decode_batch() needs the labels as a writable, contiguous int64 array of "
                     "%zd", count);
        return false;
    }
    layout->height = static_cast<std::ptrdiff_t>(shape[planar ? 2 : 1]);
    layout->width = static_cast<std::ptrdiff_t>(shape[planar ? 3 : 2]);
    layout->planar = planar;
    return true;
}

// Open byte views of the records, closed on every way out.
struct RecordViews {
    std::vector<TbxBytesView> views;
    ~RecordViews() {
        for (TbxBytesView& view : views) tbx_bytes_view_close(&view);
    }
};

PyObject* py_decode_batch(PyObject*, PyObject* args, PyObject* kwds) {
    static char* keywords[] = {TBX_CSTR("records"), TBX_CSTR("images"), TBX_CSTR("labels"),
                               TBX_CSTR("planar"), TBX_CSTR("rgb"), TBX_CSTR("pad"), nullptr};
    PyObject *records_object, *images, *labels;
    int planar, rgb, pad;
    Ref own_kwds;
    if (!tembrix::keywords_snapshot(kwds, &own_kwds) ||
        !PyArg_ParseTupleAndKeywords(args, own_kwds.get(), "OOOiii", keywords, &records_object,
                                     &images, &labels, &planar, &rgb, &pad))
        return nullptr;
    // A list of its own, holding every record while the lock is released.
    Ref records(PySequence_List(records_object));
    if (!records) return nullptr;
    const Py_ssize_t count = PyList_GET_SIZE(records.get());
    tembrix::BatchLayout layout = {};
    if (!read_batch_arrays(images, labels, count, planar != 0, &layout)) return nullptr;
    layout.rgb = rgb != 0;
    layout.pad = pad != 0;
    RecordViews views;
    views.views.reserve(static_cast<std::size_t>(count));
    std::vector<tembrix::RecordBytes> bytes;
    bytes.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        views.views.emplace_back();
        if (!tbx_bytes_view_open(PyList_GET_ITEM(records.get(), i), &views.views.back())) {
            views.views.pop_back();
            return nullptr;
        }
        const TbxBytesView& view = views.views.back();
        bytes.push_back({reinterpret_cast<const unsigned char*>(view.data),
                         static_cast<std::size_t>(view.size)});
    }
    tembrix::BatchOutcome outcome;
    unsigned char* pixels =
        static_cast<unsigned char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(images)));
    std::int64_t* numbers =
        static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(labels)));
    tembrix::run_released([&] {
        outcome = tembrix::decode_record_batch(bytes.data(), bytes.size(), layout, pixels, numbers);
    });
    Ref encoded(PyList_New(static_cast<Py_ssize_t>(outcome.encoded.size())));
    if (!encoded) return nullptr;
    for (std::size_t i = 0; i < outcome.encoded.size(); ++i) {
        PyObject* index = tbx_int_from_long(static_cast<long>(outcome.encoded[i]));
        if (!index) return nullptr;
        PyList_SET_ITEM(encoded.get(), static_cast<Py_ssize_t>(i), index);
    }
    if (!outcome.failed) return Py_BuildValue("(OO)", encoded.get(), Py_None);
    return Py_BuildValue("(O(ns))", encoded.get(), static_cast<Py_ssize_t>(outcome.failed_index),
                         outcome.problem.c_str());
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
    {"encode_band", tbx_keywords_function(tembrix::guarded_keywords<py_encode_band>),
     METH_VARARGS | METH_KEYWORDS,
     "encode_band(image, size, classes, class_names, level, name, top, left, label=None)\n"
     "    -> (records, rows)\n\n"
     "The dataset tool's part of a band of photograph `name` whose first pixel is at (top,\n"
     "left) in it: its tiles analysed and encoded as analyse_band does, as the (key, record)\n"
     "pairs the database takes (key b\"NAME:ROW:COLUMN\" in UTF-8, the tile's origin in the\n"
     "photograph) and their table rows as UTF-8 CSV (key, image, row, column, height, width,\n"
     "the fractions, the dominant class's index and name from `class_names`, min_radius and\n"
     "chord_width; numbers as repr() writes them, missing ones empty). top and left are 0 or\n"
     "more, and the band's last row and column numbers fit a Py_ssize_t. A `label` (an integer\n"
     "of 32 bits) labels every record instead of its dominant class and ends every row."},
    {"decode_batch", tbx_keywords_function(tembrix::guarded_keywords<py_decode_batch>),
     METH_VARARGS | METH_KEYWORDS,
     "decode_batch(records, images, labels, planar, rgb, pad) -> (encoded, failure)\n\n"
     "Reads the dataset tool's records (bytes-like objects) into `images`, a writable,\n"
     "C-contiguous uint8 array of one image per record, (n, 3, height, width) when `planar`,\n"
     "else (n, height, width, 3), in RGB order when `rgb` (else the records' BGR), and their\n"
     "labels into `labels`, an int64 array of n (-1 for none). A record that starts like a\n"
     "zlib stream and inflates is read inflated. Records of another size fail, unless `pad`\n"
     "lets smaller ones be padded with zeros. Returns the indices of the records whose data\n"
     "is an image file (left for the caller; their labels are set), and None, or the index of\n"
     "the first record that could not be read and why (the records after it are not read).\n"
     "The interpreter lock is released for the work."},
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
