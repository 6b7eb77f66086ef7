// The binding's error mapping, checked inside an embedded interpreter.
#include "error.h"

#include <gtest/gtest.h>

#include <string>

namespace velkoro::python {
namespace {

// One interpreter and one module, with every exception class registered once, serve all tests of
// the suite; neither is released or finalized here.
class BindingErrors : public ::testing::Test {
 protected:
  // Py_InitializeEx(0) starts the interpreter without installing its signal handlers, leaving the
  // test runner's own handling of signals in place.
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    module_ = PyModule_New("velkoro._velkoro");
    ASSERT_NE(module_, nullptr);
    ASSERT_EQ(register_exceptions(module_), 0);
  }

  // Takes the pending exception: its class and its args.
  struct Raised {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    // Owns the fetched class and value, so each loop iteration releases them even when an
    // assertion fails early.
    ~Raised() {
      Py_XDECREF(type);
      Py_XDECREF(value);
    }
  };
  // PyErr_Fetch also clears the pending exception, so the next case starts with none set;
  // normalizing turns the raw value into an exception instance whose str and args can be read.
  static void take(Raised& raised) {
    PyObject* traceback = nullptr;
    PyErr_Fetch(&raised.type, &raised.value, &traceback);
    PyErr_NormalizeException(&raised.type, &raised.value, &traceback);
    Py_XDECREF(traceback);
  }
  // Falls back to placeholder text instead of failing, so a broken conversion shows up as a
  // mismatched expectation.
  static std::string str_of(PyObject* object) {
    PyObject* text = PyObject_Str(object);
    if (text == nullptr) return "<str failed>";
    PyObject* bytes = PyUnicode_AsUTF8String(text);
    std::string out = bytes ? std::string(PyBytes_AsString(bytes)) : "<utf8 failed>";
    Py_XDECREF(bytes);
    Py_DECREF(text);
    return out;
  }
  static std::string class_name(PyObject* cls) {
    PyObject* name = PyObject_GetAttrString(cls, "__name__");
    std::string out = str_of(name);
    Py_XDECREF(name);
    return out;
  }
  // -1 means the object has no readable args, which never equals the expected 1.
  static Py_ssize_t args_size(PyObject* exception) {
    PyObject* args = PyObject_GetAttrString(exception, "args");
    Py_ssize_t size = args ? PyTuple_Size(args) : -1;
    Py_XDECREF(args);
    return size;
  }

