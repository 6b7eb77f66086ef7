#include "storage/catalog/shard_key_rules.h"

#include <optional>
#include <string>

#include <sqlite3.h>

#include "common/ascii.h"
#include "common/format.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/shard/schema_rows.h"

namespace velkoro::storage {

using platform::internal_sqlite_failure;

namespace {

using platform::Connection;

// The blank set is space, tab, newline, carriage return, form feed and vertical tab; any other
// byte, non-ASCII included, counts as text.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Narrows the view in place without copying, so " INTEGER\n" becomes "INTEGER"; an all-blank input
// becomes empty.
std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// What sqlite3_table_column_metadata reports for one column of the main schema.
struct ColumnMetadata {
  // Left empty when SQLite hands back a null pointer, so "no type" stays distinct from an empty
  // type string.
  std::optional<std::string> declared_type;
  std::optional<std::string> collation;
  bool not_null = false;
  bool primary_key = false;
  bool autoincrement = false;
};

// A table or column missing from main makes SQLite return an error code, so the caller gets a
// failure here rather than a false answer. The returned C strings are copied into owned strings
// before any later SQLite call.
Result<ColumnMetadata> column_metadata(Connection& connection, std::string_view table, std::string_view column) {
  // The interface takes NUL-terminated names.
  const std::string table_name(table);
  const std::string column_name(column);
  const char* type = nullptr;
  const char* collation = nullptr;
  int not_null = 0, primary_key = 0, autoincrement = 0;
  // The schema is fixed to "main", so temp and attached databases are never consulted.
  int rc = sqlite3_table_column_metadata(connection.handle(), "main", table_name.c_str(), column_name.c_str(), &type,
                                         &collation, &not_null, &primary_key, &autoincrement);
  if (rc != SQLITE_OK) return internal_sqlite_failure(platform::failure_from_code(connection.handle(), rc));
  ColumnMetadata metadata;
  if (type != nullptr) metadata.declared_type = type;
  if (collation != nullptr) metadata.collation = collation;
  metadata.not_null = not_null != 0;
  metadata.primary_key = primary_key != 0;
  metadata.autoincrement = autoincrement != 0;
  return metadata;
}

// The exact-generated-key shape common to both policies; `autoincrement` is the policy's flag.
Result<bool> is_exact_generated_key(Connection& connection, std::string_view table, std::string_view column,
                                    bool autoincrement) {
  const ColumnMetadata metadata = VK_TRY(column_metadata(connection, table, column));
  // The row must exist exactly once under that byte-exact name, have no default, be the first
  // primary-key column (pk = 1) and not be hidden. With zero matching rows, COUNT fails and hidden
  // coalesces to 1. A column declared DEFAULT 5 has a non-NULL dflt_value and fails.
  auto shape = query_boolean(connection.handle(),
                             "SELECT COUNT(*) = 1 AND COALESCE(MAX(dflt_value IS NULL), 0) = 1 "
                             "AND COALESCE(MAX(pk), 0) = 1 AND COALESCE(MAX(hidden), 1) = 0 "
                             "FROM pragma_table_xinfo(?1) WHERE name = ?2 COLLATE BINARY",
                             {table, column});
  if (!shape) return internal_sqlite_failure(std::move(shape.error()));
  return *shape && metadata.declared_type && equal_ignoring_ascii_case(*metadata.declared_type, "INTEGER") &&
         metadata.primary_key && metadata.autoincrement == autoincrement;
}

// An absent collation answers false.
bool is_binary(const std::optional<std::string>& collation) noexcept {
  return collation && equal_ignoring_ascii_case(*collation, "BINARY");
}

}  // namespace

Result<bool> is_physically_not_null(Connection& connection, std::string_view table, std::string_view declared_type,
                                    std::int64_t notnull, std::int64_t pk) {
  // A declared NOT NULL settles it without a query.
  if (notnull != 0) return true;
  // Only an INTEGER primary key (trimmed, any case) can be a rowid alias, so "INT" or "BIGINT"
  // keys, and non-key columns, answer false.
  if (pk == 0 || !equal_ignoring_ascii_case(trim(declared_type), "INTEGER")) return false;
  // An INTEGER primary key is the rowid, which is never NULL, unless SQLite keeps the primary
  // key in an index of its own (WITHOUT ROWID, or INTEGER PRIMARY KEY DESC).
  auto has_pk_index = query_boolean(connection.handle(),
                                    "SELECT EXISTS( SELECT 1 FROM pragma_index_list(?1) WHERE origin = 'pk' )",
                                    {table});
  if (!has_pk_index) return internal_sqlite_failure(std::move(has_pk_index.error()));
  // A primary-key index of origin 'pk' means the key is not the rowid, so the column counts as
  // nullable.
  return !*has_pk_index;
}

// The checks run in SQLite's order, so "FLOATING POINT" contains "INT" and is Integer, not Real.
// An empty declared type is Blob, which makes it match only a Binary key.
bool declared_type_matches_key_type(ShardKeyType key_type, std::string_view declared_type) noexcept {
  // SQLite's affinity rules, tried in this order on the upper-cased declared type.
  auto contains = [declared_type](std::string_view needle) {
    // Tests every window of the needle's length, ignoring case, so "varchar(20)" contains "CHAR".
    if (needle.size() > declared_type.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= declared_type.size(); ++i) {
      if (equal_ignoring_ascii_case(declared_type.substr(i, needle.size()), needle)) return true;
    }
    return false;
  };
  enum class Affinity { Integer, Text, Blob, Real, Numeric };
  Affinity affinity;
  if (contains("INT")) affinity = Affinity::Integer;
  else if (contains("CHAR") || contains("CLOB") || contains("TEXT")) affinity = Affinity::Text;
  else if (contains("BLOB") || declared_type.empty()) affinity = Affinity::Blob;
  else if (contains("REAL") || contains("FLOA") || contains("DOUB")) affinity = Affinity::Real;
  else affinity = Affinity::Numeric;
  // Real and Numeric affinities fall through every case to false.
  switch (key_type) {
    case ShardKeyType::Int64: return affinity == Affinity::Integer;
    case ShardKeyType::Text: return affinity == Affinity::Text;
    case ShardKeyType::Binary: return affinity == Affinity::Blob;
  }
  // Reached only for a key_type value outside the three enumerators.
  return false;
}

Result<bool> is_exact_autoincrement_key(Connection& connection, std::string_view table, std::string_view column) {
  return is_exact_generated_key(connection, table, column, true);
}

Result<bool> is_exact_rowid_key(Connection& connection, std::string_view table, std::string_view column) {
  return is_exact_generated_key(connection, table, column, false);
}

// A missing column is an error, as in column_metadata.
Result<bool> has_binary_collation(Connection& connection, std::string_view table, std::string_view column) {
  const ColumnMetadata metadata = VK_TRY(column_metadata(connection, table, column));
  return is_binary(metadata.collation);
}

Result<void> check_sharded_unique_keys(Connection& connection, std::string_view table, std::string_view key_column) {
  // Covers every unique index SQLite keeps for the table, whether a primary key, a UNIQUE
  // constraint or a CREATE UNIQUE INDEX, in seq order.
  auto indexes = query_rows(connection.handle(),
                            "SELECT name, origin FROM pragma_index_list(?1) WHERE \"unique\" <> 0 ORDER BY seq", table,
                            read_unique_index_row);
  if (!indexes) return internal_sqlite_failure(std::move(indexes.error()));
  bool has_pk_index = false;
  // Computed before the checks because the rowid-alias test at the end is needed only when no
  // index has origin 'pk'.
  for (const UniqueIndexRow& index : *indexes) has_pk_index = has_pk_index || index.origin == "pk";

  for (const UniqueIndexRow& index : *indexes) {
    // key = 1 keeps the indexed columns and drops the trailing auxiliary rowid column that
    // index_xinfo also lists.
    auto columns = query_rows(connection.handle(),
                              "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno",
                              std::string_view(index.name), read_index_column_row);
    if (!columns) return internal_sqlite_failure(std::move(columns.error()));
    bool has_key = false;
    bool has_binary_key = false;
    for (const IndexColumnRow& column : *columns) {
      // A byte-exact compare, so a key column written "Tenant" does not match a shard key
      // "tenant".
      if (column.name != key_column) continue;
      has_key = true;
      // One BINARY occurrence is enough, even if the key column also appears with another
      // collation.
      has_binary_key = has_binary_key || is_binary(column.collation);
    }
    // Returns at the first offending index in seq order; later indexes are not examined.
    if (!has_key) {
      return fail(ErrorKind::FailedPrecondition, strformat("unique index {} on sharded table {} does not include shard key {}",
                                                           index.name, table, key_column));
    }
    if (!has_binary_key) {
      return fail(ErrorKind::FailedPrecondition,
                  strformat("unique index {} on sharded table {} must use BINARY collation for shard key {}", index.name,
                            table, key_column));
    }
  }
  if (has_pk_index) return {};  // the primary key was covered as that index

  // Without a primary-key index the primary key, if any, is the rowid alias.
  auto pk = query_text_rows(connection.handle(), "SELECT name FROM pragma_table_xinfo(?1) WHERE pk <> 0 ORDER BY pk LIMIT 1",
                            table);
  if (!pk) return internal_sqlite_failure(std::move(pk.error()));
  // For example, a table keyed `id INTEGER PRIMARY KEY` with shard key tenant fails here, because
  // id is the rowid alias and does not include tenant.
  if (!pk->empty() && pk->front() != key_column) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("primary key on sharded table {} does not include shard key {}", table, key_column));
  }
  return {};
}

}  // namespace velkoro::storage
