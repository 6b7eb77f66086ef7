// parse_sql against SQLite's own compiler. Every statement the engine runs is parsed by
// parse_sql first and then prepared by SQLite, so parsing should cost at most half of what
// sqlite3_prepare_v2 + sqlite3_finalize costs for the same text (target ratio <= 0.5).
// BM_ParseVsPrepare times both in the same loop and reports parse_ns, prepare_ns and ratio.
#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "sql/parse.h"

namespace {

const char* const kStatements[] = {
    "SELECT id, name FROM users WHERE id = ?",
    "INSERT INTO users (id, name, email) VALUES (?, ?, ?)",
};

void BM_ParseSql(benchmark::State& state) {
  const char* sql = kStatements[state.range(0)];
  for (auto _ : state) {
    auto parsed = velkoro::sql::parse_sql(sql, velkoro::sql::SqlDialect::SQLite);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseSql)->DenseRange(0, 1);

void BM_SqlitePrepareFinalize(benchmark::State& state) {
  velkoro::bench::run_prepare(state, kStatements[state.range(0)]);
}
BENCHMARK(BM_SqlitePrepareFinalize)->DenseRange(0, 1);

void BM_ParseVsPrepare(benchmark::State& state) {
  const char* sql = kStatements[state.range(0)];
  velkoro::bench::UsersConnection connection;
  velkoro::bench::time_against_prepare(
      state, "parse_ns",
      [&] {
        auto parsed = velkoro::sql::parse_sql(sql, velkoro::sql::SqlDialect::SQLite);
        benchmark::DoNotOptimize(parsed);
      },
      [&] { connection.prepare(sql); });
}
BENCHMARK(BM_ParseVsPrepare)->DenseRange(0, 1);

}  // namespace
