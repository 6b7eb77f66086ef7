#include "core/planner.h"

#include <gtest/gtest.h>

#include "core/plan_test_fixture.h"

namespace velkoro::core {

using sql::testing::translate;
namespace {

using namespace testing;

class Planning : public ::testing::Test {
 protected:
  CatalogSnapshot snapshot = fixture_snapshot();
  // Two keys on different shards, and a second key on the first key's shard.
  std::int64_t a = find_int_key(snapshot, 1, [](ShardId) { return true; });
  std::int64_t b = find_int_key(snapshot, a + 1, [this](ShardId s) { return s != int_shard(snapshot, a); });
  std::int64_t a2 = find_int_key(snapshot, a + 1, [this](ShardId s) { return s == int_shard(snapshot, a); });

  void expect_error(const std::string& sql, ErrorKind kind, const std::string& message,
                    std::vector<SqlValue> params = {}, std::optional<std::string> key = std::nullopt) {
    auto result = plan(snapshot, sql, std::move(params), std::move(key));
    ASSERT_FALSE(result.has_value()) << sql;
    EXPECT_EQ(result.error().kind(), kind) << sql;
    EXPECT_EQ(result.error().diagnostic(), message) << sql;
  }
};

std::string S(std::int64_t v) { return std::to_string(v); }

TEST_F(Planning, WritesReachExactlyOneShard) {
  expect_error("UPDATE t SET v = 1 WHERE k = " + S(a) + " OR k = " + S(b), ErrorKind::InvalidQuery,
               "sharded write targets more than one physical shard");
  auto same = plan(snapshot, "UPDATE t SET v = 1 WHERE k = " + S(a) + " OR k = " + S(a2));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->single_shard, int_shard(snapshot, a));
  EXPECT_EQ(same->targets.size(), 2u);
  expect_error("UPDATE t SET v = 1 WHERE k IN (1, 2)", ErrorKind::InvalidArgument,
               "sharded write requires an inferred or explicit routing key");
  expect_error("DELETE FROM t", ErrorKind::InvalidArgument, "sharded write requires an inferred or explicit routing key");
  auto keyed = plan(snapshot, "DELETE FROM t", {}, std::string("tenant-9"));
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->single_shard, *route_key(snapshot.routing, std::string_view("tenant-9")));
  ASSERT_TRUE(keyed->explicit_route.has_value());
  EXPECT_EQ(keyed->explicit_route->key.bytes, Bytes({'t', 'e', 'n', 'a', 'n', 't', '-', '9'}));
  expect_error("INSERT INTO t (v) VALUES (1)", ErrorKind::InvalidQuery,
               "sharded INSERT requires a proven routing key for every row");
  expect_error("INSERT INTO t (k, v) VALUES (" + S(a) + ", 1), (" + S(b) + ", 2)", ErrorKind::InvalidQuery,
               "sharded INSERT requires a proven routing key for every row");
  // An explicit key does not excuse an INSERT that does not prove its key.
  expect_error("INSERT INTO t (v) VALUES (1)", ErrorKind::InvalidQuery,
               "sharded INSERT requires a proven routing key for every row", {}, std::string("x"));
  auto rows = plan(snapshot, "INSERT INTO t (k, v) VALUES (" + S(a) + ", 1), (" + S(a2) + ", 2)");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->single_shard, int_shard(snapshot, a));
}

TEST_F(Planning, ShardKeyUpdatesAreRefused) {
  const std::string message = "sharded UPDATE cannot assign the shard-key column";
  for (std::string set : {"k = 5", "K = 5", "\"K\" = 5", "[k] = 5", "v = 1, k = 5", "rowid = 5", "oid = 5",
                          "_ROWID_ = 5"})
    expect_error("UPDATE t SET " + set + " WHERE k = " + S(a), ErrorKind::InvalidQuery, message);
  expect_error("UPDATE s SET \"K\" = 'x' WHERE k = 'a'", ErrorKind::InvalidQuery, message);
  // Whatever the key type, the key column may be the INTEGER PRIMARY KEY that rowid writes.
  expect_error("UPDATE s SET rowid = 5 WHERE k = 'a'", ErrorKind::InvalidQuery, message);
  EXPECT_TRUE(plan(snapshot, "UPDATE t SET v = k + 1 WHERE k = " + S(a)).has_value());
  // An INSERT that lists a rowid alias besides the key does not prove the key it stores: SQLite
  // keeps the later of the two.
  for (std::string columns : {"k, rowid", "OID, k", "k, \"_rowid_\""})
    expect_error("INSERT INTO t (" + columns + ") VALUES (" + S(a) + ", " + S(b) + ")", ErrorKind::InvalidQuery,
                 "sharded INSERT requires a proven routing key for every row");
  expect_error("INSERT INTO h (id, rowid, v) VALUES (7, 8, 'a')", ErrorKind::InvalidQuery,
               "sharded INSERT requires a proven routing key for every row");
  // A rowid alias supplies the generated key itself, so the system is not asked to generate it.
  expect_error("INSERT INTO h (oid, v) VALUES (7, 'a')", ErrorKind::InvalidQuery,
               "sharded INSERT requires a proven routing key for every row");
  // Global tables have no shard key.
  EXPECT_TRUE(plan(snapshot, "UPDATE g SET k = 5").has_value());
}

