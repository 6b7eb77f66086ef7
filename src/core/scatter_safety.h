// Scatter safety: a logical read over two or more shards is run by sending the same SQL to each
// shard and concatenating the rows. That is only correct when every answer row is computed from
// one stored row alone, which this check decides from the syntax tree before any shard is
// contacted. It holds the full tree to its rules itself and relies on no earlier check.
#pragma once

#include <string_view>

#include "common/error.h"
#include "platform/sql/sql_ast.h"

namespace velkoro::core {

// Succeeds when `statements` may be scattered unchanged; otherwise Unsupported "statement is not
// safe for unchanged scatter execution: {reason}" for the first rule broken.
Result<void> check_unchanged_scatter(const platform::sql::StatementList& statements);

// The scatter-safety error for `reason`.
EngineError scatter_unsafe(std::string_view reason);

}  // namespace velkoro::core
