#include "storage/pool/controlled_operation.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <thread>
#include <type_traits>

#include <sqlite3.h>

#include "core/route.h"
#include "platform/runtime/fault.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/pool/authorizer.h"
#include "storage/pool/pool.h"

namespace velkoro::storage {

using platform::SqliteFailure;
using platform::SqliteResult;
using platform::Connection;

namespace {

// The monotonic clock and a real sleep.
class SystemBusyClock final : public BusyClock {
 public:
  platform::Instant now() noexcept override { return platform::Clock::now(); }
  void sleep(std::chrono::nanoseconds span) noexcept override {
    if (span.count() > 0) std::this_thread::sleep_for(span);
  }
};

// Constant-initialised and trivially destructible: nothing at exit takes it from the runtime's
// threads (common/never_freed.h).
constinit SystemBusyClock system_busy_clock;
static_assert(std::is_trivially_destructible_v<SystemBusyClock>);

// One regime's slot, and whether its busy handler is reading the slot right now (changing the
// slot then would pull the control from under it).
struct SlotState {
  std::optional<ControlledOperation> operation;
  bool handler_reading = false;
};

// The thread's slots, one per regime, and the busy clock that both regimes measure with.
struct ThreadState {
  std::array<SlotState, 2> slots;
  BusyClock* clock = &system_busy_clock;
};

thread_local ThreadState thread_state;

SlotState& slot_of(Regime regime) noexcept { return thread_state.slots[static_cast<std::size_t>(regime)]; }

// The one SQLite callback shape for each hook; the slot, not the context pointer, names the
// control, so that a busy handler can never outlive the run it belongs to.
template <Regime kRegime>
int busy_callback(void*, int attempt) {
  return regime_busy_handler(kRegime, attempt) ? 1 : 0;
}
int progress_callback(void* control) {
  return request_progress_hook(*static_cast<core::RequestControl*>(control)) ? 1 : 0;
}

SqliteResult<void> check_rc(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(platform::failure_from_code(db, rc));
}

SqliteResult<void> misuse() { return std::unexpected(platform::failure_from_code(nullptr, SQLITE_MISUSE)); }

// A failure of the regime's own hook calls: the mapped error as the source of a message of ours,
// or the mapped error itself where the regime has no message for the call.
EngineError hook_error(std::string_view message, SqliteFailure failure) {
  EngineError mapped = platform::map_internal_sqlite_error(std::move(failure));
  if (message.empty()) return mapped;
  const ErrorKind kind = mapped.kind();
  return storage_error(kind, message, std::move(mapped));
}

}  // namespace

// ---- The thread's controlled operation ---------------------------------------------------------

ScopedBusyClock::ScopedBusyClock(BusyClock& clock) noexcept : previous_(thread_state.clock) {
  thread_state.clock = &clock;
}

ScopedBusyClock::~ScopedBusyClock() { thread_state.clock = previous_; }

void set_regime_slot(Regime regime, core::SharedControl control) {
  SlotState& slot = slot_of(regime);
  if (slot.handler_reading) platform::internal_fault("the controlled-operation slot is not read while it changes");
  slot.operation.emplace(ControlledOperation{std::move(control), thread_state.clock->now()});
}

void clear_regime_slot(Regime regime) noexcept {
  SlotState& slot = slot_of(regime);
  // A slot emptied under the handler's feet would be a fault that cannot be thrown from here.
  if (slot.handler_reading) std::terminate();
  slot.operation.reset();
}

const ControlledOperation* current_regime_slot(Regime regime) noexcept {
  const SlotState& slot = slot_of(regime);
  return slot.operation ? &*slot.operation : nullptr;
}

std::chrono::nanoseconds busy_backoff(int attempt) noexcept {
  using std::chrono::milliseconds;
  if (attempt < 10) return milliseconds(1);
  if (attempt < 20) return milliseconds(5);
  return milliseconds(10);
}

bool regime_busy_handler(Regime regime, int attempt) noexcept {
  SlotState& slot = slot_of(regime);
  if (!slot.operation) return false;
  struct Reading {
    bool& flag;
    explicit Reading(bool& f) noexcept : flag(f) { flag = true; }
    ~Reading() { flag = false; }
  } reading(slot.handler_reading);
  core::RequestControl& control = *slot.operation->control;
  const platform::Instant started = slot.operation->started;
  BusyClock& clock = *thread_state.clock;

  if (control.is_interrupted()) return false;
  // Whole seconds above 4: the budget of 5 seconds is used up. The budget counts from the start
  // of the run, not of this lock wait, so a run meeting several waits still gives up about 5
  // seconds after it began.
  if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count() > 4) return false;
  const std::chrono::nanoseconds base = busy_backoff(attempt);
  const std::chrono::nanoseconds left = kBusyBudget - (clock.now() - started);
  std::chrono::nanoseconds pause = base;
  if (left.count() < 0) {
    pause = std::chrono::nanoseconds(0);
  } else if (left < std::chrono::seconds(1)) {
    pause = std::min(base, left);
  }
  clock.sleep(pause);
  if (control.is_interrupted()) return false;
  return clock.now() - started < kBusyBudget;
}

// ---- Interrupting a connection -----------------------------------------------------------------

void InterruptHandle::interrupt() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

// ---- ControlledConnection ----------------------------------------------------------------------

ControlledConnection::ControlledConnection(Connection connection)
    : connection_(std::move(connection)), interrupt_(std::make_shared<InterruptHandle>(connection_.handle())) {
  interrupt_callback_ = core::make_interrupt_callback([handle = interrupt_] { interrupt_connection(*handle); });
}

