/*
 * Maps native binding errors onto a hierarchy of Python exception classes rooted at VelkoroError,
 * described by a constant table. exception_class creates each class on first use, building its
 * base first by recursion, and caches it for the life of the process. register_exceptions walks
 * the table, sets the code and retryable class attributes, and publishes each class in the module
 * and its __all__. raise builds an instance from a message and sets it pending, returning nullptr
 * so that callers can return it directly; to_py_err picks the class and message for each
 * alternative of BindingError. format_python_version rewrites a pre-release suffix into the short
 * form.
 */
#include "error.h"

#include <array>

namespace velkoro::python {

namespace {

// One row of the class table. `base` indexes the same table and `code` becomes the class attribute
// `code`.
struct ClassInfo {
  const char* qualified_name;
  const char* short_name;
  int base;  // index of the base class, or -1 for Exception
  const char* code;
  // Becomes the class attribute `retryable`; in the table only BusyError has it true.
  bool retryable;
};

// In registration order; a base always comes before the classes derived from it.
constexpr std::array<ClassInfo, kExceptionClassCount> kClasses = {{
    {"velkoro._velkoro.VelkoroError", "VelkoroError", -1, "velkoro_error", false},
    {"velkoro._velkoro.DataError", "DataError", 0, "velkoro_error", false},
    {"velkoro._velkoro.OperationalError", "OperationalError", 0, "velkoro_error", false},
    {"velkoro._velkoro.IntegrityError", "IntegrityError", 0, "velkoro_error", false},
    {"velkoro._velkoro.ProgrammingError", "ProgrammingError", 0, "velkoro_error", false},
    {"velkoro._velkoro.InvalidArgumentError", "InvalidArgumentError", 4, "invalid_argument", false},
    {"velkoro._velkoro.NumericOutOfRangeError", "NumericOutOfRangeError", 1, "numeric_out_of_range", false},
    {"velkoro._velkoro.InvalidTextEncodingError", "InvalidTextEncodingError", 1, "invalid_text_encoding", false},
    {"velkoro._velkoro.InvalidQueryError", "InvalidQueryError", 4, "invalid_query", false},
    {"velkoro._velkoro.UnsupportedError", "UnsupportedError", 4, "unsupported", false},
    {"velkoro._velkoro.FailedPreconditionError", "FailedPreconditionError", 2, "failed_precondition", false},
    {"velkoro._velkoro.TypeMismatchError", "TypeMismatchError", 1, "type_mismatch", false},
    {"velkoro._velkoro.ConstraintViolationError", "ConstraintViolationError", 3, "constraint_violation", false},
    {"velkoro._velkoro.UniqueViolationError", "UniqueViolationError", 12, "unique_violation", false},
    {"velkoro._velkoro.NotNullViolationError", "NotNullViolationError", 12, "not_null_violation", false},
    {"velkoro._velkoro.ForeignKeyViolationError", "ForeignKeyViolationError", 12, "foreign_key_violation", false},
    {"velkoro._velkoro.CheckViolationError", "CheckViolationError", 12, "check_violation", false},
    {"velkoro._velkoro.PermissionDeniedError", "PermissionDeniedError", 2, "permission_denied", false},
    {"velkoro._velkoro.ReadOnlyError", "ReadOnlyError", 2, "read_only", false},
    {"velkoro._velkoro.BusyError", "BusyError", 2, "busy", true},
    {"velkoro._velkoro.CancelledError", "CancelledError", 2, "cancelled", false},
    {"velkoro._velkoro.DeadlineExceededError", "DeadlineExceededError", 2, "deadline_exceeded", false},
    {"velkoro._velkoro.LimitExceededError", "LimitExceededError", 2, "limit_exceeded", false},
    {"velkoro._velkoro.ShuttingDownError", "ShuttingDownError", 2, "shutting_down", false},
    {"velkoro._velkoro.StorageFullError", "StorageFullError", 2, "storage_full", false},
    {"velkoro._velkoro.OutOfMemoryError", "OutOfMemoryError", 2, "out_of_memory", false},
    {"velkoro._velkoro.StorageUnavailableError", "StorageUnavailableError", 2, "storage_unavailable", false},
    {"velkoro._velkoro.DataCorruptionError", "DataCorruptionError", 2, "data_corruption", false},
    {"velkoro._velkoro.InternalError", "InternalError", 2, "internal", false},
}};

// The process-wide cells: each class is created once and kept until the process ends, so a
// fresh import of the module registers the same class objects again. The interpreter lock
// serialises their creation.
std::array<PyObject*, kExceptionClassCount> g_classes = {};

// Replaces the pending exception by one that says the class could not be created, keeping the
// interpreter's own reason as its cause.
void report_class_creation_failure() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // The original error is fetched and normalised so that its value is an exception instance, which
  // can then serve as the cause.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
  if (value != nullptr) {
    PyObject* new_type = nullptr;
    PyObject* new_value = nullptr;
    PyObject* new_traceback = nullptr;
    PyErr_Fetch(&new_type, &new_value, &new_traceback);
    PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
    // Chains the original exception as __cause__ of the RuntimeError that is now pending.
    PyException_SetCause(new_value, value);  // steals `value`
    // Cleared because the reference was stolen, so the Py_XDECREF below does not release it a
    // second time.
    value = nullptr;
    PyErr_Restore(new_type, new_value, new_traceback);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

// A str from UTF-8 text; bytes that are not UTF-8 become U+FFFD so that raising never fails
// on a message.
PyObject* text_to_str(std::string_view text) {
  // The "replace" handler turns every invalid byte into U+FFFD instead of failing.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Sets an exception of class `which` whose only argument is `message`.
PyObject* raise(ExceptionClass which, std::string_view message) {
  // The class may be created here on first use, and that can fail with its own exception pending.
  PyObject* cls = exception_class(which);
  if (cls == nullptr) return nullptr;
  PyObject* text = text_to_str(message);
  if (text == nullptr) return nullptr;
  // The message is the single constructor argument, so str(exception) gives it back unchanged.
  PyObject* instance = PyObject_CallFunctionObjArgs(cls, text, nullptr);
  Py_DECREF(text);
  if (instance == nullptr) return nullptr;
  PyErr_SetObject(cls, instance);
  Py_DECREF(instance);
  // Always returns nullptr, so a function can write `return raise(...)` to fail with the exception
  // pending.
  return nullptr;
}

int set_class_attributes(PyObject* cls, const ClassInfo& info) {
  PyObject* code = PyUnicode_FromString(info.code);
  if (code == nullptr) return -1;
  // Set on each class itself, so every class carries its own code rather than inheriting its
  // base's.
  int rc = PyObject_SetAttrString(cls, "code", code);
  Py_DECREF(code);
  if (rc != 0) return -1;
  return PyObject_SetAttrString(cls, "retryable", info.retryable ? Py_True : Py_False);
}

}  // namespace

PyObject* exception_class(ExceptionClass which) {
  auto index = static_cast<std::size_t>(which);
  // Guards against enum values outside the table.
  if (index >= g_classes.size()) {
    PyErr_SetString(PyExc_SystemError, "unknown Velkoro exception class");
    return nullptr;
  }
  if (g_classes[index] != nullptr) return g_classes[index];
  const ClassInfo& info = kClasses[index];
  // Recursion ends at -1, and each base index is smaller than its own. For example,
  // UniqueViolationError (13) builds ConstraintViolationError (12), which builds IntegrityError
  // (3), which builds VelkoroError (0) on top of Exception.
  PyObject* base = info.base < 0 ? PyExc_Exception : exception_class(static_cast<ExceptionClass>(info.base));
  if (base == nullptr) return nullptr;
  // The dotted name gives the class __module__ "velkoro._velkoro" and the short __name__.
  PyObject* cls = PyErr_NewException(info.qualified_name, base, nullptr);
  if (cls == nullptr) {
    report_class_creation_failure();
    return nullptr;
  }
  // Cached only on success, so a failed creation is tried again on the next call.
  g_classes[index] = cls;  // kept for the life of the process
  return cls;
}

int add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  // A missing __all__ is created as an empty list; any error other than AttributeError is passed
  // on.
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  PyObject* entry = PyUnicode_FromString(name);
  // The name is appended without a check for duplicates.
  int rc = entry == nullptr ? -1 : PyList_Append(all, entry);
  Py_XDECREF(entry);
  Py_DECREF(all);
  if (rc != 0) return -1;
  // The attribute is set only after the name is in __all__.
  return PyObject_SetAttrString(module, name, value);
}

int register_exceptions(PyObject* module) {
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    PyObject* cls = exception_class(static_cast<ExceptionClass>(i));
    if (cls == nullptr) return -1;
    // The attributes are set again on every registration, so a repeated import sets the same
    // values on the cached classes.
    if (set_class_attributes(cls, kClasses[i]) != 0) return -1;
    if (add_to_module(module, kClasses[i].short_name, cls) != 0) return -1;
  }
  return 0;
}

std::string format_python_version(std::string_view version) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kReplacements = {{
      {"-alpha.", "a"},
      {"-beta.", "b"},
      {"-rc.", "rc"},
  }};
  // The patterns are tried in order, and only the first one found is replaced. For example,
  // "3.14.0-rc.1" becomes "3.14.0rc1", and "3.13.1" comes back unchanged.
  for (const auto& [pattern, replacement] : kReplacements) {
    std::size_t at = version.find(pattern);
    if (at == std::string_view::npos) continue;
    std::string out(version.substr(0, at));
    out.append(replacement);
    out.append(version.substr(at + pattern.size()));
    return out;
  }
  return std::string(version);
}

