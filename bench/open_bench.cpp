// Opening an existing database: the whole open of an 8-shard directory (locks, manifest checks,
// verification of every shard, publication) against the floor of what any open must do, opening
// the same 9 SQLite files with sqlite3_open_v2 and reading each one's sqlite_schema. Both run in
// turns in the same loop; the counters give each mean in microseconds and their ratio (target:
// at most 10).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "embedded/close.h"
#include "embedded/engine.h"
#include "platform/runtime/runtime.h"

namespace {

using namespace velkoro;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kShards = 8;

embedded::EmbeddedOptions options_for(const std::string& path) {
  return embedded::EmbeddedOptions{.path = path, .engine_config = *core::new_engine_config(4, 32), .shards = kShards};
}

// Opens every file, reads its whole sqlite_schema and closes it again.
void open_files_and_read_schema(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
}

void BM_OpenExistingEightShardDirectory(benchmark::State& state) {
  char pattern[] = "/tmp/velkoro-open-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const std::string path = std::string(pattern) + "/db";
  auto runtime = platform::Runtime::create();
  auto enter = runtime->enter();
  {
    auto created = embedded::open_database(options_for(path));
    if (!created) {
      state.SkipWithError(created.error().diagnostic().c_str());
      return;
    }
    (void)embedded::close_database(*created);
  }
  std::vector<std::string> files{path + "/manifest.sqlite"};
  for (int shard = 0; shard < kShards; ++shard) {
    char name[32];
    std::snprintf(name, sizeof name, "/shards/%04d.sqlite", shard);
    files.push_back(path + name);
  }

  double open_us = 0, baseline_us = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto database = embedded::open_database(options_for(path));
    const auto t1 = Clock::now();
    if (!database) {
      state.SkipWithError(database.error().diagnostic().c_str());
      break;
    }
    (void)embedded::close_database(*database);
    const auto t2 = Clock::now();
    open_files_and_read_schema(files);
    const auto t3 = Clock::now();
    open_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    baseline_us += std::chrono::duration<double, std::micro>(t3 - t2).count();
    ++rounds;
  }
  if (rounds > 0) {
    state.counters["open_us"] = open_us / static_cast<double>(rounds);
    state.counters["sqlite_open_schema_us"] = baseline_us / static_cast<double>(rounds);
    state.counters["ratio"] = open_us / baseline_us;
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
}

BENCHMARK(BM_OpenExistingEightShardDirectory)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
