// Running native work with the interpreter lock released, so that other Python threads go on.
// This guard is the only way the module releases the lock: whatever way the work ends, a
// return or an exception (running out of memory), the lock is taken back before the caller
// goes on, and any Python error is raised only after that, by the caller or by the
// `guarded` boundary (core/boundary.h) that the exception reaches.
#ifndef TEMBRIX_CORE_GIL_H
#define TEMBRIX_CORE_GIL_H

#include <Python.h>
#include <unistd.h>

#include <cstddef>

namespace tembrix {

// The interpreter lock released for the guard's lifetime. Nothing of Python may be touched
// meanwhile: allocate what the work needs, and read what it needs of Python objects, first.
class ReleasedLock {
  public:
    ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedLock() {
        try {
            PyEval_RestoreThread(state_);
        } catch (...) {
            // A daemon thread coming back while the interpreter finalizes is ended there with
            // pthread_exit (Python 3 before 3.14), which unwinds it (the C function throws
            // nothing else; the unwinding's own type is the C++ library's, hence `...`).
            // Unwound on, it would end the process (std::terminate at the first noexcept
            // frame) or release Python objects without the lock: it waits for the process to
            // end instead, as Python 3.14 has it do, never leaving this handler.
            for (;;) pause();
        }
    }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

  private:
    PyThreadState* state_;
};

// Runs `work` (which must not touch Python objects) without the interpreter lock.
template <class Work>
void run_released(Work work) {
    const ReleasedLock released;
    work();
}

// The same when `amount` reaches `threshold`; below it, handing the lock over costs more than
// it frees, and `work` runs with the lock held.
template <class Work>
void run_released(std::size_t amount, std::size_t threshold, Work work) {
    if (amount < threshold) {
        work();
        return;
    }
    run_released(work);
}

}  // namespace tembrix

#endif  // TEMBRIX_CORE_GIL_H
