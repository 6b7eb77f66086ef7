#include "storage/migration/migration_step.h"

#include <sqlite3.h>

#include "platform/sqlite/sqlite_error.h"

namespace velkoro::storage {

using platform::Connection;
using platform::map_internal_sqlite_error;

namespace {

// The regime's own messages. Installing the busy handler has none: its failure is reported as
// the mapped SQLite error itself.
constexpr RegimeMessages kMigrationStepMessages{
    .busy_handler_install = "",
    .progress_hook_install = "failed to install the schema-migration progress hook",
    .progress_hook_removal = "failed to remove the schema-migration progress hook",
    .busy_timeout_restore = "failed to restore the schema-migration busy timeout",
};

}  // namespace

namespace migration_step_detail {

Result<void> StepRegime::enter(const core::SharedControl& control) {
  // sqlite3_interrupt may be called from any thread; disarming waits for a running callback, so
  // the connection is never touched after the step has left.
  sqlite3* db = connection_.handle();
  interrupt_callback_ = core::make_interrupt_callback([db]() noexcept { sqlite3_interrupt(db); });
  if (std::optional<controlled_detail::Refusal> refused =
          controlled_detail::enter_regime(target(), control, kMigrationStepMessages)) {
    return fail(std::move(refused->error));
  }
  return {};
}

LeaveReport StepRegime::leave(core::RequestControl& control) noexcept {
  return controlled_detail::leave_regime(target(), control, kMigrationStepMessages);
}

EngineError decide_step_error(EngineError step_error, std::optional<core::InterruptReason> outcome) {
  // A corruption found by the step is worth more than the news that the request was
  // interrupted: it must reach the caller, which records the degradation. A read that the
  // interruption cut short found nothing, whatever its SQLite code made of it.
  return core::interrupted_failure(std::move(step_error), outcome);
}

std::optional<EngineError> decide_step_success(LeaveReport& report) { return std::move(report).cleanup_failure(); }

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
    if (auto done = c.exec("BEGIN IMMEDIATE"); !done) return platform::internal_sqlite_failure(std::move(done.error()));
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
        if (auto done = c.exec("COMMIT"); !done) return platform::internal_sqlite_failure(std::move(done.error()));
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
