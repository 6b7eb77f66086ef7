// Shared by the tests of the front end and of planning: SQL text run through the front-end steps
// in the order the engine's roads run them.
#pragma once

#include <string_view>

#include "common/error.h"
#include "sql/translator.h"

namespace velkoro::sql::testing {

// parse_sql (SQLite dialect), check_common_subset, normalize_statements and translate_to_sqlite in
// strict mode; the first error is returned unchanged.
inline Result<TranslatedSql> translate(std::string_view text) { return translate_sql_text(text); }

}  // namespace velkoro::sql::testing
