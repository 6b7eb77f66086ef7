/*
 * Tests shard-set validation against four real shard files created by TestShardSet, using a
 * catalog whose only table is the Sharded `orders`. The fixture builds a StorageRoot over the
 * files' directory and root coordination, and trust() publishes shard 0's fingerprint as the
 * trusted one. The tests cover the order of the validation passes and the exact error kinds and
 * diagnostics. They also cover which entry points record degradation (seen through the schema gate
 * state) and how ShardCheckMemo reuses a passed check while invalidating it on every file change,
 * new generation or new trusted fingerprint.
 */
#include "storage/shard/shard_set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <sqlite3.h>

#include "common/format.h"
#include "platform/os/os.h"
#include "storage/catalog/native_range.h"
#include "storage/coordination/root_coordination.h"
#include "storage/manifest/manifest_connection.h"
#include "storage/manifest/manifest_open.h"
#include "storage/manifest/manifest_state.h"
#include "storage/migration/migration_shard_fixture_test.h"
#include "storage/shard/shard_connection.h"
#include "storage/shard/shard_creation.h"

namespace velkoro::storage {
namespace {

using platform::Connection;
using testing::TestShardSet;

constexpr std::uint16_t kShards = 4;
// Both the shard files and the catalog snapshot are at this generation, so the generation checks
// pass unless a test changes one side.
constexpr std::int64_t kGeneration = 3;
constexpr std::string_view kSchema =
    "CREATE TABLE orders(tenant_id INTEGER NOT NULL, v TEXT);"
    "CREATE INDEX orders_by_tenant ON orders(tenant_id);";

// Both the kind and the exact diagnostic text must match.
void expect_error(const EngineError& error, ErrorKind kind, std::string_view text) {
  EXPECT_EQ(error.kind(), kind) << error.diagnostic();
  EXPECT_EQ(error.diagnostic(), text);
}

// Four real shard files, the root coordination of their directory and a storage root whose
// catalog declares the Sharded table `orders`.
class ShardSetTest : public ::testing::Test {
 protected:
  // The coordination must exist before the root is built, because the root holds it.
  void SetUp() override {
    auto coordination = acquire_root_coordination(set_.data_directory());
    ASSERT_TRUE(coordination) << coordination.error().diagnostic();
    coordination_ = *coordination;
    root_ = make_root(catalog_snapshot());
  }

  static core::CatalogSnapshot catalog_snapshot() {
    core::CatalogTable orders;
    orders.table_name = "orders";
    orders.table_id = 1;
    orders.database_id = 1;
    orders.placement = core::TablePlacement::sharded("tenant_id", ShardKeyType::Int64);
    core::CatalogSnapshot snapshot;
    snapshot.routing.shard_count = kShards;
    snapshot.catalog = core::LogicalCatalog({{"default", 1}}, {orders}, kGeneration);
    return snapshot;
  }

  // The data directory is canonicalized, and the layout is the one the shard files were created
  // with.
  StorageRoot make_root(core::CatalogSnapshot snapshot) {
    return StorageRoot{set_.layout(), std::filesystem::canonical(set_.data_directory()),
                       std::make_shared<const core::CatalogSnapshot>(std::move(snapshot)), coordination_};
  }

  // This is a plain connection without an authorizer. A failure is reported to gtest, and the call
  // then returns a default fingerprint rather than aborting.
  ApplicationSchemaFingerprint fingerprint_of(ShardId shard) {
    auto connection = open_shard_connection(set_.path(shard));
    EXPECT_TRUE(connection) << connection.error().diagnostic();
    auto fingerprint = compute_application_schema_fingerprint(*connection, kGeneration);
    EXPECT_TRUE(fingerprint) << fingerprint.error().diagnostic();
    return fingerprint.value_or(ApplicationSchemaFingerprint{});
  }

  // Every shard in the set has the same schema, so trusting shard 0's fingerprint makes every
  // unchanged shard pass.
  void trust(ShardId shard) {
    ASSERT_TRUE(publish_trusted_fingerprints(*coordination_, fingerprint_of(shard), std::nullopt));
  }

