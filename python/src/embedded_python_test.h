// Test support for the binding's C++ tests: an embedded interpreter, a namespace in which test
// code runs, and the pending exception as class name, message and notes.
#pragma once

#include "error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "py_ref.h"

namespace velkoro::python {

// Starts the interpreter once per test program and registers the exception classes in a module
// object, so that the binding raises its own classes.
inline void ensure_interpreter() {
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  static PyObject* module = [] {
    PyObject* created = PyModule_New("velkoro._velkoro");
    if (created != nullptr && register_exceptions(created) != 0) PyErr_Print();
    return created;
  }();
  (void)module;
}

// The UTF-8 text of str(object), or a marker when that fails.
inline std::string str_of(PyObject* object) {
  if (object == nullptr) return "<null>";
  PyRef text(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return "<str failed>";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "<utf8 failed>";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The pending exception, taken (the error indicator is cleared).
struct Raised {
  std::string type;     // the class's __name__, empty when nothing was pending
  std::string message;  // str(exception)
  std::vector<std::string> notes;
};

inline Raised take_raised() {
  Raised raised;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return raised;
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type(type), owned_value(value), owned_traceback(traceback);
  PyRef name(PyObject_GetAttrString(type, "__name__"));
  raised.type = str_of(name.get());
  raised.message = str_of(value);
  PyRef notes(PyObject_GetAttrString(value, "__notes__"));
  if (!notes) {
    PyErr_Clear();
  } else {
    for (Py_ssize_t i = 0; i < PyList_Size(notes.get()); ++i) {
      raised.notes.push_back(str_of(PyList_GetItem(notes.get(), i)));
    }
  }
  return raised;
}

// A namespace of test code, like the body of a script run as __main__.
class Scope {
 public:
  Scope() : globals_((ensure_interpreter(), PyDict_New())) {
    PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
    PyRef name(PyUnicode_FromString("__main__"));
    PyDict_SetItemString(globals_.get(), "__name__", name.get());
  }

  // Binds `name` to `object` (a new reference, consumed).
  void set(const char* name, PyObject* object) {
    PyRef owned(object);
    ASSERT_NE(object, nullptr) << "binding " << name << ": " << take_raised().message;
    PyDict_SetItemString(globals_.get(), name, object);
  }
  // The object bound to `name` (borrowed), or nullptr.
  PyObject* get(const char* name) const { return PyDict_GetItemString(globals_.get(), name); }

  // Runs statements; false (with the exception pending) when they raise.
  bool exec(const std::string& code) { return run(code, Py_file_input).get() != nullptr; }
  // Evaluates an expression (new reference), or nullptr with the exception pending.
  PyRef eval(const std::string& expression) { return run(expression, Py_eval_input); }
  // Evaluates an expression and reports its str, or the exception it raised.
  std::string show(const std::string& expression) {
    PyRef value = eval(expression);
    if (!value) return "raised " + take_raised().message;
    return str_of(value.get());
  }

 private:
  PyRef run(const std::string& code, int start) {
    PyRef compiled(Py_CompileString(code.c_str(), "<test>", start));
    if (!compiled) return PyRef();
    return PyRef(PyEval_EvalCode(compiled.get(), globals_.get(), globals_.get()));
  }
  PyRef globals_;
};

}  // namespace velkoro::python
