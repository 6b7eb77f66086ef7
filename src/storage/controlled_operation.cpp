/*
 * Lets a cancellable request drive SQLite work on a pooled connection. A thread-local slot records
 * the current operation's control and start time. The busy handler reads that slot to back off
 * until the operation is interrupted or its busy budget runs out, while a progress hook and an
 * interrupt callback let the control stop a running statement. controlled_detail::begin installs
 * these in order and undoes them in reverse on failure; finish removes them, restores SQLite's
 * busy timeout and empties the slot, marking the connection broken when undoing fails. The public
 * runs go through run_controlled_operation, client SQL additionally under a ClientSqlScope.
 */
#include "storage/controlled_operation.h"

#include <thread>

#include "core/route.h"
#include "platform/fault.h"
#include "platform/sqlite_error.h"
#include "storage/authorizer.h"
#include "storage/pool.h"

namespace velkoro::storage {

namespace {

// The monotonic clock and a real sleep.
class SystemBusyClock final : public BusyClock {
 public:
  platform::Instant now() noexcept override { return platform::Clock::now(); }
  // A zero or negative span returns at once without yielding the thread.
  void sleep(std::chrono::nanoseconds span) noexcept override {
    if (span.count() > 0) std::this_thread::sleep_for(span);
  }
};

// The default clock of each thread; it has no state, so one object serves all threads.
SystemBusyClock system_busy_clock;

// The thread's slot, the busy clock it measures with, and whether the busy handler is reading
// the slot right now (changing the slot then would pull the control from under it).
struct ThreadState {
  // Empty outside a controlled operation, and the busy handler then declines to wait.
  std::optional<ControlledOperation> operation;
  BusyClock* clock = &system_busy_clock;
  bool handler_reading = false;
};

// thread_local: the busy handler reads the slot of whichever thread runs the statement, so begin
// and the statement must run on the same thread, and the handler needs no user pointer.
thread_local ThreadState thread_state;

// The one SQLite callback shape for each hook.
int busy_callback(void*, int attempt) { return cancellable_busy_handler(attempt) ? 1 : 0; }
// A non-zero return makes SQLite abandon the running statement as interrupted; the pointer is the
// raw control handed over by install_progress_hook.
int progress_callback(void* control) {
  return request_progress_hook(*static_cast<core::RequestControl*>(control)) ? 1 : 0;
}

// Turns a non-OK SQLite result code into a failure, reading the message from `db`.
SqliteResult<void> check_rc(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(platform::failure_from_code(db, rc));
}

// A failure of the regime's own hook calls: the mapped error as the source of a message of ours.
EngineError hook_error(std::string_view message, SqliteFailure failure) {
  // The message is ours, but the kind comes from the mapped failure, which stays attached as the
  // source.
  EngineError mapped = platform::map_internal_sqlite_error(std::move(failure));
  const ErrorKind kind = mapped.kind();
  return storage_error(kind, message, std::move(mapped));
}

}  // namespace

// ---- The thread's controlled operation ---------------------------------------------------------

ScopedBusyClock::ScopedBusyClock(BusyClock& clock) noexcept : previous_(thread_state.clock) {
  thread_state.clock = &clock;
}

ScopedBusyClock::~ScopedBusyClock() { thread_state.clock = previous_; }

void set_controlled_operation(core::SharedControl control) {
  ThreadState& state = thread_state;
  // Refusing the change while the handler reads keeps the control reference inside
  // cancellable_busy_handler valid.
  if (state.handler_reading) platform::internal_fault("the controlled-operation slot is not read while it changes");
  // This start time anchors the busy budget for every busy wait of the operation, not per
  // statement.
  state.operation.emplace(ControlledOperation{std::move(control), state.clock->now()});
}

void clear_controlled_operation() noexcept {
  ThreadState& state = thread_state;
  // A slot emptied under the handler's feet would be a fault that cannot be thrown from here.
  if (state.handler_reading) std::terminate();
  state.operation.reset();
}

const ControlledOperation* current_controlled_operation() noexcept {
  const ThreadState& state = thread_state;
  return state.operation ? &*state.operation : nullptr;
}

// Attempts 0 to 9 wait 1 ms, 10 to 19 wait 5 ms, and 20 and above wait 10 ms; for example, attempt
// 14 sleeps 5 ms.
std::chrono::nanoseconds busy_backoff(int attempt) noexcept {
  using std::chrono::milliseconds;
  if (attempt < 10) return milliseconds(1);
  if (attempt < 20) return milliseconds(5);
  return milliseconds(10);
}

bool cancellable_busy_handler(int attempt) noexcept {
  ThreadState& state = thread_state;
  // Outside a controlled operation the handler refuses to wait, so SQLite returns SQLITE_BUSY at
  // once.
  if (!state.operation) return false;
  // Marks the slot as being read for the handler's whole run and clears the mark on every return
  // path.
  struct Reading {
    bool& flag;
    explicit Reading(bool& f) noexcept : flag(f) { flag = true; }
    ~Reading() { flag = false; }
  } reading(state.handler_reading);
  core::RequestControl& control = *state.operation->control;
  const platform::Instant started = state.operation->started;
  BusyClock& clock = *state.clock;

  if (control.is_interrupted()) return false;
  // Whole seconds above 4: the budget of 5 seconds is used up.
  if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count() > 4) return false;
  const std::chrono::nanoseconds base = busy_backoff(attempt);
  // The time left is measured again after the seconds check, so it can be negative or under a
  // second. For example, attempt 25 with 4 ms left sleeps 4 ms instead of 10 ms.
  const std::chrono::nanoseconds left = kBusyBudget - (clock.now() - started);
  std::chrono::nanoseconds pause = base;
  // A pause of 0 skips the sleep and leaves the final budget comparison to refuse the retry.
  if (left.count() < 0) {
    pause = std::chrono::nanoseconds(0);
  } else if (left < std::chrono::seconds(1)) {
    pause = std::min(base, left);
  }
  clock.sleep(pause);
  // Re-checked after sleeping, so an interrupt that arrives during the pause ends the wait now
  // rather than on the next attempt.
  if (control.is_interrupted()) return false;
  // True asks SQLite to retry the locked step; false makes it give up with SQLITE_BUSY.
  return clock.now() - started < kBusyBudget;
}

