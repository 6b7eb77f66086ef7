// The native handles behind the Database and Session objects, the runtime each database owns, and
// the bridge through which every engine call runs: the owning process checked, the interpreter
// lock released, the handle's value copied under its lock, the operation driven to its end on the
// database's runtime by the calling thread, the copy released, the interpreter lock taken back.
#pragma once

#include "error.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config.h"
#include "embedded/engine.h"
#include "embedded/session.h"
#include "handle_lock.h"
#include "platform/runtime/runtime.h"

namespace velkoro::python {

using SharedRuntime = std::shared_ptr<platform::Runtime>;

// The name of every thread a database's runtime starts.
inline constexpr const char* kRuntimeThreadName = "velkoro-python";

// What the database handle's lock guards. `open` holds the engine record from a successful open
// until a close or the last reference takes it. A close moves it to `closing`, where it stays
// until the engine has stopped: a close that failed (a drain that timed out) leaves the engine
// draining with operations still running, and a later close must reach that engine again rather
// than report the database closed while its connections are still open.
struct DatabaseSlots {
  std::optional<embedded::EmbeddedDatabase> open;
  std::optional<embedded::EmbeddedDatabase> closing;
};

// The native state of one Database object. The last reference moves a still-open engine to
// draining (nothing is waited for) and then releases the runtime reference. Used only in the
// process that opened it.
struct DatabaseHandle {
  DatabaseHandle(std::string path_bytes, SharedRuntime shared_runtime, embedded::EmbeddedDatabase database,
                 ConfigValues values)
      : path(std::move(path_bytes)), runtime(std::move(shared_runtime)), engine(DatabaseSlots{std::move(database), {}}),
        config(values) {}
  DatabaseHandle(const DatabaseHandle&) = delete;
  DatabaseHandle& operator=(const DatabaseHandle&) = delete;
  ~DatabaseHandle();

  const OwningProcess owner;  // the process that opened the database
  const std::string path;  // the path as the caller gave it, in the file-system encoding
  SharedRuntime runtime;
  platform::PoisonMutex<DatabaseSlots> engine;
  const ConfigValues config;
  // Held by a close while it runs the engine's close: concurrent closes take turns, so that one
  // which waited for another can tell whether anything was left for it to close.
  std::mutex close_turn;
};

using SharedDatabaseHandle = std::shared_ptr<DatabaseHandle>;

// What the last reference to a DatabaseHandle does before its members go (its destructor calls
// it): a still-open engine is taken out of the record and moved to draining, without waiting for
// anything; a poisoned record is left alone.
void release_database_on_drop(DatabaseHandle& handle) noexcept;

// A session record. It never changes once made, so the handle and every call running on it share
// one: a call holds it to its end, whatever a concurrent close does with the handle, and passes
// it on by reference instead of copying it.
using SharedSessionRecord = std::shared_ptr<const embedded::EmbeddedSession>;

// The native state of one Session object: the session record until close takes it out (empty
// from then on). It keeps the runtime and the engine alive, not the database handle. Made in the
// process that opened the database, and used only there.
struct SessionHandle {
  SessionHandle(SharedRuntime shared_runtime, embedded::EmbeddedSession embedded)
      : runtime(std::move(shared_runtime)),
        session(std::make_shared<const embedded::EmbeddedSession>(std::move(embedded))) {}
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;

