// Controlled SQLite work on a pooled shard connection. While a request's SQLite call runs, the
// request can stop it: its RequestControl is armed with a callback that interrupts the
// connection, a progress hook asks the control every 1000 virtual-machine instructions whether
// the request was interrupted, and a busy handler retries lock waits only while the request is
// live and for at most 5 seconds per operation. When the work ends, on every path, the hooks go,
// the connection's ordinary 5-second busy timeout comes back and the control is disarmed; a
// connection whose request was interrupted, or whose clean-up failed, is marked broken so that
// it is closed instead of reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/types.h"
#include "core/config.h"
#include "core/control.h"
#include "platform/runtime/waiter.h"
#include "platform/sqlite/sqlite.h"
#include "sql/execution.h"

namespace velkoro::storage {

// SQLite virtual-machine instructions between two calls of the progress hook.
inline constexpr int kProgressHookPeriod = 1000;
// The busy timeout a connection has outside controlled work, restored after every operation.
inline constexpr int kRestoredBusyTimeoutMs = 5000;
// All lock waits of one controlled operation together may last this long.
inline constexpr std::chrono::seconds kBusyBudget{5};
// The statement of a shard's WAL checkpoint.
inline constexpr std::string_view kCheckpointSql = "PRAGMA main.wal_checkpoint(PASSIVE)";

// ---- The thread's controlled operation ---------------------------------------------------------

// What the busy handler measures time with. The default reads the monotonic clock and really
// sleeps; tests install their own (ScopedBusyClock) to check the back-off without waiting.
class BusyClock {
 public:
  virtual platform::Instant now() noexcept = 0;
  virtual void sleep(std::chrono::nanoseconds span) noexcept = 0;

 protected:
  // A clock is never destroyed through this interface. Non-virtual and trivial, so that the
  // system clock, which the runtime's threads use until the process ends, has no destructor to
  // run at exit.
  ~BusyClock() = default;
};

// Makes `clock` this thread's busy clock while the object lives (the previous one comes back
// afterwards). The clock must outlive the object.
class ScopedBusyClock {
 public:
  explicit ScopedBusyClock(BusyClock& clock) noexcept;
  ~ScopedBusyClock();
  ScopedBusyClock(const ScopedBusyClock&) = delete;
  ScopedBusyClock& operator=(const ScopedBusyClock&) = delete;

 private:
  BusyClock* previous_;
};

// The two regimes that run SQLite work under a request's control: the pools' controlled
// operations and the steps of a schema migration. They share every rule (slot, back-off, budget,
// hooks, the order of the steps) but each has a per-thread slot of its own, and each busy handler
// reads only its own slot, so a migration step and a pooled request never see each other's
// control, even on one thread.
enum class Regime : std::uint8_t { Pooled, MigrationStep };

// The controlled operation this thread is running: the request it works for and when it began.
struct ControlledOperation {
  core::SharedControl control;
  platform::Instant started;
};

// Fills this thread's slot of `regime` with `control` and the busy clock's now as `started`,
// releasing what it held. Called at the start of every controlled operation.
void set_regime_slot(Regime regime, core::SharedControl control);
// Empties this thread's slot of `regime` (releasing its control reference). Called at the end of
// every controlled operation, on every path.
void clear_regime_slot(Regime regime) noexcept;
// This thread's slot of `regime`, or nullptr when it is empty.
const ControlledOperation* current_regime_slot(Regime regime) noexcept;

// SQLite's busy callback for the work of `regime`. Retries (true) while this thread's slot of
// `regime` holds a request that is not interrupted and whose 5-second budget (counted from the
// slot's `started`) is not used up, sleeping the back-off (cut to the time left of the budget)
// between attempts; gives up (false, SQLite then reports busy) otherwise.
bool regime_busy_handler(Regime regime, int attempt) noexcept;

// The pools' slot: set_regime_slot, clear_regime_slot and current_regime_slot of Regime::Pooled.
inline void set_controlled_operation(core::SharedControl control) {
  set_regime_slot(Regime::Pooled, std::move(control));
}
inline void clear_controlled_operation() noexcept { clear_regime_slot(Regime::Pooled); }
inline const ControlledOperation* current_controlled_operation() noexcept {
  return current_regime_slot(Regime::Pooled);
}

// Empties the thread's slot when it goes out of scope.
class ControlledOperationScope {
 public:
  explicit ControlledOperationScope(core::SharedControl control) { set_controlled_operation(std::move(control)); }
  ~ControlledOperationScope() { clear_controlled_operation(); }
  ControlledOperationScope(const ControlledOperationScope&) = delete;
  ControlledOperationScope& operator=(const ControlledOperationScope&) = delete;
};

// The sleep before lock-wait retry `attempt` (0-based, as SQLite counts): 1 ms below 10 attempts,
// 5 ms below 20, 10 ms from then on.
std::chrono::nanoseconds busy_backoff(int attempt) noexcept;

// SQLite's busy callback for pooled work: regime_busy_handler of Regime::Pooled.
inline bool cancellable_busy_handler(int attempt) noexcept { return regime_busy_handler(Regime::Pooled, attempt); }

// SQLite's progress callback: true (abandon the statement, SQLITE_INTERRUPT) once the request
// has been interrupted, its passed deadline included.
inline bool request_progress_hook(core::RequestControl& control) noexcept { return control.is_interrupted(); }

// ---- Interrupting a connection -----------------------------------------------------------------

// The part of a connection that other threads may touch: its handle for sqlite3_interrupt,
// behind a lock, emptied before the connection closes. So an interrupt that arrives late can
// never reach a closed connection, nor a connection that was opened again at the same address.
class InterruptHandle {
 public:
  explicit InterruptHandle(sqlite3* db) noexcept : db_(db) {}
  InterruptHandle(const InterruptHandle&) = delete;
  InterruptHandle& operator=(const InterruptHandle&) = delete;