// ---- ControlledConnection ----------------------------------------------------------------------

ControlledConnection::ControlledConnection(Connection connection)
    : connection_(std::move(connection)), interrupt_(std::make_shared<InterruptHandle>(connection_.handle())) {
  // The callback shares ownership of the interrupt handle, so the handle stays valid even if the
  // callback fires after release; release and close detach it first.
  interrupt_callback_ = core::make_interrupt_callback([handle = interrupt_] { interrupt_connection(*handle); });
}

SqliteResult<void> ControlledConnection::install_busy_handler() noexcept {
  if (handle() == nullptr) return std::unexpected(platform::failure_from_code(nullptr, SQLITE_MISUSE));
  return check_rc(handle(), sqlite3_busy_handler(handle(), &busy_callback, nullptr));
}

SqliteResult<void> ControlledConnection::install_progress_hook(core::SharedControl control) noexcept {
  if (handle() == nullptr) return std::unexpected(platform::failure_from_code(nullptr, SQLITE_MISUSE));
  core::RequestControl* raw = control.get();
  // Kept alive here because SQLite holds only the raw pointer; kProgressHookPeriod sets how many
  // virtual-machine steps pass between calls.
  hook_control_ = std::move(control);
  sqlite3_progress_handler(handle(), kProgressHookPeriod, &progress_callback, raw);
  return {};
}

