/*
 * Tests for the logical catalog and its snapshot: the identifier rule, shard-key type conversions,
 * table declarations and generated-ID policy merging, database and table lookups,
 * schema-generation publishing alone and under thread races, copy semantics and the snapshot list
 * setters. Most tests walk a Case array and stream the case's identifying fields on failure, so
 * one run reports every mismatching case. sample_catalog is the shared fixture; its argument sets
 * the starting generation for the publish tests.
 */
#include "core/catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog_snapshot.h"

namespace velkoro::core {
namespace {

using sql::is_valid_catalog_identifier;
using sql::ShardKeyTypeOrNone;
using sql::to_key_type_or_none;
using sql::to_shard_key_type;
using sql::validate_catalog_identifier;

// Every identifier failure must carry exactly this diagnostic, compared byte for byte through
// expect_error, so changing the rule's message means changing this string.
constexpr const char* kIdentifierMessage =
    "catalog identifiers must be 1 to 63 bytes of lowercase ASCII, start with a letter or underscore, "
    "and not use a reserved prefix";

// EXPECT rather than ASSERT, so a failing case inside a loop is reported and the loop still checks
// the remaining cases.
void expect_error(const EngineError& error, ErrorKind kind, const std::string& message) {
  EXPECT_EQ(error.kind(), kind);
  EXPECT_EQ(error.diagnostic(), message);
}

// Two databases and tables whose names exercise the byte ordering ("user" before "users").
LogicalCatalog sample_catalog(std::uint64_t generation = 0) {
  // Id 1 matches kDefaultDatabaseId, so default_database succeeds here; ids 2 and 3 are left free
  // so lookups can probe a missing id between present ones.
  std::vector<LogicalDatabase> databases = {{"default", 1}, {"analytics", 4}};
  // Listed in the catalog's required order: database 1's names byte-sorted (accounts, orders,
  // user, users), then database 4. Orders pairs native_range_v1 with its own Int64 key, the same
  // rule merge_generated_policy enforces.
  std::vector<CatalogTable> tables = {
      {GeneratedPolicy::none(), "accounts", TablePlacement::global(), 11, 1},
      {GeneratedPolicy::native_range_v1("id"), "orders", TablePlacement::sharded("id", ShardKeyType::Int64), 12, 1},
      {GeneratedPolicy::none(), "user", TablePlacement::sharded("name", ShardKeyType::Text), 13, 1},
      {GeneratedPolicy::none(), "users", TablePlacement::catalog(), 14, 1},
      {GeneratedPolicy::none(), "events", TablePlacement::sharded("k", ShardKeyType::Binary), 20, 4},
  };
  return LogicalCatalog(std::move(databases), std::move(tables), generation);
}

TEST(CatalogIdentifier, Rule) {
  struct Case {
    std::string identifier;
    bool valid;
  };
  // Boundaries: "velkoro" and the "velkoro_" and "sqlite_" prefixes are refused while "velkoros",
  // "velkor", "sqlite" and "sqlit_" pass; 63 bytes pass and 64 fail; uppercase, a leading digit,
  // punctuation, space, a quote, UTF-8 bytes and an embedded NUL all fail. The NUL string is built
  // with an explicit length of 3 so the NUL is kept.
  const Case cases[] = {
      {"velkoro", false},       {"velkoro_users", false}, {"velkoro_", false},  {"velkoros", true},
      {"velkorox_a", true},     {"sqlite_", false},       {"sqlite_x", false},  {"sqlite", true},
      {"_", true},              {"_1", true},             {"a", true},          {std::string(63, 'a'), true},
      {"", false},              {std::string(64, 'a'), false},                  {"1abc", false},
      {"Users", false},         {"user-name", false},     {"user name", false}, {"us\"er", false},
      {"caf\xc3\xa9", false},   {"a9_z", true},           {"velkor", true},     {"sqlit_", true},
      {std::string("a\0b", 3), false},
  };
  // The predicate and the Result form are held to the same expectation, so the two entry points
  // cannot disagree on any case.
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_catalog_identifier(c.identifier), c.valid) << c.identifier;
    auto checked = validate_catalog_identifier(c.identifier);
    EXPECT_EQ(checked.has_value(), c.valid) << c.identifier;
    if (!checked) expect_error(checked.error(), ErrorKind::InvalidArgument, kIdentifierMessage);
  }
}

