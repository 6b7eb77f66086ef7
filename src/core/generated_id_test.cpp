/*
 * Checks the generated-ID helpers against exact values and exact error texts. The decode tests
 * walk each policy across its base boundaries and rebuild native-range IDs from the layout
 * formula. The owner-map tests pick entries so that the order of the validation checks decides
 * which error appears, and they check the sorted result and the slot lookup. The probe tests
 * compare statement text, refuse names outside the identifier rule and run the statements on an
 * in-memory SQLite database. The last test draws two incarnation identities.
 */
#include "core/generated_id.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <limits>
#include <string>
#include <vector>

namespace velkoro::core {
namespace {

// The distance between the first IDs of two neighbouring native-range slots.
constexpr std::int64_t kTwo52 = std::int64_t{1} << 52;
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// Compares the full diagnostic text, so rewording any error message breaks these tests.
void expect_error(const EngineError& error, ErrorKind kind, const std::string& message) {
  EXPECT_EQ(error.kind(), kind);
  EXPECT_EQ(error.diagnostic(), message);
}

TEST(DecodeGeneratedId, Table) {
  struct Case {
    GeneratedIdPolicy policy;
    std::int64_t value;
    DecodedGeneratedId decoded;  // ignored when error is set
    const char* error;
  };
  const char* kLocalZero = "native_range_v1 row ID contains the reserved local sequence zero";
  const char* kHiloZero = "hilo_v1 row ID contains the reserved sequence zero";
  const char* kForeign = "hilo_v1 row ID uses an incompatible generated-ID namespace";
  // Each policy is probed at its base minus one (plain), at the base (reserved zero), just above
  // it, and at the int64 extremes; hilo_v1 also meets 2^62 and kMaxInt64, which are refused as
  // foreign. kMaxInt64 under native_range_v1 has every slot and local bit set: slot 1023, local
  // 2^52 - 1.
  const Case cases[] = {
      {GeneratedIdPolicy::None, kMaxInt64, PlainId{kMaxInt64}, nullptr},
      {GeneratedIdPolicy::None, -3, PlainId{-3}, nullptr},
      {GeneratedIdPolicy::NativeRangeV1, kNativeRangeBase - 1, PlainId{kNativeRangeBase - 1}, nullptr},
      {GeneratedIdPolicy::NativeRangeV1, kNativeRangeBase, PlainId{}, kLocalZero},
      {GeneratedIdPolicy::NativeRangeV1, kNativeRangeBase + 1, NativeRangeId{0, 1}, nullptr},
      {GeneratedIdPolicy::NativeRangeV1, kNativeRangeBase + 5 * kTwo52 + 7, NativeRangeId{5, 7}, nullptr},
      {GeneratedIdPolicy::NativeRangeV1, kNativeRangeBase + 9 * kTwo52, PlainId{}, kLocalZero},
      {GeneratedIdPolicy::NativeRangeV1, kMaxInt64, NativeRangeId{1023, std::uint64_t(kTwo52) - 1}, nullptr},
      {GeneratedIdPolicy::NativeRangeV1, -1, PlainId{-1}, nullptr},
      {GeneratedIdPolicy::NativeRangeV1, std::numeric_limits<std::int64_t>::min(),
       PlainId{std::numeric_limits<std::int64_t>::min()}, nullptr},
      {GeneratedIdPolicy::HiloV1, kHiloBase - 1, PlainId{kHiloBase - 1}, nullptr},
      {GeneratedIdPolicy::HiloV1, kHiloBase, PlainId{}, kHiloZero},
      {GeneratedIdPolicy::HiloV1, kHiloBase + 1, HiloId{1}, nullptr},
      {GeneratedIdPolicy::HiloV1, kNativeRangeBase - 1, HiloId{kHiloSequenceMask}, nullptr},
      {GeneratedIdPolicy::HiloV1, kNativeRangeBase, PlainId{}, kForeign},
      {GeneratedIdPolicy::HiloV1, kMaxInt64, PlainId{}, kForeign},
      {GeneratedIdPolicy::HiloV1, -5, PlainId{-5}, nullptr},
  };
  // ASSERT stops at the first case with the wrong outcome; the streamed policy name and value
  // identify it.
  for (const Case& c : cases) {
    auto decoded = decode_generated_id(c.policy, c.value);
    if (c.error == nullptr) {
      ASSERT_TRUE(decoded.has_value()) << generated_id_policy_name(c.policy) << " " << c.value;
      EXPECT_EQ(*decoded, c.decoded) << generated_id_policy_name(c.policy) << " " << c.value;
    } else {
      ASSERT_FALSE(decoded.has_value()) << generated_id_policy_name(c.policy) << " " << c.value;
      expect_error(decoded.error(), ErrorKind::InvalidArgument, c.error);
    }
  }
}

TEST(DecodeGeneratedId, NativeRangeLayoutRoundTrips) {
  for (std::int64_t slot : {0, 1, 5, 512, 1023}) {
    for (std::int64_t local : std::initializer_list<std::int64_t>{1, 2, 4096, kTwo52 - 1}) {
      // Example: slot 5 and local 7 give 2^62 + 5 * 2^52 + 7, which must decode back to
      // NativeRangeId{5, 7}.
      const std::int64_t id = kNativeRangeBase + slot * kTwo52 + local;
      auto decoded = decode_generated_id(GeneratedIdPolicy::NativeRangeV1, id);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, (DecodedGeneratedId{NativeRangeId{static_cast<std::uint16_t>(slot),
                                                             static_cast<std::uint64_t>(local)}}));
    }
  }
}

TEST(GeneratedIdPolicyNames, Names) {
  EXPECT_EQ(generated_id_policy_name(GeneratedIdPolicy::None), "none");
  EXPECT_EQ(generated_id_policy_name(GeneratedIdPolicy::NativeRangeV1), "native_range_v1");
  EXPECT_EQ(generated_id_policy_name(GeneratedIdPolicy::HiloV1), "hilo_v1");
}

using O = AllocationOwner;
constexpr OwnerState A = OwnerState::Active;
constexpr OwnerState R = OwnerState::Retired;

TEST(AllocationOwnerMapValidation, Refusals) {
  struct Case {
    const char* name;
    std::uint16_t shards;
    std::vector<AllocationOwner> entries;
    ErrorKind kind;
    const char* message;
  };
  // Several cases break more than one rule on purpose. With slots 0, 0 and 1024, the range check
  // beats the duplicate. Slots 2000 and 1500 report 2000 because the range check runs before
  // sorting. Slots 5 and 1 report slot 1 because the shard checks run after sorting. In the
  // retired case, shard 0's active slot 0 is not above retired slot 2.
  const Case cases[] = {
      {"no shards", 0, {}, ErrorKind::InvalidArgument, "an allocation-owner map requires at least one physical shard"},
      {"fewer entries than shards", 2, {O{0, 0, A}}, ErrorKind::InvalidArgument,
       "an allocation-owner map must contain an active entry for every physical shard"},
      {"retired slot not below the active one", 2, {O{0, 0, A}, O{1, 1, A}, O{2, 0, R}}, ErrorKind::InvalidArgument,
       "active allocation owner 0 for physical shard 0 must be greater than retired owner 2"},
      {"second active owner", 2, {O{0, 0, A}, O{1, 1, A}, O{2, 0, A}}, ErrorKind::InvalidArgument,
       "physical shard 0 cannot have more than one active allocation owner"},
      {"duplicate slot before shard checks", 2, {O{0, 0, A}, O{0, 1, A}}, ErrorKind::InvalidArgument,
       "an allocation-owner slot cannot be assigned more than once"},
      {"slot beyond 1023 first, whatever else is wrong", 2, {O{0, 0, A}, O{0, 1, A}, O{1024, 9, R}},
       ErrorKind::NumericOutOfRange, "allocation-owner slot 1024 exceeds the native-range limit 1023"},
      {"first out-of-range slot in the given order", 2, {O{2000, 0, A}, O{1500, 1, A}},
       ErrorKind::NumericOutOfRange, "allocation-owner slot 2000 exceeds the native-range limit 1023"},
      {"shard outside the set", 2, {O{0, 0, A}, O{1, 2, A}}, ErrorKind::InvalidArgument,
       "allocation owner 1 references physical shard 2, outside the current shard set"},
      {"shard without an active owner", 3, {O{0, 0, A}, O{1, 1, R}, O{2, 2, A}}, ErrorKind::InvalidArgument,
       "physical shard 1 is missing its allocation owner"},
      {"shard check runs in slot order", 2, {O{5, 7, A}, O{1, 3, A}}, ErrorKind::InvalidArgument,
       "allocation owner 1 references physical shard 3, outside the current shard set"},
  };
  for (const Case& c : cases) {
    auto map = validate_allocation_owner_map(c.shards, c.entries);
    ASSERT_FALSE(map.has_value()) << c.name;
    expect_error(map.error(), c.kind, c.message);
  }
}

TEST(AllocationOwnerMapValidation, ValidMapsAreSortedWithTheirActiveSlots) {
  // Two shards, each with one Active owner, give active slots indexed by shard: 0 and 1.
  auto simple = validate_allocation_owner_map(2, {O{0, 0, A}, O{1, 1, A}});
  ASSERT_TRUE(simple.has_value());
  EXPECT_EQ(simple->active_slot_by_shard, (std::vector<std::uint16_t>{0, 1}));

  // Succession: shard 0 retired slot 0 for slot 2, shard 1 retired slots 1 and 3 for 1023;
  // the entries arrive unsorted.
  auto succeeded =
      validate_allocation_owner_map(2, {O{1023, 1, A}, O{2, 0, A}, O{3, 1, R}, O{0, 0, R}, O{1, 1, R}});
  ASSERT_TRUE(succeeded.has_value());
  // Owners come back sorted by slot with their states kept; Retired entries stay in the map.
  EXPECT_EQ(succeeded->owners,
            (std::vector<AllocationOwner>{O{0, 0, R}, O{1, 1, R}, O{2, 0, A}, O{3, 1, R}, O{1023, 1, A}}));
  EXPECT_EQ(succeeded->active_slot_by_shard, (std::vector<std::uint16_t>{2, 1023}));

  // One shard with one owner is the smallest map that passes.
  auto one_shard = validate_allocation_owner_map(1, {O{0, 0, A}});
  ASSERT_TRUE(one_shard.has_value());
}

TEST(AllocationOwnerMapValidation, OwnerForSlotFindsActiveAndRetired) {
  // Slot 0 is Retired yet still maps to shard 0; slots 2 and 1023 have no entry, and an empty span
  // finds nothing.
  auto map = validate_allocation_owner_map(2, {O{0, 0, R}, O{1, 1, A}, O{4, 0, A}});
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(owner_for_slot(map->owners, 0), ShardId{0});  // retired
  EXPECT_EQ(owner_for_slot(map->owners, 1), ShardId{1});
  EXPECT_EQ(owner_for_slot(map->owners, 4), ShardId{0});
  EXPECT_FALSE(owner_for_slot(map->owners, 2).has_value());
  EXPECT_FALSE(owner_for_slot(map->owners, 1023).has_value());
  EXPECT_FALSE(owner_for_slot({}, 0).has_value());
}

TEST(AllocationOwnerMapValidation, UnassignedOwnerError) {
  expect_error(native_range_owner_unassigned(3), ErrorKind::FailedPrecondition,
               "native_range_v1 owner 3 is not assigned to an active physical shard");
}

TEST(NativeRangeProbeQueries, Statements) {
  // The slot 0 range: 2^62 + 1 = 4611686018427387905 up to 2^62 + 2^52 - 1 = 4616189618054758399,
  // as the expected text shows.
  const std::int64_t low = kNativeRangeBase + 1;
  const std::int64_t high = kNativeRangeBase + kTwo52 - 1;
  auto one = native_range_probe_queries(std::vector<IdRange>{{low, high}}, "id", "orders");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0],
            "SELECT \"id\" FROM \"orders\" WHERE \"id\" BETWEEN 4611686018427387905 AND 4616189618054758399 LIMIT 1");

  // No ranges give an empty list, not an error.
  auto none = native_range_probe_queries({}, "id", "orders");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Ranges are not checked: negative bounds, a reversed range and a single point pass through
  // unchanged and in order.
  auto ordered = native_range_probe_queries(std::vector<IdRange>{{-5, -1}, {3, 2}, {0, 0}}, "k", "t");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(*ordered, (std::vector<std::string>{
                          "SELECT \"k\" FROM \"t\" WHERE \"k\" BETWEEN -5 AND -1 LIMIT 1",
                          "SELECT \"k\" FROM \"t\" WHERE \"k\" BETWEEN 3 AND 2 LIMIT 1",
                          "SELECT \"k\" FROM \"t\" WHERE \"k\" BETWEEN 0 AND 0 LIMIT 1",
                      }));
}

