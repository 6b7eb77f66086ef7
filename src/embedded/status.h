// Session status: the capacity and limits under which a session's database runs. It runs no SQL
// and starts no blocking job, but passes the same admissions as a statement (lifecycle lease,
// schema admission, session lock), so it answers only while the engine runs, the schema gate is
// open and the session is open.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.h"
#include "core/config.h"
#include "embedded/engine.h"
#include "embedded/session.h"

namespace velkoro::embedded {

// Values fixed when the database was opened; two calls on an open database give equal records.
struct SessionStatus {
  std::uint16_t shards = 0;
  std::uint64_t max_blocking_workers = 0;
  std::uint64_t connections_per_shard = 0;
  std::uint64_t queue_capacity_per_shard = 0;
  std::uint64_t max_result_rows = 0;
  std::uint64_t max_result_bytes = 0;
  std::uint64_t max_prepared_statements = 0;
  std::uint64_t max_portals = 0;
  std::uint64_t max_retained_bound_value_bytes = 0;
  std::optional<core::Duration> request_timeout;  // absent when the engine has none
  core::Duration shutdown_grace;

  bool operator==(const SessionStatus&) const = default;
};

// The status of the session's database. Its only interruptions are the engine's request timeout
// and shutdown token. Fails with the refusals of admission (ShuttingDown, Cancelled,
// DeadlineExceeded), of the schema gate (Busy, FailedPrecondition, DataCorruption) and of the
// session lock ("the session belongs to a different engine", "the session is closed"); nothing
// stays held after a failure.
Result<SessionStatus> read_session_status(const EmbeddedSession& session);

}  // namespace velkoro::embedded
