// Manifest write transactions: the BEGIN IMMEDIATE guard that every manifest write runs under,
// and a small helper that runs one bound write statement and reports its changed-row count.
// Every failure here is an SQLite failure of the system's own statements, so it is mapped in
// internal mode.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "platform/sqlite.h"

namespace velkoro::storage {

// Runs `sql` (one or more statements, no rows kept); a failure is mapped in internal mode.
Result<void> exec_manifest(platform::Connection& connection, std::string_view sql);

// Rolls back the open transaction, if SQLite still has one. A failing rollback is ignored: the
// caller is already reporting the failure that led here.
void rollback_manifest(platform::Connection& connection) noexcept;

// One bound parameter of a manifest write: NULL, an integer, a text or a blob.
using ManifestParam =
    std::variant<std::monostate, std::int64_t, std::string_view, std::span<const std::uint8_t>>;

// Binds `params` to ?1, ?2, ... of a prepared statement, steps it once and resets it, so that
// one statement serves many rows. A statement that returns a row is a failure. Returns the
// number of rows changed.
Result<std::int64_t> execute_prepared_write(platform::Statement& statement, std::initializer_list<ManifestParam> params);

// Prepares `sql`, binds `params` to ?1, ?2, ... and steps it once. A statement that returns a
// row is a failure. Returns the number of rows the statement changed.
Result<std::int64_t> execute_manifest_write(platform::Connection& connection, std::string_view sql,
                                            std::initializer_list<ManifestParam> params);

// A BEGIN IMMEDIATE transaction on the manifest connection. Leaving its scope without commit()
// rolls it back (nothing is sent when SQLite already left the transaction).
class ManifestWriteTransaction {
 public:
  // Runs BEGIN IMMEDIATE; the connection must be outside any transaction.
  static Result<ManifestWriteTransaction> begin(platform::Connection& connection);

  ManifestWriteTransaction(ManifestWriteTransaction&& other) noexcept
      : connection_(other.connection_), active_(other.active_) {
    other.active_ = false;
  }
  ManifestWriteTransaction& operator=(ManifestWriteTransaction&&) = delete;
  ManifestWriteTransaction(const ManifestWriteTransaction&) = delete;
  ManifestWriteTransaction& operator=(const ManifestWriteTransaction&) = delete;
  ~ManifestWriteTransaction() { rollback(); }

  // Runs COMMIT. On failure the transaction is rolled back and the mapped error returned.
  Result<void> commit();
  // Rolls back now (idempotent).
  void rollback() noexcept;

 private:
  explicit ManifestWriteTransaction(platform::Connection& connection) noexcept
      : connection_(&connection), active_(true) {}
  platform::Connection* connection_;  // not owned
  bool active_;             // true until committed or rolled back
};

}  // namespace velkoro::storage
