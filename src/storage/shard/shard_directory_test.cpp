/*
 * Tests the shard-directory helpers against real files in a scratch directory. Each fixture test
 * builds a shards directory with direct system calls and filesystem operations, then checks the
 * result of validate_shard_directory, require_shard_file, shard_file_exists, resolve_shard_path or
 * ensure_shards_directory. Failures are compared on both error kind and exact diagnostic text, so
 * message wording is part of what these tests hold fixed. Several tests change the directory
 * between calls, so the order of steps inside a test matters.
 */
#include "storage/shard/shard_directory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/scratch_database_test.h"

namespace velkoro::storage {
namespace {

namespace fs = std::filesystem;

class ShardDirectoryTest : public ::testing::Test {
 protected:
  // Declared before root_ and shards_ so that it is built first; members initialise in declaration
  // order and root_ reads its path.
  platform::testing::ScratchDir scratch_{"velkoro-shard-dir"};

  // Creates or truncates an empty regular file with a raw open, so a file is made without going
  // through any code under test.
  static void touch(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
  // A shards directory holding 0000.sqlite .. (count-1).sqlite as empty regular files.
  void make_shards(int count) {
    // The shard files are created only after the directory exists; a second call on an existing
    // directory leaves it and rewrites the files.
    fs::create_directory(shards_);
    for (int i = 0; i < count; ++i) touch(shards_ / shard_file_name(static_cast<ShardId>(i)));
  }

  // Valid only because scratch_ is declared above; moving these two members above scratch_ would
  // read the path of an unconstructed object.
  fs::path root_ = scratch_.path();
  fs::path shards_ = root_ / "shards";
};

// The ASSERT leaves only this helper, so the two EXPECT lines are skipped when the result
// unexpectedly holds a value.
void expect_error(const Result<bool>& result, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().kind(), kind) << result.error().diagnostic();
  EXPECT_EQ(result.error().diagnostic(), message);
}

// 12345 keeps all five digits, so four digits is a minimum width, not a fixed one.
TEST(ShardNames, FileNamesAreFourDigitsZeroPadded) {
  EXPECT_EQ(shard_file_name(0), "0000.sqlite");
  EXPECT_EQ(shard_file_name(7), "0007.sqlite");
  EXPECT_EQ(shard_file_name(63), "0063.sqlite");
  EXPECT_EQ(shard_file_name(12345), "12345.sqlite");
  EXPECT_EQ(shard_path("/data", 5), fs::path("/data/shards/0005.sqlite"));
  // The existing "keep" survives and end is exclusive: ids 2 and 3 are added, 4 is not.
  std::unordered_set<std::string> names{"keep"};
  expected_shard_file_names(names, 2, 4);
  EXPECT_EQ(names, (std::unordered_set<std::string>{"keep", "0002.sqlite", "0003.sqlite"}));
}

// With allow_missing the missing directory is a value of false; without it the same state is
// DataCorruption carrying an IoFailure source.
TEST_F(ShardDirectoryTest, MissingDirectoryIsAllowedOnlyWhenAsked) {
  auto allowed = validate_shard_directory(shards_, 4, true);
  ASSERT_TRUE(allowed);
  EXPECT_FALSE(*allowed);
  auto refused = validate_shard_directory(shards_, 4, false);
  expect_error(refused, ErrorKind::DataCorruption,
               "required shard directory " + shards_.string() + " is missing");
  EXPECT_NE(refused.error().source_as<IoFailure>(), nullptr);
}

// A symbolic link to a real directory is refused whether or not a missing directory is allowed,
// and ensure_shards_directory refuses it too.
TEST_F(ShardDirectoryTest, LinkedOrNonDirectoryShardsPathIsRefused) {
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", shards_);
  for (bool allow_missing : {true, false}) {
    expect_error(validate_shard_directory(shards_, 4, allow_missing), ErrorKind::FailedPrecondition,
                 "shard path " + shards_.string() + " is not a real directory");
  }
  expect_error(ensure_shards_directory(shards_), ErrorKind::FailedPrecondition,
               "shard path " + shards_.string() + " is not a real directory");
  // The link is replaced by a regular file at the same path, which fails with the same message.
  fs::remove(shards_);
  touch(shards_);
  expect_error(validate_shard_directory(shards_, 4, true), ErrorKind::FailedPrecondition,
               "shard path " + shards_.string() + " is not a real directory");
}

// Four shard files plus 508 other files make exactly 512 entries, the limit, which still passes.
TEST_F(ShardDirectoryTest, EntryLimitAllows512AndRefusesThe513th) {
  make_shards(4);
  for (int i = 0; i < 508; ++i) touch(shards_ / ("ignored-" + std::to_string(i)));
  auto at_limit = validate_shard_directory(shards_, 4, false);
  ASSERT_TRUE(at_limit) << at_limit.error().diagnostic();
  EXPECT_TRUE(*at_limit);
  touch(shards_ / "harmless.txt");  // the 513th entry is refused however harmless it is
  expect_error(validate_shard_directory(shards_, 4, false), ErrorKind::LimitExceeded,
               "shard directory " + shards_.string() + " exceeds its bounded entry limit");
}

// Each case starts from four valid shards (ids 0 to 3), adds or replaces one entry, and expects
// the first refusal it causes.
TEST_F(ShardDirectoryTest, EachOffendingEntryIsRefusedWithItsMessage) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> make;  // adds or replaces one entry in the directory
    ErrorKind kind;
    std::string message;  // "{}" stands for the shards directory
  };
  // Factories returning closures, so a case stores only the entry name and the directory is
  // supplied when the case runs.
  auto mkdir_at = [](const std::string& name) { return [name](const fs::path& d) { fs::create_directory(d / name); }; };
  auto touch_at = [](const std::string& name) { return [name](const fs::path& d) { touch(d / name); }; };
  const std::vector<Case> cases = {
      {"stray shard file", touch_at("0004.sqlite"), ErrorKind::FailedPrecondition,
       "shard directory contains unexpected database file 0004.sqlite"},
      {"stray far shard file", touch_at("0070.sqlite"), ErrorKind::FailedPrecondition,
       "shard directory contains unexpected database file 0070.sqlite"},
      {"sidecar directory", mkdir_at("0001.sqlite-wal"), ErrorKind::FailedPrecondition,
       "SQLite sidecar {}/0001.sqlite-wal is not a regular file"},
      {"journal directory", mkdir_at("0003.sqlite-journal"), ErrorKind::FailedPrecondition,
       "SQLite sidecar {}/0003.sqlite-journal is not a regular file"},
      {"sidecar fifo",
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "0002.sqlite-shm").c_str(), 0600), 0); },
       ErrorKind::FailedPrecondition, "SQLite sidecar {}/0002.sqlite-shm is not a regular file"},
      {"shard directory",
       [](const fs::path& d) {
         fs::remove(d / "0001.sqlite");
         fs::create_directory(d / "0001.sqlite");
       },
       ErrorKind::FailedPrecondition, "required shard {}/0001.sqlite is not a regular file"},
      {"symlinked shard file",
       [](const fs::path& d) {
         fs::rename(d / "0002.sqlite", d / "real-2");
         fs::create_symlink(d / "real-2", d / "0002.sqlite");
       },
       ErrorKind::FailedPrecondition, "shard directory entry {}/0002.sqlite is a symbolic link"},
      {"symlink with a harmless name", [](const fs::path& d) { fs::create_symlink("/nowhere", d / "readme"); },
       ErrorKind::FailedPrecondition, "shard directory entry {}/readme is a symbolic link"},
      {"non-UTF-8 name", touch_at("bad\xFFname"), ErrorKind::FailedPrecondition,
       "shard directory contains a non-UTF-8 entry name"},
  };
  // Every case gets a fresh directory and removes it afterwards, so one case's entry never reaches
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    make_shards(4);
    c.make(shards_);
    std::string message = c.message;
    // Only the first "{}" is replaced; each message holds at most one.
    if (auto hole = message.find("{}"); hole != std::string::npos) message.replace(hole, 2, shards_.string());
    expect_error(validate_shard_directory(shards_, 4, false), c.kind, message);
    fs::remove_all(shards_);
  }
}

