// The Patch type: record lifecycle, members, the __dict__ pair and the type object.
#include <Python.h>
#include <structmember.h>
#include <utility>

#include "core/numpy.h"
#include "core/boundary.h"
#include "core/py_compat.h"
#include "core/ref.h"
#include "patch/patch.h"

namespace tembrix {
namespace {

// Stores a new reference in a field; the field holds the new object before the old one is
// released, since releasing may run arbitrary code that reads the patch.
void replace_field(PyObject** field, Ref value) {
    PyObject* old = *field;
    *field = value.release();
    Py_XDECREF(old);
}

PyObject* patch_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyPatchObject* self = reinterpret_cast<PyPatchObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->id = 0;
    self->weakreflist = nullptr;
    self->parent_ptr = 0;
    PyObject** object_fields[] = {&self->im, &self->parent,   &self->subpatches, &self->values,
                                  &self->tr, &self->colorfmt, &self->val_range,  &self->shapes};
    for (PyObject** field : object_fields) {
        Py_INCREF(Py_None);
        *field = Py_None;
    }
    return reinterpret_cast<PyObject*>(self);
}

// Patch(im, subpatches, values, tr, colorfmt, val_range, shapes, parent_ptr). Every default is
// made before any field changes, so a failure leaves the patch as it was.
int patch_init(PyObject* self_obj, PyObject* args, PyObject* kwds) {
    PyPatchObject* self = reinterpret_cast<PyPatchObject*>(self_obj);
    static char* keywords[] = {TBX_CSTR("im"),     TBX_CSTR("subpatches"), TBX_CSTR("values"),
                               TBX_CSTR("tr"),     TBX_CSTR("colorfmt"),   TBX_CSTR("val_range"),
                               TBX_CSTR("shapes"), TBX_CSTR("parent_ptr"), nullptr};
    PyObject* given[7] = {};  // im, subpatches, values, tr, colorfmt, val_range, shapes
    unsigned long parent_ptr = 0;
    // Positional objects (as from Patch(im) and from loading a pickle) need no parser; the
    // parser takes everything else and gives its usual errors.
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    // All eight arguments: the form a patch is pickled in (the parser refuses anything more).
    const bool pickled_form = count + (kwds ? PyDict_Size(kwds) : 0) == 8;
    if (!kwds && count >= 1 && count <= 8 &&
        (count < 8 || tbx_exact_int_as_ulong(PyTuple_GET_ITEM(args, 7), &parent_ptr))) {
        for (Py_ssize_t i = 0; i < count && i < 7; ++i) given[i] = PyTuple_GET_ITEM(args, i);
    } else if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOOOOk", keywords, &given[0], &given[1],
                                            &given[2], &given[3], &given[4], &given[5], &given[6],
                                            &parent_ptr)) {
        return -1;
    }
    // Held from here: on 2.7 kwds may be the caller's own dict, and the allocations below may
    // run finalizers that empty it.
    Ref held[7];
    for (int i = 0; i < 7; ++i) held[i] = Ref::borrowed(given[i]);
    PyObject *im = given[0], *subpatches = given[1], *values = given[2], *tr = given[3],
             *colorfmt = given[4], *val_range = given[5], *shapes = given[6];

    Ref new_subpatches = subpatches ? Ref::borrowed(subpatches) : Ref(PyList_New(0));
    if (!new_subpatches) return -1;
    Ref new_tr = tr ? Ref::borrowed(tr) : Ref(transform_new_identity());
    if (!new_tr) return -1;
    // The default colour format is the long -1 (a `long`, not an `int`, on 2.7).
    Ref new_colorfmt = colorfmt ? Ref::borrowed(colorfmt) : Ref(PyLong_FromLong(-1));
    if (!new_colorfmt) return -1;
    Ref new_val_range = val_range ? Ref::borrowed(val_range) : Ref(guess_val_range(im));
    if (!new_val_range) return -1;

    replace_field(&self->im, Ref::borrowed(im));
    replace_field(&self->subpatches, std::move(new_subpatches));
    replace_field(&self->values, Ref::borrowed(values ? values : Py_None));
    replace_field(&self->tr, std::move(new_tr));
    replace_field(&self->colorfmt, std::move(new_colorfmt));
    replace_field(&self->val_range, std::move(new_val_range));
    replace_field(&self->shapes, Ref::borrowed(shapes ? shapes : Py_None));
    // Initialised again, a marked patch is done with its trip: what comes back of it no longer
    // attaches.
    forget_marked_patch(self);
    self->parent_ptr = parent_ptr;
    // A patch loaded from a pickle gets its loaded children back: a worker walks up from them.
    return pickled_form ? link_unlinked_children(self) : 0;
}