PyObject* to_py_err(BindingError error) {
  // One overload per BindingError alternative; std::visit fails to compile if any alternative
  // lacks an overload.
  struct Visitor {
    PyObject* operator()(EngineFailure& failure) const {
      // The source stays on the native side; the exception carries the diagnostic alone.
      return raise(exception_class_for(failure.error.kind()), failure.error.diagnostic());
    }
    PyObject* operator()(HandleClosed& closed) const {
      // For example, object "cursor" gives "Velkoro cursor is closed".
      return raise(ExceptionClass::FailedPreconditionError, "Velkoro " + closed.object + " is closed");
    }
    PyObject* operator()(InternalFailure& failure) const {
      return raise(ExceptionClass::InternalError, failure.message);
    }
    PyObject* operator()(NativeFault&) const {
      // The fault's contents are not passed on; the message is fixed.
      return raise(ExceptionClass::InternalError, "Velkoro native operation panicked");
    }
    PyObject* operator()(ForeignProcess&) const {
      return raise(ExceptionClass::FailedPreconditionError,
                   "this Velkoro database was opened in another process (before a fork); open it again in this "
                   "process");
    }
  };
  return std::visit(Visitor{}, error);
}

PyObject* raise_engine_error(EngineError error) {
  // Wraps the engine error so that it follows the same kind-to-class mapping as other engine
  // failures.
  return to_py_err(EngineFailure{std::move(error)});
}

PyObject* invalid_argument_error(std::string_view message) {
  return raise(ExceptionClass::InvalidArgumentError, message);
}

PyObject* type_mismatch_error(std::string_view message) {
  return raise(ExceptionClass::TypeMismatchError, message);
}

PyObject* unsupported_error(std::string_view message) {
  return raise(ExceptionClass::UnsupportedError, message);
}

}  // namespace velkoro::python
