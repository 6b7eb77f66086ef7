/*
 * Checks compute_application_schema_fingerprint against an oracle that builds the expected byte
 * stream on its own and hashes it with platform::blake3. Each test creates shards through
 * FingerprintTest::shard_with, runs SQL on them, and compares either digests or error kinds and
 * exact diagnostics. The tests cover the empty shard and the generation bound, row order and the
 * exclusion of SQLite's own objects, independence from creation order, the canonical metadata
 * table, reserved names, uncommitted schema changes and a locked shard.
 */
#include "storage/shard/fingerprint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/blake3.h"
#include "storage/shard/shard_fixture_test.h"

namespace velkoro::storage {
namespace {

namespace fs = std::filesystem;
using testing::open_raw;
using testing::run_sql;
using testing::ShardSpec;
using testing::ShardTempDir;
using testing::test_layout_id;
using testing::write_shard;

// The fingerprint stream built byte by byte from its description, as an oracle independent of
// the code under test.
class Stream {
 public:
  // The header is the 35-byte domain text, a zero byte, format version 1 in 4 little-endian bytes
  // and the generation in 8. That is 35 + 1 + 4 + 8 = 48 bytes, and the end marker added by finish
  // makes 49.
  explicit Stream(std::uint64_t generation) {
    bytes_ = "velkoro.shard.application-schema.v1";
    bytes_.push_back('\0');
    append_le(1, 4);
    append_le(generation, 8);
  }
  // Each text is an 8-byte length followed by its bytes. For example, row("table", "t", "t",
  // "CREATE TABLE t (x)") adds 1 + 13 + 9 + 9 + 1 + 26 = 59 bytes. A NULL sql adds only the 0x00
  // flag and no text.
  Stream& row(std::string_view type, std::string_view name, std::string_view table, std::optional<std::string_view> sql) {
    bytes_.push_back('\x01');
    for (std::string_view text : {type, name, table}) text_field(text);
    if (sql) {
      bytes_.push_back('\x01');
      text_field(*sql);
    } else {
      bytes_.push_back('\x00');
    }
    return *this;
  }
  // The end marker is appended to a copy, so rows can still be added after finish or digest.
  std::string finish() const { return bytes_ + std::string(1, '\0'); }
  ApplicationSchemaFingerprint digest() const { return platform::blake3(finish()); }

