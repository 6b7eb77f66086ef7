/*
 * Defines the Python classes Config and CancellationToken as heap types built from specs, plus the
 * helpers that read the arguments of open and request calls. Config(...) reads its keywords into
 * ConfigValues and checks them through build_config and validate_config; only then does it
 * allocate the instance, and all its members are read-only. Each class object is created on first
 * use and cached in a process-wide cell. config_values_of and cancellation_token_of recognise
 * instances by exact type against those cells. The read_*_argument helpers return 0 or -1 and
 * treat a missing or None argument as absent.
 */
#include "config.h"

#include <structmember.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "argument.h"
#include "py_ref.h"

namespace velkoro::python {

namespace {

// The Python header is followed by ConfigValues stored inline. The member offsets in
// g_config_members are computed from this layout.
struct ConfigObject {
  PyObject_HEAD
  ConfigValues values;
};

struct TokenObject {
  PyObject_HEAD
  core::SharedToken token;  // constructed in place after allocation, destroyed in dealloc
};

// The keywords of Config(...), in the order they are read.
constexpr std::array<const char*, 10> kConfigKeywords = {
    "shards",
    "connections_per_shard",
    "queue_capacity_per_shard",
    "max_result_rows",
    "max_result_bytes",
    "max_prepared_statements_per_session",
    "max_portals_per_session",
    "max_retained_bound_value_bytes",
    "request_timeout_ms",
    "shutdown_grace_ms",
};

// Maps a keyword index to its 64-bit field, so the order must match kConfigKeywords: index 3 is
// "max_result_rows". Index 0 (shards) is 16-bit and read separately, so it gives nullptr here, as
// does any index past 9.
std::uint64_t* wide_field(ConfigValues& values, std::size_t index) {
  switch (index) {
    case 1: return &values.connections_per_shard;
    case 2: return &values.queue_capacity_per_shard;
    case 3: return &values.max_result_rows;
    case 4: return &values.max_result_bytes;
    case 5: return &values.max_prepared_statements_per_session;
    case 6: return &values.max_portals_per_session;
    case 7: return &values.max_retained_bound_value_bytes;
    case 8: return &values.request_timeout_ms;
    case 9: return &values.shutdown_grace_ms;
    default: return nullptr;
  }
}

// The process-wide class cells; the interpreter lock serialises their creation.
PyObject* g_config_class = nullptr;
PyObject* g_token_class = nullptr;

// Fails with TypeError unless `kwargs` holds only names of `allowed`.
bool check_keywords(const char* callee, PyObject* kwargs, const std::array<const char*, 10>& allowed) {
  // A null kwargs means Config() was called with no keywords, which is allowed.
  if (kwargs == nullptr) return true;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Each key is compared against all ten names. A non-str key can never match, so it is reported
  // as unexpected; %S shows it through str().
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    bool known = false;
    if (PyUnicode_Check(key)) {
      for (const char* name : allowed) {
        if (PyUnicode_CompareWithASCIIString(key, name) == 0) known = true;
      }
    }
    if (!known) {
      // For example, Config(shard=4) raises "Config() got an unexpected keyword argument 'shard'".
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", callee, key);
      return false;
    }
  }
  return true;
}

// The ten values of Config(**kwargs), read in keyword order; nullopt with the first failure.
std::optional<ConfigValues> read_config_keywords(PyObject* kwargs) {
  ConfigValues values;
  // With no keywords the defaults are returned. Whether they are acceptable is decided later by
  // build_config.
  if (kwargs == nullptr) return values;
  for (std::size_t i = 0; i < kConfigKeywords.size(); ++i) {
    // A keyword that is absent leaves that field at its default.
    PyObject* given = PyDict_GetItemString(kwargs, kConfigKeywords[i]);  // borrowed
    if (given == nullptr) continue;
    // shards is the only 16-bit field, so shards=70000 fails with OverflowError noted 'shards'.
    if (i == 0) {
      std::optional<std::uint16_t> shards = read_u16_argument(given, kConfigKeywords[i]);
      if (!shards) return std::nullopt;
      values.shards = *shards;
    } else {
      std::optional<std::uint64_t> value = read_u64_argument(given, kConfigKeywords[i]);
      if (!value) return std::nullopt;
      *wide_field(values, i) = *value;
    }
  }
  return values;
}

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return catch_native([&]() -> PyObject* {
    // Unknown keyword names are checked before any value is read, so a misspelled name is reported
    // ahead of a bad value.
    if (PyTuple_Size(args) != 0) {
      PyErr_SetString(PyExc_TypeError, "Config() takes no positional arguments");
      return nullptr;
    }
    if (!check_keywords("Config", kwargs, kConfigKeywords)) return nullptr;
    std::optional<ConfigValues> read = read_config_keywords(kwargs);
    if (!read) return nullptr;
    // build_config raises the engine's error for a rejected combination and otherwise returns the
    // values unchanged. Allocation comes only after this, so a failing Config(...) allocates
    // nothing.
    std::optional<ConfigValues> values = build_config(*read);
    if (!values) return nullptr;
    PyObject* self = alloc_instance(type);
    if (self == nullptr) return nullptr;
    reinterpret_cast<ConfigObject*>(self)->values = *values;
    return self;
  });
}

