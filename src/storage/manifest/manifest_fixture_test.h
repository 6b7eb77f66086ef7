// Test fixtures for the manifest store: real manifest files of every schema version 1 to 12,
// built in a temporary directory from the exact CREATE statements and filled with valid
// content, plus helpers to tamper with them. Kept apart from the production upgrade code so
// that tests do not validate the upgrade chain against itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "platform/sqlite/sqlite.h"
#include "platform/testing/scratch_database_test.h"
#include "storage/manifest/manifest_structure.h"

namespace velkoro::storage::testing {

// A fresh temporary directory (memory-backed when the host offers one), removed with its
// contents when the object dies.
class TempDir : public platform::testing::ScratchDir {
 public:
  TempDir();
};

// Lower-case hex of bytes (for blob literals and messages in tests).
std::string to_hex(std::span<const std::uint8_t> bytes);

// Opens (creating) a manifest file through the manifest connection set-up (create, prepare,
// WAL): foreign keys on, synchronous FULL, cell_size_check on, WAL, busy timeout 5 s. Aborts
// the test on failure.
platform::Connection open_test_manifest(const std::string& path);

// Runs `sql` (one or more statements); a failure fails the current test with SQLite's message.
void exec_sql(platform::Connection& connection, std::string_view sql);

// The first column of the first row of `sql` as an integer (test helper).
std::int64_t query_int(platform::Connection& connection, std::string_view sql);

// What the fixture holds beyond the bare structure.
enum class FixtureContent {
  // A fresh manifest: no tables, no migrations, database state Unverified, layout Creating.
  Fresh,
  // Catalog tables (a native_range_v1 table, a hilo_v1 table from version 11, a global table), a
  // committed migration, a Ready layout and database, a used hi/lo lease and a completed DDL
  // bridge (version 12), as far as the version holds them.
  Rich,
};

inline constexpr std::uint16_t kFixtureShards = 4;

// Builds a manifest of `version` (1 to 12) in the empty database behind `connection`, inside one
// transaction, and stores its digest (version 7 and later).
void build_manifest(platform::Connection& connection, std::uint32_t version, FixtureContent content,
                    std::uint16_t shard_count = kFixtureShards);

// Runs `sql` with CHECK constraints and foreign keys ignored, then refreshes the stored digest
// when the manifest has one: content that only the readers refuse, with a valid digest.
void tamper(platform::Connection& connection, std::string_view sql);

// The committed schema digest the Rich fixture records.
Bytes fixture_committed_schema_digest();

// A descriptor whose validators run the version's readers in the validators' order (a test
// stand-in for the production validators), for inspect_manifest.
ManifestVersionDescriptor fixture_descriptor(std::uint32_t current = kCurrentManifestVersion);

// Validates a manifest of `version` with the readers, in the production order.
Result<ValidatedManifest> validate_fixture(platform::Connection& connection, std::uint16_t requested,
                                           const std::vector<ManifestObject>& objects, std::uint32_t version);

}  // namespace velkoro::storage::testing
