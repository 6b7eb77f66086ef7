#include "storage/migration/migration_fault.h"

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "storage/migration/migration_step.h"
#include "storage/pool/controlled_operation.h"

namespace velkoro::storage {

namespace {

// One mutex guards both faults, because the setters and the hooks reach them from different call
// paths.
std::mutex g_fault_mutex;
MigrationFault g_fault;  // guarded by g_fault_mutex
MigrationReadFault g_read_fault;  // guarded by g_fault_mutex

// Copies the fault under the lock and works on the copy, so SIGKILL is raised and the error is
// built without the mutex held.
std::optional<EngineError> injected_migration_fault(MigrationFaultPoint point, ShardId shard) {
  MigrationFault fault;
  {
    std::lock_guard<std::mutex> lock(g_fault_mutex);
    fault = g_fault;
  }
  if (fault.point == MigrationFaultPoint::None || fault.point != point) return std::nullopt;
  // Publication is not tied to a shard, so its shard field is ignored; at ShardApply and
  // AfterShardCommit it must equal the caller's shard.
  if (point != MigrationFaultPoint::Publication && fault.shard != shard) return std::nullopt;
  // SIGKILL cannot be caught or handled, so the process ends here and the return below is not
  // reached.
  if (fault.kill_process) std::raise(SIGKILL);
  return new_engine_error(fault.kind, "injected migration failure");
}

// The control of the controlled work running on this thread: a migration step's, else a pooled
// connection's; nullptr outside controlled work.
const core::SharedControl* running_control() noexcept {
  if (const MigrationStepSlot* step = current_migration_step_slot()) return &step->control;
  if (const ControlledOperation* pooled = current_controlled_operation()) return &pooled->control;
  return nullptr;
}

// Polls the clock until `control`'s deadline, if it has one, has passed.
void outlast(const core::RequestControl& control) {
  const std::optional<platform::Instant>& deadline = control.deadline();
  if (!deadline) return;
  while (platform::Clock::now() < *deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::optional<platform::SqliteFailure> injected_read_fault(MigrationReadPoint point) {
  const core::SharedControl* control = running_control();
  // This return comes before the lock, so a read outside controlled work is never failed and does
  // not use up the skip count.
  if (control == nullptr) return std::nullopt;
  MigrationReadFault fault;
  {
    std::lock_guard<std::mutex> lock(g_fault_mutex);
    if (g_read_fault.point == MigrationReadPoint::None || g_read_fault.point != point) return std::nullopt;
    // With skip 2, the first two matching reads pass and count it down to 0; the third read fails.
    if (g_read_fault.skip > 0) {
      --g_read_fault.skip;
      return std::nullopt;
    }
    // Resetting to the default leaves the point at None, so migration_read_fault_pending turns
    // false. The hook stays installed, and later calls return nullopt at the None check.
    fault = std::move(g_read_fault);
    g_read_fault = MigrationReadFault{};  // one read fails
  }
  // The interrupt is fired on the running control before the failure is returned, so whatever asks
  // the control next sees Cancelled.
  if (fault.cancel) (*control)->fire_interrupt(core::InterruptReason::Cancelled);
  if (fault.outlast_deadline) outlast(**control);
  return platform::SqliteFailure::from_code(fault.code, std::move(fault.message));
}

}  // namespace

void set_migration_fault(const MigrationFault& fault) noexcept {
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  g_fault = fault;
  // A fault at None clears the hook, so migration_fault_at returns before the mutex is ever taken.
  g_migration_fault_hook.store(fault.point == MigrationFaultPoint::None ? nullptr : &injected_migration_fault,
                               std::memory_order_release);
}

void set_migration_read_fault(MigrationReadFault fault) {
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  // The point is read before the fault is moved into the global.
  const bool on = fault.point != MigrationReadPoint::None;
  g_read_fault = std::move(fault);
  g_migration_read_fault_hook.store(on ? &injected_read_fault : nullptr, std::memory_order_release);
}

bool migration_read_fault_pending() {
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  return g_read_fault.point != MigrationReadPoint::None;
}

}  // namespace velkoro::storage
