/*
 * Implements the Python class Database and the module function open over a shared native database
 * handle. Both entry points parse the path, shards and config, resolve the configuration, build
 * the handle with the interpreter lock released, and place the handle inside a freshly allocated
 * object; dealloc moves it out and releases it without the interpreter. session, checkpoint and
 * close copy the shared handle and run through run_in_bridge, then turn each native result into a
 * Python object or a raised exception. path, shard_count and config read values fixed at open;
 * closed, state and repr go through the handle's state functions. The class object and
 * pathlib.Path are cached in process-wide pointers that are filled on first use.
 */
#include "database.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "argument.h"
#include "config.h"
#include "embedded/checkpoint.h"
#include "handle.h"
#include "platform/os/utf8.h"
#include "py_ref.h"
#include "session.h"
#include "value.h"

namespace velkoro::python {

namespace {

// The casts from PyObject* to this struct rely on PyObject_HEAD coming first. The handle is raw
// memory between alloc_instance and the placement new in new_database_object.
struct DatabaseObject {
  PyObject_HEAD
  SharedDatabaseHandle handle;  // constructed in place after allocation, destroyed in dealloc
};

PyObject* g_database_class = nullptr;  // process-wide, created on first use
PyObject* g_path_class = nullptr;      // pathlib.Path, imported on first use

// Dereferences the shared pointer without a check, so `self` must be an instance of this class
// whose handle has been constructed.
DatabaseHandle& handle_of(PyObject* self) { return *reinterpret_cast<DatabaseObject*>(self)->handle; }

// Given to exit_by_closing so that __exit__ can consult the owning process.
const OwningProcess& owner_of(PyObject* self) { return handle_of(self).owner; }

// The path argument through the os.fspath protocol, which must give a str; its bytes in the
// file-system encoding. nullopt with a TypeError (noted "path") otherwise.
std::optional<std::string> read_path_argument(PyObject* value) {
  // os.fspath accepts str, bytes and os.PathLike objects, so a bytes path or a PathLike that
  // returns bytes gets past this call and is refused just below.
  PyRef path(PyOS_FSPath(value));
  if (!path) {
    add_argument_note("path");
    return std::nullopt;
  }
  if (!PyUnicode_Check(path.get())) {
    PyErr_Format(PyExc_TypeError, "expected a str path, not %s", qualified_type_name(path.get()).c_str());
    add_argument_note("path");
    return std::nullopt;
  }
  // Encoding to the file-system encoding can fail; the pending error then gets the "path" note
  // like the other failures.
  PyRef encoded(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) {
    add_argument_note("path");
    return std::nullopt;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) != 0) return std::nullopt;
  // The explicit size copies every byte, including any NUL inside the path.
  return std::string(data, static_cast<std::size_t>(size));
}

PyObject* new_database_object(PyTypeObject* type, SharedDatabaseHandle handle) {
  // If allocation fails, the handle must still be released, because no object will ever own it or
  // reach database_dealloc.
  PyObject* self = alloc_instance(type);
  if (self == nullptr) {
    // The fresh engine is left draining by the handle's last reference.
    release_without_interpreter(handle);
    return nullptr;
  }
  // The member is constructed only here; from this point on, database_dealloc may destroy it.
  new (&reinterpret_cast<DatabaseObject*>(self)->handle) SharedDatabaseHandle(std::move(handle));
  return self;
}

// Database(...) and open(...): arguments in order, the configuration resolved, then the open with
// the interpreter lock released.
PyObject* open_database_object(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* name) {
  return catch_native([&]() -> PyObject* {
    // "O|$OO:name" makes path required (positional or keyword) and shards and config keyword-only,
    // and puts "Database" or "open" into the parser's error messages.
    static const char* keywords[] = {"path", "shards", "config", nullptr};
    PyObject* path_argument = nullptr;
    PyObject* shards_argument = Py_None;
    PyObject* config_argument = Py_None;
    std::string format = std::string("O|$OO:") + name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &path_argument,
                                     &shards_argument, &config_argument)) {
      return nullptr;
    }
    std::optional<std::string> path = read_path_argument(path_argument);
    if (!path) return nullptr;
    std::optional<std::uint16_t> shards;
    // The read_* helpers return nonzero with an exception pending; the optionals stay empty when
    // the argument is None.
    if (read_shards_argument(shards_argument, shards) != 0) return nullptr;
    std::optional<ConfigValues> config;
    if (read_config_argument(config_argument, config) != 0) return nullptr;
    std::optional<ConfigValues> resolved = resolve_open_config(shards, config);
    if (!resolved) return nullptr;
    BindingResult<SharedDatabaseHandle> handle =
        run_without_interpreter([&] { return build_database_handle(std::move(*path), *resolved); });
    if (!handle) return to_py_err(std::move(handle.error()));
    // Ownership of the handle passes to the new object, or to the release inside
    // new_database_object if allocation fails.
    return new_database_object(type, std::move(*handle));
  });
}

