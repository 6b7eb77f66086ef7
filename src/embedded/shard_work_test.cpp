// The frame of the shard jobs, run_on_shard_connection, called directly on an open database's
// pools: no operation awaits the job, so nothing but the job itself looks at the request's control
// while it runs.
#include "embedded/shard_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "embedded/operation_test_fixture.h"
#include "embedded/query.h"
#include "platform/runtime/race.h"
#include "storage/migration/migration_fault.h"

namespace velkoro::embedded {
namespace {

using namespace std::chrono_literals;
using testing::close_ok;

class ShardWorkTest : public testing::OperationTest {
 protected:
  // Runs an empty piece of work on a connection of shard 0 under `control`, recording a
  // degradation as the statement and query jobs do.
  Result<int> run_on_shard_zero(const core::SharedControl& control) {
    storage::AcquireShardConnection acquire =
        storage::acquire_shard_connection(engine().shard_pools, 0, storage::ConnectionAffinity::keyed(1));
    Result<storage::ShardConnectionGrant> admission = platform::block_on(std::move(acquire));
    if (!admission) return std::unexpected(std::move(admission.error()));
    return run_on_shard_connection(std::move(*admission), control, true,
                                   [](storage::CheckedOutConnection&) -> Result<int> { return 0; });
  }

  storage::SchemaGateState gate_state() { return engine().storage_root->coordination->gate->state(); }
};

// Turns the read seam off again when a test ends, whatever happened.
struct ReadFaultScope {
  explicit ReadFaultScope(storage::MigrationReadFault fault) { storage::set_migration_read_fault(std::move(fault)); }
  ~ReadFaultScope() { storage::set_migration_read_fault(storage::MigrationReadFault{}); }
};

// The first connection of a pool checks the shard's metadata columns, and that read fails the way
// a read of stored state fails when its request is interrupted: SQLite's generic code, which the
// read reports as DataCorruption. Cancelled during the read, the check's own regime reports the
// cancellation. Timed out during the read, with nothing consulting the clock until the check has
// ended, only the frame's own look at the control finds the timeout. Either way the job reports
// the interruption, the sound database is not marked degraded, and later requests and a reopen
// work.
TEST_F(ShardWorkTest, AReadCutShortByAnInterruptionIsThatInterruption) {
  const struct {
    const char* name;
    bool timed_out;  // else cancelled
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"cancelled", false, ErrorKind::Cancelled, "the request was cancelled before the operation completed"},
      {"timed out", true, ErrorKind::DeadlineExceeded, "the request deadline elapsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(2);  // a new engine: its pools have checked nothing yet
    std::optional<Result<int>> result;
    // A timeout must pass inside the read, not before the job reaches it: a machine too slow for
    // the first budget gets a longer one.
    for (std::chrono::milliseconds budget = 100ms;; budget *= 2) {
      ReadFaultScope fault(storage::MigrationReadFault{.point = storage::MigrationReadPoint::MetadataColumns,
                                                       .message = "vtable constructor failed: pragma_table_xinfo",
                                                       .cancel = !c.timed_out,
                                                       .outlast_deadline = c.timed_out});
      std::optional<platform::Instant> deadline;
      if (c.timed_out) deadline = platform::Clock::now() + budget;
      result = run_on_shard_zero(core::RequestControl::create(deadline));
      if (!storage::migration_read_fault_pending()) break;
      ASSERT_TRUE(c.timed_out) << "the job made no check of the shard's metadata columns";
      ASSERT_LT(budget, 60s) << "no job reached the check of the shard's metadata columns in time";
    }
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind(), c.kind) << result->error().diagnostic();
    EXPECT_EQ(result->error().diagnostic(), c.message);
    EXPECT_EQ(gate_state(), storage::SchemaGateState::Open);

    // A later request, then a reopen, which a database marked degraded would not pass.
    for (bool reopened : {false, true}) {
      if (reopened) {
        close_ok(database());
        database_.reset();
        open(2);
      }
      auto rows = run_query(session_keyed(key_for_shard(0)), "SELECT 1", {}, core::new_request_options());
      ASSERT_TRUE(rows) << rows.error().diagnostic();
    }
    close_ok(database());
    database_.reset();
  }
}

}  // namespace
}  // namespace velkoro::embedded
