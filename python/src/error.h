// The exception classes of the module and the one place where a failure of the native side
// becomes a pending Python exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.h"

namespace velkoro::python {

// The 29 exception classes, in the order they are registered. The class of ErrorKind k is
// at index k + 5 (InvalidArgumentError ... InternalError).
enum class ExceptionClass : int {
  VelkoroError = 0,
  DataError,
  OperationalError,
  IntegrityError,
  ProgrammingError,
  InvalidArgumentError,
  NumericOutOfRangeError,
  InvalidTextEncodingError,
  InvalidQueryError,
  UnsupportedError,
  FailedPreconditionError,
  TypeMismatchError,
  ConstraintViolationError,
  UniqueViolationError,
  NotNullViolationError,
  ForeignKeyViolationError,
  CheckViolationError,
  PermissionDeniedError,
  ReadOnlyError,
  BusyError,
  CancelledError,
  DeadlineExceededError,
  LimitExceededError,
  ShuttingDownError,
  StorageFullError,
  OutOfMemoryError,
  StorageUnavailableError,
  DataCorruptionError,
  InternalError,
};

inline constexpr int kExceptionClassCount = 29;

// The class raised for errors of `kind`.
constexpr ExceptionClass exception_class_for(ErrorKind kind) noexcept {
  return static_cast<ExceptionClass>(static_cast<int>(kind) + 5);
}

// The class object (a borrowed reference, alive for the whole process), creating it and its
// bases on first use; nullptr with a Python exception set when the interpreter refuses it.
// Requires the interpreter lock.
PyObject* exception_class(ExceptionClass which);

// Creates (on first use) every exception class, sets its `code` and `retryable` and adds it to
// `module` under its short name. 0 on success, -1 with the exception set.
int register_exceptions(PyObject* module);

// Appends `name` to the module's __all__ (creating the list when missing), then sets the
// attribute. Steals nothing: `value` stays owned by the caller. 0 on success, -1 on failure.
int add_to_module(PyObject* module, const char* name, PyObject* value);

// A package version in the form of Python version numbers: the first of "-alpha.", "-beta.",
// "-rc." that occurs is replaced (first occurrence only) by "a", "b" or "rc".
std::string format_python_version(std::string_view version);

// The error of every native method body of the binding.
struct EngineFailure {
  EngineError error;
};
struct HandleClosed {
  std::string object;  // "database", "session" or "cursor"
};
struct InternalFailure {
  std::string message;
};
struct NativeFault {};
// A handle used in a process other than the one that opened its database: a forked child.
struct ForeignProcess {};
using BindingError = std::variant<EngineFailure, HandleClosed, InternalFailure, NativeFault, ForeignProcess>;

template <class T>
using BindingResult = std::expected<T, BindingError>;

// The failure of a handle whose lock was poisoned by a holder that failed while holding it.
inline BindingError release_poisoned_handle() {
  return InternalFailure{"a native handle lock was poisoned"};
}

// Sets the Python exception of `error`: the class of an engine error's kind with its diagnostic
// as the only argument (the source is dropped); FailedPreconditionError "Velkoro {object} is
// closed"; InternalError with the message, or "Velkoro native operation panicked";
// FailedPreconditionError "this Velkoro database was opened in another process (before a fork);
// open it again in this process".
// Requires the interpreter lock. Always returns nullptr, for `return to_py_err(...)`.
PyObject* to_py_err(BindingError error);

// to_py_err for an engine error.
PyObject* raise_engine_error(EngineError error);

// Pending InvalidArgumentError, TypeMismatchError or UnsupportedError with `message`.
PyObject* invalid_argument_error(std::string_view message);
PyObject* type_mismatch_error(std::string_view message);
PyObject* unsupported_error(std::string_view message);

// Runs one native method body (`body()` returns a BindingResult<T>), turning any C++ exception
// that escapes it into NativeFault, so no exception crosses into the interpreter. The forced
// unwind of a thread that is being ended (pthread_exit, as the interpreter does to a daemon
// thread that wants the interpreter lock back while it finalizes) is no exception of ours: it
// goes on, since stopping it would end the process.
template <class Body>
auto run_native(Body&& body) -> decltype(body()) {
  try {
    return std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::unexpected(BindingError(NativeFault{}));
  }
}

// The Python value of a native body's result: `convert(value)` on success (a new reference or
// nullptr with an exception set), else the pending exception of the failure.
template <class T, class Convert>
PyObject* map_native_result(BindingResult<T> result, Convert&& convert) {
  if (!result) return to_py_err(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return std::forward<Convert>(convert)();
  } else {
    return std::forward<Convert>(convert)(std::move(*result));
  }
}

}  // namespace velkoro::python
