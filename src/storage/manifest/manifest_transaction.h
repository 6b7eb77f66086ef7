// Manifest write transactions: the BEGIN IMMEDIATE transaction (platform::Transaction) that every
// manifest write runs under, and a small helper that runs one bound write statement and reports
// its changed-row count.
// Every failure here is an SQLite failure of the system's own statements, so it is mapped in
// internal mode.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"
#include "platform/sqlite/sqlite_transaction.h"

namespace velkoro::storage {

// Runs `sql` (one or more statements, no rows kept); a failure is mapped in internal mode.
Result<void> exec_manifest(platform::Connection& connection, std::string_view sql);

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

// BEGIN IMMEDIATE on the manifest connection, which must be outside any transaction. Leaving
// the returned transaction's scope without commit_manifest rolls it back.
Result<platform::Transaction> begin_manifest_write(platform::Connection& connection);

// COMMIT of a manifest transaction. On failure the transaction is rolled back and the mapped
// error returned; Internal "manifest transaction is no longer open" when it already ended.
Result<void> commit_manifest(platform::Transaction& transaction);

}  // namespace velkoro::storage
