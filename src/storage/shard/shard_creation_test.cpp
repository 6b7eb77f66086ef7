/*
 * Exercises open_or_create_shard against real SQLite files in a temporary directory. The cases
 * cover fresh creation, blank and pre-stamped files, adoption of existing content, refusals,
 * parameter checks, a failure midway, and the route through mark_shard_layout_ready. The fixture
 * builds layouts with layout_in and runs the call over kShards shards, while expect_stamped reads
 * a file's identity back with plain SQL. directory_picture snapshots every file's bytes, so a test
 * can show that a rerun or a refusal wrote nothing.
 */
#include "storage/shard/shard_creation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "storage/manifest/manifest_transition_fixture_test.h"
#include "storage/shard/shard_directory.h"
#include "storage/shard/shard_fixture_test.h"

namespace velkoro::storage {
namespace {

namespace fs = std::filesystem;
using testing::open_raw;
using testing::run_sql;
using testing::ShardSpec;
using testing::ShardTempDir;
using testing::sql_int;
using testing::sql_text;
using testing::test_layout_id;
using testing::write_shard;

// Four shards give the names 0000.sqlite to 0003.sqlite, so 0070.sqlite in the refusal cases is a
// name outside the layout.
constexpr std::uint16_t kShards = 4;

// Only layout_id and layout_state are set; the other fields keep ShardLayout's defaults, and
// LayoutParametersAreCheckedFirst changes shard_application_id to show a non-default one is
// refused.
ShardLayout layout_in(ShardLayoutState state) {
  ShardLayout layout;
  layout.layout_id = test_layout_id(42);
  layout.layout_state = state;
  return layout;
}

// Every file of a directory with its bytes, to show that a call wrote nothing.
std::map<std::string, std::string> directory_picture(const fs::path& directory) {
  std::map<std::string, std::string> picture;
  // Sidecars such as -wal and -shm files are listed too, so a connection left open would show up
  // as an extra entry.
  for (const auto& entry : fs::directory_iterator(directory)) {
    picture[entry.path().filename().string()] = testing::file_bytes(entry.path());
  }
  return picture;
}

// ASSERT_FALSE returns from this helper only, so after an unexpected success the calling test goes
// on with its next check.
void expect_failure(const Result<void>& result, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result) << "expected: " << message;
  EXPECT_EQ(result.error().diagnostic(), message);
  EXPECT_EQ(result.error().kind(), kind);
}

class ShardCreationTest : public ::testing::Test {
 public:
  fs::path shards() const { return dir_.path() / "shards"; }
  fs::path shard(ShardId id) const { return shards() / shard_file_name(id); }
  // Always the fixture's shards directory with kShards shards; generation defaults to 0.
  Result<void> run(ShardLayoutState state, std::uint64_t generation = 0) {
    return open_or_create_shard(shards(), kShards, generation, layout_in(state));
  }

