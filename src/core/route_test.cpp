/*
 * Unit tests for check_raw_routing and require_plain_statement. The fixture class plans SQL
 * against the fixture snapshot and hands the plan to one of the two decisions, so planning errors
 * and routing errors come back through the same Result. The last test builds plans by hand that
 * contradict the catalog, to reach the Internal branches that real planning does not produce.
 */
#include "core/route.h"

#include <gtest/gtest.h>

#include "core/plan_test_fixture.h"

namespace velkoro::core {
namespace {

using namespace testing;

// ASSERT_FALSE here returns only from this helper, so the calling loop goes on to the next case.
template <class T>
void expect_failure(const Result<T>& result, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().diagnostic(), message);
}

class RouteDecisions : public ::testing::Test {
 protected:
  CatalogSnapshot snapshot = fixture_snapshot();

  // key is passed to the planner as the session routing key; nullopt plans without one.
  Result<RawRoute> raw(const std::string& sql, RawOperation operation, std::optional<std::string> key = std::nullopt) {
    auto planned = plan(snapshot, sql, {}, std::move(key));
    // A planning error is returned unchanged, so a case may fail in either stage with its own
    // message.
    if (!planned) return fail(std::move(planned.error()));
    return check_raw_routing(*planned, snapshot.catalog, operation);
  }
  Result<std::vector<ShardId>> logical(const std::string& sql) {
    auto planned = plan(snapshot, sql);
    if (!planned) return fail(std::move(planned.error()));
    // The fixture snapshot's own shard count is used here; the last check in LogicalRoad passes a
    // smaller count by hand.
    return require_plain_statement(*planned, snapshot.catalog, snapshot.routing.shard_count);
  }
};

TEST_F(RouteDecisions, RawRoad) {
  struct Case {
    std::string sql;
    RawOperation operation;
    std::optional<std::string> key;
    ErrorKind kind;
    std::string message;
  };
  const std::string finite = "raw sharded statement requires a finite single-shard key constraint";
  // The cases cover operation mismatches, dedicated statements, global writes and catalog tables.
  // They also cover sharded statements without a finite key: none, contradictory keys, an IN list,
  // k = NULL and a range.
  const std::vector<Case> errors = {
      {"INSERT INTO t (k) VALUES (1)", RawOperation::Read, {}, ErrorKind::InvalidQuery,
       "raw statement behavior does not match the requested operation"},
      {"SELECT * FROM t WHERE k = 1", RawOperation::Write, {}, ErrorKind::InvalidQuery,
       "raw statement behavior does not match the requested operation"},
      {"CREATE TABLE x (a INTEGER)", RawOperation::Write, {}, ErrorKind::Unsupported,
       "schema and session statements require a dedicated engine operation"},
      {"BEGIN", RawOperation::Read, {}, ErrorKind::Unsupported,
       "schema and session statements require a dedicated engine operation"},
      {"UPDATE g SET v = 1", RawOperation::Write, {}, ErrorKind::Unsupported,
       "raw writes to global tables require an explicit replication operation"},
      {"SELECT * FROM c", RawOperation::Read, {}, ErrorKind::PermissionDenied,
       "catalog-placed tables cannot execute as client SQL"},
      {"DELETE FROM c", RawOperation::Write, {}, ErrorKind::PermissionDenied,
       "catalog-placed tables cannot execute as client SQL"},
      {"SELECT * FROM t", RawOperation::Read, {}, ErrorKind::Unsupported, finite},
      {"SELECT * FROM t WHERE k = 1 AND k = 2", RawOperation::Read, {}, ErrorKind::Unsupported, finite},
      // With a session routing key the planner accepts an unconstrained write, but the raw road
      // never runs it on one shard: rows on the other shards would silently be missed.
      {"DELETE FROM t", RawOperation::Write, "tenant", ErrorKind::Unsupported, finite},
      {"UPDATE t SET v = 1 WHERE v = 2", RawOperation::Write, "tenant", ErrorKind::Unsupported, finite},
      {"UPDATE t SET v = 1 WHERE k IN (1, 2)", RawOperation::Write, "tenant", ErrorKind::Unsupported, finite},
      {"DELETE FROM t WHERE k = NULL", RawOperation::Write, "tenant", ErrorKind::Unsupported, finite},
      {"SELECT * FROM t WHERE k > 3", RawOperation::Read, "tenant", ErrorKind::Unsupported, finite},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.sql);
    expect_failure(raw(c.sql, c.operation, c.key), c.kind, c.message);
  }
  // A table-less read and a read of the global table g both run on shard 0.
  EXPECT_EQ(raw("SELECT 1", RawOperation::Read).value(), RawRoute::to_shard(0));
  EXPECT_EQ(raw("SELECT * FROM g", RawOperation::Read).value(), RawRoute::to_shard(0));
  // The INSERT into h names no key, so it becomes a generated write for kHiloTable.
  EXPECT_EQ(raw("INSERT INTO h (v) VALUES ('a')", RawOperation::Write).value(),
            RawRoute::generated_write(kHiloTable));
  EXPECT_EQ(raw("SELECT * FROM t WHERE k = 5", RawOperation::Read).value(),
            RawRoute::to_shard(int_shard(snapshot, 5)));
  // With session key "5" and the constraint k = 5, the write goes to key 5's shard.
  EXPECT_EQ(raw("DELETE FROM t WHERE k = 5", RawOperation::Write, "5").value(),
            RawRoute::to_shard(int_shard(snapshot, 5)));
  // Keys on several shards give no single shard to a read either.
  std::int64_t a = 1;
  // b is a key chosen by the fixture helper whose shard differs from key 1's, so the OR condition
  // spans two shards.
  std::int64_t b = find_int_key(snapshot, 2, [&](ShardId s) { return s != int_shard(snapshot, a); });
  auto several = raw("SELECT * FROM t WHERE k = 1 OR k = " + std::to_string(b), RawOperation::Read);
  ASSERT_FALSE(several.has_value());
  EXPECT_EQ(several.error().diagnostic(), "raw sharded statement does not have one executable physical shard");
}

