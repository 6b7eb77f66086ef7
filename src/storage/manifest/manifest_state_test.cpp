/*
 * Exercises publication and degradation against manifest files built by a shared fixture, using
 * direct SQL tampering to reach each starting state. Most tests take a manifest_picture before and
 * after a call, proving that refusals and repeated calls write nothing. sqlite3_get_autocommit is
 * checked to prove no transaction is left open.
 */
#include "storage/manifest/manifest_state.h"

#include <gtest/gtest.h>

#include "storage/manifest/manifest_transition_fixture_test.h"

namespace velkoro::storage {
namespace {

using namespace testing;

using Fixture = ManifestFile;

// One file goes through the first write, an identical repeat and a mismatching digest. Without the
// layout tampering the fresh fixture is refused, as the "layout not ready" case below shows.
TEST(ManifestState, PublishMovesUnverifiedToReadyOnce) {
  Fixture f;
  build_manifest(f.connection, 12, FixtureContent::Fresh);
  tamper(f.connection, "UPDATE velkoro_shard_layout SET layout_state = 3");
  auto first = publish_verified_schema(f.connection, kFixtureShards, digest_filled(7));
  ASSERT_TRUE(first) << first.error().diagnostic();
  EXPECT_EQ(first->database_state, DatabaseState::Ready);
  EXPECT_EQ(first->committed_schema_digest, digest_filled(7));
  // Taken after the first write; the repeat must reproduce it exactly, proving the Ready branch
  // writes nothing.
  std::vector<std::string> after_first = manifest_picture(f.connection);

  auto second = publish_verified_schema(f.connection, kFixtureShards, digest_filled(7));
  ASSERT_TRUE(second) << second.error().diagnostic();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(manifest_picture(f.connection), after_first);
  // A nonzero value means the connection is back in autocommit mode, so the publication did not
  // leave its transaction open.
  EXPECT_NE(sqlite3_get_autocommit(f.connection.handle()), 0);

  // Ready with a different digest is corruption, not a second publication.
  auto other = publish_verified_schema(f.connection, kFixtureShards, digest_filled(8));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(other.error().diagnostic(), "application schema checksum does not match the manifest");
}

// One table-driven refusal: the SQL applied before publishing (empty for none), the expected error
// kind and the exact diagnostic.
struct PublishRefusal {
  const char* name;
  const char* tampering;
  ErrorKind kind;
  const char* message;
};

// Refusals change nothing.
TEST(ManifestState, PublishRefusals) {
  // The first case tampers both rows so that only the digest comparison can fail; the second
  // leaves the fresh fixture as built.
  const PublishRefusal cases[] = {
      {"trusted checksum differs",
       "UPDATE velkoro_shard_layout SET layout_state = 3; "
       "UPDATE velkoro_integrity SET committed_schema_digest = zeroblob(32)",
       ErrorKind::DataCorruption, "verified application schema does not match the trusted checksum"},
      {"layout not ready", "", ErrorKind::FailedPrecondition,
       "verified application schema cannot be published before the physical shard layout is ready"},
      {"degraded", "UPDATE velkoro_integrity SET database_state = 4", ErrorKind::DataCorruption,
       "degraded database requires a complete known-good restore"},
  };
  for (const PublishRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    build_manifest(f.connection, 12, FixtureContent::Fresh);
    // An empty string skips tampering, and `before` is taken afterwards, so only the publication's
    // own effect is compared.
    if (*c.tampering != '\0') tamper(f.connection, c.tampering);
    std::vector<std::string> before = manifest_picture(f.connection);
    auto published = publish_verified_schema(f.connection, kFixtureShards, digest_filled(7));
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().kind(), c.kind);
    EXPECT_EQ(published.error().diagnostic(), c.message);
    EXPECT_EQ(manifest_picture(f.connection), before);
    EXPECT_NE(sqlite3_get_autocommit(f.connection.handle()), 0);
  }
}

// An UPDATE that changed nothing is never reported as a publication. A temporary trigger (not
// part of the manifest file) swallows the row change.
TEST(ManifestState, PublishConfirmsItsWrite) {
  Fixture f;
  build_manifest(f.connection, 12, FixtureContent::Fresh);
  tamper(f.connection, "UPDATE velkoro_shard_layout SET layout_state = 3");
  exec_sql(f.connection,
           "CREATE TEMP TRIGGER swallow BEFORE UPDATE ON main.velkoro_integrity "
           "WHEN NEW.database_state = 2 BEGIN SELECT RAISE(IGNORE); END");
  std::vector<std::string> before = manifest_picture(f.connection);
  auto published = publish_verified_schema(f.connection, kFixtureShards, digest_filled(7));
  ASSERT_FALSE(published);
  // The UPDATE reports zero changed rows, which must surface as Internal and leave the file as it
  // was.
  EXPECT_EQ(published.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(manifest_picture(f.connection), before);
}

// A version-6 manifest is refused with the same diagnostic by both publish_verified_schema and the
// plain load.
TEST(ManifestState, PublishDuringMigrationAndOnVersion6) {
  Fixture f;
  build_manifest(f.connection, 6, FixtureContent::Fresh);
  auto v6 = publish_verified_schema(f.connection, kFixtureShards, digest_filled(7));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().diagnostic(), "database manifest predates integrity metadata");
  auto load = load_manifest_for_integrity(f.connection, kFixtureShards);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(load.error().diagnostic(), "database manifest predates integrity metadata");
}

// The Rich fixture already has a committed digest; degradation keeps it and changes only the
// state.
TEST(ManifestState, DegradationIsTerminalAndIdempotent) {
  Fixture f;
  build_manifest(f.connection, 12, FixtureContent::Rich);
  // The layout exactly as stored, so degradation's equality check passes.
  ShardLayout layout = *current(f.connection).shard_layout;
  ASSERT_TRUE(record_degradation(f.connection, kFixtureShards, layout));
  auto state = load_manifest_for_integrity(f.connection, kFixtureShards);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->database_state, DatabaseState::Degraded);
  EXPECT_EQ(state->committed_schema_digest, rich_committed_digest());
  std::vector<std::string> degraded = manifest_picture(f.connection);

