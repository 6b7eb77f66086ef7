// The hot path of every request: admission to a shard's pool, checkout of an idle connection,
// the (skipped) probe, a controlled point SELECT by rowid and the return of the connection,
// against prepare + step + finalize of the same SELECT on a bare connection to the same shard
// file, in the same run.
//
// BM_NewAffinityWrite is one request of a session never seen before writing one row: admission
// with a new affinity, checkout (the pool's idle connections were all written by earlier
// sessions, so the last one is evicted and a new connection opened and verified), the probe, a
// controlled INSERT and the return; against prepare + bind + step + finalize of the same INSERT
// on one bare WAL file with synchronous FULL, in turns, by wall time (the commit's sync is most of
// both). Reports `pooled_us`, `bare_us` and `ratio` (budget: at most 1.5), and `floor_us` with
// `floor_ratio` (pooled over floor; budget: at most 1.2 where 1.5 is out of reach): a new,
// checked connection on the same bare file for each write, what the pool's rules make the least
// such a write costs (see bench_util.h).
//
// BM_PooledPointSelect runs the two in turns of 64 calls, timed by the thread's CPU clock, and reports `pooled_ns`, `bare_ns` and
// `ratio` (pooled over bare; budget: at most 1.5), and `query_sql_ns`, the front end's row reading
// alone on the bare connection (the pool and the controlled regime are the rest). BM_PooledScaling runs the pooled read on 1
// thread and then on 8 threads, each thread on its own shard, for a fixed time each, and reports
// the two rates and `ratio` (8 threads over 1; budget: at least 6); `bare_ratio` is the same
// figure for bare connections, the ceiling that SQLite and the machine allow, and
// `bare_reused_ratio` the same for a bare statement prepared once and only stepped (as the pool's
// statement cache does), the ceiling for reads this cheap. On a machine busy
// with other work the rates say little; `cpu_growth` (thread CPU time per read with 8 threads over
// that with one) stays near 1 unless the threads contend for shared state.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <ctime>
#include <vector>

#include "bench_util.h"
#include "common/format.h"
#include "core/catalog_snapshot.h"
#include "core/control.h"
#include "platform/sqlite/sqlite.h"
#include "sql/execution.h"
#include "storage/coordination/root_coordination.h"
#include "storage/pool/checkout.h"
#include "storage/shard/fingerprint.h"
#include "storage/shard/shard_directory.h"
#include "storage/shard/shard_identity.h"

namespace {

namespace fs = std::filesystem;
namespace storage = velkoro::storage;
namespace core = velkoro::core;
namespace platform = velkoro::platform;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kShards = 8;
constexpr std::uint64_t kGeneration = 1;
constexpr int kRows = 1000;
constexpr std::string_view kSelect = "SELECT id, v FROM t WHERE id = 42";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pool bench set-up failed: %s\n", what.c_str());
  std::abort();
}