TEST_F(Planning, ExplicitRoutingKey) {
  // A key that routes elsewhere than the inferred key conflicts.
  std::string other = "0";
  for (int i = 0; *route_key(snapshot.routing, std::string_view(other)) == int_shard(snapshot, a); ++i)
    other = "z" + std::to_string(i);
  expect_error("SELECT * FROM t WHERE k = " + S(a), ErrorKind::InvalidArgument,
               "explicit routing key conflicts with inferred statement routing", {}, other);
  // The integer key and its decimal text route alike.
  auto same = plan(snapshot, "SELECT * FROM t WHERE k = " + S(a), {}, S(a));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->single_shard, int_shard(snapshot, a));
  // Key bytes equal to a native-range ID's encoding take the ID's owner shard (slot 3 is shard 2).
  std::int64_t id = native_id(3, 17);
  auto native = plan(snapshot, "SELECT * FROM n WHERE id = " + S(id), {}, S(id));
  ASSERT_TRUE(native.has_value()) << native.error().diagnostic();
  ASSERT_TRUE(native->explicit_route.has_value());
  EXPECT_EQ(native->explicit_route->shard, 2);
  EXPECT_EQ(native->single_shard, 2);
}

TEST_F(Planning, GeneratedIdPolicies) {
  auto generated = plan(snapshot, "INSERT INTO h (v) VALUES ('a')", {}, std::string("ignored"));
  ASSERT_TRUE(generated.has_value()) << generated.error().diagnostic();
  ASSERT_TRUE(generated->generated_route.has_value());
  EXPECT_EQ(*generated->generated_route, (GeneratedKeyRoute{GeneratedIdPolicy::HiloV1, "id", kHiloTable}));
  EXPECT_FALSE(generated->single_shard.has_value());
  EXPECT_FALSE(generated->explicit_route.has_value());
  expect_error("INSERT INTO h (v) VALUES ('a'), ('b')", ErrorKind::Unsupported,
               "multi-row INSERT with an omitted generated key is not supported");
  expect_error("INSERT INTO h (id, v) VALUES (" + S(kHiloBase + 5) + ", 'a')", ErrorKind::FailedPrecondition,
               "hilo_v1 generated-ID values are allocator-owned and cannot be supplied by an explicit INSERT");
  auto seven = plan(snapshot, "INSERT INTO h (id, v) VALUES (7, 'a')");
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->single_shard, int_shard(snapshot, 7));

  auto slot3 = plan(snapshot, "INSERT INTO n (id) VALUES (" + S(native_id(3, 1)) + ")");
  ASSERT_TRUE(slot3.has_value()) << slot3.error().diagnostic();
  EXPECT_EQ(slot3->single_shard, 2);
  expect_error("INSERT INTO n (id) VALUES (" + S(native_id(0, 9)) + ")", ErrorKind::FailedPrecondition,
               "native_range_v1 owner 0 is retired and cannot accept new IDs");
  expect_error("INSERT INTO n (id) VALUES (" + S(native_id(5, 9)) + ")", ErrorKind::FailedPrecondition,
               "native_range_v1 owner 5 is not assigned to an active physical shard");
  // A read by a retired owner's ID goes to that owner's shard.
  auto retired = plan(snapshot, "SELECT * FROM n WHERE id = " + S(native_id(0, 9)));
  ASSERT_TRUE(retired.has_value());
  EXPECT_EQ(retired->single_shard, 3);
  // Ordinary values below the native range are routed by hash.
  auto plain = plan(snapshot, "INSERT INTO n (id) VALUES (" + S(a) + ")");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->single_shard, int_shard(snapshot, a));

  CatalogSnapshot no_owners = fixture_snapshot(false);
  auto missing = plan(no_owners, "INSERT INTO n (id) VALUES (5)");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(missing.error().diagnostic(), "native_range_v1 table metadata is missing its allocation-owner map");
}