SqliteResult<void> ControlledConnection::remove_progress_hook() noexcept {
  if (handle() == nullptr) return std::unexpected(platform::failure_from_code(nullptr, SQLITE_MISUSE));
  // The hook is unregistered before its control is dropped, so SQLite never calls back with a
  // freed pointer.
  sqlite3_progress_handler(handle(), 0, nullptr, nullptr);
  hook_control_.reset();
  return {};
}

SqliteResult<void> ControlledConnection::restore_busy_timeout() noexcept {
  if (handle() == nullptr) return std::unexpected(platform::failure_from_code(nullptr, SQLITE_MISUSE));
  // sqlite3_busy_timeout replaces the cancellable busy handler with SQLite's own timed one, which
  // is how that handler is taken off.
  return check_rc(handle(), sqlite3_busy_timeout(handle(), kRestoredBusyTimeoutMs));
}

// Strips the hook and detaches the interrupt handle, so the returned connection carries no link to
// this operation's control.
Connection ControlledConnection::release() noexcept {
  if (interrupt_ != nullptr) interrupt_->detach();
  if (connection_.handle() != nullptr) sqlite3_progress_handler(connection_.handle(), 0, nullptr, nullptr);
  hook_control_.reset();
  return std::move(connection_);
}

void ControlledConnection::close() noexcept {
  if (interrupt_ != nullptr) interrupt_->detach();
  if (connection_.handle() != nullptr) {
    sqlite3_progress_handler(connection_.handle(), 0, nullptr, nullptr);
    (void)connection_.close();
  }
  hook_control_.reset();
}

// ---- The controlled regime ---------------------------------------------------------------------

namespace controlled_detail {

// The order is slot, busy handler, progress hook, then arming the control. Each failure undoes
// only what was already done and marks the connection broken. armed is set last, so it is present
// only after full success.
std::optional<EngineError> begin(ControlledTarget target, const core::SharedControl& control) {
  ControlledConnection& connection = target.connection;
  set_controlled_operation(control);
  if (auto installed = connection.install_busy_handler(); !installed) {
    target.broken = true;
    clear_controlled_operation();
    return hook_error("failed to install the SQLite cancellable busy handler", std::move(installed.error()));
  }
  // When the progress hook fails, the busy handler already installed is swapped back for the
  // timeout; that result is ignored because the connection is marked broken anyway.
  if (auto installed = connection.install_progress_hook(control); !installed) {
    (void)connection.restore_busy_timeout();
    target.broken = true;
    clear_controlled_operation();
    return hook_error("failed to install the SQLite request progress hook", std::move(installed.error()));
  }
  // A returned reason means the control refused to arm: the hooks come off again and the operation
  // fails as interrupted without running.
  if (const std::optional<core::InterruptReason> reason = control->arm_control(connection.interrupt_callback())) {
    if (!connection.remove_progress_hook()) target.broken = true;
    if (!connection.restore_busy_timeout()) target.broken = true;
    clear_controlled_operation();
    return core::interrupted_error(*reason);
  }
  target.armed = control;
  return std::nullopt;
}

// Every undo step runs even when an earlier one fails, so the slot is always cleared; when both
// fail, the hook-removal error is reported and the restore error dropped.
std::optional<EngineError> finish(ControlledTarget target) noexcept {
  if (!target.armed.has_value() || *target.armed == nullptr) {
    std::terminate();  // "a controlled SQLite operation is armed": finish without begin
  }
  core::SharedControl control = std::move(*target.armed);
  target.armed.reset();
  ControlledConnection& connection = target.connection;
  std::optional<EngineError> removal_failure;
  std::optional<EngineError> restore_failure;
  if (auto removed = connection.remove_progress_hook(); !removed) {
    removal_failure.emplace(hook_error("failed to remove the SQLite request progress hook", std::move(removed.error())));
  }
  if (auto restored = connection.restore_busy_timeout(); !restored) {
    restore_failure.emplace(hook_error("failed to restore the SQLite busy timeout", std::move(restored.error())));
  }
  // A true result from disarm_control marks the connection broken without becoming an error here.
  if (control->disarm_control()) target.broken = true;
  clear_controlled_operation();
  if (removal_failure) {
    target.broken = true;
    return removal_failure;
  }
  if (restore_failure) {
    target.broken = true;
    return restore_failure;
  }
  return std::nullopt;
}

}  // namespace controlled_detail