  const OwningProcess owner;
  SharedRuntime runtime;
  platform::PoisonMutex<SharedSessionRecord> session;
};

using SharedSessionHandle = std::shared_ptr<SessionHandle>;

// A new runtime for one database: threads named "velkoro-python", the default caps. Fails with
// InternalFailure carrying the runtime's own error text.
BindingResult<SharedRuntime> build_runtime();

// Validates `config`, builds the runtime and opens `path` on it, blocking the calling thread
// (which must not hold the interpreter lock). A failed open shuts the runtime down (its threads
// are joined) before the error returns, so nothing of the attempt remains.
BindingResult<SharedDatabaseHandle> build_database_handle(std::string path, const ConfigValues& config);

// Every function below that takes a handle fails with ForeignProcess outside the process that
// opened the database, before it touches the handle's lock or the engine.

// A copy of the open engine record: HandleClosed "database" once a close took it; the poisoned
// lock's InternalFailure.
BindingResult<embedded::EmbeddedDatabase> lock_database_handle(DatabaseHandle& handle);

// The session record, shared: HandleClosed "session" once closed; the poisoned lock's failure.
BindingResult<SharedSessionRecord> lock_session_handle(SessionHandle& handle);

// The engine state that Database.state reports: the open engine's state, the state of an engine
// whose close has not finished yet ("draining"), "stopped" once the engine stopped. The handle
// lock is held while the lifecycle is read.
BindingResult<EngineState> database_handle_state(DatabaseHandle& handle);

// True once a close took the record (new work sees the database closed).
BindingResult<bool> database_handle_closed(DatabaseHandle& handle);

// Database.close: moves the open record to the closing slot and runs the engine's close on
// whatever record the closing slot holds, one close at a time. AlreadyClosed when the slot is
// empty or its engine has stopped, also for a close that waited for a concurrent one which
// stopped the engine: only the call that stopped it reports the engine's outcome. After a
// success the slot is emptied; after a failure it keeps the record so that a later close (or
// one that was waiting) reaches the same engine. Blocks; needs a current runtime.
BindingResult<core::CloseOutcome> close_database_handle(DatabaseHandle& handle);

// Database.session: a new session of the database, with `routing_key` set when given (a failure
// to set it discards the session). Blocks; needs a current runtime.
BindingResult<SharedSessionHandle> open_session_handle(DatabaseHandle& handle, std::optional<std::string> routing_key);

// Session.close: takes the record out (the handle is empty from then on, whatever happens) and
// closes the engine's session, waiting for a statement of the session that is still running.
// Closing an empty handle does nothing.
BindingResult<void> close_session_handle(SessionHandle& handle);

// Session.state: true ("closed") for an empty handle, without asking the engine; otherwise the
// engine session's closed flag (waits for the session lock).
BindingResult<bool> session_handle_closed_state(SessionHandle& handle);

// None of the three bridges below is noexcept, and nothing between their PyEval_RestoreThread
// and the interpreter may be: a daemon thread that comes back while the interpreter finalizes is
// ended there by the interpreter (pthread_exit), whose forced unwind must pass through every frame
// up to the thread's start. A noexcept frame on that path would end the whole process instead.

// Runs `body` (returning a BindingResult) on `runtime` with the interpreter lock released: the
// calling thread enters the runtime and drives the operation itself. A C++ exception escaping the
// body becomes NativeFault; the interpreter lock is taken back in every case. Outside the process
// of `owner` (the handle's), ForeignProcess at once: the interpreter lock is kept and neither the
// runtime nor the body is touched. Requires the interpreter lock; the body must not touch Python
// objects.
template <class Body>
auto run_in_bridge(const OwningProcess& owner, const SharedRuntime& runtime, Body&& body) -> decltype(body()) {
  if (BindingResult<void> owned = require_owning_process(owner); !owned) {
    return std::unexpected(std::move(owned.error()));
  }
  PyThreadState* saved = PyEval_SaveThread();
  auto result = run_native([&]() -> decltype(body()) {
    platform::Runtime::EnterGuard entered = runtime->enter();
    return std::forward<Body>(body)();
  });
  PyEval_RestoreThread(saved);
  return result;
}

// Runs `body` with the interpreter lock released but outside any runtime (opening, which builds
// its runtime inside the body). Faults become NativeFault; the lock is always taken back.
template <class Body>
auto run_without_interpreter(Body&& body) -> decltype(body()) {
  PyThreadState* saved = PyEval_SaveThread();
  auto result = run_native(std::forward<Body>(body));
  PyEval_RestoreThread(saved);
  return result;
}

// Keeps `state` referenced until the process ends and never releases it: what a forked child does
// with native state made in its parent once the Python object holding it goes (at a collection or
// at interpreter exit). Releasing it there would run the engine's drop on the parent's files and
// memory: closing SQLite connections to files the parent still uses (a close takes locks on them,
// and the last one checkpoints the WAL and removes its files once it can), taking locks that a
// parent thread may have held at the fork, stopping a runtime whose threads the child does not
// have. Requires the interpreter lock, which serialises the callers.
void abandon_inherited_state(std::shared_ptr<const void> state) noexcept;

// Drops `handle` with the interpreter lock released: its last reference may stop a runtime, which
// joins threads that never need the interpreter, and other Python threads run meanwhile. In a
// process other than the handle's owner the handle is abandoned instead (abandon_inherited_state).
// Requires the interpreter lock.
template <class Handle>
void release_without_interpreter(std::shared_ptr<Handle>& handle) {
  if (handle == nullptr) return;
  if (!handle->owner.is_current()) {
    abandon_inherited_state(std::move(handle));
    return;
  }
  PyThreadState* saved = PyEval_SaveThread();
  handle.reset();
  PyEval_RestoreThread(saved);
}

// The Python text of an engine state: "running", "draining" or "stopped".
const char* engine_state_text(EngineState state) noexcept;

}  // namespace velkoro::python
