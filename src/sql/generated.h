// Generated-key column declarations: the one column of a table whose values SQLite assigns when
// an INSERT leaves them out, written `name INTEGER PRIMARY KEY AUTOINCREMENT`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sql/sql_ast.h"
#include "sql/parse.h"

namespace velkoro::sql {

// The generated-key column that a CREATE TABLE statement declares.
struct GeneratedKeyDeclaration {
  // 0-based position, in the column's option list, of the option that marks the column as
  // generated; for SQLite source always 1 (the AUTOINCREMENT after PRIMARY KEY).
  std::optional<std::uint64_t> marker_option;
  std::string table_name;   // as written, without quotes, case kept
  std::string column_name;  // as written, without quotes, case kept
  std::uint64_t statement_index = 0;  // 0-based position of the statement in its batch
  std::uint64_t column_index = 0;     // 0-based position of the column in the column list
};

// What a CREATE TABLE says about a generated key.
struct GeneratedKeyOutcome {
  enum class Kind : std::uint8_t {
    NotDeclared,  // no column carries a generated-key marker option
    Invalid,      // a marker is present, but not in the exact shape of a declaration
    Declared,     // `declaration` names the generated-key column
  };
  Kind kind = Kind::NotDeclared;
  GeneratedKeyDeclaration declaration;  // Declared only
};

// Decides whether `statement` declares a generated-key column. A declaration column reads
// exactly: name, INTEGER, PRIMARY KEY, AUTOINCREMENT, with nothing else on the column, no other
// primary key in the table, no IF NOT EXISTS and an unqualified table name. Any column option
// that asks for generated values (AUTOINCREMENT, a generated column) outside that shape makes
// the outcome Invalid. Pure; never fails.
GeneratedKeyOutcome recognise_generated_key(SqlDialect dialect, std::uint64_t statement_index,
                                            const platform::sql::CreateTableStatement& statement);

}  // namespace velkoro::sql
