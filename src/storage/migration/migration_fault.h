// A test seam of the migration driver: makes a chosen point of every following migration run
// fail with an error of a chosen kind, or end the whole process there as a crash would. The
// tests of resumption need exactly these moments: a shard's apply step failing, the moment
// after a shard committed and before the journal recorded it, and the publication after the
// journal was finalized. The switch, set_migration_fault, and the code that fails or kills live
// in a test-only library (migration_fault.cpp) that only the test programs link; what ships holds
// just the empty hook, so nothing shipped can fail or end the process on purpose.
// A second seam makes one read of stored state fail as an interrupted read does, in a migration
// step or in the checks of a new pooled shard connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/types.h"
#include "platform/sqlite/sqlite_failure.h"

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

// The reads of stored state through SQLite's table-valued PRAGMA functions that a test can make
// fail the way an interrupted read fails.
enum class MigrationReadPoint : std::uint8_t {
  None = 0,
  MetadataColumns = 1,      // pragma_table_xinfo of a shard's metadata table
  MetadataFlags = 2,        // pragma_table_list of a shard's metadata table
  ManifestForeignKeys = 3,  // pragma_foreign_key_check of the manifest
};

struct MigrationReadFault {
  MigrationReadPoint point = MigrationReadPoint::None;
  unsigned skip = 0;  // reads at the point that pass before the one that fails
  // What the failing read reports: by default what SQLite reports when the interruption lands
  // while the PRAGMA function's table is being set up.
  int code = 1;  // SQLITE_ERROR
  std::string message = "interrupted";
  // Record Cancelled on the control of the controlled work running the read first, as a request
  // cancelled at that moment would (its interrupt callback fires too).
  bool cancel = true;
  // Let the control's deadline pass before the read fails, without recording it: a request
  // whose time ran out while the read ran, before anything consulted the clock. The end of the
  // controlled work only collects what was recorded, so the timeout is first noticed by whoever
  // asks the control next. Used with `cancel` false.
  bool outlast_deadline = false;
};

// Only reads made inside controlled work count: a migration step, or a pooled connection's
// controlled set-up and runs. `fault` at MigrationReadPoint::None turns this seam off. Test
// programs only.
void set_migration_read_fault(MigrationReadFault fault);

// Whether the read seam is set and its failing read has not been made yet. Test programs only.
bool migration_read_fault_pending();

// The read seam's hook: null until set_migration_read_fault installs it.
using MigrationReadFaultHook = std::optional<platform::SqliteFailure> (*)(MigrationReadPoint point);
inline std::atomic<MigrationReadFaultHook> g_migration_read_fault_hook{nullptr};

// The failure the read at `point` reports in place of reading, if the seam is set to it and
// this is the read that fails.
inline std::optional<platform::SqliteFailure> migration_read_fault_at(MigrationReadPoint point) {
  const MigrationReadFaultHook hook = g_migration_read_fault_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return std::nullopt;
  return hook(point);
}

}  // namespace velkoro::storage
