// Fuzzes the front end of the raw SQL road: parse, subset check, placeholder numbering and
// translation, plus the two schema rules, over arbitrary bytes. Besides the sanitizers' own
// findings it checks what must hold for every accepted text:
// - every parameter number lies in 1..32766 and the count is the highest of them;
// - the retained text is a fixpoint: it passes the same steps again with the same numbers and
//   comes back unchanged, and the shard text is the retained text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sql/normalizer.h"
#include "sql/schema_rules.h"
#include "sql/translator.h"

namespace {

using namespace velkoro::sql;

[[noreturn]] void violated(const char* what, std::string_view text) {
  std::fprintf(stderr, "invariant violated: %s\ninput: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)check_authoritative_migration_sql(text);
  (void)check_persistent_schema_sql(text);

  auto translated = translate_sql_text(text);
  if (!translated) {
    if (translated.error().kind() == velkoro::ErrorKind::Internal)
      violated("internal error from the front end", text);
    return 0;
  }
  const NormalizedSql& normalized = translated->normalized;
  if (translated->shard_sql != normalized.retained_sql) violated("shard text differs", text);
  for (const StatementParameters& parameters : normalized.statement_parameters) {
    std::uint64_t highest = 0;
    for (std::uint64_t number : parameters.numbers) {
      if (number < 1 || number > kMaxParameterNumber) violated("number out of range", text);
      if (number > highest) highest = number;
    }
    if (highest != parameters.parameter_count) violated("count is not the highest number", text);
  }

  auto again = translate_sql_text(normalized.retained_sql);
  if (!again) violated("retained text refused", normalized.retained_sql);
  if (again->normalized.retained_sql != normalized.retained_sql)
    violated("retained text is not a fixpoint", normalized.retained_sql);
  const auto& before = normalized.statement_parameters;
  const auto& after = again->normalized.statement_parameters;
  if (before.size() != after.size()) violated("statement count changed", normalized.retained_sql);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].numbers != after[i].numbers || before[i].parameter_count != after[i].parameter_count)
      violated("numbering changed", normalized.retained_sql);
  }
  return 0;
}