 protected:
  // Checks the complete stamped identity of a shard file, read with plain SQL.
  void expect_stamped(ShardId id, std::uint64_t generation) {
    SCOPED_TRACE(shard(id).string());
    // open_raw gives a plain connection, so the checks read the file as SQLite stores it rather
    // than through the code under test.
    platform::Connection connection = open_raw(shard(id));
    EXPECT_EQ(sql_text(connection, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(sql_int(connection, "PRAGMA application_id"), 0x564C4B48);
    EXPECT_EQ(sql_int(connection, "PRAGMA user_version"), static_cast<std::int64_t>(generation));
    // The stored CREATE statement must be exactly kShardMetadataCreateSql, and the table must hold
    // one row naming this shard and the layout id from test_layout_id(42).
    EXPECT_EQ(sql_text(connection, "SELECT sql FROM sqlite_schema WHERE name = 'velkoro_shard_metadata'"),
              std::string(kShardMetadataCreateSql));
    EXPECT_EQ(sql_int(connection, "SELECT count(*) FROM velkoro_shard_metadata"), 1);
    EXPECT_EQ(sql_int(connection, "SELECT shard_id FROM velkoro_shard_metadata WHERE singleton = 1"), id);
    EXPECT_EQ(sql_text(connection, "SELECT lower(hex(layout_id)) FROM velkoro_shard_metadata"),
              testing::to_hex(test_layout_id(42)));
  }
  ShardTempDir dir_;
};

TEST_F(ShardCreationTest, FreshLayoutCreatesAndStampsEveryShardAndARerunWritesNothing) {
  // The directory does not exist yet, so this run goes through create_shards_directory's fresh
  // creation.
  ASSERT_FALSE(fs::exists(shards()));
  auto created = run(ShardLayoutState::Creating, 6);
  ASSERT_TRUE(created) << created.error().diagnostic();
  for (ShardId id = 0; id < kShards; ++id) expect_stamped(id, 6);

  auto before = directory_picture(shards());
  ASSERT_EQ(before.size(), kShards);  // every connection closed: no sidecar left behind
  // Reruns in every layout state find all four shards Stamped, so no stamping transaction begins
  // and the bytes stay identical.
  for (ShardLayoutState state : {ShardLayoutState::Creating, ShardLayoutState::Adopting, ShardLayoutState::Ready}) {
    auto again = run(state, 6);
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(directory_picture(shards()), before);
  }
  // Stamped at 6, the shards refuse another generation either way.
  expect_failure(run(ShardLayoutState::Ready, 7), ErrorKind::DataCorruption,
                 "shard 0 schema generation 6 does not match catalog generation 7");
  expect_failure(run(ShardLayoutState::Ready, 5), ErrorKind::FailedPrecondition,
                 "shard 0 schema generation 6 is newer than the catalog generation 5");
}

TEST_F(ShardCreationTest, BlankFilesOfACreatingLayoutAreStamped) {
  // Shards 0 and 3 are missing, shard 1 is Blank and shard 2 Stamped, so one Creating run meets
  // every state; the existing directory sends create_shards_directory through its EEXIST
  // validation.
  fs::create_directory(shards());
  { platform::Connection blank = open_raw(shard(1)); }  // an exactly empty database
  write_shard(shard(2), 2, test_layout_id(42));          // already stamped
  auto created = run(ShardLayoutState::Creating);
  ASSERT_TRUE(created) << created.error().diagnostic();
  for (ShardId id = 0; id < kShards; ++id) expect_stamped(id, 0);
}

TEST_F(ShardCreationTest, AdoptingLayoutStampsExistingShardsAndKeepsTheirContent) {
  fs::create_directory(shards());
  for (ShardId id = 0; id < kShards; ++id) {
    // Each file is written with an empty create_sql and application_id 0, then gets a users table
    // with one row, content an Adopting layout accepts.
    write_shard(shard(id), id, test_layout_id(42), ShardSpec{.create_sql = "", .application_id = 0});
    platform::Connection connection = open_raw(shard(id));
    run_sql(connection, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO users VALUES (7, 'x')");
  }
  auto adopted = run(ShardLayoutState::Adopting);
  ASSERT_TRUE(adopted) << adopted.error().diagnostic();
  for (ShardId id = 0; id < kShards; ++id) {
    expect_stamped(id, 0);
    platform::Connection connection = open_raw(shard(id));
    // The row written before stamping must survive the stamping transaction.
    EXPECT_EQ(sql_text(connection, "SELECT name FROM users WHERE id = 7"), "x");
  }
}

TEST_F(ShardCreationTest, RefusalsLeaveEveryFileAsItWas) {
  // Each case prepares files through setup, then expects this exact error kind and diagnostic.
  struct Case {
    std::string label;
    ShardLayoutState state;
    std::function<void(ShardCreationTest&)> setup;
    ErrorKind kind;
    std::string message;  // "{}" stands for the shards directory
  };
  auto adoptable = [](ShardCreationTest& t) {  // WAL files without identity for every shard
    fs::create_directory(t.shards());
    for (ShardId id = 0; id < kShards; ++id) {
      write_shard(t.shard(id), id, test_layout_id(42), ShardSpec{.create_sql = "", .application_id = 0});
    }
  };
  const std::vector<Case> cases = {
      {"non-empty new shard", ShardLayoutState::Creating,
       [](ShardCreationTest& t) {
         fs::create_directory(t.shards());
         platform::Connection connection = open_raw(t.shard(0));
         run_sql(connection, "CREATE TABLE users (id INTEGER)");
       },
       ErrorKind::FailedPrecondition, "new shard {}/0000.sqlite is not an exact empty SQLite database"},
      {"adopting shard not in WAL", ShardLayoutState::Adopting,
       [&](ShardCreationTest& t) {
         // Shards 0 to 2 classify as Unstamped before shard 3 is refused, and they must remain
         // unstamped, showing nothing is written before classification ends.
         adoptable(t);
         platform::Connection connection = open_raw(t.shard(3));
         run_sql(connection, "PRAGMA journal_mode = DELETE");
       },
       ErrorKind::FailedPrecondition, "shard {}/0003.sqlite uses journal mode delete, expected WAL"},
      {"ready layout missing a shard", ShardLayoutState::Ready,
       [](ShardCreationTest& t) {
         fs::create_directory(t.shards());
         // Shard 2 is absent under a Ready layout, which the classification loop reports as
         // DataCorruption.
         for (ShardId id : {0, 1, 3}) write_shard(t.shard(id), id, test_layout_id(42));
       },
       ErrorKind::DataCorruption, "required shard 2 is missing at {}/0002.sqlite"},
      {"adopting layout missing a shard", ShardLayoutState::Adopting,
       [&](ShardCreationTest& t) {
         adoptable(t);
         fs::remove(t.shard(1));
       },
       ErrorKind::DataCorruption, "required shard 1 is missing at {}/0001.sqlite"},
      {"foreign identity", ShardLayoutState::Creating,
       [](ShardCreationTest& t) {
         fs::create_directory(t.shards());
         // application_id 0 with user_version 3 is neither the layout's tag nor all zero, so it is
         // foreign even under Creating.
         write_shard(t.shard(1), 1, test_layout_id(42), ShardSpec{.create_sql = "", .application_id = 0, .user_version = 3});
       },
       ErrorKind::FailedPrecondition, "shard 1 has foreign identity application_id=0x00000000, user_version=3"},
      {"conflicting metadata object", ShardLayoutState::Adopting,
       [&](ShardCreationTest& t) {
         adoptable(t);
         platform::Connection connection = open_raw(t.shard(0));
         // An upper-case name that the conflict probe's COLLATE NOCASE must still catch.
         run_sql(connection, "CREATE TABLE VELKORO_SHARD_METADATA (x)");
       },
       ErrorKind::FailedPrecondition, "shard 0 has a conflicting velkoro_shard_metadata object"},
      {"ready shard without identity", ShardLayoutState::Ready,
       [&](ShardCreationTest& t) { adoptable(t); }, ErrorKind::DataCorruption,
       "ready shard 0 is missing its Velkoro identity"},
      {"ready layout without a shards directory", ShardLayoutState::Ready, [](ShardCreationTest&) {},
       ErrorKind::DataCorruption, "required shard directory {} is missing"},
      {"stray shard file", ShardLayoutState::Creating,
       [](ShardCreationTest& t) {
         fs::create_directory(t.shards());
         // 0070.sqlite has the shard-file form but lies outside 0000 to 0003, so directory
         // validation refuses it before any file is classified.
         platform::Connection stray = open_raw(t.shards() / "0070.sqlite");
       },
       ErrorKind::FailedPrecondition, "shard directory contains unexpected database file 0070.sqlite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ignored;
    // Each case starts without a shards directory; the error code absorbs the not-found result
    // when there is nothing to remove.
    fs::remove_all(shards(), ignored);
    c.setup(*this);
    bool had_directory = fs::exists(shards());
    auto before = had_directory ? directory_picture(shards()) : std::map<std::string, std::string>();
    std::string message = c.message;
    // Only the first "{}" is replaced, and each message holds at most one.
    if (auto hole = message.find("{}"); hole != std::string::npos) message.replace(hole, 2, shards().string());
    expect_failure(run(c.state), c.kind, message);
    // A refusal must neither create nor remove the directory, and must leave every file's bytes as
    // before.
    EXPECT_EQ(fs::exists(shards()), had_directory);
    if (had_directory) {
      EXPECT_EQ(directory_picture(shards()), before);
    }
  }
}

TEST_F(ShardCreationTest, LayoutParametersAreCheckedFirst) {
  ShardLayout foreign = layout_in(ShardLayoutState::Creating);
  // A non-default application id is refused as an unsupported layout format.
  foreign.shard_application_id = 1;
  expect_failure(open_or_create_shard(shards(), kShards, 0, foreign), ErrorKind::DataCorruption,
                 "manifest shard-layout format is unsupported");
  expect_failure(open_or_create_shard(shards(), 1, 0, layout_in(ShardLayoutState::Creating)), ErrorKind::Internal,
                 "validated shard layout has an invalid shard count");
  // 2^31 is the first generation the user_version check refuses.
  expect_failure(open_or_create_shard(shards(), kShards, std::uint64_t{1} << 31, layout_in(ShardLayoutState::Creating)),
                 ErrorKind::FailedPrecondition, "catalog schema generation does not fit SQLite user_version");
  // None of the three refused calls created the shards directory.
  EXPECT_FALSE(fs::exists(shards()));
}

TEST_F(ShardCreationTest, FailureMidwayKeepsStampedShardsAndARerunFinishes) {
  fs::create_directory(shards());
  for (ShardId id = 0; id < kShards; ++id) {
    write_shard(shard(id), id, test_layout_id(42), ShardSpec{.create_sql = "", .application_id = 0});
  }
  {
    // Another connection holds shard 3's write lock past the 5-second busy timeout.
    platform::Connection holder = open_raw(shard(3));
    // BEGIN IMMEDIATE holds shard 3's write lock until the ROLLBACK below, with the new table
    // pending inside that transaction.
    run_sql(holder, "BEGIN IMMEDIATE; CREATE TABLE held (x)");
    // Shards 0 to 2 are stamped and committed one at a time; stamping shard 3 cannot get the write
    // lock and ends in Busy.
    auto failed = run(ShardLayoutState::Adopting);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Busy) << failed.error().diagnostic();
    for (ShardId id = 0; id < 3; ++id) expect_stamped(id, 0);
    platform::Connection unstamped = open_raw(shard(3));
    // Shard 3's header is still zero, so its rolled-back attempt left nothing behind.
    EXPECT_EQ(sql_int(unstamped, "PRAGMA application_id"), 0);
    run_sql(holder, "ROLLBACK");
  }
  // The rerun finds shards 0 to 2 Stamped and skips them, then stamps shard 3.
  auto finished = run(ShardLayoutState::Adopting);
  ASSERT_TRUE(finished) << finished.error().diagnostic();
  for (ShardId id = 0; id < kShards; ++id) expect_stamped(id, 0);
}

// Through the manifest's transition: a fresh manifest's Creating layout becomes Ready once every
// shard file exists and is stamped; a failing shard step leaves the layout as it was.
TEST(ShardCreationWithManifest, MarkingTheLayoutReadyCreatesTheShards) {
  testing::ManifestFile f;
  testing::build_manifest(f.connection, 12, testing::FixtureContent::Fresh);
  ShardLayout expected = *testing::current(f.connection).shard_layout;
  ASSERT_EQ(expected.layout_state, ShardLayoutState::Creating);
  ShardStorageContext context{f.dir.path(), testing::kFixtureShards, 0};

  fs::create_directory(f.dir.path() / "shards");
  // A stray 0009.sqlite must make the shard step fail, and that failure must leave the stored
  // layout Creating.
  platform::Connection stray = open_raw(f.dir.path() / "shards" / "0009.sqlite");
  auto refused = mark_shard_layout_ready(f.connection, testing::kFixtureShards, expected, context,
                                         create_or_verify_shard_files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic(), "shard directory contains unexpected database file 0009.sqlite");
  EXPECT_EQ(testing::current(f.connection).shard_layout->layout_state, ShardLayoutState::Creating);
  fs::remove(f.dir.path() / "shards" / "0009.sqlite");

  // With the stray file removed, the same call creates and stamps every shard and returns the
  // layout as Ready.
  auto ready = mark_shard_layout_ready(f.connection, testing::kFixtureShards, expected, context,
                                       create_or_verify_shard_files);
  ASSERT_TRUE(ready) << ready.error().diagnostic();
  EXPECT_EQ(ready->layout_state, ShardLayoutState::Ready);
  for (ShardId id = 0; id < testing::kFixtureShards; ++id) {
    // Each shard must then open as a ready shard at generation 0 under the returned layout.
    auto opened = open_ready_shard(shard_path(f.dir.path(), id), id, 0, *ready);
    EXPECT_TRUE(opened) << opened.error().diagnostic();
  }
}

}  // namespace
}  // namespace velkoro::storage
