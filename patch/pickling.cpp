// Pickling of patches and the marks that carry a parent across processes. A patch sent to a
// worker is marked with the number of a trip; what comes back carries that number and is
// attached under the patch it names.
//
// A trip is open from the marking until the marked patch is released or restored itself (the
// parent side's "done with this trip"). Open trips are kept in a registry of this process;
// a number read from a pickle is only looked up there, never taken for an address, so a result
// of a dropped, freed or closed trip, or of another process, only loses its mark. Trip numbers
// are never reused: they count up from a random start drawn once per process (again after a
// fork), so that the trips of two processes do not meet either.
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <unordered_map>

#include "core/py_compat.h"
#include "core/ref.h"
#include "patch/patch.h"

using tembrix::Ref;

namespace {

class TripRegistry {
  public:
    TripRegistry() noexcept { pthread_atfork(nullptr, nullptr, on_fork_child); }

    // The open trip of `patch`, or a new one. May throw std::bad_alloc.
    std::uint64_t open(PyPatchObject* patch) {
        renew_after_fork();
        auto known = trip_of_patch_.find(patch);
        if (known != trip_of_patch_.end()) return known->second;
        if (next_trip_ == 0) next_trip_ = random_start();
        const std::uint64_t trip = next_trip_++;
        patch_of_trip_.emplace(trip, patch);
        try {
            trip_of_patch_.emplace(patch, trip);
        } catch (...) {
            patch_of_trip_.erase(trip);
            throw;
        }
        return trip;
    }

    // The patch whose trip is open under `trip`, or nullptr.
    PyPatchObject* patch_of(std::uint64_t trip) {
        renew_after_fork();
        auto found = patch_of_trip_.find(trip);
        return found == patch_of_trip_.end() ? nullptr : found->second;
    }

    void close(PyPatchObject* patch) noexcept {
        if (trip_of_patch_.empty()) return;
        auto known = trip_of_patch_.find(patch);
        if (known == trip_of_patch_.end()) return;
        patch_of_trip_.erase(known->second);
        trip_of_patch_.erase(known);
    }

  private:
    // The trips of the process that forked belong to it, not to the child.
    void renew_after_fork() {
        if (!forked_) return;
        forked_ = false;
        patch_of_trip_.clear();
        trip_of_patch_.clear();
        next_trip_ = 0;
    }

    static void on_fork_child() { forked_ = true; }

    // The kernel's random bytes, without blocking; -1 where they cannot be had. Through the
    // system call itself: glibc's wrapper came with 2.25, and the wheels run on glibc 2.17.
    static long read_random(void* into, size_t size) {
#ifdef SYS_getrandom
        const unsigned non_blocking = 1;  // GRND_NONBLOCK
        return syscall(SYS_getrandom, into, size, non_blocking);
#else
        (void)into;
        (void)size;
        return -1;
#endif
    }

    // Below 2**62, so that counting up stays a positive signed machine word (the pickled form
    // carries it as one), and never 0 (no mark).
    static std::uint64_t random_start() {
        std::uint64_t seed = 0;
        if (read_random(&seed, sizeof seed) != static_cast<long>(sizeof seed)) {
            timespec now = {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            seed = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                   static_cast<std::uint64_t>(now.tv_sec) << 20 ^
                   static_cast<std::uint64_t>(getpid());
        }
        seed &= (std::uint64_t(1) << 62) - 1;
        return seed == 0 ? 1 : seed;
    }

    static bool forked_;
    std::unordered_map<std::uint64_t, PyPatchObject*> patch_of_trip_;
    std::unordered_map<PyPatchObject*, std::uint64_t> trip_of_patch_;
    std::uint64_t next_trip_ = 0;  // 0 until the first trip of this process
};

bool TripRegistry::forked_ = false;

// Made in static storage, without allocating: a patch that is initialised, collected or
// released asks it to close its trip, from the type's slots, where nothing may throw. Never
// destroyed: patches may still be released while the process exits.
TripRegistry& trips() noexcept {
    alignas(TripRegistry) static unsigned char storage[sizeof(TripRegistry)];
    static TripRegistry* registry = new (storage) TripRegistry;
    return *registry;
}

}  // namespace

namespace tembrix {

void forget_marked_patch(PyPatchObject* patch) noexcept { trips().close(patch); }

// (Patch, (im, subpatches, values, tr, colorfmt, val_range, shapes, parent_ptr)): loading calls
// the constructor with all eight, so no default applies; id and the parent link stay behind.
// The fields are held before anything is allocated: an allocation may collect garbage, whose
// finalizers may replace them.
PyObject* py_patch_reduce(PyObject* self, PyObject*) {
    PyPatchObject* patch = reinterpret_cast<PyPatchObject*>(self);
    static const char* const names[] = {"im",       "subpatches", "values", "tr",
                                        "colorfmt", "val_range",  "shapes"};
    PyObject* const fields[] = {patch->im,       patch->subpatches, patch->values, patch->tr,
                                patch->colorfmt, patch->val_range,  patch->shapes};
    Ref held[8];
    for (int i = 0; i < 7; ++i) {
        if (!read_field(patch, fields[i], names[i])) return nullptr;
        held[i] = Ref::borrowed(fields[i]);
    }
    held[7] = Ref(tbx_int_from_long(static_cast<long>(patch->parent_ptr)));
    if (!held[7]) return nullptr;
    Ref arguments(PyTuple_New(8));
    if (!arguments) return nullptr;
    for (int i = 0; i < 8; ++i) PyTuple_SET_ITEM(arguments.get(), i, held[i].release());
    return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), arguments.get());
}

// Marked again while its trip is open, a patch keeps the trip: pickles made since the first
// marking still come back.
PyObject* py_patch_prepare_for_pickle_parent(PyObject* self, PyObject*) {
    PyPatchObject* patch = reinterpret_cast<PyPatchObject*>(self);
    patch->parent_ptr = trips().open(patch);
    Py_RETURN_NONE;
}

PyObject* py_patch_prepare_for_pickle_child(PyObject* self, PyObject*) {
    PyPatchObject* patch = reinterpret_cast<PyPatchObject*>(self);
    patch->parent_ptr = patch_get_root(patch)->parent_ptr;
    Py_RETURN_NONE;
}

// A patch without any parent link (as after loading) goes under the patch whose open trip its
// mark names; on that patch itself the call closes the trip. Any other mark, and any patch
// that has a link, only loses its mark. If the attach itself is refused (say the named patch
// now lies below this one), its exception is raised.
PyObject* py_patch_restore_from_pickle(PyObject* self, PyObject*) {
    PyPatchObject* patch = reinterpret_cast<PyPatchObject*>(self);
    const unsigned long mark = patch->parent_ptr;
    patch->parent_ptr = 0;
    PyPatchObject* sent = mark ? trips().patch_of(mark) : nullptr;
    if (!sent) Py_RETURN_NONE;
    if (sent == patch) {
        trips().close(patch);
        Py_RETURN_NONE;
    }
    if (patch->parent == Py_None) {
        Ref held = Ref::borrowed(reinterpret_cast<PyObject*>(sent));
        if (patch_add_subpatch(sent, patch) != 0) return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace tembrix
