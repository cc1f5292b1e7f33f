// Internal interface of the Patch type: the pieces that its source files share.
#ifndef TEMBRIX_PATCH_PATCH_H
#define TEMBRIX_PATCH_PATCH_H

#include <Python.h>

#include "tembrix/core.h"

namespace tembrix {

// Patch cannot be subclassed, so the exact type check is the whole check.
inline bool is_patch(PyObject* obj) { return Py_TYPE(obj) == PyPatch_Type; }

// Walks up the tree check for Ctrl-C (and other signals) once per this many levels.
constexpr unsigned long kLevelsBetweenSignalChecks = 1 << 12;

// The live parent of `patch` (borrowed), or nullptr when it is a root. A parent link counts only
// while it is a weak reference whose referent is not None and still has references: during its
// own deallocation a parent reads as gone.
PyPatchObject* live_parent(PyPatchObject* patch);

// `field` of `patch` (borrowed); a field deleted from Python is NULL and raises the
// interpreter's usual AttributeError for the member `name`.
PyObject* read_field(PyPatchObject* patch, PyObject* field, const char* name);

// The list of children of `patch` (borrowed); nullptr with an exception when the member was
// deleted or holds something else than a list.
PyObject* child_list(PyPatchObject* patch);

// Links each patch listed in `patch`'s subpatches that has no live parent to `patch`, unless
// that would make a cycle. 0, or -1 with an exception.
int link_unlinked_children(PyPatchObject* patch);

// Ends the pickle trip of a patch that is being released. Throws nothing: the type's slots
// call it.
void forget_marked_patch(PyPatchObject* patch) noexcept;

// Methods, in the order of the type's method table.
PyObject* py_patch_reduce(PyObject* self, PyObject* unused);
PyObject* py_patch_prepare_for_pickle_parent(PyObject* self, PyObject* unused);
PyObject* py_patch_prepare_for_pickle_child(PyObject* self, PyObject* unused);
PyObject* py_patch_restore_from_pickle(PyObject* self, PyObject* unused);
PyObject* py_patch_get_parent(PyObject* self, PyObject* unused);
PyObject* py_patch_get_root(PyObject* self, PyObject* unused);
PyObject* py_patch_remove(PyObject* self, PyObject* unused);
PyObject* py_patch_add_subpatch(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_patch_add_subpatch_from_rect(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_patch_add_subpatch_with_values(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_patch_add_subpatch_with_shapes(PyObject* self, PyObject* shapes);
PyObject* py_patch_get_transform_to(PyObject* self, PyObject* target);
PyObject* py_patch_get_global_transform(PyObject* self, PyObject* unused);

}  // namespace tembrix

#endif  // TEMBRIX_PATCH_PATCH_H
