// Reading a 10,000-row result through query_sql, against a bare sqlite3_step loop that copies the
// same values into the same rows, in the same run. Target: query_sql at most 1.3 times the bare
// loop. Both read one table of an on-disk database (integer, text, real, blob and NULL
// columns), preparing and finalizing their statement each time.
//
// BM_QueryVsBareStep runs the two back to back in every iteration, so that a neighbour's load
// falls on both alike, and reports `bare_us` and `query_us` (the fastest read of each) and
// `ratio` (query over bare; at most 1.3 is within budget). BM_BareStepLoop and BM_QuerySql
// give the usual figures of each alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sqlite/sqlite.h"
#include "sql/execution.h"

namespace {

namespace fs = std::filesystem;
using velkoro::Row;
using velkoro::SqlValue;

constexpr int kRows = 10'000;
constexpr const char* kSelect = "SELECT id, name, score, payload, note FROM items ORDER BY id";

// One database file for the whole program, removed at exit.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "velkoro-query-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto opened = velkoro::platform::Connection::open((dir_ / "bench.sqlite").string(),
                                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!opened) std::abort();
    db_.emplace(std::move(*opened));
    std::string fill =
        "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, score REAL, payload BLOB, note TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kRows) +
        ") INSERT INTO items SELECT i, printf('customer-name-%08d', i), i * 0.25, randomblob(16), "
        "CASE WHEN i % 3 = 0 THEN NULL ELSE 'n' END FROM n;";
    if (!db_->exec(fill)) std::abort();
  }
  ~Fixture() {
    db_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  velkoro::platform::Connection& db() { return *db_; }

 private:
  fs::path dir_;
  std::optional<velkoro::platform::Connection> db_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// The baseline: raw SQLite calls copying every value into the engine's row form, with no
// limits, no UTF-8 check and no column metadata.
std::vector<Row> bare_step_loop(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  const int width = sqlite3_column_count(stmt);
  std::vector<Row> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    row.reserve(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: row.push_back(SqlValue::int64(sqlite3_column_int64(stmt, i))); break;
        case SQLITE_FLOAT: row.push_back(SqlValue::float64(sqlite3_column_double(stmt, i))); break;
        case SQLITE_TEXT: {
          auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          row.push_back(SqlValue::text(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))));
          break;
        }
        case SQLITE_BLOB: {
          auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
          row.push_back(SqlValue::binary(velkoro::Bytes(blob, blob + sqlite3_column_bytes(stmt, i))));
          break;
        }
        default: row.push_back(SqlValue::null()); break;
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return rows;
}

velkoro::ResultSet through_query_sql(velkoro::platform::Connection& db) {
  auto result = velkoro::sql::query_sql(db, kSelect, {}, 1'000'000, 1ULL << 40);
  if (!result || result->rows.size() != static_cast<std::size_t>(kRows)) std::abort();
  return std::move(*result);
}

void BM_BareStepLoop(benchmark::State& state) {
  sqlite3* db = fixture().db().handle();
  for (auto _ : state) benchmark::DoNotOptimize(bare_step_loop(db));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BareStepLoop)->Unit(benchmark::kMicrosecond);

void BM_QuerySql(benchmark::State& state) {
  auto& db = fixture().db();
  for (auto _ : state) benchmark::DoNotOptimize(through_query_sql(db));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_QuerySql)->Unit(benchmark::kMicrosecond);

void BM_QueryVsBareStep(benchmark::State& state) {
  auto& db = fixture().db();
  using Clock = std::chrono::steady_clock;
  double bare_best = 1e300, query_best = 1e300;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(bare_step_loop(db.handle()));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(through_query_sql(db));
    auto t2 = Clock::now();
    bare_best = std::min(bare_best, std::chrono::duration<double, std::micro>(t1 - t0).count());
    query_best = std::min(query_best, std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.counters["bare_us"] = bare_best;
  state.counters["query_us"] = query_best;
  state.counters["ratio"] = query_best / bare_best;
}
BENCHMARK(BM_QueryVsBareStep)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