TEST_F(RouteDecisions, LogicalRoad) {
  // The fixture has four shards, so an unconstrained read of t lists all four.
  EXPECT_EQ(logical("SELECT * FROM t").value(), (std::vector<ShardId>{0, 1, 2, 3}));
  EXPECT_EQ(logical("SELECT * FROM g").value(), (std::vector<ShardId>{0}));
  EXPECT_EQ(logical("SELECT 1").value(), (std::vector<ShardId>{0}));
  // The contradictory constraint k = 1 AND k = 2 yields the empty key set, which reads shard 0
  // only.
  EXPECT_EQ(logical("SELECT * FROM t WHERE k = 1 AND k = 2").value(), (std::vector<ShardId>{0}));
  // Keys on shards 3, 1 and 3 read shards 1 and 3.
  std::int64_t x = find_int_key(snapshot, 1, [](ShardId s) { return s == 3; });
  std::int64_t y = find_int_key(snapshot, 1, [](ShardId s) { return s == 1; });
  // z is searched from x + 1 so that it is a second key, distinct from x, that also lies on shard
  // 3; the duplicate shard must then be dropped.
  std::int64_t z = find_int_key(snapshot, x + 1, [](ShardId s) { return s == 3; });
  auto sql = "SELECT * FROM t WHERE k = " + std::to_string(x) + " OR k = " + std::to_string(y) +
             " OR k = " + std::to_string(z);
  EXPECT_EQ(logical(sql).value(), (std::vector<ShardId>{1, 3}));
  auto catalog = logical("SELECT * FROM c");
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(catalog.error().kind(), ErrorKind::PermissionDenied);
  auto schema = logical("CREATE TABLE x (a INTEGER)");
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().diagnostic(), "schema and session statements require a dedicated engine operation");
  // The logical road also accepts a write that has one shard.
  EXPECT_EQ(logical("DELETE FROM t WHERE k = 1").value(), (std::vector<ShardId>{int_shard(snapshot, 1)}));

  // A plan whose targets lie outside the shard set is refused.
  auto planned = plan(snapshot, "SELECT * FROM t WHERE k = " + std::to_string(x));
  ASSERT_TRUE(planned.has_value());
  // x lies on shard 3, so a shard count of 3 makes that target out of range.
  auto invalid = require_plain_statement(*planned, snapshot.catalog, 3);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(invalid.error().diagnostic(), "prepared read planning produced invalid physical targets");
}