TEST(ShardKeyTypes, StoredAndInMemoryFormsConvertWithACheck) {
  struct Case {
    ShardKeyType stored;
    std::int64_t code;
    ShardKeyTypeOrNone in_memory;
    std::uint8_t in_memory_number;
  };
  // Three forms per type: the stored enum, its stored code 1 to 3, and the in-memory enum whose
  // raw values run 0 to 2.
  const Case cases[] = {
      {ShardKeyType::Int64, 1, ShardKeyTypeOrNone::Int64, 0},
      {ShardKeyType::Text, 2, ShardKeyTypeOrNone::Text, 1},
      {ShardKeyType::Binary, 3, ShardKeyTypeOrNone::Binary, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shard_key_type_code(c.stored), c.code);
    EXPECT_EQ(shard_key_type_from_code(c.code), c.stored);
    EXPECT_EQ(to_key_type_or_none(c.stored), c.in_memory);
    EXPECT_EQ(static_cast<std::uint8_t>(c.in_memory), c.in_memory_number);
    EXPECT_EQ(to_shard_key_type(c.in_memory), c.stored);
  }
  // None sits at raw value 3 and has no stored form; a raw value of 9 forced into the enum also
  // maps to nothing.
  EXPECT_EQ(static_cast<std::uint8_t>(ShardKeyTypeOrNone::None), 3);
  EXPECT_FALSE(to_shard_key_type(ShardKeyTypeOrNone::None).has_value());
  EXPECT_FALSE(to_shard_key_type(static_cast<ShardKeyTypeOrNone>(9)).has_value());
  // Zero, four, negative and larger codes are all refused.
  for (std::int64_t code : {-1, 0, 4, 256}) EXPECT_FALSE(shard_key_type_from_code(code).has_value()) << code;
}

TEST(TableDeclarations, NewDeclarationChecksTheName) {
  auto ok = new_table_declaration(1, "orders", TablePlacement::sharded("id", ShardKeyType::Int64));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->table_name, "orders");
  EXPECT_EQ(ok->database_id, 1u);
  EXPECT_TRUE(ok->generated_policy.is_none());
  ASSERT_NE(ok->placement.shard_key(), nullptr);
  EXPECT_EQ(ok->placement.shard_key()->column, "id");

  // Only the name is checked, so the uppercase name fails with the identifier message even on a
  // plain Global placement.
  auto bad = new_table_declaration(1, "Orders", TablePlacement::global());
  ASSERT_FALSE(bad.has_value());
  expect_error(bad.error(), ErrorKind::InvalidArgument, kIdentifierMessage);
}

TEST(TableDeclarations, MergeGeneratedPolicy) {
  struct Case {
    const char* name;
    TablePlacement placement;
    GeneratedPolicy policy;
    const char* error;  // nullptr: accepted
  };
  // The cases fix the order of checks: placement first, then the key type, then the column. The
  // Binary-key case names a wrong column too, yet reports the type error. The column match is
  // exact bytes, so "ID" does not match "id".
  const Case cases[] = {
      {"native range on its Int64 key", TablePlacement::sharded("id", ShardKeyType::Int64),
       GeneratedPolicy::native_range_v1("id"), nullptr},
      {"hilo on its Int64 key", TablePlacement::sharded("id", ShardKeyType::Int64), GeneratedPolicy::hilo_v1("id"),
       nullptr},
      {"hilo on a Global table", TablePlacement::global(), GeneratedPolicy::hilo_v1("id"),
       "hilo_v1 generated IDs require Sharded table placement"},
      {"native range on a Catalog table", TablePlacement::catalog(), GeneratedPolicy::native_range_v1("id"),
       "native_range_v1 generated IDs require Sharded table placement"},
      {"native range on a Text key", TablePlacement::sharded("code", ShardKeyType::Text),
       GeneratedPolicy::native_range_v1("code"),
       "native_range_v1 generated IDs require an Int64 shard key, but table shard key code has a different type"},
      {"hilo on a Binary key, type checked before the column", TablePlacement::sharded("k", ShardKeyType::Binary),
       GeneratedPolicy::hilo_v1("other"),
       "hilo_v1 generated IDs require an Int64 shard key, but table shard key k has a different type"},
      {"no case folding", TablePlacement::sharded("id", ShardKeyType::Int64), GeneratedPolicy::native_range_v1("ID"),
       "native_range_v1 generated column ID must be the table shard key id"},
      {"another column", TablePlacement::sharded("id", ShardKeyType::Int64), GeneratedPolicy::hilo_v1("seq"),
       "hilo_v1 generated column seq must be the table shard key id"},
  };
  for (const Case& c : cases) {
    // The name "t" is always valid, so only the merge can fail in a case.
    auto declaration = new_table_declaration(1, "t", c.placement);
    ASSERT_TRUE(declaration.has_value()) << c.name;
    auto merged = merge_generated_policy(std::move(*declaration), c.policy);
    if (c.error == nullptr) {
      ASSERT_TRUE(merged.has_value()) << c.name;
      // The stored policy must equal the requested one, column included.
      EXPECT_EQ(merged->generated_policy, c.policy) << c.name;
    } else {
      ASSERT_FALSE(merged.has_value()) << c.name;
      expect_error(merged.error(), ErrorKind::InvalidArgument, c.error);
    }
  }
}

