// Links of the patch tree: a parent lists its children in `subpatches`; a child refers to its
// parent through a weak reference in `parent`. The upward link decides: a patch listed by
// some list but without a live parent link is a root.
#include <utility>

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

// Linking `child` under `parent` would make `child` its own ancestor, and the walks up the tree
// endless: true with a ValueError.
bool refuse_cycle(PyPatchObject* parent, PyPatchObject* child) {
    if (!is_within(parent, child)) return false;
    PyErr_SetString(PyExc_ValueError,
                    "cannot add a patch under itself or under one of its descendants");
    return true;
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

namespace {

// Where a patch is listed by its live parent: the parent and its list (held), the index and the
// entry found there. `parent` is empty for a patch without a live parent.
struct Listing {
    Ref parent, list, entry;
    Py_ssize_t index = -1;
};

// Finds `patch` in its live parent's list by equality. The comparisons may run Python code that
// changes the tree: what was found is checked again after the last of them, and a listing that
// no longer holds is refused rather than acted on. Returns 0, 1 when the patch is not listed
// (ValueError), or -1 with an exception.
int find_listing(PyPatchObject* patch, Listing* at) {
    PyPatchObject* parent = live_parent(patch);
    if (!parent) return 0;
    at->parent = Ref::borrowed(as_object(parent));
    PyObject* list = tembrix::child_list(parent);
    if (!list) return -1;
    at->list = Ref::borrowed(list);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref entry = Ref::borrowed(PyList_GET_ITEM(list, i));
        const int equal = PyObject_RichCompareBool(entry.get(), as_object(patch), Py_EQ);
        if (equal < 0) return -1;
        if (equal) {
            at->entry = std::move(entry);
            at->index = i;
            break;
        }
    }
    if (at->index < 0) {
        PyErr_SetString(PyExc_ValueError, "PyPatchObject.remove(): not in parent subpatches");
        return 1;
    }
    if (live_parent(patch) != parent || parent->subpatches != list ||
        at->index >= PyList_GET_SIZE(list) || PyList_GET_ITEM(list, at->index) != at->entry.get()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "PyPatchObject.remove(): the tree changed during the search");
        return -1;
    }
    return 0;
}

void set_parent_link(PyPatchObject* patch, PyObject* link) {
    Py_INCREF(link);
    Py_XSETREF(patch->parent, link);
}

}  // namespace

PyPatchObject* patch_get_root(PyPatchObject* patch) {
    while (PyPatchObject* parent = live_parent(patch)) patch = parent;
    return patch;
}

int patch_remove(PyPatchObject* patch) {
    Ref held = Ref::borrowed(as_object(patch));  // its parent's list may hold the last reference
    Listing at;
    const int found = find_listing(patch, &at);
    if (found != 0 || !at.parent) return found;
    if (PyList_SetSlice(at.list.get(), at.index, at.index + 1, nullptr) < 0) return -1;
    set_parent_link(patch, Py_None);
    return 0;
}

// The calls into Python (the weak reference may collect garbage, the search compares) all come
// first; everything that decides (a cycle, the new parent's list, the old listing) is checked
// after them, so it holds at the moment of linking. The child is appended before it leaves its
// old place, so a failure changes nothing.
int patch_add_subpatch(PyPatchObject* parent, PyPatchObject* child) {
    if (!is_patch(as_object(parent)) || !is_patch(as_object(child))) {
        PyErr_SetString(PyExc_TypeError, "patch_add_subpatch() requires two patches");
        return -1;
    }
    Ref held_parent = Ref::borrowed(as_object(parent)),
        held_child = Ref::borrowed(as_object(child));
    // Refused early too, before any Python code runs for nothing.
    if (refuse_cycle(parent, child) || !tembrix::child_list(parent)) return -1;
    Ref link(PyWeakref_NewRef(as_object(parent), nullptr));
    if (!link) return -1;
    Listing at;
    const int found = find_listing(child, &at);
    if (found != 0) return found;

    if (refuse_cycle(parent, child)) return -1;
    PyObject* list = tembrix::child_list(parent);
    if (!list || PyList_Append(list, as_object(child)) < 0) return -1;
    if (at.parent && PyList_SetSlice(at.list.get(), at.index, at.index + 1, nullptr) < 0) {
        PyObject* error[3];
        PyErr_Fetch(&error[0], &error[1], &error[2]);
        PyList_SetSlice(list, PyList_GET_SIZE(list) - 1, PyList_GET_SIZE(list), nullptr);
        PyErr_Restore(error[0], error[1], error[2]);
        return -1;
    }
    set_parent_link(child, link.get());
    return 0;
}

namespace tembrix {

int link_unlinked_children(PyPatchObject* patch) {
    Ref link(PyWeakref_NewRef(as_object(patch), nullptr));
    if (!link) return -1;
    // Read after the weak reference is made (it may collect garbage); no Python code runs below.
    PyObject* list = patch->subpatches;
    if (!list || !PyList_Check(list)) return 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* entry = PyList_GET_ITEM(list, i);
        if (!is_patch(entry)) continue;
        PyPatchObject* child = reinterpret_cast<PyPatchObject*>(entry);
        if (!live_parent(child) && !is_within(patch, child)) set_parent_link(child, link.get());
    }
    return 0;
}

PyObject* py_patch_get_parent(PyObject* self, PyObject*) {
    PyPatchObject* parent = live_parent(reinterpret_cast<PyPatchObject*>(self));
    PyObject* result = parent ? as_object(parent) : Py_None;
    Py_INCREF(result);
    return result;
}

// patch_get_root, answering Ctrl-C on a very deep tree. A signal handler may change the tree,
// so the patch reached is held across it.
PyObject* py_patch_get_root(PyObject* self, PyObject*) {
    Ref held = Ref::borrowed(self);
    PyPatchObject* node = reinterpret_cast<PyPatchObject*>(self);
    for (unsigned long level = 1; PyPatchObject* parent = live_parent(node); ++level) {
        node = parent;
        if (level % kLevelsBetweenSignalChecks != 0) continue;
        held = Ref::borrowed(as_object(node));
        if (PyErr_CheckSignals() < 0) return nullptr;
    }
    Py_INCREF(as_object(node));
    return as_object(node);
}

PyObject* py_patch_remove(PyObject* self, PyObject*) {
    if (patch_remove(reinterpret_cast<PyPatchObject*>(self)) != 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* py_patch_add_subpatch(PyObject* self, PyObject* args, PyObject* kwds) {
    static char* keywords[] = {TBX_CSTR("patch"), nullptr};
    PyObject* child;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", keywords, &child)) return nullptr;
    Ref held = Ref::borrowed(child);  // kwds may be the caller's own dict on 2.7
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
