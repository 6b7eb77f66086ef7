// The raw and logical SQL roads end to end on four real SQLite shard files: statements are
// planned against a catalog, run on the shard the plan chose, and found again by keyed reads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/catalog_snapshot.h"
#include "core/plan_test_fixture.h"
#include "core/roads.h"
#include "core/scatter.h"
#include "platform/sqlite/sqlite.h"
#include "platform/testing/scratch_database_test.h"
#include "sql/execution.h"

namespace velkoro {
namespace {

using core::RawOperation;

// Four shards, so the 1000-row test can require that every shard receives rows; kMaxRows and
// kMaxBytes are the read limits passed to every query_sql call and to the merge, far above the at
// most 1000 rows these tests write.
constexpr std::uint16_t kShards = 4;
constexpr std::uint64_t kMaxRows = 1'000'000;
constexpr std::uint64_t kMaxBytes = 1ull << 32;

// The catalog the planner sees has one sharded table per key type (users Int64 on id, names Text
// on k, blobs Binary on k) and the global table countries, all in the default database, routed
// through the generation-1 bucket map for four shards, the same routing that route_key checks
// against later.
core::CatalogSnapshot make_snapshot() {
  using core::testing::catalog_table;
  core::CatalogSnapshot snapshot;
  snapshot.routing.shard_count = kShards;
  snapshot.routing.bucket_map = core::generation1_bucket_map(kShards);
  snapshot.catalog = core::LogicalCatalog(
      {{"default", core::kDefaultDatabaseId}},
      {catalog_table(3, "blobs", core::TablePlacement::sharded("k", ShardKeyType::Binary)),
       catalog_table(4, "countries", core::TablePlacement::global()),
       catalog_table(2, "names", core::TablePlacement::sharded("k", ShardKeyType::Text)),
       catalog_table(1, "users", core::TablePlacement::sharded("id", ShardKeyType::Int64))},
      1);
  return snapshot;
}

// Each test gets four fresh shard files in a scratch directory, each with the same four tables as
// the catalog, and every shard-key column is the primary key, so SQLite itself refuses a second
// row with the same key on one shard.
class RawRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::uint16_t s = 0; s < kShards; ++s) {
      // SQLITE_OPEN_CREATE makes the file on first open, so the scratch directory needs nothing
      // prepared in it.
      auto connection = platform::Connection::open(shard_path(s), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(connection.has_value());
      ASSERT_TRUE(connection
                      ->exec("CREATE TABLE users (id INTEGER PRIMARY KEY, v TEXT);"
                             "CREATE TABLE names (k TEXT PRIMARY KEY, v TEXT);"
                             "CREATE TABLE blobs (k BLOB PRIMARY KEY, v TEXT);"
                             "CREATE TABLE countries (code TEXT PRIMARY KEY, name TEXT);")
                      .has_value());
      // shards_ is indexed by shard number, which execute, read_all and the keyed-read loop all
      // rely on when they pick a connection by a ShardId.
      shards_.push_back(std::move(*connection));
    }
  }
  // The connections close before the directory goes.
  void TearDown() override { shards_.clear(); }

  std::string shard_path(std::uint16_t s) const { return dir_.file("shard-" + std::to_string(s) + ".sqlite"); }

