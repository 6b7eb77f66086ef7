// The extension module velkoro._velkoro: importing it creates the exception classes and the
// module attributes, and nothing else: no file is touched, no thread or runtime is started.
#include "config.h"
#include "cursor.h"
#include "database.h"
#include "error.h"
#include "py_ref.h"
#include "session.h"

#include <atomic>
#include <string>

namespace velkoro::python {

namespace {

// The package version; the module shows it in its Python form ("0.1.0a5").
constexpr std::string_view kPackageVersion = "0.1.0-alpha.5";

// The interpreter that first executed the module. The classes live in process-wide cells, so a
// second interpreter would share them across interpreters; it is refused instead.
std::atomic<PyInterpreterState*> g_owner_interpreter{nullptr};

bool claim_interpreter() {
  PyInterpreterState* current = PyInterpreterState_Get();
  PyInterpreterState* expected = nullptr;
  if (g_owner_interpreter.compare_exchange_strong(expected, current) || expected == current) return true;
  PyErr_SetString(PyExc_ImportError, "velkoro._velkoro does not support sub-interpreters");
  return false;
}

// Adds a class created on first use; -1 when it cannot be created or added.
int add_class(PyObject* module, const char* name, PyObject* cls) {
  if (cls == nullptr) return -1;
  return add_to_module(module, name, cls);
}

int init_module(PyObject* module) {
  if (register_exceptions(module) != 0) return -1;
  if (add_class(module, "CancellationToken", cancellation_token_class()) != 0) return -1;
  if (add_class(module, "Config", config_class()) != 0) return -1;
  if (add_class(module, "Cursor", cursor_class()) != 0) return -1;
  if (add_class(module, "Database", database_class()) != 0) return -1;
  if (add_class(module, "Session", session_class()) != 0) return -1;
  PyRef open_function(new_open_function(module));
  if (!open_function || add_to_module(module, "open", open_function.get()) != 0) return -1;
  std::string version = format_python_version(kPackageVersion);
  PyObject* text = PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size()));
  if (text == nullptr) return -1;
  int rc = add_to_module(module, "__version__", text);
  Py_DECREF(text);
  return rc;
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "the execution step of velkoro._velkoro needs a module");
    return -1;
  }
  if (!claim_interpreter()) return -1;
  try {
    return init_module(module) == 0 ? 0 : -1;
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended; see run_native
  } catch (...) {
    // An unrecoverable fault while the module is set up fails the import; it never unwinds
    // into the interpreter.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "Velkoro native operation panicked");
    }
    return -1;
  }
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_velkoro",  // m_name
    "",          // m_doc
    0,           // m_size: no per-module state
    nullptr,     // m_methods: `open` is added by the execution step
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace velkoro::python

// The only exported symbol of the extension.
PyMODINIT_FUNC PyInit__velkoro(void) { return PyModuleDef_Init(&velkoro::python::g_module); }
