#include "storage/manifest/manifest_layout_ready.h"

#include <gtest/gtest.h>

#include "storage/manifest/manifest_transition_fixture_test.h"

namespace velkoro::storage {
namespace {

using namespace testing;

// A stand-in for shard storage that records what it was asked and can fail.
struct RecordingShardFiles {
  int calls = 0;
  ShardLayout seen;
  bool fail = false;
  ShardFileStep step() {
    // The lambda captures this, so the RecordingShardFiles object must outlive every call of the
    // returned step.
    return [this](const ShardStorageContext& context, const ShardLayout& layout) -> Result<void> {
      ++calls;
      seen = layout;
      EXPECT_EQ(context.shard_count, kFixtureShards);
      // Returns a distinctive kind and message so a test can check that the error reaches the
      // caller unchanged.
      if (fail) return velkoro::fail(ErrorKind::StorageUnavailable, "required shard 2 is missing");
      return {};
    };
  }
};

struct Fixture : ManifestFile {
  // Schema generation 0 and a null kept pointer; the recording step checks only shard_count.
  ShardStorageContext context{dir.path(), kFixtureShards, 0};
};

TEST(ManifestLayoutReady, CreatingOrAdoptingBecomesReadyOnce) {
  for (int state : {1, 2}) {
    SCOPED_TRACE(state);
    Fixture f;
    build_manifest(f.connection, 12, FixtureContent::Fresh);
    // Writes the starting state straight into the layout row.
    tamper(f.connection, strformat("UPDATE velkoro_shard_layout SET layout_state = {}", state));
    ShardLayout expected = *current(f.connection).shard_layout;
    ASSERT_EQ(static_cast<int>(expected.layout_state), state);
    RecordingShardFiles files;
    auto ready = mark_shard_layout_ready(f.connection, kFixtureShards, expected, f.context, files.step());
    ASSERT_TRUE(ready) << ready.error().diagnostic();
    EXPECT_EQ(ready->layout_state, ShardLayoutState::Ready);
    EXPECT_EQ(ready->layout_id, expected.layout_id);
    EXPECT_EQ(files.calls, 1);
    EXPECT_EQ(files.seen.layout_state, expected.layout_state);  // creation allowed only while Creating
    EXPECT_EQ(query_int(f.connection, "SELECT layout_state FROM velkoro_shard_layout"), 3);
    EXPECT_EQ(current(f.connection).shard_layout->layout_state, ShardLayoutState::Ready);  // digest valid

    // Again, with the expectation of the earlier open (Creating or Adopting, now stored Ready):
    // the identity passes, the files are verified as Ready ones, nothing is written.
    std::vector<std::string> before = manifest_picture(f.connection);
    // expected still carries the earlier state; check_layout_identity accepts it because the
    // observed state is now Ready.
    auto again = mark_shard_layout_ready(f.connection, kFixtureShards, expected, f.context, files.step());
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(*again, *ready);
    EXPECT_EQ(*again, *current(f.connection).shard_layout);
    EXPECT_EQ(files.calls, 2);
    EXPECT_EQ(files.seen.layout_state, ShardLayoutState::Ready);  // no creation allowed any more
    EXPECT_EQ(manifest_picture(f.connection), before);
    EXPECT_NE(sqlite3_get_autocommit(f.connection.handle()), 0);
  }
}

TEST(ManifestLayoutReady, IdentityMismatchTouchesNothing) {
  Fixture f;
  build_manifest(f.connection, 12, FixtureContent::Fresh);
  ShardLayout stored = *current(f.connection).shard_layout;
  // The Adopting case fails only because the fresh layout's stored state is neither Ready nor
  // Adopting.
  ShardLayout adopting = stored;
  adopting.layout_state = ShardLayoutState::Adopting;
  ShardLayout other_id = stored;
  // Flipping the top bit of the first byte changes the id while keeping its length.
  other_id.layout_id[0] ^= 0x80;
  ShardLayout other_app = stored;
  other_app.shard_application_id = 1;
  std::vector<std::string> before = manifest_picture(f.connection);
  for (const ShardLayout& expected : {adopting, other_id, other_app}) {
    RecordingShardFiles files;
    auto ready = mark_shard_layout_ready(f.connection, kFixtureShards, expected, f.context, files.step());
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().kind(), ErrorKind::DataCorruption);
    EXPECT_EQ(ready.error().diagnostic(), "physical shard layout identity changed during startup");
    // The identity check runs before the shard step, so the step is never called.
    EXPECT_EQ(files.calls, 0);
    EXPECT_EQ(manifest_picture(f.connection), before);
  }
}

TEST(ManifestLayoutReady, ShardFileFailureRollsBack) {
  Fixture f;
  build_manifest(f.connection, 12, FixtureContent::Fresh);
  ShardLayout expected = *current(f.connection).shard_layout;
  std::vector<std::string> before = manifest_picture(f.connection);
  RecordingShardFiles files;
  files.fail = true;
  auto ready = mark_shard_layout_ready(f.connection, kFixtureShards, expected, f.context, files.step());
  ASSERT_FALSE(ready);
  // The step's error kind and text reach the caller unchanged, and the rollback restores the
  // manifest.
  EXPECT_EQ(ready.error().kind(), ErrorKind::StorageUnavailable);
  EXPECT_EQ(ready.error().diagnostic(), "required shard 2 is missing");
  EXPECT_EQ(manifest_picture(f.connection), before);
  EXPECT_NE(sqlite3_get_autocommit(f.connection.handle()), 0);
}

TEST(ManifestLayoutReady, OlderManifestIsRefused) {
  Fixture f;
  build_manifest(f.connection, 11, FixtureContent::Fresh);
  RecordingShardFiles files;
  // The empty expected layout is never compared, because inspection of the version-11 manifest
  // fails first.
  auto ready = mark_shard_layout_ready(f.connection, kFixtureShards, ShardLayout{}, f.context, files.step());
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(ready.error().diagnostic(), "physical shard layout changed before it could be marked ready");
  EXPECT_EQ(files.calls, 0);
}

}  // namespace
}  // namespace velkoro::storage
