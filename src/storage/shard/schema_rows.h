// The rows that schema inspection reads from sqlite_schema and SQLite's table-valued pragmas,
// and the strict column readers behind them. Every inspecting unit reads the same columns with
// the same strictness: a value of another storage class is an error, never coerced (an INTEGER
// where text is expected is not read as its decimal text). Failures are the access layer's
// unmapped SqliteFailure; the unit that runs the query maps them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_schema.h"  // ColumnSpec

namespace velkoro::storage {

// ---- Column readers (current row of `statement`, 0-based `index`) --------------------------
// A column index at or beyond the row's width is InvalidColumnIndex; a value of another storage
// class is InvalidColumnType; text that is not UTF-8 is Utf8Error.

// An INTEGER value.
platform::SqliteResult<std::int64_t> read_integer_column(const platform::Statement& statement, int index);
// An INTEGER value, true when not 0.
platform::SqliteResult<bool> read_boolean_column(const platform::Statement& statement, int index);
// A TEXT value holding valid UTF-8.
platform::SqliteResult<std::string> read_text_column(const platform::Statement& statement, int index);
// NULL (absent) or a TEXT value holding valid UTF-8.
platform::SqliteResult<std::optional<std::string>> read_optional_text_column(const platform::Statement& statement,
                                                                   int index);
// A BLOB value.
platform::SqliteResult<Bytes> read_blob_column(const platform::Statement& statement, int index);

// ---- Row records ----------------------------------------------------------------------------

// One row of "SELECT id, seq, "table", "from", "to", on_update, on_delete, "match" FROM
// pragma_foreign_key_list(?1) ORDER BY id, seq".
struct ForeignKeyRow {
  std::int64_t id = 0;
  std::int64_t seq = 0;
  std::string table;                     // parent table as SQLite reports it
  std::string from;                      // child column
  std::optional<std::string> to;         // parent column; absent when the key names none
  std::string on_update;
  std::string on_delete;
  std::string match;
  bool operator==(const ForeignKeyRow&) const = default;
};

// One key column of "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno".
struct IndexColumnRow {
  std::optional<std::string> name;       // absent for an expression or the rowid
  std::optional<std::string> collation;
  bool operator==(const IndexColumnRow&) const = default;
};

// One row of "SELECT name, origin FROM pragma_index_list(?1) WHERE "unique" <> 0 ORDER BY seq".
struct UniqueIndexRow {
  std::string name;
  std::string origin;  // "c", "u" or "pk"
  bool operator==(const UniqueIndexRow&) const = default;
};

// One row of "SELECT name, type, "notnull", pk, hidden FROM pragma_table_xinfo(?1) ORDER BY cid".
struct ColumnShape {
  std::string name;
  std::string declared_type;
  std::int64_t notnull = 0;
  std::int64_t pk = 0;
  std::int64_t hidden = 0;
  bool operator==(const ColumnShape&) const = default;
};

// One row of the persistent schema listing (type, name, sql of tables and indexes with SQL).
struct PersistentSchemaRow {
  std::string type;
  std::string name;
  std::string sql;
  bool operator==(const PersistentSchemaRow&) const = default;
};

// One sqlite_schema row of the shard metadata table lookup (type, name, sql).
struct SchemaObjectRow {
  std::string type;
  std::string name;
  std::optional<std::string> sql;
  bool operator==(const SchemaObjectRow&) const = default;
};

// One row of pragma_table_xinfo(?1), as read from a file.
struct TableXinfoRow {
  std::int64_t cid = 0;
  std::string name;
  std::string declared_type;
  std::int64_t notnull = 0;
  std::optional<std::string> default_value;
  std::int64_t pk = 0;
  std::int64_t hidden = 0;
  bool operator==(const TableXinfoRow&) const = default;
};

// True when `rows` are, in order, the columns `specs` describe: every field equal, with notnull 1
// for a NOT NULL column and 0 otherwise.
bool rows_match_column_specs(std::span<const TableXinfoRow> rows, std::span<const ColumnSpec> specs);

// One row of "SELECT singleton, layout_id, shard_id FROM velkoro_shard_metadata ...".
struct ShardMetadataRow {
  std::int64_t singleton = 0;
  Bytes layout_id;
  std::int64_t shard_id = 0;
  bool operator==(const ShardMetadataRow&) const = default;
};

// Row readers: each reads its columns left to right and stops at the first that fails.
platform::SqliteResult<ForeignKeyRow> read_foreign_key_row(const platform::Statement& statement);
platform::SqliteResult<IndexColumnRow> read_index_column_row(const platform::Statement& statement);
platform::SqliteResult<UniqueIndexRow> read_unique_index_row(const platform::Statement& statement);
platform::SqliteResult<ColumnShape> read_column_shape_row(const platform::Statement& statement);
platform::SqliteResult<PersistentSchemaRow> read_persistent_schema_row(const platform::Statement& statement);
platform::SqliteResult<SchemaObjectRow> read_schema_object_row(const platform::Statement& statement);
platform::SqliteResult<TableXinfoRow> read_table_xinfo_row(const platform::Statement& statement);
platform::SqliteResult<ShardMetadataRow> read_shard_metadata_row(const platform::Statement& statement);

// ---- Collecting ----------------------------------------------------------------------------

// One step of a query read as a single text column: the text of column 0 of the next row,
// nothing at the end of the rows, or the failure of the step or of the reader.
platform::SqliteResult<std::optional<std::string>> next_text_row(platform::Statement& statement);

// Every text of such a query in row order, or the first failure.
platform::SqliteResult<std::vector<std::string>> collect_text_rows(platform::Statement& statement);

// Steps `statement` to the end and reads every row with `read` (one of the row readers above).
// All rows are read before the caller looks at any of them; the first failure ends the
// collection and is returned.
template <class Row>
platform::SqliteResult<std::vector<Row>> collect_rows(platform::Statement& statement,
                                            platform::SqliteResult<Row> (*read)(const platform::Statement&)) {
  std::vector<Row> rows;
  for (;;) {
    if (!VK_TRY(statement.step())) return rows;
    rows.push_back(VK_TRY(read(statement)));
  }
}

// Prepares `sql` on `db`, binds `argument` as text to ?1 when given, and collects its rows with
// `read`. The usual form for the pragma queries above, which take one name.
template <class Row>
platform::SqliteResult<std::vector<Row>> query_rows(sqlite3* db, std::string_view sql,
                                          std::optional<std::string_view> argument,
                                          platform::SqliteResult<Row> (*read)(const platform::Statement&)) {
  platform::Statement statement = VK_TRY(platform::Statement::prepare(db, sql));
  if (argument) VK_TRY(statement.bind_text(1, *argument));
  return collect_rows(statement, read);
}

// Prepares `sql`, binds `argument` to ?1 when given, and collects its single text column.
platform::SqliteResult<std::vector<std::string>> query_text_rows(sqlite3* db, std::string_view sql,
                                                       std::optional<std::string_view> argument);

// Prepares `sql` (a single-value query such as SELECT EXISTS(...)), binds the given texts to ?1,
// ?2, ... and reads the one value of its first row with the boolean reader. No row is
// QueryReturnedNoRows.
platform::SqliteResult<bool> query_boolean(sqlite3* db, std::string_view sql,
                                 std::initializer_list<std::string_view> arguments = {});

}  // namespace velkoro::storage
