// The colour classes of color_classifier_helper and of the band analysis, read from their
// Python form (a list of classes, each a list of (lower, upper) boxes, each bound a sequence
// of numbers) into the kernels' table of plain doubles.
#ifndef TEMBRIX_IMAGING_CLASS_TABLE_H
#define TEMBRIX_IMAGING_CLASS_TABLE_H

#include <Python.h>

#include <memory>

#include "kernels/imaging/color_classes.h"

namespace tembrix {

inline void free_class_table(ColorClassTable* table) { color_class_table_free(&table); }
using ClassTable = std::unique_ptr<ColorClassTable, void (*)(ColorClassTable*)>;

// The class list as a table; empty when it cannot be read (with or without an exception), and
// with MemoryError when the table cannot be allocated.
ClassTable read_class_table(PyObject* classes);

// "Color class parsing", for a class list that cannot be read; an exception met while reading
// it is its cause. Running out of memory (the table's own allocation included) raises
// MemoryError, and what is no Exception (KeyboardInterrupt, SystemExit) goes through as it is.
// Returns nullptr.
PyObject* class_list_error();

}  // namespace tembrix

#endif  // TEMBRIX_IMAGING_CLASS_TABLE_H