PyObject* database_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return open_database_object(type, args, kwargs, "Database");
}

PyObject* module_open(PyObject*, PyObject* args, PyObject* kwargs) {
  // database_class gives a borrowed reference to a type made by PyType_FromSpec, so it can be
  // passed on as a PyTypeObject*.
  PyObject* cls = database_class();
  if (cls == nullptr) return nullptr;
  return open_database_object(reinterpret_cast<PyTypeObject*>(cls), args, kwargs, "open");
}

PyObject* database_session(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_native([&]() -> PyObject* {
    static const char* keywords[] = {"routing_key", nullptr};
    PyObject* key = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:session", const_cast<char**>(keywords), &key)) {
      return nullptr;
    }
    std::optional<std::string> routing_key;
    if (key != Py_None) {
      // None means no routing key; any value that is not a str is refused, with "routing_key" as
      // the argument name.
      if (!PyUnicode_Check(key)) return raise_not_an_instance(key, "str", "routing_key");
      Py_ssize_t size = 0;
      // UTF-8 conversion fails on str values holding lone surrogates; the note names the argument.
      const char* data = PyUnicode_AsUTF8AndSize(key, &size);
      if (data == nullptr) {
        add_argument_note("routing_key");
        return nullptr;
      }
      routing_key.emplace(data, static_cast<std::size_t>(size));
    }
    // A copy of the shared handle keeps the native handle referenced for the whole bridge call,
    // independent of the object's member.
    SharedDatabaseHandle handle = reinterpret_cast<DatabaseObject*>(self)->handle;
    BindingResult<SharedSessionHandle> session = run_in_bridge(
        handle->owner, handle->runtime, [&] { return open_session_handle(*handle, std::move(routing_key)); });
    return map_native_result(std::move(session),
                             [](SharedSessionHandle created) { return new_session_object(std::move(created)); });
  });
}

PyObject* checkpoint_report_to_dict(const embedded::CheckpointReport& report) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Both flags come from helpers in the embedded layer; the dict gets keys busy, complete and
  // shards.
  if (PyDict_SetItemString(dict.get(), "busy", embedded::checkpoint_busy(report) ? Py_True : Py_False) != 0 ||
      PyDict_SetItemString(dict.get(), "complete", embedded::checkpoint_complete(report) ? Py_True : Py_False) !=
          0) {
    return nullptr;
  }
  PyRef shards(PyList_New(static_cast<Py_ssize_t>(report.shards.size())));
  if (!shards) return nullptr;
  for (std::size_t i = 0; i < report.shards.size(); ++i) {
    PyObject* entry = checkpoint_status_to_dict(report.shards[i]);
    if (entry == nullptr) return nullptr;
    // If a later entry fails, dropping the PyRef releases the list together with the entries
    // already stored in it.
    PyList_SetItem(shards.get(), static_cast<Py_ssize_t>(i), entry);  // steals `entry`
  }
  if (PyDict_SetItemString(dict.get(), "shards", shards.get()) != 0) return nullptr;
  return dict.release();
}

