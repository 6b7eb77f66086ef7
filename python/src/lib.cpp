// The extension module velkoro._velkoro: importing it creates the exception classes and the
// module attributes, and nothing else: no file is touched, no thread or runtime is started.
#include "error.h"

#include <string>

namespace velkoro::python {

namespace {

// The package version; the module shows it in its Python form ("0.1.0a5").
constexpr std::string_view kPackageVersion = "0.1.0-alpha.5";

int init_module(PyObject* module) {
  if (register_exceptions(module) != 0) return -1;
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
  try {
    return init_module(module) == 0 ? 0 : -1;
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
