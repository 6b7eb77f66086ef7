// Scaffolding shared by the benchmarks that weigh a piece of the engine against SQLite's own
// compiler: an in-memory connection holding the `users` table the compared statements name, and
// a loop that times both sides in the same run and reports the two figures and their ratio.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace velkoro::bench {

// An in-memory connection on which the users table exists, so prepare does its whole work.
class UsersConnection {
 public:
  UsersConnection() {
    sqlite3_open(":memory:", &db_);
    sqlite3_exec(db_, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, email TEXT)", nullptr, nullptr,
                 nullptr);
  }
  ~UsersConnection() { sqlite3_close(db_); }
  UsersConnection(const UsersConnection&) = delete;
  UsersConnection& operator=(const UsersConnection&) = delete;

  // sqlite3_prepare_v2 + sqlite3_finalize of `sql`.
  void prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    benchmark::DoNotOptimize(stmt);
    sqlite3_finalize(stmt);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The baseline alone: prepare + finalize of `sql` on a fresh users connection.
inline void run_prepare(benchmark::State& state, const char* sql) {
  UsersConnection connection;
  for (auto _ : state) connection.prepare(sql);
}

// Times `ours()` and `baseline()` in turns of 64 calls each, in the same loop, and reports the
// mean nanoseconds per call of each (counters `figure` and "prepare_ns") and `figure`/prepare as
// "ratio".
template <class Ours, class Baseline>
void time_against_prepare(benchmark::State& state, const std::string& figure, Ours&& ours, Baseline&& baseline) {
  using Clock = std::chrono::steady_clock;
  constexpr int kRounds = 64;
  double ours_ns = 0, prepare_ns = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) ours();
    auto t1 = Clock::now();
    for (int i = 0; i < kRounds; ++i) baseline();
    auto t2 = Clock::now();
    ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    prepare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    rounds += kRounds;
  }
  if (rounds > 0) {
    state.counters[figure] = ours_ns / static_cast<double>(rounds);
    state.counters["prepare_ns"] = prepare_ns / static_cast<double>(rounds);
    state.counters["ratio"] = ours_ns / prepare_ns;
  }
}

}  // namespace velkoro::bench
