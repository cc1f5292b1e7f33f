// Running native work with the interpreter lock released, so that other Python threads go on.
#ifndef TEMBRIX_CORE_GIL_H
#define TEMBRIX_CORE_GIL_H

#include <Python.h>

#include <cstddef>

namespace tembrix {

// Runs `work` (which must not touch Python objects) without the interpreter lock when `amount`
// reaches `threshold`; below it, handing the lock over costs more than it frees.
template <class Work>
void run_released(std::size_t amount, std::size_t threshold, Work work) {
    if (amount < threshold) {
        work();
        return;
    }
    Py_BEGIN_ALLOW_THREADS
    work();
    Py_END_ALLOW_THREADS
}

}  // namespace tembrix

#endif  // TEMBRIX_CORE_GIL_H
