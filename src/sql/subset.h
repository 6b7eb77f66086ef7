// The common SQL subset: the small, portable part of SQLite's dialect that clients may send.
// Statements are held against a whitelist of clauses per statement kind; while the accepted parts
// are walked, every placeholder is collected with its source span for the numbering step.
#pragma once

#include <cstddef>
#include <vector>

#include "common/error.h"
#include "sql/normalizer.h"
#include "sql/parse.h"

namespace velkoro::sql {

// A batch that passed the subset check.
struct CheckedSql {
  ParsedSql parsed;
  // Per statement, the placeholders met while checking it, in the order of the walk.
  std::vector<std::vector<PlaceholderOccurrence>> placeholders;
};

// The deepest expression level the subset accepts; the top of a checked expression is level 1.
inline constexpr std::size_t kSubsetExpressionDepthLimit = 128;

// Holds every statement of `parsed` against the subset, in text order. The first refusal ends the
// check: Unsupported "statement {s} is outside the common SQL subset: {reason}", or LimitExceeded
// "statement {s} exceeds the common SQL expression depth limit of 128" for an expression nested
// past level 128 ({s} counts from 1).
Result<CheckedSql> check_common_subset(ParsedSql parsed);

}  // namespace velkoro::sql