  // Whole-file bytes of every shard in shard order; two equal snapshots show that a refused
  // statement changed no shard file.
  std::vector<std::string> file_images() const {
    std::vector<std::string> images;
    for (std::uint16_t s = 0; s < kShards; ++s) {
      std::ifstream in(shard_path(s), std::ios::binary);
      images.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return images;
  }

  // Plans `sql` on the raw road and runs it on the chosen shard; returns that shard.
  ShardId execute(const std::string& sql, const std::vector<SqlValue>& params) {
    // A planning error or an empty plan makes execute return kShards, a number no shard has, so
    // the caller's later shard comparisons fail without indexing past shards_.
    auto routed = core::plan_catalog_routed_raw_sql(snapshot_, sql, params, RawOperation::Write);
    EXPECT_TRUE(routed.has_value()) << sql << ": " << routed.error().diagnostic();
    if (!routed || !routed->has_value()) return kShards;
    EXPECT_EQ((*routed)->route.kind, core::RawRoute::Kind::Shard);
    ShardId shard = (*routed)->route.shard;
    // The rewritten statement from the plan is what runs, not the caller's text, with the same
    // parameters bound to it.
    auto changed = sql::execute_sql(shards_[shard], (*routed)->sql, params);
    EXPECT_TRUE(changed.has_value()) << sql << ": " << changed.error().diagnostic();
    if (changed) {
      // Every statement this helper runs names one key, so exactly one changed row is expected.
      EXPECT_EQ(*changed, 1u);
    }
    return shard;
  }

  // Rows of `sql` on every shard, per shard.
  std::vector<ResultSet> read_all(const std::string& sql) {
    std::vector<ResultSet> results;
    for (auto& connection : shards_) {
      auto rows = sql::query_sql(connection, sql, {}, kMaxRows, kMaxBytes);
      EXPECT_TRUE(rows.has_value()) << sql;
      results.push_back(rows ? std::move(*rows) : ResultSet{});
    }
    return results;
  }

  platform::testing::ScratchDir dir_;
  std::vector<platform::Connection> shards_;
  core::CatalogSnapshot snapshot_ = make_snapshot();
};

TEST_F(RawRoad, InsertedRowsAreFoundOnTheirShardOnly) {
  // A fixed seed makes the keys, and therefore the shards they route to, the same on every run.
  std::mt19937_64 random(20261214);
  struct Inserted {
    std::string table;
    SqlValue key;
    ShardId shard;
    std::string value;
  };
  std::vector<Inserted> inserted;
  std::set<std::int64_t> ints;
  std::set<std::string> texts;
  std::set<Bytes> blobs;
  // A key already used for its table is skipped with continue, so fewer than 1000 rows may be
  // written; the bound after the loop allows for that.
  for (int i = 0; i < 1000; ++i) {
    std::string value = "v" + std::to_string(i);
    switch (random() % 3) {
      case 0: {
        std::int64_t key = static_cast<std::int64_t>(random());
        // Duplicates are dropped because the primary key would refuse the second INSERT and
        // execute expects exactly one changed row.
        if (!ints.insert(key).second) continue;
        // Half the rows carry the key as a literal, half as a parameter.
        if (i % 2 == 0) {
          ShardId shard = execute("INSERT INTO users (id, v) VALUES (" + std::to_string(key) + ", ?)",
                                  {SqlValue::text(value)});
          inserted.push_back({"users", SqlValue::int64(key), shard, value});
        } else {
          // The parameter form lists the columns out of order, uses numbered parameters with ?1
          // bound to the key, and spells the key column ID, yet the row must still land on the
          // shard that a keyed read routes it to.
          ShardId shard = execute("INSERT INTO users (v, ID) VALUES (?2, ?1)", {SqlValue::int64(key), SqlValue::text(value)});
          inserted.push_back({"users", SqlValue::int64(key), shard, value});
        }
        break;
      }
      case 1: {
        std::string key = "name-" + std::to_string(random() % 1000000007);
        if (!texts.insert(key).second) continue;
        ShardId shard = execute("INSERT INTO names (k, v) VALUES (?, ?)", {SqlValue::text(key), SqlValue::text(value)});
        inserted.push_back({"names", SqlValue::text(key), shard, value});
        break;
      }
      default: {
        // Blob keys are 1 to 12 random bytes; length-1 keys have only 256 possible values, which
        // is one source of skipped duplicates.
        Bytes key(1 + random() % 12);
        for (auto& byte : key) byte = static_cast<std::uint8_t>(random());
        if (!blobs.insert(key).second) continue;
        ShardId shard = execute("INSERT INTO blobs (k, v) VALUES (?, ?)", {SqlValue::binary(key), SqlValue::text(value)});
        inserted.push_back({"blobs", SqlValue::binary(key), shard, value});
        break;
      }
    }
  }
  // Of 1000 attempts, more than 950 rows must survive the duplicate skips.
  ASSERT_GT(inserted.size(), 950u);
  std::set<ShardId> used;
  for (const Inserted& row : inserted) used.insert(row.shard);
  // All four shards received at least one row.
  EXPECT_EQ(used.size(), kShards);

  // Each key is found by a keyed raw query on exactly the shard it was written to.
  for (const Inserted& row : inserted) {
    std::string column = row.table == "users" ? "id" : "k";
    std::string sql = "SELECT v FROM " + row.table + " WHERE " + column + " = ?";
    std::vector<SqlValue> params = {row.key};
    auto routed = core::plan_catalog_routed_raw_sql(snapshot_, sql, params, RawOperation::Read);
    ASSERT_TRUE(routed.has_value() && routed->has_value());
    ASSERT_EQ((*routed)->route, core::RawRoute::to_shard(row.shard));
    for (std::uint16_t s = 0; s < kShards; ++s) {
      auto found = sql::query_sql(shards_[s], (*routed)->sql, params, kMaxRows, kMaxBytes);
      ASSERT_TRUE(found.has_value());
      if (s == row.shard) {
        ASSERT_EQ(found->rows.size(), 1u);
        EXPECT_EQ(found->rows[0][0], SqlValue::text(row.value));
      } else {
        EXPECT_TRUE(found->rows.empty());
      }
    }
  }

  // No shard holds a row whose key routes elsewhere.
  std::size_t stored = 0;
  // Every stored key is encoded by its stored SQL type, routed again and compared with the shard
  // that holds it; the count of stored rows must then equal the count of inserted rows, so no row
  // was lost or written twice.
  for (std::string table : {"users", "names", "blobs"}) {
    std::string column = table == "users" ? "id" : "k";
    auto results = read_all("SELECT " + column + " FROM " + table);
    for (std::uint16_t s = 0; s < kShards; ++s) {
      for (const Row& row : results[s].rows) {
        ++stored;
        RoutingKey key;
        if (row[0].tag() == SqlValue::Tag::Int64) key = core::encode_routing_key(row[0].as_int64());
        else if (row[0].tag() == SqlValue::Tag::Text) key = core::encode_routing_key(row[0].as_text());
        else key = core::encode_routing_key(row[0].as_binary());
        EXPECT_EQ(core::route_key(snapshot_.routing, key).value(), s) << table;
      }
    }
  }
  EXPECT_EQ(stored, inserted.size());

  // A logical read without a key scatters to every shard and merges in shard order.
  auto prepared = core::prepare_logical_query(snapshot_, "SELECT * FROM users", {});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().diagnostic();
  EXPECT_EQ(prepared->shards, (std::vector<ShardId>{0, 1, 2, 3}));
  std::vector<std::pair<ShardId, ResultSet>> parts;
  std::vector<Row> expected;
  for (ShardId s : prepared->shards) {
    auto rows = sql::query_sql(shards_[s], prepared->sql, {}, kMaxRows, kMaxBytes);
    ASSERT_TRUE(rows.has_value());
    expected.insert(expected.end(), rows->rows.begin(), rows->rows.end());
    parts.emplace_back(s, std::move(*rows));
  }
  // The parts are handed over in reverse order, and the merge must still return them in shard
  // order.
  std::reverse(parts.begin(), parts.end());  // the merge orders by shard whatever the arrival order
  auto merged = core::merge_scatter_results(std::move(parts), kMaxRows, kMaxBytes);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->rows, expected);
  // The merged users rows number exactly the distinct Int64 keys written.
  EXPECT_EQ(merged->rows.size(), ints.size());

