// Logical queries end to end: the fall-back to the query road without tables, one-shard plans,
// scatter reads over every shard merged in shard order with every target listed, the combined
// row limit at its edge, the refusals of the logical road, and a cancellation while a scatter
// read waits.
#include "embedded/logical_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>

#include "embedded/execute.h"
#include "embedded/operation_test_fixture.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/semaphore.h"

namespace velkoro::embedded {
namespace {

using testing::eventually;
using testing::expect_error;
using testing::get_within;
using testing::holdings;
using testing::Holdings;

std::vector<ShardId> range(ShardId from, ShardId to) {
  std::vector<ShardId> shards;
  for (ShardId s = from; s < to; ++s) shards.push_back(s);
  return shards;
}

class LogicalQueryTest : public testing::OperationTest {
 protected:
  // Inserts ids 1 to n through the catalog plan; the shard of each id.
  std::map<std::int64_t, ShardId> insert_users(std::int64_t from, std::int64_t to) {
    EmbeddedSession writer = open_session(database());
    std::map<std::int64_t, ShardId> shard_of;
    for (std::int64_t id = from; id <= to; ++id) {
      auto inserted = execute_statement(writer, "INSERT INTO users (id, name) VALUES (?1, 'u')", {SqlValue::int64(id)},
                                        core::new_request_options());
      EXPECT_TRUE(inserted) << inserted.error().diagnostic();
      if (inserted) shard_of[id] = inserted->shard;
    }
    return shard_of;
  }

  Result<QueryResult> logical(const EmbeddedSession& session, const std::string& sql,
                              core::RequestOptions options = core::new_request_options()) {
    return run_logical_query(session, sql, {}, std::move(options));
  }
};

TEST_F(LogicalQueryTest, WithoutTablesItIsTheQueryRoad) {
  open(3);
  EmbeddedSession keyless = open_session(database());
  expect_error(logical(keyless, "SELECT 1"), ErrorKind::InvalidArgument, "the session has no routing key");
  const std::string key = key_for_shard(2);
  EmbeddedSession keyed = session_keyed(key);
  auto read = logical(keyed, "SELECT 41 + 1");
  ASSERT_TRUE(read) << read.error().diagnostic();
  EXPECT_EQ(read->shards, std::vector<ShardId>{2});
  EXPECT_EQ(read->result.rows.at(0).at(0).as_int64(), 42);
}

TEST_F(LogicalQueryTest, PlansNameOneShardOrScatterOverEveryTargetInShardOrder) {
  open_with_users(8);
  const std::map<std::int64_t, ShardId> shard_of = insert_users(1, 60);
  EmbeddedSession session = open_session(database());

  auto everything = logical(session, "SELECT id, name FROM users");
  ASSERT_TRUE(everything) << everything.error().diagnostic();
  EXPECT_EQ(everything->shards, range(0, 8));
  ASSERT_EQ(everything->result.rows.size(), 60u);
  // Rows come shard after shard in ascending shard order.
  std::vector<ShardId> seen;
  for (const Row& row : everything->result.rows) seen.push_back(shard_of.at(row[0].as_int64()));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::set<ShardId>(seen.begin(), seen.end()).size(), 8u);

  auto constant = logical(session, "SELECT 1");
  ASSERT_TRUE(constant) << constant.error().diagnostic();
  EXPECT_EQ(constant->shards, std::vector<ShardId>{0});

  auto one = logical(session, "SELECT name FROM users WHERE id = 5");
  ASSERT_TRUE(one) << one.error().diagnostic();
  EXPECT_EQ(one->shards, std::vector<ShardId>{shard_of.at(5)});
  EXPECT_EQ(one->result.rows.size(), 1u);

