/*
 * Implements the Python Session class, whose instances each hold a shared session handle. The SQL
 * methods parse their Python arguments into a Statement, then use in_session to run the engine
 * call through run_in_bridge with the session record locked. map_native_result turns the outcome
 * into a Python object, and catch_native wraps each entry point so that C++ failures become Python
 * exceptions. The closed getter, database_state and repr lock the handle directly instead of going
 * through the bridge. Deallocation releases the handle without the interpreter lock, and the class
 * itself is created once, on first use, and kept for the process.
 */
#include "session.h"

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "argument.h"
#include "cursor.h"
#include "embedded/execute.h"
#include "embedded/logical_query.h"
#include "embedded/migrate.h"
#include "embedded/query.h"
#include "py_ref.h"
#include "value.h"

namespace velkoro::python {

namespace {

// PyObject_HEAD comes first so that a PyObject* of this type can be cast to SessionObject* and
// back.
struct SessionObject {
  PyObject_HEAD
  SharedSessionHandle handle;  // constructed in place after allocation, destroyed in dealloc
};

// Stays null until session_class succeeds; it is never reset after that.
PyObject* g_session_class = nullptr;  // process-wide, created on first use

// Returns a copy of the shared handle, so the caller keeps its own reference for the length of the
// call.
SharedSessionHandle handle_of(PyObject* self) { return reinterpret_cast<SessionObject*>(self)->handle; }

// Returns a reference into the handle the object holds; it stays valid only while that handle is
// alive. Used by repr and by __exit__.
const OwningProcess& owner_of(PyObject* self) { return reinterpret_cast<SessionObject*>(self)->handle->owner; }

// The UTF-8 text of a required str argument; nullopt with a TypeError (noted with `name`)
// otherwise.
std::optional<std::string> read_text_argument(PyObject* value, const char* name) {
  // A non-str value fails before any conversion, so only str values reach the UTF-8 encoding
  // below.
  if (!PyUnicode_Check(value)) {
    raise_not_an_instance(value, "str", name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // This can fail for a str that cannot be encoded as UTF-8; the exception is already pending, and
  // the note only adds the argument name to it.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) {
    add_argument_note(name);
    return std::nullopt;
  }
  // The string is built from the explicit size, so NUL bytes inside the text are kept rather than
  // ending it.
  return std::string(data, static_cast<std::size_t>(size));
}

// The arguments of one SQL-running call, read in the order sql, params, batch_size, timeout_ms,
// cancellation.
struct Statement {
  std::string sql;
  std::vector<SqlValue> params;
  // Kept only when a batch_size argument was passed to a call that takes one; otherwise this
  // default stays.
  std::uint64_t batch_size = kDefaultCursorBatchSize;
  core::RequestOptions options;
};

// Reads the arguments; `batch` is nullptr for the calls without batch_size, and `params` nullptr
// for migrate. nullopt with the first failure pending.
std::optional<Statement> read_statement(PyObject* sql, PyObject* params, PyObject* batch, PyObject* timeout,
                                        PyObject* cancellation, bool with_batch) {
  Statement statement;
  std::optional<std::string> text = read_text_argument(sql, "sql");
  if (!text) return std::nullopt;
  statement.sql = std::move(*text);
  std::optional<std::vector<SqlValue>> values = convert_params(params);
  if (!values) return std::nullopt;
  statement.params = std::move(*values);
  // A null batch means the keyword was not passed at all.
  if (with_batch && batch != nullptr) {
    // None is refused here like any value that is not an integer.
    std::optional<std::uint64_t> size = read_u64_argument(batch, "batch_size");
    if (!size) return std::nullopt;
    statement.batch_size = *size;
  }
  std::optional<std::uint64_t> timeout_ms;
  // Each reader leaves its exception pending and returns nonzero. The arguments are read in a
  // fixed order, so the first bad argument is the one reported.
  if (read_timeout_ms_argument(timeout, timeout_ms) != 0) return std::nullopt;
  core::SharedToken token;
  if (read_cancellation_argument(cancellation, token) != 0) return std::nullopt;
  // The timeout and the token are combined only after both have been read successfully.
  std::optional<core::RequestOptions> options = build_request_options(timeout_ms, std::move(token));
  if (!options) return std::nullopt;
  statement.options = std::move(*options);
  return statement;
}

// Parses (sql, params=None, *, [batch_size=1000,] timeout_ms=None, cancellation=None).
std::optional<Statement> parse_statement(PyObject* args, PyObject* kwargs, const char* name, bool with_batch) {
  PyObject* sql = nullptr;
  // An omitted params argument reaches convert_params as None, the same as an explicit None.
  PyObject* params = Py_None;
  PyObject* batch = nullptr;
  PyObject* timeout = Py_None;
  PyObject* cancellation = Py_None;
  // The format is a local std::string because the function name is appended after ':' and is then
  // used in parse error messages. It must outlive the parse call.
  std::string format;
  if (with_batch) {
    static const char* keywords[] = {"sql", "params", "batch_size", "timeout_ms", "cancellation", nullptr};
    // Here sql is required and params is optional. Everything after '$' is keyword-only, so
    // batch_size, timeout_ms and cancellation cannot be passed by position.
    format = std::string("O|O$OOO:") + name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &sql, &params,
                                     &batch, &timeout, &cancellation)) {
      return std::nullopt;
    }
  } else {
    static const char* keywords[] = {"sql", "params", "timeout_ms", "cancellation", nullptr};
    format = std::string("O|O$OO:") + name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &sql, &params,
                                     &timeout, &cancellation)) {
      return std::nullopt;
    }
  }
  return read_statement(sql, params, batch, timeout, cancellation, with_batch);
}

