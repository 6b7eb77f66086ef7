// A test helper that puts a table into the catalog of a database this system created. Such a
// database starts with no tables in its catalog; tables enter it only through a generated-table
// DDL bridge or a table-provisioning journal that an open completes. retain_generated_table
// writes a Retained bridge into the manifest of a closed database whose shards already hold the
// table (its DDL run by migrate, so that migration is committed); the next open moves the bridge
// through provisioning to Completed and the table is in the catalog, sharded on its generated
// native_range_v1 column.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "common/format.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_bridge.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_journal.h"
#include "storage/manifest/manifest_journal_transitions.h"
#include "storage/manifest/manifest_state.h"
#include "storage/shard/fingerprint.h"
#include "storage/shard/shard_directory.h"

namespace velkoro::embedded::testing {

namespace catalog_fixture_detail {

inline platform::Connection open_file(const std::filesystem::path& path) {
  auto connection = platform::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(connection) << "cannot open " << path;
  if (!connection) std::abort();
  EXPECT_TRUE(connection->exec("PRAGMA busy_timeout = 5000"));
  return std::move(*connection);
}

// Runs `body` (returning a Result) inside BEGIN IMMEDIATE ... COMMIT; a failure rolls back.
template <class Body>
auto in_transaction(platform::Connection& connection, Body body) -> decltype(body()) {
  EXPECT_TRUE(connection.exec("BEGIN IMMEDIATE"));
  auto result = body();
  EXPECT_TRUE(result) << result.error().diagnostic();
  EXPECT_TRUE(connection.exec(result ? "COMMIT" : "ROLLBACK"));
  return result;
}

}  // namespace catalog_fixture_detail

// Applies the application-schema DDL `sql` to every shard of the closed database at `data_dir`
// the way a migration would leave it: each shard runs the DDL and is stamped with the next schema
// generation, and the manifest journals the migration, advances it shard by shard and commits it
// with the new schema fingerprint. A stand-in for migrate where a test needs tables on the shards
// of a closed database. With `interrupted_at` (1 to shards - 1) it stops as a crash would: only
// the shards below it are migrated and journaled, the migration stays active.
inline void apply_schema_by_hand(const std::filesystem::path& data_dir, std::uint16_t shards, std::string_view sql,
                                 std::uint16_t interrupted_at = 0) {
  const std::uint16_t migrated = interrupted_at == 0 ? shards : interrupted_at;
  using catalog_fixture_detail::in_transaction;
  platform::Connection manifest = catalog_fixture_detail::open_file(data_dir / "manifest.sqlite");
  auto integrity = storage::load_manifest_for_integrity(manifest, shards);
  ASSERT_TRUE(integrity) << integrity.error().diagnostic();
  ASSERT_TRUE(integrity->committed_schema_digest) << "the database has no verified schema";

  std::uint64_t generation = 0;
  std::array<std::uint8_t, 32> target{};
  for (std::uint16_t shard = 0; shard < migrated; ++shard) {
    platform::Connection connection = catalog_fixture_detail::open_file(storage::shard_path(data_dir, shard));
    auto statement = platform::Statement::prepare(connection, "PRAGMA user_version");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->step());
    generation = static_cast<std::uint64_t>(sqlite3_column_int64(statement->handle(), 0));
    statement = platform::Statement::prepare(connection, "SELECT 1");  // let go of the pragma
    ASSERT_TRUE(connection.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(connection.exec(sql)) << "the DDL failed on shard " << shard;
    ASSERT_TRUE(connection.exec(strformat("PRAGMA user_version = {}", generation + 1)));
    ASSERT_TRUE(connection.exec("COMMIT"));
    auto fingerprint = storage::compute_application_schema_fingerprint(connection, generation + 1);
    ASSERT_TRUE(fingerprint) << fingerprint.error().diagnostic();
    target = *fingerprint;
  }

  auto row = in_transaction(manifest, [&] {
    return storage::begin_schema_migration(manifest, shards, generation, sql, *integrity->committed_schema_digest,
                                           target);
  });
  ASSERT_TRUE(row);
  for (std::uint16_t next = 1; next <= migrated; ++next) {
    row = in_transaction(manifest, [&] { return storage::advance_schema_migration(manifest, shards, *row, next); });
    ASSERT_TRUE(row);
  }
  if (migrated < shards) return;
  auto committed = in_transaction(manifest, [&] { return storage::finalize_schema_migration(manifest, shards, *row); });
  ASSERT_TRUE(committed);
}

// Writes the Retained bridge of table `table` in the default logical database, generated column
// `column`, whose physical DDL `physical_sql` (the exact text given to migrate) has been applied
// to every shard. `source_sql` is the DDL as the application wrote it; the physical text when
// empty. Runs in one write transaction that also refreshes the manifest digest.
inline void retain_generated_table(const std::filesystem::path& data_dir, std::string_view table,
                                   std::string_view column, std::string_view physical_sql,
                                   std::string_view source_sql = {}) {
  if (source_sql.empty()) source_sql = physical_sql;
  auto logical_id = storage::ddl_logical_id(storage::DdlSourceDialect::Sqlite, source_sql);
  ASSERT_TRUE(logical_id) << logical_id.error().diagnostic();
  auto physical_id = storage::migration_id_of(physical_sql);
  ASSERT_TRUE(physical_id) << physical_id.error().diagnostic();

  auto connection = platform::Connection::open((data_dir / "manifest.sqlite").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(connection) << "cannot open the manifest";
  ASSERT_TRUE(connection->exec("PRAGMA busy_timeout = 5000"));
  ASSERT_TRUE(connection->exec("BEGIN IMMEDIATE"));
  {
    auto insert = platform::Statement::prepare(
        *connection,
        "INSERT INTO velkoro_generated_table_ddl (singleton, logical_id, logical_digest_version, source_dialect, "
        "translation_version, source_sql, physical_migration_id, physical_sql, database_id, table_name, "
        "generated_column, generated_policy, generated_encoding_version, lifecycle_state, provisioning_id, "
        "provisioning_schema_digest, table_id) VALUES (1, ?1, 1, 1, 1, ?2, ?3, ?4, 1, ?5, ?6, 1, 1, 1, NULL, NULL, "
        "NULL)");
    ASSERT_TRUE(insert) << "cannot prepare the bridge row";
    ASSERT_TRUE(insert->bind_blob(1, *logical_id));
    ASSERT_TRUE(insert->bind_text(2, source_sql));
    ASSERT_TRUE(insert->bind_blob(3, *physical_id));
    ASSERT_TRUE(insert->bind_text(4, physical_sql));
    ASSERT_TRUE(insert->bind_text(5, table));
    ASSERT_TRUE(insert->bind_text(6, column));
    auto stepped = insert->step();
    ASSERT_TRUE(stepped) << "cannot write the bridge row";
  }
  auto refreshed = storage::refresh_manifest_digest(*connection);
  ASSERT_TRUE(refreshed) << refreshed.error().diagnostic();
  ASSERT_TRUE(connection->exec("COMMIT"));
}

}  // namespace velkoro::embedded::testing
