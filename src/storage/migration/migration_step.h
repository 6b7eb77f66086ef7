// The migration step regime: every SQLite step of an application schema migration (a manifest
// transaction, a journal read or update inside it, the work on one shard file) runs through
// run_migration_step. Under a request it binds the connection's busy handler and progress hook
// to the request's control and arms the control with an interrupt of the connection; without a
// request (a migration resumed while a database opens) the step runs plainly under the
// connection's 5-second busy timeout.
//
// The regime is the pools' controlled regime (storage/pool/controlled_operation.h) with its own
// per-thread slot, MigrationStepSlot, separate from the slot of the pools' controlled operations:
// each busy handler reads only its own slot, so a migration step and a pooled request never see
// each other's control, even on one thread.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "core/control.h"
#include "platform/runtime/deadline.h"
#include "platform/sqlite/sqlite.h"
#include "storage/pool/controlled_operation.h"

namespace velkoro::storage {

// The per-thread record of the controlled step now running on this thread: the step's request
// control (never null while set) and when the step began (the busy window counts from there).
using MigrationStepSlot = ControlledOperation;

// Fills this thread's slot with `control` and started = now, releasing whatever it held.
inline void set_migration_step_slot(core::SharedControl control) {
  set_regime_slot(Regime::MigrationStep, std::move(control));
}
// Empties this thread's slot, releasing its control reference.
inline void clear_migration_step_slot() noexcept { clear_regime_slot(Regime::MigrationStep); }
// This thread's slot, or nullptr when it is empty (for tests and the busy handler).
inline const MigrationStepSlot* current_migration_step_slot() noexcept {
  return current_regime_slot(Regime::MigrationStep);
}

// SQLite's busy callback for migration steps: `count` is the number of earlier calls for the
// current lock wait. Retries (true) while this thread's slot is set, its control is not
// interrupted and less than 5 seconds have passed since the step began, sleeping 1, 5 or 10 ms
// (never past the window) between attempts; gives up (false) otherwise.
inline bool migration_busy_handler(int count) noexcept { return regime_busy_handler(Regime::MigrationStep, count); }

namespace migration_step_detail {

// What leaving a controlled step found: the failures of removing the progress hook and of
// restoring the busy timeout (each with the regime's message), and the outcome read when
// disarming.
using LeaveReport = controlled_detail::RegimeExit;

// One controlled step's hold on its connection: the interrupt callback that arms the control,
// and the reference to the control that the installed progress hook keeps.
class StepRegime {
 public:
  explicit StepRegime(platform::Connection& connection) noexcept : connection_(connection) {}
  StepRegime(const StepRegime&) = delete;
  StepRegime& operator=(const StepRegime&) = delete;

  // The start of a controlled step: slot set, busy handler and progress hook installed, control
  // armed with an interrupt of the connection. On failure everything is undone (hooks gone, busy
  // timeout 5 s, slot empty) and the error says why the step must not run.
  Result<void> enter(const core::SharedControl& control);

  // Removes the progress hook, restores the 5-second busy timeout (which removes the busy
  // handler), disarms the control and empties the slot.
  LeaveReport leave(core::RequestControl& control) noexcept;

 private:
  RegimeConnection target() noexcept {
    return RegimeConnection{connection_, Regime::MigrationStep, interrupt_callback_, hook_control_};
  }

  platform::Connection& connection_;
  core::SharedInterruptCallback interrupt_callback_;
  core::SharedControl hook_control_;
};

// The error a failed step reports: its own when no outcome was recorded or it is a
// DataCorruption verdict on what the step read, else the interruption error of the outcome.
EngineError decide_step_error(EngineError step_error, std::optional<core::InterruptReason> outcome);

// The error a successful step reports when leaving failed, or nullopt when the value stands.
std::optional<EngineError> decide_step_success(LeaveReport& report);

// Leaves the regime unless dismissed: the cleanup for a step that ends abnormally (an
// exception), so that the failure travels on with the hooks removed, the control idle and the
// slot empty.
class AbnormalExitGuard {
 public:
  AbnormalExitGuard(StepRegime& regime, core::RequestControl& control) noexcept : regime_(regime), control_(control) {}
  AbnormalExitGuard(const AbnormalExitGuard&) = delete;
  AbnormalExitGuard& operator=(const AbnormalExitGuard&) = delete;
  ~AbnormalExitGuard() {
    if (armed_) (void)regime_.leave(control_);
  }
  void dismiss() noexcept { armed_ = false; }

