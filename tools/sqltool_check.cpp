// velkoro-sqltool check: the front-end steps of the raw SQL road over one text.
#include <iostream>
#include <string>

#include "common/error.h"
#include "sql/translator.h"
#include "sqltool.h"

namespace {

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

}  // namespace

// Prints "ok <parameter count> <shard sql on one line>" or "error <code>: <message>".
int run_check(const std::string& text) {
  // The raw SQL road's front end: one statement, subset check, numbering, translation.
  auto translated = velkoro::sql::translate_sql_text(text, velkoro::sql::kRawSqlStatementCountMessage);
  if (!translated) return print_error(translated.error());
  std::cout << "ok " << translated->normalized.statement_parameters[0].parameter_count << " "
            << one_line(translated->shard_sql) << "\n";
  return 0;
}
