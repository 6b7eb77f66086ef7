#include "storage/migration_step.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/sqlite_error.h"

namespace velkoro::storage {

using platform::Connection;
using platform::failure_from_code;
using platform::map_internal_sqlite_error;

namespace {

using namespace std::chrono_literals;

constexpr auto kBusyWindow = std::chrono::milliseconds(kMigrationBusyTimeoutMs);

// The slot of the migration step running on this thread. Only this thread touches it: the busy
// handler that reads it runs inside SQLite on the thread that runs the step.
thread_local std::optional<MigrationStepSlot> t_migration_step_slot;

// SQLite's busy callback; the slot, not the context pointer, names the control, so that the
// handler can never outlive the step it belongs to.
int migration_busy_callback(void* /*context*/, int count) {
  return migration_busy_handler(count) ? 1 : 0;
}

// SQLite's progress callback: a non-zero answer abandons the running statement, which then
// fails as interrupted. The context is the control the step holds for its whole run.
int migration_progress_callback(void* context) {
  return static_cast<core::RequestControl*>(context)->is_interrupted() ? 1 : 0;
}

std::chrono::nanoseconds since(platform::Instant started) {
  return platform::Clock::now() - started;
}

EngineError mapped(sqlite3* db, int rc) { return map_internal_sqlite_error(failure_from_code(db, rc)); }

}  // namespace

void set_migration_step_slot(core::SharedControl control) {
  t_migration_step_slot.reset();
  t_migration_step_slot.emplace(MigrationStepSlot{std::move(control), platform::Clock::now()});
}

void clear_migration_step_slot() noexcept { t_migration_step_slot.reset(); }

const MigrationStepSlot* current_migration_step_slot() noexcept {
  return t_migration_step_slot ? &*t_migration_step_slot : nullptr;
}

bool migration_busy_handler(int count) noexcept {
  const MigrationStepSlot* slot = current_migration_step_slot();
  if (slot == nullptr || slot->control == nullptr) return false;
  core::RequestControl& control = *slot->control;
  if (control.is_interrupted()) return false;
  // The window counts from the step's start, not from this lock wait: a step meeting several
  // waits still gives up about 5 seconds after it began.
  if (since(slot->started) >= kBusyWindow) return false;
  const std::chrono::nanoseconds step = count < 10 ? 1ms : count < 20 ? 5ms : 10ms;
  const std::chrono::nanoseconds left = std::max(std::chrono::nanoseconds(0), kBusyWindow - since(slot->started));
  std::this_thread::sleep_for(std::min(step, left));
  if (control.is_interrupted()) return false;
  return since(slot->started) < kBusyWindow;
}

namespace migration_step_detail {

Result<void> enter(Connection& connection, const core::SharedControl& control) {
  sqlite3* db = connection.handle();
  set_migration_step_slot(control);
  if (int rc = sqlite3_busy_handler(db, &migration_busy_callback, nullptr); rc != SQLITE_OK) {
    clear_migration_step_slot();
    return fail(mapped(db, rc));
  }
  // Installing a progress handler cannot fail in this SQLite API (it returns nothing), so the
  // "failed to install the schema-migration progress hook" failure has no path here.
  sqlite3_progress_handler(db, kMigrationProgressPeriod, &migration_progress_callback, control.get());
  // The hooks are in place before the control is armed, so an armed control always finds the
  // progress hook watching. sqlite3_interrupt may be called from any thread; disarming waits for
  // a running callback, so `db` is never touched after the step has left.
  std::optional<core::InterruptReason> refused =
      control->arm_control(core::make_interrupt_callback([db]() noexcept { sqlite3_interrupt(db); }));
  if (refused) {
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    (void)sqlite3_busy_timeout(db, kMigrationBusyTimeoutMs);
    clear_migration_step_slot();
    return fail(core::interrupted_error(*refused));
  }
  return {};
}

LeaveReport leave(Connection& connection, core::RequestControl& control) noexcept {
  sqlite3* db = connection.handle();
  LeaveReport report;
  // Removing the progress handler cannot fail either; the hook removal failure has no path.
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  // Setting a busy timeout replaces the busy handler, so this removes ours as well.
  if (int rc = sqlite3_busy_timeout(db, kMigrationBusyTimeoutMs); rc != SQLITE_OK) {
    try {
      report.busy_restore_failure.emplace(mapped(db, rc));
    } catch (...) {
      report.busy_restore_failure.emplace(ErrorKind::OutOfMemory, "failed to restore the schema-migration busy timeout");
    }
  }
  report.outcome = control.disarm_control();
  return report;
}

EngineError decide_step_error(EngineError step_error, std::optional<core::InterruptReason> outcome) {
  // A corruption found by the step is worth more than the news that the request was
  // interrupted: it must reach the caller, which records the degradation. A read that the
  // interruption cut short found nothing, whatever its SQLite code made of it.
  return core::interrupted_failure(std::move(step_error), outcome);
}

std::optional<EngineError> decide_step_success(LeaveReport& report) {
  if (report.hook_removal_failure) {
    const ErrorKind kind = report.hook_removal_failure->kind();
    return storage_error(kind, "failed to remove the schema-migration progress hook",
                         std::move(*report.hook_removal_failure));
  }
  if (report.busy_restore_failure) {
    const ErrorKind kind = report.busy_restore_failure->kind();
    return storage_error(kind, "failed to restore the schema-migration busy timeout",
                         std::move(*report.busy_restore_failure));
  }
  return std::nullopt;
}

}  // namespace migration_step_detail

void MigrationTransaction::release_migration_transaction() noexcept {
  if (active_ && connection_ != nullptr) {
    (void)connection_->exec("ROLLBACK");
    active_ = false;
  }
  control_.reset();
}

Result<MigrationTransaction> begin_migration_transaction(Connection& connection, core::SharedControl control) {
  if (control != nullptr) {
    if (std::optional<core::InterruptReason> outcome = control->interrupt_reason()) {
      return fail(core::interrupted_error(*outcome));
    }
  }
  bool began = false;
  Result<void> step = run_migration_step(connection, control, [&](Connection& c) -> Result<void> {
    if (auto done = c.exec("BEGIN IMMEDIATE"); !done) return fail(map_internal_sqlite_error(std::move(done.error())));
    began = true;
    return {};
  });
  MigrationTransaction transaction(connection, std::move(control));
  if (!step) {
    // BEGIN may have succeeded while leaving the regime failed: the guard is still built so that
    // its release rolls that transaction back instead of leaving it open.
    transaction.active_ = began;
    return fail(std::move(step.error()));
  }
  return transaction;
}

Result<void> commit_migration_transaction(MigrationTransaction transaction) {
  return commit_migration_transaction(std::move(transaction), [] {});
}

Result<void> commit_migration_transaction(MigrationTransaction transaction, const std::function<void()>& before_commit) {
  bool committed = false;
  Result<void> step =
      run_migration_step(transaction.connection(), transaction.control(), [&](Connection& c) -> Result<void> {
        before_commit();
        if (auto done = c.exec("COMMIT"); !done) return fail(map_internal_sqlite_error(std::move(done.error())));
        committed = true;
        return {};
      });
  if (committed) transaction.active_ = false;
  // A COMMIT that failed or never ran leaves the transaction open; rolling it back here, rather
  // than when the parameter happens to be destroyed, means the caller never sees it open.
  transaction.release_migration_transaction();
  return step;
}

Result<void> rollback_migration_transaction(MigrationTransaction transaction) {
  if (auto done = transaction.connection().exec("ROLLBACK"); !done) {
    EngineError error = map_internal_sqlite_error(std::move(done.error()));
    transaction.release_migration_transaction();  // one more silent attempt
    return fail(std::move(error));
  }
  transaction.active_ = false;
  transaction.release_migration_transaction();
  return {};
}

}  // namespace velkoro::storage