  // Interrupts the connection's running statement; does nothing once the handle is detached.
  void interrupt() noexcept;
  // Forgets the connection; every later interrupt does nothing. Called before it closes.
  void detach() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    db_ = nullptr;
  }

 private:
  std::mutex mutex_;
  sqlite3* db_;  // guarded by mutex_; null once detached
};

// The interrupt callback of a controlled operation: interrupts the connection behind `handle`,
// from whichever thread records the interruption.
inline void interrupt_connection(InterruptHandle& handle) noexcept { handle.interrupt(); }

// What a regime run works on: the SQLite connection, the regime whose slot its busy handler
// reads, the callback that arms a control with an interrupt of the connection, and the place
// where the installed progress hook keeps its own reference to its control.
struct RegimeConnection {
  platform::Connection& connection;
  Regime regime;
  const core::SharedInterruptCallback& interrupt_callback;
  core::SharedControl& hook_control;
};

// One SQLite connection on which controlled operations run: the connection, its interrupt
// handle, the interrupt callback built once around that handle (arming a control then costs a
// reference, not an allocation) and the control reference that an installed progress hook
// reads. Move-only; closing detaches the interrupt handle before the connection closes.
class ControlledConnection {
 public:
  explicit ControlledConnection(platform::Connection connection);
  ControlledConnection(ControlledConnection&&) noexcept = default;
  ControlledConnection& operator=(ControlledConnection&& other) noexcept {
    if (this != &other) {
      close();
      connection_ = std::move(other.connection_);
      interrupt_ = std::move(other.interrupt_);
      interrupt_callback_ = std::move(other.interrupt_callback_);
      hook_control_ = std::move(other.hook_control_);
    }
    return *this;
  }
  ControlledConnection(const ControlledConnection&) = delete;
  ControlledConnection& operator=(const ControlledConnection&) = delete;
  ~ControlledConnection() { close(); }

  platform::Connection& connection() noexcept { return connection_; }
  sqlite3* handle() const noexcept { return connection_.handle(); }
  bool is_open() const noexcept { return connection_.handle() != nullptr; }
  // The callback that arms a control: interrupt_connection of this connection's handle.
  const core::SharedInterruptCallback& interrupt_callback() const noexcept { return interrupt_callback_; }
  // This connection as the pooled regime works on it.
  RegimeConnection regime() noexcept {
    return RegimeConnection{connection_, Regime::Pooled, interrupt_callback_, hook_control_};
  }

