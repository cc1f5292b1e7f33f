// Transform matrices: 3x3 float32 arrays acting on column vectors (x, y, 1), and the walks that
// chain them up the patch tree.
#include <cmath>

#include "core/numpy.h"
#include "core/ref.h"
#include "patch/patch.h"

using tembrix::Ref;

namespace {

PyObject* new_matrix(float* (&rows)[3]) {
    npy_intp dims[2] = {3, 3};
    PyObject* matrix =
        PyArray_New(&PyArray_Type, 2, dims, NPY_FLOAT32, nullptr, nullptr, 0, 0, nullptr);
    if (!matrix) return nullptr;
    float* data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(matrix)));
    for (int r = 0; r < 3; ++r) rows[r] = data + 3 * r;
    return matrix;
}

}  // namespace

PyObject* transform_new_identity(void) {
    npy_intp dims[2] = {3, 3};
    PyObject* matrix = PyArray_Zeros(2, dims, PyArray_DescrFromType(NPY_FLOAT32), 0);
    if (!matrix) return nullptr;
    float* data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(matrix)));
    data[0] = data[4] = data[8] = 1.0f;
    return matrix;
}

// The first column is the x axis scaled by sx and turned by `angle`, the second the y axis
// scaled by sy and turned by angle + skew. All in float32: [0][1] is (-sy)*s2, so it is -0.0
// when angle + skew is 0.
PyObject* transform_new_affine(float tx, float ty, float sx, float sy, float angle, float skew) {
    float s1, c1, s2, c2;
    sincosf(angle, &s1, &c1);
    float* row[3];
    PyObject* matrix = new_matrix(row);
    if (!matrix) return nullptr;
    const float second_angle = angle + skew;
    sincosf(second_angle, &s2, &c2);
    row[0][0] = sx * c1;
    row[0][1] = (-sy) * s2;
    row[0][2] = tx;
    row[1][0] = sx * s1;
    row[1][1] = sy * c2;
    row[1][2] = ty;
    row[2][0] = 0.0f;
    row[2][1] = 0.0f;
    row[2][2] = 1.0f;
    return matrix;
}

PyObject* transform_compose(PyObject* a, PyObject* b) { return PyArray_MatrixProduct(a, b); }

// I.P0.tr.P1.tr...Pk.tr, accumulated from the left while walking up from `patch`; Pk is the
// patch just below `target`, or the top of the tree. A dead parent link ends the walk as a root
// does. The patches and matrices in use are held, since numpy may run Python code that changes
// the tree. A very deep tree takes a while: Ctrl-C ends the walk.
PyObject* Patch_getTransformTo(PyPatchObject* patch, PyObject* target) {
    Ref product(transform_new_identity());
    if (!product || reinterpret_cast<PyObject*>(patch) == target) return product.release();
    Ref current = Ref::borrowed(reinterpret_cast<PyObject*>(patch));
    for (unsigned long level = 1;; ++level) {
        if (level % tembrix::kLevelsBetweenSignalChecks == 0 && PyErr_CheckSignals() < 0)
            return nullptr;
        PyPatchObject* node = reinterpret_cast<PyPatchObject*>(current.get());
        Ref tr = Ref::borrowed(tembrix::read_field(node, node->tr, "tr"));
        if (!tr) return nullptr;
        product = Ref(transform_compose(product.get(), tr.get()));
        if (!product) return nullptr;
        PyObject* parent = reinterpret_cast<PyObject*>(tembrix::live_parent(node));
        if (!parent || parent == target) return product.release();
        current = Ref::borrowed(parent);
    }
}

PyObject* Patch_getGlobalTransform(PyPatchObject* patch) {
    return Patch_getTransformTo(patch, Py_None);
}

namespace tembrix {

PyObject* py_patch_get_transform_to(PyObject* self, PyObject* target) {
    return Patch_getTransformTo(reinterpret_cast<PyPatchObject*>(self), target);
}

PyObject* py_patch_get_global_transform(PyObject* self, PyObject*) {
    return Patch_getGlobalTransform(reinterpret_cast<PyPatchObject*>(self));
}

}  // namespace tembrix
