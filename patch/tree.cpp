// Links of the patch tree: a parent lists its children in `subpatches`; a child refers to its
// parent through a weak reference in `parent`. The upward link decides: a patch listed by
// some list but without a live parent link is a root.
#include "core/py_compat.h"
#include "core/ref.h"
#include "patch/patch.h"

using tembrix::is_patch;
using tembrix::live_parent;
using tembrix::Ref;

namespace {

PyObject* as_object(PyPatchObject* patch) { return reinterpret_cast<PyObject*>(patch); }

// Whether `patch` is `ancestor` or lies below it.
bool is_within(PyPatchObject* patch, PyPatchObject* ancestor) {
    for (PyPatchObject* node = patch; node; node = live_parent(node))
        if (node == ancestor) return true;
    return false;
}

}  // namespace

namespace tembrix {

PyPatchObject* live_parent(PyPatchObject* patch) {
    PyObject* link = patch->parent;
    if (!link || !PyWeakref_CheckRef(link)) return nullptr;
    PyObject* referent = tbx_weakref_referent(link);
    if (referent == Py_None || Py_REFCNT(referent) <= 0) return nullptr;
    return reinterpret_cast<PyPatchObject*>(referent);
}

PyObject* child_list(PyPatchObject* patch) {
    PyObject* list = read_field(patch, patch->subpatches, "subpatches");
    if (list && !PyList_Check(list)) {
        PyErr_Format(PyExc_TypeError, "Patch.subpatches must be a list, not %.200s",
                     Py_TYPE(list)->tp_name);
        return nullptr;
    }
    return list;
}

}  // namespace tembrix

PyPatchObject* patch_get_root(PyPatchObject* patch) {
    while (PyPatchObject* parent = live_parent(patch)) patch = parent;
    return patch;
}

int patch_remove(PyPatchObject* patch) {
    PyPatchObject* parent = live_parent(patch);
    if (!parent) return 0;
    // The comparisons may run Python code: keep the parent, its list and each entry alive,
    // and re-read the list's size after every comparison.
    Ref parent_ref = Ref::borrowed(as_object(parent));
    PyObject* list = tembrix::child_list(parent);
    if (!list) return -1;
    Ref list_ref = Ref::borrowed(list);
    Py_ssize_t found = -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref entry = Ref::borrowed(PyList_GET_ITEM(list, i));
        const int equal = PyObject_RichCompareBool(entry.get(), as_object(patch), Py_EQ);
        if (equal < 0) return -1;
        if (equal) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        PyErr_SetString(PyExc_ValueError, "PyPatchObject.remove(): not in parent subpatches");
        return 1;
    }
    if (PyList_SetSlice(list, found, found + 1, nullptr) < 0) return -1;
    Py_INCREF(Py_None);
    Py_XSETREF(patch->parent, Py_None);
    return 0;
}

// Everything that can be refused is checked before the child leaves its old place: the types,
// a cycle (the child above the new parent would make the walks up the tree endless) and the
// new parent's list.
int patch_add_subpatch(PyPatchObject* parent, PyPatchObject* child) {
    if (!is_patch(as_object(parent)) || !is_patch(as_object(child))) {
        PyErr_SetString(PyExc_TypeError, "patch_add_subpatch() requires two patches");
        return -1;
    }
    if (is_within(parent, child)) {
        PyErr_SetString(PyExc_ValueError,
                        "cannot add a patch under itself or under one of its descendants");
        return -1;
    }
    PyObject* list = tembrix::child_list(parent);
    if (!list) return -1;
    Ref link(PyWeakref_NewRef(as_object(parent), nullptr));
    if (!link) return -1;
    const int detached = patch_remove(child);
    if (detached != 0) return detached;
    Py_XSETREF(child->parent, link.release());
    if (PyList_Append(list, as_object(child)) < 0) {
        Py_INCREF(Py_None);
        Py_XSETREF(child->parent, Py_None);
        return -1;
    }
    return 0;
}

namespace tembrix {

PyObject* patch_get_parent_method(PyObject* self, PyObject*) {
    PyPatchObject* parent = live_parent(reinterpret_cast<PyPatchObject*>(self));
    PyObject* result = parent ? as_object(parent) : Py_None;
    Py_INCREF(result);
    return result;
}

PyObject* patch_get_root_method(PyObject* self, PyObject*) {
    PyObject* root = as_object(patch_get_root(reinterpret_cast<PyPatchObject*>(self)));
    Py_INCREF(root);
    return root;
}

PyObject* patch_remove_method(PyObject* self, PyObject*) {
    if (patch_remove(reinterpret_cast<PyPatchObject*>(self)) != 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* patch_add_subpatch_method(PyObject* self, PyObject* args, PyObject* kwds) {
    static char* keywords[] = {TBX_CSTR("patch"), nullptr};
    PyObject* child;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", keywords, &child)) return nullptr;
    if (!is_patch(child)) {
        PyErr_Format(PyExc_TypeError, "addSubpatch() argument must be a %.200s, not %.200s",
                     PyPatch_Type->tp_name, Py_TYPE(child)->tp_name);
        return nullptr;
    }
    if (patch_add_subpatch(reinterpret_cast<PyPatchObject*>(self),
                           reinterpret_cast<PyPatchObject*>(child)) != 0)
        return nullptr;
    Py_INCREF(child);
    return child;
}

}  // namespace tembrix
