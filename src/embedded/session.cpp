/*
 * Creates sessions with ids unique across the process and carries out the operations on their
 * guarded state. Statement operations go through lock_session, which checks the session's engine
 * before any wait and then races the lock wait against the operation's interruption through
 * LockSession::poll. The five session operations instead block on the same lock through
 * hold_session and race nothing. Every read or change of the routing key, the closed flag and the
 * statement registry happens while the lock guard is held.
 */
#include "embedded/session.h"

#include <utility>

#include "core/worker.h"
#include "embedded/engine.h"

namespace velkoro::embedded {

namespace {

// Session ids are unique across every database of the process.
IdCounter g_session_ids;

// The session lock of one of the five session operations: waited for without any race.
SessionLock hold_session(const EmbeddedSession& session) { return platform::block_on(session.session->state->lock()); }

}  // namespace

// The id is stored both in the record and in the registry inside the state, so code holding only
// the guard can still read it. The Session is built mutable and becomes a shared const record on
// return.
SharedSession new_session(std::uint64_t engine_id, const core::SessionLimits& limits) {
  const std::uint64_t id = g_session_ids.next();
  SessionState state;
  state.statements.session_id = id;
  state.statements.limits = limits;
  auto session = std::make_shared<Session>();
  session->state = SessionMutex::create(std::move(state));
  session->id = id;
  session->engine_id = engine_id;
  return session;
}

EmbeddedSession open_session(const EmbeddedDatabase& database) {
  return EmbeddedSession{
      .path = database.path,
      .engine = database.engine,
      .runtime_mode = database.runtime_mode,
      .native_documents = database.native_documents,
      .session = new_session(database.engine->engine_id, database.engine->engine_config.session_limits()),
  };
}

Result<void> check_session_open(const SessionState& state) {
  if (state.closed) return fail(ErrorKind::FailedPrecondition, "the session is closed");
  return {};
}

Result<std::string> require_routing_key(const SessionState& state) {
  if (!state.routing_key) return fail(ErrorKind::InvalidArgument, "the session has no routing key");
  return *state.routing_key;
}

void clear_session_statements(SessionStatements& statements) {
  statements.prepared_statements.clear();
  statements.portals.clear();
  statements.retained_bound_value_bytes = 0;
}

std::optional<Result<SessionLock>> LockSession::poll(platform::Waiter& waiter) {
  std::optional<SessionLock> held = lock_.poll(waiter);
  if (!held) return std::nullopt;
  // held is the guard. Releasing it before returning the error keeps a failed lock on a closed
  // session from leaving the lock taken.
  if (Result<void> open = check_session_open(**held); !open) {
    held->release();
    return Result<SessionLock>(std::unexpected(std::move(open.error())));
  }
  return Result<SessionLock>(std::move(*held));
}

Result<SessionLock> lock_session(core::OperationContext& context, const Engine& engine, const Session& session) {
  // Compared before anything waits, so a session of another engine is refused even while its lock
  // is held elsewhere.
  if (session.engine_id != engine.engine_id) {
    return fail(ErrorKind::FailedPrecondition, "the session belongs to a different engine");
  }
  // LockSession is neither copyable nor movable, so the step stays on this frame while
  // run_controlled drives it.
  LockSession step(session);
  return core::run_controlled(context, step);
}

std::optional<std::string> get_routing_key(const EmbeddedSession& session) {
  // No closed check is needed here, because close_session resets the key, so a closed session
  // yields none.
  SessionLock lock = hold_session(session);
  return lock->routing_key;
}

Result<void> set_session_routing_key(const EmbeddedSession& session, std::string key) {
  SessionLock lock = hold_session(session);
  // The check comes before the change, so a closed session keeps its state untouched.
  if (Result<void> open = check_session_open(*lock); !open) return open;
  lock->routing_key = std::move(key);
  return {};
}

Result<void> clear_session_routing_key(const EmbeddedSession& session) {
  SessionLock lock = hold_session(session);
  if (Result<void> open = check_session_open(*lock); !open) return open;
  lock->routing_key.reset();
  return {};
}

bool get_session_state(const EmbeddedSession& session) {
  SessionLock lock = hold_session(session);
  return lock->closed;
}

void close_session(const EmbeddedSession& session) {
  // Taking the lock makes close wait for a running statement of the same session. The steps below
  // are unconditional, so a second close repeats them and still succeeds.
  SessionLock lock = hold_session(session);
  lock->closed = true;
  lock->routing_key.reset();
  clear_session_statements(lock->statements);
}

}  // namespace velkoro::embedded
