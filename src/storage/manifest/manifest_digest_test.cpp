/*
 * Tests the manifest digest end to end on real fixture files. Each test builds a fresh manifest in
 * its own TempDir with build_manifest, which already stores a valid digest, then changes it and
 * checks what compute_manifest_digest, refresh_manifest_digest, check_manifest_digest_authority or
 * read_integrity_metadata report. Digests are compared through digest_of, and stream bytes through
 * to_hex. The checks cover the exact stream prefix, agreement with an external Python reference,
 * sensitivity to every digested value, version bounds, REAL refusal, the authority check, the
 * integrity-row decoding rules, and the state consistency rules.
 */
#include "storage/manifest/manifest_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "common/format.h"
#include "storage/manifest/manifest_fixture_test.h"
#include "storage/manifest/manifest_read.h"
#include "storage/manifest/manifest_schema.h"

namespace velkoro::storage {
namespace {

using namespace testing;

// Records a non-fatal failure with the error's diagnostic and returns a value-initialized digest,
// so the caller's comparison still runs while the test is already marked failed.
ManifestDigest digest_of(platform::Connection& connection, std::uint32_t version) {
  auto digest = compute_manifest_digest(connection, version);
  EXPECT_TRUE(digest) << digest.error().diagnostic();
  return digest ? *digest : ManifestDigest{};
}

// The stream of a version-12 manifest with shard count 4 begins with exactly these bytes.
TEST(ManifestDigest, StreamBeginsWithTheDocumentedBytes) {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  build_manifest(connection, 12, FixtureContent::Fresh, 4);
  // Digest version 5 is the one that schema 12 requires, so the stream below is the one a real
  // validation of this file would hash.
  auto stream = manifest_digest_stream(connection, 5);
  ASSERT_TRUE(stream) << stream.error().diagnostic();

  // The two lambdas append either the characters of a string or literal bytes to the expected
  // prefix, in the same order the stream emits them.
  Bytes expected;
  auto text = [&](std::string_view t) { expected.insert(expected.end(), t.begin(), t.end()); };
  auto bytes = [&](std::initializer_list<std::uint8_t> b) { expected.insert(expected.end(), b); };
  text("velkoro.manifest.semantic-root.v5");
  bytes({0x00});
  bytes({0x0E, 0, 0, 0, 0, 0, 0, 0});
  text("application_id");
  bytes({0x01, 0x4D, 0x4B, 0x4C, 0x56, 0, 0, 0, 0});
  bytes({0x0C, 0, 0, 0, 0, 0, 0, 0});
  text("user_version");
  bytes({0x01, 0x0C, 0, 0, 0, 0, 0, 0, 0});
  bytes({0x10});
  bytes({0x10, 0, 0, 0, 0, 0, 0, 0});
  text("velkoro_manifest");
  bytes({0x02, 0, 0, 0, 0, 0, 0, 0});
  bytes({0x09, 0, 0, 0, 0, 0, 0, 0});
  text("singleton");
  bytes({0x0B, 0, 0, 0, 0, 0, 0, 0});
  text("shard_count");
  bytes({0x11, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x04, 0, 0, 0, 0, 0, 0, 0});
  bytes({0x12});
  // The sum adds the pieces in push order, for example 34 for the 33-character header text plus
  // the byte after it, so a mistyped literal shows up as a size mismatch before the hex
  // comparison.
  EXPECT_EQ(expected.size(), 34u + 8 + 14 + 9 + 8 + 12 + 9 + 1 + 8 + 16 + 8 + 8 + 9 + 8 + 11 + 19 + 1);
  // Asserting the length first keeps the span below inside the stream's bytes.
  ASSERT_GE(stream->size(), expected.size());
  EXPECT_EQ(to_hex(std::span(stream->data(), expected.size())), to_hex(expected));
  // The expected prefix covers only the header and the first table, so the stream's final byte is
  // checked on its own.
  EXPECT_EQ(stream->back(), 0xFF);

  // A table without rows still contributes its start, name, columns and end, and the next
  // table follows at once.
  Bytes empty_ddl = {0x10, 27, 0, 0, 0, 0, 0, 0, 0};
  // The length bytes in this block match the name lengths: 27 for velkoro_generated_table_ddl, 19
  // for velkoro_hilo_leases, and each column name's size in the loop.
  auto append = [&](std::string_view t) { empty_ddl.insert(empty_ddl.end(), t.begin(), t.end()); };
  append("velkoro_generated_table_ddl");
  empty_ddl.insert(empty_ddl.end(), {17, 0, 0, 0, 0, 0, 0, 0});
  for (const ColumnSpec& column : generated_table_ddl_columns()) {
    empty_ddl.insert(empty_ddl.end(), {static_cast<std::uint8_t>(column.name.size()), 0, 0, 0, 0, 0, 0, 0});
    append(column.name);
  }
  // This closes the empty table and opens the next one directly. The search therefore matches only
  // if no row bytes were emitted between them, and it runs over the whole stream because the
  // offset depends on all earlier tables.
  empty_ddl.insert(empty_ddl.end(), {0x12, 0x10, 19, 0, 0, 0, 0, 0, 0, 0});
  append("velkoro_hilo_leases");
  EXPECT_NE(std::search(stream->begin(), stream->end(), empty_ddl.begin(), empty_ddl.end()), stream->end());
}

// The digest equals the one an independent implementation (Python's sqlite3 and the blake3
// package) computes over the same file, for every digest version.
TEST(ManifestDigest, MatchesIndependentReference) {
  // A nonzero status means python3 or the blake3 package is missing, and the test is skipped
  // rather than failed.
  if (std::system("python3 -c 'import blake3' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with the blake3 package is not available";
  }
  // One run of the reference over every fixture: starting the interpreter dominates its cost.
  TempDir dir;
  std::vector<std::string> expected;
  // Every fixture path and its digest version are appended as arguments, so the script prints one
  // hex digest per line in the same order that expected is filled.
  std::string command = strformat("python3 {}/tests/python/manifest_digest_reference.py", VELKORO_SOURCE_DIR);
  for (std::uint32_t schema_version : {7u, 8u, 9u, 10u, 11u, 12u}) {
    for (FixtureContent content : {FixtureContent::Fresh, FixtureContent::Rich}) {
      // expected.size() gives Fresh and Rich of one schema distinct files, for example
      // manifest-7-0.sqlite and manifest-7-1.sqlite.
      std::string path = dir.file(strformat("manifest-{}-{}.sqlite", schema_version, expected.size()));
      platform::Connection connection = open_test_manifest(path);
      build_manifest(connection, schema_version, content);
      // The dereference relies on schemas 7 to 12 all having a digest version, as the header's
      // mapping states.
      std::uint32_t digest_version = *digest_version_for_schema(schema_version);
      expected.push_back(to_hex(digest_of(connection, digest_version)));
      command += strformat(" '{}' {}", path, digest_version);
    }
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> reference;
  char buffer[128] = {};
  // A 32-byte digest is 64 hex characters plus a newline, which fits the 128-byte buffer, so each
  // fgets call yields one whole line.
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    reference.push_back(line);
  }
  // A failing script, for example an exception in the reference, gives a nonzero close status and
  // stops the test before the comparison.
  ASSERT_EQ(::pclose(pipe), 0);
  // Comparing the vectors checks the count and order of the digests as well as each value.
  EXPECT_EQ(reference, expected);
}

// Changing any digested value changes the digest; changing only the stored digest does not.
TEST(ManifestDigest, CoversEveryDigestedValue) {
  const char* mutations[] = {
      "UPDATE velkoro_virtual_buckets SET physical_shard_id = 3 WHERE bucket_id = 0",
      "UPDATE velkoro_tables SET table_name = 'users2' WHERE table_id = 1",
      "UPDATE velkoro_integrity SET database_state = 4",
      "UPDATE velkoro_integrity SET target_schema_digest = zeroblob(32)",
      "UPDATE velkoro_shard_layout SET layout_id = zeroblob(16)",
      "UPDATE velkoro_hilo_leases SET fence_token = 4",
      "UPDATE velkoro_generated_table_ddl SET table_id = NULL",
      "UPDATE velkoro_allocation_owners SET owner_state = 2 WHERE owner_slot = 0",
      "INSERT INTO velkoro_metadata VALUES (12)",
      "PRAGMA user_version = 11",
      "PRAGMA application_id = 7",
  };
  // Every mutation starts from a newly built Rich manifest, so each digest change is measured
  // against unmodified content and not against earlier mutations.
  for (const char* mutation : mutations) {
    SCOPED_TRACE(mutation);
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    build_manifest(connection, 12, FixtureContent::Rich);
    ManifestDigest before = digest_of(connection, 5);
    // Foreign keys and CHECK constraints are disabled so that mutations the schema would refuse,
    // such as a NULL table_id or a changed layout_id, still reach the stored rows.
    exec_sql(connection, "PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON");
    exec_sql(connection, mutation);
    EXPECT_NE(digest_of(connection, 5), before);
  }

  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  build_manifest(connection, 12, FixtureContent::Rich);
  ManifestDigest before = digest_of(connection, 5);
  // Zeroing the stored digest leaves the computed digest unchanged, which shows that the
  // manifest_digest column is not part of the hashed stream.
  exec_sql(connection, "UPDATE velkoro_integrity SET manifest_digest = zeroblob(32)");
  EXPECT_EQ(digest_of(connection, 5), before);
  // Refreshing twice writes the same value, the digest of the content.
  ASSERT_TRUE(refresh_manifest_digest(connection));
  ASSERT_TRUE(refresh_manifest_digest(connection));
  EXPECT_EQ(testing::query_int(connection, strformat("SELECT manifest_digest = X'{}' FROM velkoro_integrity",
                                                     to_hex(before))),
            1);
}

TEST(ManifestDigest, VersionBounds) {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  build_manifest(connection, 12, FixtureContent::Fresh);
  // Version 0 is reported as corruption, while version 6, above kMaxManifestDigestVersion, is
  // reported as an unmet precondition of this build.
  auto zero = compute_manifest_digest(connection, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(zero.error().diagnostic(), "manifest checksum version must be positive");
  auto six = compute_manifest_digest(connection, 6);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(six.error().diagnostic(), "manifest checksum version 6 is newer than this Velkoro build supports");

  // A digest version above what the schema holds names a missing table: it fails at prepare.
  TempDir older;
  platform::Connection v9 = open_test_manifest(older.file("manifest.sqlite"));
  build_manifest(v9, 9, FixtureContent::Fresh);
  // A schema-9 file lacks the tables that version 5 reads, so preparing the statement fails, and
  // that failure is reported as corruption.
  auto missing = compute_manifest_digest(v9, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(missing.error().diagnostic(), "failed to prepare manifest semantic checksum");
}

TEST(ManifestDigest, RealValuesAreRefused) {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  // SELECT 1.5 yields a REAL in column 0. Stepping once positions the statement on that row before
  // feed_checksum_value reads it.
  auto statement = platform::Statement::prepare(connection, "SELECT 1.5");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->step());
  platform::Blake3Hasher hasher;
  auto fed = feed_checksum_value(hasher, *statement, 0);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().diagnostic(), "manifest semantic checksum encountered an unsupported value type");
}

// One tampering scenario: the fixture schema version, the SQL that damages it, the digest version
// the caller requires, and the error kind and diagnostic expected back.
struct AuthorityCase {
  const char* name;
  std::uint32_t schema_version;
  std::string tampering;  // applied without refreshing the digest
  std::uint32_t required;
  ErrorKind kind;
  const char* message;
};

TEST(ManifestDigest, AuthorityCheck) {
  const AuthorityCase cases[] = {
      {"stale digest", 12, "UPDATE velkoro_tables SET table_name = 'people' WHERE table_id = 3", 5,
       ErrorKind::DataCorruption, "manifest semantic checksum does not match its authoritative contents"},
      {"version claims 5 at schema 9", 9, "UPDATE velkoro_integrity SET manifest_digest_version = 5", 2,
       ErrorKind::DataCorruption, "manifest checksum version does not match its schema version"},
      {"version 0", 12, "UPDATE velkoro_integrity SET manifest_digest_version = 0", 5, ErrorKind::DataCorruption,
       "manifest checksum version must be positive"},
      {"version 6", 12, "UPDATE velkoro_integrity SET manifest_digest_version = 6", 5,
       ErrorKind::FailedPrecondition, "manifest checksum version is newer than this Velkoro build supports"},
      {"31-byte digest", 12, "UPDATE velkoro_integrity SET manifest_digest = zeroblob(31)", 5,
       ErrorKind::DataCorruption, "manifest semantic checksum is not exactly 32 bytes"},
      {"33-byte digest", 12, "UPDATE velkoro_integrity SET manifest_digest = zeroblob(33)", 5,
       ErrorKind::DataCorruption, "manifest semantic checksum is not exactly 32 bytes"},
      {"second row", 12,
       "INSERT INTO velkoro_integrity SELECT 2, manifest_digest_version, manifest_digest, schema_digest_version, "
       "database_state, committed_schema_digest, target_schema_digest FROM velkoro_integrity",
       5, ErrorKind::DataCorruption, "manifest integrity metadata must contain exactly its singleton row"},
  };
  for (const AuthorityCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    build_manifest(connection, c.schema_version, FixtureContent::Rich);
    // The untouched fixture must pass first, so any failure afterwards comes from the tampering
    // alone.
    ASSERT_TRUE(check_manifest_digest_authority(connection, c.required));
    // Unlike tamper(), exec_sql does not refresh the digest, and ignoring CHECK constraints lets
    // out-of-range versions and wrongly sized blobs be stored.
    exec_sql(connection, "PRAGMA ignore_check_constraints = ON");
    exec_sql(connection, c.tampering);
    auto result = check_manifest_digest_authority(connection, c.required);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().diagnostic(), c.message);
    // Full validation refuses the manifest the same way.
    auto inspection = inspect_manifest(connection, 4, fixture_descriptor());
    ASSERT_FALSE(inspection);
    EXPECT_EQ(inspection.error().diagnostic(), c.message);
  }
}

TEST(ManifestDigest, RefreshOnlyVersionedManifests) {
  // Schemas 2, 5 and 6 have no digest, so refresh_manifest_digest_if_versioned succeeds without
  // writing anything.
  for (std::uint32_t version : {2u, 5u, 6u}) {
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    build_manifest(connection, version, FixtureContent::Rich);
    EXPECT_TRUE(refresh_manifest_digest_if_versioned(connection)) << version;
  }
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  build_manifest(connection, 12, FixtureContent::Rich);
  // With a changed application id the manifest no longer counts as versioned, so the refresh
  // leaves the zeroed digest in place, as the next check confirms.
  exec_sql(connection, "UPDATE velkoro_integrity SET manifest_digest = zeroblob(32); PRAGMA application_id = 5");
  ASSERT_TRUE(refresh_manifest_digest_if_versioned(connection));
  EXPECT_EQ(testing::query_int(connection, "SELECT manifest_digest = zeroblob(32) FROM velkoro_integrity"), 1);
  // Setting the application id back to the value the versioned check accepts makes the refresh
  // run, which overwrites the zeroed digest.
  exec_sql(connection, "PRAGMA application_id = 1447840589");
  ASSERT_TRUE(refresh_manifest_digest_if_versioned(connection));
  EXPECT_EQ(testing::query_int(connection, "SELECT manifest_digest = zeroblob(32) FROM velkoro_integrity"), 0);

  // Without the integrity row there is no stored version to read, so refresh_manifest_digest fails
  // at its first step.
  exec_sql(connection, "DELETE FROM velkoro_integrity");
  auto missing = refresh_manifest_digest(connection);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().diagnostic(), "failed to read manifest checksum version");
}

// The integrity state against the layout state and the active migration.
TEST(ManifestDigest, IntegrityStateConsistency) {
  // The fields are: the stored database_state code (1 to 4), whether each schema digest is
  // present, the layout state code (3 = Ready), whether an active migration row is passed, and
  // whether the combination should be accepted.
  struct Case {
    const char* name;
    int state;
    bool committed;
    bool target;
    std::int64_t layout;
    bool migration;
    bool consistent;
  };
  // Read across, the rows expect that Ready needs layout 3 and no migration, Migrating needs a
  // migration, a target and layout 3, Unverified refuses a migration, and Degraded accepts a
  // target exactly when a migration is present.
  const Case cases[] = {
      {"unverified, committed, no target", 1, true, false, 1, false, true},
      {"unverified, nothing", 1, false, false, 2, false, true},
      {"unverified with migration", 1, true, false, 3, true, false},
      {"ready", 2, true, false, 3, false, true},
      {"ready while layout creating", 2, true, false, 1, false, false},
      {"ready with migration", 2, true, false, 3, true, false},
      {"migrating", 3, true, true, 3, true, true},
      {"migrating without migration row", 3, true, true, 3, false, false},
      {"migrating while layout adopting", 3, true, true, 2, true, false},
      {"degraded, nothing", 4, false, false, 1, false, true},
      {"degraded with target, no migration", 4, true, true, 3, false, false},
      {"degraded with migration", 4, true, true, 3, true, true},
      {"degraded with migration, no target", 4, true, false, 3, true, false},
  };
  // Only target_generation is set; the consistency check is given the row only to know whether a
  // migration is active.
  SchemaMigrationRow active;
  active.target_generation = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    build_manifest(connection, 12, FixtureContent::Rich);
    // tamper refreshes the digest afterwards, so a rejection can come only from the state rules
    // and never from a stale digest.
    tamper(connection, strformat("UPDATE velkoro_integrity SET database_state = {}, committed_schema_digest = {}, "
                                 "target_schema_digest = {}",
                                 c.state, c.committed ? "zeroblob(32)" : "NULL", c.target ? "zeroblob(32)" : "NULL"));
    auto result = read_integrity_metadata(connection, c.layout,
                                          c.migration ? std::optional(active) : std::nullopt, 5);
    if (c.consistent) {
      ASSERT_TRUE(result) << result.error().diagnostic();
      EXPECT_EQ(static_cast<int>(result->database_state), c.state);
      EXPECT_EQ(result->committed_schema_digest.has_value(), c.committed);
      EXPECT_EQ(result->target_schema_digest.has_value(), c.target);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().diagnostic(), "manifest integrity state is inconsistent with durable database metadata");
    }
  }
}

