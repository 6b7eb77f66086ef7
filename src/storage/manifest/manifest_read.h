// What every reader of the manifest shares: the rule that gives a failed read its kind, typed
// column decoding that refuses a value of the wrong storage class, and the snapshot guard that
// keeps a read-only validation on one consistent view of the file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "platform/sqlite/sqlite.h"
#include "platform/sqlite/sqlite_transaction.h"

namespace velkoro::storage {

// The error of a failed SQLite call on the manifest: the failure is mapped in internal mode; the
// storage-level kinds (PermissionDenied, ReadOnly, Busy, Cancelled, StorageFull, OutOfMemory,
// StorageUnavailable) stay and every other kind becomes DataCorruption. The result carries
// `context` as its diagnostic and the mapped error as its source.
EngineError map_manifest_error_kind(platform::SqliteFailure failure, std::string_view context);

// Typed access to one column of the current row. A value of another storage class than the one
// asked for (NULL included, unless the value is optional) is the InvalidColumnType failure;
// text that is not UTF-8 is the Utf8Error failure. No conversion ever happens.
platform::SqliteResult<std::int64_t> column_integer(const platform::Statement& statement, int index);
platform::SqliteResult<std::optional<std::int64_t>> column_optional_integer(const platform::Statement& statement,
                                                                  int index);
platform::SqliteResult<std::string> column_text(const platform::Statement& statement, int index);
platform::SqliteResult<std::optional<std::string>> column_optional_text(const platform::Statement& statement,
                                                              int index);
platform::SqliteResult<Bytes> column_blob(const platform::Statement& statement, int index);
platform::SqliteResult<std::optional<Bytes>> column_optional_blob(const platform::Statement& statement, int index);

// Decodes columns 0, 1, ... of the current row as `Ts...` (std::int64_t, std::string, Bytes or
// an std::optional of one of them) into `Row`, whose members take the values in that order. The
// first column that does not decode ends the row with its failure.
template <class T>
platform::SqliteResult<T> column_value(const platform::Statement& statement, int index) {
  if constexpr (std::is_same_v<T, std::int64_t>) return column_integer(statement, index);
  else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) return column_optional_integer(statement, index);
  else if constexpr (std::is_same_v<T, std::string>) return column_text(statement, index);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return column_optional_text(statement, index);
  else if constexpr (std::is_same_v<T, Bytes>) return column_blob(statement, index);
  else {
    static_assert(std::is_same_v<T, std::optional<Bytes>>, "unsupported manifest column type");
    return column_optional_blob(statement, index);
  }
}

template <class Row, class... Ts>
platform::SqliteResult<Row> decode_row(const platform::Statement& statement) {
  std::tuple<Ts...> values;
  std::optional<platform::SqliteFailure> failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(... && [&] {
      auto value = column_value<Ts>(statement, static_cast<int>(I));
      if (!value) {
        failure.emplace(std::move(value.error()));
        return false;
      }
      std::get<I>(values) = std::move(*value);
      return true;
    }());
  }(std::index_sequence_for<Ts...>{});
  if (failure) return std::unexpected(std::move(*failure));
  return std::make_from_tuple<Row>(std::move(values));
}

// The first `N` columns of the current row, all integers.
template <std::size_t N>
platform::SqliteResult<std::array<std::int64_t, N>> column_integers(const platform::Statement& statement) {
  std::array<std::int64_t, N> row{};
  for (std::size_t i = 0; i < N; ++i) {
    auto value = VK_TRY(column_integer(statement, static_cast<int>(i)));
    row[i] = value;
  }
  return row;
}

// Steps a prepared statement to the end and decodes every row with `decode(statement)` (which
// returns SqliteResult<Row>). Any failure (step, decode) ends the read and is reported through
// map_manifest_error_kind with `read_message`; no row after a failing one is read.
template <class Row, class Decode>
Result<std::vector<Row>> step_manifest_rows(platform::Statement& statement, std::string_view read_message, Decode decode) {
  std::vector<Row> rows;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(map_manifest_error_kind(std::move(more.error()), read_message));
    if (!*more) break;
    platform::SqliteResult<Row> row = decode(statement);
    if (!row) return std::unexpected(map_manifest_error_kind(std::move(row.error()), read_message));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Prepares `sql` and reads all its rows with step_manifest_rows; a failed prepare is reported the
// same way.
template <class Row, class Decode>
Result<std::vector<Row>> collect_manifest_rows(platform::Connection& connection, std::string_view sql,
                                               std::string_view read_message, Decode decode) {
  auto statement = platform::Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(map_manifest_error_kind(std::move(statement.error()), read_message));
  return step_manifest_rows<Row>(*statement, read_message, decode);
}

// The same for a statement whose single parameter ?1 is bound to `limit`.
template <class Row, class Decode>
Result<std::vector<Row>> collect_manifest_rows_limited(platform::Connection& connection, std::string_view sql,
                                                       std::int64_t limit,
                                                       std::string_view read_message,
                                                       Decode decode) {
  auto statement = platform::Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(map_manifest_error_kind(std::move(statement.error()), read_message));
  if (auto bound = statement->bind_int64(1, limit); !bound) {
    return std::unexpected(map_manifest_error_kind(std::move(bound.error()), read_message));
  }
  return step_manifest_rows<Row>(*statement, read_message, decode);
}

// A DataCorruption error without a source.
inline EngineError manifest_corruption(std::string message) {
  return EngineError(ErrorKind::DataCorruption, std::move(message));
}

// Splits at runs of ASCII whitespace (space, tab, line feed, form feed, carriage return), drops
// empty pieces and joins the rest with one space.
std::string collapse_sql_whitespace(std::string_view text);

// Keeps a read-only validation on one snapshot of the manifest. When the connection is in
// autocommit mode it runs BEGIN DEFERRED, so that every statement of the validation reads the
// same committed state even if another connection commits between two of them; inside a
// caller's transaction it does nothing. finish() ends the read transaction it began (COMMIT);
// the destructor rolls it back if finish() was not reached.
class ManifestReadSnapshot {
 public:
  static Result<ManifestReadSnapshot> begin(platform::Connection& connection);

  // Ends the read transaction this guard began, if any.
  Result<void> finish();

 private:
  explicit ManifestReadSnapshot(std::optional<platform::Transaction> transaction) noexcept
      : transaction_(std::move(transaction)) {}
  // The read transaction this guard began; nothing inside a caller's transaction or once
  // finished. Its destructor rolls back what finish() did not end.
  std::optional<platform::Transaction> transaction_;
};

// Runs `body()` (returning Result<T>) inside a ManifestReadSnapshot. A failure of the body is
// returned as it is (the read transaction is rolled back).
template <class Body>
auto with_manifest_snapshot(platform::Connection& connection, Body body) -> decltype(body()) {
  auto snapshot = VK_TRY(ManifestReadSnapshot::begin(connection));
  auto result = body();
  if (!result) return result;
  VK_TRY(snapshot.finish());
  return result;
}

}  // namespace velkoro::storage