// Plans that disagree with the catalog they are routed against.
TEST_F(RouteDecisions, PlansThatContradictTheCatalog) {
  // Builds a bare plan with only behavior and inference set; single_shard, targets and
  // generated_route stay empty.
  auto made = [](Behavior behavior, sql::InferenceKind kind, std::optional<std::uint64_t> table) {
    BoundStatementPlan plan;
    plan.behavior = StatementBehavior{behavior, 0};
    plan.inference.inference_kind = kind;
    plan.inference.table_id = table;
    return plan;
  };
  using K = sql::InferenceKind;
  struct RawCase {
    BoundStatementPlan plan;
    RawOperation operation;
    std::string message;
  };
  // The cases are a write with no table id, an unconstrained read with no table id, table id 99
  // absent from the catalog, and unsharded inference pointing at the sharded kIntTable.
  const std::vector<RawCase> raw_cases = {
      {made(Behavior::Write, K::NoTable, std::nullopt), RawOperation::Write,
       "catalog-routed raw planning lost its target table"},
      {made(Behavior::Read, K::Unconstrained, std::nullopt), RawOperation::Read,
       "catalog-routed raw planning lost its target table"},
      {made(Behavior::Read, K::SingleKey, 99), RawOperation::Read,
       "catalog-routed raw planning resolved an unknown table identity"},
      {made(Behavior::Read, K::UnshardedTable, kIntTable), RawOperation::Read,
       "catalog-routed raw inference disagrees with sharded table placement"},
  };
  for (const RawCase& c : raw_cases) {
    SCOPED_TRACE(c.message);
    expect_failure(check_raw_routing(c.plan, snapshot.catalog, c.operation), ErrorKind::Internal, c.message);
  }
  struct LogicalCase {
    BoundStatementPlan plan;
    ErrorKind kind;
    std::string message;
  };
  // A missing id and an unknown id both give the "lost" message. Unsharded inference on a sharded
  // table is Internal, and a session statement is refused before any table check.
  const std::vector<LogicalCase> logical_cases = {
      {made(Behavior::Read, K::UnshardedTable, std::nullopt), ErrorKind::Internal,
       "non-sharded prepared planning lost its catalog table"},
      {made(Behavior::Read, K::UnshardedTable, 99), ErrorKind::Internal,
       "non-sharded prepared planning lost its catalog table"},
      {made(Behavior::Read, K::UnshardedTable, kIntTable), ErrorKind::Internal,
       "non-sharded prepared planning resolved a sharded table"},
      {made(Behavior::Session, K::NoTable, std::nullopt), ErrorKind::Unsupported,
       "schema and session statements require a dedicated engine operation"},
      // A write without one shard: a global table has none.
      {made(Behavior::Write, K::UnshardedTable, kGlobalTable), ErrorKind::Unsupported,
       "the bound statement does not have one executable physical shard"},
  };
  for (const LogicalCase& c : logical_cases) {
    SCOPED_TRACE(c.message);
    expect_failure(require_plain_statement(c.plan, snapshot.catalog, snapshot.routing.shard_count), c.kind,
                   c.message);
  }
  // Real planning of a global-table UPDATE reaches the same single-shard refusal as the hand-built
  // plan above.
  expect_failure(logical("UPDATE g SET v = 1"), ErrorKind::Unsupported,
                 "the bound statement does not have one executable physical shard");
}

}  // namespace
}  // namespace velkoro::core