  // Removes the progress hook and releases its control reference.
  platform::SqliteResult<void> remove_progress_hook() noexcept;
  // Sets the busy timeout to kRestoredBusyTimeoutMs, which also removes a busy handler.
  platform::SqliteResult<void> restore_busy_timeout() noexcept;

  // Gives the SQLite connection up, still open, with no hooks of ours; the interrupt handle is
  // detached first, so interrupts armed through this object no longer reach it.
  platform::Connection release() noexcept;

  // Detaches the interrupt handle, then closes the connection (a close SQLite refuses is
  // deferred until its statements are finalized). Closing a closed connection does nothing.
  void close() noexcept;

 private:
  platform::Connection connection_;
  std::shared_ptr<InterruptHandle> interrupt_;
  core::SharedInterruptCallback interrupt_callback_;
  core::SharedControl hook_control_;  // the installed progress hook's control, if any
};

// ---- The controlled regime ---------------------------------------------------------------------

// What a controlled run works on: the connection and the two marks of the record that holds it
// (the armed control and the broken flag of a checked-out connection).
struct ControlledTarget {
  ControlledConnection& connection;
  std::optional<core::SharedControl>& armed;
  bool& broken;
};

// The messages of a regime's own failures. Each such error takes the kind of the mapped SQLite
// error and carries it as its source; an empty message reports the mapped error unchanged.
struct RegimeMessages {
  std::string_view busy_handler_install;
  std::string_view progress_hook_install;
  std::string_view progress_hook_removal;
  std::string_view busy_timeout_restore;
};

// The messages of the pools' controlled runs.
inline constexpr RegimeMessages kControlledRunMessages{
    .busy_handler_install = "failed to install the SQLite cancellable busy handler",
    .progress_hook_install = "failed to install the SQLite request progress hook",
    .progress_hook_removal = "failed to remove the SQLite request progress hook",
    .busy_timeout_restore = "failed to restore the SQLite busy timeout",
};

namespace controlled_detail {

// The hooks of a regime on its connection. The busy handler is the regime's own
// (regime_busy_handler of its slot); the progress hook asks the control every
// kProgressHookPeriod instructions and keeps its own reference to it in `hook_control` until it
// is removed; restoring the busy timeout (kRestoredBusyTimeoutMs) also removes a busy handler.
platform::SqliteResult<void> install_busy_handler(RegimeConnection target) noexcept;
platform::SqliteResult<void> install_progress_hook(RegimeConnection target, core::SharedControl control) noexcept;
platform::SqliteResult<void> remove_progress_hook(RegimeConnection target) noexcept;
platform::SqliteResult<void> restore_busy_timeout(platform::Connection& connection) noexcept;

// Why a regime run did not start: the error to report, and whether a hook call failed on the
// way (a pooled connection is then not reused).
struct Refusal {
  EngineError error;
  bool hook_failed = false;
};

// The start of a regime run, up to the armed state: slot set, busy handler, progress hook,
// control armed with the connection's interrupt callback. A refusal means that nothing may run;
// what was done has then been undone, the slot emptied included. The three ways in are the
// failures of the two installs (with their messages) and a control that was already
// interrupted (interrupted_error of it).
std::optional<Refusal> enter_regime(RegimeConnection target, const core::SharedControl& control,
                                    const RegimeMessages& messages);

// What leaving a regime run found.
struct RegimeExit {
  std::optional<EngineError> hook_removal_failure;  // with the removal message
  std::optional<EngineError> busy_restore_failure;  // with the restore message
  std::optional<core::InterruptReason> outcome;     // the interruption read while disarming
  bool hook_failed() const noexcept { return hook_removal_failure.has_value() || busy_restore_failure.has_value(); }
  // The error a successful run reports instead of its value: the removal failure first.
  std::optional<EngineError> cleanup_failure() && {
    if (hook_removal_failure) return std::move(hook_removal_failure);
    return std::move(busy_restore_failure);
  }
};

// The end of a regime run that entered: progress hook removed, busy timeout restored (which
// removes the busy handler), control disarmed, slot emptied. The hooks go before the control is
// disarmed, so the control is never armed while the connection lacks its progress hook.
RegimeExit leave_regime(RegimeConnection target, core::RequestControl& control,
                        const RegimeMessages& messages) noexcept;

// The start of a pooled controlled run: enter_regime with the controlled run's messages, then
// the control stored in `armed`. A refusal marks the connection broken when a hook call failed.
std::optional<EngineError> begin(ControlledTarget target, const core::SharedControl& control);

// The end of a pooled controlled run that began: control taken out of `armed`, then
// leave_regime; `broken` set for a recorded interruption or a failed clean-up step. Returns the
// error that a successful operation must report instead of its value (a failed clean-up step),
// or nullopt.
std::optional<EngineError> disarm_controlled_operation(ControlledTarget target) noexcept;

// Empties the thread's pooled slot unless dismissed: the clean-up of an operation that ends with
// an exception (the armed control then stays in the record, for return_connection to undo).
class SlotGuard {
 public:
  SlotGuard() = default;
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() {
    if (active_) clear_controlled_operation();
  }
  void dismiss() noexcept { active_ = false; }

