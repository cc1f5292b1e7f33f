// Scheduling controls of the calling thread: real-time priority and CPU affinity. Process id 0
// means the calling thread; CPU sets are the system's fixed 1024 CPUs (128 bytes).
#include <sched.h>

#include "core/functions.h"
#include "core/py_compat.h"
#include "core/ref.h"
#include "tembrix/core.h"

using tembrix::Ref;

namespace {

constexpr long cpu_limit = CPU_SETSIZE;  // CPUs numbered from here on cannot be expressed

PyObject* boolean(bool value) {
    PyObject* result = value ? Py_True : Py_False;
    Py_INCREF(result);
    return result;
}

}  // namespace

// True when the thread now runs first-in-first-out at that policy's highest priority; a refusal
// (as a rule missing privileges) is False, never an exception.
PyObject* process_rt_enable(PyObject*) {
    sched_param parameters = {};
    parameters.sched_priority = sched_get_priority_max(SCHED_FIFO);
    return boolean(sched_setscheduler(0, SCHED_FIFO, &parameters) == 0);
}

// The CPUs the thread may run on, in ascending order.
PyObject* process_getaffinity(PyObject*) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return PyErr_SetFromErrno(PyExc_OSError);
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (long cpu = 0; cpu < cpu_limit; ++cpu) {
        if (!CPU_ISSET(cpu, &cpus)) continue;
        Ref number(tbx_int_from_long(cpu));
        if (!number || PyList_Append(list.get(), number.get()) < 0) return nullptr;
    }
    return list.release();
}

// Restricts the thread to the CPUs listed by any iterable of integers; numbers outside 0..1023
// are skipped. True when the system took the set (an empty one it refuses: False).
PyObject* process_setaffinity(PyObject*, PyObject* numbers) {
    Ref sequence(PySequence_Fast(numbers, "expected a sequence"));
    if (!sequence) return nullptr;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Read the size at every step: a conversion may run Python code that changes a list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
        Ref item = Ref::borrowed(PySequence_Fast_GET_ITEM(sequence.get(), i));
        const long cpu = tbx_as_long(item.get());
        if (cpu == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
            PyErr_Clear();  // beyond a long: out of range like any other large number
            continue;
        }
        if (cpu >= 0 && cpu < cpu_limit) CPU_SET(cpu, &cpus);
    }
    return boolean(sched_setaffinity(0, sizeof cpus, &cpus) == 0);
}

namespace tembrix {

PyObject* py_process_rt_enable(PyObject* module, PyObject*) { return process_rt_enable(module); }
PyObject* py_process_getaffinity(PyObject* module, PyObject*) {
    return process_getaffinity(module);
}
PyObject* py_process_setaffinity(PyObject* module, PyObject* numbers) {
    return process_setaffinity(module, numbers);
}

}  // namespace tembrix
