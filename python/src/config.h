// The classes Config and CancellationToken, and how the arguments that configure a database or a
// single call become the engine's configuration and request options.
#pragma once

#include "error.h"

#include <cstdint>
#include <optional>

#include "core/config.h"
#include "core/control.h"

namespace velkoro::python {

// The ten settings of a Config object, in the order of its constructor's keywords.
struct ConfigValues {
  std::uint16_t shards = 4;
  std::uint64_t connections_per_shard = 4;
  std::uint64_t queue_capacity_per_shard = 32;
  std::uint64_t max_result_rows = 10000;
  std::uint64_t max_result_bytes = 16777216;
  std::uint64_t max_prepared_statements_per_session = 128;
  std::uint64_t max_portals_per_session = 128;
  std::uint64_t max_retained_bound_value_bytes = 16777216;
  std::uint64_t request_timeout_ms = 30000;  // 0: no engine-wide request timeout
  std::uint64_t shutdown_grace_ms = 30000;
  bool operator==(const ConfigValues&) const = default;
};

// The engine's configuration with the shard count validated beside it.
struct ValidatedConfig {
  core::EngineConfig config;
  std::uint16_t shards;
};

// The engine configuration of `values`, checked in the order result limits, session limits,
// pool sizes, request timeout, shutdown grace, shard count; the first failure (InvalidArgument
// with the engine's message) is returned.
Result<ValidatedConfig> validate_config(const ConfigValues& values);

// `values` when validate_config accepts them; otherwise nullopt with the error pending as
// InvalidArgumentError.
std::optional<ConfigValues> build_config(const ConfigValues& values);

// The settings of `Database(path, shards=..., config=...)` and `open(...)`: both given is
// InvalidArgumentError "pass either shards or config to open a database, not both"; shards alone
// replaces the default shard count and is validated; config alone or neither (the defaults) is
// taken as it is. nullopt with the exception pending on failure.
std::optional<ConfigValues> resolve_open_config(std::optional<std::uint16_t> shards,
                                                std::optional<ConfigValues> config);

// Reads the optional argument `shards` (nullptr or None: not given) as 0 to 65535. -1 with the
// interpreter's error pending, noted "while processing 'shards'".
int read_shards_argument(PyObject* value, std::optional<std::uint16_t>& out);

// Reads the optional argument `config` (nullptr or None: not given), which must be a Config.
// -1 with a TypeError pending, noted "while processing 'config'".
int read_config_argument(PyObject* value, std::optional<ConfigValues>& out);

// Reads the keyword `timeout_ms` of a SQL-running call (nullptr or None: no per-call deadline) as
// 0 to 2^64-1 milliseconds. -1 with the interpreter's error pending, noted.
int read_timeout_ms_argument(PyObject* value, std::optional<std::uint64_t>& out);

// Reads the keyword `cancellation` (nullptr or None: none), which must be a CancellationToken;
// `out` then shares its engine token. -1 with a TypeError pending, noted.
int read_cancellation_argument(PyObject* value, core::SharedToken& out);

// The request options of one call: no result-limit override; the given token (shared) or a fresh
// one; a deadline timeout_ms from now when given. A zero timeout or one the monotonic clock
// cannot represent is InvalidArgumentError; nullopt with the exception pending then. Called just
// before the interpreter lock is released.
std::optional<core::RequestOptions> build_request_options(std::optional<std::uint64_t> timeout_ms,
                                                          core::SharedToken cancellation);

// The classes (borrowed references, created once per process on first use), or nullptr with the
// exception pending.
PyObject* config_class();
PyObject* cancellation_token_class();

// The values of a Config object; nullptr when `object` is not one.
const ConfigValues* config_values_of(PyObject* object);

// The engine token of a CancellationToken object; nullptr when `object` is not one.
core::SharedToken cancellation_token_of(PyObject* object);

}  // namespace velkoro::python
