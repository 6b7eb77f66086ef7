// Shared by the tests of the front end and of planning: SQL text run through the front-end steps
// in the order the engine's roads run them.
#pragma once

#include <string_view>

#include "common/error.h"
#include "sql/mod.h"
#include "sql/normalizer.h"
#include "sql/subset.h"
#include "sql/translator.h"

namespace velkoro::sql::testing {

// parse_sql (SQLite dialect), check_common_subset, normalize_statements and translate_to_sqlite in
// strict mode; the first error is returned unchanged.
inline Result<TranslatedSql> translate(std::string_view text) {
  auto parsed = parse_sql(text, SqlDialect::SQLite);
  if (!parsed) return fail(std::move(parsed.error()));
  auto checked = check_common_subset(std::move(*parsed));
  if (!checked) return fail(std::move(checked.error()));
  auto normalized = normalize_statements(std::move(*checked));
  if (!normalized) return fail(std::move(normalized.error()));
  return translate_to_sqlite(std::move(*normalized), true);
}

}  // namespace velkoro::sql::testing
