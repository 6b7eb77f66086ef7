// Helpers shared by the tests of the manifest transitions: a textual picture of a whole
// manifest (to prove that a failed or rolled-back transition changed nothing) and the usual
// starting points built from the manifest fixtures.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "storage/manifest/manifest_fixture_test.h"
#include "storage/manifest/manifest_open.h"

namespace velkoro::storage::testing {

// The current row of `statement` as text: each column followed by '|', NULL as "NULL" and blobs
// as their bytes in decimal, each followed by '.'.
inline std::string row_text(platform::Statement& statement) {
  std::string row;
  for (int i = 0; i < statement.column_count(); ++i) {
    if (statement.column_storage(i) == platform::StorageClass::Blob) {
      for (std::uint8_t b : statement.column_blob(i)) row += strformat("{}.", static_cast<int>(b));
    } else {
      auto* text = sqlite3_column_text(statement.handle(), i);
      row += text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
    }
    row += '|';
  }
  return row;
}

// Every row that `sql` returns, as text; a query that does not prepare fails the test.
inline std::vector<std::string> rows_as_text(platform::Connection& connection, std::string_view sql) {
  std::vector<std::string> rows;
  auto statement = platform::Statement::prepare(connection, sql);
  if (!statement) {
    ADD_FAILURE() << statement.error().text() << " in " << sql;
    return rows;
  }
  for (;;) {
    auto more = statement->step();
    if (!more || !*more) break;
    rows.push_back(row_text(*statement));
  }
  return rows;
}

// Every row of every table, and the header, as text.
inline std::vector<std::string> manifest_picture(platform::Connection& connection) {
  std::vector<std::string> picture;
  auto tables = platform::Statement::prepare(connection, "SELECT name, sql FROM sqlite_schema ORDER BY type, name");
  std::vector<std::string> names;
  if (!tables) {
    ADD_FAILURE() << tables.error().text();
    return picture;
  }
  for (;;) {
    auto more = tables->step();
    if (!more || !*more) break;
    names.emplace_back(tables->column_text(0));
    picture.emplace_back(tables->column_text(1));
  }
  for (const std::string& name : names) {
    auto rows = platform::Statement::prepare(connection, strformat("SELECT * FROM \"{}\" ORDER BY 1", name));
    if (!rows) continue;  // indexes
    picture.push_back(name);
    for (;;) {
      auto more = rows->step();
      if (!more || !*more) break;
      picture.push_back(row_text(*rows));
    }
  }
  picture.push_back(strformat("header {} {}", query_int(connection, "PRAGMA application_id"),
                              query_int(connection, "PRAGMA user_version")));
  return picture;
}

// A manifest file in a temporary directory with its connection: empty, or the fixture manifest
// of `version` with `content`.
struct ManifestFile {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  ManifestFile() = default;
  ManifestFile(std::uint32_t version, FixtureContent content) { build_manifest(connection, version, content); }
};

inline std::array<std::uint8_t, 32> digest_filled(std::uint8_t byte) {
  std::array<std::uint8_t, 32> digest{};
  digest.fill(byte);
  return digest;
}

// The committed schema digest of the Rich fixture.
inline std::array<std::uint8_t, 32> rich_committed_digest() { return digest_filled(0xAB); }

// A version-12 manifest with an empty catalog, a Ready layout and a Ready database whose
// committed schema digest is `committed`.
inline void build_ready_empty_manifest(platform::Connection& connection, const std::array<std::uint8_t, 32>& committed,
                                       std::uint16_t shard_count = kFixtureShards) {
  build_manifest(connection, 12, FixtureContent::Fresh, shard_count);
  std::string hex;
  for (std::uint8_t b : committed) hex += strformat("{}{}", "0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]);
  tamper(connection, strformat("UPDATE velkoro_shard_layout SET layout_state = 3; "
                               "UPDATE velkoro_integrity SET database_state = 2, committed_schema_digest = X'{}'",
                               hex));
}

// The validated current manifest; fails the test when it does not validate.
inline ValidatedManifest current(platform::Connection& connection, std::uint16_t shard_count = kFixtureShards) {
  auto loaded = load_current_manifest(connection, shard_count);
  if (!loaded) {
    ADD_FAILURE() << "manifest does not validate: " << loaded.error().diagnostic();
    return ValidatedManifest{};
  }
  return std::move(*loaded);
}

}  // namespace velkoro::storage::testing

namespace velkoro::storage::testing {

// Runs `body` inside BEGIN IMMEDIATE, committing on success and rolling back on failure, as
// the callers of the in-transaction transitions do.
template <class Body>
auto in_transaction(platform::Connection& connection, Body body) -> decltype(body()) {
  exec_sql(connection, "BEGIN IMMEDIATE");
  auto result = body();
  if (result) {
    exec_sql(connection, "COMMIT");
  } else if (sqlite3_get_autocommit(connection.handle()) == 0) {
    exec_sql(connection, "ROLLBACK");
  }
  return result;
}

}  // namespace velkoro::storage::testing