// ---- The four controlled runs ------------------------------------------------------------------

namespace {

// Bundles the checked-out connection's SQLite wrapper with its armed and broken fields, which
// begin and finish set.
ControlledTarget target_of(CheckedOutConnection& checked_out) {
  return ControlledTarget{checked_out.sqlite(), checked_out.armed, checked_out.broken};
}

// The application's own SQL as a controlled operation, compiled as client SQL: a transaction or
// savepoint statement is refused while it compiles, before anything runs, and reported as the
// refusal of every other session statement.
template <class Operation>
auto run_client_sql(CheckedOutConnection& checked_out, const core::SharedControl& control, Operation&& operation)
    -> decltype(operation(std::declval<Connection&>())) {
  using Out = decltype(operation(std::declval<Connection&>()));
  ClientSqlScope client(*checked_out.connection->flags);
  Out result = run_controlled_operation(target_of(checked_out), control, std::forward<Operation>(operation));
  // Only a failed result is rewritten; a successful run is returned as it is.
  if (!result && client.refused_session_statement()) return Out(std::unexpected(core::dedicated_operation_error()));
  return result;
}

}  // namespace

Result<std::uint64_t> run_controlled_statement(CheckedOutConnection& connection, const core::SharedControl& control,
                                               std::string_view sql, std::span<const SqlValue> params) {
  return run_client_sql(connection, control, [&](Connection& db) { return sql::execute_sql(db, sql, params); });
}

Result<ResultSet> run_controlled_query(CheckedOutConnection& connection, const core::SharedControl& control,
                                       std::string_view sql, std::span<const SqlValue> params,
                                       core::ResultLimits limits) {
  return run_client_sql(connection, control, [&](Connection& db) {
    return sql::query_sql(db, sql, params, limits.max_rows, limits.max_bytes);
  });
}

Result<ResultSet> run_controlled_request(CheckedOutConnection& connection, const core::SharedControl& control,
                                         std::string_view sql, std::span<const SqlValue> params,
                                         const sql::ScatterAccumulator& accumulator) {
  return run_client_sql(connection, control, [&](Connection& db) {
    return sql::query_scatter_shard(db, sql, params, accumulator);
  });
}

// Runs under the same control as client SQL but without ClientSqlScope, and its failures are
// mapped as internal SQLite errors.
Result<CheckpointRow> run_controlled_checkpoint(CheckedOutConnection& connection, const core::SharedControl& control) {
  return run_controlled_operation(target_of(connection), control, [&](Connection& db) -> Result<CheckpointRow> {
    SqliteResult<platform::Statement> statement = platform::Statement::prepare(db, kCheckpointSql);
    if (!statement) return std::unexpected(platform::map_internal_sqlite_error(std::move(statement.error())));
    SqliteResult<CheckpointRow> row = read_checkpoint_row(*statement);
    if (!row) return std::unexpected(platform::map_internal_sqlite_error(std::move(row.error())));
    return *row;
  });
}

// Reads only the first row: no row is an error, and columns 0, 1 and 2 are taken as integers in
// that order.
SqliteResult<CheckpointRow> read_checkpoint_row(platform::Statement& statement) {
  SqliteResult<bool> stepped = statement.step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  if (!*stepped) return std::unexpected(SqliteFailure::query_returned_no_rows());
  return CheckpointRow{statement.column_int64(0), statement.column_int64(1), statement.column_int64(2)};
}

}  // namespace velkoro::storage