PyObject* database_checkpoint(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_native([&]() -> PyObject* {
    static const char* keywords[] = {"timeout_ms", "cancellation", nullptr};
    PyObject* timeout = Py_None;
    PyObject* cancellation = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OO:checkpoint", const_cast<char**>(keywords), &timeout,
                                     &cancellation)) {
      return nullptr;
    }
    std::optional<std::uint64_t> timeout_ms;
    if (read_timeout_ms_argument(timeout, timeout_ms) != 0) return nullptr;
    core::SharedToken token;
    if (read_cancellation_argument(cancellation, token) != 0) return nullptr;
    std::optional<core::RequestOptions> options = build_request_options(timeout_ms, std::move(token));
    if (!options) return nullptr;
    SharedDatabaseHandle handle = reinterpret_cast<DatabaseObject*>(self)->handle;
    // owner and runtime are copied out before the lambda moves `handle` into its capture, because
    // after that move the local `handle` is empty and can no longer be read.
    const OwningProcess owner = handle->owner;
    SharedRuntime runtime = handle->runtime;
    BindingResult<embedded::CheckpointReport> report = run_in_bridge(
        owner, runtime, [&, handle = std::move(handle)]() mutable -> BindingResult<embedded::CheckpointReport> {
          BindingResult<embedded::EmbeddedDatabase> snapshot = lock_database_handle(*handle);
          // Dropping the captured handle right after taking the snapshot means the checkpoint
          // itself runs without holding a reference to the handle.
          handle.reset();
          if (!snapshot) return std::unexpected(std::move(snapshot.error()));
          Result<embedded::CheckpointReport> done = embedded::checkpoint_database(*snapshot, std::move(*options));
          // Engine failures are wrapped as EngineFailure, so that to_py_err picks the exception
          // class from the error's kind.
          if (!done) return std::unexpected(BindingError(EngineFailure{std::move(done.error())}));
          return std::move(*done);
        });
    return map_native_result(std::move(report),
                             [](embedded::CheckpointReport value) { return checkpoint_report_to_dict(value); });
  });
}

PyObject* close_outcome_to_dict(core::CloseOutcome outcome) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Only AlreadyClosed and Forced set a flag; any other outcome gives False for both keys.
  PyObject* already = outcome == core::CloseOutcome::AlreadyClosed ? Py_True : Py_False;
  PyObject* forced = outcome == core::CloseOutcome::Forced ? Py_True : Py_False;
  if (PyDict_SetItemString(dict.get(), "already_closed", already) != 0 ||
      PyDict_SetItemString(dict.get(), "forced", forced) != 0) {
    return nullptr;
  }
  return dict.release();
}

PyObject* database_close(PyObject* self, PyObject*) {
  return catch_native([&]() -> PyObject* {
    // As in session, the copied handle keeps the native handle alive while the close runs through
    // the bridge.
    SharedDatabaseHandle handle = reinterpret_cast<DatabaseObject*>(self)->handle;
    BindingResult<core::CloseOutcome> outcome =
        run_in_bridge(handle->owner, handle->runtime, [&] { return close_database_handle(*handle); });
    return map_native_result(std::move(outcome), [](core::CloseOutcome value) { return close_outcome_to_dict(value); });
  });
}