 private:
  bool active_ = true;
};

}  // namespace controlled_detail

// Runs `operation` (called with the Connection, returning a Result) under the controlled
// regime of `control` on `target`. An operation that failed reports its own error (clean-up
// errors are dropped); a successful one its value unless a clean-up step failed. A value
// computed before an interruption took effect is returned as a value; the connection is still
// marked broken.
template <class Operation>
auto run_controlled_operation(ControlledTarget target, const core::SharedControl& control, Operation&& operation)
    -> decltype(operation(target.connection.connection())) {
  using Out = decltype(operation(target.connection.connection()));
  if (std::optional<EngineError> refused = controlled_detail::begin(target, control)) {
    return Out(std::unexpected(std::move(*refused)));
  }
  controlled_detail::SlotGuard slot;
  Out result = operation(target.connection.connection());
  slot.dismiss();
  std::optional<EngineError> cleanup = controlled_detail::disarm_controlled_operation(target);
  if (result.has_value() && cleanup) return Out(std::unexpected(std::move(*cleanup)));
  return result;
}

// ---- The four controlled runs ------------------------------------------------------------------

class CheckedOutConnection;

// The three integers of SQLite's checkpoint row: busy (non-zero when a writer blocked part of
// the checkpoint), WAL frames and checkpointed frames (-1 each when not known).
struct CheckpointRow {
  std::int64_t busy = 0;
  std::int64_t log = 0;
  std::int64_t checkpointed = 0;
  bool operator==(const CheckpointRow&) const = default;
};

// The next three run the application's SQL, compiled as client SQL (ClientSqlScope): a
// transaction or savepoint statement (BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT, RELEASE) is
// refused before anything runs, with Unsupported "schema and session statements require a
// dedicated engine operation".

// execute_sql of `sql` with `params` as a controlled operation; the rows it changed.
Result<std::uint64_t> run_controlled_statement(CheckedOutConnection& connection, const core::SharedControl& control,
                                               std::string_view sql, std::span<const SqlValue> params);

// query_sql of `sql` with `params` under `limits` as a controlled operation.
Result<ResultSet> run_controlled_query(CheckedOutConnection& connection, const core::SharedControl& control,
                                       std::string_view sql, std::span<const SqlValue> params,
                                       core::ResultLimits limits);

// One shard's part of a scatter read (query_scatter_shard) as a controlled operation; this
// shard's rows, charged to the shared accumulator.
Result<ResultSet> run_controlled_request(CheckedOutConnection& connection, const core::SharedControl& control,
                                         std::string_view sql, std::span<const SqlValue> params,
                                         const sql::ScatterAccumulator& accumulator);

// The shard's passive WAL checkpoint as a controlled operation: the checkpoint row, read by
// read_checkpoint_row. Failures of the pragma are mapped as the system's own SQL (Internal
// rather than a client kind). The engine turns the row into its per-shard report.
Result<CheckpointRow> run_controlled_checkpoint(CheckedOutConnection& connection, const core::SharedControl& control);

// Steps the prepared checkpoint statement once and reads columns 0 to 2 as 64-bit integers. No
// row is the access layer's "Query returned no rows"; any other step failure is returned as is.
platform::SqliteResult<CheckpointRow> read_checkpoint_row(platform::Statement& statement);

}  // namespace velkoro::storage