 private:
  // Byte i holds bits 8i to 8i+7, least significant first. A generation of 1 at width 8 gives 01
  // followed by seven 00 bytes.
  void append_le(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  void text_field(std::string_view text) {
    append_le(text.size(), 8);
    bytes_.append(text);
  }
  std::string bytes_;
};

class FingerprintTest : public ::testing::Test {
 protected:
  // A stamped shard at `path` with `sql` run on it afterwards.
  platform::Connection shard_with(const std::string& name, std::string_view sql = {}, const ShardSpec& spec = {}) {
    fs::path path = dir_.path() / name;
    write_shard(path, 0, test_layout_id(), spec);
    platform::Connection connection = open_raw(path);
    // The SQL runs on the connection that is returned, so later fingerprints see its objects. An
    // empty string leaves the stamped shard as written.
    if (!sql.empty()) run_sql(connection, sql);
    return connection;
  }
  // Uses generation 0 and requires both the DataCorruption kind and the exact diagnostic, so a
  // failure for another reason does not pass.
  static void expect_reserved_object(platform::Connection& connection) {
    auto result = compute_application_schema_fingerprint(connection, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::DataCorruption);
    EXPECT_EQ(result.error().diagnostic(), "shard application schema contains an unexpected reserved object");
  }
  ShardTempDir dir_;
};

TEST_F(FingerprintTest, EmptyShardHashesTheFortyNineByteStream) {
  platform::Connection shard = shard_with("a.sqlite");
  // Pins the oracle's header layout to the 49-byte figure before any digest is compared.
  ASSERT_EQ(Stream(0).finish().size(), 49u);
  auto at_zero = compute_application_schema_fingerprint(shard, 0);
  ASSERT_TRUE(at_zero) << at_zero.error().diagnostic();
  EXPECT_EQ(*at_zero, Stream(0).digest());
  auto at_one = compute_application_schema_fingerprint(shard, 1);
  ASSERT_TRUE(at_one);
  EXPECT_EQ(*at_one, Stream(1).digest());
  EXPECT_NE(*at_zero, *at_one);

  // 2147483647 is 2^31 - 1, the largest generation accepted. 2147483648 is refused before any
  // schema row is read.
  auto highest = compute_application_schema_fingerprint(shard, 2147483647);
  ASSERT_TRUE(highest);
  EXPECT_EQ(*highest, Stream(2147483647).digest());
  auto beyond = compute_application_schema_fingerprint(shard, 2147483648);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(beyond.error().diagnostic(), "catalog schema generation does not fit SQLite user_version");
}

TEST_F(FingerprintTest, RowsAreHashedInTypeNameTableOrderLeavingSqliteObjectsOut) {
  // AUTOINCREMENT adds sqlite_sequence, UNIQUE adds an automatic index, and ANALYZE adds
  // statistics tables. None of these appear in the expected stream. The view name begins with the
  // reserved word but is still hashed.
  platform::Connection shard = shard_with(
      "a.sqlite",
      "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT UNIQUE);"
      "CREATE INDEX users_email ON users (email);"
      "CREATE VIEW velkorox AS SELECT id FROM users;"
      "CREATE TABLE Accounts (id INTEGER PRIMARY KEY);"
      "CREATE TABLE stats_source (x); ANALYZE;");
  Stream expected(3);
  // Binary order: "index" < "table" < "view"; "Accounts" < "stats_source" < "users".
  expected.row("index", "users_email", "users", "CREATE INDEX users_email ON users (email)")
      .row("table", "Accounts", "Accounts", "CREATE TABLE Accounts (id INTEGER PRIMARY KEY)")
      .row("table", "stats_source", "stats_source", "CREATE TABLE stats_source (x)")
      .row("table", "users", "users", "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT UNIQUE)")
      .row("view", "velkorox", "velkorox", "CREATE VIEW velkorox AS SELECT id FROM users");
  auto fingerprint = compute_application_schema_fingerprint(shard, 3);
  ASSERT_TRUE(fingerprint) << fingerprint.error().diagnostic();
  EXPECT_EQ(*fingerprint, expected.digest());
}

// The same four objects are created in different orders, and the two digests at generation 7 must
// match. Adding one table to the second shard must then change its digest.
TEST_F(FingerprintTest, CreationOrderDoesNotMatter) {
  platform::Connection first = shard_with("a.sqlite",
                                          "CREATE TABLE a (x); CREATE TABLE b (y); CREATE INDEX b_y ON b (y);"
                                          "CREATE VIEW v AS SELECT x FROM a;");
  platform::Connection second = shard_with("b.sqlite",
                                           "CREATE VIEW v AS SELECT x FROM a; CREATE TABLE b (y);"
                                           "CREATE INDEX b_y ON b (y); CREATE TABLE a (x);");
  auto one = compute_application_schema_fingerprint(first, 7);
  auto two = compute_application_schema_fingerprint(second, 7);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  run_sql(second, "CREATE TABLE c (z)");
  EXPECT_NE(*compute_application_schema_fingerprint(second, 7), *one);
}

TEST_F(FingerprintTest, MetadataTableIsLeftOutOnlyInItsCanonicalForm) {
  const std::string canonical(kShardMetadataCreateSql);
  std::string reflowed = canonical;
  for (char& c : reflowed) {
    if (c == '\n') c = ' ';
  }
  // Turning newlines into spaces still counts as the canonical form, so the metadata table is left
  // out and the digest equals the empty stream.
  platform::Connection reformatted = shard_with("reflowed.sqlite", {}, ShardSpec{.create_sql = reflowed});
  auto fingerprint = compute_application_schema_fingerprint(reformatted, 0);
  ASSERT_TRUE(fingerprint) << fingerprint.error().diagnostic();
  EXPECT_EQ(*fingerprint, Stream(0).digest());

  struct Case {
    std::string label;
    std::string create_sql;
  };
  std::string lower_strict = canonical;
  // Only the last STRICT is lower-cased.
  lower_strict.replace(lower_strict.rfind("STRICT"), 6, "strict");
  std::string extra_column = canonical;
  // An extra column is inserted just before the closing parenthesis.
  extra_column.replace(extra_column.rfind("\n)"), 2, ",\n    extra INTEGER\n)");
  std::string padded = canonical;  // whitespace-equal, but longer than the 4096-byte bound
  // 4100 spaces are inserted after the first parenthesis. The text stays equal up to whitespace
  // but its length goes past the bound.
  padded.insert(padded.find('(') + 1, std::string(4100, ' '));
  const std::vector<Case> cases = {
      {"STRICT in lower case", lower_strict},
      {"extra column", extra_column},
      {"over 4096 bytes", padded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::Connection shard = shard_with(c.label + ".sqlite", {}, ShardSpec{.create_sql = c.create_sql});
    expect_reserved_object(shard);
  }
}

TEST_F(FingerprintTest, ReservedNamesFailWhateverTheCase) {
  // The first object has a non-reserved name (meta_idx) but a reserved tbl_name, which is enough
  // to fail. The others vary the case and suffix of the reserved name.
  const std::vector<std::string> objects = {
      "CREATE INDEX meta_idx ON velkoro_shard_metadata (shard_id)",
      "CREATE TABLE VELKORO (x)",
      "CREATE TABLE Velkoro_Extra (x)",
      "CREATE TABLE velkoro_ (x)",
      "CREATE TRIGGER velkoro_t AFTER INSERT ON velkoro_shard_metadata BEGIN SELECT 1; END",
  };
  for (std::size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(objects[i]);
    platform::Connection shard = shard_with("r" + std::to_string(i) + ".sqlite", objects[i]);
    expect_reserved_object(shard);
  }
}

TEST_F(FingerprintTest, UncommittedSchemaOfTheOpenTransactionIsSeen) {
  platform::Connection shard = shard_with("a.sqlite");
  // BEGIN IMMEDIATE leaves the transaction open, so table t exists only on this connection when
  // the fingerprint is computed. After ROLLBACK the digest returns to that of the empty stream.
  run_sql(shard, "BEGIN IMMEDIATE; CREATE TABLE t (x)");
  auto inside = compute_application_schema_fingerprint(shard, 0);
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, Stream(0).row("table", "t", "t", "CREATE TABLE t (x)").digest());
  run_sql(shard, "ROLLBACK");
  EXPECT_EQ(*compute_application_schema_fingerprint(shard, 0), Stream(0).digest());
}

TEST_F(FingerprintTest, LockedShardKeepsBusy) {
  fs::path path = dir_.path() / "locked.sqlite";
  // With WAL off and exclusive locking mode, the holder keeps its lock while the write stays
  // uncommitted. The reader fails with Busy, and the diagnostic shows the failure happened while
  // preparing the statement, not while stepping it.
  write_shard(path, 0, test_layout_id(), ShardSpec{.wal = false});
  platform::Connection holder = open_raw(path);
  run_sql(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE held (x)");
  platform::Connection reader = open_raw(path);
  auto result = compute_application_schema_fingerprint(reader, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(result.error().diagnostic(), "failed to inspect shard application schema");
}

}  // namespace
}  // namespace velkoro::storage