  // The second degradation must succeed and must match the picture taken after the first.
  auto again = record_degradation(f.connection, kFixtureShards, layout);
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_EQ(manifest_picture(f.connection), degraded);
  EXPECT_NE(sqlite3_get_autocommit(f.connection.handle()), 0);

  // Even the digest that was committed cannot lift Degraded.
  auto published = publish_verified_schema(f.connection, kFixtureShards, rich_committed_digest());
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().diagnostic(), "degraded database requires a complete known-good restore");
}

TEST(ManifestState, DegradationNeedsTheExpectedLayout) {
  Fixture f;
  build_manifest(f.connection, 12, FixtureContent::Rich);
  ShardLayout stored = *current(f.connection).shard_layout;
  std::vector<std::string> before = manifest_picture(f.connection);
  ShardLayout other_state = stored;
  other_state.layout_state = ShardLayoutState::Creating;
  ShardLayout other_id = stored;
  // Flipping one bit of byte 15 changes the identity and leaves every other field as stored.
  other_id.layout_id[15] ^= 1;
  // Both mismatches must fail identically. One file serves both iterations because a refusal
  // writes nothing.
  for (const ShardLayout& expected : {other_state, other_id}) {
    auto degraded = record_degradation(f.connection, kFixtureShards, expected);
    ASSERT_FALSE(degraded);
    EXPECT_EQ(degraded.error().kind(), ErrorKind::DataCorruption);
    EXPECT_EQ(degraded.error().diagnostic(),
              "manifest shard-layout identity changed before degradation could be recorded");
    EXPECT_EQ(manifest_picture(f.connection), before);
  }
}

}  // namespace
}  // namespace velkoro::storage