int patch_traverse(PyObject* self_obj, visitproc visit, void* arg) {
    PyPatchObject* self = reinterpret_cast<PyPatchObject*>(self_obj);
    Py_VISIT(self->im);
    Py_VISIT(self->parent);
    Py_VISIT(self->subpatches);
    Py_VISIT(self->values);
    Py_VISIT(self->tr);
    Py_VISIT(self->colorfmt);
    Py_VISIT(self->val_range);
    Py_VISIT(self->shapes);
    return 0;
}

// Empties the fields; run by the collector on a patch in unreachable cycles (a patch whose
// values name itself, a result whose values name the tile it measures) and by dealloc.
int patch_clear(PyObject* self_obj) {
    PyPatchObject* self = reinterpret_cast<PyPatchObject*>(self_obj);
    forget_marked_patch(self);  // its trip ends with it
    Py_CLEAR(self->im);
    self->id = 0;
    Py_CLEAR(self->parent);
    Py_CLEAR(self->subpatches);
    Py_CLEAR(self->values);
    Py_CLEAR(self->tr);
    Py_CLEAR(self->colorfmt);
    Py_CLEAR(self->val_range);
    Py_CLEAR(self->shapes);
    self->parent_ptr = 0;
    return 0;
}

// Weak references are cleared before the fields: releasing a field may run Python code, which
// must not reach the dying patch through a weak reference (on 2.7 that would revive it). The
// children's links to it then read as gone. Deep trees and chains through the fields are
// released by the interpreter's trashcan, without deep recursion.
void patch_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    TBX_TRASHCAN_BEGIN(self, patch_dealloc)
    forget_marked_patch(reinterpret_cast<PyPatchObject*>(self));
    if (reinterpret_cast<PyPatchObject*>(self)->weakreflist) PyObject_ClearWeakRefs(self);
    patch_clear(self);
    Py_TYPE(self)->tp_free(self);
    TBX_TRASHCAN_END(self)
}

// The eight public fields in the order of the __dict__ protocol; `id` is the one non-object.
struct DictField {
    const char* key;
    size_t offset;
};
const DictField dict_fields[] = {
    {"im", offsetof(PyPatchObject, im)},
    {"id", 0},
    {"subpatches", offsetof(PyPatchObject, subpatches)},
    {"values", offsetof(PyPatchObject, values)},
    {"tr", offsetof(PyPatchObject, tr)},
    {"colorfmt", offsetof(PyPatchObject, colorfmt)},
    {"val_range", offsetof(PyPatchObject, val_range)},
    {"shapes", offsetof(PyPatchObject, shapes)},
};

PyObject** object_field(PyPatchObject* self, const DictField& field) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + field.offset);
}

