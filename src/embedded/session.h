// Sessions: the unit of serial work of a client. A session carries its routing key and a closed
// flag behind one asynchronous lock; every statement operation of the session holds that lock
// while it runs, so the operations of one session run one at a time while different sessions
// never wait for each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "core/config.h"
#include "core/lifecycle.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/waiter.h"

namespace velkoro::embedded {

struct Engine;
struct EmbeddedDatabase;
enum class RuntimeMode : std::uint8_t;

// The session's statement registry. No operation of this system fills the two maps; they exist
// so that the session limits have something to bound and close has something to clear.
struct SessionStatements {
  std::uint64_t session_id = 0;
  core::SessionLimits limits{};
  std::uint64_t next_statement_id = 1;
  std::uint64_t next_portal_id = 1;
  std::map<std::uint64_t, std::string> prepared_statements;
  std::map<std::uint64_t, std::string> portals;
  std::uint64_t retained_bound_value_bytes = 0;
};

// Everything about a session that changes; guarded by the session lock.
struct SessionState {
  std::optional<std::string> routing_key;
  SessionStatements statements;
  bool closed = false;
};

using SessionMutex = platform::AsyncMutex<SessionState>;
// The held session lock: an owned guard that may travel into a blocking job and be released on
// the thread that ends it.
using SessionLock = SessionMutex::Guard;

// A shared record, immutable after creation; what changes lives behind `state`.
struct Session {
  std::shared_ptr<SessionMutex> state;
  std::uint64_t id = 0;
  std::uint64_t engine_id = 0;
};

using SharedSession = std::shared_ptr<const Session>;

// What open_session returns and every session operation receives.
struct EmbeddedSession {
  std::string path;
  std::shared_ptr<Engine> engine;
  RuntimeMode runtime_mode{};
  bool native_documents = false;
  SharedSession session;
};

// A process-wide id counter: starts at 1 and hands each caller the next value, never reused.
class IdCounter {
 public:
  constexpr IdCounter() noexcept = default;
  // The current value; the counter advances by 1 in the same atomic step.
  std::uint64_t next() noexcept { return value_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{1};
};

// A session of engine `engine_id`: the next session id, no routing key, an empty registry with
// `limits`, not closed. Cannot fail.
SharedSession new_session(std::uint64_t engine_id, const core::SessionLimits& limits);

// A session of `database`: copies of its path, runtime mode and native-documents flag, a second
// reference to its engine and a new session with the engine's id and session limits. Registers
// nothing in the engine; cannot fail.
EmbeddedSession open_session(const EmbeddedDatabase& database);

// FailedPrecondition "the session is closed" once close_session has run.
Result<void> check_session_open(const SessionState& state);
// The routing key, or InvalidArgument "the session has no routing key".
Result<std::string> require_routing_key(const SessionState& state);
// Empties both maps and sets the retained byte count back to 0.
void clear_session_statements(SessionStatements& statements);

// The wait for the session lock (a race step): yields the held lock, or FailedPrecondition "the
// session is closed" once the lock is held on a closed session (which is released at once).
// Abandoning the wait leaves the lock as it was. Not movable once examined.
class LockSession {
 public:
  explicit LockSession(const Session& session) : lock_(session.state->lock()) {}
  LockSession(const LockSession&) = delete;
  LockSession& operator=(const LockSession&) = delete;

  std::optional<Result<SessionLock>> poll(platform::Waiter& waiter);
  void unwatch() noexcept { lock_.unwatch(); }

 private:
  SessionMutex::Lock lock_;
};

// The session lock of a statement operation: FailedPrecondition "the session belongs to a
// different engine" before anything is waited for when `session` was made by another engine;
// then the wait for the lock, raced against the operation's interruption (an interruption that
// wins fires the control and returns its error, holding nothing); then the closed check.
Result<SessionLock> lock_session(core::OperationContext& context, const Engine& engine, const Session& session);

// The five session operations. They take no lifecycle lease and no schema admission and wait
// for the session lock without any race, so they keep working after the database is closed.

// A copy of the routing key (none on a closed session).
std::optional<std::string> get_routing_key(const EmbeddedSession& session);
// Replaces the routing key with `key` (any text, empty included); FailedPrecondition "the
// session is closed" leaves the session unchanged.
Result<void> set_session_routing_key(const EmbeddedSession& session, std::string key);
// Clears the routing key; FailedPrecondition "the session is closed".
Result<void> clear_session_routing_key(const EmbeddedSession& session);
// True once the session is closed ("closed"), false while it is open ("ready").
bool get_session_state(const EmbeddedSession& session);
// Closes the session for good: sets the flag, clears the routing key and the registry. Waits
// for a statement of the same session that holds the lock; closing again succeeds.
void close_session(const EmbeddedSession& session);

}  // namespace velkoro::embedded
