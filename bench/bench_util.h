// Scaffolding shared by the benchmarks that weigh a piece of the engine against SQLite's own
// compiler: an in-memory connection holding the `users` table the compared statements name, and
// a loop that times both sides in the same run and reports the two figures and their ratio.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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

// The floor of a write by a session that has not written before: under the pool's rules it gets
// a connection of its own, and every new connection is checked. On a bare file that another
// connection keeps open (as the pool's anchor keeps a shard): an open, the reads that check a new
// connection when the shard is unchanged since its last full check, the INSERT and the close.
// The open reuses the file's log as the pool's connections do, through the VFS that the engine
// registers for them once it has opened one (SQLite's default VFS before that).
inline constexpr const char* kFloorCheckReads[] = {
    "PRAGMA cell_size_check = ON", "PRAGMA cell_size_check", "PRAGMA schema_version", "PRAGMA application_id",
    "PRAGMA user_version", "PRAGMA journal_mode",
    "SELECT singleton, layout_id, shard_id FROM velkoro_shard_metadata ORDER BY singleton LIMIT 3",
    "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON",
};

// Gives the file that `anchor` holds open the identity row that the floor's check reads.
inline bool add_floor_identity(sqlite3* anchor) {
  return sqlite3_exec(anchor,
                      "CREATE TABLE IF NOT EXISTS velkoro_shard_metadata "
                      "(singleton INTEGER PRIMARY KEY, layout_id BLOB, shard_id INTEGER); "
                      "INSERT OR IGNORE INTO velkoro_shard_metadata VALUES (1, zeroblob(16), 0)",
                      nullptr, nullptr, nullptr) == SQLITE_OK;
}

// One floor write of `insert` with `value` bound to ?1; false when a step fails.
inline bool floor_write(const std::string& path, std::string_view insert, std::int64_t value) {
  sqlite3* db = nullptr;
  const char* vfs = sqlite3_vfs_find("velkoro-existing-wal") != nullptr ? "velkoro-existing-wal" : nullptr;
  bool done = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs) == SQLITE_OK;
  for (const char* sql : kFloorCheckReads) {
    sqlite3_stmt* statement = nullptr;
    done = done && sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK;
    int rc = SQLITE_ROW;
    while (done && rc == SQLITE_ROW) rc = sqlite3_step(statement);
    done = done && rc == SQLITE_DONE;
    sqlite3_finalize(statement);
  }
  sqlite3_stmt* statement = nullptr;
  done = done && sqlite3_prepare_v2(db, insert.data(), static_cast<int>(insert.size()), &statement, nullptr) == SQLITE_OK;
  if (done) sqlite3_bind_int64(statement, 1, value);
  done = done && sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return done;
}

}  // namespace velkoro::bench
