/*
 * Exercises the catalog-routed raw road, the logical query road and session-key routing against
 * the shared fixture snapshot. Each test first checks a few accepted inputs and their routes or
 * shard lists. It then walks a table of refused SQL, comparing both the error kind and the exact
 * diagnostic text.
 */
#include "core/roads.h"

#include <gtest/gtest.h>

#include "core/plan_test_fixture.h"

namespace velkoro::core {
namespace {

using namespace testing;

TEST(Roads, RawRoad) {
  CatalogSnapshot snapshot = fixture_snapshot();
  std::vector<SqlValue> params = {SqlValue::int64(5)};
  auto routed = plan_catalog_routed_raw_sql(snapshot, "select * from t where k = ?", params,
                                            RawOperation::Read);
  ASSERT_TRUE(routed.has_value()) << routed.error().diagnostic();
  ASSERT_TRUE(routed->has_value());
  // The positional placeholder comes back numbered, so "?" in the input becomes "?1" in the
  // planned SQL.
  EXPECT_EQ((*routed)->sql, "select * from t where k = ?1");
  // The expected shard is computed by the fixture helper for integer key 5, so the check does not
  // depend on a fixed hash outcome.
  EXPECT_EQ((*routed)->route, RawRoute::to_shard(int_shard(snapshot, 5)));

  auto generated = plan_catalog_routed_raw_sql(snapshot, "INSERT INTO h (v) VALUES (1)", {}, RawOperation::Write);
  ASSERT_TRUE(generated.has_value());
  // An INSERT into h with no key value is not sent to a shard; the route names kHiloTable so the
  // key can be generated first.
  EXPECT_EQ((*generated)->route, RawRoute::generated_write(kHiloTable));

  struct Case {
    std::string sql;
    ErrorKind kind;
    std::string message;
  };
  // Whitespace and a lone ";" count as no statement, so they fail the exactly-one rule like two
  // statements do. The quoted "K" in the UPDATE case is still matched to the shard-key column k.
  const std::vector<Case> errors = {
      {"SELECT 1; SELECT 2", ErrorKind::InvalidArgument,
       "catalog-routed raw SQL must contain exactly one top-level statement"},
      {"  ;  ", ErrorKind::InvalidArgument, "catalog-routed raw SQL must contain exactly one top-level statement"},
      {"SELEC 1", ErrorKind::InvalidQuery, "SQL is not valid SQLite syntax"},
      {"DELETE FROM t", ErrorKind::InvalidArgument, "sharded write requires an inferred or explicit routing key"},
      {"UPDATE t SET \"K\" = 2 WHERE k = 1", ErrorKind::InvalidQuery,
       "sharded UPDATE cannot assign the shard-key column"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.sql);
    // Every case is planned as a write with no parameters, so a failure here comes from the
    // statement itself and not from an operation mismatch.
    auto result = plan_catalog_routed_raw_sql(snapshot, c.sql, {}, RawOperation::Write);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().diagnostic(), c.message);
  }

  // No table in the catalog: no plan, and the text is not even parsed.
  CatalogSnapshot empty = snapshot;
  // With no tables at all, the outer result is a success holding an empty optional, not an error.
  empty.catalog.tables.clear();
  auto none = plan_catalog_routed_raw_sql(empty, "not sql at all", {}, RawOperation::Write);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(Roads, LogicalRoad) {
  CatalogSnapshot snapshot = fixture_snapshot();
  // An unconstrained read over the sharded table t covers all four fixture shards in ascending
  // order, with the SQL unchanged.
  auto all = prepare_logical_query(snapshot, "SELECT * FROM t", {});
  ASSERT_TRUE(all.has_value()) << all.error().diagnostic();
  EXPECT_EQ(all->shards, (std::vector<ShardId>{0, 1, 2, 3}));
  EXPECT_EQ(all->sql, "SELECT * FROM t");
  // One target shard is not held to the scatter rules.
  auto one = prepare_logical_query(snapshot, "SELECT count(*) FROM t WHERE k = 3", {});
  ASSERT_TRUE(one.has_value()) << one.error().diagnostic();
  EXPECT_EQ(one->shards, (std::vector<ShardId>{int_shard(snapshot, 3)}));

  struct Case {
    std::string sql;
    ErrorKind kind;
    std::string message;
  };
  // Across several shards, count(*) and ORDER BY are refused as Unsupported. Writes and DDL are
  // refused as InvalidQuery with the read-only message, and the catalog-placed table c as
  // PermissionDenied.
  const std::vector<Case> errors = {
      {"SELECT 1; SELECT 2", ErrorKind::InvalidArgument, "logical raw SQL must contain exactly one top-level statement"},
      {"SELECT count(*) FROM t", ErrorKind::Unsupported,
       "statement is not safe for unchanged scatter execution: aggregate, window, and scalar functions need an "
       "explicit scatter policy"},
      {"SELECT k FROM t ORDER BY k", ErrorKind::Unsupported,
       "statement is not safe for unchanged scatter execution: ORDER BY requires a global merge plan"},
      {"DELETE FROM t WHERE k = 1", ErrorKind::InvalidQuery, "logical query statements must be read-only"},
      {"CREATE TABLE x (a INTEGER)", ErrorKind::InvalidQuery, "logical query statements must be read-only"},
      {"SELECT * FROM c", ErrorKind::PermissionDenied, "catalog-placed tables cannot execute as client SQL"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.sql);
    auto result = prepare_logical_query(snapshot, c.sql, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().diagnostic(), c.message);
  }
}

TEST(Roads, SessionKey) {
  CatalogSnapshot snapshot = fixture_snapshot();
  // The session key text "42" lands on the same shard as integer key 42, since integer keys are
  // encoded as their decimal text.
  EXPECT_EQ(route_session_key(snapshot, "42").value(), int_shard(snapshot, 42));
  // An empty session key is still routed to a shard rather than refused.
  EXPECT_TRUE(route_session_key(snapshot, "").has_value());
}

}  // namespace
}  // namespace velkoro::core