TEST(TableDeclarations, NonePolicyAlwaysSucceedsAndClears) {
  auto declaration = new_table_declaration(1, "t", TablePlacement::sharded("id", ShardKeyType::Int64));
  auto with_policy = merge_generated_policy(std::move(*declaration), GeneratedPolicy::hilo_v1("id"));
  ASSERT_TRUE(with_policy.has_value());
  // None replaces the earlier hilo_v1 policy and empties its column.
  auto cleared = merge_generated_policy(std::move(*with_policy), GeneratedPolicy::none());
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->generated_policy.is_none());
  EXPECT_TRUE(cleared->generated_policy.generated_column.empty());

  auto global = new_table_declaration(1, "g", TablePlacement::global());
  // None is accepted even on a Global table, where every other policy is refused.
  EXPECT_TRUE(merge_generated_policy(std::move(*global), GeneratedPolicy::none()).has_value());
}

TEST(CatalogLookups, Databases) {
  LogicalCatalog catalog = sample_catalog();
  auto def = default_database(catalog);
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ((*def)->database_name, "default");
  ASSERT_NE(find_logical_database(catalog, 4), nullptr);
  EXPECT_EQ(find_logical_database(catalog, 4)->database_name, "analytics");
  // Ids 2, 0 and 5 lie between, below and above the present ids 1 and 4.
  EXPECT_EQ(find_logical_database(catalog, 2), nullptr);
  EXPECT_EQ(find_logical_database(catalog, 0), nullptr);
  EXPECT_EQ(find_logical_database(catalog, 5), nullptr);

  // Pointing the default id at an id with no database makes the lookup an Internal error; a
  // default-constructed catalog with no databases fails the same way.
  catalog.default_database_id = 3;
  auto missing = default_database(catalog);
  ASSERT_FALSE(missing.has_value());
  expect_error(missing.error(), ErrorKind::Internal, "the validated catalog contains its default database");
  EXPECT_FALSE(default_database(LogicalCatalog()).has_value());
}

TEST(CatalogLookups, FindTable) {
  LogicalCatalog catalog = sample_catalog();
  struct Case {
    const char* database;
    const char* table;
    std::int64_t table_id;  // 0: nothing found
  };
  // Table id 0 means not found, since no sample table has id 0. The misses cover a name in the
  // other database, the prefix "use" and extension "userss" of existing names, names before the
  // first and after the last, and an unknown database.
  const Case found[] = {
      {"default", "accounts", 11}, {"default", "orders", 12}, {"default", "user", 13},
      {"default", "users", 14},    {"analytics", "events", 20}, {"default", "events", 0},
      {"analytics", "orders", 0},  {"default", "use", 0},       {"default", "userss", 0},
      {"default", "zzz", 0},       {"nowhere", "orders", 0},    {"default", "aaa", 0},
  };
  for (const Case& c : found) {
    auto table = find_table(catalog, c.database, c.table);
    // A miss is a success holding nullptr, not an error.
    ASSERT_TRUE(table.has_value()) << c.database << "." << c.table;
    if (c.table_id == 0) {
      EXPECT_EQ(*table, nullptr) << c.database << "." << c.table;
    } else {
      ASSERT_NE(*table, nullptr) << c.database << "." << c.table;
      EXPECT_EQ((*table)->table_id, static_cast<std::uint64_t>(c.table_id));
    }
  }
  // Names are checked before any search, so an invalid table under the unknown database "nowhere"
  // still gives the identifier error; "velkoro" and "sqlite_master" fail on their reserved
  // prefixes.
  const std::pair<const char*, const char*> invalid[] = {
      {"Default", "orders"},   // invalid database name
      {"default", "Orders"},   // invalid table name
      {"nowhere", "Orders"},   // unknown database, invalid table: still the identifier error
      {"velkoro", "orders"},
      {"default", "sqlite_master"},
  };
  for (auto [database, table_name] : invalid) {
    auto table = find_table(catalog, database, table_name);
    ASSERT_FALSE(table.has_value()) << database << "." << table_name;
    expect_error(table.error(), ErrorKind::InvalidArgument, kIdentifierMessage);
  }
}

