// Translation to shard SQL: the last front-end step before planning. The text a shard runs is the
// normalised text itself (every placeholder written "?N"); no statement is rewritten or rendered
// again, so comments, spacing, case, quoting and semicolons reach the shard as the caller wrote
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sql/normalizer.h"

namespace velkoro::sql {

// A CREATE TABLE of a batch that declares a generated-key column.
struct GeneratedKeyColumn {
  std::string table_name;   // as written, without quotes
  std::string column_name;  // as written, without quotes
  std::uint64_t statement_index = 0;  // 0-based position of the statement in the batch
};

// A batch ready for planning.
struct TranslatedSql {
  NormalizedSql normalized;
  // The SQL a shard runs: a byte-for-byte copy of `normalized.retained_sql`.
  std::string shard_sql;
  // One entry per CREATE TABLE that declares a generated-key column, in statement order.
  std::vector<GeneratedKeyColumn> generated_keys;
  // The mode the text was produced in; true on every road of the system.
  bool strict = true;
};

// Records the generated-key declarations of `normalized`, requires SQLite source and fixes the
// shard text. Fails with Internal when a CREATE TABLE carries an invalid generated-key
// declaration (the subset check refuses those first) and with InvalidArgument for a source
// dialect other than SQLite.
Result<TranslatedSql> translate_to_sqlite(NormalizedSql normalized, bool strict);

// What the raw SQL road and the logical query road say about a text of no or several statements.
inline constexpr std::string_view kRawSqlStatementCountMessage =
    "catalog-routed raw SQL must contain exactly one top-level statement";
inline constexpr std::string_view kLogicalSqlStatementCountMessage =
    "logical raw SQL must contain exactly one top-level statement";

// The front end of the SQL roads over one text, in this order: parse_sql in the SQLite dialect;
// when `statement_count_message` is given, exactly one top-level statement (else InvalidArgument
// with that message); check_common_subset; normalize_statements; translate_to_sqlite in strict
// mode. The first failure is returned as it is.
Result<TranslatedSql> translate_sql_text(
    std::string_view text, std::optional<std::string_view> statement_count_message = std::nullopt);

}  // namespace velkoro::sql
