// The whole front end of the raw SQL road (parse, subset check, placeholder numbering,
// translation) against SQLite's own compiler for the same texts. Every statement the engine runs
// takes both, so the front end should cost at most 0.7 of what sqlite3_prepare_v2 +
// sqlite3_finalize costs. BM_FrontEndVsPrepare times both over the two statements together, in
// the same loop, and reports front_ns, prepare_ns (per pair of statements) and ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <utility>

#include "sql/mod.h"
#include "sql/normalizer.h"
#include "sql/subset.h"
#include "sql/translator.h"

namespace {

const char* const kStatements[] = {
    "SELECT id, name FROM users WHERE id = ?",
    "INSERT INTO users (id, name, email) VALUES (?, ?, ?)",
};

// A connection on which the statements' table exists, so prepare does its whole work.
class Connection {
 public:
  Connection() {
    sqlite3_open(":memory:", &db_);
    sqlite3_exec(db_, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, email TEXT)", nullptr, nullptr,
                 nullptr);
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    benchmark::DoNotOptimize(stmt);
    sqlite3_finalize(stmt);
  }

 private:
  sqlite3* db_ = nullptr;
};

// parse_sql, check_common_subset, normalize_statements and translate_to_sqlite, as the raw road
// runs them.
bool front_end(const char* sql) {
  using namespace velkoro::sql;
  auto parsed = parse_sql(sql, SqlDialect::SQLite);
  if (!parsed || parsed->statements.size() != 1) return false;
  auto checked = check_common_subset(std::move(*parsed));
  if (!checked) return false;
  auto normalized = normalize_statements(std::move(*checked));
  if (!normalized) return false;
  auto translated = translate_to_sqlite(std::move(*normalized), true);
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
  using Clock = std::chrono::steady_clock;
  Connection connection;
  constexpr int kRounds = 64;
  double front_ns = 0, prepare_ns = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i)
      for (const char* sql : kStatements) benchmark::DoNotOptimize(front_end(sql));
    auto t1 = Clock::now();
    for (int i = 0; i < kRounds; ++i)
      for (const char* sql : kStatements) connection.prepare(sql);
    auto t2 = Clock::now();
    front_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    prepare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    rounds += kRounds;
  }
  if (rounds > 0) {
    state.counters["front_ns"] = front_ns / static_cast<double>(rounds);
    state.counters["prepare_ns"] = prepare_ns / static_cast<double>(rounds);
    state.counters["ratio"] = front_ns / prepare_ns;
  }
}
BENCHMARK(BM_FrontEndVsPrepare)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace
