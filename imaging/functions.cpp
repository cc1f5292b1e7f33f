// The image-analysis functions of the module: arguments parsed and checked here, the class
// table copied out of Python objects, then the kernels run over the arrays in place with the
// interpreter lock released, so the threads of a pipeline can run them side by side.
#include <cstdint>
#include <new>

#include "core/array_view.h"
#include "core/functions.h"
#include "core/gil.h"
#include "core/numpy.h"
#include "core/py_compat.h"
#include "core/ref.h"
#include "core/snapshot.h"
#include "imaging/class_table.h"
#include "kernels/imaging/color_classes.h"
#include "kernels/imaging/hsi.h"
#include "kernels/imaging/mask_walks.h"

using tembrix::ImageView;
using tembrix::Ref;

namespace {

// Below this many pixels a kernel is quicker than handing the lock to another thread.
constexpr npy_intp kReleaseLockFrom = 16 * 1024;

template <class Kernel>
void run_kernel(npy_intp pixels, Kernel kernel) {
    tembrix::run_released(static_cast<std::size_t>(pixels), kReleaseLockFrom, kernel);
}

PyArrayObject* as_array(PyObject* obj, const char* function, const char* argument) {
    if (PyArray_Check(obj)) return reinterpret_cast<PyArrayObject*>(obj);
    PyErr_Format(PyExc_TypeError, "%s() needs a numpy array as %s, not %.200s", function, argument,
                 Py_TYPE(obj)->tp_name);
    return nullptr;
}

PyObject* runtime_error(const char* message) {
    PyErr_SetString(PyExc_RuntimeError, message);
    return nullptr;
}

// --- color_classifier_helper -------------------------------------------------------------

// The checks of the mask against the image, in order: true when it passes them all, false with
// the RuntimeError of the first it fails.
bool check_mask(PyArrayObject* mask, PyArrayObject* image) {
    if (PyArray_TYPE(mask) != NPY_UBYTE) return runtime_error("Bitmask dtype"), false;
    const int ndim = PyArray_NDIM(mask);
    if (ndim < 2 || ndim > 3) {
        PyErr_Format(PyExc_RuntimeError, "Bitmask dimensions are %d", ndim);
        return false;
    }
    const npy_intp* shape = PyArray_DIMS(mask);
    if (ndim == 3 && shape[2] != 1) {
        PyErr_Format(PyExc_RuntimeError,
                     "Bitmask dimensions are 3 and last dimension is not one (%ld!=1)",
                     static_cast<long>(shape[2]));
        return false;
    }
    const npy_intp* image_shape = PyArray_DIMS(image);
    if (shape[0] != image_shape[0] || shape[1] != image_shape[1]) {
        PyErr_Format(PyExc_RuntimeError, "Bitmask shape is %ldx%ld (while image shape is %ldx%ld)",
                     static_cast<long>(shape[1]), static_cast<long>(shape[0]),
                     static_cast<long>(image_shape[1]), static_cast<long>(image_shape[0]));
        return false;
    }
    return true;
}

PyObject* classifier_helper(PyObject* args, PyObject* kwds) {
    static char* keywords[] = {TBX_CSTR("im"), TBX_CSTR("classes"), TBX_CSTR("bitmask"), nullptr};
    PyObject *im, *classes, *bitmask = Py_None;
    // Parsed from a copy that holds them: a conversion of the class list may edit the caller's.
    Ref own_kwds;
    if (!tembrix::keywords_snapshot(kwds, &own_kwds)) return nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, own_kwds.get(), "OO|O", keywords, &im, &classes,
                                     &bitmask)) {
        PyErr_Clear();
        return runtime_error("Arguments");
    }
    tembrix::ClassTable table = tembrix::read_class_table(classes);
    if (!table) return tembrix::class_list_error();
    PyArrayObject* image = as_array(im, "color_classifier_helper", "im");
    if (!image) return nullptr;
    if (PyArray_NDIM(image) < 2 || PyArray_NDIM(image) > 3)
        return runtime_error("Image number of dimensions");
    const int type = PyArray_TYPE(image);
    if (type != NPY_UBYTE && type != NPY_FLOAT32) return runtime_error("Image dtype");
    PyArrayObject* mask = nullptr;
    if (bitmask != Py_None) {
        mask = as_array(bitmask, "color_classifier_helper", "bitmask");
        if (!mask || !check_mask(mask, image)) return nullptr;
    }
    const ImageView view = tembrix::view_of(image);
    // Bounds hold channel_count values: an image with more channels cannot be classified.
    if (view.channels > static_cast<npy_intp>(table->channel_count))
        return runtime_error("Color class parsing");

    tembrix::MaskView mask_view = {};
    if (mask)
        mask_view = {static_cast<const char*>(PyArray_DATA(mask)), PyArray_STRIDES(mask)[0],
                     PyArray_STRIDES(mask)[1]};
    tembrix::ClassCounts counts;
    counts.per_class.reserve(table->class_count);
    run_kernel(view.height * view.width, [&] {
        tembrix::classify(*table, view, type == NPY_FLOAT32, mask ? &mask_view : nullptr, &counts);
    });

    const double considered = static_cast<double>(counts.considered);
    Ref result(PyList_New(table->class_count + 1));
    if (!result) return nullptr;
    for (std::uint32_t j = 0; j <= table->class_count; ++j) {
        const std::uint64_t count = j == 0 ? counts.unmatched : counts.per_class[j - 1];
        PyObject* fraction = PyFloat_FromDouble(static_cast<double>(count) / considered);
        if (!fraction) return nullptr;
        PyList_SET_ITEM(result.get(), j, fraction);
    }
    return result.release();
}

