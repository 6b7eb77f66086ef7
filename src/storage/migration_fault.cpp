/*
 * Stores the chosen fault under a mutex and installs the matcher as the shared hook only while a
 * point other than None is set, so an unset seam leaves the hook null.
 */
#include "storage/migration_fault.h"

#include <csignal>
#include <mutex>

namespace velkoro::storage {

namespace {

std::mutex g_fault_mutex;
MigrationFault g_fault;  // guarded by g_fault_mutex

std::optional<EngineError> injected_migration_fault(MigrationFaultPoint point, ShardId shard) {
  MigrationFault fault;
  {
    std::lock_guard<std::mutex> lock(g_fault_mutex);
    fault = g_fault;
  }
  if (fault.point == MigrationFaultPoint::None || fault.point != point) return std::nullopt;
  // Publication matches whatever shard is passed; the two shard points match only the shard the
  // fault names.
  if (point != MigrationFaultPoint::Publication && fault.shard != shard) return std::nullopt;
  if (fault.kill_process) std::raise(SIGKILL);
  return new_engine_error(fault.kind, "injected migration failure");
}

}  // namespace

void set_migration_fault(const MigrationFault& fault) noexcept {
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  g_fault = fault;
  g_migration_fault_hook.store(fault.point == MigrationFaultPoint::None ? nullptr : &injected_migration_fault,
                               std::memory_order_release);
}

}  // namespace velkoro::storage
