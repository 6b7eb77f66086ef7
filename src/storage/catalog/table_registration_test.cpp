/*
 * Exercises the shard-side registration checks on small sets of SQLite shard files built by
 * TestShardSet, with one schema on every shard. The native_range_v1 tests build a StorageRoot with
 * an owner list whose index is the physical shard and whose value is its owner slot, as the
 * expected sequences show: in {0, 2}, shard 1 owns slot 2. They check the seeded sqlite_sequence
 * value. They also check that a repeated or refused call leaves the shard's picture unchanged and
 * that a failure rolls back every table of the shard. The catalog tests run one schema per case
 * through validate_physical_catalog and compare the exact diagnostic and error kind.
 */
#include "storage/catalog/table_registration.h"

#include <gtest/gtest.h>

#include <vector>

#include "storage/migration/migration_shard_fixture_test.h"

namespace velkoro::storage {
namespace {

using core::GeneratedPolicy;
using core::TableDeclaration;
using core::TablePlacement;
using testing::TestShardSet;

// The same generation goes to each shard set and to every root built over it.
constexpr std::uint64_t kGeneration = 3;
// With owner slot 2, a freshly seeded native_range_v1 table's first row gets this value plus 1.
constexpr std::int64_t kSlot2Start = 4620693217682128896;  // 2^62 + 2 * 2^52

// Builds a Sharded declaration in database 1 keyed on `key`, by default with an Int64 key and no
// generated policy.
TableDeclaration sharded(std::string name, std::string key, ShardKeyType type = ShardKeyType::Int64,
                         GeneratedPolicy policy = GeneratedPolicy::none()) {
  TableDeclaration d;
  d.table_name = std::move(name);
  d.database_id = 1;
  d.placement = TablePlacement::sharded(std::move(key), type);
  d.generated_policy = std::move(policy);
  return d;
}
TableDeclaration global(std::string name) {
  TableDeclaration d;
  d.table_name = std::move(name);
  d.database_id = 1;
  d.placement = TablePlacement::global();
  return d;
}
// A Catalog-placed declaration: the shards must hold no table or view of this name in any ASCII
// case.
TableDeclaration catalog_only(std::string name) {
  TableDeclaration d;
  d.table_name = std::move(name);
  d.database_id = 1;
  d.placement = TablePlacement::catalog();
  return d;
}
// Uses one column as both the Int64 shard key and the native_range_v1 generated column.
TableDeclaration native(std::string name, std::string column = "id") {
  return sharded(std::move(name), column, ShardKeyType::Int64, GeneratedPolicy::native_range_v1(column));
}

// This is the exact INTEGER PRIMARY KEY AUTOINCREMENT form that native_range_v1 demands;
// AUTOINCREMENT makes SQLite keep the table's counter in sqlite_sequence.
constexpr const char* kItems = "CREATE TABLE items(id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT)";

// Reads the single sqlite_sequence value of `table` on `shard`; the name is pasted into the SQL
// between single quotes.
std::int64_t sequence_of(TestShardSet& set, ShardId shard, std::string_view table) {
  return set.query(shard, strformat("SELECT seq FROM sqlite_sequence WHERE name = '{}'", table));
}

// In {0, 7, 2} shard 2 owns slot 2, so its items sequence is seeded to kSlot2Start; the Global
// declaration takes no part in seeding.
TEST(NativeRangeRegistration, SeedsTheOwnerRangeOnceAndKeepsIt) {
  TestShardSet set(3, kGeneration, kItems);
  StorageRoot root = testing::make_test_root(set, kGeneration, {0, 7, 2});
  const std::vector<TableDeclaration> declarations{native("items"), global("settings_unused")};
  ASSERT_TRUE(register_native_range_table(root, declarations, 2));
  EXPECT_EQ(sequence_of(set, 2, "items"), kSlot2Start);
  EXPECT_EQ(set.query(0, "SELECT count(*) FROM sqlite_sequence"), 0);  // one shard per call

  // Twice: the sequence inside the owner's range is kept; the shard's content does not change.
  const std::string before = testing::shard_picture(set.path(2));
  auto again = register_native_range_table(root, declarations, 2);
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_TRUE(testing::shard_picture(set.path(2)) == before);

  // SQLite's AUTOINCREMENT hands out seq + 1, so the first id is kSlot2Start + 1, inside slot 2's
  // range.
  set.exec(2, "INSERT INTO items(label) VALUES ('first')");
  EXPECT_EQ(set.query(2, "SELECT id FROM items"), kSlot2Start + 1);
}

TEST(NativeRangeRegistration, ExistingSequences) {
  struct Case {
    const char* seed;  // the sqlite_sequence row before registration ("" for none)
    std::optional<std::int64_t> after;  // the sequence afterwards, or refused
    const char* text;
  };
  // 17 and -5 lie below 2^62 and are moved to kSlot2Start, while kSlot2Start + 99 is already in
  // slot 2's range and kept. A text value, two rows or a non-empty table are refused.
  const Case cases[] = {
      {"", kSlot2Start, nullptr},
      {"INSERT INTO sqlite_sequence VALUES ('items', 17)", kSlot2Start, nullptr},
      {"INSERT INTO sqlite_sequence VALUES ('items', -5)", kSlot2Start, nullptr},
      {"INSERT INTO sqlite_sequence VALUES ('items', 4620693217682128896 + 99)", kSlot2Start + 99, nullptr},
      // Slot 5's range on a shard whose owner has slot 2.
      {"INSERT INTO sqlite_sequence VALUES ('items', 4634204016564240384)", std::nullopt,
       "table items on physical shard 1 has sqlite_sequence value 4634204016564240384 in a conflicting native "
       "allocation-owner range"},
      {"INSERT INTO sqlite_sequence VALUES ('items', 'seventeen')", std::nullopt,
       "table items on physical shard 1 must have at most one integer sqlite_sequence row before native_range_v1 "
       "registration"},
      {"INSERT INTO sqlite_sequence VALUES ('items', 1), ('items', 2)", std::nullopt,
       "table items on physical shard 1 must have at most one integer sqlite_sequence row before native_range_v1 "
       "registration"},
      {"INSERT INTO items(label) VALUES ('x')", std::nullopt,
       "table items must remain empty on physical shard 1 while native_range_v1 is provisioned"},
  };
  // Each case starts from two fresh shards, so a refused case leaves nothing behind for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    // The same seed on every shard keeps their fingerprints equal.
    TestShardSet set(2, kGeneration, kItems);
    for (ShardId s = 0; s < 2; ++s) {
      // Inserting and deleting a row makes SQLite create sqlite_sequence, and clearing it leaves
      // that table present but empty, so every seed below can insert into it.
      set.exec(s, "INSERT INTO items(label) VALUES ('make the sequence table'); DELETE FROM items;"
                  "DELETE FROM sqlite_sequence");
      if (*c.seed) set.exec(s, c.seed);
    }
    // Shard 1 owns slot 2 here, which is why the accepted cases expect kSlot2Start on physical
    // shard 1.
    StorageRoot root = testing::make_test_root(set, kGeneration, {0, 2});
    const std::string before = testing::shard_picture(set.path(1));
    auto registered = register_native_range_table(root, std::vector{native("items")}, 1);
    if (c.after) {
      ASSERT_TRUE(registered) << registered.error().diagnostic();
      EXPECT_EQ(sequence_of(set, 1, "items"), *c.after);
    } else {
      // A refusal must be FailedPrecondition with the exact text and must leave shard 1 as
      // pictured before the call.
      ASSERT_FALSE(registered);
      EXPECT_EQ(registered.error().kind(), ErrorKind::FailedPrecondition);
      EXPECT_EQ(registered.error().diagnostic(), c.text);
      EXPECT_TRUE(testing::shard_picture(set.path(1)) == before);
    }
  }
}

TEST(NativeRangeRegistration, AllTablesOfAShardOrNone) {
  TestShardSet set(2, kGeneration,
                   "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT);"
                   "CREATE TABLE b(id INTEGER PRIMARY KEY);");  // b lacks AUTOINCREMENT
  // Shard 1 owns slot 2; b's plain INTEGER PRIMARY KEY is valid SQL but not the shape
  // native_range_v1 requires.
  StorageRoot root = testing::make_test_root(set, kGeneration, {0, 2});
  auto registered = register_native_range_table(root, std::vector{native("a"), native("b")}, 1);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().diagnostic(),
            "generated column id on table b must be exactly INTEGER PRIMARY KEY AUTOINCREMENT on physical shard 1");
  // a's row, written first in the same transaction, was rolled back.
  EXPECT_EQ(set.query(1, "SELECT count(*) FROM sqlite_sequence"), 0);
}

