// The whole front end of the raw SQL road (parse, subset check, placeholder numbering,
// translation) against SQLite's own compiler for the same texts. Every statement the engine runs
// takes both, so the front end should cost at most 0.7 of what sqlite3_prepare_v2 +
// sqlite3_finalize costs. BM_FrontEndVsPrepare times both over the two statements together, in
// the same loop, and reports front_ns, prepare_ns (per pair of statements) and ratio.
#include <benchmark/benchmark.h>

#include <utility>

#include "bench_util.h"
#include "sql/translator.h"

namespace {

const char* const kStatements[] = {
    "SELECT id, name FROM users WHERE id = ?",
    "INSERT INTO users (id, name, email) VALUES (?, ?, ?)",
};

// parse_sql, the one-statement rule, check_common_subset, normalize_statements and
// translate_to_sqlite, as the raw road runs them.
bool front_end(const char* sql) {
  auto translated = velkoro::sql::translate_sql_text(sql, velkoro::sql::kRawSqlStatementCountMessage);
  benchmark::DoNotOptimize(translated);
  return translated.has_value();
}

void BM_FrontEnd(benchmark::State& state) {
  const char* sql = kStatements[state.range(0)];
  if (!front_end(sql)) state.SkipWithError("front end refused the statement");
  for (auto _ : state) benchmark::DoNotOptimize(front_end(sql));
}
BENCHMARK(BM_FrontEnd)->DenseRange(0, 1);

void BM_FrontEndVsPrepare(benchmark::State& state) {
  velkoro::bench::UsersConnection connection;
  velkoro::bench::time_against_prepare(
      state, "front_ns",
      [&] {
        for (const char* sql : kStatements) benchmark::DoNotOptimize(front_end(sql));
      },
      [&] {
        for (const char* sql : kStatements) connection.prepare(sql);
      });
}
BENCHMARK(BM_FrontEndVsPrepare)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace
