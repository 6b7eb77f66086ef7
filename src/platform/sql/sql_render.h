// Turns syntax trees back into SQL text that SQLite reads as the same statement.
#pragma once

#include <string>

#include "platform/sql/sql_ast.h"

namespace velkoro::platform::sql {

struct RenderOptions {
  // Wrap every operator expression in parentheses, so the text shows how the parser grouped it.
  bool parenthesize_all = false;
};

// One statement as single-line SQL, without a terminating semicolon.
std::string render_statement(const Statement& statement, const RenderOptions& options = {});

// One query as single-line SQL.
std::string render_select(const Select& select, const RenderOptions& options = {});

// One expression as single-line SQL. Deep operator chains are rendered without recursion.
std::string render_expr(const Expr& expr, const RenderOptions& options = {});

// A name in its original quoting ("a""b", [x], `x`, 'x' or bare).
std::string render_identifier(const Identifier& id);

}  // namespace velkoro::platform::sql
