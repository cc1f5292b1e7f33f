// Pickling of patches and the marks that carry a parent across processes: a patch sent to a
// worker is marked with its own address; what comes back carries that address and is attached
// under the patch it names.
//
// An address read from a pickle is only a number. It is turned back into a patch only if it is
// the address of a live patch that _prepareForPickleParent marked in this process: those are
// kept in a registry, and a patch leaves it when it is released, before its memory is freed.
#include <cstdint>
#include <new>
#include <unordered_set>

#include "core/py_compat.h"
#include "core/ref.h"
#include "patch/patch.h"

namespace {

std::unordered_set<std::uintptr_t>& marked_patches() {
    static std::unordered_set<std::uintptr_t> addresses;
    return addresses;
}

std::uintptr_t address_of(PyPatchObject* patch) { return reinterpret_cast<std::uintptr_t>(patch); }

// The live marked patch at `address`, or nullptr for any other number.
PyPatchObject* marked_patch_at(unsigned long address) {
    if (!marked_patches().count(address)) return nullptr;
    PyPatchObject* patch = reinterpret_cast<PyPatchObject*>(address);
    return Py_REFCNT(patch) > 0 ? patch : nullptr;
}

}  // namespace

namespace tembrix {

void forget_marked_patch(PyPatchObject* patch) {
    std::unordered_set<std::uintptr_t>& marked = marked_patches();
    if (!marked.empty()) marked.erase(address_of(patch));
}

// (Patch, (im, subpatches, values, tr, colorfmt, val_range, shapes, parent_ptr)): loading calls
// the constructor with all eight, so no default applies; id and the parent link stay behind.
PyObject* patch_reduce(PyObject* self, PyObject*) {
    PyPatchObject* patch = reinterpret_cast<PyPatchObject*>(self);
    static const char* const names[] = {"im",       "subpatches", "values", "tr",
                                        "colorfmt", "val_range",  "shapes"};
    PyObject* const fields[] = {patch->im,       patch->subpatches, patch->values, patch->tr,
                                patch->colorfmt, patch->val_range,  patch->shapes};
    Ref arguments(PyTuple_New(8));
    if (!arguments) return nullptr;
    for (int i = 0; i < 7; ++i) {
        if (!read_field(patch, fields[i], names[i])) return nullptr;
        Py_INCREF(fields[i]);
        PyTuple_SET_ITEM(arguments.get(), i, fields[i]);
    }
    PyObject* mark = tbx_int_from_long(static_cast<long>(patch->parent_ptr));
    if (!mark) return nullptr;
    PyTuple_SET_ITEM(arguments.get(), 7, mark);
    return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), arguments.get());
}

PyObject* patch_prepare_for_pickle_parent(PyObject* self, PyObject*) {
    PyPatchObject* patch = reinterpret_cast<PyPatchObject*>(self);
    try {
        marked_patches().insert(address_of(patch));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    patch->parent_ptr = address_of(patch);
    Py_RETURN_NONE;
}

PyObject* patch_prepare_for_pickle_child(PyObject* self, PyObject*) {
    PyPatchObject* patch = reinterpret_cast<PyPatchObject*>(self);
    patch->parent_ptr = patch_get_root(patch)->parent_ptr;
    Py_RETURN_NONE;
}

// A patch without any parent link (as after loading) goes under the marked patch its mark
// names; any other mark, and any patch that has a link, only loses its mark. If the attach
// itself is refused (say the named patch now lies below this one), its exception is raised.
PyObject* patch_restore_from_pickle(PyObject* self, PyObject*) {
    PyPatchObject* patch = reinterpret_cast<PyPatchObject*>(self);
    const unsigned long mark = patch->parent_ptr;
    patch->parent_ptr = 0;
    if (patch->parent == Py_None && mark != 0 && mark != address_of(patch)) {
        if (PyPatchObject* parent = marked_patch_at(mark)) {
            if (patch_add_subpatch(parent, patch) != 0) return nullptr;
        }
    }
    Py_RETURN_NONE;
}

}  // namespace tembrix
