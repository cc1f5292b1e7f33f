// The exported patch and transform functions, used from C++ the way another extension module
// of the framework would use them.
#include <cmath>
#include <cstring>

#include "core/ref.h"
#include "tembrix/core.h"
#include "tests/native/check.h"

using tembrix::Ref;

namespace {

// The nine values of a 3x3 float32 matrix, read through the buffer protocol.
bool read_matrix(PyObject* matrix, float (&out)[9]) {
    Py_buffer view;
    if (PyObject_GetBuffer(matrix, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
    const bool ok =
        view.len == 9 * sizeof(float) && view.ndim == 2 && std::strcmp(view.format, "f") == 0;
    if (ok) std::memcpy(out, view.buf, sizeof out);
    PyBuffer_Release(&view);
    return ok;
}

bool matrix_is(PyObject* matrix, const float (&expected)[9]) {
    float values[9];
    if (!matrix || !read_matrix(matrix, values)) return false;
    return std::memcmp(values, expected, sizeof values) == 0;  // bit for bit, -0.0 included
}

Ref new_image() {
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return Ref();
    return Ref(PyObject_CallMethod(numpy.get(), const_cast<char*>("zeros"),
                                   const_cast<char*>("((ii)s)"), 4, 6, "uint8"));
}

Ref new_patch() {
    Ref image = new_image();
    if (!image) return Ref();
    return Ref(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(PyPatch_Type), image.get(),
                                            nullptr));
}

PyPatchObject* as_patch(const Ref& ref) { return reinterpret_cast<PyPatchObject*>(ref.get()); }

bool ensure_imported() {
    PyObject *stage, *patch;
    if (import_tembrix_core(&stage, &patch) != 0) return false;
    Py_DECREF(stage);
    Py_DECREF(patch);
    return true;
}

}  // namespace

TEST(transform_constructors_give_exact_float32_matrices) {
    REQUIRE(ensure_imported());
    CHECK(matrix_is(Ref(transform_new_identity()).get(), {1, 0, 0, 0, 1, 0, 0, 0, 1}));
    CHECK(matrix_is(Ref(transform_new_affine(-5, -7, 1, 1, 0, 0)).get(),
                    {1, -0.0f, -5, 0, 1, -7, 0, 0, 1}));
    CHECK(matrix_is(Ref(transform_new_affine(0, 0, 2, 3, 0, 0)).get(),
                    {2, -0.0f, 0, 0, 3, 0, 0, 0, 1}));
    const float quarter = static_cast<float>(M_PI / 2);
    const float c = std::cos(quarter);  // float overload: about -4.37e-08, not 0
    CHECK(c != 0.0f);
    CHECK(matrix_is(Ref(transform_new_affine(0, 0, 1, 1, quarter, 0)).get(),
                    {c, -1, 0, 1, c, 0, 0, 0, 1}));
    // A skew turns only the second axis.
    const float skew = 0.25f;
    CHECK(matrix_is(Ref(transform_new_affine(0, 0, 1, 1, 0, skew)).get(),
                    {1, -std::sin(skew), 0, 0, std::cos(skew), 0, 0, 0, 1}));
}

TEST(transform_compose_is_numpy_product_left_factor_first) {
    REQUIRE(ensure_imported());
    Ref turn(transform_new_affine(0, 0, 1, 1, static_cast<float>(M_PI / 2), 0));
    Ref shift(transform_new_affine(3, 4, 1, 1, 0, 0));
    Ref turn_then(transform_compose(turn.get(), shift.get()));
    Ref shift_then(transform_compose(shift.get(), turn.get()));
    float a[9], b[9];
    REQUIRE(turn_then && shift_then && read_matrix(turn_then.get(), a) &&
            read_matrix(shift_then.get(), b));
    CHECK(a[2] != b[2] || a[5] != b[5]);
    CHECK(b[2] == 3 && b[5] == 4);

    Ref wrong(PyList_New(0));  // numpy cannot multiply an empty list with a 3x3 matrix
    CHECK(!Ref(transform_compose(turn.get(), wrong.get())));
    CHECK(PyErr_ExceptionMatches(PyExc_ValueError));
    PyErr_Clear();
}

TEST(guess_val_range_reads_the_element_type) {
    REQUIRE(ensure_imported());
    Ref image = new_image();
    REQUIRE(image);
    Ref range(guess_val_range(image.get()));
    Py_buffer view;
    REQUIRE(range &&
            PyObject_GetBuffer(range.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0);
    CHECK(view.len == 8 && std::strcmp(view.format, "f") == 0);
    CHECK(static_cast<float*>(view.buf)[0] == 0.0f && static_cast<float*>(view.buf)[1] == 255.0f);
    PyBuffer_Release(&view);
    Ref not_array(PyList_New(0));
    CHECK(!Ref(guess_val_range(not_array.get())));
    CHECK(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
}

TEST(tree_links_and_transform_walks) {
    REQUIRE(ensure_imported());
    Ref root = new_patch(), a = new_patch(), b = new_patch();
    REQUIRE(root && a && b);
    Ref a_tr(transform_new_affine(-2, -3, 1, 1, 0, 0));
    Ref b_tr(transform_new_affine(0, 0, 2, 2, 0, 0));
    REQUIRE(PyObject_SetAttrString(a.get(), "tr", a_tr.get()) == 0);
    REQUIRE(PyObject_SetAttrString(b.get(), "tr", b_tr.get()) == 0);
    REQUIRE(patch_add_subpatch(as_patch(root), as_patch(a)) == 0);
    REQUIRE(patch_add_subpatch(as_patch(a), as_patch(b)) == 0);
    CHECK(patch_get_root(as_patch(b)) == as_patch(root));
    CHECK(patch_get_root(as_patch(root)) == as_patch(root));

    // I.b.tr.a.tr.root.tr (root.tr the identity): scale by 2 after shifting by (-2, -3). The
    // products turn the -0.0 of b.tr into +0.0.
    const float expected[9] = {2, 0, -4, 0, 2, -6, 0, 0, 1};
    Ref global(Patch_getGlobalTransform(as_patch(b)));
    float values[9];
    REQUIRE(global && read_matrix(global.get(), values));
    for (int i = 0; i < 9; ++i) CHECK(values[i] == expected[i]);
    Ref to_a(Patch_getTransformTo(as_patch(b), a.get()));
    CHECK(to_a && to_a.get() != b_tr.get() && matrix_is(to_a.get(), {2, 0, 0, 0, 2, 0, 0, 0, 1}));
    Ref to_self(Patch_getTransformTo(as_patch(b), b.get()));
    CHECK(matrix_is(to_self.get(), {1, 0, 0, 0, 1, 0, 0, 0, 1}));

    // A patch cannot go under its own descendant; nothing changes.
    CHECK(patch_add_subpatch(as_patch(b), as_patch(root)) == -1);
    CHECK(PyErr_ExceptionMatches(PyExc_ValueError));
    PyErr_Clear();
    CHECK(patch_get_root(as_patch(b)) == as_patch(root));

    CHECK(patch_remove(as_patch(b)) == 0);
    CHECK(patch_get_root(as_patch(b)) == as_patch(b));
    CHECK(PyList_GET_SIZE(as_patch(a)->subpatches) == 0);
    CHECK(patch_remove(as_patch(b)) == 0);  // a root: nothing to do
}

TEST(patch_remove_reports_missing_entry_and_failed_comparison) {
    REQUIRE(ensure_imported());
    Ref parent = new_patch(), child = new_patch();
    REQUIRE(parent && child);
    REQUIRE(patch_add_subpatch(as_patch(parent), as_patch(child)) == 0);
    PyObject* list = as_patch(parent)->subpatches;

    // Taken out of the list behind the tree's back: status 1, ValueError, nothing changed.
    REQUIRE(PyList_SetSlice(list, 0, 1, nullptr) == 0);
    CHECK(patch_remove(as_patch(child)) == 1);
    CHECK(PyErr_ExceptionMatches(PyExc_ValueError));
    PyErr_Clear();
    CHECK(patch_get_root(as_patch(child)) == as_patch(parent));
    Ref other = new_patch();
    CHECK(patch_add_subpatch(as_patch(other), as_patch(child)) == 1);
    PyErr_Clear();

    // An entry whose comparison raises: status -1 with that exception, nothing changed.
    Ref globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    Ref code(
        PyRun_String("class Raising(object):\n"
                     "    def __eq__(self, other):\n"
                     "        raise ZeroDivisionError('compare')\n"
                     "raising = Raising()\n",
                     Py_file_input, globals.get(), globals.get()));
    REQUIRE(code);
    PyObject* raising = PyDict_GetItemString(globals.get(), "raising");
    REQUIRE(raising && PyList_Append(list, raising) == 0 && PyList_Append(list, child.get()) == 0);
    CHECK(patch_remove(as_patch(child)) == -1);
    CHECK(PyErr_ExceptionMatches(PyExc_ZeroDivisionError));
    PyErr_Clear();
    CHECK(PyList_GET_SIZE(list) == 2);
    CHECK(patch_get_root(as_patch(child)) == as_patch(parent));
}

// A consumer may reach a child only through its parent's list, which then holds the last
// reference: the child must stay alive until the operation is done with it.
TEST(a_child_held_only_by_its_parents_list) {
    REQUIRE(ensure_imported());
    Ref parent = new_patch(), other = new_patch();
    REQUIRE(parent && other);
    {
        Ref child = new_patch();
        REQUIRE(child && patch_add_subpatch(as_patch(parent), as_patch(child)) == 0);
    }
    PyObject* list = as_patch(parent)->subpatches;
    PyPatchObject* child = reinterpret_cast<PyPatchObject*>(PyList_GET_ITEM(list, 0));
    REQUIRE(Py_REFCNT(child) == 1);
    CHECK(patch_add_subpatch(as_patch(other), child) == 0);  // moves: the new list holds it
    CHECK(PyList_GET_SIZE(list) == 0 &&
          PyList_GET_ITEM(as_patch(other)->subpatches, 0) == reinterpret_cast<PyObject*>(child));
    CHECK(patch_get_root(child) == as_patch(other));
    CHECK(patch_remove(child) == 0);  // released by the removal, and not touched after
    CHECK(PyList_GET_SIZE(as_patch(other)->subpatches) == 0);
}
