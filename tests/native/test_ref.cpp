// The owning handle: every way a reference enters or leaves it keeps the count exact.
#include <utility>

#include "core/ref.h"
#include "tests/native/check.h"

using tembrix::Ref;

TEST(ref_moves_and_resets_keep_counts_exact) {
    PyObject* a = PyList_New(0);
    PyObject* b = PyList_New(0);
    REQUIRE(a && b);
    const Py_ssize_t a0 = Py_REFCNT(a), b0 = Py_REFCNT(b);
    {
        Ref first = Ref::borrowed(a);
        CHECK(Py_REFCNT(a) == a0 + 1);
        Ref second = Ref::borrowed(b);
        second = std::move(first);  // drops b's reference, takes a's without a new one
        CHECK(Py_REFCNT(a) == a0 + 1);
        CHECK(Py_REFCNT(b) == b0);
        CHECK(!first && second.get() == a);
        Ref& alias = second;
        second = std::move(alias);  // self-move keeps the reference
        CHECK(second.get() == a && Py_REFCNT(a) == a0 + 1);
        Ref third(std::move(second));
        CHECK(!second && third.get() == a && Py_REFCNT(a) == a0 + 1);
        third.reset(Ref::borrowed(b).release());
        CHECK(Py_REFCNT(a) == a0 && Py_REFCNT(b) == b0 + 1);
        PyObject* out = third.release();
        CHECK(!third && out == b);
        Py_DECREF(out);
    }
    CHECK(Py_REFCNT(a) == a0 && Py_REFCNT(b) == b0);
    Py_DECREF(a);
    Py_DECREF(b);
}
