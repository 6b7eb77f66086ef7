// parse_sql against SQLite's own compiler. Every statement the engine runs is parsed by
// parse_sql first and then prepared by SQLite, so parsing should cost at most half of what
// sqlite3_prepare_v2 + sqlite3_finalize costs for the same text (target ratio <= 0.5).
// BM_ParseVsPrepare times both in the same loop and reports parse_ns, prepare_ns and ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "sql/mod.h"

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
  void prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    benchmark::DoNotOptimize(stmt);
    sqlite3_finalize(stmt);
  }

 private:
  sqlite3* db_ = nullptr;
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
  const char* sql = kStatements[state.range(0)];
  Connection connection;
  for (auto _ : state) connection.prepare(sql);
}
BENCHMARK(BM_SqlitePrepareFinalize)->DenseRange(0, 1);

void BM_ParseVsPrepare(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const char* sql = kStatements[state.range(0)];
  Connection connection;
  constexpr int kRounds = 64;
  double parse_ns = 0, prepare_ns = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto parsed = velkoro::sql::parse_sql(sql, velkoro::sql::SqlDialect::SQLite);
      benchmark::DoNotOptimize(parsed);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kRounds; ++i) connection.prepare(sql);
    auto t2 = Clock::now();
    parse_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    prepare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    rounds += kRounds;
  }
  if (rounds > 0) {
    state.counters["parse_ns"] = parse_ns / static_cast<double>(rounds);
    state.counters["prepare_ns"] = prepare_ns / static_cast<double>(rounds);
    state.counters["ratio"] = parse_ns / prepare_ns;
  }
}
BENCHMARK(BM_ParseVsPrepare)->DenseRange(0, 1);

}  // namespace
