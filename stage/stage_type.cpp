// The Stage type: the base of the framework's pipeline steps.
#include <Python.h>
#include <structmember.h>

#include "core/py_compat.h"
#include "tembrix/core.h"

namespace {

PyObject* stage_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyStageObject* self = reinterpret_cast<PyStageObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Py_INCREF(Py_None);
    self->name = Py_None;
    self->multithreading = 0.0f;
    return reinterpret_cast<PyObject*>(self);
}

void stage_dealloc(PyObject* self) {
    Py_CLEAR(reinterpret_cast<PyStageObject*>(self)->name);
    Py_TYPE(self)->tp_free(self);
}

PyMemberDef stage_members[] = {
    {TBX_CSTR("name"), T_OBJECT_EX, offsetof(PyStageObject, name), 0, TBX_CSTR("Stage name")},
    {TBX_CSTR("multithreading"), T_FLOAT, offsetof(PyStageObject, multithreading), 0,
     TBX_CSTR("Stage level of multithreading [0,1] (deprecated).")},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject make_stage_type() {
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "tembrix.core.Stage";
    type.tp_doc = "Stage objects";
    type.tp_basicsize = sizeof(PyStageObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_dealloc = stage_dealloc;
    type.tp_new = stage_new;
    type.tp_members = stage_members;
    return type;
}

}  // namespace

PyTypeObject _PyStage_Type = make_stage_type();
PyTypeObject* PyStage_Type = &_PyStage_Type;