// Runs `operation(snapshot)` in the bridge on the session's handle.
template <class Operation>
auto in_session(PyObject* self, Operation operation) {
  SharedSessionHandle handle = handle_of(self);
  // owner and runtime are copied into locals before the call, because handle is moved into the
  // lambda's capture. Reading handle-> among the same call's arguments would not be ordered
  // against that move.
  const OwningProcess owner = handle->owner;
  SharedRuntime runtime = handle->runtime;
  using Value = typename std::invoke_result_t<Operation, const embedded::EmbeddedSession&>::value_type;
  // The lambda captures operation by reference; this is sound because run_in_bridge runs it before
  // in_session returns.
  return run_in_bridge(owner, runtime, [handle = std::move(handle), &operation]() mutable -> BindingResult<Value> {
    BindingResult<SharedSessionRecord> record = lock_session_handle(*handle);
    // Once the record is locked, the handle's reference is dropped, so the operation runs holding
    // only the record snapshot.
    handle.reset();
    if (!record) return std::unexpected(std::move(record.error()));
    Result<Value> result = operation(**record);
    // Engine errors are wrapped as EngineFailure. Errors from the lock itself, such as a foreign
    // process, a poisoned lock or a closed session, pass through unchanged above.
    if (!result) return std::unexpected(BindingError(EngineFailure{std::move(result.error())}));
    return std::move(*result);
  });
}

PyObject* session_execute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_native([&]() -> PyObject* {
    std::optional<Statement> statement = parse_statement(args, kwargs, "execute", false);
    if (!statement) return nullptr;
    // The statement's fields are moved into the engine call; the statement is not used after this.
    auto result = in_session(self, [&](const embedded::EmbeddedSession& session) {
      return embedded::execute_statement(session, std::move(statement->sql), std::move(statement->params),
                                         std::move(statement->options));
    });
    return map_native_result(std::move(result), [](embedded::ExecuteResult value) {
      return execute_result_to_dict(std::move(value));
    });
  });
}

// query and cursor: the one-shard read.
BindingResult<embedded::ShardQueryResult> run_session_query(PyObject* self, Statement& statement) {
  return in_session(self, [&](const embedded::EmbeddedSession& session) {
    return embedded::run_query(session, std::move(statement.sql), std::move(statement.params),
                               std::move(statement.options));
  });
}

// query_logical and logical_cursor: the catalog-planned read.
BindingResult<embedded::QueryResult> run_session_logical_query(PyObject* self, Statement& statement) {
  return in_session(self, [&](const embedded::EmbeddedSession& session) {
    return embedded::run_logical_query(session, std::move(statement.sql), std::move(statement.params),
                                       std::move(statement.options));
  });
}

