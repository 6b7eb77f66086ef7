/*
 * Reads manifest rows with strict typing and manages the read transaction that validation runs
 * under. Each column_* reader checks SQLite's storage class before decoding, so a stored value of
 * the wrong class becomes a SqliteFailure instead of being coerced, and texts are also checked for
 * valid UTF-8. ManifestReadSnapshot opens a deferred transaction only when none is open and owns
 * only the transaction it began. map_manifest_error_kind turns a failure into an EngineError whose
 * kind comes from read_failure_kind.
 */
#include "storage/manifest_read.h"

#include <memory>

#include "common/format.h"
#include "storage/error.h"

namespace velkoro::storage {

// The failure is first mapped in internal mode, and then its kind is recomputed by
// read_failure_kind and wrapped with the caller's context.
EngineError map_manifest_error_kind(SqliteFailure failure, std::string_view context) {
  EngineError mapped = map_internal_sqlite_error(std::move(failure));
  ErrorKind kind = read_failure_kind(mapped.kind());
  return storage_error(kind, context, std::move(mapped));
}

namespace {

// The message carries the actual storage class, the column index and its name; when SQLite has no
// name, an empty name is used.
SqliteFailure wrong_type(const Statement& statement, int index, StorageClass actual) {
  const char* name = sqlite3_column_name(statement.handle(), index);
  return SqliteFailure::invalid_column_type(storage_class_name(actual), static_cast<std::size_t>(index),
                                           name == nullptr ? "" : name);
}

SqliteResult<std::string> decode_text(const Statement& statement, int index) {
  std::string_view text = statement.column_text(index);
  // The byte offset of the first bad sequence is included, so a corrupt value can be located.
  if (auto bad = first_invalid_utf8(text)) {
    return std::unexpected(SqliteFailure::from_condition(
        SqliteFailure::Condition::Utf8Error,
        strformat("invalid utf-8 sequence at byte {} of column {}", *bad, index)));
  }
  return std::string(text);
}

Bytes decode_blob(const Statement& statement, int index) {
  auto data = statement.column_blob(index);
  return Bytes(data.begin(), data.end());
}

}  // namespace

// Checking the storage class first means a TEXT '5' or a REAL is refused rather than converted,
// since SQLite would otherwise coerce it silently.
SqliteResult<std::int64_t> column_integer(const Statement& statement, int index) {
  StorageClass storage = statement.column_storage(index);
  if (storage != StorageClass::Integer) return std::unexpected(wrong_type(statement, index, storage));
  return statement.column_int64(index);
}

SqliteResult<std::optional<std::int64_t>> column_optional_integer(const Statement& statement,
                                                                  int index) {
  StorageClass storage = statement.column_storage(index);
  // NULL is the only extra value accepted; any other class is refused as strictly as in
  // column_integer.
  if (storage == StorageClass::Null) return std::optional<std::int64_t>();
  if (storage != StorageClass::Integer) return std::unexpected(wrong_type(statement, index, storage));
  return std::optional<std::int64_t>(statement.column_int64(index));
}

SqliteResult<std::string> column_text(const Statement& statement, int index) {
  StorageClass storage = statement.column_storage(index);
  if (storage != StorageClass::Text) return std::unexpected(wrong_type(statement, index, storage));
  return decode_text(statement, index);
}

SqliteResult<std::optional<std::string>> column_optional_text(const Statement& statement,
                                                              int index) {
  StorageClass storage = statement.column_storage(index);
  if (storage == StorageClass::Null) return std::optional<std::string>();
  if (storage != StorageClass::Text) return std::unexpected(wrong_type(statement, index, storage));
  auto text = decode_text(statement, index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

SqliteResult<Bytes> column_blob(const Statement& statement, int index) {
  StorageClass storage = statement.column_storage(index);
  if (storage != StorageClass::Blob) return std::unexpected(wrong_type(statement, index, storage));
  return decode_blob(statement, index);
}

SqliteResult<std::optional<Bytes>> column_optional_blob(const Statement& statement, int index) {
  StorageClass storage = statement.column_storage(index);
  if (storage == StorageClass::Null) return std::optional<Bytes>();
  if (storage != StorageClass::Blob) return std::unexpected(wrong_type(statement, index, storage));
  return std::optional<Bytes>(decode_blob(statement, index));
}

// Normalizes SQL whitespace. Each run of space, tab, newline, form feed or carriage return becomes
// one space, and leading and trailing runs are dropped, so "  CREATE\tTABLE\n x " becomes "CREATE
// TABLE x". All-whitespace input gives "".
std::string collapse_sql_whitespace(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) break;
    if (!out.empty()) out.push_back(' ');
    while (i < text.size() && !is_space(text[i])) out.push_back(text[i++]);
  }
  return out;
}

Result<ManifestReadSnapshot> ManifestReadSnapshot::begin(Connection& connection) {
  sqlite3* db = connection.handle();
  // When a transaction is already open, its snapshot is reused and this guard neither commits nor
  // rolls it back.
  if (sqlite3_get_autocommit(db) == 0) return ManifestReadSnapshot(db, false);
  // With DEFERRED, the read lock is taken at the first read, and every later read in the
  // transaction sees that same snapshot.
  if (auto begun = connection.exec("BEGIN DEFERRED"); !begun) {
    return std::unexpected(map_internal_sqlite_error(std::move(begun.error())));
  }
  return ManifestReadSnapshot(db, true);
}

ManifestReadSnapshot::~ManifestReadSnapshot() {
  // A validation that failed part-way only read; give the snapshot back. A failed rollback
  // leaves nothing to repair.
  if (owns_ && sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Result<void> ManifestReadSnapshot::finish() {
  // owns_ is cleared before COMMIT, so finish runs at most once, and the destructor cannot roll
  // back after a commit attempt.
  if (!owns_) return {};
  owns_ = false;
  if (sqlite3_get_autocommit(db_) != 0) return {};
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // The error code is captured before ROLLBACK, which would otherwise overwrite it with its own
    // result.
    SqliteFailure failure = failure_from_code(db_, sqlite3_extended_errcode(db_));
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(map_internal_sqlite_error(std::move(failure)));
  }
  return {};
}

}  // namespace velkoro::storage