TEST(NativeRangeRegistration, OwnerMapAndNothingToDo) {
  TestShardSet set(2, kGeneration, kItems);
  {
    // A root built without an owner map: registration is refused as DataCorruption.
    StorageRoot without_map = testing::make_test_root(set, kGeneration);
    auto no_map = register_native_range_table(without_map, std::vector{native("items")}, 1);
    ASSERT_FALSE(no_map);
    EXPECT_EQ(no_map.error().kind(), ErrorKind::DataCorruption);
    EXPECT_EQ(no_map.error().diagnostic(), "native_range_v1 registration requires a durable allocation-owner map");
  }

  StorageRoot root = testing::make_test_root(set, kGeneration, {0, 2});
  // The owner map {0, 2} covers shards 0 and 1 only, so shard 2 has no owner slot.
  auto beyond = register_native_range_table(root, std::vector{native("items")}, 2);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(beyond.error().diagnostic(), "physical shard 2 has no durable native-range allocation owner");

  // No native_range_v1 declaration: the shard is not even opened.
  std::filesystem::remove(set.path(1));
  auto nothing = register_native_range_table(root, std::vector{global("items"), catalog_only("c")}, 1);
  EXPECT_TRUE(nothing) << nothing.error().diagnostic();
}

TEST(PhysicalCatalog, ListsApplicationTablesOnly) {
  TestShardSet set(2, kGeneration, "CREATE TABLE b(x); CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT);"
                                   "CREATE VIEW v AS SELECT 1; CREATE INDEX bx ON b(x)");
  set.exec(0, "INSERT INTO a DEFAULT VALUES");  // creates sqlite_sequence
  auto connection = open_shard_connection(set.path(0));
  ASSERT_TRUE(connection);
  // sqlite_sequence, view v and index bx all sit in the schema now, yet only a and b may be
  // listed.
  auto tables = list_physical_tables(*connection);
  ASSERT_TRUE(tables) << tables.error().diagnostic();
  // The set orders names, so a precedes b whatever the creation order.
  EXPECT_EQ(*tables, (std::set<std::string>{"a", "b"}));
}

