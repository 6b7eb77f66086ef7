/*
 * Tests the native-range gap arithmetic and identifier quoting, then the allocator validation
 * against a scratch SQLite database. A three-shard owner map routes active slot 1 and retired slot
 * 3 to shard 1. The catalog holds one native_range_v1 table (orders) and one plain table (notes).
 * A table-driven case list sets the stored IDs and sequence rows of orders, then validates shard 1
 * through the snapshot entry point. Further tests cover the active-table filter, broken owner
 * maps, and running inside the caller's transaction.
 */
#include "storage/catalog/native_range.h"

#include <gtest/gtest.h>

#include <limits>
#include <variant>

#include <sqlite3.h>

#include "common/format.h"
#include "platform/testing/scratch_database_test.h"

namespace velkoro::storage {
namespace {

using core::AllocationOwner;
using core::AllocationOwnerMap;
using core::IdRange;
using core::OwnerState;
using platform::testing::ScratchDatabaseTest;

// Derived independently of the production constants, so the expected ranges do not reuse the code
// under test.
constexpr std::int64_t kBase = std::int64_t{1} << 62;
constexpr std::int64_t kSlotSpan = std::int64_t{1} << 52;
constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();

TEST(NativeRangeGapsTest, WorkedExampleAndTheLastSlot) {
  const std::uint16_t routed[] = {1, 3};
  EXPECT_EQ(native_range_start(1), 4616189618054758400);
  EXPECT_EQ(native_range_end(1), 4620693217682128895);
  // Routed {1, 3} leaves three gaps: before slot 1, between slots 1 and 3, and after slot 3 up to
  // the largest ID. Each gap starts at the ID just past the previous range and ends at the next
  // R0.
  EXPECT_EQ(native_range_gaps(routed), (std::vector<IdRange>{{kBase, kBase + kSlotSpan},
                                                             {kBase + 2 * kSlotSpan, kBase + 3 * kSlotSpan},
                                                             {kBase + 4 * kSlotSpan, kLast}}));
  // Slot 1023 ends at the largest ID: the walk stops there instead of stepping past it.
  const std::uint16_t last[] = {0, 1023};
  EXPECT_EQ(native_range_end(1023), kLast);
  // Slot 0 leaves only the single ID 2^62, and no trailing gap follows slot 1023.
  EXPECT_EQ(native_range_gaps(last),
            (std::vector<IdRange>{{kBase, kBase}, {kBase + kSlotSpan, native_range_start(1023)}}));
  const std::uint16_t only_last[] = {1023};
  EXPECT_EQ(native_range_gaps(only_last), (std::vector<IdRange>{{kBase, native_range_start(1023)}}));
}

TEST(NativeRangeQuoteTest, DoublesInnerQuotes) {
  EXPECT_EQ(platform::quote_identifier("orders"), "\"orders\"");
  // Each inner double quote is doubled, then the whole name is wrapped in quotes.
  EXPECT_EQ(platform::quote_identifier("a\"b\"\""), "\"a\"\"b\"\"\"\"\"");
  EXPECT_EQ(platform::quote_identifier(""), "\"\"");
}

// Shard 1 of three; its active owner is slot 1 and slot 3 (retired) is routed to it as well.
AllocationOwnerMap worked_example_owners() {
  AllocationOwnerMap map;
  // The entries are read as {slot, shard, state}, as the comment above describes.
  map.owners = {{0, 0, OwnerState::Active},
                {1, 1, OwnerState::Active},
                {2, 2, OwnerState::Active},
                {3, 1, OwnerState::Retired}};
  // Indexed by shard, so shard 1's active owner is slot 1.
  map.active_slot_by_shard = {0, 1, 2};
  return map;
}

core::LogicalCatalog orders_catalog() {
  core::CatalogTable orders;
  orders.table_name = "orders";
  orders.table_id = 7;
  orders.database_id = 1;
  orders.placement = core::TablePlacement::sharded("id", ShardKeyType::Int64);
  orders.generated_policy = core::GeneratedPolicy::native_range_v1("id");
  core::CatalogTable plain;
  plain.table_name = "notes";
  plain.table_id = 8;
  plain.database_id = 1;
  // notes comes first in catalog order but is never read, since it has no native_range_v1 policy.
  return core::LogicalCatalog({{"default", 1}}, {plain, orders}, 0);
}

class NativeRangeTest : public ScratchDatabaseTest {
 protected:
  const char* schema_sql() const override {
    // AUTOINCREMENT on orders makes SQLite create sqlite_sequence. notes has none and gets no
    // sequence row.
    return "PRAGMA synchronous = OFF;"
           "CREATE TABLE orders(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);"
           "CREATE TABLE notes(id INTEGER PRIMARY KEY, v TEXT);";
  }
  void exec(const std::string& sql) { ASSERT_TRUE(db_->exec(sql)) << sql; }
  // Defaults to shard 1 and goes through the snapshot entry point, so each case also exercises
  // BEGIN and ROLLBACK.
  Result<void> validate(std::optional<std::span<const std::uint64_t>> active = std::nullopt, ShardId shard = 1) {
    return validate_native_range_snapshot(*db_, catalog_, owners_, shard, active);
  }
  core::LogicalCatalog catalog_ = orders_catalog();
  AllocationOwnerMap owners_ = worked_example_owners();
};

// Slot 1's range, the active owner of shard 1.
const std::int64_t r0 = native_range_start(1);
const std::int64_t r1 = native_range_end(1);

struct AllocatorCase {
  const char* name;
  std::vector<std::int64_t> ids;  // stored rows
  std::variant<std::int64_t, std::string> seq;  // the sequence value, or SQL that sets up the sequence rows
  std::string detail;             // empty: passes
};

TEST_F(NativeRangeTest, AllocatorStateCases) {
  const std::string seq_rows = "sqlite_sequence must contain exactly one integer row, found ";
  const AllocatorCase cases[] = {
      {"fresh registration", {}, r0, ""},
      {"sequence at the range end", {}, r1, ""},
      {"own rows", {r0 + 1, r0 + 5}, r0 + 5, ""},
      {"rows of a routed retired owner", {native_range_start(3) + 7}, r0, ""},
      {"ordinary small ids are not examined", {5, 6}, r0, ""},
      {"sequence level with the highest row", {r0 + 10}, r0 + 10, ""},
      {"sequence below the range", {}, r0 - 1,
       strformat("sqlite_sequence value {} is outside owner 1 range {}..={}", r0 - 1, r0, r1)},
      {"sequence above the range", {}, r1 + 1,
       strformat("sqlite_sequence value {} is outside owner 1 range {}..={}", r1 + 1, r0, r1)},
      {"local sequence 0 of the own owner", {r0}, r0,
       strformat("row ID {} does not belong to a native-range owner routed to physical shard 1", r0)},
      {"row of an owner routed elsewhere", {native_range_start(2) + 1}, r0,
       strformat("row ID {} does not belong to a native-range owner routed to physical shard 1",
                 native_range_start(2) + 1)},
      {"row at the largest id", {kLast}, r0,
       strformat("row ID {} does not belong to a native-range owner routed to physical shard 1", kLast)},
      {"sequence behind a stored row", {r0 + 11}, r0 + 10,
       strformat("sqlite_sequence value {} is below committed native row ID {}", r0 + 10, r0 + 11)},
      {"missing sequence row", {}, std::string("DELETE FROM sqlite_sequence"), seq_rows + "0 rows and 0 integer rows"},
      {"text sequence", {}, std::string("UPDATE sqlite_sequence SET seq = 'x'"),
       seq_rows + "1 rows and 0 integer rows"},
      {"duplicated sequence row", {}, strformat("INSERT INTO sqlite_sequence VALUES ('orders', {})", r0),
       seq_rows + "2 rows and 2 integer rows"},
  };
  for (const AllocatorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets orders and its sequence so that each case starts empty.
    exec("DELETE FROM orders; DELETE FROM sqlite_sequence");
    for (std::int64_t id : c.ids) exec(strformat("INSERT INTO orders(id) VALUES ({})", id));
    // AUTOINCREMENT inserts move the sequence, so it is pinned back to r0 before the case applies
    // its own value or SQL.
    exec(strformat("DELETE FROM sqlite_sequence; INSERT INTO sqlite_sequence VALUES ('orders', {})", r0));
    if (auto* value = std::get_if<std::int64_t>(&c.seq)) {
      exec(strformat("UPDATE sqlite_sequence SET seq = {} WHERE name = 'orders'", *value));
    } else {
      exec(std::get<std::string>(c.seq));
    }
    Result<void> result = validate();
    if (c.detail.empty()) {
      EXPECT_TRUE(result) << result.error().diagnostic();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::DataCorruption);
      EXPECT_EQ(result.error().diagnostic(), "native_range_v1 allocator state for table orders is invalid: " + c.detail);
    }
    // Whether the case passed or failed, the snapshot's ROLLBACK must leave the connection in
    // autocommit.
    EXPECT_NE(sqlite3_get_autocommit(db_->handle()), 0) << "the snapshot is given back";
  }
}

TEST_F(NativeRangeTest, ActiveListDecidesWhichTablesAreRead) {
  // No sequence row at all: broken, but only a check of the table would find it.
  const std::uint64_t other[] = {8};
  // Table 8 is notes, so orders (id 7), which has no sequence row yet, is skipped.
  EXPECT_TRUE(validate(std::span<const std::uint64_t>(other)));
  const std::uint64_t listed[] = {3, 7, 9};
  // This ascending list includes 7, so the empty sequence is found as zero rows.
  auto result = validate(std::span<const std::uint64_t>(listed));
  ASSERT_FALSE(result);
  // The table itself is gone: a failed read of stored state.
  exec(strformat("DROP TABLE orders; INSERT INTO sqlite_sequence VALUES ('orders', {})", r0));
  auto unreadable = validate();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(unreadable.error().diagnostic(), "failed to validate native_range_v1 allocator state for table orders");
  EXPECT_NE(unreadable.error().source(), nullptr);
}

TEST_F(NativeRangeTest, OwnerMapProblems) {
  exec(strformat("INSERT INTO sqlite_sequence VALUES ('orders', {})", r0));
  // No entry for the shard: fails even when no table is checked.
  core::LogicalCatalog empty({{"default", 1}}, {}, 0);
  // active_slot_by_shard has three entries, so shard 3 is out of range.
  auto missing = validate_native_range_allocators(*db_, empty, owners_, 3, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(missing.error().diagnostic(), "physical shard 3 has no active native-range allocation owner");

  // No owner routes to shard 1, while its active slot is still 1 and its sequence is still in
  // range. Validation therefore reaches the empty routing set.
  owners_.owners = {{0, 0, OwnerState::Active}, {1, 0, OwnerState::Active}, {5, 2, OwnerState::Active},
                    {5, 2, OwnerState::Active}};
  auto unroutable = validate();
  ASSERT_FALSE(unroutable);
  EXPECT_EQ(unroutable.error().diagnostic(), "physical shard 1 has no routable native-range owner");

  // Duplicate routed slots count once: slot 5 routed to shard 2 twice.
  owners_.active_slot_by_shard = {0, 1, 5};
  exec(strformat("UPDATE sqlite_sequence SET seq = {}", native_range_start(5)));
  exec(strformat("INSERT INTO orders(id) VALUES ({})", native_range_start(5) + 1));
  // Sets the sequence level with the stored row so the order check passes.
  exec(strformat("UPDATE sqlite_sequence SET seq = {}", native_range_start(5) + 1));
  EXPECT_TRUE(validate(std::nullopt, 2));
}

TEST_F(NativeRangeTest, SnapshotInsideAnOpenTransactionAddsNoStatement) {
  exec(strformat("INSERT INTO sqlite_sequence VALUES ('orders', {})", r0));
  // The caller's transaction with an uncommitted write. Validation must not roll it back.
  exec("BEGIN");
  exec("INSERT INTO notes(v) VALUES ('kept')");
  EXPECT_TRUE(validate());
  // Still inside the caller's transaction, and its write is still there to commit.
  ASSERT_EQ(sqlite3_get_autocommit(db_->handle()), 0);
  exec("COMMIT");
  auto count = platform::Statement::prepare(*db_, "SELECT COUNT(*) FROM notes");
  ASSERT_TRUE(count);
  // The write survived the validation, which proves no ROLLBACK was issued inside the caller's
  // transaction.
  EXPECT_EQ(platform::query_integer_value(*count).value_or(-1), 1);
}

}  // namespace
}  // namespace velkoro::storage
