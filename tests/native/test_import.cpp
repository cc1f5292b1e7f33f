// import_tembrix_core as another extension module calls it: every status and what it leaves in
// the out-parameters.
#include "core/ref.h"
#include "tembrix/core.h"
#include "tests/native/check.h"

using tembrix::Ref;

namespace {

// A value no call may write: the out-parameters that must stay untouched keep it.
PyObject* const untouched = reinterpret_cast<PyObject*>(0x1);

// Returns a new reference to the already imported module, or null with the exception set; the
// tests hold it so that whatever they break in it can be put back.
Ref core_module() { return Ref(PyImport_ImportModule("tembrix.core")); }

}  // namespace

TEST(import_gives_both_types_as_new_references) {
    PyObject *stage = nullptr, *patch = nullptr;
    REQUIRE(import_tembrix_core(&stage, &patch) == 0);
    CHECK(stage == reinterpret_cast<PyObject*>(PyStage_Type));
    CHECK(stage == reinterpret_cast<PyObject*>(&_PyStage_Type));
    CHECK(patch == reinterpret_cast<PyObject*>(PyPatch_Type));
    // The counts are taken after the first import, so the second call alone must raise each type's
    // count by exactly one, proving that each call hands out its own new references.
    const Py_ssize_t stage_count = Py_REFCNT(stage), patch_count = Py_REFCNT(patch);
    PyObject *stage2 = nullptr, *patch2 = nullptr;
    REQUIRE(import_tembrix_core(&stage2, &patch2) == 0);
    CHECK(Py_REFCNT(stage) == stage_count + 1);
    CHECK(Py_REFCNT(patch) == patch_count + 1);
    Py_DECREF(stage);
    Py_DECREF(patch);
    Py_DECREF(stage2);
    Py_DECREF(patch2);
}

TEST(import_failure_is_status_minus_2_and_writes_nothing) {
    Ref module = core_module();
    REQUIRE(module);
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    // A None entry in sys.modules makes the import fail on both interpreters.
    REQUIRE(PyDict_SetItemString(modules, "tembrix.core", Py_None) == 0);
    // Starting both out-parameters at the sentinel makes any write by the failing call visible.
    PyObject *stage = untouched, *patch = untouched;
    const int status = import_tembrix_core(&stage, &patch);
    CHECK(status == -2);
    CHECK(PyErr_ExceptionMatches(PyExc_ImportError));
    PyErr_Clear();
    CHECK(stage == untouched && patch == untouched);
    // Restoring the real module keeps later tests importing normally; without it every following
    // import would fail.
    REQUIRE(PyDict_SetItemString(modules, "tembrix.core", module.get()) == 0);
}

TEST(missing_patch_attribute_is_status_minus_3) {
    Ref module = core_module();
    REQUIRE(module);
    // `saved` keeps the attribute alive while it is deleted, so the same object can be set back
    // afterwards.
    Ref saved(PyObject_GetAttrString(module.get(), "Patch"));
    REQUIRE(saved && PyObject_DelAttrString(module.get(), "Patch") == 0);
    PyObject *stage = untouched, *patch = untouched;
    CHECK(import_tembrix_core(&stage, &patch) == -3);
    CHECK(PyErr_ExceptionMatches(PyExc_AttributeError));
    PyErr_Clear();
    // On status -3 the call has set patch to null but left stage alone.
    CHECK(patch == nullptr);
    CHECK(stage == untouched);
    REQUIRE(PyObject_SetAttrString(module.get(), "Patch", saved.get()) == 0);
}

TEST(missing_stage_attribute_is_status_minus_4_and_hands_out_patch) {
    Ref module = core_module();
    REQUIRE(module);
    Ref saved(PyObject_GetAttrString(module.get(), "Stage"));
    REQUIRE(saved && PyObject_DelAttrString(module.get(), "Stage") == 0);
    // Measured before the call, so the one reference handed out on this failure path shows as a
    // single increment.
    const Py_ssize_t patch_count = Py_REFCNT(reinterpret_cast<PyObject*>(PyPatch_Type));
    PyObject *stage = untouched, *patch = untouched;
    CHECK(import_tembrix_core(&stage, &patch) == -4);
    CHECK(PyErr_ExceptionMatches(PyExc_AttributeError));
    PyErr_Clear();
    CHECK(stage == nullptr);
    CHECK(patch == reinterpret_cast<PyObject*>(PyPatch_Type));
    CHECK(Py_REFCNT(patch) == patch_count + 1);  // owned by the caller
    // Releasing only when the call wrote patch keeps the sentinel 0x1 from ever being
    // dereferenced.
    if (patch != untouched) Py_XDECREF(patch);
    REQUIRE(PyObject_SetAttrString(module.get(), "Stage", saved.get()) == 0);
}