 private:
  StepRegime& regime_;
  core::RequestControl& control_;
  bool armed_ = true;
};

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

}  // namespace migration_step_detail

// Runs `step(connection)`, which returns a Result<T>, as one step of a migration. Without a
// control (null) the step runs plainly and its result is returned unchanged. With a control the
// step runs under the regime described at the top of this file; an error of the step becomes the
// control's interruption error when an interruption was recorded meanwhile, except a
// DataCorruption verdict on what the step read, which is always reported as itself. After the
// call, on every path, the connection has no progress hook and no busy handler but a 5-second
// busy timeout, the control is idle and this thread's slot is empty.
template <class Step>
auto run_migration_step(platform::Connection& connection, const core::SharedControl& control, Step&& step)
    -> std::invoke_result_t<Step&, platform::Connection&> {
  using R = std::invoke_result_t<Step&, platform::Connection&>;
  static_assert(migration_step_detail::IsResult<R>::value, "a migration step returns a Result");
  if (control == nullptr) return step(connection);

  migration_step_detail::StepRegime regime(connection);
  VK_TRY(regime.enter(control));
  // Our own reference, so that nothing the step does to the slot can pull the control away.
  const core::SharedControl held = control;
  R result = [&]() -> R {
    migration_step_detail::AbnormalExitGuard guard(regime, *held);
    R value = step(connection);
    guard.dismiss();
    return value;
  }();
  migration_step_detail::LeaveReport report = regime.leave(*held);
  if (!result.has_value()) {
    return std::unexpected(migration_step_detail::decide_step_error(std::move(result.error()), report.outcome));
  }
  if (auto failure = migration_step_detail::decide_step_success(report)) {
    return std::unexpected(std::move(*failure));
  }
  return result;
}

// The guard of one BEGIN IMMEDIATE transaction on the manifest connection, begun by
// begin_migration_transaction. Dropping it while active runs a plain ROLLBACK (its result
// ignored). Move-only; the connection is borrowed for the guard's whole life.
class MigrationTransaction {
 public:
  MigrationTransaction(MigrationTransaction&& other) noexcept
      : connection_(other.connection_),
        control_(std::move(other.control_)),
        active_(std::exchange(other.active_, false)) {}
  MigrationTransaction& operator=(MigrationTransaction&&) = delete;
  MigrationTransaction(const MigrationTransaction&) = delete;
  MigrationTransaction& operator=(const MigrationTransaction&) = delete;
  ~MigrationTransaction() { release_migration_transaction(); }

  // The manifest connection the transaction runs on.
  platform::Connection& connection() const noexcept { return *connection_; }
  // The control the transaction began under (null without a request); its COMMIT uses it too.
  const core::SharedControl& control() const noexcept { return control_; }
  // True from a successful BEGIN IMMEDIATE until COMMIT or an explicit ROLLBACK succeeds.
  bool active() const noexcept { return active_; }

 private:
  friend Result<MigrationTransaction> begin_migration_transaction(platform::Connection&, core::SharedControl);
  friend Result<void> commit_migration_transaction(MigrationTransaction);
  friend Result<void> commit_migration_transaction(MigrationTransaction, const std::function<void()>&);
  friend Result<void> rollback_migration_transaction(MigrationTransaction);

  MigrationTransaction(platform::Connection& connection, core::SharedControl control) noexcept
      : connection_(&connection), control_(std::move(control)), active_(true) {}
  // Rolls back plainly while still active, then drops the control reference.
  void release_migration_transaction() noexcept;

  platform::Connection* connection_;
  core::SharedControl control_;
  bool active_;
};

// Begins BEGIN IMMEDIATE on the manifest connection as a step under `control` (null: plainly).
// An interruption already recorded on the control is reported at once, before the connection is
// touched.
Result<MigrationTransaction> begin_migration_transaction(platform::Connection& connection, core::SharedControl control);

// Runs COMMIT as a step under the transaction's control. A COMMIT that did not succeed (or never
// ran because the control was already interrupted) leaves the transaction to the guard's plain
// ROLLBACK, so no transaction stays open.
Result<void> commit_migration_transaction(MigrationTransaction transaction);

// As commit_migration_transaction, calling `before_commit` inside the COMMIT step: after the
// control was armed and immediately before COMMIT executes, and not at all when arming is
// refused. For a caller that must record, just in time, that the commit may now be durable.
Result<void> commit_migration_transaction(MigrationTransaction transaction, const std::function<void()>& before_commit);

// Runs ROLLBACK plainly, whatever the control. A failure is returned mapped, and the guard then
// tries one more plain ROLLBACK silently.
Result<void> rollback_migration_transaction(MigrationTransaction transaction);

}  // namespace velkoro::storage
