/*
 * Tests of the shard identity checks. Each test writes a shard file into its own temporary
 * directory with the fixture's write_shard, varying one part of the identity through ShardSpec,
 * then opens, verifies or reverifies it. Most tests are tables of cases that compare the error
 * kind and the exact diagnostic. The reverify tests open with open_verified_shard, make one
 * change, and pass the kept connection to reverify_shard. They then check that a new connection
 * refuses the file with the same diagnostic, so a refusal comes from the file and not from what
 * the kept connection remembers.
 */
#include "storage/shard/shard_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "common/format.h"
#include "platform/os/os.h"
#include "storage/shard/shard_fixture_test.h"

namespace velkoro::storage {
namespace {

namespace fs = std::filesystem;
using testing::ShardSpec;
using testing::ShardTempDir;
using testing::sql_int;
using testing::test_layout_id;
using testing::write_shard;

// A layout in the Ready state with the given identity and every other field defaulted, since
// open_ready_shard only opens shards of a layout that is ready.
ShardLayout ready_layout(const LayoutId& id) {
  ShardLayout layout;
  layout.layout_id = id;
  layout.layout_state = ShardLayoutState::Ready;
  return layout;
}

// Each search resumes just past the inserted text, so one pass does not collapse whole runs: "a
// b" (four spaces) with "  " → " " becomes "a   b", the next search starts at index 2 and gives "a
// b", and then stops. The cases below only need the result to differ in whitespace.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Only the five whitespace bytes may differ from the canonical definition; keywords, the table
// name, letter case and STRICT must match byte for byte.
TEST(ShardMetadataSql, WhitespaceIsFreeButWordsAndCaseAreNot) {
  const std::string canonical(kShardMetadataCreateSql);
  struct Case {
    std::string label;
    std::string sql;
    bool accepted;
  };
  // The last case pads the canonical text with spaces to 4097 bytes. It would normalise to the
  // canonical text, so its refusal shows that the length limit is checked before normalising.
  const std::vector<Case> cases = {
      {"as written", canonical, true},
      {"one line", replace_all(replace_all(canonical, "\n", " "), "  ", " "), true},
      {"tabs", replace_all(canonical, "    ", "\t"), true},
      {"CR LF and form feed", replace_all(replace_all(canonical, "\n", "\r\n"), " (", "\f("), true},
      {"vertical tab is not whitespace", replace_all(canonical, "\n", "\v"), false},
      {"first words in lower case", replace_all(canonical, "CREATE TABLE", "create table"), false},
      {"name in upper case", replace_all(canonical, "velkoro_shard_metadata", "VELKORO_SHARD_METADATA"), false},
      {"strict in lower case", replace_all(canonical, "STRICT", "strict"), false},
      {"without STRICT", replace_all(canonical, ") STRICT", ")"), false},
      {"over 4096 bytes", canonical + std::string(4097 - canonical.size(), ' '), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_canonical_shard_metadata_sql(c.sql), c.accepted) << c.label;
  }
  // Leading and trailing runs are dropped, and every inner run, mixed or not, becomes a single
  // space.
  EXPECT_EQ(normalize_schema_whitespace("  a \t\n b\r\f c  "), "a b c");
  // Input made only of whitespace normalises to the empty string.
  EXPECT_EQ(normalize_schema_whitespace(" \n "), "");
}

// Every test gets a fresh ShardTempDir and the layout identity test_layout_id(7); a case that
// needs another layout asks for a different seed.
class ShardIdentityTest : public ::testing::Test {
 protected:
  fs::path shard_file(ShardId shard) const { return dir_.path() / shard_file_name_of(shard); }
  // Zero-pads the id to four digits, e.g. shard 3 → "0003.sqlite", the name that later tests also
  // spell out by hand.
  static std::string shard_file_name_of(ShardId shard) {
    std::string digits = std::to_string(shard);
    return std::string(4 - digits.size(), '0') + digits + ".sqlite";
  }
  ShardTempDir dir_;
  LayoutId layout_id_ = test_layout_id(7);
};

TEST_F(ShardIdentityTest, StampedShardOpensReadyWithItsSettings) {
  write_shard(shard_file(3), 3, layout_id_, ShardSpec{.user_version = 4});
  auto opened = open_ready_shard(shard_file(3), 3, 4, ready_layout(layout_id_));
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  EXPECT_EQ(sql_int(*opened, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(sql_int(*opened, "PRAGMA cell_size_check"), 1);
  EXPECT_EQ(sql_int(*opened, "PRAGMA synchronous"), 2);
  EXPECT_EQ(sql_int(*opened, "PRAGMA foreign_keys"), 1);
  auto table = relation_exists(*opened, "VELKORO_shard_METADATA");
  ASSERT_TRUE(table);
  EXPECT_TRUE(*table);
  EXPECT_FALSE(*relation_exists(*opened, "velkoro_shard_metadata_x"));
}

// Each case writes shard 5 (or 3) and opens it at generation 2. A case with an empty message is a
// stored definition that differs only in whitespace and must open. "no identity" shows that the
// header checks run before the metadata table is looked at. The application id is shown as a
// 64-bit hex value, padded to eight digits.
TEST_F(ShardIdentityTest, EachDeviationIsReportedWithItsKindAndMessage) {
  const std::string canonical(kShardMetadataCreateSql);
  struct Case {
    std::string label;
    ShardSpec spec;
    ShardId open_as = 5;
    ErrorKind kind = ErrorKind::DataCorruption;
    std::string message;  // "{}" stands for the shard path
  };
  const std::vector<Case> cases = {
      {"on one line", {.create_sql = replace_all(canonical, "\n", " "), .user_version = 2}, 5, ErrorKind::DataCorruption, ""},
      {"tab indentation", {.create_sql = replace_all(canonical, "    ", "\t"), .user_version = 2}, 5, ErrorKind::DataCorruption, ""},
      {"newer generation", {.user_version = 3}, 5, ErrorKind::FailedPrecondition,
       "shard 5 was written by a newer schema generation"},
      {"older generation", {.user_version = 1}, 5, ErrorKind::DataCorruption,
       "shard 5 schema generation does not match its catalog"},
      {"negative user_version", {.user_version = -1}, 5, ErrorKind::DataCorruption,
       "shard 5 schema generation does not match its catalog"},
      {"foreign application id", {.application_id = 1, .user_version = 2}, 5, ErrorKind::FailedPrecondition,
       "shard 5 has foreign application identifier 0x00000001"},
      {"negative application id", {.application_id = -1, .user_version = 2}, 5, ErrorKind::FailedPrecondition,
       "shard 5 has foreign application identifier 0xffffffffffffffff"},
      {"no identity", {.create_sql = "", .application_id = 0, .user_version = 0}, 5, ErrorKind::DataCorruption,
       "ready shard 5 is missing its Velkoro application ID"},
      {"rollback journal", {.user_version = 2, .wal = false}, 5, ErrorKind::FailedPrecondition,
       "shard {} uses journal mode delete, expected WAL"},
      {"no metadata table", {.create_sql = "", .user_version = 2}, 5, ErrorKind::DataCorruption,
       "shard metadata table has an incompatible schema"},
      {"table name in upper case",
       {.create_sql = replace_all(canonical, "velkoro_shard_metadata", "VELKORO_SHARD_METADATA"), .user_version = 2},
       5, ErrorKind::DataCorruption, "shard metadata table has an incompatible schema"},
      {"without STRICT", {.create_sql = replace_all(canonical, ") STRICT", ")"), .user_version = 2}, 5,
       ErrorKind::DataCorruption, "shard metadata table has an incompatible schema"},
      {"empty table", {.user_version = 2, .insert_row = false}, 5, ErrorKind::DataCorruption,
       "shard metadata must contain exactly its singleton row"},
      {"other layout", {.user_version = 2, .row_layout = test_layout_id(99)}, 5, ErrorKind::DataCorruption,
       "shard belongs to a different Velkoro layout"},
      {"other shard", {.user_version = 2, .row_shard = 2}, 3, ErrorKind::DataCorruption,
       "shard metadata identifies physical shard 2, expected 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The two cases open different paths, so the file is taken from the case's open_as.
    fs::path path = shard_file(c.open_as);
    // A file left by an earlier case at the same path is removed first. fs::remove only returns
    // false when no file is there.
    fs::remove(path);
    write_shard(path, c.open_as, layout_id_, c.spec);
    auto opened = open_ready_shard(path, c.open_as, 2, ready_layout(layout_id_));
    if (c.message.empty()) {
      EXPECT_TRUE(opened) << opened.error().diagnostic();
      continue;
    }
    ASSERT_FALSE(opened);
    std::string message = c.message;
    // Only the WAL message names the shard path, so the placeholder is filled with that case's
    // path before comparing.
    if (auto hole = message.find("{}"); hole != std::string::npos) message.replace(hole, 2, path.string());
    EXPECT_EQ(opened.error().diagnostic(), message);
    EXPECT_EQ(opened.error().kind(), c.kind);
  }
}

TEST_F(ShardIdentityTest, StoredDefinitionWithLowerCaseKeywordsIsRefused) {
  // SQLite stores "CREATE TABLE" in upper case whatever was typed; only an edited schema row
  // holds the lower-case form, and the comparison is byte-exact.
  write_shard(shard_file(0), 0, layout_id_);
  {
    // The block ends raw's lifetime, so its schema edit is finished before open_ready_shard reads
    // the file. writable_schema is what allows the UPDATE of sqlite_schema.
    platform::Connection raw = testing::open_raw(shard_file(0));
    testing::run_sql(raw, "PRAGMA writable_schema = ON");
    testing::run_sql(raw, "UPDATE sqlite_schema SET sql = replace(sql, 'CREATE TABLE', 'create table') "
                          "WHERE name = 'velkoro_shard_metadata'");
  }
  auto opened = open_ready_shard(shard_file(0), 0, 0, ready_layout(layout_id_));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(opened.error().diagnostic(), "shard metadata table has an incompatible schema");
}

// The checks run in a fixed order. The shard range comes first (64 is one past kMaxShardId,
// Internal). Then the generation (2^31 equals kSchemaGenerationLimit, FailedPrecondition). Then
// whether the path is a real file, and only after that the identity.
TEST_F(ShardIdentityTest, ReadyChecksRunInOrderBeforeTheIdentity) {
  write_shard(shard_file(0), 0, layout_id_);
  auto too_high = open_ready_shard(shard_file(0), 64, 0, ready_layout(layout_id_));
  ASSERT_FALSE(too_high);
  EXPECT_EQ(too_high.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(too_high.error().diagnostic(), "shard 64 is outside the supported range");

  auto generation = open_ready_shard(shard_file(0), 0, std::uint64_t{1} << 31, ready_layout(layout_id_));
  ASSERT_FALSE(generation);
  EXPECT_EQ(generation.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(generation.error().diagnostic(), "catalog schema generation does not fit SQLite user_version");

  // The link points at a valid shard 0, yet opening through it is refused by the path check before
  // any identity is read.
  fs::create_symlink(shard_file(0), shard_file(1));
  auto linked = open_ready_shard(shard_file(1), 0, 0, ready_layout(layout_id_));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().diagnostic(), "required shard " + shard_file(1).string() + " is not a real file");

  // A file that the ready layout requires but that does not exist is DataCorruption.
  auto missing = open_ready_shard(shard_file(9), 9, 0, ready_layout(layout_id_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::DataCorruption);
}

TEST_F(ShardIdentityTest, BusyShardKeepsItsKindWithTheReadNamed) {
  write_shard(shard_file(0), 0, layout_id_);
  platform::Connection holder = testing::open_raw(shard_file(0));
  // WAL readers are never blocked, so the holder switches the file to rollback mode and keeps
  // an exclusive lock; the reader has no busy timeout and fails at once.
  testing::run_sql(holder, "PRAGMA journal_mode = DELETE");
  testing::run_sql(holder, "PRAGMA locking_mode = EXCLUSIVE");
  testing::run_sql(holder, "BEGIN EXCLUSIVE");
  testing::run_sql(holder, "CREATE TABLE held (x)");
  auto connection = platform::Connection::open(shard_file(0).string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(connection);
  auto header = read_shard_identity_pragmas(*connection);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(header.error().diagnostic(), "failed to read shard application ID");
  EXPECT_NE(header.error().source_as<EngineErrorSource>(), nullptr);
}

// Parameters are checked in order: shard count, then generation, then format. The case with count
// 65 has every parameter wrong and is reported as a count error. 2147483647 is 2^31 − 1, the
// largest generation accepted.
TEST(ShardLayoutParameters, FormatLimitsInOrder) {
  struct Case {
    std::uint16_t count;
    std::uint64_t generation;
    std::uint32_t application_id;
    std::uint32_t version;
    std::optional<ErrorKind> kind;
    std::string message;
  };
  const std::string kCount = "validated shard layout has an invalid shard count";
  const std::string kGeneration = "catalog schema generation does not fit SQLite user_version";
  const std::string kFormat = "manifest shard-layout format is unsupported";
  const std::vector<Case> cases = {
      {2, 0, kShardApplicationId, 1, std::nullopt, ""},
      {64, 2147483647, kShardApplicationId, 1, std::nullopt, ""},
      {1, 0, kShardApplicationId, 1, ErrorKind::Internal, kCount},
      {65, 1u << 31, 0, 2, ErrorKind::Internal, kCount},
      {4, std::uint64_t{1} << 31, 0, 2, ErrorKind::FailedPrecondition, kGeneration},
      {4, 0, 0x564C4B49, 1, ErrorKind::DataCorruption, kFormat},
      {4, 0, kShardApplicationId, 2, ErrorKind::DataCorruption, kFormat},
  };
  for (const Case& c : cases) {
    auto result = check_migration_layout_parameters(c.count, c.generation, c.application_id, c.version);
    if (!c.kind) {
      EXPECT_TRUE(result) << result.error().diagnostic();
      continue;
    }
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind(), *c.kind);
    EXPECT_EQ(result.error().diagnostic(), c.message);
    // The generation error carries its failed integer conversion as the source.
    if (c.message == kGeneration) {
      EXPECT_NE(result.error().source_as<IntConversionFailure>(), nullptr);
    }
  }
}

// A kept connection is taken again only while nothing has changed; every change in between is
// met by the full checks, which report it as they would on a new connection. That includes the
// changes that the kept connection itself makes without changing a row: its header fields, its
// journal mode and its schema.
TEST_F(ShardIdentityTest, KeptConnectionIsReverifiedAfterAnyChange) {
  // change runs between open_verified_shard and reverify_shard. It gets the kept shard so it can
  // act through the kept connection itself.
  struct Case {
    const char* name;
    std::function<void(VerifiedShard&)> change;
    std::uint64_t generation;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"another connection rewrites the metadata row",
       [this](VerifiedShard&) {
         platform::Connection other = testing::open_raw(shard_file(3));
         testing::run_sql(other, "UPDATE velkoro_shard_metadata SET shard_id = 2");
       },
       4, ErrorKind::DataCorruption, "shard metadata identifies physical shard 2, expected 3"},
      {"another connection raises the generation",
       [this](VerifiedShard&) {
         platform::Connection other = testing::open_raw(shard_file(3));
         testing::run_sql(other, "PRAGMA user_version = 5");
       },
       4, ErrorKind::FailedPrecondition, "shard 3 was written by a newer schema generation"},
      {"the kept connection rewrites the metadata row",
       [](VerifiedShard& kept) {
         testing::run_sql(kept.connection, "UPDATE velkoro_shard_metadata SET shard_id = 2");
       },
       4, ErrorKind::DataCorruption, "shard metadata identifies physical shard 2, expected 3"},
      {"another file takes the path",
       [this](VerifiedShard&) {
         // The new file is written elsewhere and renamed over the path, so the kept connection
         // still holds the replaced file. reverify_shard must notice that the path now names
         // another file, whose row says shard 2.
         const fs::path other = dir_.path() / "other.sqlite";
         write_shard(other, 2, layout_id_, ShardSpec{.user_version = 4});
         fs::rename(other, shard_file(3));
       },
       4, ErrorKind::DataCorruption, "shard metadata identifies physical shard 2, expected 3"},
      {"another generation is asked for", [](VerifiedShard&) {}, 5, ErrorKind::DataCorruption,
       "shard 3 schema generation does not match its catalog"},
      {"the kept connection raises the generation",
       [](VerifiedShard& kept) { testing::run_sql(kept.connection, "PRAGMA user_version = 9"); }, 4,
       ErrorKind::FailedPrecondition, "shard 3 was written by a newer schema generation"},
      {"the kept connection changes the application id",
       [](VerifiedShard& kept) { testing::run_sql(kept.connection, "PRAGMA application_id = 1"); }, 4,
       ErrorKind::FailedPrecondition, "shard 3 has foreign application identifier 0x00000001"},
      {"the kept connection leaves WAL",
       [](VerifiedShard& kept) { testing::run_sql(kept.connection, "PRAGMA journal_mode = DELETE"); }, 4,
       ErrorKind::FailedPrecondition,
       strformat("shard {} uses journal mode delete, expected WAL", platform::display_path(shard_file(3)))},
      {"the kept connection drops the metadata table",
       [](VerifiedShard& kept) { testing::run_sql(kept.connection, "DROP TABLE velkoro_shard_metadata"); }, 4,
       ErrorKind::DataCorruption, "shard metadata table has an incompatible schema"},
      {"the kept connection adds a column to the metadata table",
       [](VerifiedShard& kept) {
         testing::run_sql(kept.connection, "ALTER TABLE velkoro_shard_metadata ADD COLUMN extra INTEGER");
       },
       4, ErrorKind::DataCorruption, "shard metadata table has an incompatible schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new file at generation 4, and the file is removed at the end of the
    // case so the next write starts clean.
    write_shard(shard_file(3), 3, layout_id_, ShardSpec{.user_version = 4});
    auto kept = open_verified_shard(shard_file(3), 3, 4, ready_layout(layout_id_));
    ASSERT_TRUE(kept) << kept.error().diagnostic();
    c.change(*kept);
    // The expectation is a failure. Success would mean the mark did not move and the kept
    // connection was wrongly taken.
    auto again = reverify_shard(std::move(*kept), shard_file(3), 3, c.generation, ready_layout(layout_id_));
    EXPECT_FALSE(again) << "the kept connection was taken again";
    if (!again) {
      EXPECT_EQ(again.error().kind(), c.kind);
      EXPECT_EQ(again.error().diagnostic(), c.message);
    }
    // A new connection refuses the file with the same error.
    auto fresh = open_verified_shard(shard_file(3), 3, c.generation, ready_layout(layout_id_));
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().diagnostic(), c.message);
    fs::remove(shard_file(3));
  }
}

// Reads change neither data_version nor total_changes. So reads on the kept connection and on
// another one leave the mark equal, and reverify_shard hands back the same sqlite3 handle.
TEST_F(ShardIdentityTest, UnchangedKeptConnectionIsTakenAgain) {
  write_shard(shard_file(3), 3, layout_id_, ShardSpec{.user_version = 4});
  auto kept = open_verified_shard(shard_file(3), 3, 4, ready_layout(layout_id_));
  ASSERT_TRUE(kept) << kept.error().diagnostic();
  const sqlite3* handle = kept->connection.handle();
  // Reads in between, on the kept connection and on another one, change nothing.
  EXPECT_EQ(sql_int(kept->connection, "SELECT shard_id FROM velkoro_shard_metadata"), 3);
  platform::Connection reader = testing::open_raw(shard_file(3));
  EXPECT_EQ(sql_int(reader, "SELECT shard_id FROM velkoro_shard_metadata"), 3);
  auto again = reverify_shard(std::move(*kept), shard_file(3), 3, 4, ready_layout(layout_id_));
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_EQ(again->connection.handle(), handle);
  EXPECT_EQ(sql_int(again->connection, "PRAGMA foreign_keys"), 1);

  // The path checks of an open still run: the same file reached through a linked directory is
  // refused as a new connection would refuse it.
  const fs::path moved_directory = dir_.path() / "moved";
  fs::create_directory(moved_directory);
  write_shard(moved_directory / "0003.sqlite", 3, layout_id_, ShardSpec{.user_version = 4});
  auto in_directory = open_verified_shard(moved_directory / "0003.sqlite", 3, 4, ready_layout(layout_id_));
  ASSERT_TRUE(in_directory) << in_directory.error().diagnostic();
  const fs::path linked_directory = dir_.path() / "linked";
  fs::rename(moved_directory, linked_directory);
  fs::create_directory_symlink(linked_directory, moved_directory);
  auto linked = reverify_shard(std::move(*in_directory), moved_directory / "0003.sqlite", 3, 4,
                               ready_layout(layout_id_));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ErrorKind::FailedPrecondition) << linked.error().diagnostic();

  // A missing file is reported even with a connection kept.
  fs::remove(shard_file(3));
  auto gone = reverify_shard(std::move(*again), shard_file(3), 3, 4, ready_layout(layout_id_));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::DataCorruption);
}

}  // namespace
}  // namespace velkoro::storage