// A dict of the very objects of the patch (a member deleted from Python is left out).
PyObject* patch_get_dict(PyObject* self_obj, void*) {
    PyPatchObject* self = reinterpret_cast<PyPatchObject*>(self_obj);
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const DictField& field : dict_fields) {
        Ref value = field.offset ? Ref::borrowed(*object_field(self, field))
                                 : Ref(tbx_int_from_long(self->id));
        if (!value) {
            if (PyErr_Occurred()) return nullptr;
            continue;
        }
        if (PyDict_SetItemString(dict.get(), field.key, value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Takes all eight entries from a dict. Everything is checked and every new reference taken
// before the first field changes, so a refused dict leaves the patch untouched.
int patch_set_dict(PyObject* self_obj, PyObject* dict, void*) {
    PyPatchObject* self = reinterpret_cast<PyPatchObject*>(self_obj);
    if (!dict) {
        PyErr_SetString(PyExc_TypeError, "Patch.__dict__ cannot be deleted");
        return -1;
    }
    if (!PyDict_Check(dict)) {
        PyErr_Format(PyExc_TypeError, "Patch.__dict__ must be set to a dict, not %.200s",
                     Py_TYPE(dict)->tp_name);
        return -1;
    }
    constexpr size_t field_count = sizeof(dict_fields) / sizeof(dict_fields[0]);
    Ref items[field_count];
    long id = 0;
    for (size_t i = 0; i < field_count; ++i) {
        PyObject* item = PyDict_GetItemString(dict, dict_fields[i].key);
        if (!item) {
            PyErr_SetString(PyExc_KeyError, dict_fields[i].key);
            return -1;
        }
        if (dict_fields[i].offset) {
            items[i] = Ref::borrowed(item);
            continue;
        }
        if (!PyIndex_Check(item)) {
            PyErr_Format(PyExc_TypeError, "Patch.__dict__['id'] must be an integer, not %.200s",
                         Py_TYPE(item)->tp_name);
            return -1;
        }
        Ref index(PyNumber_Index(item));
        if (!index) return -1;
        id = PyLong_AsLong(index.get());
        if (id == -1 && PyErr_Occurred()) return -1;
    }
    for (size_t i = 0; i < field_count; ++i) {
        if (dict_fields[i].offset)
            replace_field(object_field(self, dict_fields[i]), std::move(items[i]));
        else
            self->id = id;
    }
    return 0;
}

PyMemberDef patch_members[] = {
    {TBX_CSTR("im"), T_OBJECT_EX, offsetof(PyPatchObject, im), 0,
     TBX_CSTR("NumPy array containing actual datas (tipically an image)")},
    {TBX_CSTR("id"), T_LONG, offsetof(PyPatchObject, id), 0, TBX_CSTR("Image identifier")},
    {TBX_CSTR("subpatches"), T_OBJECT_EX, offsetof(PyPatchObject, subpatches), 0,
     TBX_CSTR("Patch sons in hierarchy")},
    {TBX_CSTR("values"), T_OBJECT_EX, offsetof(PyPatchObject, values), 0,
     TBX_CSTR("Classification values")},
    {TBX_CSTR("tr"), T_OBJECT_EX, offsetof(PyPatchObject, tr), 0,
     TBX_CSTR("Patch transformation relative to parent")},
    {TBX_CSTR("colorfmt"), T_OBJECT_EX, offsetof(PyPatchObject, colorfmt), 0,
     TBX_CSTR("Patch's color format")},
    {TBX_CSTR("val_range"), T_OBJECT_EX, offsetof(PyPatchObject, val_range), 0,
     TBX_CSTR("Patch's pixel values range")},
    {TBX_CSTR("shapes"), T_OBJECT_EX, offsetof(PyPatchObject, shapes), 0,
     TBX_CSTR("Patch's shapes")},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef patch_getset[] = {
    {TBX_CSTR("__dict__"), patch_get_dict, patch_set_dict, TBX_CSTR("Patch's __dict__"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef patch_methods[] = {
    {"__reduce__", guarded<py_patch_reduce>, METH_NOARGS, "Pickle patch"},
    // The same for every protocol. Defined so that pickle reaches __reduce__ in one call
    // instead of through object.__reduce_ex__ and its lookups.
    {"__reduce_ex__", guarded<py_patch_reduce>, METH_O, "Pickle patch"},
    {"_prepareForPickleParent", guarded<py_patch_prepare_for_pickle_parent>, METH_NOARGS,
     "Prepare patch parenting for pickling from parent pipeline"},
    {"_prepareForPickleChild", guarded<py_patch_prepare_for_pickle_child>, METH_NOARGS,
     "Prepare patch parenting for pickling from child pipeline"},
    {"_restoreFromPickle", guarded<py_patch_restore_from_pickle>, METH_NOARGS,
     "Restore patch parenting from pickling"},
    {"getParent", guarded<py_patch_get_parent>, METH_NOARGS,
     "Return the parent patch (if exists, None otherwise)"},
    {"getRoot", guarded<py_patch_get_root>, METH_NOARGS, "Return the root of the patches tree"},
    {"remove", guarded<py_patch_remove>, METH_NOARGS, "Remove this patch from hierarchy tree"},
    {"addSubpatch", tbx_keywords_function(guarded_keywords<py_patch_add_subpatch>),
     METH_VARARGS | METH_KEYWORDS, "Add son to this patch"},
    {"addSubpatchFromRect",
     tbx_keywords_function(guarded_keywords<py_patch_add_subpatch_from_rect>),
     METH_VARARGS | METH_KEYWORDS, "Add subpatch from origin:size"},
    {"addSubpatchWithValues",
     tbx_keywords_function(guarded_keywords<py_patch_add_subpatch_with_values>),
     METH_VARARGS | METH_KEYWORDS, "Add subpatch with different values array"},
    {"addSubpatchWithShapes", guarded<py_patch_add_subpatch_with_shapes>, METH_O,
     "Add subpatch with different shapes"},
    {"getTransformTo", guarded<py_patch_get_transform_to>, METH_O,
     "Get global transformation matrix"},
    {"getGlobalTransform", guarded<py_patch_get_global_transform>, METH_NOARGS,
     "Get global transformation matrix"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_patch_type() {
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "tembrix.core.Patch";
    type.tp_doc = "PyPatchObject objects";
    type.tp_basicsize = sizeof(PyPatchObject);
    type.tp_itemsize = 0;
    // A tree holds no strong cycles (children point up weakly), but the fields hold any object,
    // and a patch named by its own values or shapes makes one: the collector must see them.
    // No base type flag: Patch cannot be subclassed.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_weaklistoffset = offsetof(PyPatchObject, weakreflist);
    type.tp_dealloc = patch_dealloc;
    type.tp_traverse = patch_traverse;
    type.tp_clear = patch_clear;
    type.tp_init = patch_init;
    type.tp_new = patch_new;
    type.tp_members = patch_members;
    type.tp_getset = patch_getset;
    type.tp_methods = patch_methods;
    return type;
}

PyTypeObject patch_type_object = make_patch_type();

}  // namespace

PyObject* read_field(PyPatchObject* patch, PyObject* field, const char* name) {
    if (!field)
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'",
                     Py_TYPE(patch)->tp_name, name);
    return field;
}

}  // namespace tembrix

PyTypeObject* PyPatch_Type = &tembrix::patch_type_object;