// Names that are not catalog identifiers never reach the SQL: an injection attempt, a name
// quoted by the caller, reserved and upper-case names.
TEST(NativeRangeProbeQueries, RefusesNamesOutsideTheIdentifierRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"id", "orders; DROP TABLE orders"},
      {"id FROM sqlite_schema --", "orders"},
      {"\"id\"", "orders"},
      {"id", "\"orders\""},
      {"id", "sqlite_schema"},
      {"ID", "orders"},
      {"", "orders"},
  };
  // In each pair one name breaks the rule, and every pair yields the same identifier error.
  for (auto [column, table] : cases) {
    auto queries = native_range_probe_queries(std::vector<IdRange>{{1, 2}}, column, table);
    ASSERT_FALSE(queries.has_value()) << column << " / " << table;
    expect_error(queries.error(), ErrorKind::InvalidArgument,
                 "catalog identifiers must be 1 to 63 bytes of lowercase ASCII, start with a letter or "
                 "underscore, and not use a reserved prefix");
  }
}

// The statements run on a real SQLite database and find exactly the rows inside each range.
TEST(NativeRangeProbeQueries, RunOnSqlite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // A table and column named by reserved words show that quoting is applied.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE \"order\"(\"select\" INTEGER PRIMARY KEY);"
                             "INSERT INTO \"order\" VALUES (4611686018427387910), (5);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The ranges of slots 0 and 1. Row 4611686018427387910 is 2^62 + 6, local 6 of slot 0, while 5
  // lies below 2^62 and is in neither range.
  const std::vector<IdRange> ranges = {{kNativeRangeBase + 1, kNativeRangeBase + kTwo52 - 1},
                                       {kNativeRangeBase + kTwo52 + 1, kNativeRangeBase + 2 * kTwo52 - 1}};
  auto queries = native_range_probe_queries(ranges, "select", "order");
  ASSERT_TRUE(queries.has_value());
  std::vector<bool> found;
  for (const std::string& sql : *queries) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    // Given LIMIT 1, a single step decides: SQLITE_ROW means a row lies in range, anything else
    // counts as none found.
    int rc = sqlite3_step(stmt);
    found.push_back(rc == SQLITE_ROW);
    if (rc == SQLITE_ROW) {
      EXPECT_EQ(sqlite3_column_int64(stmt, 0), 4611686018427387910);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  // Only the slot 0 range finds a row; the slot 1 range is empty.
  EXPECT_EQ(found, (std::vector<bool>{true, false}));
}

TEST(HiloIncarnation, IdentityIsRandomAndTheTableStartsEmpty) {
  auto first = create_hilo_incarnation_identity();
  auto second = create_hilo_incarnation_identity();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Two separate draws from the entropy source are expected to differ.
  EXPECT_NE((*first)->identity, (*second)->identity);
  EXPECT_NE((*first)->identity, (std::array<std::uint8_t, kHiloIncarnationIdentitySize>{}));
  // blocks is guarded by mutex, so it is read under the lock, as other users must read it.
  std::lock_guard lock((*first)->mutex);
  EXPECT_TRUE((*first)->blocks.empty());
}

}  // namespace
}  // namespace velkoro::core
