/*
 * Builds shard files for tests by writing SQLite databases directly, with small helpers that turn
 * any SQLite error into a test failure. write_shard stamps a file as a ShardSpec describes, so
 * single fields can be left out or made wrong.
 */
#include "storage/shard/shard_fixture_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sqlite3.h>

namespace velkoro::storage::testing {

namespace fs = std::filesystem;

// Bytes wrap at 256: seed 250 gives 250 to 255, then 0 to 9.
LayoutId test_layout_id(std::uint8_t seed) {
  LayoutId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// On failure a Connection cannot be returned, so the failure is recorded and the process aborts.
platform::Connection open_raw(const fs::path& path) {
  auto connection = platform::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!connection) {
    ADD_FAILURE() << "open " << path << ": " << connection.error().text();
    std::abort();
  }
  return std::move(*connection);
}

void run_sql(platform::Connection& connection, std::string_view sql) {
  auto done = connection.exec(sql);
  // Records the failure and carries on, so one test can report several failed statements.
  if (!done) ADD_FAILURE() << sql << ": " << done.error().text();
}

std::int64_t sql_int(platform::Connection& connection, std::string_view sql) {
  auto statement = platform::Statement::prepare(connection, sql);
  if (!statement) {
    ADD_FAILURE() << sql << ": " << statement.error().text();
    // -1 after a failure and an empty string in sql_text; the test is already marked failed.
    return -1;
  }
  auto value = platform::query_integer_value(*statement);
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error().text();
    return -1;
  }
  return *value;
}

std::string sql_text(platform::Connection& connection, std::string_view sql) {
  auto statement = platform::Statement::prepare(connection, sql);
  if (!statement) {
    ADD_FAILURE() << sql << ": " << statement.error().text();
    return {};
  }
  auto value = platform::query_text_value(*statement);
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error().text();
    return {};
  }
  return *value;
}

void write_shard(const fs::path& path, ShardId shard, const LayoutId& layout, const ShardSpec& spec) {
  platform::Connection connection = open_raw(path);
  // The journal mode is switched before BEGIN, because SQLite cannot enter WAL inside a
  // transaction.
  if (spec.wal) {
    EXPECT_EQ(sql_text(connection, "PRAGMA journal_mode = WAL"), "wal");
  }
  run_sql(connection, "BEGIN IMMEDIATE");
  if (!spec.create_sql.empty()) run_sql(connection, spec.create_sql);
  // The row is written only when a table was created; row_layout and row_shard override what is
  // stored to build mismatched shards.
  if (!spec.create_sql.empty() && spec.insert_row) {
    auto insert = platform::Statement::prepare(connection, "INSERT INTO velkoro_shard_metadata (singleton, layout_id, shard_id) VALUES (1, ?1, ?2)");
    ASSERT_TRUE(insert) << insert.error().text();
    const LayoutId& row_layout = spec.row_layout ? *spec.row_layout : layout;
    ASSERT_TRUE(insert->bind_blob(1, row_layout));
    ASSERT_TRUE(insert->bind_int64(2, spec.row_shard ? *spec.row_shard : shard));
    auto stepped = insert->step();
    ASSERT_TRUE(stepped) << stepped.error().text();
  }
  // The header fields are set inside the same transaction, so one commit writes the table, the row
  // and the stamps together.
  run_sql(connection, "PRAGMA application_id = " + std::to_string(spec.application_id));
  run_sql(connection, "PRAGMA user_version = " + std::to_string(spec.user_version));
  run_sql(connection, "COMMIT");
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace velkoro::storage::testing
