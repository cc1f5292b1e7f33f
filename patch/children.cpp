// The three ways a patch makes a new child: with other shapes, with other values, or over a
// rectangle of its image. Children do not pass through the type's new and init: they are
// allocated (zero-filled) and filled here, then appended to the parent's list.
#include <utility>

#include "core/numpy.h"
#include "core/py_compat.h"
#include "core/ref.h"
#include "core/snapshot.h"
#include "patch/patch.h"

using tembrix::Ref;

namespace {

// Stores a new reference to `value` (which may be NULL: a field deleted from the parent).
void share(PyObject** field, PyObject* value) {
    Py_XINCREF(value);
    *field = value;
}

// A child of `parent` with the given id, image, values, shapes and transform; it shares the
// parent's colour format and value range, has a new empty list of children and a weak link up.
// Not yet listed. The caller holds what it passes: each allocation here may collect garbage,
// whose finalizers may replace the parent's fields, so those are read only after it.
Ref new_child(PyPatchObject* parent, long id, Ref im, Ref values, Ref shapes, Ref tr) {
    if (!tr) return Ref();
    PyTypeObject* type = Py_TYPE(parent);
    Ref child_ref(type->tp_alloc(type, 0));
    if (!child_ref) return child_ref;
    PyPatchObject* child = reinterpret_cast<PyPatchObject*>(child_ref.get());
    child->id = id;
    child->im = im.release();
    child->values = values.release();
    child->shapes = shapes.release();
    child->tr = tr.release();
    share(&child->colorfmt, parent->colorfmt);
    share(&child->val_range, parent->val_range);
    child->parent = PyWeakref_NewRef(reinterpret_cast<PyObject*>(parent), nullptr);
    if (!child->parent) return Ref();
    child->subpatches = PyList_New(0);
    if (!child->subpatches) return Ref();
    return child_ref;
}

// Lists `child` under `parent` and hands it out; on failure the child is dropped. The list is
// read again here, since making the child may have run Python code that replaced it.
PyObject* adopt(PyPatchObject* parent, Ref child) {
    if (!child) return nullptr;
    PyObject* list = tembrix::child_list(parent);
    if (!list || PyList_Append(list, child.get()) < 0) return nullptr;
    return child.release();
}

// The rectangle of `im` at `origin` of extent `size` (row first), as a numpy view: one slice
// origin[i]:origin[i] + size[i] per entry of origin, the further axes whole. Returns the view
// and the origin's row and column.
Ref rectangle_view(PyObject* im, PyObject* origin, PyObject* size, long* row, long* column) {
    if (!PyArray_Check(im)) {
        PyErr_Format(PyExc_TypeError, "addSubpatchFromRect() needs a numpy image, not %.200s",
                     Py_TYPE(im)->tp_name);
        return Ref();
    }
    if (!(PyTuple_Check(origin) || PyList_Check(origin)) ||
        !(PyTuple_Check(size) || PyList_Check(size))) {
        PyErr_SetString(PyExc_TypeError, "origin and size must be tuples of integers");
        return Ref();
    }
    // Tuples as they are, lists copied: the integer conversions below may run Python code,
    // which must not be able to change what is being read.
    Ref origin_items = tembrix::sequence_snapshot(origin, "origin must be a tuple of integers");
    if (!origin_items) return Ref();
    Ref size_items = tembrix::sequence_snapshot(size, "size must be a tuple of integers");
    if (!size_items) return Ref();
    origin = origin_items.get();
    size = size_items.get();
    const int ndim = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(im));
    const Py_ssize_t corners = PyTuple_GET_SIZE(origin);
    if (corners < 2 || corners > ndim || PyTuple_GET_SIZE(size) < corners) {
        PyErr_Format(PyExc_ValueError,
                     "origin needs 2 to %d entries (the image's dimensions) and size at least "
                     "as many as origin",
                     ndim);
        return Ref();
    }
    Ref slices(PyTuple_New(ndim));
    if (!slices) return Ref();
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        PyObject* slice;
        if (i < corners) {
            PyObject* start = PyTuple_GET_ITEM(origin, i);
            const long first = tbx_as_long(start);
            if (first == -1 && PyErr_Occurred()) return Ref();
            const long extent = tbx_as_long(PyTuple_GET_ITEM(size, i));
            if (extent == -1 && PyErr_Occurred()) return Ref();
            long end;
            if (__builtin_add_overflow(first, extent, &end)) {
                PyErr_SetString(PyExc_OverflowError, "origin + size does not fit a long");
                return Ref();
            }
            if (i == 0) *row = first;
            if (i == 1) *column = first;
            Ref stop(tbx_int_from_long(end));
            if (!stop) return Ref();
            slice = PySlice_New(start, stop.get(), nullptr);
        } else {
            slice = PySlice_New(nullptr, nullptr, nullptr);
        }
        if (!slice) return Ref();
        PyTuple_SET_ITEM(slices.get(), i, slice);
    }
    return Ref(PyObject_GetItem(im, slices.get()));
}

}  // namespace

