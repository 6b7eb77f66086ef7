/*
 * Converts Python arguments into native integers and builds the TypeError messages and argument
 * notes that the binding raises for bad arguments. Every failure leaves an interpreter exception
 * pending and, through add_argument_note, tags it with the name of the offending argument.
 * read_u16_argument reuses read_u64_argument and only adds its own range check.
 * qualified_type_name supplies the type name in raise_not_an_instance's message, and str_from_utf8
 * builds each str these messages need.
 */
#include "argument.h"

#include <limits>

namespace velkoro::python {

void add_argument_note(std::string_view name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // The pending exception is taken out first, so that the note's own calls run with no error
  // pending. With nothing pending there is nothing to note.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  // Normalizing turns a lazily raised type/value pair into an exception instance, so `value` is an
  // object whose add_note can be called.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  std::string note = "while processing '";
  note.append(name);
  note.push_back('\'');
  PyObject* text = str_from_utf8(note);
  PyObject* added = text == nullptr ? nullptr : PyObject_CallMethod(value, "add_note", "O", text);
  Py_XDECREF(text);
  // A note that cannot be added never replaces the error it was meant for.
  if (added == nullptr) PyErr_Clear();
  Py_XDECREF(added);
  PyErr_Restore(type, value, traceback);
}

std::optional<std::uint64_t> read_u64_argument(PyObject* value, std::string_view name) {
  // Accepts an int or any object with __index__. A float such as 3.0 or a str fails here with
  // TypeError.
  PyObject* index = PyNumber_Index(value);
  if (index == nullptr) {
    add_argument_note(name);
    return std::nullopt;
  }
  // This call returns (unsigned long long)-1 both for 2^64-1 and on error, so PyErr_Occurred tells
  // the two apart. A negative int or one of 2^64 or more gives OverflowError.
  unsigned long long result = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    add_argument_note(name);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(result);
}

std::optional<std::uint16_t> read_u16_argument(PyObject* value, std::string_view name) {
  std::optional<std::uint64_t> wide = read_u64_argument(value, name);
  if (!wide) return std::nullopt;
  // For example, 65536 passes the 64-bit read but fails here. The OverflowError is set before the
  // note, so the note has an exception to attach to.
  if (*wide > std::numeric_limits<std::uint16_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert to an unsigned 16-bit integer");
    add_argument_note(name);
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*wide);
}

namespace {

// The UTF-8 text of a str attribute of `object`, or nullopt (nothing pending) when it is missing
// or not a str.
std::optional<std::string> str_attribute(PyObject* object, const char* attribute) {
  PyObject* value = PyObject_GetAttrString(object, attribute);
  // A missing attribute raises AttributeError, which is cleared here together with the non-str
  // case, so this helper leaves nothing pending.
  if (value == nullptr || !PyUnicode_Check(value)) {
    Py_XDECREF(value);
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // Encoding can fail, for example for a str holding lone surrogates. The result is then nullopt,
  // and the clear below drops the error.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  std::optional<std::string> out;
  if (data != nullptr) out.emplace(data, static_cast<std::size_t>(size));
  Py_DECREF(value);
  PyErr_Clear();
  return out;
}

}  // namespace

std::string qualified_type_name(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  std::optional<std::string> qualname = str_attribute(type, "__qualname__");
  std::string name = qualname ? *qualname : std::string("<unknown>");
  std::optional<std::string> module = str_attribute(type, "__module__");
  // A list gives "list" and a class defined in a script gives its bare qualname, while class C of
  // module m gives "m.C".
  if (!module || *module == "builtins" || *module == "__main__") return name;
  return *module + "." + name;
}

PyObject* raise_not_an_instance(PyObject* object, std::string_view expected, std::string_view name) {
  std::string message = "'" + qualified_type_name(object) + "' object is not an instance of '";
  message.append(expected);
  message.push_back('\'');
  PyObject* text = str_from_utf8(message);
  // If the message str cannot be built, its own error stays pending and still receives the note.
  if (text != nullptr) {
    PyErr_SetObject(PyExc_TypeError, text);
    Py_DECREF(text);
  }
  add_argument_note(name);
  return nullptr;
}

PyObject* str_from_utf8(std::string_view text) {
  // The length is passed explicitly, so embedded NUL bytes are kept and no terminator is needed.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace velkoro::python
