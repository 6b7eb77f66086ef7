// The engine's operations end to end against SQLite alone, each in the same run as its baseline:
//
// BM_PointInsert: one INSERT through execute_statement (autocommit, synchronous FULL) against
//   prepare + bind + step + finalize of the same INSERT on one bare WAL file with synchronous
//   FULL. Reports `engine_us`, `bare_us` and `ratio` (budget: at most 1.2).
// BM_PointSelect: a SELECT by key through run_query against prepare + step + finalize of the same
//   SELECT on a bare connection to the same shard file (budget: at most 3).
// BM_ParallelInserts: 8 threads, each with its own session keyed to its own shard, inserting for
//   a fixed time, against 8 threads inserting into one bare file (one write lock) with the same
//   settings. Reports both rates and `ratio` (budget: at least 4); `files_ratio` is 8 threads each
//   inserting into its own bare file over the one-file rate, the ceiling that separate files and
//   the disk's parallel syncs allow.
// BM_ParallelNewSessionInserts: the same with a new session for every insert (budget: at least
//   2.5), and against a floor of eight threads opening, checking, writing and closing bare files
//   (budget: at least 1/1.2), measured in turns once the files' logs have grown.
// BM_LogicalQuery: a logical query reading every row of 8 shards of 10,000 rows each, against the
//   slowest shard's part (the same translated statement read whole by query_sql on a bare
//   connection to that shard) run alone. Reports `logical_ms`, `slowest_part_ms` and `ratio`
//   (budget: at most 1.3); `parallel_bare_ms` is the eight bare parts run at once on eight
//   threads, the ceiling that SQLite and the machine allow, and `parallel_ratio` the logical
//   figure over it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "common/format.h"
#include "core/config.h"
#include "embedded/close.h"
#include "embedded/engine.h"
#include "embedded/execute.h"
#include "embedded/logical_query.h"
#include "embedded/migrate.h"
#include "embedded/query.h"
#include "embedded/session.h"
#include "platform/runtime/runtime.h"
#include "platform/sqlite/sqlite.h"
#include "sql/execution.h"
#include "storage/manifest/manifest_bridge.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_journal.h"

namespace {

namespace fs = std::filesystem;
namespace core = velkoro::core;
namespace embedded = velkoro::embedded;
namespace platform = velkoro::platform;
namespace storage = velkoro::storage;
using velkoro::Result;
using velkoro::ShardId;
using velkoro::SqlValue;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kShards = 8;
constexpr int kRowsPerShard = 10000;
constexpr const char* kTableDdl = "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)";
constexpr const char* kUsersDdl = "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT)";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "engine bench set-up failed: %s\n", what.c_str());
  std::abort();
}

template <class T>
T ok(Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().diagnostic());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

fs::path temp_dir(const char* name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  return fs::canonical(pattern);
}

platform::Runtime& runtime() {
  static std::shared_ptr<platform::Runtime> instance = platform::Runtime::create();
  return *instance;
}

embedded::EmbeddedDatabase open_database(const fs::path& dir, core::EngineConfig config) {
  return ok(embedded::open_database(
                embedded::EmbeddedOptions{.path = dir.string(), .engine_config = config, .shards = kShards}),
            "open");
}

core::EngineConfig config() {
  core::EngineConfig config = ok(core::new_engine_config(4, 64), "config");
  config.set_result_limits(ok(core::new_result_limits(1000000, 1 << 30), "limits"));
  return config;
}

// The bare file of the baselines: WAL, synchronous FULL, the same table.
sqlite3* open_bare(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) die("bare open");
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA busy_timeout = 5000", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT)", nullptr, nullptr, nullptr);
  return db;
}

void bare_insert(sqlite3* db, std::int64_t n) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES (?1)", -1, &statement, nullptr);
  sqlite3_bind_int64(statement, 1, n);
  if (sqlite3_step(statement) != SQLITE_DONE) die("bare insert");
  sqlite3_finalize(statement);
}

