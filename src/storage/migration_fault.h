// A test seam of the migration driver: makes a chosen point of every following migration run
// fail with an error of a chosen kind, or end the whole process there as a crash would. The
// tests of resumption need exactly these moments: a shard's apply step failing, the moment
// after a shard committed and before the journal recorded it, and the publication after the
// journal was finalized. The switch, set_migration_fault, and the code that fails or kills live
// in a test-only library (migration_fault.cpp) that only the test programs link; what ships holds
// just the empty hook, so nothing shipped can fail or end the process on purpose.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "common/error.h"
#include "common/types.h"

namespace velkoro::storage {

enum class MigrationFaultPoint : std::uint8_t {
  None = 0,
  ShardApply = 1,        // in place of the apply step of one shard (before it touches the shard)
  AfterShardCommit = 2,  // after one shard's stamping committed, before the journal's COMMIT
  Publication = 3,       // after the finalization committed, before the live catalogs move
};

struct MigrationFault {
  MigrationFaultPoint point = MigrationFaultPoint::None;
  ShardId shard = 0;  // for the two shard points
  ErrorKind kind = ErrorKind::StorageUnavailable;
  bool kill_process = false;  // end the process with SIGKILL at the point instead of failing
};

// Every following run meets `fault`; a fault at MigrationFaultPoint::None turns the seam off.
// Test programs only.
void set_migration_fault(const MigrationFault& fault) noexcept;

// The seam's hook: what a point of a run meets. Null until set_migration_fault installs it.
using MigrationFaultHook = std::optional<EngineError> (*)(MigrationFaultPoint point, ShardId shard);
inline std::atomic<MigrationFaultHook> g_migration_fault_hook{nullptr};

// The injected failure at `point` (and `shard`), if the seam is set to it: "injected migration
// failure" with the chosen kind. With kill_process the process ends here instead.
inline std::optional<EngineError> migration_fault_at(MigrationFaultPoint point, ShardId shard = 0) {
  const MigrationFaultHook hook = g_migration_fault_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return std::nullopt;
  return hook(point, shard);
}

}  // namespace velkoro::storage