PyObject* config_repr(PyObject* self) {
  const ConfigValues& values = reinterpret_cast<ConfigObject*>(self)->values;
  // The repr shows only three of the ten fields.
  std::string text = "Config(shards=" + std::to_string(values.shards) +
                     ", connections_per_shard=" + std::to_string(values.connections_per_shard) +
                     ", queue_capacity_per_shard=" + std::to_string(values.queue_capacity_per_shard) + ")";
  return str_from_utf8(text);
}

// PyMemberDef offsets count from the start of the object, so a field's offset inside ConfigValues
// is added to the offset of `values`.
constexpr Py_ssize_t field_offset(std::size_t value_offset) {
  return static_cast<Py_ssize_t>(offsetof(ConfigObject, values) + value_offset);
}

// T_USHORT matches the 16-bit shards and T_ULONGLONG the 64-bit fields. READONLY means Python code
// cannot change a Config after construction. The all-zero entry ends the table.
PyMemberDef g_config_members[] = {
    {"shards", T_USHORT, field_offset(offsetof(ConfigValues, shards)), READONLY, nullptr},
    {"connections_per_shard", T_ULONGLONG, field_offset(offsetof(ConfigValues, connections_per_shard)),
     READONLY, nullptr},
    {"queue_capacity_per_shard", T_ULONGLONG,
     field_offset(offsetof(ConfigValues, queue_capacity_per_shard)), READONLY, nullptr},
    {"max_result_rows", T_ULONGLONG, field_offset(offsetof(ConfigValues, max_result_rows)), READONLY, nullptr},
    {"max_result_bytes", T_ULONGLONG, field_offset(offsetof(ConfigValues, max_result_bytes)), READONLY,
     nullptr},
    {"max_prepared_statements_per_session", T_ULONGLONG,
     field_offset(offsetof(ConfigValues, max_prepared_statements_per_session)), READONLY, nullptr},
    {"max_portals_per_session", T_ULONGLONG, field_offset(offsetof(ConfigValues, max_portals_per_session)),
     READONLY, nullptr},
    {"max_retained_bound_value_bytes", T_ULONGLONG,
     field_offset(offsetof(ConfigValues, max_retained_bound_value_bytes)), READONLY, nullptr},
    {"request_timeout_ms", T_ULONGLONG, field_offset(offsetof(ConfigValues, request_timeout_ms)), READONLY,
     nullptr},
    {"shutdown_grace_ms", T_ULONGLONG, field_offset(offsetof(ConfigValues, shutdown_grace_ms)), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The signature line ended by "--" and a blank line is the docstring form from which the
// interpreter derives __text_signature__.
char g_config_doc[] =
    "Config(*, shards=..., connections_per_shard=..., queue_capacity_per_shard=..., "
    "max_result_rows=..., max_result_bytes=..., max_prepared_statements_per_session=..., "
    "max_portals_per_session=..., max_retained_bound_value_bytes=..., request_timeout_ms=..., "
    "shutdown_grace_ms=...)\n--\n\n";

// Dealloc goes straight to free_instance, which runs no destructor on `values`.
PyType_Slot g_config_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&free_instance)},
    {Py_tp_repr, reinterpret_cast<void*>(&config_repr)},
    {Py_tp_members, g_config_members},
    {Py_tp_doc, g_config_doc},
    {0, nullptr},
};

