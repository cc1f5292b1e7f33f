// The scheduling functions through their exported native signatures.
#include "core/ref.h"
#include "tembrix/core.h"
#include "tests/native/check.h"

using tembrix::Ref;

TEST(scheduling_functions_through_the_native_interface) {
    Ref cpus(process_getaffinity(nullptr));
    REQUIRE(cpus && PyList_Check(cpus.get()) && PyList_GET_SIZE(cpus.get()) > 0);
    // Setting the same CPUs again changes nothing and is accepted.
    Ref same(process_setaffinity(nullptr, cpus.get()));
    CHECK(same.get() == Py_True);
    Ref empty(PyList_New(0));
    CHECK(Ref(process_setaffinity(nullptr, empty.get())).get() == Py_False);
    Ref number(PyLong_FromLong(3));
    CHECK(!Ref(process_setaffinity(nullptr, number.get())));
    CHECK(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
    // process_rt_enable is left to a child process in the Python tests: where it succeeds, it
    // would leave this whole test process running at real-time priority.
}
