// Reading the arguments of the binding's methods: the interpreter's own errors, marked with the
// argument they came from.
#pragma once

#include "error.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace velkoro::python {

// Runs `body` (returning a pointer or an optional) with the interpreter lock held, turning an
// allocation failure of the native side into the interpreter's MemoryError and any other C++
// exception into InternalError "Velkoro native operation panicked", so that none reaches the
// interpreter; the result is then empty (nullptr or nullopt).
template <class Body>
auto catch_native(Body&& body) noexcept -> decltype(body()) {
  try {
    return std::forward<Body>(body)();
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

}  // namespace velkoro::python