PyType_Spec g_config_spec = {
    "velkoro._velkoro.Config",
    static_cast<int>(sizeof(ConfigObject)),
    0,
    Py_TPFLAGS_DEFAULT,  // no Py_TPFLAGS_BASETYPE: the class refuses subclasses
    g_config_slots,
};

// The token is created before allocation, so if creating it throws, no instance has been
// allocated; catch_native turns the exception into a Python error.
PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return catch_native([&]() -> PyObject* {
    if (PyTuple_Size(args) != 0 || (kwargs != nullptr && PyDict_Size(kwargs) != 0)) {
      PyErr_SetString(PyExc_TypeError, "CancellationToken() takes no arguments");
      return nullptr;
    }
    core::SharedToken token = core::new_cancellation_token();
    PyObject* self = alloc_instance(type);
    if (self == nullptr) return nullptr;
    // tp_alloc returns zeroed memory rather than a constructed SharedToken, so the token is built
    // in place here. token_dealloc is its only destruction.
    new (&reinterpret_cast<TokenObject*>(self)->token) core::SharedToken(std::move(token));
    return self;
  });
}

void token_dealloc(PyObject* self) {
  // The member is destroyed while its memory still exists; free_instance must come after this
  // line.
  std::destroy_at(&reinterpret_cast<TokenObject*>(self)->token);
  free_instance(self);
}

PyObject* token_cancel(PyObject* self, PyObject*) {
  // Returns whatever cancel() reports, as True or False.
  return PyBool_FromLong(reinterpret_cast<TokenObject*>(self)->token->cancel() ? 1 : 0);
}

// Getter of the read-only property `cancelled`; the table gives it no setter.
PyObject* token_cancelled(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<TokenObject*>(self)->token->cancelled() ? 1 : 0);
}

PyObject* token_repr(PyObject* self) {
  bool cancelled = reinterpret_cast<TokenObject*>(self)->token->cancelled();
  return PyUnicode_FromString(cancelled ? "CancellationToken(cancelled=true)"
                                        : "CancellationToken(cancelled=false)");
}

