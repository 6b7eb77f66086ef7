/*
 * Turns one SQLite text into a batch ready for planning. translate_sql_text runs these steps in
 * order: parse, the optional one-statement rule, the subset check and normalisation. Each failure
 * comes back unchanged through VK_TRY. It then hands the normalised batch to translate_to_sqlite.
 * That function collects every CREATE TABLE's generated-key declaration, refuses non-SQLite
 * source, and takes the retained normalised text as the shard text without rewriting it.
 */
#include "sql/translator.h"

#include <utility>

#include "sql/generated.h"
#include "sql/parse.h"
#include "sql/subset.h"

namespace velkoro::sql {

namespace ast = platform::sql;

Result<TranslatedSql> translate_to_sqlite(NormalizedSql normalized, bool strict) {
  // Every road asks for strict translation, in which the normalised text is the shard text; the
  // flag is kept on the result for the planner.
  std::vector<GeneratedKeyColumn> generated_keys;
  const ParsedSql& parsed = normalized.parsed;
  // The declaration scan runs before the dialect check, so a batch with an Invalid declaration
  // reports Internal even when its dialect is also wrong.
  for (std::size_t i = 0; i < parsed.statements.size(); ++i) {
    const ast::Statement& statement = parsed.statements[i];
    if (statement.kind != ast::StatementKind::CreateTable) continue;
    GeneratedKeyOutcome outcome =
        recognise_generated_key(parsed.dialect, i, statement.as<ast::CreateTableStatement>());
    switch (outcome.kind) {
      case GeneratedKeyOutcome::Kind::NotDeclared:
        break;
      // On every road check_common_subset refuses such declarations first, so reaching this case
      // is reported as Internal, not as the caller's mistake.
      case GeneratedKeyOutcome::Kind::Invalid:
        return fail(ErrorKind::Internal,
                    "validated generated-key DDL does not match its retained AST intent");
      case GeneratedKeyOutcome::Kind::Declared:
        generated_keys.push_back(GeneratedKeyColumn{std::move(outcome.declaration.table_name),
                                                    std::move(outcome.declaration.column_name),
                                                    outcome.declaration.statement_index});
        break;
    }
  }
  if (parsed.dialect != SqlDialect::SQLite)
    return fail(ErrorKind::InvalidArgument, "strict SQLite translation requires SQLite source SQL");

  TranslatedSql out;
  // shard_sql is copied while normalized is still intact; moving normalized into out first would
  // leave this line copying from a moved-from object.
  out.shard_sql = normalized.retained_sql;
  out.normalized = std::move(normalized);
  out.generated_keys = std::move(generated_keys);
  out.strict = strict;
  return out;
}

Result<TranslatedSql> translate_sql_text(std::string_view text,
                                         std::optional<std::string_view> statement_count_message) {
  auto parsed = VK_TRY(parse_sql(text, SqlDialect::SQLite));
  if (statement_count_message && parsed.statements.size() != 1)
    return fail(ErrorKind::InvalidArgument, std::string(*statement_count_message));
  auto checked = VK_TRY(check_common_subset(std::move(parsed)));
  auto normalized = VK_TRY(normalize_statements(std::move(checked)));
  return translate_to_sqlite(std::move(normalized), true);
}

}  // namespace velkoro::sql