PyObject* session_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_native([&]() -> PyObject* {
    std::optional<Statement> statement = parse_statement(args, kwargs, "query", false);
    if (!statement) return nullptr;
    return map_native_result(run_session_query(self, *statement), [](embedded::ShardQueryResult value) {
      // A one-shard query yields a single shard id. It is wrapped in a one-element vector so it
      // can share the dict builder used by logical queries.
      return query_result_to_dict(std::vector<ShardId>{value.shard}, std::move(value.result));
    });
  });
}

PyObject* session_query_logical(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_native([&]() -> PyObject* {
    std::optional<Statement> statement = parse_statement(args, kwargs, "query_logical", false);
    if (!statement) return nullptr;
    return map_native_result(run_session_logical_query(self, *statement), [](embedded::QueryResult value) {
      return query_result_to_dict(std::move(value));
    });
  });
}

PyObject* session_cursor(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_native([&]() -> PyObject* {
    std::optional<Statement> statement = parse_statement(args, kwargs, "cursor", true);
    if (!statement) return nullptr;
    // batch_size is copied here so that the result mapper does not reach back into the statement,
    // whose other fields the query moves away.
    const std::uint64_t batch_size = statement->batch_size;
    return map_native_result(run_session_query(self, *statement), [&](embedded::ShardQueryResult value) {
      return cursor_from_result(std::vector<ShardId>{value.shard}, std::move(value.result), batch_size);
    });
  });
}

PyObject* session_logical_cursor(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_native([&]() -> PyObject* {
    std::optional<Statement> statement = parse_statement(args, kwargs, "logical_cursor", true);
    if (!statement) return nullptr;
    const std::uint64_t batch_size = statement->batch_size;
    return map_native_result(run_session_logical_query(self, *statement), [&](embedded::QueryResult value) {
      // Unlike cursor, the shard list comes from the logical query's result rather than from a
      // single shard.
      return cursor_from_result(std::move(value.shards), std::move(value.result), batch_size);
    });
  });
}

PyObject* session_migrate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_native([&]() -> PyObject* {
    static const char* keywords[] = {"sql", "timeout_ms", "cancellation", nullptr};
    PyObject* sql = nullptr;
    PyObject* timeout = Py_None;
    PyObject* cancellation = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:migrate", const_cast<char**>(keywords), &sql, &timeout,
                                     &cancellation)) {
      return nullptr;
    }
    // migrate takes no params, so None is passed in their place; a null batch keeps the default
    // batch size, which migrate never uses.
    std::optional<Statement> statement = read_statement(sql, Py_None, nullptr, timeout, cancellation, false);
    if (!statement) return nullptr;
    auto result = in_session(self, [&](const embedded::EmbeddedSession& session) {
      return embedded::migrate_schema(session, std::move(statement->sql), std::move(statement->options));
    });
    // The engine returns a list of shard ids, which is converted to Python by shards_to_py.
    return map_native_result(std::move(result), [](std::vector<ShardId> shards) { return shards_to_py(shards); });
  });
}

PyObject* session_status(PyObject* self, PyObject*) {
  return catch_native([&]() -> PyObject* {
    auto result = in_session(self, [](const embedded::EmbeddedSession& session) {
      return embedded::read_session_status(session);
    });
    return map_native_result(std::move(result),
                             [](embedded::SessionStatus status) { return session_status_to_dict(status); });
  });
}

PyObject* session_set_routing_key(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_native([&]() -> PyObject* {
    static const char* keywords[] = {"routing_key", nullptr};
    PyObject* key = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_routing_key", const_cast<char**>(keywords), &key)) {
      return nullptr;
    }
    std::optional<std::string> text = read_text_argument(key, "routing_key");
    if (!text) return nullptr;
    // in_session needs a result with a value, so the engine's void result is carried as true, and
    // the mapper below ignores it and returns None.
    auto result = in_session(self, [&](const embedded::EmbeddedSession& session) -> Result<bool> {
      Result<void> set = embedded::set_session_routing_key(session, std::move(*text));
      if (!set) return std::unexpected(std::move(set.error()));
      return true;
    });
    return map_native_result(std::move(result), [](bool) { Py_RETURN_NONE; });
  });
}