  static IntegrityMetadata integrity(DatabaseState state, std::optional<ApplicationSchemaFingerprint> digest) {
    IntegrityMetadata metadata;
    metadata.database_state = state;
    metadata.committed_schema_digest = digest;
    return metadata;
  }

  SchemaGateState gate_state() const { return coordination_->gate->state(); }

  TestShardSet set_{kShards, kGeneration, kSchema};
  SharedRootCoordination coordination_;
  StorageRoot root_;
};

// The same set validates with no committed digest and with the matching digest, and returns shard
// 0's fingerprint both times.
TEST_F(ShardSetTest, ValidatedSetReturnsTheCommonFingerprint) {
  const ApplicationSchemaFingerprint expected = fingerprint_of(0);
  for (auto digest : {std::optional<ApplicationSchemaFingerprint>(), std::optional(expected)}) {
    auto validated = validate_shard_set(root_, integrity(DatabaseState::Unverified, digest));
    ASSERT_TRUE(validated) << validated.error().diagnostic();
    EXPECT_EQ(*validated, expected);
  }
}

TEST_F(ShardSetTest, MigratingStateIsRefusedBeforeAnyFileIsOpened) {
  // With the shard files gone, any attempt to open one would fail with a different error, so the
  // Migrating message proves nothing was opened.
  std::filesystem::remove_all(set_.shards_directory());
  auto refused = validate_shard_set(root_, integrity(DatabaseState::Migrating, std::nullopt));
  ASSERT_FALSE(refused);
  expect_error(refused.error(), ErrorKind::DataCorruption, "database remained in migrating state after startup recovery");
}

TEST_F(ShardSetTest, FingerprintMismatchesInTheirOrder) {
  const ApplicationSchemaFingerprint common = fingerprint_of(0);
  ApplicationSchemaFingerprint other = common;
  // Flipping the low bit of the first byte gives a fingerprint that differs from every shard's.
  other[0] ^= 1;
  const std::string checksum = "a shard application schema does not match the trusted checksum";
  const std::string consistency = "shard application schemas do not have one consistent fingerprint";

  // Shard 0 against a digest it does not carry.
  auto first = validate_shard_set(root_, integrity(DatabaseState::Ready, other));
  ASSERT_FALSE(first);
  expect_error(first.error(), ErrorKind::DataCorruption, checksum);

  // Shard 3 differs, and the catalog is broken on every shard too: the fingerprint pass covers
  // all shards before any catalog rule runs.
  set_.exec(3, "CREATE INDEX orders_by_v ON orders(v)");
  // The audit table changes every shard's fingerprint alike, so shards 0 to 2 still agree and only
  // shard 3 differs from shard 0.
  for (ShardId s = 0; s < kShards; ++s) set_.exec(s, "CREATE TABLE audit(x)");
  auto unverified = validate_shard_set(root_, integrity(DatabaseState::Unverified, std::nullopt));
  ASSERT_FALSE(unverified);
  expect_error(unverified.error(), ErrorKind::DataCorruption, consistency);
  // With a digest, the differing shard is reported against the digest first.
  auto ready = validate_shard_set(root_, integrity(DatabaseState::Ready, fingerprint_of(0)));
  ASSERT_FALSE(ready);
  expect_error(ready.error(), ErrorKind::DataCorruption, checksum);
}

TEST_F(ShardSetTest, CatalogRulesAndAllocatorsRunAfterTheFingerprints) {
  // Every shard gains the same undeclared table, so the fingerprints agree and the failure comes
  // from the catalog rules in the second pass.
  for (ShardId s = 0; s < kShards; ++s) set_.exec(s, "CREATE TABLE audit(x)");
  auto undeclared = validate_shard_set(root_, integrity(DatabaseState::Unverified, std::nullopt));
  ASSERT_FALSE(undeclared);
  expect_error(undeclared.error(), ErrorKind::FailedPrecondition,
               "schema migration violates the authoritative table catalog: found undeclared table audit");

  for (ShardId s = 0; s < kShards; ++s) set_.exec(s, "DROP TABLE audit");
  core::CatalogSnapshot snapshot = catalog_snapshot();
  // Table 9 need not exist in the catalog; the missing owner map fails before any table is looked
  // at.
  snapshot.native_range_table_ids = {9};  // active native-range tables, but no owner map
  root_ = make_root(std::move(snapshot));
  auto unmapped = validate_shard_set(root_, integrity(DatabaseState::Unverified, std::nullopt));
  ASSERT_FALSE(unmapped);
  expect_error(unmapped.error(), ErrorKind::DataCorruption,
               "native_range_v1 catalog is missing its durable allocation-owner map");
}

// The fourth shard number equals the shard count, one past the last valid shard.
TEST_F(ShardSetTest, OutOfRangeShardFailsBeforeAnyFileIsTouched) {
  trust(0);
  std::filesystem::remove_all(set_.shards_directory());
  const std::string message = strformat("shard {} is outside the configured range", kShards);
  auto verified = verify_shard_fingerprint(root_, kShards);
  ASSERT_FALSE(verified);
  expect_error(verified.error(), ErrorKind::Internal, message);
  auto opened = open_shard_by_number(root_, kShards);
  ASSERT_FALSE(opened);
  expect_error(opened.error(), ErrorKind::Internal, message);
  // An in-memory connection stands in for a shard, because the range check must fail before the
  // connection is used.
  auto scratch = Connection::open(":memory:", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(scratch);
  auto checked = verify_opened_shard(root_, *scratch, kShards);
  ASSERT_FALSE(checked);
  expect_error(checked.error(), ErrorKind::Internal, message);
  // Internal failures record no degradation, so the gate stays Open.
  EXPECT_EQ(gate_state(), SchemaGateState::Open);
}

TEST_F(ShardSetTest, VerifiedConnectionCarriesTheVerifiedAuthorizer) {
  // No trusted fingerprint has been published yet, which is a precondition failure and not
  // corruption, so the gate stays Open.
  auto untrusted = verify_shard_fingerprint(root_, 1);
  ASSERT_FALSE(untrusted);
  expect_error(untrusted.error(), ErrorKind::FailedPrecondition, "application schema has not completed integrity verification");
  EXPECT_EQ(gate_state(), SchemaGateState::Open);

  trust(0);
  auto verified = verify_shard_fingerprint(root_, 1);
  ASSERT_TRUE(verified) << verified.error().diagnostic();
  // The verified authorizer denies reads of the shard metadata table but allows the application
  // table.
  EXPECT_FALSE(verified->exec("SELECT shard_id FROM velkoro_shard_metadata"));
  EXPECT_TRUE(verified->exec("SELECT v FROM orders"));

  auto opened = open_shard_by_number(root_, 2);
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  EXPECT_TRUE(verify_opened_shard(root_, *opened, 2));
  // The two-half path installs no authorizer, so the metadata table stays readable.
  EXPECT_TRUE(opened->exec("SELECT shard_id FROM velkoro_shard_metadata"));  // no authorizer here
}

TEST_F(ShardSetTest, NativeRangeStepOnVerifiedShards) {
  for (ShardId s = 0; s < kShards; ++s) {
    set_.exec(s, "CREATE TABLE ids(id INTEGER PRIMARY KEY AUTOINCREMENT)");
    // Each shard's sequence starts at its own native range, so no allocator points outside its
    // owner.
    set_.exec(s, strformat("INSERT INTO sqlite_sequence VALUES ('ids', {})", native_range_start(s)));
  }
  core::CatalogSnapshot snapshot = catalog_snapshot();
  core::CatalogTable ids;
  ids.table_name = "ids";
  ids.table_id = 2;
  ids.database_id = 1;
  ids.placement = core::TablePlacement::sharded("id", ShardKeyType::Int64);
  ids.generated_policy = core::GeneratedPolicy::native_range_v1("id");
  snapshot.catalog = core::LogicalCatalog({{"default", 1}}, {ids, catalog_snapshot().catalog.tables[0]}, kGeneration);
  snapshot.native_range_table_ids = {2};
  core::AllocationOwnerMap owners;
  // Each shard s gets one Active owner with both fields set to s, and active_slot_by_shard maps
  // shard s to slot s, so shard s owns exactly slot s.
  for (std::uint16_t s = 0; s < kShards; ++s) owners.owners.push_back({s, s, core::OwnerState::Active});
  owners.active_slot_by_shard = {0, 1, 2, 3};
  snapshot.allocation_owners = owners;
  root_ = make_root(std::move(snapshot));
  trust(0);

  auto validated = validate_shard_set(root_, integrity(DatabaseState::Unverified, std::nullopt));
  ASSERT_TRUE(validated) << validated.error().diagnostic();
  EXPECT_TRUE(verify_shard_fingerprint(root_, 2));

  // A row of slot 1 on shard 2 belongs to another shard's owner.
  set_.exec(2, strformat("INSERT INTO ids(id) VALUES ({}); UPDATE sqlite_sequence SET seq = {} WHERE name = 'ids'",
                         native_range_start(1) + 1, native_range_start(2)));
  const std::string detail = strformat(
      "native_range_v1 allocator state for table ids is invalid: row ID {} does not belong to a native-range owner "
      "routed to physical shard 2",
      native_range_start(1) + 1);
  auto at_open = validate_shard_set(root_, integrity(DatabaseState::Unverified, std::nullopt));
  ASSERT_FALSE(at_open);
  expect_error(at_open.error(), ErrorKind::DataCorruption, detail);
  auto opened = open_shard_by_number(root_, 2);
  ASSERT_TRUE(opened);
  auto checked = verify_opened_shard(root_, *opened, 2);
  ASSERT_FALSE(checked);
  expect_error(checked.error(), ErrorKind::DataCorruption, detail);
  // verify_opened_shard reports the corruption but leaves the gate Open.
  EXPECT_EQ(gate_state(), SchemaGateState::Open);  // the second half records nothing
  auto verified = verify_shard_fingerprint(root_, 2);
  ASSERT_FALSE(verified);
  expect_error(verified.error(), ErrorKind::DataCorruption, detail);
  // Only verify_shard_fingerprint moves the gate to IntegrityFailed.
  EXPECT_EQ(gate_state(), SchemaGateState::IntegrityFailed);
}

// A manifest in the data directory, the shards stamped with its layout: a shard changed behind
// the system's back is DataCorruption, fails the gate and leaves Degraded in the manifest.
TEST_F(ShardSetTest, ChangedShardIsCorruptionAndIsRecorded) {
  const std::filesystem::path manifest = set_.data_directory() / "manifest.sqlite";
  ShardLayout layout;
  {
    auto connection = create_manifest_connection(manifest);
    ASSERT_TRUE(connection) << connection.error().diagnostic();
    ASSERT_TRUE(prepare_manifest_connection(*connection));
    ASSERT_TRUE(require_manifest_wal(*connection));
    auto opened = open_manifest(*connection, kShards, true);
    ASSERT_TRUE(opened) << opened.error().diagnostic();
    layout = opened->shard_layout;
  }
  std::string hex;
  // The manifest's layout id is turned into hex so it can be written as an SQL blob literal.
  for (std::uint8_t byte : layout.layout_id) hex += strformat("{}{}", "0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 15]);
  // Every shard is stamped with the manifest's layout so that the identity checks pass under the
  // new root.
  for (ShardId s = 0; s < kShards; ++s) set_.exec(s, strformat("UPDATE velkoro_shard_metadata SET layout_id = x'{}'", hex));
  // The root keeps its data directory and catalog but takes the manifest's layout, so degradation
  // can be recorded in this manifest.
  root_ = StorageRoot{layout, root_.data_directory, root_.catalog, coordination_};
  trust(0);
  ASSERT_TRUE(verify_shard_fingerprint(root_, 3));

  // A new index changes shard 3's application schema behind the verified state.
  set_.exec(3, "CREATE INDEX orders_by_v ON orders(v)");
  auto changed = verify_shard_fingerprint(root_, 3);
  ASSERT_FALSE(changed);
  expect_error(changed.error(), ErrorKind::DataCorruption, "shard application schema does not match its trusted fingerprint");
  EXPECT_EQ(gate_state(), SchemaGateState::IntegrityFailed);
  auto connection = open_existing_manifest(manifest);
  ASSERT_TRUE(connection) << connection.error().diagnostic();
  auto recorded = load_manifest_for_integrity(*connection, kShards);
  ASSERT_TRUE(recorded) << recorded.error().diagnostic();
  // The manifest now records Degraded, in addition to the gate's in-memory state.
  EXPECT_EQ(recorded->database_state, DatabaseState::Degraded);
}

// The connections that the layout step verified serve the shard-set validation; a change made in
// between is still found.
TEST_F(ShardSetTest, ConnectionsKeptFromTheLayoutStepSeeAChangeInBetween) {
  KeptShards kept;
  // The layout step verifies every shard and leaves one connection per shard in kept.
  ASSERT_TRUE(open_or_create_shard(set_.shards_directory(), kShards, kGeneration, set_.layout(), &kept));
  ASSERT_EQ(kept.shards.size(), kShards);
  auto validated = validate_shard_set(root_, integrity(DatabaseState::Unverified, std::nullopt), &kept);
  ASSERT_TRUE(validated) << validated.error().diagnostic();
  EXPECT_EQ(*validated, fingerprint_of(0));

  // Refilling kept means the second validation again takes kept connections; the metadata change
  // below is made through another connection after they were verified.
  ASSERT_TRUE(open_or_create_shard(set_.shards_directory(), kShards, kGeneration, set_.layout(), &kept));
  set_.exec(2, "UPDATE velkoro_shard_metadata SET shard_id = 1");
  auto changed = validate_shard_set(root_, integrity(DatabaseState::Unverified, std::nullopt), &kept);
  ASSERT_FALSE(changed);
  // The kept connection still sees the changed identity row, so reusing it does not skip the
  // identity check.
  expect_error(changed.error(), ErrorKind::DataCorruption, "shard metadata identifies physical shard 1, expected 2");
}

// A check remembered for a shard file is taken again only while nothing it read has changed: each
// change below, made by another connection, fails the next check exactly as a full check of a
// fresh connection does.
TEST_F(ShardSetTest, ARememberedCheckSeesEveryChangeToTheFile) {
  constexpr ShardId kShard = 2;
  const struct {
    const char* change;
    ErrorKind kind;
    const char* message;  // "{}" stands for the shard's path
  } cases[] = {
      {"CREATE INDEX orders_by_v ON orders(v)", ErrorKind::DataCorruption,
       "shard application schema does not match its trusted fingerprint"},
      {"CREATE TABLE extra(a); DROP TABLE extra; CREATE INDEX orders_by_v ON orders(v)", ErrorKind::DataCorruption,
       "shard application schema does not match its trusted fingerprint"},
      {"PRAGMA user_version = 4", ErrorKind::FailedPrecondition, "shard 2 was written by a newer schema generation"},
      {"PRAGMA user_version = 2", ErrorKind::DataCorruption, "shard 2 schema generation does not match its catalog"},
      {"PRAGMA application_id = 1", ErrorKind::FailedPrecondition,
       "shard 2 has foreign application identifier 0x00000001"},
      {"PRAGMA application_id = 0", ErrorKind::DataCorruption, "ready shard 2 is missing its Velkoro application ID"},
      {"PRAGMA journal_mode = DELETE", ErrorKind::FailedPrecondition, "shard {} uses journal mode delete, expected WAL"},
      {"DROP TABLE velkoro_shard_metadata", ErrorKind::DataCorruption,
       "shard metadata table has an incompatible schema"},
      {"ALTER TABLE velkoro_shard_metadata ADD COLUMN note TEXT", ErrorKind::DataCorruption,
       "shard metadata table has an incompatible schema"},
      {"UPDATE velkoro_shard_metadata SET shard_id = 1", ErrorKind::DataCorruption,
       "shard metadata identifies physical shard 1, expected 2"},
      {"UPDATE velkoro_shard_metadata SET layout_id = zeroblob(16)", ErrorKind::DataCorruption,
       "shard belongs to a different Velkoro layout"},
      {"DELETE FROM velkoro_shard_metadata", ErrorKind::DataCorruption,
       "shard metadata must contain exactly its singleton row"},
  };
  trust(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Each case gets fresh files with the fixture's layout and schema, so set_'s catalog and shard
    // 0's trusted fingerprint still apply.
    TestShardSet set(kShards, kGeneration, kSchema, set_.layout());
    const StorageRoot root{set.layout(), std::filesystem::canonical(set.data_directory()), root_.catalog, coordination_};
    // A new memo for each case ensures its first check is always a full one.
    ShardCheckMemo memo;
    auto check = [&]() -> Result<void> {
      Connection connection = VK_TRY(open_shard_by_number(root, kShard));
      return verify_opened_shard(root, connection, kShard, memo);
    };
    ASSERT_TRUE(check());
    ASSERT_TRUE(check());
    // The second connection matches the remembered mark, so only one full check ran.
    ASSERT_EQ(memo.full_checks(), 1u) << "the second check took the remembered one";

    set.exec(kShard, c.change);
    // Messages without "{}" are unchanged by the formatting; the journal-mode case gets the
    // shard's displayed path.
    const std::string message = strformat(c.message, platform::display_path(shard_path(root.data_directory, kShard)));
    // A new connection after the change must fail through the memo path.
    Result<void> remembered = check();
    ASSERT_FALSE(remembered);
    expect_error(remembered.error(), c.kind, message);
    auto fresh = open_shard_by_number(root, kShard);
    ASSERT_TRUE(fresh);
    // A fresh full check without the memo must give the same kind and message.
    Result<void> full = verify_opened_shard(root, *fresh, kShard);
    ASSERT_FALSE(full);
    expect_error(full.error(), c.kind, message);
  }
}

// A remembered check is for one schema generation and one trusted fingerprint.
TEST_F(ShardSetTest, ARememberedCheckIsForItsGenerationAndTrustedFingerprint) {
  // The memo persists across both roots checked below.
  trust(0);
  ShardCheckMemo memo;
  auto check = [&](const StorageRoot& root) -> Result<void> {
    Connection connection = VK_TRY(open_shard_by_number(root, 1));
    return verify_opened_shard(root, connection, 1, memo);
  };
  ASSERT_TRUE(check(root_));
  ASSERT_TRUE(check(root_));
  EXPECT_EQ(memo.full_checks(), 1u);

  core::CatalogSnapshot later = catalog_snapshot();
  // At generation 4 the memo's entry no longer matches, and the full check finds the shard still
  // at generation 3.
  later.catalog.schema_generation.store(kGeneration + 1);
  Result<void> newer_catalog = check(make_root(std::move(later)));
  ASSERT_FALSE(newer_catalog);
  expect_error(newer_catalog.error(), ErrorKind::DataCorruption, "shard 1 schema generation does not match its catalog");

  ApplicationSchemaFingerprint other = fingerprint_of(0);
  other[0] ^= 1;
  // A new trusted fingerprint no longer matches the entry, which still holds generation 3 from the
  // first passing check, so a full check runs and fails.
  ASSERT_TRUE(publish_trusted_fingerprints(*coordination_, other, std::nullopt));
  Result<void> other_trusted = check(root_);
  ASSERT_FALSE(other_trusted);
  expect_error(other_trusted.error(), ErrorKind::DataCorruption,
               "shard application schema does not match its trusted fingerprint");
  // Counted: one full check that passed and two that failed after the entry stopped matching.
  EXPECT_EQ(memo.full_checks(), 3u);
}

}  // namespace
}  // namespace velkoro::storage
