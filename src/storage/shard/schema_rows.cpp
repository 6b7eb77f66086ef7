/*
 * Typed readers for columns of a platform::Statement's current row, and helpers that run simple
 * queries with them. Each column reader first checks the index, then requires one exact SQLite
 * storage class without converting, and checks text for valid UTF-8. The row readers combine
 * column readers through read_fields, which fills struct fields in column order and stops at the
 * first failure. The helpers at the end step statements and collect text rows or a single boolean.
 */
#include "storage/shard/schema_rows.h"

#include <algorithm>
#include <utility>

#include <sqlite3.h>

#include "common/format.h"

namespace velkoro::storage {

using platform::SqliteFailure;
using platform::SqliteResult;
using platform::Statement;
using platform::StorageClass;

using platform::first_invalid_utf8;
using platform::storage_class_name;

namespace {

// The column exists in the current row, else InvalidColumnIndex.
SqliteResult<void> check_index(const Statement& statement, int index) {
  if (index < 0 || index >= statement.column_count()) {
    // A negative index is reported as 0, because the failure takes an unsigned position.
    return std::unexpected(SqliteFailure::invalid_column_index(static_cast<std::size_t>(index < 0 ? 0 : index)));
  }
  return {};
}

SqliteFailure wrong_type(const Statement& statement, int index, StorageClass actual) {
  // A null column name is reported as an empty string.
  const char* name = sqlite3_column_name(statement.handle(), index);
  return SqliteFailure::invalid_column_type(storage_class_name(actual), static_cast<std::size_t>(index),
                                           name == nullptr ? "" : name);
}

// The text of a TEXT column, checked for UTF-8.
SqliteResult<std::string> decode_text(const Statement& statement, int index) {
  std::string_view text = statement.column_text(index);
  // The message gives the offset of the first bad byte, for example "invalid utf-8 sequence at
  // byte 3".
  if (auto bad = first_invalid_utf8(text)) {
    return std::unexpected(SqliteFailure::utf8_error(static_cast<std::size_t>(index),
                                                     strformat("invalid utf-8 sequence at byte {}", *bad)));
  }
  return std::string(text);
}

// Reads the columns of a row left to right into the fields of `row`; stops at the first failure.
// Each `read` is a callable (const Statement&, int) -> SqliteResult<T> and each `field` a T&.
template <class... Pairs>
SqliteResult<void> read_fields(const Statement& statement, Pairs&&... pairs) {
  std::optional<SqliteFailure> failure;
  int index = 0;
  (void)(... && [&] {
    auto value = pairs.first(statement, index);
    if (!value) {
      failure.emplace(std::move(value.error()));
      return false;
    }
    pairs.second = std::move(*value);
    ++index;
    return true;
  }());
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// Holding the target by reference is what lets read_fields assign into the caller's row struct.
template <class Read, class T>
std::pair<Read, T&> field(Read read, T& target) {
  return {read, target};
}

}  // namespace

SqliteResult<std::int64_t> read_integer_column(const Statement& statement, int index) {
  VK_TRY(check_index(statement, index));
  StorageClass storage = statement.column_storage(index);
  // Only an exact Integer storage class is accepted, so REAL or TEXT values fail with a type error
  // instead of being converted.
  if (storage != StorageClass::Integer) return std::unexpected(wrong_type(statement, index, storage));
  return statement.column_int64(index);
}

SqliteResult<bool> read_boolean_column(const Statement& statement, int index) {
  // Any nonzero integer reads as true, for example 2 or -1.
  return VK_TRY(read_integer_column(statement, index)) != 0;
}

SqliteResult<std::string> read_text_column(const Statement& statement, int index) {
  VK_TRY(check_index(statement, index));
  StorageClass storage = statement.column_storage(index);
  if (storage != StorageClass::Text) return std::unexpected(wrong_type(statement, index, storage));
  return decode_text(statement, index);
}

SqliteResult<std::optional<std::string>> read_optional_text_column(const Statement& statement,
                                                                   int index) {
  VK_TRY(check_index(statement, index));
  StorageClass storage = statement.column_storage(index);
  // NULL gives an empty optional. Any other class except TEXT fails, the same way read_text_column
  // does.
  if (storage == StorageClass::Null) return std::optional<std::string>();
  if (storage != StorageClass::Text) return std::unexpected(wrong_type(statement, index, storage));
  auto text = VK_TRY(decode_text(statement, index));
  return std::optional<std::string>(std::move(text));
}

SqliteResult<Bytes> read_blob_column(const Statement& statement, int index) {
  VK_TRY(check_index(statement, index));
  StorageClass storage = statement.column_storage(index);
  if (storage != StorageClass::Blob) return std::unexpected(wrong_type(statement, index, storage));
  auto data = statement.column_blob(index);
  return Bytes(data.begin(), data.end());
}

SqliteResult<ForeignKeyRow> read_foreign_key_row(const Statement& statement) {
  ForeignKeyRow row;
  // The field order must match the statement's column order. Column 4 (to) may be NULL, and the
  // rest must be non-NULL of their stated class.
  VK_TRY(read_fields(statement, field(read_integer_column, row.id), field(read_integer_column, row.seq),
                     field(read_text_column, row.table), field(read_text_column, row.from),
                     field(read_optional_text_column, row.to), field(read_text_column, row.on_update),
                     field(read_text_column, row.on_delete), field(read_text_column, row.match)));
  return row;
}

SqliteResult<IndexColumnRow> read_index_column_row(const Statement& statement) {
  IndexColumnRow row;
  VK_TRY(read_fields(statement, field(read_optional_text_column, row.name),
                     field(read_optional_text_column, row.collation)));
  return row;
}

SqliteResult<UniqueIndexRow> read_unique_index_row(const Statement& statement) {
  UniqueIndexRow row;
  VK_TRY(read_fields(statement, field(read_text_column, row.name), field(read_text_column, row.origin)));
  return row;
}

SqliteResult<ColumnShape> read_column_shape_row(const Statement& statement) {
  ColumnShape row;
  VK_TRY(read_fields(statement, field(read_text_column, row.name), field(read_text_column, row.declared_type),
                     field(read_integer_column, row.notnull), field(read_integer_column, row.pk),
                     field(read_integer_column, row.hidden)));
  return row;
}

SqliteResult<PersistentSchemaRow> read_persistent_schema_row(const Statement& statement) {
  PersistentSchemaRow row;
  VK_TRY(read_fields(statement, field(read_text_column, row.type), field(read_text_column, row.name),
                     field(read_text_column, row.sql)));
  return row;
}

SqliteResult<SchemaObjectRow> read_schema_object_row(const Statement& statement) {
  SchemaObjectRow row;
  VK_TRY(read_fields(statement, field(read_text_column, row.type), field(read_text_column, row.name),
                     field(read_optional_text_column, row.sql)));
  return row;
}

SqliteResult<TableXinfoRow> read_table_xinfo_row(const Statement& statement) {
  TableXinfoRow row;
  VK_TRY(read_fields(statement, field(read_integer_column, row.cid), field(read_text_column, row.name),
                     field(read_text_column, row.declared_type), field(read_integer_column, row.notnull),
                     field(read_optional_text_column, row.default_value),
                     field(read_integer_column, row.pk), field(read_integer_column, row.hidden)));
  return row;
}

bool rows_match_column_specs(std::span<const TableXinfoRow> rows, std::span<const ColumnSpec> specs) {
  // std::ranges::equal also needs both spans to have the same length. notnull is compared as 0 or
  // 1.
  return std::ranges::equal(rows, specs, [](const TableXinfoRow& row, const ColumnSpec& spec) {
    return row.cid == spec.cid && row.name == spec.name && row.declared_type == spec.type &&
           row.notnull == (spec.notnull ? 1 : 0) && row.default_value == spec.dflt_value && row.pk == spec.pk &&
           row.hidden == spec.hidden;
  });
}

SqliteResult<ShardMetadataRow> read_shard_metadata_row(const Statement& statement) {
  ShardMetadataRow row;
  VK_TRY(read_fields(statement, field(read_integer_column, row.singleton),
                     field(read_blob_column, row.layout_id), field(read_integer_column, row.shard_id)));
  return row;
}

SqliteResult<std::optional<std::string>> next_text_row(Statement& statement) {
  // A statement with no more rows gives an empty optional. Otherwise column 0 must be TEXT.
  if (!VK_TRY(statement.step())) return std::optional<std::string>();
  return std::optional<std::string>(VK_TRY(read_text_column(statement, 0)));
}

SqliteResult<std::vector<std::string>> collect_text_rows(Statement& statement) {
  std::vector<std::string> texts;
  for (;;) {
    // The loop ends when no rows remain. Any step or read failure returns the error and discards
    // the texts read so far.
    std::optional<std::string> next = VK_TRY(next_text_row(statement));
    if (!next) return texts;
    texts.push_back(std::move(*next));
  }
}

SqliteResult<std::vector<std::string>> query_text_rows(sqlite3* db, std::string_view sql,
                                                       std::optional<std::string_view> argument) {
  Statement statement = VK_TRY(Statement::prepare(db, sql));
  // The optional argument is bound to parameter 1 only when it is given.
  if (argument) VK_TRY(statement.bind_text(1, *argument));
  return collect_text_rows(statement);
}

SqliteResult<bool> query_boolean(sqlite3* db, std::string_view sql,
                                 std::initializer_list<std::string_view> arguments) {
  Statement statement = VK_TRY(Statement::prepare(db, sql));
  int index = 1;
  // Arguments are bound to parameters 1, 2, ... in order. Only the first row is read, and a query
  // with no rows is an error rather than false.
  for (std::string_view argument : arguments) VK_TRY(statement.bind_text(index++, argument));
  if (!VK_TRY(statement.step())) return std::unexpected(SqliteFailure::query_returned_no_rows());
  return read_boolean_column(statement, 0);
}

}  // namespace velkoro::storage
