// Translation to shard SQL: the last front-end step before planning. The text a shard runs is the
// normalised text itself (every placeholder written "?N"); no statement is rewritten or rendered
// again, so comments, spacing, case, quoting and semicolons reach the shard as the caller wrote
// them.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace velkoro::sql
