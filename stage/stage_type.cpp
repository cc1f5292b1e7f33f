// The Stage type: the base of the framework's pipeline steps. A stage is built from its
// definition dict, calling it feeds it, and it cuts lists into groups for parallel work.
#include <Python.h>
#include <structmember.h>
#include <sched.h>

#include <cstdio>

#include "core/boundary.h"
#include "core/py_compat.h"
#include "core/ref.h"
#include "core/snapshot.h"
#include "kernels/stage/group_plan.h"
#include "tembrix/core.h"

using tembrix::guarded;
using tembrix::Ref;

namespace {

PyStageObject* as_stage(PyObject* self) { return reinterpret_cast<PyStageObject*>(self); }

PyObject* stage_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyStageObject* self = as_stage(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Py_INCREF(Py_None);
    self->name = Py_None;
    self->multithreading = 0.0f;
    return reinterpret_cast<PyObject*>(self);
}

void stage_dealloc(PyObject* self) {
    Py_CLEAR(as_stage(self)->name);
    Py_TYPE(self)->tp_free(self);
}

// Stage(stage_def, default_multithreading=0.0): the name and the multithreading level come from
// the definition; its "multithreading", when present, wins over the default.
int stage_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static char* keywords[] = {TBX_CSTR("stage_def"), TBX_CSTR("default_multithreading"), nullptr};
    PyObject* definition;
    float default_multithreading = 0.0f;
    // Parsed from a copy that holds the definition: the default's conversion may edit the
    // caller's dict.
    Ref own_kwds;
    if (!tembrix::keywords_snapshot(kwds, &own_kwds) ||
        !PyArg_ParseTupleAndKeywords(args, own_kwds.get(), "O|f", keywords, &definition,
                                     &default_multithreading))
        return -1;
    if (!PyDict_Check(definition)) {
        PyErr_Format(PyExc_TypeError, "stage definition must be a dict, not %.200s",
                     Py_TYPE(definition)->tp_name);
        return -1;
    }
    PyObject* name = PyDict_GetItemString(definition, "name");
    if (!name) {
        PyErr_SetString(PyExc_KeyError, "stage definition has no \"name\"");
        return -1;
    }
    Py_INCREF(name);
    Py_XSETREF(as_stage(self)->name, name);

    float multithreading = default_multithreading;
    // Held for the conversion: its __float__ may remove it from the definition.
    if (Ref level = Ref::borrowed(PyDict_GetItemString(definition, "multithreading"))) {
        const double value = PyFloat_AsDouble(level.get());
        if (value == -1.0 && PyErr_Occurred()) return -1;
        multithreading = static_cast<float>(value);
    }
    as_stage(self)->multithreading = multithreading;
    return 0;
}

// stage(args=()) is stage.feed(*args): a subclass's feed takes the place of the base one.
PyObject* stage_call(PyObject* self, PyObject* args, PyObject* kwds) {
    Ref feed(PyObject_GetAttrString(self, "feed"));
    if (!feed) return nullptr;
    static char* keywords[] = {TBX_CSTR("args"), nullptr};
    PyObject* feed_args = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O", keywords, &feed_args)) return nullptr;
    if (!feed_args) return PyObject_CallObject(feed.get(), nullptr);
    if (!PyTuple_Check(feed_args)) {
        PyErr_Format(PyExc_TypeError,
                     "a stage is called with a tuple of the arguments for feed(), not %.200s",
                     Py_TYPE(feed_args)->tp_name);
        return nullptr;
    }
    // Held for the call: on 2.7 it may come from the caller's own dict, which feed may edit.
    const Ref held = Ref::borrowed(feed_args);
    return PyObject_Call(feed.get(), held.get(), nullptr);
}

// The name as the warning shows it: text as UTF-8, bytes as they are, anything else as str()
// gives it; a deleted name shows the stage's type.
Ref printable_name(PyObject* self) {
    PyObject* name = as_stage(self)->name;
    if (!name) return Ref(PyBytes_FromString(Py_TYPE(self)->tp_name));
    if (PyBytes_Check(name)) return Ref::borrowed(name);
    Ref text(PyUnicode_Check(name) ? Ref::borrowed(name) : Ref(PyObject_Str(name)));
    if (!text) return text;
    if (PyBytes_Check(text.get())) return text;  // 2.7's str()
    return Ref(PyUnicode_AsEncodedString(text.get(), TBX_PY3 ? "utf-8" : nullptr, "replace"));
}

// The base feed warns on the process's standard error stream (descriptor 2, not sys.stderr) and
// produces nothing.
PyObject* py_stage_feed(PyObject* self, PyObject*) {
    Ref name = printable_name(self);
    if (!name) return nullptr;
    std::fputs("Warning: ", stderr);
    std::fwrite(PyBytes_AS_STRING(name.get()), 1, PyBytes_GET_SIZE(name.get()), stderr);
    std::fputs(": using base (abstract) feed() method\n", stderr);
    std::fflush(stderr);
    return PyList_New(0);
}

// CPUs in the calling thread's affinity mask; 0 when it cannot be read.
int usable_cpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
    return CPU_COUNT(&cpus);
}

// Cuts any sequence into contiguous groups, as many as the multithreading level times the
// usable CPU count gives (at least one), each a new list. The groups are copied from a tuple:
// each new list may run the collector, whose finalizers may change a list handed in.
PyObject* py_stage_multithreading_group(PyObject* self, PyObject* items) {
    Ref sequence = tembrix::sequence_snapshot(items, "multithreading_group() needs a sequence");
    if (!sequence) return nullptr;
    const float level = as_stage(self)->multithreading;
    const int cpus = level > 0.0f ? usable_cpus() : 0;
    const Py_ssize_t length = PyTuple_GET_SIZE(sequence.get());
    const tembrix::GroupPlan plan = tembrix::plan_groups(level, cpus, length);
    Ref groups(PyList_New(plan.groups));
    if (!groups) return nullptr;
    for (std::size_t k = 0; k < plan.groups; ++k) {
        const Py_ssize_t start = plan.start(k), size = plan.size(k);
        PyObject* group = PyList_New(size);
        if (!group) return nullptr;
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* item = PyTuple_GET_ITEM(sequence.get(), start + i);
            Py_INCREF(item);
            PyList_SET_ITEM(group, i, item);
        }
        PyList_SET_ITEM(groups.get(), k, group);
    }
    return groups.release();
}

PyMemberDef stage_members[] = {
    {TBX_CSTR("name"), T_OBJECT_EX, offsetof(PyStageObject, name), 0, TBX_CSTR("Stage name")},
    {TBX_CSTR("multithreading"), T_FLOAT, offsetof(PyStageObject, multithreading), 0,
     TBX_CSTR("Stage level of multithreading [0,1] (deprecated).")},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef stage_methods[] = {
    {"feed", guarded<py_stage_feed>, METH_VARARGS,
     "Feed the stage with zero or more list of patches and produce a list of patches."},
    {"multithreading_group", guarded<py_stage_multithreading_group>, METH_O,
     "Divide list in subgroups using multithreading parameter and cpu count."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_stage_type() {
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "tembrix.core.Stage";
    type.tp_doc = "Stage objects";
    type.tp_basicsize = sizeof(PyStageObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_dealloc = stage_dealloc;
    type.tp_call = stage_call;
    type.tp_init = stage_init;
    type.tp_new = stage_new;
    type.tp_members = stage_members;
    type.tp_methods = stage_methods;
    return type;
}

}  // namespace

PyTypeObject _PyStage_Type = make_stage_type();
PyTypeObject* PyStage_Type = &_PyStage_Type;