TEST(ManifestDigest, IntegrityRowValues) {
  struct Case {
    std::string tampering;
    ErrorKind kind;
    const char* message;
  };
  // The Degraded state in the fourth case pairs a target with no migration, which the consistency
  // test rejects, yet the expected error is the size error, so blob sizes are checked before state
  // consistency.
  const Case cases[] = {
      {"UPDATE velkoro_integrity SET schema_digest_version = 0", ErrorKind::DataCorruption,
       "application-schema checksum version must be positive"},
      {"UPDATE velkoro_integrity SET schema_digest_version = 2", ErrorKind::FailedPrecondition,
       "application-schema checksum version is newer than this Velkoro build supports"},
      {"UPDATE velkoro_integrity SET committed_schema_digest = zeroblob(31)", ErrorKind::DataCorruption,
       "committed application-schema checksum is not exactly 32 bytes"},
      {"UPDATE velkoro_integrity SET database_state = 4, target_schema_digest = zeroblob(33)",
       ErrorKind::DataCorruption, "target application-schema checksum is not exactly 32 bytes"},
      {"UPDATE velkoro_integrity SET database_state = 5", ErrorKind::DataCorruption,
       "manifest contains an unsupported database integrity state"},
      {"UPDATE velkoro_integrity SET manifest_digest_version = 4", ErrorKind::DataCorruption,
       "manifest checksum version does not match its schema version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tampering);
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    build_manifest(connection, 12, FixtureContent::Rich);
    tamper(connection, c.tampering);
    // Layout 3 with no migration and version 5 is the combination the unmodified Rich fixture
    // passes, so each failure below comes from its tampering.
    auto result = read_integrity_metadata(connection, 3, std::nullopt, 5);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().diagnostic(), c.message);
  }

  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  build_manifest(connection, 12, FixtureContent::Rich);
  auto metadata = read_integrity_metadata(connection, 3, std::nullopt, 5);
  ASSERT_TRUE(metadata) << metadata.error().diagnostic();
  EXPECT_EQ(metadata->manifest_digest_version, 5u);
  EXPECT_EQ(metadata->database_state, DatabaseState::Ready);
  // The decoded digest equals the recomputed one, so the stored bytes are returned unaltered.
  EXPECT_EQ(metadata->manifest_digest, digest_of(connection, 5));
  // After the call the connection is back in autocommit mode, so the snapshot read leaves no
  // transaction open.
  EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);
}

}  // namespace
}  // namespace velkoro::storage