TEST_F(Planning, TargetsFollowValues) {
  auto twice = plan(snapshot, "SELECT * FROM t WHERE k = " + S(a) + " OR k = " + S(a));
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->targets.size(), 1u);
  auto rows = plan(snapshot, "INSERT INTO t (k) VALUES (" + S(a) + "), (" + S(a) + ")");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->targets.size(), 2u);
  EXPECT_EQ(rows->targets[0], rows->targets[1]);
  EXPECT_EQ(target_spread(rows->targets), TargetSpread::OneShard);
  EXPECT_EQ(rows->targets[0].key.bytes, encode_routing_key(a).bytes);

  // Many rows take the hashed memo; each target still matches its own value.
  std::string sql = "SELECT * FROM t WHERE k = 0";
  for (int i = 1; i < 40; ++i) sql += " OR k = " + std::to_string(i % 25);
  auto many = plan(snapshot, sql);
  ASSERT_TRUE(many.has_value());
  ASSERT_EQ(many->targets.size(), 25u);
  for (std::size_t i = 0; i < many->targets.size(); ++i)
    EXPECT_EQ(many->targets[i].shard, int_shard(snapshot, static_cast<std::int64_t>(i)));

  auto global = plan(snapshot, "SELECT * FROM g WHERE k = 1");
  ASSERT_TRUE(global.has_value());
  EXPECT_TRUE(global->targets.empty());
  EXPECT_FALSE(global->single_shard.has_value());
  EXPECT_EQ(global->schema_generation, 7u);
  EXPECT_EQ(global->behavior, (StatementBehavior{Behavior::Read, 0}));

  auto text = plan(snapshot, "SELECT * FROM s WHERE k = ?", {SqlValue::text("42")});
  ASSERT_TRUE(text.has_value());
  // The text "42" routes like the integer 42.
  EXPECT_EQ(text->single_shard, int_shard(snapshot, 42));
}

TEST_F(Planning, ErrorOrder) {
  // Classification comes first, then the index, then inference.
  expect_error("SELECT * FROM missing; DELETE FROM t", ErrorKind::Unsupported,
               "statement 2 has write behavior; multi-statement requests may contain only read statements");
  expect_error("SELECT * FROM missing", ErrorKind::InvalidQuery,
               "SQL statement references a table absent from the selected logical database");
  // The type of a key is checked before the key update is refused.
  expect_error("UPDATE t SET k = 1 WHERE k = 'x'", ErrorKind::TypeMismatch,
               "statement 1 has a shard-key value incompatible with its catalog type");
  // The key update is refused before the multi-shard rule.
  expect_error("UPDATE t SET k = 1 WHERE k = " + S(a) + " OR k = " + S(b), ErrorKind::InvalidQuery,
               "sharded UPDATE cannot assign the shard-key column");

  // Where two rules are broken at once, the earlier step decides.
  std::string elsewhere = "0";
  for (int i = 0; *route_key(snapshot.routing, std::string_view(elsewhere)) == int_shard(snapshot, a); ++i)
    elsewhere = "z" + std::to_string(i);
  const std::string unassigned = "native_range_v1 owner 5 is not assigned to an active physical shard";
  const std::string no_owner_map = "native_range_v1 table metadata is missing its allocation-owner map";
  struct Case {
    std::string sql;
    std::optional<std::string> key;
    bool owners;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Allocator-owned hi/lo values before the decoding of the same value.
      {"INSERT INTO h (id) VALUES (" + S(kNativeRangeBase) + ")", {}, true, ErrorKind::FailedPrecondition,
       "hilo_v1 generated-ID values are allocator-owned and cannot be supplied by an explicit INSERT"},
      // An omitted generated key on several rows before the owner map is looked for.
      {"INSERT INTO n (v) VALUES (1), (2)", {}, false, ErrorKind::Unsupported,
       "multi-row INSERT with an omitted generated key is not supported"},
      // Routing each value (an owner without a shard) before the retired-owner check.
      {"INSERT INTO n (id) VALUES (" + S(native_id(0, 9)) + "), (" + S(native_id(5, 9)) + ")", {}, true,
       ErrorKind::FailedPrecondition, unassigned},
      // The owner map is required before the write rules look at the targets.
      {"INSERT INTO n (id) VALUES (" + S(a) + "), (" + S(b) + ")", {}, false, ErrorKind::DataCorruption,
       no_owner_map},
      // Routing before the key-update refusal.
      {"UPDATE n SET id = 1 WHERE id = " + S(native_id(5, 1)), {}, true, ErrorKind::FailedPrecondition, unassigned},
      // The key-update refusal before the explicit key's conflict and the write rules.
      {"UPDATE t SET k = 1 WHERE k = " + S(a), elsewhere, true, ErrorKind::InvalidQuery,
       "sharded UPDATE cannot assign the shard-key column"},
      // The explicit key's conflict before the multi-shard write rule.
      {"UPDATE t SET v = 1 WHERE k = " + S(a) + " OR k = " + S(b), S(a), true, ErrorKind::InvalidArgument,
       "explicit routing key conflicts with inferred statement routing"},
  };
  CatalogSnapshot no_owners = fixture_snapshot(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto result = plan(c.owners ? snapshot : no_owners, c.sql, {}, c.key);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().diagnostic(), c.message);
  }

  auto translated = translate("SELECT 1");
  ASSERT_TRUE(translated.has_value());
  BoundStatementInput input{snapshot.catalog, *translated, {}, kDefaultDatabaseId, 1, std::nullopt, nullptr};
  auto outside = plan_bound_statement(input, snapshot.routing);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().diagnostic(), "SQL statement index is outside the normalized batch");
}

}  // namespace
}  // namespace velkoro::core