TEST(SchemaGeneration, PublishRules) {
  struct Case {
    std::uint64_t at;
    std::uint64_t expected;
    std::uint64_t next;
    std::uint64_t after;
    const char* error;  // nullptr: success
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // In uint64 arithmetic max + 1 wraps to 0, yet the case expects that step refused, so the
  // counter cannot wrap. A start at g = 6 with expected 5 succeeds because it already holds next.
  const Case cases[] = {
      {5, 5, 6, 6, nullptr},
      {6, 5, 6, 6, nullptr},  // a concurrent publisher already moved it there
      {7, 5, 6, 7, "cannot publish schema generation 6; in-memory catalog is at generation 7"},
      {4, 5, 6, 4, "cannot publish schema generation 6; in-memory catalog is at generation 4"},
      {5, 5, 7, 5, "invalid in-memory schema-generation transition 5 -> 7"},
      {5, 5, 5, 5, "invalid in-memory schema-generation transition 5 -> 5"},
      {5, 6, 5, 5, "invalid in-memory schema-generation transition 6 -> 5"},
      {max, max, 0, max, "invalid in-memory schema-generation transition 18446744073709551615 -> 0"},
      {0, 0, 1, 1, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh catalog per case keeps one case's publish from shifting the next case's start.
    LogicalCatalog catalog = sample_catalog(c.at);
    auto published = publish_schema_generation(catalog, c.expected, c.next);
    EXPECT_EQ(published.has_value(), c.error == nullptr) << c.expected << " -> " << c.next;
    if (!published) expect_error(published.error(), ErrorKind::Internal, c.error);
    // Checked on failure too, which shows a refused publish leaves the counter where it was.
    EXPECT_EQ(current_schema_generation(catalog), c.after) << c.expected << " -> " << c.next;
  }
}

// Many threads publish each transition at the same moment. A publisher that moved the counter
// more than once (an increment instead of a compare-and-swap) would leave it beyond g + 1; one
// that refused a publisher of the same transition would report a failure.
TEST(SchemaGeneration, ConcurrentPublishersOfOneTransitionAdvanceItOnce) {
  // The catalog is const, yet publishing works because the generation is a mutable atomic.
  const LogicalCatalog catalog = sample_catalog(10);
  constexpr int kThreads = 16;
  constexpr std::uint64_t kRounds = 500;
  std::atomic<int> refused{0};
  std::atomic<int> overshoot{0};
  // start_round releases all 16 threads together so they race on the same g. end_round holds each
  // thread until all have published.
  std::barrier start_round(kThreads);
  // The completion step is empty; the barrier only needs all 16 arrivals to end a phase.
  std::barrier end_round(kThreads, [&]() noexcept {});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (std::uint64_t round = 0; round < kRounds; ++round) {
        // Round r publishes 10 + r to 11 + r.
        const std::uint64_t g = 10 + round;
        start_round.arrive_and_wait();
        // Every thread must succeed here: one wins the swap and the others find the generation
        // already at g + 1.
        if (!publish_schema_generation(catalog, g, g + 1)) refused.fetch_add(1);
        end_round.arrive_and_wait();
        // Stable when read: every publish of this round has happened, and no thread can start the
        // next round before this one reaches start_round.
        if (current_schema_generation(catalog) != g + 1) overshoot.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(overshoot.load(), 0);
  // 500 rounds from 10 end at 510.
  EXPECT_EQ(current_schema_generation(catalog), 10 + kRounds);
  // A stale publisher is refused afterwards and changes nothing.
  auto stale = publish_schema_generation(catalog, 9, 10);
  ASSERT_FALSE(stale.has_value());
  expect_error(stale.error(), ErrorKind::Internal,
               "cannot publish schema generation 10; in-memory catalog is at generation 510");
  EXPECT_EQ(current_schema_generation(catalog), 510u);
}

// Publishers racing from different starting points: each reads the generation and publishes the
// next one. Whatever the interleaving, the counter only ever steps by one, so it ends exactly at
// the number of successful steps that actually swapped, and every refusal names a generation at
// least two ahead of the stale expectation.
TEST(SchemaGeneration, StalePublishersAreRefusedWithoutEffect) {
  const LogicalCatalog catalog = sample_catalog(0);
  constexpr int kThreads = 8;
  constexpr int kAttempts = 5000;
  std::atomic<int> bad_refusals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAttempts; ++i) {
        // Another thread may advance the counter between this read and the publish, which makes
        // the attempt stale.
        const std::uint64_t g = current_schema_generation(catalog);
        auto result = publish_schema_generation(catalog, g, g + 1);
        // find returning nonzero means the diagnostic does not start with the refusal for g + 1,
        // so any other failure, such as an invalid transition, counts as bad.
        if (!result && result.error().diagnostic().find(
                           "cannot publish schema generation " + std::to_string(g + 1) +
                           "; in-memory catalog is at generation ") != 0) {
          bad_refusals.fetch_add(1);
        }
        const std::uint64_t after = current_schema_generation(catalog);
        // A reported success while the counter is still below g + 1 would be a success that did
        // not step it.
        if (after < g + 1 && result) bad_refusals.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad_refusals.load(), 0);
  // Lower bound: whether an attempt wins or is refused, the counter is past the generation it
  // read, so one thread's 5000 attempts push it to at least 5000. Upper bound: each swap is one
  // step and there are 8 × 5000 attempts.
  EXPECT_GE(current_schema_generation(catalog), static_cast<std::uint64_t>(kAttempts));
  EXPECT_LE(current_schema_generation(catalog), static_cast<std::uint64_t>(kThreads) * kAttempts);
}

TEST(LogicalCatalogCopies, CopyTakesTheGenerationAndIsIndependent) {
  LogicalCatalog original = sample_catalog(3);
  LogicalCatalog copy = original;
  EXPECT_EQ(current_schema_generation(copy), 3u);
  EXPECT_EQ(copy.tables, original.tables);
  EXPECT_EQ(copy.databases, original.databases);
  // Publishing 3 to 4 on the copy must not reach the original, which shows the counters are
  // separate.
  ASSERT_TRUE(publish_schema_generation(copy, 3, 4).has_value());
  EXPECT_EQ(current_schema_generation(original), 3u);
  LogicalCatalog moved = std::move(copy);
  // A move carries the copy's advanced generation.
  EXPECT_EQ(current_schema_generation(moved), 4u);
}

TEST(CatalogSnapshotLists, SettersReplaceTheLists) {
  CatalogSnapshot snapshot;
  snapshot.catalog = sample_catalog(2);
  // A default-constructed snapshot starts with both lists empty and no allocation-owner map.
  EXPECT_TRUE(snapshot.native_range_table_ids.empty());
  EXPECT_TRUE(snapshot.hilo_table_ids.empty());
  EXPECT_FALSE(snapshot.allocation_owners.has_value());
  // The setters take the snapshot by value, hence std::move and reassignment each time.
  snapshot = set_native_range_table_ids(std::move(snapshot), {12});
  snapshot = set_hilo_table_ids(std::move(snapshot), {3, 5});
  // Replaces {12} with {12, 40} rather than appending, and leaves the hilo list as it was.
  snapshot = set_native_range_table_ids(std::move(snapshot), {12, 40});
  EXPECT_EQ(snapshot.native_range_table_ids, (std::vector<std::uint64_t>{12, 40}));
  EXPECT_EQ(snapshot.hilo_table_ids, (std::vector<std::uint64_t>{3, 5}));
  // The catalog survives the moves through the setters: generation 2 and all 5 tables.
  EXPECT_EQ(current_schema_generation(snapshot.catalog), 2u);
  EXPECT_EQ(snapshot.catalog.tables.size(), 5u);
}

}  // namespace
}  // namespace velkoro::core
