// Public native interface of tembrix.core, for other extension modules of the framework.
//
// A consumer links against core.so, includes this header and, while holding the interpreter
// lock, calls import_tembrix_core() once to make sure the module is imported and to obtain the
// two types. Every function here requires the interpreter lock. The header serves C (C99) and
// C++; the transform walks and the scheduling functions have C++ names and exist for C++ only.
#ifndef TEMBRIX_CORE_H
#define TEMBRIX_CORE_H

#include <Python.h>

#ifdef TEMBRIX_BUILDING_CORE
#define TEMBRIX_API __attribute__((visibility("default")))
#else
#define TEMBRIX_API
#endif

// One node of a tree of image regions (tembrix.core.Patch). A parent owns its children through
// `subpatches`; a child refers to its parent only through the weak reference in `parent`.
typedef struct PyPatchObject {
    PyObject_HEAD
    PyObject* im;              // the data, as a rule a numpy image
    long id;                   // image identifier
    PyObject* parent;          // None or a weak reference to the parent patch
    PyObject* subpatches;      // as a rule a list of the child patches
    PyObject* values;          // classification values
    PyObject* tr;              // 3x3 transform from the parent's coordinates into this patch's
    PyObject* colorfmt;        // colour format, an integer object
    PyObject* val_range;       // float32 [low, high] of the pixel values
    PyObject* shapes;          // shapes, any object
    PyObject* weakreflist;     // managed by the interpreter
    unsigned long parent_ptr;  // pickle-parent address, 0 when unmarked
} PyPatchObject;

// A pipeline step (tembrix.core.Stage); Python subclasses provide `feed`.
typedef struct PyStageObject {
    PyObject_HEAD
    PyObject* name;
    float multithreading;
} PyStageObject;

#ifdef __cplusplus
extern "C" {
#endif

TEMBRIX_API extern PyTypeObject _PyStage_Type;
TEMBRIX_API extern PyTypeObject* PyStage_Type;
TEMBRIX_API extern PyTypeObject* PyPatch_Type;

// Imports tembrix.core and hands out new references to its Stage and Patch types.
// Returns 0, or with the error indicator set: -2 the import failed (nothing written),
// -3 no attribute "Patch" (*patch_type set to NULL), -4 no attribute "Stage" (*patch_type owned
// by the caller, *stage_type set to NULL).
TEMBRIX_API int import_tembrix_core(PyObject** stage_type, PyObject** patch_type);

// The top of the tree above `patch` (borrowed).
TEMBRIX_API PyPatchObject* patch_get_root(PyPatchObject* patch);
// Detaches `patch` from its parent: 0 done (or no live parent), 1 not listed by its parent
// (ValueError), -1 the comparison or list deletion failed, or the comparisons changed the tree
// under the search (RuntimeError); the exception is set and nothing is changed.
TEMBRIX_API int patch_remove(PyPatchObject* patch);
// Moves `child` under `parent`: 0, or the nonzero status of detaching it, or -1 when the move
// would make `child` its own ancestor (ValueError); the exception is set and nothing is changed.
TEMBRIX_API int patch_add_subpatch(PyPatchObject* parent, PyPatchObject* child);

// New 3x3 float32 transform matrices (new references, NULL with an exception on failure).
TEMBRIX_API PyObject* transform_new_identity(void);
TEMBRIX_API PyObject* transform_new_affine(float tx, float ty, float sx, float sy, float angle,
                                           float skew);
// numpy's matrix product a.b (new reference).
TEMBRIX_API PyObject* transform_compose(PyObject* a, PyObject* b);

// Default value range [low, high] (float32) for a numpy image's element type (new reference).
TEMBRIX_API PyObject* guess_val_range(PyObject* im);

#ifdef __cplusplus
}  // extern "C"

// Product of the transforms from `patch` up to (not including) `target`, or up to the top of
// the tree when `target` is not an ancestor (new reference).
TEMBRIX_API PyObject* Patch_getTransformTo(PyPatchObject* patch, PyObject* target);
TEMBRIX_API PyObject* Patch_getGlobalTransform(PyPatchObject* patch);

// Scheduling of the calling thread. The first argument (the module) is ignored.
// True/False: now first-in-first-out at its highest priority.
TEMBRIX_API PyObject* process_rt_enable(PyObject* module);
// A list of the CPU numbers the thread may run on, ascending.
TEMBRIX_API PyObject* process_getaffinity(PyObject* module);
// Restricts the thread to the CPUs of any iterable of integers: True/False as the system took it.
TEMBRIX_API PyObject* process_setaffinity(PyObject* module, PyObject* numbers);
#endif  // __cplusplus

#endif  // TEMBRIX_CORE_H
