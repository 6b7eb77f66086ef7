// An owned reference to a Python object, released when it goes out of scope. Requires the
// interpreter lock wherever it is released.
#pragma once

#include "error.h"

#include <utility>

namespace velkoro::python {

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes ownership of `object` (a new reference, or nullptr).
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  // Gives up ownership: the caller now holds the reference.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace velkoro::python