  // Two keys on two shards, one of them without a row: both shards are listed, in order.
  std::int64_t absent = 1000;
  for (;; ++absent) {
    auto planned = prepare_logical_query(engine(), "SELECT id FROM users WHERE id = " + std::to_string(absent), {});
    ASSERT_TRUE(planned) << planned.error().diagnostic();
    if (planned->shards.front() != shard_of.at(5)) break;
  }
  auto two = logical(session, "SELECT id FROM users WHERE id = 5 OR id = " + std::to_string(absent));
  ASSERT_TRUE(two) << two.error().diagnostic();
  auto absent_shard = prepare_logical_query(engine(), "SELECT id FROM users WHERE id = " + std::to_string(absent), {});
  std::vector<ShardId> expected{shard_of.at(5), absent_shard->shards.front()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(two->shards, expected);
  ASSERT_EQ(two->result.rows.size(), 1u);
  EXPECT_EQ(two->result.rows[0][0].as_int64(), 5);
}

TEST_F(LogicalQueryTest, CombinedRowsPassAtTheLimitAndFailOneAbove) {
  core::EngineConfig config = testing::default_config();
  config.set_result_limits(core::ResultLimits{20, 1 << 20});
  open_with_users(8, config);
  const auto shard_of = insert_users(1, 20);
  EmbeddedSession session = open_session(database());
  auto at_limit = logical(session, "SELECT id FROM users");
  ASSERT_TRUE(at_limit) << at_limit.error().diagnostic();
  EXPECT_EQ(at_limit->result.rows.size(), 20u);
  insert_users(21, 21);
  expect_error(logical(session, "SELECT id FROM users"), ErrorKind::LimitExceeded,
               "query result exceeds the configured row limit");
}

TEST_F(LogicalQueryTest, RefusalsOfTheLogicalRoad) {
  open_with_users(4);
  EmbeddedSession session = open_session(database());
  const std::string read_only = "logical query statements must be read-only";
  const std::string one_statement = "logical raw SQL must contain exactly one top-level statement";
  struct Case {
    const char* sql;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"INSERT INTO users (id, name) VALUES (1, 'a')", ErrorKind::InvalidQuery, read_only},
      {"UPDATE users SET name = 'b' WHERE id = 1", ErrorKind::InvalidQuery, read_only},
      {"DELETE FROM users WHERE id = 1", ErrorKind::InvalidQuery, read_only},
      {"BEGIN", ErrorKind::InvalidQuery, read_only},
      {"SELECT 1; SELECT 2", ErrorKind::InvalidArgument, one_statement},
      {"", ErrorKind::InvalidArgument, one_statement},
  };
  const Holdings idle = holdings(engine());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    expect_error(logical(session, c.sql), c.kind, c.message);
  }
  // An aggregate is not safe to run unchanged on several shards; on one shard it runs.
  auto refused = logical(session, "SELECT count(*) FROM users");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Unsupported);
  EXPECT_TRUE(refused.error().diagnostic().starts_with("statement is not safe for unchanged scatter execution: "))
      << refused.error().diagnostic();
  auto one_shard = logical(session, "SELECT count(*) FROM users WHERE id = 3");
  ASSERT_TRUE(one_shard) << one_shard.error().diagnostic();
  EXPECT_EQ(holdings(engine()), idle);
}

TEST_F(LogicalQueryTest, CancelledScatterReturnsOnlyAfterEveryPartStopped) {
  open_with_users(4, *core::new_engine_config(1, 1));
  EmbeddedSession session = open_session(database());
  const Holdings idle = holdings(engine());
  // Shard 3's only connection is taken, so the scatter read waits there.
  auto held = engine().shard_pools[3]->connections->try_acquire();
  ASSERT_TRUE(held);
  core::SharedToken token = core::new_cancellation_token();
  auto read = in_thread([&] { return logical(session, "SELECT id FROM users", testing::options_with(token)); });
  ASSERT_TRUE(eventually([&] { return engine().shard_pools[3]->admission->available_permits() == 1; }));
  auto second = in_thread([&] { return logical(session, "SELECT 1"); });
  ASSERT_TRUE(eventually([&] { return engine().lifecycle->active_operations() == 2; }));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  token->cancel();
  expect_error(get_within(read, "the scatter read"), ErrorKind::Cancelled,
               "the request was cancelled before the operation completed");
  auto after = get_within(second, "the second call");
  ASSERT_TRUE(after) << after.error().diagnostic();
  held->release();
  EXPECT_EQ(holdings(engine()), idle);
}

// When the system gives no more threads (a process or container thread limit), a read ends at
// once with an error instead of waiting past its deadline for a thread that the scatter task
// itself occupies; everything it took comes back and the session serves the next call. The
// calls run on a runtime of their own whose thread starts are refused after `starts`.
TEST_F(LogicalQueryTest, ReadsThatCanGetNoThreadEndAtOnce) {
  open_with_users(4);
  insert_users(1, 20);
  EmbeddedSession session = open_session(database());
  const Holdings idle = holdings(engine());
  struct Case {
    const char* name;
    int starts;
    std::string sql;
    std::string message;
  };
  const std::string no_thread = "no thread could be started to run the request";
  const Case cases[] = {
      {"scatter, no thread at all", 0, "SELECT id FROM users", no_thread},
      {"scatter, a thread for the scatter task only", 1, "SELECT id FROM users", no_thread},
      {"one shard, no thread at all", 0, "SELECT id FROM users WHERE id = 3", no_thread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> starts{c.starts};
    platform::RuntimeOptions options;
    options.admit_thread_start = [&starts] { return starts.fetch_sub(1) > 0; };
    std::shared_ptr<platform::Runtime> limited = platform::Runtime::create(std::move(options));
    auto read = std::async(std::launch::async, [&] {
      platform::Runtime::EnterGuard entered = limited->enter();
      return logical(session, c.sql, testing::options_with_timeout(std::chrono::milliseconds(2000)));
    });
    expect_error(get_within(read, "the read on a runtime without threads"), ErrorKind::Internal, c.message);
    limited.reset();
    EXPECT_EQ(holdings(engine()), idle);
    auto after = logical(session, c.sql);
    ASSERT_TRUE(after) << after.error().diagnostic();
  }
}

}  // namespace
}  // namespace velkoro::embedded
