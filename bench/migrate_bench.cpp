// An application schema migration of one CREATE TABLE over an 8-shard directory (preflight on
// every shard, journal, apply shard by shard with the journal advanced after each, checks,
// finalization, publication) against the floor of any such change: the same DDL run with
// synchronous=FULL on 8 bare WAL SQLite files one after another, each opened and closed. Both
// run in turns in the same loop; the counters give each mean in microseconds and their ratio
// (target: at most 4; the fsyncs dominate, the journal's bookkeeping must not).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/format.h"
#include "storage/coordination/root_coordination.h"
#include "storage/manifest/manifest_connection.h"
#include "storage/manifest/manifest_layout_ready.h"
#include "storage/manifest/manifest_open.h"
#include "storage/manifest/manifest_state.h"
#include "storage/migration/migration_entry.h"
#include "storage/shard/fingerprint.h"
#include "storage/shard/shard_connection.h"
#include "storage/shard/shard_creation.h"
#include "storage/shard/shard_directory.h"

namespace {

using namespace velkoro;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kShards = 8;

// A fresh data directory with a version-12 manifest, 8 verified shards and a Ready database, and
// the storage root an open would hold; or the first failure's message.
Result<storage::StorageRoot> create_migration_directory(const std::filesystem::path& data) {
  std::filesystem::create_directories(data / "shards");
  auto manifest = storage::create_manifest_connection(data / "manifest.sqlite");
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (auto prepared = storage::prepare_manifest_connection(*manifest); !prepared) return std::unexpected(std::move(prepared.error()));
  if (auto wal = storage::require_manifest_wal(*manifest); !wal) return std::unexpected(std::move(wal.error()));
  auto opened = storage::open_manifest(*manifest, kShards, true);
  if (!opened) return std::unexpected(std::move(opened.error()));
  storage::ShardStorageContext context{data, kShards, 0};
  auto ready = storage::mark_shard_layout_ready(*manifest, kShards, opened->shard_layout, context,
                                                storage::create_or_verify_shard_files);
  if (!ready) return std::unexpected(std::move(ready.error()));
  auto shard0 = storage::open_shard_connection(storage::shard_path(data, 0));
  if (!shard0) return std::unexpected(std::move(shard0.error()));
  auto fingerprint = storage::compute_application_schema_fingerprint(*shard0, 0);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  if (auto verified = storage::publish_verified_schema(*manifest, kShards, *fingerprint); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  auto validated = storage::load_current_manifest(*manifest, kShards);
  if (!validated) return std::unexpected(std::move(validated.error()));
  auto snapshot = storage::into_catalog_snapshot(std::move(*validated));
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto coordination = storage::acquire_root_coordination(data);
  if (!coordination) return std::unexpected(std::move(coordination.error()));
  if (auto published = storage::publish_trusted_fingerprints(**coordination, *fingerprint, std::nullopt); !published) {
    return std::unexpected(std::move(published.error()));
  }
  auto live = storage::publish_committed_catalog(**coordination, std::move(*snapshot));
  if (!live) return std::unexpected(std::move(live.error()));
  return storage::StorageRoot{*ready, std::filesystem::canonical(data), *live, *coordination};
}

// Runs `sql` on every bare file in turn: open, synchronous=FULL, the DDL, close.
void run_on_bare_files(const std::vector<std::string>& files, const std::string& sql) {
  for (const std::string& file : files) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
  }
}

void BM_MigrateOneTableOverEightShards(benchmark::State& state) {
  char pattern[] = "/tmp/velkoro-migrate-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const std::filesystem::path base(pattern);
  {
    auto root = create_migration_directory(base / "db");
    if (!root) {
      state.SkipWithError(root.error().diagnostic().c_str());
      return;
    }
    std::vector<std::string> bare;
    for (int i = 0; i < kShards; ++i) {
      bare.push_back((base / strformat("bare{}.sqlite", i)).string());
      sqlite3* db = nullptr;
      sqlite3_open(bare.back().c_str(), &db);
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }

    double migrate_us = 0, baseline_us = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
      const std::string sql = strformat("CREATE TABLE t{}(id INTEGER PRIMARY KEY, v TEXT)", rounds);
      const auto t0 = Clock::now();
      auto hold = storage::enter_schema_migration(*root);
      if (!hold) {
        state.SkipWithError(hold.error().diagnostic().c_str());
        break;
      }
      auto migrated = storage::migrate_application_schema(*root, sql, *hold, nullptr);
      if (!migrated) {
        state.SkipWithError(migrated.error().diagnostic().c_str());
        break;
      }
      (void)storage::end_schema_migration(std::move(*hold));
      const auto t1 = Clock::now();
      run_on_bare_files(bare, sql);
      const auto t2 = Clock::now();
      migrate_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
      baseline_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
      ++rounds;
    }
    if (rounds > 0) {
      state.counters["migrate_us"] = migrate_us / static_cast<double>(rounds);
      state.counters["bare_ddl_us"] = baseline_us / static_cast<double>(rounds);
      state.counters["ratio"] = migrate_us / baseline_us;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
}

BENCHMARK(BM_MigrateOneTableOverEightShards)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