namespace tembrix {

PyObject* py_patch_add_subpatch_with_shapes(PyObject* self, PyObject* shapes) {
    PyPatchObject* parent = reinterpret_cast<PyPatchObject*>(self);
    if (!child_list(parent)) return nullptr;  // refused before anything is made
    Ref im = Ref::borrowed(parent->im);
    return adopt(parent, new_child(parent, parent->id, std::move(im), Ref::borrowed(Py_None),
                                   Ref::borrowed(shapes), Ref(transform_new_identity())));
}

PyObject* py_patch_add_subpatch_with_values(PyObject* self, PyObject* args, PyObject* kwds) {
    static char* keywords[] = {TBX_CSTR("values"), nullptr};
    PyObject* values;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", keywords, &values)) return nullptr;
    Ref held_values = Ref::borrowed(values);  // (kwds may be the caller's own dict on 2.7)
    PyPatchObject* parent = reinterpret_cast<PyPatchObject*>(self);
    if (!child_list(parent)) return nullptr;  // refused before anything is made
    Ref im = Ref::borrowed(parent->im), shapes = Ref::borrowed(parent->shapes);
    return adopt(parent, new_child(parent, parent->id, std::move(im), std::move(held_values),
                                   std::move(shapes), Ref(transform_new_identity())));
}

// A view of the rectangle, translated by minus its origin (x the column, y the row), with id 0,
// an empty list of values and no shapes.
PyObject* py_patch_add_subpatch_from_rect(PyObject* self, PyObject* args, PyObject* kwds) {
    static char* keywords[] = {TBX_CSTR("origin"), TBX_CSTR("size"), nullptr};
    PyObject *origin, *size;
    if (!kwds && PyTuple_GET_SIZE(args) == 2) {  // the common call, without the parser's cost
        origin = PyTuple_GET_ITEM(args, 0);
        size = PyTuple_GET_ITEM(args, 1);
    } else if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO", keywords, &origin, &size)) {
        return nullptr;
    }
    Ref held_origin = Ref::borrowed(origin), held_size = Ref::borrowed(size);  // as above
    PyPatchObject* parent = reinterpret_cast<PyPatchObject*>(self);
    if (!child_list(parent)) return nullptr;  // refused before anything is made
    Ref im = Ref::borrowed(read_field(parent, parent->im, "im"));
    if (!im) return nullptr;
    long row = 0, column = 0;
    Ref view = rectangle_view(im.get(), origin, size, &row, &column);
    if (!view) return nullptr;
    Ref values(PyList_New(0));
    if (!values) return nullptr;
    // The origin is converted to float32 and then negated, so a zero origin gives -0.0.
    Ref tr(transform_new_affine(-static_cast<float>(column), -static_cast<float>(row), 1.0f, 1.0f,
                                0.0f, 0.0f));
    return adopt(parent, new_child(parent, 0, std::move(view), std::move(values),
                                   Ref::borrowed(Py_None), std::move(tr)));
}

}  // namespace tembrix
