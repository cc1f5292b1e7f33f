#include "imaging/class_table.h"

#include <cstdint>

#include "core/py_compat.h"
#include "core/ref.h"
#include "core/snapshot.h"

namespace tembrix {
namespace {

// The length of a class list level as a positive 32-bit count, or 0 after any failure.
std::uint32_t positive_length(PyObject* obj) {
    const Py_ssize_t length = PyObject_Length(obj);
    if (length <= 0 || length > static_cast<Py_ssize_t>(UINT32_MAX)) return 0;
    return static_cast<std::uint32_t>(length);
}

// item[0][0][0]: the first lower bound, whose length is the number of values of every bound.
std::uint32_t channel_count_of(PyObject* classes) {
    Ref first_class(PySequence_GetItem(classes, 0));
    Ref first_box(first_class ? PySequence_GetItem(first_class.get(), 0) : nullptr);
    Ref first_bound(first_box ? PySequence_GetItem(first_box.get(), 0) : nullptr);
    return first_bound ? positive_length(first_bound.get()) : 0;
}

// Bound `index` (0 lower, 1 upper) of `box` into `out`; it must hold `count` numbers at least.
// The values are converted from a tuple: a __float__ may edit a list handed in.
bool read_bound(PyObject* box, Py_ssize_t index, std::uint32_t count, double* out) {
    Ref bound(PySequence_GetItem(box, index));
    if (!bound) return false;
    Ref values =
        tembrix::sequence_snapshot(bound.get(), index == 0 ? "lower_bound is not a sequence"
                                                           : "upper_bound is not a sequence");
    if (!values || PyTuple_GET_SIZE(values.get()) < static_cast<Py_ssize_t>(count)) return false;
    for (std::uint32_t k = 0; k < count; ++k) {
        out[k] = PyFloat_AsDouble(PyTuple_GET_ITEM(values.get(), k));
        if (out[k] == -1.0 && PyErr_Occurred()) return false;
    }
    return true;
}

bool read_class(PyObject* color_class, tembrix::ColorClassTable* table, std::uint32_t index) {
    const std::uint32_t box_count = positive_length(color_class);
    if (box_count == 0) return false;
    if (!tembrix::color_class_set_boxes(table, index, box_count)) {
        PyErr_NoMemory();
        return false;
    }
    Ref boxes(PyObject_GetIter(color_class));
    if (!boxes) return false;
    std::uint32_t b = 0;
    while (Ref box = Ref(PyIter_Next(boxes.get()))) {
        if (b == box_count) return false;  // more boxes than the class said it had
        tembrix::ColorBox& target = table->classes[index].boxes[b++];
        if (!read_bound(box.get(), 0, table->channel_count, target.lower) ||
            !read_bound(box.get(), 1, table->channel_count, target.upper))
            return false;
    }
    return !PyErr_Occurred() && b == box_count;
}

}  // namespace

ClassTable read_class_table(PyObject* classes) {
    ClassTable table(nullptr, free_class_table);
    const std::uint32_t class_count = positive_length(classes);
    if (class_count == 0) return table;
    Ref iterator(PyObject_GetIter(classes));
    const std::uint32_t channel_count = iterator ? channel_count_of(classes) : 0;
    if (channel_count == 0) return table;
    table.reset(tembrix::color_class_table_new(class_count, channel_count));
    if (!table) {
        PyErr_NoMemory();
        return table;
    }
    std::uint32_t c = 0;
    while (Ref color_class = Ref(PyIter_Next(iterator.get()))) {
        if (c == class_count || !read_class(color_class.get(), table.get(), c++)) {
            table.reset();
            return table;
        }
    }
    if (PyErr_Occurred() || c != class_count) table.reset();
    return table;
}

PyObject* class_list_error() {
    if (PyErr_Occurred() &&
        (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception)))
        return nullptr;
    return tbx_raise_from_current(PyExc_RuntimeError, "Color class parsing");
}

}  // namespace tembrix
