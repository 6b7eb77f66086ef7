// Test support for the migration and registration tests: shard files built by hand in a scratch
// data directory (WAL, the VLKH application id, a user_version, the metadata table and row, and
// an application schema), and whole-file pictures for byte-for-byte comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sqlite3.h>

#include "common/format.h"
#include "core/catalog_snapshot.h"
#include "platform/sqlite/sqlite.h"
#include "platform/testing/scratch_database_test.h"
#include "storage/coordination/root_coordination.h"
#include "storage/coordination/storage_root.h"
#include "storage/manifest/manifest_fixture_test.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/shard/fingerprint.h"
#include "storage/shard/shard_connection.h"
#include "storage/shard/shard_directory.h"
#include "storage/shard/shard_identity.h"

namespace velkoro::storage::testing {

// A Ready layout with a fixed id.
inline ShardLayout test_layout() {
  ShardLayout layout;
  for (std::size_t i = 0; i < layout.layout_id.size(); ++i) layout.layout_id[i] = static_cast<std::uint8_t>(0xA0 + i);
  layout.layout_state = ShardLayoutState::Ready;
  return layout;
}

inline platform::Connection open_test_file(const std::filesystem::path& path) {
  auto opened = platform::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(opened) << opened.error().text();
  (void)sqlite3_busy_timeout(opened->handle(), 5000);
  return std::move(*opened);
}

inline void exec_test_sql(platform::Connection& connection, std::string_view sql) {
  auto done = connection.exec(sql);
  ASSERT_TRUE(done) << done.error().text() << " in " << sql;
}

inline std::int64_t query_test_int(platform::Connection& connection, std::string_view sql) {
  auto statement = platform::Statement::prepare(connection, sql);
  EXPECT_TRUE(statement) << statement.error().text();
  if (!statement) return -1;
  auto value = platform::query_integer_value(*statement);
  EXPECT_TRUE(value) << value.error().text();
  return value ? *value : -1;
}

// Writes a shard file with the full identity at `generation` and then runs `schema_sql` (the
// application schema, may be empty).
inline void write_test_shard(const std::filesystem::path& path, ShardId shard, std::int64_t generation,
                             const ShardLayout& layout, std::string_view schema_sql = "") {
  platform::Connection c = open_test_file(path);
  exec_test_sql(c, "PRAGMA journal_mode=WAL");
  exec_test_sql(c, strformat("PRAGMA application_id = {}", static_cast<std::int64_t>(layout.shard_application_id)));
  exec_test_sql(c, strformat("PRAGMA user_version = {}", generation));
  exec_test_sql(c, kShardMetadataCreateSql);
  auto insert = platform::Statement::prepare(c, "INSERT INTO velkoro_shard_metadata VALUES (1, ?1, ?2)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind_blob(1, layout.layout_id));
  ASSERT_TRUE(insert->bind_int64(2, shard));
  ASSERT_TRUE(insert->step());
  if (!schema_sql.empty()) exec_test_sql(c, schema_sql);
}

// The bytes of the database file after its WAL was checkpointed into it and truncated, so that
// two pictures of one shard are equal exactly when its content is.
inline std::string shard_picture(const std::filesystem::path& path) {
  {
    platform::Connection c = open_test_file(path);
    exec_test_sql(c, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A migration statement that runs for seconds yet writes little: its first rows outgrow the page
// cache and spill into the shard's WAL (where wal_file_size shows it running), then it only
// counts. An interruption that fails to stop it costs a few megabytes and a few seconds.
inline constexpr const char* kLongMigrationSql =
    "CREATE TABLE big AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
    "WHERE i < 20000000) SELECT i, zeroblob(1000) AS pad FROM n WHERE i <= 10000";

// The size of the WAL file beside the shard file `path`; 0 while there is none.
inline std::uintmax_t wal_file_size(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path.string() + "-wal", error);
  return error ? 0 : size;
}

// A scratch data directory with a "shards" directory of `count` shards, all at `generation`.
class TestShardSet {
 public:
  TestShardSet(std::uint16_t count, std::int64_t generation, std::string_view schema_sql = "",
               ShardLayout layout = test_layout())
      : layout_(layout), count_(count) {
    std::filesystem::create_directory(shards_directory());
    for (ShardId s = 0; s < count; ++s) write_test_shard(path(s), s, generation, layout_, schema_sql);
  }
  const std::filesystem::path& data_directory() const { return dir_.path(); }
  std::filesystem::path shards_directory() const { return shards_directory_path(dir_.path()); }
  std::filesystem::path path(ShardId shard) const { return shard_path(dir_.path(), shard); }
  const ShardLayout& layout() const { return layout_; }
  std::uint16_t count() const { return count_; }

  // Runs `sql` directly on one shard (no authorizer, no identity checks).
  void exec(ShardId shard, std::string_view sql) {
    platform::Connection c = open_test_file(path(shard));
    exec_test_sql(c, sql);
  }
  std::int64_t query(ShardId shard, std::string_view sql) {
    platform::Connection c = open_test_file(path(shard));
    return query_test_int(c, sql);
  }
  std::int64_t user_version(ShardId shard) { return query(shard, "PRAGMA user_version"); }

 private:
  TempDir dir_;  // memory-backed when the host offers one: the shards sync on every commit
  ShardLayout layout_;
  std::uint16_t count_;
};

// The fingerprint of one shard file at `generation`, read on a connection of its own.
inline ApplicationSchemaFingerprint test_fingerprint(const std::filesystem::path& path, std::uint64_t generation) {
  auto connection = open_shard_connection(path);
  EXPECT_TRUE(connection) << connection.error().diagnostic();
  if (!connection) return {};
  auto fingerprint = compute_application_schema_fingerprint(*connection, generation);
  EXPECT_TRUE(fingerprint) << fingerprint.error().diagnostic();
  return fingerprint ? *fingerprint : ApplicationSchemaFingerprint{};
}

// A storage root over `set` as an opened database would hold it: the catalog at `generation`
// with the set's shard count, registered as the live catalog of the directory; an
// allocation-owner map giving shard s the slot `active_slots[s]` (none when empty); and a root
// coordination that trusts `trusted`, or shard 0's fingerprint at `generation`.
inline StorageRoot make_test_root(const TestShardSet& set, std::uint64_t generation,
                                  const std::vector<std::uint16_t>& active_slots = {},
                                  std::optional<ApplicationSchemaFingerprint> trusted = std::nullopt) {
  core::CatalogSnapshot snapshot;
  snapshot.routing.shard_count = set.count();
  snapshot.catalog.schema_generation.store(generation);
  if (!active_slots.empty()) {
    std::vector<core::AllocationOwner> owners;
    for (std::size_t s = 0; s < active_slots.size(); ++s) {
      owners.push_back(core::AllocationOwner{active_slots[s], static_cast<std::uint16_t>(s), core::OwnerState::Active});
    }
    auto map = core::validate_allocation_owner_map(set.count(), std::move(owners));
    EXPECT_TRUE(map) << map.error().diagnostic();
    if (map) snapshot.allocation_owners = std::move(*map);
  }
  auto coordination = acquire_root_coordination(set.data_directory());
  EXPECT_TRUE(coordination) << coordination.error().diagnostic();
  auto published = publish_trusted_fingerprints(
      **coordination, trusted ? *trusted : test_fingerprint(set.path(0), generation), std::nullopt);
  EXPECT_TRUE(published) << published.error().diagnostic();
  auto live = publish_committed_catalog(**coordination, std::move(snapshot));
  EXPECT_TRUE(live) << live.error().diagnostic();
  return StorageRoot{set.layout(), set.data_directory(), *live, *coordination};
}

}  // namespace velkoro::storage::testing
