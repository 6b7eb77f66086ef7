// Test helpers of the SQL operations: an open database with sessions keyed to chosen shards,
// calls run on other threads (entered into the test's runtime) with a watchdog, statements that
// run until they are interrupted, and the counts of everything an operation takes, so a test can
// check that all of it came back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/control.h"
#include "core/lifecycle.h"
#include "embedded/catalog_test_fixture.h"
#include "embedded/engine.h"
#include "embedded/engine_test_fixture.h"
#include "embedded/execute.h"
#include "embedded/migrate.h"
#include "embedded/session.h"
#include "storage/coordination/root_coordination.h"
#include "storage/pool/pool.h"

namespace velkoro::embedded::testing {

// Runs until its statement is interrupted: a recursive count with no end.
inline constexpr const char* kEndlessSelect =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c";

// How long a test waits for something that should happen at once before it fails.
inline constexpr std::chrono::seconds kPatience{20};

// Polls `condition` every millisecond until it holds; false after kPatience.
inline bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// The value of `future`, or a test failure (and an abort, since the call cannot be stopped) when
// it does not come within kPatience.
template <class T>
T get_within(std::future<T>& future, const char* what) {
  if (future.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return";
    std::abort();
  }
  return future.get();
}

// Everything an operation takes from the engine, summed over all shards.
struct Holdings {
  std::uint64_t admission_permits = 0;   // free admission permits of all pools
  std::uint64_t connection_permits = 0;  // free connection permits of all pools
  std::uint64_t worker_permits = 0;      // free worker permits
  std::uint64_t leases = 0;              // active operations
  std::uint64_t schema_admissions = 0;   // admitted schema operations
  bool operator==(const Holdings&) const = default;
};

inline Holdings holdings(const Engine& engine) {
  Holdings counts;
  for (const storage::SharedShardPool& pool : engine.shard_pools) {
    counts.admission_permits += pool->admission->available_permits();
    counts.connection_permits += pool->connections->available_permits();
  }
  counts.worker_permits = engine.blocking_pool.permits->available_permits();
  counts.leases = engine.lifecycle->active_operations();
  counts.schema_admissions = engine.storage_root->coordination->gate->active();
  return counts;
}

inline std::ostream& operator<<(std::ostream& out, const Holdings& h) {
  return out << "{admission " << h.admission_permits << ", connection " << h.connection_permits << ", worker "
             << h.worker_permits << ", leases " << h.leases << ", schema " << h.schema_admissions << "}";
}

// The number of idle connections in `shard`'s pool.
inline std::size_t idle_connections(const Engine& engine, ShardId shard) {
  auto idle = storage::lock_idle_connections(*engine.shard_pools.at(shard));
  if (!idle) return 0;
  return (**idle).size();
}

// Request options with a token the test holds.
inline core::RequestOptions options_with(const core::SharedToken& token) {
  return core::with_cancellation(core::new_request_options(), token);
}

inline core::RequestOptions options_with_timeout(std::chrono::milliseconds timeout) {
  auto options = core::with_timeout(core::new_request_options(),
                                    core::Duration::from_millis(static_cast<std::uint64_t>(timeout.count())));
  if (!options) std::abort();
  return std::move(*options);
}

// An open database, with helpers for sessions and for calls on other threads.
class OperationTest : public ::testing::Test {
 protected:
  void open(std::uint16_t shards, core::EngineConfig config = default_config()) {
    database_.emplace(open_ok(dir_.path().string(), shards, config));
  }
  // Opens a database whose catalog holds the sharded table "users" (id, the shard key, generated
  // by native_range_v1; name): the table is made on every shard by migrate, then registered
  // through a retained generated-table bridge that the second open completes.
  void open_with_users(std::uint16_t shards, core::EngineConfig config = default_config()) {
    open(shards, config);
    {
      EmbeddedSession session = open_session(*database_);
      auto migrated = migrate_schema(session, kUsersDdl, core::new_request_options());
      ASSERT_TRUE(migrated) << migrated.error().diagnostic();
    }
    close_ok(*database_);
    database_.reset();
    retain_generated_table(dir_.path(), "users", "id", kUsersDdl);
    open(shards, config);
    ASSERT_EQ(engine().storage_root->catalog->catalog.tables.size(), 1u);
  }

  static constexpr const char* kUsersDdl = "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT)";

  void TearDown() override {
    if (database_) close_ok(*database_);
  }

  EmbeddedDatabase& database() { return *database_; }
  Engine& engine() { return *database_->engine; }

  // A session with routing key `key`.
  EmbeddedSession session_keyed(const std::string& key) {
    EmbeddedSession session = open_session(*database_);
    EXPECT_TRUE(set_session_routing_key(session, key));
    return session;
  }

  // The first key "k<i>" that routes to `shard`.
  std::string key_for_shard(ShardId shard) {
    for (int i = 0; i < 100000; ++i) {
      std::string key = "k" + std::to_string(i);
      auto routed = route_session_key(*engine().storage_root, key);
      if (routed && *routed == shard) return key;
    }
    ADD_FAILURE() << "no key routes to shard " << shard;
    return "";
  }

  // Runs `call` on a new thread that has the test's runtime as its current runtime.
  template <class F>
  auto in_thread(F call) -> std::future<decltype(call())> {
    return std::async(std::launch::async, [this, call = std::move(call)]() mutable {
      platform::Runtime::EnterGuard entered = scope_.runtime().enter();
      return call();
    });
  }

  TempDir dir_;
  RuntimeScope scope_;
  std::optional<EmbeddedDatabase> database_;
};

}  // namespace velkoro::embedded::testing