// Eight stamped shard files with a 1000-row table, their root coordination with the trusted
// fingerprint, and the pools over them; removed at exit.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "velkoro-pool-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    dir_ = fs::canonical(pattern);
    fs::create_directory(storage::shards_directory_path(dir_));
    storage::ShardLayout layout;
    for (std::size_t i = 0; i < layout.layout_id.size(); ++i) layout.layout_id[i] = static_cast<std::uint8_t>(i + 1);
    layout.layout_state = storage::ShardLayoutState::Ready;
    for (std::uint16_t s = 0; s < kShards; ++s) write_shard(s, layout);

    auto coordination = storage::acquire_root_coordination(dir_);
    if (!coordination) die(coordination.error().diagnostic());
    {
      auto connection = open(storage::shard_path(dir_, 0));
      auto fingerprint = storage::compute_application_schema_fingerprint(connection, kGeneration);
      if (!fingerprint) die(fingerprint.error().diagnostic());
      if (!storage::publish_trusted_fingerprints(**coordination, *fingerprint, std::nullopt)) die("publish");
    }
    auto snapshot = std::make_shared<core::CatalogSnapshot>();
    snapshot->routing.shard_count = kShards;
    snapshot->catalog.schema_generation.store(kGeneration);
    storage::StorageRoot root{layout, dir_, snapshot, *coordination};
    auto pools = storage::build_shard_pools(root, 2, 8);
    if (!pools) die(pools.error().diagnostic());
    pools_ = std::move(*pools);
  }
  ~Fixture() {
    pools_.clear();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const storage::ShardPools& pools() const { return pools_; }
  fs::path shard_file(std::uint16_t shard) const { return storage::shard_path(dir_, shard); }
  fs::path bare_file() const { return dir_ / "bare.sqlite"; }

  static platform::Connection open(const fs::path& path) {
    auto opened = platform::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!opened) die(opened.error().text());
    return std::move(*opened);
  }

 private:
  void write_shard(std::uint16_t shard, const storage::ShardLayout& layout) {
    platform::Connection c = open(storage::shard_path(dir_, shard));
    std::string sql = velkoro::strformat(
        "PRAGMA journal_mode = WAL; PRAGMA application_id = {}; PRAGMA user_version = {};",
        static_cast<std::int64_t>(layout.shard_application_id), kGeneration);
    sql += std::string(storage::kShardMetadataCreateSql) + ";";
    sql += "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);";
    sql += velkoro::strformat(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO t SELECT i, printf('value-%06d', i) FROM n;",
        kRows);
    if (!c.exec(sql)) die("shard schema");
    auto insert = platform::Statement::prepare(c, "INSERT INTO velkoro_shard_metadata VALUES (1, ?1, ?2)");
    if (!insert || !insert->bind_blob(1, layout.layout_id) || !insert->bind_int64(2, shard) || !insert->step()) {
      die("shard metadata row");
    }
  }

  fs::path dir_;
  storage::ShardPools pools_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// One request's admission to `shard` as `session`, its checkout, and `sql` probed on it.
storage::CheckedOutConnection checkout_probed(const storage::ShardPools& pools, std::uint16_t shard,
                                              std::uint64_t session, const core::SharedControl& control,
                                              std::string_view sql) {
  storage::AcquireShardConnection step =
      storage::acquire_shard_connection(pools, shard, storage::ConnectionAffinity::keyed(session));
  platform::Waiter waiter;
  auto admitted = step.poll(waiter);
  if (!admitted || !*admitted) die("admission");
  auto connection = storage::checkout_connection(std::move(**admitted), control);
  if (!connection) die(connection.error().diagnostic());
  if (!storage::probe_statement_effects(*connection, control, sql)) die("probe");
  return std::move(*connection);
}

// One request's pooled read: admission, checkout, probe, controlled query, return.
void pooled_read(const storage::ShardPools& pools, std::uint16_t shard, std::uint64_t session) {
  auto control = core::RequestControl::create(std::nullopt);
  storage::CheckedOutConnection connection = checkout_probed(pools, shard, session, control, kSelect);
  auto rows = storage::run_controlled_query(connection, control, kSelect, {}, core::ResultLimits{100, 1 << 20});
  auto reported = control->complete_control(std::move(rows));
  if (!reported || reported->rows.size() != 1) die("pooled read");
  benchmark::DoNotOptimize(reported->rows.data());
}

constexpr std::string_view kInsert = "INSERT INTO t (v) VALUES (?1)";

// One request's pooled write by `session`: admission, checkout, probe, controlled INSERT, return.
void pooled_write(const storage::ShardPools& pools, std::uint16_t shard, std::uint64_t session) {
  auto control = core::RequestControl::create(std::nullopt);
  storage::CheckedOutConnection connection = checkout_probed(pools, shard, session, control, kInsert);
  const velkoro::SqlValue value = velkoro::SqlValue::text("value");
  auto changed = storage::run_controlled_statement(connection, control, kInsert, std::span(&value, 1));
  auto reported = control->complete_control(std::move(changed));
  if (!reported || *reported != 1) die(reported ? "pooled write changed no row" : reported.error().diagnostic());
}

