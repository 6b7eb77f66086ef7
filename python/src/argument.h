// Reading the arguments of the binding's methods: the interpreter's own errors, marked with the
// argument they came from.
#pragma once

#include "error.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "handle_lock.h"

namespace velkoro::python {

// Runs `body` (returning a pointer or an optional) with the interpreter lock held, turning an
// allocation failure of the native side into the interpreter's MemoryError and any other C++
// exception into InternalError "Velkoro native operation panicked", so that none reaches the
// interpreter; the result is then empty (nullptr or nullopt). The forced unwind of a thread that
// the interpreter ends while it finalizes passes through (see run_native).
template <class Body>
auto catch_native(Body&& body) -> decltype(body()) {
  try {
    return std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    to_py_err(NativeFault{});
  }
  return decltype(body())();
}

// Adds the note "while processing '{name}'" to the pending exception, keeping its type and
// message. A failure to add the note leaves the original exception pending.
void add_argument_note(std::string_view name);

// `value` as an unsigned 64-bit integer: an int or an object with __index__, 0 to 2^64-1.
// Otherwise nullopt with the interpreter's TypeError or OverflowError pending, noted with `name`.
std::optional<std::uint64_t> read_u64_argument(PyObject* value, std::string_view name);

// As read_u64_argument, for the range 0 to 65535.
std::optional<std::uint16_t> read_u16_argument(PyObject* value, std::string_view name);

// The fully qualified name of the type of `object`: its __qualname__, preceded by its __module__
// and "." unless that module is "builtins" or "__main__". Never fails; clears what it raises.
std::string qualified_type_name(PyObject* object);

// A pending TypeError "'{type}' object is not an instance of '{expected}'", noted with `name`.
// Returns nullptr.
PyObject* raise_not_an_instance(PyObject* object, std::string_view expected, std::string_view name);

// A str from UTF-8 text (new reference), or nullptr with the interpreter's error pending.
PyObject* str_from_utf8(std::string_view text);

// `function` (taking self, args and kwargs) as the PyCFunction of a METH_VARARGS | METH_KEYWORDS
// method entry.
template <class F>
PyCFunction keyword_method(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// __enter__ of a class that is its own context manager: `self`, as a new reference.
inline PyObject* enter_self(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

// __exit__ of a class that is its own context manager: takes the three exception arguments,
// closes through `Close` and returns False, so that an exception of the block propagates.
// Outside the process of `OwnerOf(self)` (a forked child) it closes nothing and returns False, as
// dropping the object there touches nothing: the close would fail with ForeignProcess, and that
// error would hide the block's own exception (chained onto it) or fail a block that went well,
// over state the child may not release anyway. nullptr with the error of the arguments or of the
// close pending.
template <PyObject* (*Close)(PyObject*, PyObject*), const OwningProcess& (*OwnerOf)(PyObject*)>
PyObject* exit_by_closing(PyObject* self, PyObject* args) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  if (!PyArg_ParseTuple(args, "OOO:__exit__", &type, &value, &traceback)) return nullptr;
  if (!OwnerOf(self).is_current()) Py_RETURN_FALSE;
  PyObject* closed = Close(self, nullptr);
  if (closed == nullptr) return nullptr;
  Py_DECREF(closed);
  Py_RETURN_FALSE;
}

// A new, zeroed instance of the heap type `type` from its own allocation slot, or nullptr with
// the interpreter's error pending.
inline PyObject* alloc_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return alloc(type, 0);
}

// Frees `self` (whose native members are already destroyed) through its type's free slot and
// drops the reference that instances of heap types hold to their class.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

}  // namespace velkoro::python
