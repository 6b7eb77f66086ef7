// The scatter task on real shards, driven directly with table-free statements: how many shard
// parts run at once and in which order they start, the shared limits over all shards, and the
// first failure stopping every other part before the task returns.
#include "embedded/scatter.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "embedded/operation_test_fixture.h"
#include "platform/runtime/semaphore.h"
#include "storage/coordination/root_coordination.h"

namespace velkoro::embedded {
namespace {

using testing::eventually;
using testing::expect_error;
using testing::get_within;
using testing::holdings;
using testing::Holdings;
using testing::kEndlessSelect;

class ScatterTest : public testing::OperationTest {
 protected:
  // Admits an operation of `session` as the logical query does before it spawns the scatter
  // task, and builds the task's request: the control armed to cancel the scatter token.
  ScatterRequest request_for(core::OperationContext& context, const EmbeddedSession& session,
                             std::vector<ShardId> shards, std::string sql, core::ResultLimits limits) {
    auto admission = storage::admit_schema_operation(*engine().storage_root);
    EXPECT_TRUE(admission);
    auto lock = lock_session(context, engine(), *session.session);
    EXPECT_TRUE(lock);
    core::SharedToken token = core::new_cancellation_token();
    EXPECT_FALSE(context.control->arm_control(core::cancel_token_callback(token)));
    return ScatterRequest{
        .engine = database().engine,
        .control = context.control,
        .lease = core::take_lifecycle_lease(context),
        .schema_admission = std::move(*admission),
        .session_lock = std::move(*lock),
        .owner = storage::ConnectionAffinity::keyed(session.session->id),
        .token = std::move(token),
        .sql = std::make_shared<const std::string>(std::move(sql)),
        .params = std::make_shared<const std::vector<SqlValue>>(),
        .shards = std::move(shards),
        .limits = limits,
        .deadline = std::nullopt,
    };
  }

  core::OperationContext begin() {
    auto context = core::begin_operation(admission_sources(engine()), core::new_request_options());
    EXPECT_TRUE(context);
    return std::move(*context);
  }

  // The shards whose pools have admitted a request (one admission permit of two taken).
  std::vector<ShardId> admitted_shards() {
    std::vector<ShardId> shards;
    for (const auto& pool : engine().shard_pools) {
      if (pool->admission->available_permits() < 2) shards.push_back(pool->shard);
    }
    return shards;
  }

  static constexpr core::ResultLimits kLimits{10000, 16777216};
};

std::vector<ShardId> range(ShardId from, ShardId to) {
  std::vector<ShardId> shards;
  for (ShardId s = from; s < to; ++s) shards.push_back(s);
  return shards;
}

TEST_F(ScatterTest, AtMostEightPartsRunAndEachFinishedOneStartsTheNextShard) {
  open(10, *core::new_engine_config(1, 1));
  EmbeddedSession session = session_keyed("k");
  const Holdings idle = holdings(engine());
  // The test holds every shard's only connection, so each part that starts stays admitted and
  // waiting until the test lets its shard go.
  std::vector<std::optional<platform::SemaphorePermit>> held(10);
  for (ShardId s = 0; s < 10; ++s) {
    auto permit = engine().shard_pools[s]->connections->try_acquire();
    ASSERT_TRUE(permit);
    held[s].emplace(std::move(*permit));
  }
  core::OperationContext context = begin();
  auto task = in_thread([&] {
    return scatter_query_task(request_for(context, session, range(0, 10), "SELECT 1 AS one", kLimits));
  });

  ASSERT_TRUE(eventually([&] { return admitted_shards().size() == 8; }));
  // Never a ninth, however long it is watched.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(admitted_shards(), range(0, 8));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  held[0].reset();  // shard 0 finishes; shard 8, the next in order, starts in its place
  ASSERT_TRUE(eventually([&] { return admitted_shards() == std::vector<ShardId>{1, 2, 3, 4, 5, 6, 7, 8}; }));
  held[5].reset();
  ASSERT_TRUE(eventually([&] { return admitted_shards() == std::vector<ShardId>{1, 2, 3, 4, 6, 7, 8, 9}; }));
  for (auto& permit : held) permit.reset();

  Result<ResultSet> merged = get_within(task, "the scatter task");
  ASSERT_TRUE(merged) << merged.error().diagnostic();
  EXPECT_EQ(merged->rows.size(), 10u);
  ASSERT_EQ(merged->columns.size(), 1u);
  EXPECT_EQ(merged->columns[0].name, "one");
  EXPECT_EQ(context.control->armed_state(), core::ArmedState::Completed);
  EXPECT_EQ(holdings(engine()), idle);
  EXPECT_FALSE(session.session->state->is_locked());
}

TEST_F(ScatterTest, BusyShardCancelsTheOtherPartsBeforeTheTaskReturns) {
  open(4, *core::new_engine_config(1, 1));
  EmbeddedSession session = session_keyed("k");
  // Shard 2's queue is full: its part fails at once with Busy.
  auto first = engine().shard_pools[2]->admission->try_acquire();
  auto second = engine().shard_pools[2]->admission->try_acquire();
  ASSERT_TRUE(first && second);
  const Holdings idle = holdings(engine());
  core::OperationContext context = begin();
  auto task = in_thread([&] {
    return scatter_query_task(request_for(context, session, range(0, 4), kEndlessSelect, kLimits));
  });
  expect_error(get_within(task, "the scatter task"), ErrorKind::Busy, "shard 2 connection queue is full");
  // Every endless statement was interrupted and every part ended before the task returned.
  EXPECT_EQ(holdings(engine()), idle);
  EXPECT_FALSE(session.session->state->is_locked());
}

TEST_F(ScatterTest, LimitsHoldOverTheCombinedRows) {
  open(4);
  EmbeddedSession session = session_keyed("k");
  const std::string three_rows = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3) SELECT x FROM c";
  struct Case {
    std::uint64_t max_rows;
    std::string sql;
    bool passes;
    std::size_t rows;
  };
  for (const Case& c : {Case{12, three_rows, true, 12}, Case{11, three_rows, false, 0},
                        Case{1, "SELECT 1 WHERE 0", true, 0}}) {
    SCOPED_TRACE(c.max_rows);
    core::OperationContext context = begin();
    Result<ResultSet> merged =
        scatter_query_task(request_for(context, session, range(0, 4), c.sql, core::ResultLimits{c.max_rows, 1 << 20}));
    if (c.passes) {
      ASSERT_TRUE(merged) << merged.error().diagnostic();
      EXPECT_EQ(merged->rows.size(), c.rows);
    } else {
      expect_error(merged, ErrorKind::LimitExceeded, "query result exceeds the configured row limit");
    }
  }
}

TEST_F(ScatterTest, FiredOperationControlStopsEveryPart) {
  open(4);
  EmbeddedSession session = session_keyed("k");
  const Holdings idle = holdings(engine());
  core::OperationContext context = begin();
  core::SharedControl control = context.control;
  auto task = in_thread([&] {
    return scatter_query_task(request_for(context, session, range(0, 4), kEndlessSelect, kLimits));
  });
  // All four statements run (four worker permits taken), then the operation is cancelled.
  ASSERT_TRUE(eventually([&] { return holdings(engine()).worker_permits == idle.worker_permits - 4; }));
  control->fire_interrupt(core::InterruptReason::Cancelled);
  expect_error(get_within(task, "the scatter task"), ErrorKind::Cancelled,
               "the request was cancelled before the operation completed");
  EXPECT_EQ(holdings(engine()), idle);
}

}  // namespace
}  // namespace velkoro::embedded