  // An aggregate is refused at preparation as Unsupported, not run on every shard.
  auto counted = core::prepare_logical_query(snapshot_, "SELECT count(*) FROM users", {});
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(counted.error().diagnostic(),
            "statement is not safe for unchanged scatter execution: aggregate, window, and scalar functions need an "
            "explicit scatter policy");

  // Key-changing UPDATEs are refused before any shard is touched.
  const std::vector<std::string> before = file_images();
  const Inserted& some = *std::find_if(inserted.begin(), inserted.end(), [](const Inserted& r) { return r.table == "users"; });
  // Each spelling assigns the key: ID by case, "ID" quoted, [id] bracketed, and rowid, oid and
  // _rowid_, which in SQLite name the same column because id is an INTEGER PRIMARY KEY.
  for (std::string set : {"id = id + 1", "ID = 7", "\"ID\" = 7", "[id] = 7", "rowid = 7", "oid = 7", "_rowid_ = 7"}) {
    std::string sql = "UPDATE users SET " + set + " WHERE id = ?";
    std::vector<SqlValue> params = {some.key};
    auto routed = core::plan_catalog_routed_raw_sql(snapshot_, sql, params, RawOperation::Write);
    ASSERT_FALSE(routed.has_value()) << sql;
    EXPECT_EQ(routed.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(routed.error().diagnostic(), "sharded UPDATE cannot assign the shard-key column");
  }
  // The quoted, uppercase "K" on the text-keyed names table counts as the key column as well.
  auto renamed = core::plan_catalog_routed_raw_sql(snapshot_, "UPDATE names SET \"K\" = 'x' WHERE k = 'y'",
                                                   {}, RawOperation::Write);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().diagnostic(), "sharded UPDATE cannot assign the shard-key column");
  // An INSERT that also lists a rowid alias would store that value as the key, not the listed one.
  const std::vector<SqlValue> key_and_rowid = {some.key, SqlValue::int64(7)};
  auto aliased = core::plan_catalog_routed_raw_sql(
      snapshot_, "INSERT INTO users (id, rowid, v) VALUES (?, ?, 'x')", key_and_rowid, RawOperation::Write);
  ASSERT_FALSE(aliased.has_value());
  EXPECT_EQ(aliased.error().diagnostic(), "sharded INSERT requires a proven routing key for every row");
  // A keyless UPDATE is refused: no routing key of the session stands in for the statement's own.
  auto keyless = core::plan_catalog_routed_raw_sql(snapshot_, "UPDATE users SET v = 'x'", {}, RawOperation::Write);
  ASSERT_FALSE(keyless.has_value());
  EXPECT_EQ(keyless.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(keyless.error().diagnostic(), "sharded write requires an inferred or explicit routing key");
  EXPECT_EQ(file_images(), before);

  // A non-key UPDATE by key changes exactly the one row on its shard.
  ShardId updated = execute("UPDATE users SET v = 'changed' WHERE id = ?", {some.key});
  // execute has already checked that exactly one row changed; the plan must pick the shard the row
  // was first written to.
  EXPECT_EQ(updated, some.shard);
}

// Raw writes to a global table are refused, a raw read of it goes to shard 0, and a logical query
// on it is prepared for shard 0 alone.
TEST_F(RawRoad, GlobalTables) {
  auto write = core::plan_catalog_routed_raw_sql(snapshot_, "INSERT INTO countries (code, name) VALUES ('fr', 'France')",
                                                 {}, RawOperation::Write);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().diagnostic(), "raw writes to global tables require an explicit replication operation");
  auto read = core::plan_catalog_routed_raw_sql(snapshot_, "SELECT * FROM countries", {}, RawOperation::Read);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->route, core::RawRoute::to_shard(0));
  auto logical = core::prepare_logical_query(snapshot_, "SELECT name FROM countries ORDER BY name", {});
  ASSERT_TRUE(logical.has_value());
  EXPECT_EQ(logical->shards, (std::vector<ShardId>{0}));
}

}  // namespace
}  // namespace velkoro
