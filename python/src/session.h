// The class Session: SQL of one client (writes, one-shard reads, catalog-planned reads, cursors,
// schema migrations), its routing key, status and state. Every engine call goes through the
// session's native handle and the bridge.
#pragma once

#include "error.h"

#include <cstdint>
#include <optional>

#include "embedded/status.h"
#include "handle.h"

namespace velkoro::python {

// The class (a borrowed reference, created once per process on first use), or nullptr.
PyObject* session_class();

// A new Session object holding `handle`, or nullptr with the exception pending.
PyObject* new_session_object(SharedSessionHandle handle);

// A duration in whole milliseconds: seconds × 1000 plus nanoseconds ÷ 10^6, saturating at
// 2^64 − 1.
std::uint64_t whole_milliseconds(const core::Duration& duration) noexcept;

// The dictionary of Session.status(), keys in order: "shards", "max_blocking_workers",
// "connections_per_shard", "queue_capacity_per_shard", "max_result_rows", "max_result_bytes",
// "request_timeout_ms" (None without an engine request timeout), "shutdown_grace_ms".
PyObject* session_status_to_dict(const embedded::SessionStatus& status);

}  // namespace velkoro::python