SqliteResult<void> ControlledConnection::remove_progress_hook() noexcept {
  return controlled_detail::remove_progress_hook(regime());
}

SqliteResult<void> ControlledConnection::restore_busy_timeout() noexcept {
  return controlled_detail::restore_busy_timeout(connection_);
}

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

SqliteResult<void> install_busy_handler(RegimeConnection target) noexcept {
  sqlite3* db = target.connection.handle();
  if (db == nullptr) return misuse();
  int (*callback)(void*, int) =
      target.regime == Regime::Pooled ? &busy_callback<Regime::Pooled> : &busy_callback<Regime::MigrationStep>;
  return check_rc(db, sqlite3_busy_handler(db, callback, nullptr));
}

SqliteResult<void> install_progress_hook(RegimeConnection target, core::SharedControl control) noexcept {
  sqlite3* db = target.connection.handle();
  if (db == nullptr) return misuse();
  core::RequestControl* raw = control.get();
  target.hook_control = std::move(control);
  sqlite3_progress_handler(db, kProgressHookPeriod, &progress_callback, raw);
  return {};
}

SqliteResult<void> remove_progress_hook(RegimeConnection target) noexcept {
  sqlite3* db = target.connection.handle();
  if (db == nullptr) return misuse();
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  target.hook_control.reset();
  return {};
}

SqliteResult<void> restore_busy_timeout(Connection& connection) noexcept {
  sqlite3* db = connection.handle();
  if (db == nullptr) return misuse();
  return check_rc(db, sqlite3_busy_timeout(db, kRestoredBusyTimeoutMs));
}

std::optional<Refusal> enter_regime(RegimeConnection target, const core::SharedControl& control,
                                    const RegimeMessages& messages) {
  set_regime_slot(target.regime, control);
  if (auto installed = install_busy_handler(target); !installed) {
    clear_regime_slot(target.regime);
    return Refusal{hook_error(messages.busy_handler_install, std::move(installed.error())), true};
  }
  if (auto installed = install_progress_hook(target, control); !installed) {
    (void)restore_busy_timeout(target.connection);
    clear_regime_slot(target.regime);
    return Refusal{hook_error(messages.progress_hook_install, std::move(installed.error())), true};
  }
  // The hooks are in place before the control is armed, so an armed control always finds the
  // progress hook watching.
  if (const std::optional<core::InterruptReason> reason = control->arm_control(target.interrupt_callback)) {
    bool hook_failed = false;
    if (!remove_progress_hook(target)) hook_failed = true;
    if (!restore_busy_timeout(target.connection)) hook_failed = true;
    clear_regime_slot(target.regime);
    return Refusal{core::interrupted_error(*reason), hook_failed};
  }
  return std::nullopt;
}

RegimeExit leave_regime(RegimeConnection target, core::RequestControl& control,
                        const RegimeMessages& messages) noexcept {
  RegimeExit exit;
  if (auto removed = remove_progress_hook(target); !removed) {
    exit.hook_removal_failure.emplace(hook_error(messages.progress_hook_removal, std::move(removed.error())));
  }
  if (auto restored = restore_busy_timeout(target.connection); !restored) {
    exit.busy_restore_failure.emplace(hook_error(messages.busy_timeout_restore, std::move(restored.error())));
  }
  exit.outcome = control.disarm_control();
  clear_regime_slot(target.regime);
  return exit;
}

std::optional<EngineError> begin(ControlledTarget target, const core::SharedControl& control) {
  if (std::optional<Refusal> refused = enter_regime(target.connection.regime(), control, kControlledRunMessages)) {
    if (refused->hook_failed) target.broken = true;
    return std::move(refused->error);
  }
  target.armed = control;
  return std::nullopt;
}

std::optional<EngineError> disarm_controlled_operation(ControlledTarget target) noexcept {
  if (!target.armed.has_value() || *target.armed == nullptr) {
    std::terminate();  // "a controlled SQLite operation is armed": disarm without begin
  }
  core::SharedControl control = std::move(*target.armed);
  target.armed.reset();
  RegimeExit exit = leave_regime(target.connection.regime(), *control, kControlledRunMessages);
  if (exit.outcome || exit.hook_failed()) target.broken = true;
  return std::move(exit).cleanup_failure();
}

}  // namespace controlled_detail

// ---- The four controlled runs ------------------------------------------------------------------

namespace {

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

Result<CheckpointRow> run_controlled_checkpoint(CheckedOutConnection& connection, const core::SharedControl& control) {
  return run_controlled_operation(target_of(connection), control, [&](Connection& db) -> Result<CheckpointRow> {
    SqliteResult<platform::Statement> statement = platform::Statement::prepare(db, kCheckpointSql);
    if (!statement) return std::unexpected(platform::map_internal_sqlite_error(std::move(statement.error())));
    SqliteResult<CheckpointRow> row = read_checkpoint_row(*statement);
    if (!row) return std::unexpected(platform::map_internal_sqlite_error(std::move(row.error())));
    return *row;
  });
}

SqliteResult<CheckpointRow> read_checkpoint_row(platform::Statement& statement) {
  auto stepped = VK_TRY(statement.step());
  if (!stepped) return std::unexpected(SqliteFailure::query_returned_no_rows());
  return CheckpointRow{statement.column_int64(0), statement.column_int64(1), statement.column_int64(2)};
}

}  // namespace velkoro::storage