  // A new reference kept for the whole process.
  static PyObject* module_;
};
PyObject* BindingErrors::module_ = nullptr;

TEST_F(BindingErrors, EveryKindRaisesItsClassWithTheDiagnosticAlone) {
  // Indexed by the ErrorKind value, so names[n] is the class the header places at ExceptionClass
  // index n + 5.
  const char* names[kErrorKindCount] = {
      "InvalidArgumentError",  "NumericOutOfRangeError",  "InvalidTextEncodingError",
      "InvalidQueryError",     "UnsupportedError",        "FailedPreconditionError",
      "TypeMismatchError",     "ConstraintViolationError", "UniqueViolationError",
      "NotNullViolationError", "ForeignKeyViolationError", "CheckViolationError",
      "PermissionDeniedError", "ReadOnlyError",           "BusyError",
      "CancelledError",        "DeadlineExceededError",   "LimitExceededError",
      "ShuttingDownError",     "StorageFullError",        "OutOfMemoryError",
      "StorageUnavailableError", "DataCorruptionError",   "InternalError",
  };
  for (int n = 0; n < kErrorKindCount; ++n) {
    auto kind = static_cast<ErrorKind>(n);
    SCOPED_TRACE(names[n]);
    // The inner Internal error is a source that must not reach Python: the checks below expect
    // exactly one argument, the diagnostic.
    EngineError error = storage_error(kind, "the message", new_engine_error(ErrorKind::Internal, "inner"));
    EXPECT_EQ(raise_engine_error(std::move(error)), nullptr);
    ASSERT_NE(PyErr_Occurred(), nullptr);
    Raised raised;
    take(raised);
    // Identity with the module attribute shows that the raised class is the registered object, not
    // merely one with the same name.
    PyObject* expected = PyObject_GetAttrString(module_, names[n]);
    EXPECT_EQ(raised.type, expected);
    Py_XDECREF(expected);
    EXPECT_EQ(class_name(raised.type), names[n]);
    EXPECT_EQ(str_of(raised.value), "the message");
    EXPECT_EQ(args_size(raised.value), 1);
    PyObject* code = PyObject_GetAttrString(raised.value, "code");
    EXPECT_EQ(str_of(code), std::string(error_kind_code(kind)));
    Py_XDECREF(code);
    PyObject* retryable = PyObject_GetAttrString(raised.value, "retryable");
    // Busy is the only kind whose class carries retryable True.
    EXPECT_EQ(retryable == Py_True, kind == ErrorKind::Busy);
    Py_XDECREF(retryable);
  }
}

TEST_F(BindingErrors, BindingFailures) {
  struct Case {
    BindingError (*make)();
    const char* cls;
    const char* message;
  };
  // Captureless lambdas convert to the function pointer in Case, so each case builds a fresh
  // BindingError for to_py_err to consume.
  const Case cases[] = {
      {[] { return BindingError(HandleClosed{"session"}); }, "FailedPreconditionError",
       "Velkoro session is closed"},
      {[] { return BindingError(HandleClosed{"database"}); }, "FailedPreconditionError",
       "Velkoro database is closed"},
      {[] { return BindingError(HandleClosed{"cursor"}); }, "FailedPreconditionError",
       "Velkoro cursor is closed"},
      {[] { return release_poisoned_handle(); }, "InternalError", "a native handle lock was poisoned"},
      {[] { return BindingError(NativeFault{}); }, "InternalError", "Velkoro native operation panicked"},
      {[] { return BindingError(ForeignProcess{}); }, "FailedPreconditionError",
       "this Velkoro database was opened in another process (before a fork); open it again in this process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(to_py_err(c.make()), nullptr);
    Raised raised;
    take(raised);
    EXPECT_EQ(class_name(raised.type), c.cls);
    EXPECT_EQ(str_of(raised.value), c.message);
    EXPECT_EQ(args_size(raised.value), 1);
  }
}

TEST_F(BindingErrors, HelpersAndNonUtf8Diagnostics) {
  struct Case {
    PyObject* (*raise)(std::string_view);
    const char* cls;
  };
  const Case cases[] = {
      {invalid_argument_error, "InvalidArgumentError"},
      {type_mismatch_error, "TypeMismatchError"},
      {unsupported_error, "UnsupportedError"},
  };
  for (const Case& c : cases) {
    // The 0xff byte is not valid UTF-8; the expected text shows it replaced by U+FFFD rather than
    // the helper failing.
    EXPECT_EQ(c.raise("bad \xff value"), nullptr);
    Raised raised;
    take(raised);
    EXPECT_EQ(class_name(raised.type), c.cls);
    EXPECT_EQ(str_of(raised.value), "bad \xef\xbf\xbd value");
  }
}

TEST_F(BindingErrors, NativeBodiesNeverLetExceptionsThrough) {
  // The exception thrown by the body is caught inside run_native and comes back as the NativeFault
  // alternative.
  auto result = run_native([]() -> BindingResult<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<NativeFault>(result.error()));
  // On success the converter receives the value, so 7 becomes a Python int 7.
  PyObject* value = map_native_result(BindingResult<int>(7), [](int v) { return PyLong_FromLong(v); });
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(PyLong_AsLong(value), 7);
  Py_DECREF(value);
}

// A second module registered under the same name must receive the same class objects, since
// exception_class creates them only once per process.
TEST_F(BindingErrors, ClassesAreCreatedOncePerProcess) {
  PyObject* first = exception_class(ExceptionClass::BusyError);
  PyObject* other_module = PyModule_New("velkoro._velkoro");
  ASSERT_EQ(register_exceptions(other_module), 0);
  PyObject* again = PyObject_GetAttrString(other_module, "BusyError");
  EXPECT_EQ(first, again);
  Py_XDECREF(again);
  Py_DECREF(other_module);
}

// Only one of the three markers is replaced: "1.0.0-beta.1-alpha.2" matches "-alpha." first,
// giving "1.0.0-beta.1a2", and "-beta." stays as it is.
TEST(PythonVersion, Formatting) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"0.1.0-alpha.5", "0.1.0a5"},
      {"1.2.0-beta.3", "1.2.0b3"},
      {"2.0.0-rc.1", "2.0.0rc1"},
      {"1.0.0", "1.0.0"},
      {"", ""},
      {"1.0.0-alpha.1-beta.2", "1.0.0a1-beta.2"},
      {"1.0.0-beta.1-alpha.2", "1.0.0-beta.1a2"},  // "-alpha." is tried first
      {"1.0.0-alpha.1-alpha.2", "1.0.0a1-alpha.2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_python_version(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace velkoro::python