// The stored path as text: UTF-8 when it is valid UTF-8, the file-system decoding otherwise.
PyObject* path_text(const std::string& bytes) {
  if (platform::is_valid_utf8(bytes)) return str_from_utf8(bytes);
  // Bytes that are not valid UTF-8 go through the file-system decoding, the counterpart of the
  // encoding used when the path was read.
  return PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// path, shard_count and config read what the open fixed, touching no lock, runtime or engine, so
// they answer in a forked child as well: what the child needs to open the database again.
PyObject* database_path(PyObject* self, void*) {
  return catch_native([&]() -> PyObject* {
    // If the import or the attribute lookup fails, the cache stays null and the next access tries
    // again.
    if (g_path_class == nullptr) {
      PyRef pathlib(PyImport_ImportModule("pathlib"));
      if (!pathlib) return nullptr;
      g_path_class = PyObject_GetAttrString(pathlib.get(), "Path");  // kept for the life of the process
      if (g_path_class == nullptr) return nullptr;
    }
    PyRef text(path_text(handle_of(self).path));
    if (!text) return nullptr;
    // Returns a new pathlib.Path built from the decoded text.
    return PyObject_CallFunctionObjArgs(g_path_class, text.get(), nullptr);
  });
}

// Reads only the stored configuration, so no error path is needed.
PyObject* database_shard_count(PyObject* self, void*) { return PyLong_FromLong(handle_of(self).config.shards); }

PyObject* database_config(PyObject* self, void*) {
  return catch_native([&]() -> PyObject* {
    const ConfigValues& values = handle_of(self).config;
    PyObject* cls = config_class();
    if (cls == nullptr) return nullptr;
    // H matches the 16-bit shards value; every other field is cast to unsigned long long to match
    // K, because varargs do not check types.
    PyRef kwargs(Py_BuildValue("{s:H,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K}", "shards", values.shards,
                               "connections_per_shard", static_cast<unsigned long long>(values.connections_per_shard),
                               "queue_capacity_per_shard",
                               static_cast<unsigned long long>(values.queue_capacity_per_shard), "max_result_rows",
                               static_cast<unsigned long long>(values.max_result_rows), "max_result_bytes",
                               static_cast<unsigned long long>(values.max_result_bytes),
                               "max_prepared_statements_per_session",
                               static_cast<unsigned long long>(values.max_prepared_statements_per_session),
                               "max_portals_per_session",
                               static_cast<unsigned long long>(values.max_portals_per_session),
                               "max_retained_bound_value_bytes",
                               static_cast<unsigned long long>(values.max_retained_bound_value_bytes),
                               "request_timeout_ms", static_cast<unsigned long long>(values.request_timeout_ms),
                               "shutdown_grace_ms", static_cast<unsigned long long>(values.shutdown_grace_ms)));
    if (!kwargs) return nullptr;
    PyRef no_args(PyTuple_New(0));
    if (!no_args) return nullptr;
    // The stored values passed validation when the database opened, so the class accepts them.
    return PyObject_Call(cls, no_args.get(), kwargs.get());
  });
}

PyObject* database_closed(PyObject* self, void*) {
  return catch_native([&]() -> PyObject* {
    // Reading the closed flag goes through the handle and can fail, for example on a poisoned
    // lock; the failure becomes a Python exception.
    BindingResult<bool> closed = database_handle_closed(handle_of(self));
    if (!closed) return to_py_err(std::move(closed.error()));
    return PyBool_FromLong(*closed ? 1 : 0);
  });
}

// The state text, or nullptr with the exception pending.
PyObject* database_state(PyObject* self, void*) {
  return catch_native([&]() -> PyObject* {
    BindingResult<EngineState> state = database_handle_state(handle_of(self));
    if (!state) return to_py_err(std::move(state.error()));
    return PyUnicode_FromString(engine_state_text(*state));
  });
}

PyObject* database_repr(PyObject* self) {
  return catch_native([&]() -> PyObject* {
    const DatabaseHandle& handle = handle_of(self);
    std::string text = "Database(path=" + quoted_path(handle.path) + ", shards=" + std::to_string(handle.config.shards) +
                       ", state=";
    // In a process other than the owner, the state is not read; the fixed inherited text is shown
    // instead, while path and shards still come from the stored values.
    if (handle.owner.is_current()) {
      BindingResult<EngineState> state = database_handle_state(handle_of(self));
      if (!state) return to_py_err(std::move(state.error()));
      text += engine_state_text(*state);
    } else {
      text += kInheritedStateText;
    }
    return str_from_utf8(text + ")");
  });
}

void database_dealloc(PyObject* self) {
  // The handle is moved out first, so the object's member is empty when it is destroyed and the
  // last reference is held by this local.
  SharedDatabaseHandle handle = std::move(reinterpret_cast<DatabaseObject*>(self)->handle);
  std::destroy_at(&reinterpret_cast<DatabaseObject*>(self)->handle);
  // The last reference moves the engine to draining and may stop the runtime (joining its
  // threads, which never need the interpreter); other Python threads run meanwhile.
  release_without_interpreter(handle);
  // The memory is freed only after the handle has been taken out and released.
  free_instance(self);
}

// __enter__ returns self; __exit__ closes through database_close, with owner_of supplying the
// owning process.
PyMethodDef g_database_methods[] = {
    {"session", keyword_method(&database_session), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"checkpoint", keyword_method(&database_checkpoint), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"close", &database_close, METH_NOARGS, nullptr},
    {"__enter__", &enter_self, METH_NOARGS, nullptr},
    {"__exit__", &exit_by_closing<&database_close, &owner_of>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Each entry has a null setter, so all five attributes are read-only.
PyGetSetDef g_database_getset[] = {
    {"path", &database_path, nullptr, nullptr, nullptr},
    {"shard_count", &database_shard_count, nullptr, nullptr, nullptr},
    {"config", &database_config, nullptr, nullptr, nullptr},
    {"closed", &database_closed, nullptr, nullptr, nullptr},
    {"state", &database_state, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Under CPython's convention, the text before "--" followed by a blank line becomes the class's
// __text_signature__.
char g_database_doc[] = "Database(path, *, shards=None, config=None)\n--\n\n";

PyType_Slot g_database_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&database_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&database_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&database_repr)},
    {Py_tp_methods, g_database_methods},
    {Py_tp_getset, g_database_getset},
    {Py_tp_doc, g_database_doc},
    {0, nullptr},
};

// basicsize is sizeof(DatabaseObject), so each instance has room for the handle member; itemsize
// is 0.
PyType_Spec g_database_spec = {
    "velkoro._velkoro.Database",
    static_cast<int>(sizeof(DatabaseObject)),
    0,
    Py_TPFLAGS_DEFAULT,  // no Py_TPFLAGS_BASETYPE: the class refuses subclasses
    g_database_slots,
};

PyMethodDef g_open_function = {
    "open",
    keyword_method(&module_open),
    METH_VARARGS | METH_KEYWORDS,
    "open(path, *, shards=None, config=None)\n--\n\n",
};

// Writes "\x" followed by the high and then the low nibble as lowercase hex, e.g. 0xFF gives
// "\xff".
void append_hex_byte(std::string& out, unsigned char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 0x0F]);
}

}  // namespace

