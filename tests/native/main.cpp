// Runs the native tests inside one embedded interpreter, with the freshly built package first
// on sys.path, the way the interpreter of another extension module of the framework would.
#include <Python.h>

#include <cstdio>

#include "tests/native/check.h"

int main() {
    Py_Initialize();
    PyObject* path = PySys_GetObject(const_cast<char*>("path"));  // borrowed
#if PY_MAJOR_VERSION >= 3
    PyObject* package_dir = PyUnicode_FromString(TEMBRIX_PACKAGE_DIR);
#else
    PyObject* package_dir = PyString_FromString(TEMBRIX_PACKAGE_DIR);
#endif
    if (!path || !package_dir || PyList_Insert(path, 0, package_dir) < 0) {
        PyErr_Print();
        return 2;
    }
    Py_DECREF(package_dir);

    int failed_cases = 0;
    for (const check::Case& test : check::cases()) {
        const int before = check::failures();
        test.run();
        if (PyErr_Occurred()) {
            std::fprintf(stderr, "%s: left an exception set:\n", test.name);
            PyErr_Print();
            ++check::failures();
        }
        const bool ok = check::failures() == before;
        failed_cases += !ok;
        std::printf("%-48s %s\n", test.name, ok ? "ok" : "FAILED");
    }
    const int total = static_cast<int>(check::cases().size());
    std::printf("%d passed, %d failed\n", total - failed_cases, failed_cases);
    return failed_cases ? 1 : 0;
}