// prepare + bind + step + finalize of the same INSERT on a bare connection.
void bare_write(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, kInsert.data(), static_cast<int>(kInsert.size()), &statement, nullptr);
  sqlite3_bind_text(statement, 1, "value", -1, SQLITE_STATIC);
  if (sqlite3_step(statement) != SQLITE_DONE) die("bare write");
  sqlite3_finalize(statement);
}

// prepare + step + finalize of the same SELECT on a bare connection.
void bare_read(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, kSelect.data(), static_cast<int>(kSelect.size()), &statement, nullptr);
  if (sqlite3_step(statement) != SQLITE_ROW) die("bare read");
  benchmark::DoNotOptimize(sqlite3_column_int64(statement, 0));
  sqlite3_finalize(statement);
}

// query_sql of the same SELECT on a bare connection: the share of the front end's row reading
// in the pooled figure (the rest is the pool and the controlled regime).
void query_read(platform::Connection& db) {
  auto rows = velkoro::sql::query_sql(db, kSelect, {}, 100, 1 << 20);
  if (!rows || rows->rows.size() != 1) die("query_sql read");
  benchmark::DoNotOptimize(rows->rows.data());
}

// The calling thread's CPU time: on a machine shared with other work, a neighbour's load does not
// count against whichever side it happened to interrupt.
double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

void BM_PooledPointSelect(benchmark::State& state) {
  const storage::ShardPools& pools = fixture().pools();
  platform::Connection bare = Fixture::open(fixture().shard_file(0));
  constexpr int kTurn = 64;
  double pooled_ns = 0, bare_ns = 0, query_ns = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_ns();
    for (int i = 0; i < kTurn; ++i) pooled_read(pools, 0, 1);
    const double t1 = thread_cpu_ns();
    for (int i = 0; i < kTurn; ++i) bare_read(bare.handle());
    const double t2 = thread_cpu_ns();
    for (int i = 0; i < kTurn; ++i) query_read(bare);
    const double t3 = thread_cpu_ns();
    pooled_ns += t1 - t0;
    bare_ns += t2 - t1;
    query_ns += t3 - t2;
    calls += kTurn;
  }
  state.counters["pooled_ns"] = pooled_ns / static_cast<double>(calls);
  state.counters["bare_ns"] = bare_ns / static_cast<double>(calls);
  state.counters["query_sql_ns"] = query_ns / static_cast<double>(calls);
  state.counters["ratio"] = pooled_ns / bare_ns;
}
BENCHMARK(BM_PooledPointSelect)->Repetitions(5)->ReportAggregatesOnly(false);

// What `threads` threads, thread k on shard k, did in `span`: reads per second of wall time, and
// the mean thread CPU time per read (which a neighbour's load does not inflate, while shared
// state that the threads fight over does).
struct Throughput {
  double per_second = 0;
  double cpu_ns_per_read = 0;
};