// Names that are not exactly four digits plus ".sqlite", sidecars of unexpected ids, and
// subdirectories not named like a shard or sidecar all pass.
TEST_F(ShardDirectoryTest, HarmlessEntriesAreIgnored) {
  make_shards(4);
  for (const char* name : {"0004.sqlite-wal", "notes.txt", "123.sqlite", "00001.sqlite", "1.sqlite",
                           "0000.sqlite-wal", "0000.sqlite-shm", "0003.sqlite-journal", "abcd.sqlite"}) {
    touch(shards_ / name);
  }
  fs::create_directory(shards_ / "tmp");
  auto result = validate_shard_directory(shards_, 4, false);
  ASSERT_TRUE(result) << result.error().diagnostic();
  EXPECT_TRUE(*result);
  // Expected shards may be absent: the walk checks what is there, creation handles the rest.
  fs::remove(shards_ / "0002.sqlite");
  EXPECT_TRUE(validate_shard_directory(shards_, 4, false));
}

// A link named like a shard exists for shard_file_exists but is refused by require_shard_file,
// because neither follows the link.
TEST_F(ShardDirectoryTest, SingleShardChecksNeverFollowLinks) {
  make_shards(1);
  fs::path shard = shards_ / "0000.sqlite";
  fs::path link = shards_ / "0001.sqlite";
  fs::create_symlink(shard, link);

  EXPECT_TRUE(require_shard_file(shard));
  EXPECT_EQ(*shard_file_exists(shard), true);
  EXPECT_EQ(*shard_file_exists(link), true);
  EXPECT_EQ(*shard_file_exists(shards_ / "0009.sqlite"), false);

  auto linked = require_shard_file(link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(linked.error().diagnostic(), "required shard " + link.string() + " is not a real file");

  auto absent = require_shard_file(shards_ / "0009.sqlite");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(absent.error().diagnostic(), "required shard " + (shards_ / "0009.sqlite").string() + " is missing");
  EXPECT_NE(absent.error().source_as<IoFailure>(), nullptr);

  // Appends a NUL byte and one more character to the path; a path with an embedded NUL is refused
  // as FailedPrecondition rather than being cut short at the NUL.
  auto nul = require_shard_file(fs::path(shard.native() + std::string("\0x", 2)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), ErrorKind::FailedPrecondition);
}

TEST_F(ShardDirectoryTest, ResolveCanonicalisesTheDirectoryButNotTheFile) {
  make_shards(1);
  // A link to the data directory is allowed above the shards directory, since resolution makes
  // every directory component canonical.
  fs::create_directory_symlink(root_, root_ / "alias");
  auto resolved = resolve_shard_path(root_ / "alias" / "shards" / "." / "0000.sqlite");
  ASSERT_TRUE(resolved) << resolved.error().diagnostic();
  EXPECT_EQ(*resolved, fs::canonical(shards_) / "0000.sqlite");

  // The parent itself must be a real directory, not a link to one.
  fs::create_directory_symlink(shards_, root_ / "shards-link");
  // The immediate parent is checked without following it, so a link there is refused even though
  // it points at the real shards directory.
  auto linked_parent = resolve_shard_path(root_ / "shards-link" / "0000.sqlite");
  ASSERT_FALSE(linked_parent);
  EXPECT_EQ(linked_parent.error().diagnostic(), "shard path " + (root_ / "shards-link").string() + " is not a real directory");

  // A missing parent is a failure to inspect (StorageUnavailable), not DataCorruption.
  auto missing_parent = resolve_shard_path(root_ / "none" / "0000.sqlite");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().kind(), ErrorKind::StorageUnavailable);
  EXPECT_EQ(missing_parent.error().diagnostic(), "failed to inspect shard directory " + (root_ / "none").string());

  // "/" and "" have no parent to resolve, and a path ending in ".." has no file name to keep.
  EXPECT_EQ(resolve_shard_path("/").error().diagnostic(), "shard path / has no parent directory");
  EXPECT_EQ(resolve_shard_path("").error().diagnostic(), "shard path  has no parent directory");
  EXPECT_EQ(resolve_shard_path(shards_ / "..").error().diagnostic(),
            "shard path " + (shards_ / "..").string() + " has no file name");

  // A bare file name lies in the current directory.
  fs::path before = fs::current_path();
  // The working directory is process-wide; it is restored before any assertion so a failure cannot
  // leave it changed for later tests.
  fs::current_path(shards_);
  auto bare = resolve_shard_path("0000.sqlite");
  fs::current_path(before);
  ASSERT_TRUE(bare) << bare.error().diagnostic();
  EXPECT_EQ(*bare, fs::canonical(shards_) / "0000.sqlite");
}

// Missing and empty both count as vacant; a single entry of any name makes the directory occupied.
TEST_F(ShardDirectoryTest, VacancyTestLooksAtTheFirstEntryOnly) {
  EXPECT_EQ(*ensure_shards_directory(shards_), true);
  fs::create_directory(shards_);
  EXPECT_EQ(*ensure_shards_directory(shards_), true);
  touch(shards_ / "stray");
  EXPECT_EQ(*ensure_shards_directory(shards_), false);
}

// The path byte that is not valid UTF-8 appears in the message as a replacement character, while
// the rest of the path is kept as it is.
TEST_F(ShardDirectoryTest, MessagesShowNonUtf8PathBytesAsReplacementCharacters) {
  fs::path odd = root_ / "d\xFF";
  auto result = validate_shard_directory(odd, 4, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().diagnostic(), "required shard directory " + root_.string() + "/d\xEF\xBF\xBD is missing");
}

}  // namespace
}  // namespace velkoro::storage
