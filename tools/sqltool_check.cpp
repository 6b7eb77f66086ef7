// velkoro-sqltool check: the front-end steps of the raw SQL road over one text.
#include <iostream>
#include <string>
#include <utility>

#include "common/error.h"
#include "sql/mod.h"
#include "sql/normalizer.h"
#include "sql/subset.h"
#include "sql/translator.h"

namespace {

using velkoro::EngineError;
using velkoro::ErrorKind;
using velkoro::Result;

// The shard text on one line: backslashes, line feeds and carriage returns are escaped as \\, \n
// and \r, so that a comment to the end of a line stays visibly where it was.
std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// parse, exactly one top-level statement, subset check, numbering, translation.
Result<velkoro::sql::TranslatedSql> front_end(const std::string& text) {
  using namespace velkoro::sql;
  auto parsed = parse_sql(text, SqlDialect::SQLite);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->statements.size() != 1)
    return velkoro::fail(ErrorKind::InvalidArgument,
                         "catalog-routed raw SQL must contain exactly one top-level statement");
  auto checked = check_common_subset(std::move(*parsed));
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto normalized = normalize_statements(std::move(*checked));
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  return translate_to_sqlite(std::move(*normalized), true);
}

}  // namespace

// Prints "ok <parameter count> <shard sql on one line>" or "error <code>: <message>".
int run_check(const std::string& text) {
  auto translated = front_end(text);
  if (!translated) {
    const EngineError& error = translated.error();
    std::cout << "error " << velkoro::error_kind_code(error.kind()) << ": " << error.diagnostic() << "\n";
    return 1;
  }
  std::cout << "ok " << translated->normalized.statement_parameters[0].parameter_count << " "
            << one_line(translated->shard_sql) << "\n";
  return 0;
}
