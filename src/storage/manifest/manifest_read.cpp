/*
 * Implements the shared manifest read helpers declared alongside: failure mapping, typed column
 * decoders and the snapshot guard. Each column decoder reads the SQLite storage class first,
 * returns an empty optional for NULL where the caller allows it, builds an InvalidColumnType
 * failure naming the column for any other class, and only then copies the value; text is also
 * checked for UTF-8. ManifestReadSnapshot::begin and finish bracket a read-only validation, and
 * finish is the only path in this file that commits the read transaction the guard opened.
 */
#include "storage/manifest/manifest_read.h"

#include <memory>

#include <sqlite3.h>

#include "common/format.h"
#include "platform/sqlite/sqlite_error.h"

namespace velkoro::storage {

// Mapping takes two steps: the raw failure first becomes an EngineError in internal mode, then
// read_failure_kind narrows that error's kind. The whole mapped error is kept as the source, so
// the original SqliteFailure stays reachable; the row-decoding test finds it through
// EngineErrorSource and then inner().
EngineError map_manifest_error_kind(platform::SqliteFailure failure, std::string_view context) {
  EngineError mapped = platform::map_internal_sqlite_error(std::move(failure));
  ErrorKind kind = platform::read_failure_kind(mapped.kind());
  return storage_error(kind, context, std::move(mapped));
}

namespace {

// The failure records the storage-class name actually found, the column index and the column's
// declared name. sqlite3_column_name can return null, for example when out of memory, so an empty
// name is used instead and the failure never holds a null pointer.
platform::SqliteFailure wrong_type(const platform::Statement& statement, int index, platform::StorageClass actual) {
  const char* name = sqlite3_column_name(statement.handle(), index);
  return platform::SqliteFailure::invalid_column_type(platform::storage_class_name(actual), static_cast<std::size_t>(index),
                                           name == nullptr ? "" : name);
}

platform::SqliteResult<std::string> decode_text(const platform::Statement& statement, int index) {
  std::string_view text = statement.column_text(index);
  // first_invalid_utf8 gives the offset of the first bad byte, and that offset is reported with
  // the column index. Only valid text is copied into the owned string.
  if (auto bad = platform::first_invalid_utf8(text)) {
    return std::unexpected(platform::SqliteFailure::from_condition(
        platform::SqliteFailure::Condition::Utf8Error,
        strformat("invalid utf-8 sequence at byte {} of column {}", *bad, index)));
  }
  return std::string(text);
}

Bytes decode_blob(const platform::Statement& statement, int index) {
  // The bytes are copied into an owned Bytes value, so the result does not depend on the statement
  // after the next step. An empty blob (X'') gives an empty value, which the row test checks.
  auto data = statement.column_blob(index);
  return Bytes(data.begin(), data.end());
}

}  // namespace

platform::SqliteResult<std::int64_t> column_integer(const platform::Statement& statement, int index) {
  platform::StorageClass storage = statement.column_storage(index);
  // The class is checked before column_int64 because SQLite would otherwise convert text such as
  // '1' or the real 1.0 to an integer without complaint.
  if (storage != platform::StorageClass::Integer) return std::unexpected(wrong_type(statement, index, storage));
  return statement.column_int64(index);
}

platform::SqliteResult<std::optional<std::int64_t>> column_optional_integer(const platform::Statement& statement,
                                                                  int index) {
  platform::StorageClass storage = statement.column_storage(index);
  // NULL is the only storage class that gives an empty optional. Any class other than Integer or
  // NULL is still refused.
  if (storage == platform::StorageClass::Null) return std::optional<std::int64_t>();
  if (storage != platform::StorageClass::Integer) return std::unexpected(wrong_type(statement, index, storage));
  return std::optional<std::int64_t>(statement.column_int64(index));
}

platform::SqliteResult<std::string> column_text(const platform::Statement& statement, int index) {
  platform::StorageClass storage = statement.column_storage(index);
  // Integers and blobs are refused here even though SQLite could render them as text.
  if (storage != platform::StorageClass::Text) return std::unexpected(wrong_type(statement, index, storage));
  return decode_text(statement, index);
}

platform::SqliteResult<std::optional<std::string>> column_optional_text(const platform::Statement& statement,
                                                              int index) {
  platform::StorageClass storage = statement.column_storage(index);
  if (storage == platform::StorageClass::Null) return std::optional<std::string>();
  if (storage != platform::StorageClass::Text) return std::unexpected(wrong_type(statement, index, storage));
  // VK_TRY returns a Utf8Error failure from decode_text unchanged, so an optional column rejects
  // bad text just like a required one.
  auto text = VK_TRY(decode_text(statement, index));
  return std::optional<std::string>(std::move(text));
}

platform::SqliteResult<Bytes> column_blob(const platform::Statement& statement, int index) {
  platform::StorageClass storage = statement.column_storage(index);
  // A text value is refused even when its bytes would form a valid blob.
  if (storage != platform::StorageClass::Blob) return std::unexpected(wrong_type(statement, index, storage));
  return decode_blob(statement, index);
}

platform::SqliteResult<std::optional<Bytes>> column_optional_blob(const platform::Statement& statement, int index) {
  platform::StorageClass storage = statement.column_storage(index);
  if (storage == platform::StorageClass::Null) return std::optional<Bytes>();
  if (storage != platform::StorageClass::Blob) return std::unexpected(wrong_type(statement, index, storage));
  return std::optional<Bytes>(decode_blob(statement, index));
}

// Worked example: "  CREATE   INDEX\n x  " becomes "CREATE INDEX x". The leading run is skipped,
// no separator is added before the first word because out is still empty, and the trailing run
// reaches the end and breaks the loop, so no space is left at the end.
std::string collapse_sql_whitespace(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  std::string out;
  // The output is never longer than the input, because each whitespace run adds at most one space
  // and only between two words.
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

Result<ManifestReadSnapshot> ManifestReadSnapshot::begin(platform::Connection& connection) {
  // SQLite refuses a nested BEGIN. Inside a caller's transaction the guard therefore holds
  // nothing, and the caller's transaction supplies the single view.
  if (connection.in_transaction()) return ManifestReadSnapshot(std::nullopt);
  auto transaction = platform::Transaction::begin_read(connection);
  // A failed BEGIN is mapped in internal mode only, without the read_failure_kind narrowing that
  // map_manifest_error_kind applies.
  if (!transaction) return std::unexpected(platform::map_internal_sqlite_error(std::move(transaction.error())));
  return ManifestReadSnapshot(std::move(*transaction));
}

Result<void> ManifestReadSnapshot::finish() {
  // A guard that began nothing, or one already finished, returns success at once, so a second call
  // to finish does nothing.
  if (!transaction_) return {};
  std::optional<platform::Transaction> transaction = std::move(transaction_);
  // Moving from an optional leaves it engaged with a moved-from value. The reset is what marks the
  // guard as holding nothing, whatever commit returns afterwards.
  transaction_.reset();
  // SQLite may already have ended the read transaction (after some failures); nothing to commit.
  if (!transaction->connection().in_transaction()) return {};
  auto done = transaction->commit();
  // A failed COMMIT is reported in internal mode, the same way a failed BEGIN is.
  if (!done) return std::unexpected(platform::map_internal_sqlite_error(std::move(done.error())));
  return {};
}

}  // namespace velkoro::storage