template <class Read>
Throughput throughput(int threads, std::chrono::milliseconds span, Read read) {
  std::atomic<std::int64_t> total{0};
  std::atomic<std::int64_t> cpu_ns{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int k = 0; k < threads; ++k) {
    workers.emplace_back([&, k] {
      auto reader = read(static_cast<std::uint16_t>(k));
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      std::int64_t n = 0;
      const double cpu_start = thread_cpu_ns();
      const auto until = Clock::now() + span;
      while (Clock::now() < until) {
        for (int i = 0; i < 32; ++i) reader();
        n += 32;
      }
      cpu_ns.fetch_add(static_cast<std::int64_t>(thread_cpu_ns() - cpu_start));
      total.fetch_add(n);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Throughput{static_cast<double>(total.load()) / seconds,
                    static_cast<double>(cpu_ns.load()) / static_cast<double>(total.load())};
}

void BM_PooledScaling(benchmark::State& state) {
  const storage::ShardPools& pools = fixture().pools();
  constexpr auto kSpan = std::chrono::milliseconds(300);
  auto pooled = [&](std::uint16_t shard) { return [&pools, shard] { pooled_read(pools, shard, shard + 1u); }; };
  auto bare = [&](std::uint16_t shard) {
    auto connection = std::make_shared<platform::Connection>(Fixture::open(fixture().shard_file(shard)));
    return [connection] { bare_read(connection->handle()); };
  };
  // The same SELECT kept prepared on a bare connection and only stepped and reset, as the pool's
  // statement cache does: what is left per read is SQLite's read transaction, whose WAL lock
  // calls take a lock of the whole process in the kernel, so cheap reads scale less.
  auto bare_reused = [&](std::uint16_t shard) {
    auto connection = std::make_shared<platform::Connection>(Fixture::open(fixture().shard_file(shard)));
    auto statement = std::make_shared<platform::Statement>(*platform::Statement::prepare(*connection, kSelect));
    return [connection, statement] {
      if (!statement->step().value_or(false)) die("bare reused read");
      benchmark::DoNotOptimize(statement->column_int64(0));
      (void)statement->reset();
    };
  };
  Throughput one, eight, bare_one, bare_eight, reused_one, reused_eight;
  for (auto _ : state) {
    one = throughput(1, kSpan, pooled);
    eight = throughput(kShards, kSpan, pooled);
    bare_one = throughput(1, kSpan, bare);
    bare_eight = throughput(kShards, kSpan, bare);
    reused_one = throughput(1, kSpan, bare_reused);
    reused_eight = throughput(kShards, kSpan, bare_reused);
  }
  state.counters["rate_1"] = one.per_second;
  state.counters["rate_8"] = eight.per_second;
  state.counters["ratio"] = eight.per_second / one.per_second;
  state.counters["bare_ratio"] = bare_eight.per_second / bare_one.per_second;
  state.counters["bare_reused_ratio"] = reused_eight.per_second / reused_one.per_second;
  // CPU per read with 8 threads over CPU per read with one: 1.0 when nothing is shared.
  state.counters["cpu_growth"] = eight.cpu_ns_per_read / one.cpu_ns_per_read;
  state.counters["bare_cpu_growth"] = bare_eight.cpu_ns_per_read / bare_one.cpu_ns_per_read;
}
BENCHMARK(BM_PooledScaling)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NewAffinityWrite(benchmark::State& state) {
  const storage::ShardPools& pools = fixture().pools();
  platform::Connection bare = Fixture::open(fixture().bare_file());
  if (!bare.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                 "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT)") ||
      !velkoro::bench::add_floor_identity(bare.handle())) {
    die("bare file");
  }
  const std::string floor_file = fixture().bare_file().string();
  // Sessions never used before, and none of them the pool's earlier readers.
  static std::uint64_t next_session = 1u << 20;
  constexpr int kTurn = 16;
  double pooled_ns = 0, bare_ns = 0, floor_ns = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kTurn; ++i) pooled_write(pools, 1, ++next_session);
    const auto t1 = Clock::now();
    for (int i = 0; i < kTurn; ++i) bare_write(bare.handle());
    const auto t2 = Clock::now();
    for (int i = 0; i < kTurn; ++i) {
      if (!velkoro::bench::floor_write(floor_file, kInsert, calls + i)) die("floor write");
    }
    const auto t3 = Clock::now();
    pooled_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    floor_ns += std::chrono::duration<double, std::nano>(t3 - t2).count();
    calls += kTurn;
  }
  state.counters["pooled_us"] = pooled_ns / static_cast<double>(calls) / 1000;
  state.counters["bare_us"] = bare_ns / static_cast<double>(calls) / 1000;
  state.counters["ratio"] = pooled_ns / bare_ns;
  state.counters["floor_us"] = floor_ns / static_cast<double>(calls) / 1000;
  state.counters["floor_ratio"] = pooled_ns / floor_ns;
}
BENCHMARK(BM_NewAffinityWrite)->Iterations(32)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