PyMethodDef g_token_methods[] = {
    {"cancel", &token_cancel, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_token_getset[] = {
    {"cancelled", &token_cancelled, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

char g_token_doc[] = "CancellationToken()\n--\n\n";

PyType_Slot g_token_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&token_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&token_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&token_repr)},
    {Py_tp_methods, g_token_methods},
    {Py_tp_getset, g_token_getset},
    {Py_tp_doc, g_token_doc},
    {0, nullptr},
};

PyType_Spec g_token_spec = {
    "velkoro._velkoro.CancellationToken",
    static_cast<int>(sizeof(TokenObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    g_token_slots,
};

PyObject* class_from_spec(PyObject*& cell, PyType_Spec& spec) {
  // If creation fails, the cell stays null with the error pending, so a later call tries again.
  // The returned pointer is the cell's own reference, not a new one.
  if (cell == nullptr) cell = PyType_FromSpec(&spec);  // kept for the life of the process
  return cell;
}

}  // namespace

// Builds the engine configuration in steps: result limits, session limits, the engine config,
// request timeout, shutdown grace, and finally the shard count checked against the finished
// config. The first failing step's error is returned.
Result<ValidatedConfig> validate_config(const ConfigValues& values) {
  Result<core::ResultLimits> results = core::new_result_limits(values.max_result_rows, values.max_result_bytes);
  if (!results) return fail(std::move(results.error()));
  Result<core::SessionLimits> sessions =
      core::new_session_limits(values.max_prepared_statements_per_session, values.max_portals_per_session,
                               values.max_retained_bound_value_bytes);
  if (!sessions) return fail(std::move(sessions.error()));
  Result<core::EngineConfig> config =
      core::new_engine_config(values.connections_per_shard, values.queue_capacity_per_shard);
  if (!config) return fail(std::move(config.error()));
  config->set_result_limits(*results);
  config->set_session_limits(*sessions);
  std::optional<core::Duration> timeout;
  // A request_timeout_ms of 0 means no timeout (nullopt), while 1500 becomes 1500 ms.
  // shutdown_grace_ms is always passed on, even when it is 0.
  if (values.request_timeout_ms != 0) timeout = core::Duration::from_millis(values.request_timeout_ms);
  config = core::set_request_timeout(std::move(*config), timeout);
  if (!config) return fail(std::move(config.error()));
  config = core::set_shutdown_grace(std::move(*config), core::Duration::from_millis(values.shutdown_grace_ms));
  if (!config) return fail(std::move(config.error()));
  if (Result<void> shards = core::validate_shard_count(*config, values.shards); !shards) {
    return fail(std::move(shards.error()));
  }
  return ValidatedConfig{std::move(*config), values.shards};
}

// The validated configuration is only a check. The caller gets back the same ConfigValues it
// passed in.
std::optional<ConfigValues> build_config(const ConfigValues& values) {
  Result<ValidatedConfig> validated = validate_config(values);
  if (!validated) {
    raise_engine_error(std::move(validated.error()));
    return std::nullopt;
  }
  return values;
}

std::optional<ConfigValues> resolve_open_config(std::optional<std::uint16_t> shards,
                                                std::optional<ConfigValues> config) {
  // Both arguments at once is an error. With shards alone, the defaults with that shard count are
  // validated. A Config is returned as it is, since it passed validation when constructed. With
  // neither, the defaults are returned unvalidated.
  if (shards && config) {
    invalid_argument_error("pass either shards or config to open a database, not both");
    return std::nullopt;
  }
  if (shards) {
    ConfigValues values;
    values.shards = *shards;
    return build_config(values);
  }
  if (config) return *config;
  return ConfigValues{};
}

int read_shards_argument(PyObject* value, std::optional<std::uint16_t>& out) {
  // `out` is reset first, so it stays empty on -1 as well as for a missing or None argument.
  out.reset();
  if (value == nullptr || value == Py_None) return 0;
  out = read_u16_argument(value, "shards");
  return out ? 0 : -1;
}

int read_config_argument(PyObject* value, std::optional<ConfigValues>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return 0;
  const ConfigValues* values = config_values_of(value);
  if (values == nullptr) {
    // An error that is already pending, from failing to create the class, is kept. Otherwise a
    // wrong type becomes TypeError noted 'config'.
    if (!PyErr_Occurred()) raise_not_an_instance(value, "Config", "config");
    return -1;
  }
  out = *values;
  return 0;
}

int read_timeout_ms_argument(PyObject* value, std::optional<std::uint64_t>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return 0;
  out = read_u64_argument(value, "timeout_ms");
  return out ? 0 : -1;
}

int read_cancellation_argument(PyObject* value, core::SharedToken& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return 0;
  // Returns the instance's token by value. The same pending-error rule as for config applies
  // below.
  out = cancellation_token_of(value);
  if (out == nullptr) {
    if (!PyErr_Occurred()) raise_not_an_instance(value, "CancellationToken", "cancellation");
    return -1;
  }
  return 0;
}

std::optional<core::RequestOptions> build_request_options(std::optional<std::uint64_t> timeout_ms,
                                                          core::SharedToken cancellation) {
  core::RequestOptions options = core::new_request_options();
  // Cancellation is attached first and the timeout after it. with_timeout may refuse the duration,
  // and that refusal is raised as an engine error.
  if (cancellation != nullptr) options = core::with_cancellation(std::move(options), std::move(cancellation));
  if (!timeout_ms) return options;
  Result<core::RequestOptions> timed =
      core::with_timeout(std::move(options), core::Duration::from_millis(*timeout_ms));
  if (!timed) {
    raise_engine_error(std::move(timed.error()));
    return std::nullopt;
  }
  return std::move(*timed);
}

PyObject* config_class() { return class_from_spec(g_config_class, g_config_spec); }

PyObject* cancellation_token_class() { return class_from_spec(g_token_class, g_token_spec); }

const ConfigValues* config_values_of(PyObject* object) {
  PyObject* cls = config_class();
  // Only the exact class matches; neither spec sets Py_TPFLAGS_BASETYPE, so neither class has
  // subclasses. If the class cannot be created, the result is nullptr with that error pending.
  if (cls == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(object)) != cls) return nullptr;
  return &reinterpret_cast<ConfigObject*>(object)->values;
}

core::SharedToken cancellation_token_of(PyObject* object) {
  PyObject* cls = cancellation_token_class();
  if (cls == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(object)) != cls) return nullptr;
  return reinterpret_cast<TokenObject*>(object)->token;
}

}  // namespace velkoro::python