PyObject* session_clear_routing_key(PyObject* self, PyObject*) {
  return catch_native([&]() -> PyObject* {
    auto result = in_session(self, [](const embedded::EmbeddedSession& session) -> Result<bool> {
      Result<void> cleared = embedded::clear_session_routing_key(session);
      if (!cleared) return std::unexpected(std::move(cleared.error()));
      return true;
    });
    return map_native_result(std::move(result), [](bool) { Py_RETURN_NONE; });
  });
}

PyObject* session_close(PyObject* self, PyObject*) {
  return catch_native([&]() -> PyObject* {
    SharedSessionHandle handle = handle_of(self);
    BindingResult<void> closed =
        run_in_bridge(handle->owner, handle->runtime, [&] { return close_session_handle(*handle); });
    return map_native_result(std::move(closed), [] { Py_RETURN_NONE; });
  });
}

PyObject* session_closed(PyObject* self, void*) {
  return catch_native([&]() -> PyObject* {
    bool empty = false;
    {
      SharedSessionHandle handle = handle_of(self);
      auto session = lock_handle(handle->owner, handle->session);
      if (!session) return to_py_err(std::move(session.error()));
      // A null session inside the lock means the handle has been emptied, which is how closed is
      // reported here.
      empty = **session == nullptr;
    }
    return PyBool_FromLong(empty ? 1 : 0);
  });
}

PyObject* session_state(PyObject* self, void*) {
  return catch_native([&]() -> PyObject* {
    SharedSessionHandle handle = handle_of(self);
    // Unlike closed, this getter asks session_handle_closed_state through the bridge on the
    // session's runtime.
    BindingResult<bool> closed =
        run_in_bridge(handle->owner, handle->runtime, [&] { return session_handle_closed_state(*handle); });
    return map_native_result(std::move(closed),
                             [](bool is_closed) { return PyUnicode_FromString(is_closed ? "closed" : "ready"); });
  });
}

PyObject* session_database_state(PyObject* self, void*) {
  return catch_native([&]() -> PyObject* {
    // This initial value is always overwritten on success; on failure the function returns before
    // the value is used.
    EngineState state = EngineState::Stopped;
    {
      // The record is locked without the bridge, and it is released at the end of the block,
      // before the str is created.
      BindingResult<SharedSessionRecord> record = lock_session_handle(*handle_of(self));
      if (!record) return to_py_err(std::move(record.error()));
      state = embedded::session_database_state(**record);
    }
    return PyUnicode_FromString(engine_state_text(state));
  });
}

PyObject* session_routing_key(PyObject* self, void*) {
  return catch_native([&]() -> PyObject* {
    auto result = in_session(self, [](const embedded::EmbeddedSession& session) -> Result<std::optional<std::string>> {
      return embedded::get_routing_key(session);
    });
    return map_native_result(std::move(result), [](std::optional<std::string> key) -> PyObject* {
      if (!key) Py_RETURN_NONE;
      return str_from_utf8(*key);
    });
  });
}

PyObject* session_repr(PyObject* self) {
  return catch_native([&]() -> PyObject* {
    // In a forked child, the lock is never taken. repr still answers, with fixed text.
    if (!owner_of(self).is_current()) return str_from_utf8("Session(state=" + std::string(kInheritedStateText) + ")");
    bool empty = false;
    {
      SharedSessionHandle handle = handle_of(self);
      auto session = lock_handle(handle->owner, handle->session);
      if (!session) return to_py_err(std::move(session.error()));
      empty = **session == nullptr;
    }
    return PyUnicode_FromString(empty ? "Session(state=closed)" : "Session(state=ready)");
  });
}

void session_dealloc(PyObject* self) {
  // The handle is moved into a local first, so the object's member is empty when it is destroyed.
  // The last reference is then dropped from this local, outside the object's storage.
  SharedSessionHandle handle = std::move(reinterpret_cast<SessionObject*>(self)->handle);
  // Pairs with the placement new in new_session_object; the instance memory is freed only after
  // this.
  std::destroy_at(&reinterpret_cast<SessionObject*>(self)->handle);
  // The last session of a closed database stops its runtime, which joins the runtime's threads;
  // they never need the interpreter, but other Python threads should not wait meanwhile.
  release_without_interpreter(handle);
  free_instance(self);
}