// --- the mask walks -------------------------------------------------------------------------

// The mask as the walks read it, after checking that the rounded centre row lies in it.
bool walk_grid(PyObject* obj, double y, tembrix::MaskGrid* grid, const char* function) {
    PyArrayObject* mask = as_array(obj, function, "mask");
    if (!mask) return false;
    if (PyArray_NDIM(mask) < 2 || PyArray_ITEMSIZE(mask) != 1) {
        PyErr_Format(PyExc_ValueError,
                     "%s() needs a mask of single bytes with at least 2 dimensions", function);
        return false;
    }
    const npy_intp* shape = PyArray_DIMS(mask);
    if (shape[0] > INT32_MAX || shape[1] > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "%s(): mask too large", function);
        return false;
    }
    *grid = {static_cast<const unsigned char*>(PyArray_DATA(mask)),
             static_cast<std::int32_t>(shape[0]), static_cast<std::int32_t>(shape[1]),
             PyArray_STRIDES(mask)[0], PyArray_STRIDES(mask)[1]};
    const std::int32_t row = tembrix::walk_coordinate(y);
    if (row < 0 || row >= grid->height) {
        PyErr_Format(PyExc_ValueError, "%s(): the centre's row lies outside the mask", function);
        return false;
    }
    return true;
}

// The arguments of both walks: (mask, (x, y), theta), and the mask as the walks read it. The
// mask is held: the walks read it without the interpreter lock, while another thread may empty
// the dict that held it (Python 2.7 passes the d of f(**d) as it is).
struct Walk {
    Ref mask;
    tembrix::MaskGrid grid;
    double x, y, theta;
};

bool read_walk(PyObject* args, PyObject* kwds, const char* function, Walk* walk) {
    static char* keywords[] = {TBX_CSTR("mask"), TBX_CSTR("center"), TBX_CSTR("theta"), nullptr};
    PyObject* mask;
    // Parsed from a copy that holds the mask: the conversions after it may edit the caller's.
    Ref own_kwds;
    if (!tembrix::keywords_snapshot(kwds, &own_kwds) ||
        !PyArg_ParseTupleAndKeywords(args, own_kwds.get(), "O(dd)d", keywords, &mask, &walk->x,
                                     &walk->y, &walk->theta))
        return false;
    walk->mask = Ref::borrowed(mask);
    return walk_grid(mask, walk->y, &walk->grid, function);
}

}  // namespace

namespace tembrix {

PyObject* py_color_bgr2hsi(PyObject*, PyObject* im) {
    PyArrayObject* bgr = as_array(im, "color_bgr2hsi", "im");
    if (!bgr) return nullptr;
    if (PyArray_NDIM(bgr) != 3) return runtime_error("Image number of dimensions != 3");
    if (PyArray_DIMS(bgr)[2] != 3) return runtime_error("Image number of channels != 3");
    if (PyArray_TYPE(bgr) != NPY_UBYTE) return runtime_error("Image type != np.uint8");
    Ref out(PyArray_SimpleNew(3, PyArray_DIMS(bgr), NPY_UBYTE));
    if (!out) return nullptr;
    const ImageView in_view = tembrix::view_of(bgr);
    const ImageView out_view = tembrix::view_of(reinterpret_cast<PyArrayObject*>(out.get()));
    run_kernel(in_view.height * in_view.width, [&] { bgr_to_hsi(in_view, out_view); });
    return out.release();
}

PyObject* py_color_classifier_helper(PyObject*, PyObject* args, PyObject* kwds) {
    return classifier_helper(args, kwds);
}

PyObject* py_get_mask_minradius(PyObject*, PyObject* args, PyObject* kwds) {
    Walk a;
    if (!read_walk(args, kwds, "get_mask_minradius", &a)) return nullptr;
    double back, forth;
    // A ray reads at most one pixel per row and per column it crosses.
    run_kernel(2 * (npy_intp{a.grid.height} + a.grid.width), [&] {
        back = mask_ray_length(a.grid, -1, a.x, a.y, a.theta);
        forth = mask_ray_length(a.grid, +1, a.x, a.y, a.theta);
    });
    return PyFloat_FromDouble(back <= forth ? back : forth);
}

PyObject* py_get_mask_maxradius_ortho(PyObject*, PyObject* args, PyObject* kwds) {
    Walk a;
    if (!read_walk(args, kwds, "get_mask_maxradius_ortho", &a)) return nullptr;
    OrthoScan forth, back;
    // A chord across the mask at every pixel of the line: in the order of the mask's pixels.
    run_kernel(npy_intp{a.grid.height} * a.grid.width, [&] {
        forth = mask_ortho_scan(a.grid, +1, a.x, a.y, a.theta);
        back = mask_ortho_scan(a.grid, -1, a.x, a.y, a.theta);
    });
    const OrthoScan& best = forth.width >= back.width ? forth : back;
    // Without any chord, the chord is the rounded centre with no length on either side.
    const Position chord =
        best.has_chord ? best.chord : Position{walk_coordinate(a.x), walk_coordinate(a.y)};
    return Py_BuildValue("(d(ii)(ii)(ii)(dd))", best.width, forth.end.x, forth.end.y, back.end.x,
                         back.end.y, chord.x, chord.y, best.u, best.v);
}

}  // namespace tembrix
