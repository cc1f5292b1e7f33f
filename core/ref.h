// The one owning handle for interpreter objects. A Ref holds one strong reference and releases
// it when it goes; release() hands the reference out. Plain PyObject* always means borrowed.
#ifndef TEMBRIX_CORE_REF_H
#define TEMBRIX_CORE_REF_H

#include <Python.h>

namespace tembrix {

class Ref {
  public:
    Ref() noexcept = default;
    // Takes over a new reference (NULL allowed: an empty handle).
    explicit Ref(PyObject* owned) noexcept : obj_(owned) {}
    static Ref borrowed(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    PyObject* release() noexcept {
        PyObject* obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    // Takes over `owned` and drops the previous reference. The handle is updated before the old
    // object is released, since its destruction may run arbitrary code.
    void reset(PyObject* owned = nullptr) noexcept {
        PyObject* old = obj_;
        obj_ = owned;
        Py_XDECREF(old);
    }

  private:
    PyObject* obj_ = nullptr;
};

}  // namespace tembrix

#endif  // TEMBRIX_CORE_REF_H
