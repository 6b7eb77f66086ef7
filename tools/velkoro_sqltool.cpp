// velkoro-sqltool: runs one stage of the SQL front end over a text read from stdin.
//
//   velkoro-sqltool parse   one line per top-level statement, rendered as single-line SQL,
//                           or "error <code>: <message>"
//   velkoro-sqltool check   the raw SQL road's front end: one statement, subset, numbering and
//                           translation; "ok <parameter count> <shard sql on one line>" or
//                           "error <code>: <message>"
//   velkoro-sqltool plan CATALOG.json ROAD [PARAMS.json] [--session-key TEXT]
//                           where the statement runs (see sqltool_plan.cpp)
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/sql/sql_render.h"
#include "sql/parse.h"
#include "sqltool.h"

int print_error(const velkoro::EngineError& error) {
  std::cout << "error " << velkoro::error_kind_code(error.kind()) << ": " << error.diagnostic() << "\n";
  return 1;
}

namespace {

int run_parse(const std::string& text) {
  auto parsed = velkoro::sql::parse_sql(text, velkoro::sql::SqlDialect::SQLite);
  if (!parsed) return print_error(parsed.error());
  for (const auto* statement : parsed->statements)
    std::cout << velkoro::platform::sql::render_statement(*statement) << "\n";
  return 0;
}

struct Command {
  std::string_view name;
  int (*run)(const std::string& text);
  std::string_view help;
};

// Sub-commands; each reads the whole of stdin as one SQL text.
constexpr Command kCommands[] = {
    {"parse", run_parse, "print each statement as single-line SQL"},
    {"check", run_check, "print the parameter count and shard SQL of one statement"},
};

int usage() {
  std::cerr << "usage: velkoro-sqltool <command> < file.sql\n";
  for (const Command& c : kCommands) std::cerr << "  " << c.name << "  " << c.help << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "plan") return run_plan(argc, argv);
  if (argc != 2) return usage();
  std::string_view name = argv[1];
  for (const Command& c : kCommands) {
    if (c.name != name) continue;
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return c.run(text);
  }
  return usage();
}