TEST(PhysicalCatalog, Validation) {
  struct Case {
    const char* name;
    const char* schema;
    std::vector<TableDeclaration> declarations;
    const char* text;  // nullptr: passes
  };
  // A plain INTEGER PRIMARY KEY is the rowid alias, which SQLite never stores as NULL, so it needs
  // no NOT NULL; INT PRIMARY KEY is not an alias and stays nullable. Key columns match byte for
  // byte, while catalog shadows are caught in any ASCII case. Collation is checked only for Text
  // keys, so NOCASE on an integer key passes.
  const std::vector<Case> cases = {
      {"matching tables", "CREATE TABLE users(id INTEGER NOT NULL, name TEXT); CREATE TABLE settings(k, v)",
       {sharded("users", "id"), global("settings"), catalog_only("directory")}, nullptr},
      {"rowid alias key without NOT NULL", "CREATE TABLE users(id INTEGER PRIMARY KEY)", {sharded("users", "id")},
       nullptr},
      {"native range shape", kItems, {native("items")}, nullptr},
      {"hilo shape", "CREATE TABLE h(id INTEGER PRIMARY KEY, x)",
       {sharded("h", "id", ShardKeyType::Int64, GeneratedPolicy::hilo_v1("id"))}, nullptr},
      {"text key", "CREATE TABLE t(k TEXT NOT NULL)", {sharded("t", "k", ShardKeyType::Text)}, nullptr},
      {"undeclared table", "CREATE TABLE users(id INTEGER NOT NULL); CREATE TABLE extra(x)",
       {sharded("users", "id")}, "the declared physical tables do not exactly match physical shard 0"},
      {"declared table missing", "CREATE TABLE users(id INTEGER NOT NULL)", {sharded("users", "id"), global("gone")},
       "the declared physical tables do not exactly match physical shard 0"},
      {"catalog table shadowed by a view", "CREATE VIEW Directory AS SELECT 1", {catalog_only("directory")},
       "catalog table directory has an application-table shadow on physical shard 0"},
      {"catalog table shadowed by a table", "CREATE TABLE DIRECTORY(x)", {global("DIRECTORY"), catalog_only("directory")},
       "catalog table directory has an application-table shadow on physical shard 0"},
      {"trigger", "CREATE TABLE t(x); CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END", {global("t")},
       "application triggers are not supported with authoritative placement on physical shard 0"},
      {"shard key missing", "CREATE TABLE users(uid INTEGER NOT NULL)", {sharded("users", "id")},
       "shard key id is missing from table users on physical shard 0"},
      {"shard key case differs", "CREATE TABLE users(ID INTEGER NOT NULL)", {sharded("users", "id")},
       "shard key id is missing from table users on physical shard 0"},
      {"nullable key", "CREATE TABLE users(id INTEGER)", {sharded("users", "id")},
       "shard key id on table users must be a visible physically non-null column"},
      {"integer primary key with a separate index", "CREATE TABLE users(id INT PRIMARY KEY)",
       {sharded("users", "id")}, "shard key id on table users must be a visible physically non-null column"},
      {"incompatible type", "CREATE TABLE users(id TEXT NOT NULL)", {sharded("users", "id")},
       "shard key id on table users has an incompatible SQLite declared type"},
      {"text key not binary", "CREATE TABLE t(k TEXT NOT NULL COLLATE NOCASE)", {sharded("t", "k", ShardKeyType::Text)},
       "shard key k on table t must use SQLite BINARY collation"},
      {"nocase on an integer key", "CREATE TABLE t(k INTEGER NOT NULL COLLATE NOCASE)", {sharded("t", "k")},
       nullptr},
      {"native range without autoincrement", "CREATE TABLE items(id INTEGER PRIMARY KEY)", {native("items")},
       "generated column id on table items must be exactly INTEGER PRIMARY KEY AUTOINCREMENT on physical shard 0"},
      {"hilo with autoincrement", kItems,
       {sharded("items", "id", ShardKeyType::Int64, GeneratedPolicy::hilo_v1("id"))},
       "generated column id on table items must be exactly INTEGER PRIMARY KEY without AUTOINCREMENT on physical "
       "shard 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestShardSet set(2, kGeneration, c.schema);
    // No owner map is given, since validation needs none; every failing case must come back as
    // FailedPrecondition.
    StorageRoot root = testing::make_test_root(set, kGeneration);
    auto validated = validate_physical_catalog(root, c.declarations);
    if (!c.text) {
      EXPECT_TRUE(validated) << validated.error().diagnostic();
    } else {
      ASSERT_FALSE(validated);
      EXPECT_EQ(validated.error().kind(), ErrorKind::FailedPrecondition) << validated.error().diagnostic();
      EXPECT_EQ(validated.error().diagnostic(), c.text);
    }
  }
}

TEST(PhysicalCatalog, RowsAreFoundOnTheShardThatHasThem) {
  TestShardSet set(3, kGeneration, "CREATE TABLE users(id INTEGER NOT NULL)");
  // Only shard 2 of three holds a row, and the diagnostic must name that shard, so every shard is
  // checked, not just the first.
  set.exec(2, "INSERT INTO users VALUES (1)");
  StorageRoot root = testing::make_test_root(set, kGeneration);
  auto validated = validate_physical_catalog(root, std::vector{sharded("users", "id")});
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().diagnostic(), "table users must be empty on physical shard 2 before registration");
}

TEST(PhysicalCatalog, QuotedTableName) {
  // The SQL name "we""ird" is the table we"ird, with one double quote inside; the declaration
  // carries the unquoted form, so the check must quote it to find the table.
  TestShardSet set(2, kGeneration, "CREATE TABLE \"we\"\"ird\"(id INTEGER NOT NULL)");
  auto connection = open_shard_connection(set.path(0));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(apply_shard_durability_pragmas(*connection));  // the foreign-key rules need enforcement on
  set.exec(0, "INSERT INTO \"we\"\"ird\" VALUES (1)");
  const std::vector<TableDeclaration> one{sharded("we\"ird", "id")};
  // The shape check runs directly on one declaration, without the whole-shard table-set
  // comparison, first with a row present and then after deleting it.
  auto full = check_registered_table_shape(*connection, 0, one[0], one);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().diagnostic(), "table we\"ird must be empty on physical shard 0 before registration");
  set.exec(0, "DELETE FROM \"we\"\"ird\"");
  auto checked = check_registered_table_shape(*connection, 0, one[0], one);
  EXPECT_TRUE(checked) << checked.error().diagnostic();
}

}  // namespace
}  // namespace velkoro::storage