PyMethodDef g_session_methods[] = {
    {"execute", keyword_method(&session_execute), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"query", keyword_method(&session_query), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"query_logical", keyword_method(&session_query_logical), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"cursor", keyword_method(&session_cursor), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"logical_cursor", keyword_method(&session_logical_cursor), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"migrate", keyword_method(&session_migrate), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"status", &session_status, METH_NOARGS, nullptr},
    {"set_routing_key", keyword_method(&session_set_routing_key), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"clear_routing_key", &session_clear_routing_key, METH_NOARGS, nullptr},
    {"close", &session_close, METH_NOARGS, nullptr},
    {"__enter__", &enter_self, METH_NOARGS, nullptr},
    {"__exit__", &exit_by_closing<&session_close, &owner_of>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_session_getset[] = {
    {"closed", &session_closed, nullptr, nullptr, nullptr},
    {"state", &session_state, nullptr, nullptr, nullptr},
    {"database_state", &session_database_state, nullptr, nullptr, nullptr},
    {"routing_key", &session_routing_key, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_session_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&session_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&session_repr)},
    {Py_tp_methods, g_session_methods},
    {Py_tp_getset, g_session_getset},
    {0, nullptr},
};

PyType_Spec g_session_spec = {
    "velkoro._velkoro.Session",
    static_cast<int>(sizeof(SessionObject)),
    0,
    // Made only by Database.session; calling the class raises TypeError.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_session_slots,
};

// Sets `key` of `dict` to an int of `value`; false with the exception pending.
bool set_u64(PyObject* dict, const char* key, std::uint64_t value) {
  // PyDict_SetItemString does not take over the reference, so the PyRef releases this program's
  // reference on every path.
  PyRef number(PyLong_FromUnsignedLongLong(value));
  return number && PyDict_SetItemString(dict, key, number.get()) == 0;
}

}  // namespace

std::uint64_t whole_milliseconds(const core::Duration& duration) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Nanoseconds are cut down to whole milliseconds. For example, 2 seconds and 1'500'000
  // nanoseconds give extra = 1 and a result of 2001.
  const std::uint64_t extra = duration.nanos / 1'000'000u;
  // This is the exact overflow test for seconds * 1000 + extra. Any duration too large for that
  // sum saturates to the maximum value instead of wrapping around.
  if (duration.seconds > (kMax - extra) / 1000u) return kMax;
  return duration.seconds * 1000u + extra;
}

PyObject* session_status_to_dict(const embedded::SessionStatus& status) {
  // On any failure the PyRef drops the partial dict; on success, ownership passes to the caller at
  // the end.
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  if (!set_u64(dict.get(), "shards", status.shards) ||
      !set_u64(dict.get(), "max_blocking_workers", status.max_blocking_workers) ||
      !set_u64(dict.get(), "connections_per_shard", status.connections_per_shard) ||
      !set_u64(dict.get(), "queue_capacity_per_shard", status.queue_capacity_per_shard) ||
      !set_u64(dict.get(), "max_result_rows", status.max_result_rows) ||
      !set_u64(dict.get(), "max_result_bytes", status.max_result_bytes)) {
    return nullptr;
  }
  // A missing request timeout appears in the dict as None under the same key, so the key is always
  // present.
  if (status.request_timeout) {
    if (!set_u64(dict.get(), "request_timeout_ms", whole_milliseconds(*status.request_timeout))) return nullptr;
  } else if (PyDict_SetItemString(dict.get(), "request_timeout_ms", Py_None) != 0) {
    return nullptr;
  }
  if (!set_u64(dict.get(), "shutdown_grace_ms", whole_milliseconds(status.shutdown_grace))) return nullptr;
  return dict.release();
}

PyObject* session_class() {
  // If creation fails, the cell stays null with the error pending, and the next call tries again.
  if (g_session_class == nullptr) g_session_class = PyType_FromSpec(&g_session_spec);  // kept for the process
  return g_session_class;
}

PyObject* new_session_object(SharedSessionHandle handle) {
  PyObject* cls = session_class();
  if (cls == nullptr) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  PyObject* self = alloc_instance(type);
  // If allocation fails, the handle parameter is dropped when the function returns, and no object
  // holds it.
  if (self == nullptr) return nullptr;
  // The handle is built in place in the raw instance memory; session_dealloc destroys it.
  new (&reinterpret_cast<SessionObject*>(self)->handle) SharedSessionHandle(std::move(handle));
  return self;
}

}  // namespace velkoro::python