std::string quoted_path(std::string_view bytes) {
  std::string out = "\"";
  std::size_t at = 0;
  // `at` moves forward by the decoded sequence's length, or by a single byte when no valid
  // sequence starts there, so invalid bytes are escaped one at a time.
  while (at < bytes.size()) {
    const std::optional<platform::Utf8Sequence> sequence = platform::decode_utf8_sequence(bytes.substr(at));
    if (!sequence) {
      append_hex_byte(out, static_cast<unsigned char>(bytes[at]));
      ++at;
      continue;
    }
    const char32_t code_point = sequence->code_point;
    const std::size_t length = sequence->length;
    if (code_point == U'"' || code_point == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(code_point));
    } else if (code_point == U'\n') {
      out += "\\n";
    } else if (code_point == U'\r') {
      out += "\\r";
    } else if (code_point == U'\t') {
      out += "\\t";
    } else if (code_point < 0x20 || code_point == 0x7F) {
      append_hex_byte(out, static_cast<unsigned char>(code_point));
    } else if ((code_point >= 0x80 && code_point < 0xA0) || code_point == 0x2028 || code_point == 0x2029) {
      // Control and separator characters outside ASCII: their code point, as \u{...}.
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code_point));
      out += buffer;
    } else {
      // Every other code point is copied as its original bytes, not re-encoded.
      out.append(bytes.substr(at, length));
    }
    at += length;
  }
  out.push_back('"');
  return out;
}

PyObject* database_class() {
  // If creation fails, the pointer stays null with the error pending, and the next call tries
  // again.
  if (g_database_class == nullptr) g_database_class = PyType_FromSpec(&g_database_spec);  // kept for the process
  return g_database_class;
}

DatabaseHandle* database_handle_of(PyObject* object) {
  PyObject* cls = database_class();
  // The comparison checks for this exact type only; the spec's flags rule out subclasses.
  if (cls == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(object)) != cls) return nullptr;
  // Returns a non-owning pointer, valid only while the object keeps its handle.
  return reinterpret_cast<DatabaseObject*>(object)->handle.get();
}

PyObject* new_open_function(PyObject* module) {
  PyRef name(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  // The module becomes the function's self, and the module's name becomes its __module__.
  return PyCFunction_NewEx(&g_open_function, module, name.get());
}

}  // namespace velkoro::python