// One database of kShards shards with table t (empty catalog: the session key routes), and a
// bare file beside it.
struct KeyedDatabase {
  fs::path dir = temp_dir("velkoro-engine-bench");
  platform::Runtime::EnterGuard entered = runtime().enter();
  embedded::EmbeddedDatabase database;
  std::vector<embedded::EmbeddedSession> sessions;  // session k keyed to shard k
  std::vector<std::string> keys;                    // key k routes to shard k
  sqlite3* bare = nullptr;

  KeyedDatabase() {
    fs::create_directory(dir / "db");
    database = open_database(dir / "db", config());
    embedded::EmbeddedSession first = embedded::open_session(database);
    ok(embedded::migrate_schema(first, kTableDdl, core::new_request_options()), "migrate");
    for (ShardId shard = 0; shard < kShards; ++shard) {
      embedded::EmbeddedSession session = embedded::open_session(database);
      for (int i = 0;; ++i) {
        std::string key = "bench-" + std::to_string(i);
        if (ok(embedded::route_session_key(*database.engine->storage_root, key), "route") != shard) continue;
        ok(embedded::set_session_routing_key(session, key), "key");
        keys.push_back(key);
        break;
      }
      sessions.push_back(std::move(session));
    }
    bare = open_bare(dir / "bare.sqlite");
  }
  ~KeyedDatabase() {
    sqlite3_close(bare);
    sessions.clear();
    (void)embedded::close_database(database);
    database = embedded::EmbeddedDatabase{};
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  fs::path shard_file(ShardId shard) const {
    char name[16];
    std::snprintf(name, sizeof name, "%04u.sqlite", static_cast<unsigned>(shard));
    return dir / "db" / "shards" / name;
  }
};

void engine_insert(const embedded::EmbeddedSession& session, std::int64_t n) {
  auto inserted = embedded::execute_statement(session, "INSERT INTO t (v) VALUES (?1)", {SqlValue::int64(n)},
                                              core::new_request_options());
  if (!inserted) die(inserted.error().diagnostic());
}

void BM_PointInsert(benchmark::State& state) {
  KeyedDatabase db;
  constexpr int kTurn = 16;
  double engine_ns = 0, bare_ns = 0;
  std::int64_t calls = 0, n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kTurn; ++i) engine_insert(db.sessions[0], ++n);
    const auto t1 = Clock::now();
    for (int i = 0; i < kTurn; ++i) bare_insert(db.bare, ++n);
    const auto t2 = Clock::now();
    engine_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    calls += kTurn;
  }
  state.counters["engine_us"] = engine_ns / static_cast<double>(calls) / 1000;
  state.counters["bare_us"] = bare_ns / static_cast<double>(calls) / 1000;
  state.counters["ratio"] = engine_ns / bare_ns;
}
BENCHMARK(BM_PointInsert)->Iterations(64)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PointSelect(benchmark::State& state) {
  KeyedDatabase db;
  for (int i = 1; i <= 1000; ++i) engine_insert(db.sessions[0], i);
  sqlite3* bare = nullptr;
  if (sqlite3_open_v2(db.shard_file(0).string().c_str(), &bare, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    die("bare shard open");
  }
  const std::string select = "SELECT id, v FROM t WHERE id = 42";
  auto engine_read = [&] {
    auto read = embedded::run_query(db.sessions[0], select, {}, core::new_request_options());
    if (!read || read->result.rows.size() != 1) die("engine read");
    benchmark::DoNotOptimize(read->result.rows.data());
  };
  auto bare_read = [&] {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(bare, select.c_str(), -1, &statement, nullptr);
    if (sqlite3_step(statement) != SQLITE_ROW) die("bare read");
    benchmark::DoNotOptimize(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
  };
  constexpr int kTurn = 64;
  double engine_ns = 0, bare_ns = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kTurn; ++i) engine_read();
    const auto t1 = Clock::now();
    for (int i = 0; i < kTurn; ++i) bare_read();
    const auto t2 = Clock::now();
    engine_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    calls += kTurn;
  }
  sqlite3_close(bare);
  state.counters["engine_us"] = engine_ns / static_cast<double>(calls) / 1000;
  state.counters["bare_us"] = bare_ns / static_cast<double>(calls) / 1000;
  state.counters["ratio"] = engine_ns / bare_ns;
}
BENCHMARK(BM_PointSelect)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Inserts per second of 8 threads for `span`; `make(k)` gives thread k its insert.
template <class Make>
double insert_rate(std::chrono::milliseconds span, Make make) {
  std::atomic<std::int64_t> total{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int k = 0; k < kShards; ++k) {
    workers.emplace_back([&, k] {
      platform::Runtime::EnterGuard entered = runtime().enter();
      auto insert = make(k);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      std::int64_t n = 0;
      const auto until = Clock::now() + span;
      while (Clock::now() < until) insert(++n);
      total.fetch_add(n);
    });
  }
  while (ready.load() < kShards) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& worker : workers) worker.join();
  return static_cast<double>(total.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The two baselines of the parallel inserts: 8 threads on one bare file, and 8 bare files with
// one writer each.
struct BareRates {
  double one_file = 0;
  double files = 0;
};

BareRates bare_insert_rates(const KeyedDatabase& db, std::chrono::milliseconds span) {
  BareRates rates;
  rates.one_file = insert_rate(span, [&](int) {
    auto connection = std::shared_ptr<sqlite3>(open_bare(db.dir / "bare.sqlite"), sqlite3_close);
    return [connection](std::int64_t n) { bare_insert(connection.get(), n); };
  });
  rates.files = insert_rate(span, [&](int k) {
    auto connection =
        std::shared_ptr<sqlite3>(open_bare(db.dir / ("bare-" + std::to_string(k) + ".sqlite")), sqlite3_close);
    return [connection](std::int64_t n) { bare_insert(connection.get(), n); };
  });
  return rates;
}

// Runs the eight engine writers that `make_writer(k)` makes, then both bare baselines, and reports
// `engine_per_s`, `bare_per_s` (8 threads on one bare file), `ratio`, `bare_files_per_s` (eight
// bare files, one writer each) and `files_ratio`.
template <class MakeWriter>
void run_parallel_inserts(benchmark::State& state, const KeyedDatabase& db, MakeWriter make_writer) {
  constexpr auto kSpan = std::chrono::milliseconds(1000);
  double engine_rate = 0;
  BareRates bare;
  for (auto _ : state) {
    engine_rate = insert_rate(kSpan, make_writer);
    bare = bare_insert_rates(db, kSpan);
  }
  state.counters["engine_per_s"] = engine_rate;
  state.counters["bare_per_s"] = bare.one_file;
  state.counters["ratio"] = engine_rate / bare.one_file;
  state.counters["bare_files_per_s"] = bare.files;
  state.counters["files_ratio"] = bare.files / bare.one_file;
}

void BM_ParallelInserts(benchmark::State& state) {
  KeyedDatabase db;
  run_parallel_inserts(state, db, [&](int k) {
    const embedded::EmbeddedSession& session = db.sessions[k];
    return [&session, k](std::int64_t n) { engine_insert(session, n * 100 + k); };
  });
}
BENCHMARK(BM_ParallelInserts)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same eight writers with a session of their own for every insert, as one short session per
// request writes: each insert's checkout replaces the connection the previous session wrote
// through. Reports `engine_per_s`, `bare_per_s` (8 threads on one bare file) and `ratio` (budget:
// at least 2.5); `bare_files_per_s` is the ceiling of eight bare files, one writer each.
// The floor: eight threads each making floor writes (bench_util.h) on a file of its own that its
// anchor keeps open. `first_floor_ratio` is the engine's first second on the new database (which
// also grows every shard's log and file) over the floor's first second on new files. Then the
// two take turns, a second each, three times: `floor_per_s` and `steady_per_s` are the medians of
// those turns and `floor_ratio` the median of their ratios (budget: at least 1/1.2 where 2.5 is
// out of reach).
void BM_ParallelNewSessionInserts(benchmark::State& state) {
  KeyedDatabase db;
  const auto new_session_writer = [&](int k) {
    return [&db, k](std::int64_t n) {
      embedded::EmbeddedSession session = embedded::open_session(db.database);
      ok(embedded::set_session_routing_key(session, db.keys[k]), "key");
      engine_insert(session, n * 100 + k);
    };
  };
  run_parallel_inserts(state, db, new_session_writer);
  const auto floor_writer = [&](int k) {
    std::string path = (db.dir / ("floor-" + std::to_string(k) + ".sqlite")).string();
    auto anchor = std::shared_ptr<sqlite3>(open_bare(path), sqlite3_close);
    if (!velkoro::bench::add_floor_identity(anchor.get())) die("floor file");
    return [path, anchor](std::int64_t n) {
      if (!velkoro::bench::floor_write(path, "INSERT INTO t (v) VALUES (?1)", n)) die("floor write");
    };
  };
  constexpr auto kTurn = std::chrono::milliseconds(1000);
  state.counters["first_floor_ratio"] = state.counters["engine_per_s"] / insert_rate(kTurn, floor_writer);
  std::vector<double> engine_rates, floor_rates, ratios;
  for (int turn = 0; turn < 3; ++turn) {
    engine_rates.push_back(insert_rate(kTurn, new_session_writer));
    floor_rates.push_back(insert_rate(kTurn, floor_writer));
    ratios.push_back(engine_rates.back() / floor_rates.back());
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  state.counters["steady_per_s"] = median(engine_rates);
  state.counters["floor_per_s"] = median(floor_rates);
  state.counters["floor_ratio"] = median(ratios);
}
BENCHMARK(BM_ParallelNewSessionInserts)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A database whose catalog holds "users" sharded on id, kRowsPerShard rows on every shard: the
// table is made by migrate and registered through a retained generated-table bridge, which the
// second open completes.
struct CatalogDatabase {
  fs::path dir = temp_dir("velkoro-engine-bench-logical");
  platform::Runtime::EnterGuard entered = runtime().enter();
  std::optional<embedded::EmbeddedDatabase> database;
  std::string translated;  // the shard SQL of the read

  CatalogDatabase() {
    fs::create_directory(dir / "db");
    {
      embedded::EmbeddedDatabase created = open_database(dir / "db", config());
      {
        embedded::EmbeddedSession session = embedded::open_session(created);
        ok(embedded::migrate_schema(session, kUsersDdl, core::new_request_options()), "migrate users");
      }
      ok(embedded::close_database(created), "close");
    }
    retain_bridge();
    database.emplace(open_database(dir / "db", config()));
    fill();
    translated = ok(embedded::prepare_logical_query(*database->engine, "SELECT id, name FROM users", {}), "plan").sql;
  }
  ~CatalogDatabase() {
    (void)embedded::close_database(*database);
    database.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  void retain_bridge() {
    auto logical_id = ok(storage::ddl_logical_id(storage::DdlSourceDialect::Sqlite, kUsersDdl), "logical id");
    auto physical_id = ok(storage::migration_id_of(kUsersDdl), "physical id");
    auto connection = platform::Connection::open((dir / "db" / "manifest.sqlite").string(), SQLITE_OPEN_READWRITE);
    if (!connection || !connection->exec("PRAGMA busy_timeout = 5000") || !connection->exec("BEGIN IMMEDIATE")) {
      die("manifest");
    }
    static constexpr const char* kBridgeInsert =
        "INSERT INTO velkoro_generated_table_ddl (singleton, logical_id, logical_digest_version, source_dialect, "
        "translation_version, source_sql, physical_migration_id, physical_sql, database_id, table_name, "
        "generated_column, generated_policy, generated_encoding_version, lifecycle_state, provisioning_id, "
        "provisioning_schema_digest, table_id) VALUES (1, ?1, 1, 1, 1, ?2, ?3, ?2, 1, 'users', 'id', 1, 1, 1, NULL, "
        "NULL, NULL)";
    {
      auto insert = platform::Statement::prepare(*connection, kBridgeInsert);
      if (!insert || !insert->bind_blob(1, logical_id) || !insert->bind_text(2, kUsersDdl) ||
          !insert->bind_blob(3, physical_id) || !insert->step()) {
        die("bridge row");
      }
    }
    ok(storage::refresh_manifest_digest(*connection), "digest");
    if (!connection->exec("COMMIT")) die("commit");
  }

  // kRowsPerShard ids per shard, written a few hundred rows per statement (each statement's rows
  // on one shard).
  void fill() {
    const embedded::Engine& engine = *database->engine;
    std::vector<std::vector<std::int64_t>> ids(kShards);
    for (std::int64_t id = 1;; ++id) {
      const ShardId shard = ok(embedded::prepare_logical_query(
                                   engine, "SELECT id FROM users WHERE id = " + std::to_string(id), {}),
                               "plan id")
                                .shards.front();
      if (ids[shard].size() < kRowsPerShard) ids[shard].push_back(id);
      bool full = true;
      for (const auto& list : ids) full = full && list.size() == kRowsPerShard;
      if (full) break;
    }
    embedded::EmbeddedSession writer = embedded::open_session(*database);
    for (const auto& list : ids) {
      for (std::size_t from = 0; from < list.size(); from += 500) {
        std::string sql = "INSERT INTO users (id, name) VALUES ";
        for (std::size_t i = from; i < std::min(list.size(), from + 500); ++i) {
          if (i != from) sql += ", ";
          sql += velkoro::strformat("({}, 'user-{}')", list[i], list[i]);
        }
        ok(embedded::execute_statement(writer, sql, {}, core::new_request_options()), "fill");
      }
    }
  }

  fs::path shard_file(ShardId shard) const {
    char name[16];
    std::snprintf(name, sizeof name, "%04u.sqlite", static_cast<unsigned>(shard));
    return dir / "db" / "shards" / name;
  }
};

void BM_LogicalQuery(benchmark::State& state) {
  CatalogDatabase db;
  embedded::EmbeddedSession session = embedded::open_session(*db.database);
  std::vector<platform::Connection> bare;
  for (ShardId shard = 0; shard < kShards; ++shard) {
    auto connection = platform::Connection::open(db.shard_file(shard).string(), SQLITE_OPEN_READONLY);
    if (!connection) die("bare shard open");
    bare.push_back(std::move(*connection));
  }
  double logical_ns = 0, slowest_ns = 0, parallel_ns = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto read = embedded::run_logical_query(session, "SELECT id, name FROM users", {}, core::new_request_options());
    const auto t1 = Clock::now();
    if (!read || read->result.rows.size() != static_cast<std::size_t>(kShards) * kRowsPerShard) {
      die(read ? "logical row count" : read.error().diagnostic());
    }
    double slowest = 0;
    for (platform::Connection& connection : bare) {
      const auto s0 = Clock::now();
      auto part = velkoro::sql::query_sql(connection, db.translated, {}, 1000000, 1u << 30);
      const auto s1 = Clock::now();
      if (!part || part->rows.size() != kRowsPerShard) die("part row count");
      slowest = std::max(slowest, std::chrono::duration<double, std::nano>(s1 - s0).count());
    }
    const auto p0 = Clock::now();
    {
      std::vector<std::thread> threads;
      for (platform::Connection& connection : bare) {
        threads.emplace_back([&connection, &db] {
          auto part = velkoro::sql::query_sql(connection, db.translated, {}, 1000000, 1u << 30);
          if (!part) die("parallel part");
        });
      }
      for (auto& t : threads) t.join();
    }
    parallel_ns += std::chrono::duration<double, std::nano>(Clock::now() - p0).count();
    logical_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    slowest_ns += slowest;
    ++rounds;
  }
  state.counters["logical_ms"] = logical_ns / static_cast<double>(rounds) / 1e6;
  state.counters["slowest_part_ms"] = slowest_ns / static_cast<double>(rounds) / 1e6;
  state.counters["ratio"] = logical_ns / slowest_ns;
  state.counters["parallel_bare_ms"] = parallel_ns / static_cast<double>(rounds) / 1e6;
  state.counters["parallel_ratio"] = logical_ns / parallel_ns;
}
BENCHMARK(BM_LogicalQuery)->Iterations(20)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
