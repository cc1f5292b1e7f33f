// The public header from C: the C translation unit (header_from_c.c) sees the structs laid out
// as C++ does, and its calls reach the same exported functions.
#include <cstddef>
#include <vector>

#include "core/ref.h"
#include "tests/native/check.h"
#include "tests/native/header_from_c.h"

using tembrix::Ref;

TEST(header_from_c_lays_out_the_structs_as_cpp) {
#define LAYOUT_SIZE(type) sizeof(type),
#define LAYOUT_FIELD(type, field) offsetof(type, field),
    const std::vector<std::size_t> cpp = {TEMBRIX_HEADER_LAYOUT(LAYOUT_SIZE, LAYOUT_FIELD)};
#undef LAYOUT_SIZE
#undef LAYOUT_FIELD
    std::size_t count = 0;
    const std::size_t* c = c_header_layout(&count);
    CHECK(std::vector<std::size_t>(c, c + count) == cpp);
}

TEST(header_from_c_imports_and_composes_through_the_exported_functions) {
    PyObject *stage = nullptr, *patch = nullptr;
    REQUIRE(c_import_types(&stage, &patch) == 0);
    Py_DECREF(stage);
    Py_DECREF(patch);

    Ref from_c(c_composed_affine(3.0f, -2.0f, 1.5f, 0.5f, 0.25f, 0.125f));
    Ref identity(transform_new_identity());
    Ref affine(transform_new_affine(3.0f, -2.0f, 1.5f, 0.5f, 0.25f, 0.125f));
    REQUIRE(from_c && identity && affine);
    Ref from_cpp(transform_compose(identity.get(), affine.get()));
    REQUIRE(from_cpp);
    // Bit for bit: both sides ran the same exported code on the same floats.
    Ref c_bytes(PyObject_CallMethod(from_c.get(), const_cast<char*>("tobytes"), nullptr));
    Ref cpp_bytes(PyObject_CallMethod(from_cpp.get(), const_cast<char*>("tobytes"), nullptr));
    REQUIRE(c_bytes && cpp_bytes);
    CHECK(PyObject_RichCompareBool(c_bytes.get(), cpp_bytes.get(), Py_EQ) == 1);
}
