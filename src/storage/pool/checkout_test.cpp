#include "storage/pool/checkout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "core/catalog.h"
#include "platform/runtime/race.h"
#include "sql/execution.h"
#include "storage/coordination/root_coordination.h"
#include "storage/migration/migration_shard_fixture_test.h"
#include "storage/shard/fingerprint.h"
#include "storage/shard/shard_connection.h"
#include "storage/shard/shard_directory.h"
#include "storage/shard/shard_fixture_test.h"
#include "storage/shard/shard_set.h"

namespace velkoro::storage {
namespace {

using namespace std::chrono_literals;
using testing::TestShardSet;

constexpr std::string_view kSchema = "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)";
constexpr std::uint64_t kGeneration = 1;

const ConnectionAffinity kA = ConnectionAffinity::keyed(1);
const ConnectionAffinity kB = ConnectionAffinity::keyed(2);

// Two real shard files, the root coordination of their directory with the trusted fingerprint
// published, and the pools of a storage root over them.
class CheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override { build(2, 2); }

  void build(std::uint64_t connections, std::uint64_t queue) {
    pools_.clear();
    auto coordination = acquire_root_coordination(set_.data_directory());
    ASSERT_TRUE(coordination) << coordination.error().diagnostic();
    auto snapshot = std::make_shared<core::CatalogSnapshot>();
    snapshot->routing.shard_count = set_.count();
    snapshot->catalog.schema_generation.store(kGeneration);
    catalog_ = snapshot;
    root_ = StorageRoot{set_.layout(), std::filesystem::canonical(set_.data_directory()), snapshot, *coordination};
    publish_fingerprint(kGeneration);
    auto pools = build_shard_pools(root_, connections, queue);
    ASSERT_TRUE(pools) << pools.error().diagnostic();
    pools_ = std::move(*pools);
  }

  // The fingerprint of shard 0 at `generation` becomes the trusted one.
  void publish_fingerprint(std::uint64_t generation) {
    auto connection = open_shard_connection(set_.path(0));
    ASSERT_TRUE(connection) << connection.error().diagnostic();
    auto fingerprint = compute_application_schema_fingerprint(*connection, generation);
    ASSERT_TRUE(fingerprint) << fingerprint.error().diagnostic();
    ASSERT_TRUE(publish_trusted_fingerprints(*root_.coordination, *fingerprint, std::nullopt));
  }

  // Publishes a schema migration that changed nothing but the generation.
  void advance_generation() {
    const std::uint64_t from = core::current_schema_generation(catalog_->catalog);
    for (ShardId s = 0; s < set_.count(); ++s) set_.exec(s, strformat("PRAGMA user_version = {}", from + 1));
    publish_fingerprint(from + 1);
    ASSERT_TRUE(core::publish_schema_generation(catalog_->catalog, from, from + 1));
  }

  Result<CheckedOutConnection> checkout(ConnectionAffinity affinity, ShardId shard = 0,
                                        core::SharedControl control = core::RequestControl::create(std::nullopt)) {
    AcquireShardConnection step = acquire_shard_connection(pools_, shard, affinity);
    platform::Waiter waiter;
    std::optional<Result<ShardAdmission>> admitted = step.poll(waiter);
    step.unwatch();
    if (!admitted) return fail(ErrorKind::Internal, "the admission had to wait");
    if (!*admitted) return std::unexpected(std::move(admitted->error()));
    return checkout_connection(std::move(**admitted), control);
  }

  // Checks out, probes and runs `sql` as a statement (or a query when it starts with SELECT),
  // returning the connection's identity: its authorizer cells, alive exactly as long as it is.
  std::weak_ptr<AuthorizerFlags> use(ConnectionAffinity affinity, std::string_view sql, bool* was_foreign = nullptr) {
    auto control = core::RequestControl::create(std::nullopt);
    Result<CheckedOutConnection> connection = checkout(affinity, 0, control);
    EXPECT_TRUE(connection) << connection.error().diagnostic();
    if (!connection) return {};
    if (was_foreign != nullptr) *was_foreign = connection->foreign;
    Result<void> probed = probe_statement_effects(*connection, control, sql);
    EXPECT_TRUE(probed) << probed.error().diagnostic();
    if (sql.starts_with("SELECT")) {
      auto rows = run_controlled_query(*connection, control, sql, {}, core::ResultLimits{100, 1 << 20});
      EXPECT_TRUE(rows) << rows.error().diagnostic();
    } else {
      auto changed = run_controlled_statement(*connection, control, sql, {});
      EXPECT_TRUE(changed) << changed.error().diagnostic();
    }
    return connection->connection->flags;
  }

  std::size_t idle_count(ShardId shard = 0) { return pools_[shard]->idle.lock().value()->size(); }

  TestShardSet set_{2, static_cast<std::int64_t>(kGeneration), kSchema};
  std::shared_ptr<core::CatalogSnapshot> catalog_;
  StorageRoot root_;
  ShardPools pools_;
};

TEST_F(CheckoutTest, OpensAVerifiedConnectionAndKeepsItForTheSameAffinity) {
  std::weak_ptr<AuthorizerFlags> first = use(kA, "SELECT v FROM t WHERE id = 1");
  ASSERT_FALSE(first.expired());
  EXPECT_EQ(idle_count(), 1u);
  bool foreign = true;
  std::weak_ptr<AuthorizerFlags> second = use(kA, "INSERT INTO t VALUES (1, 'one')", &foreign);
  EXPECT_EQ(second.lock(), first.lock());
  EXPECT_FALSE(foreign);
  // Written by A, it stays A's.
  EXPECT_EQ(use(kA, "SELECT v FROM t").lock(), first.lock());
  EXPECT_EQ(idle_count(), 1u);
}

// A statement handed out again by the connection's cache is not compiled, so the authorizer never
// sees it: it still marks the checkout as a writer, and the rules checked after preparation still
// hold for it (a write run as a query is refused and changes nothing).
TEST_F(CheckoutTest, CachedStatementsKeepTheRulesOfCompiledOnes) {
  constexpr std::string_view kInsert = "INSERT INTO t (v) VALUES ('cached')";
  std::weak_ptr<AuthorizerFlags> first = use(kA, kInsert);
  auto control = core::RequestControl::create(std::nullopt);
  Result<CheckedOutConnection> connection = checkout(kA, 0, control);
  ASSERT_TRUE(connection) << connection.error().diagnostic();
  ASSERT_EQ(connection->connection->flags, first.lock());
  EXPECT_FALSE(AuthorizerFlags::get(connection->connection->flags->write_seen));
  ASSERT_TRUE(run_controlled_statement(*connection, control, kInsert, {}));
  EXPECT_TRUE(AuthorizerFlags::get(connection->connection->flags->write_seen));

  auto refused = run_controlled_query(*connection, control, kInsert, {}, core::ResultLimits{100, 1 << 20});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(refused.error().diagnostic(), "query statements must be read-only");
  auto rows = run_controlled_query(*connection, control, "SELECT count(*) FROM t", {}, core::ResultLimits{100, 1 << 20});
  ASSERT_TRUE(rows) << rows.error().diagnostic();
  EXPECT_EQ(rows->rows.at(0).at(0), SqlValue::int64(2));
}

// A connection that affinity A gave back without writing is foreign to B: the probe keeps it for
// statements that compile cleanly, without writes or connection-state changes, and replaces it
// for everything else.
TEST_F(CheckoutTest, AForeignConnectionIsKeptOnlyForStatementsWithoutEffects) {
  const struct {
    const char* sql;
    bool kept;
  } cases[] = {
      {"SELECT v FROM t WHERE id = 1", true},
      {"SELECT count(*) FROM t", true},
      {"INSERT INTO t VALUES (7, 'seven')", false},
      {"DELETE FROM t WHERE id = 7", false},
      {"SELEC v FROM t", false},                      // does not compile
      {"SELECT 1; DELETE FROM t", false},              // a second statement
      {"PRAGMA user_version", false},                  // a connection-state action
      {"CREATE TEMP TABLE scratch (a)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_TRUE(drain_idle_connections(pools_));
    std::weak_ptr<AuthorizerFlags> a_connection = use(kA, "SELECT 1");
    auto control = core::RequestControl::create(std::nullopt);
    Result<CheckedOutConnection> b = checkout(kB, 0, control);
    ASSERT_TRUE(b) << b.error().diagnostic();
    EXPECT_TRUE(b->foreign);
    EXPECT_EQ(b->connection->flags, a_connection.lock());
    Result<void> probed = probe_statement_effects(*b, control, c.sql);
    ASSERT_TRUE(probed) << probed.error().diagnostic();
    EXPECT_FALSE(AuthorizerFlags::get(b->connection->flags->probe));
    if (c.kept) {
      EXPECT_EQ(b->connection->flags, a_connection.lock());
      EXPECT_TRUE(b->foreign);
    } else {
      EXPECT_TRUE(a_connection.expired()) << "the foreign connection was not closed";
      EXPECT_FALSE(b->foreign);
    }
  }
}

// Transaction and savepoint statements are refused as client SQL while they compile, on a
// connection of the same affinity and through the probe of a foreign one alike: nothing runs, no
// transaction is left open, and the connection goes back to the pool for the next request.
TEST_F(CheckoutTest, TransactionStatementsAreRefusedBeforeTheyRunAndTheConnectionStays) {
  const std::string dedicated = "schema and session statements require a dedicated engine operation";
  const char* statements[] = {"BEGIN", "BEGIN IMMEDIATE", "begin exclusive transaction", "COMMIT", "END",
                              "ROLLBACK", "SAVEPOINT s", "RELEASE s", "RELEASE SAVEPOINT s", "ROLLBACK TO s",
                              "  /* lead */ Begin Deferred"};
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    for (bool query : {false, true}) {
      for (bool foreign : {false, true}) {
        SCOPED_TRACE(std::string(query ? "query" : "statement") + (foreign ? ", foreign" : ", own"));
        ASSERT_TRUE(drain_idle_connections(pools_));
        std::weak_ptr<AuthorizerFlags> before = use(kA, "SELECT 1");
        auto control = core::RequestControl::create(std::nullopt);
        {
          Result<CheckedOutConnection> c = checkout(foreign ? kB : kA, 0, control);
          ASSERT_TRUE(c) << c.error().diagnostic();
          ASSERT_EQ(c->foreign, foreign);
          Result<void> probed = probe_statement_effects(*c, control, sql);
          if (foreign) {
            ASSERT_FALSE(probed);
            EXPECT_EQ(probed.error().kind(), ErrorKind::Unsupported);
            EXPECT_EQ(probed.error().diagnostic(), dedicated);
          } else {
            ASSERT_TRUE(probed) << probed.error().diagnostic();
          }
          std::optional<EngineError> refusal;
          if (query) {
            auto rows = run_controlled_query(*c, control, sql, {}, core::ResultLimits{10, 1 << 20});
            if (!rows) refusal.emplace(std::move(rows.error()));
          } else {
            auto changed = run_controlled_statement(*c, control, sql, {});
            if (!changed) refusal.emplace(std::move(changed.error()));
          }
          ASSERT_TRUE(refusal) << "it ran";
          EXPECT_EQ(refusal->kind(), ErrorKind::Unsupported);
          EXPECT_EQ(refusal->diagnostic(), dedicated);
          EXPECT_FALSE(c->sqlite().connection().in_transaction());
          EXPECT_FALSE(AuthorizerFlags::get(c->connection->flags->side_effect_seen));
          EXPECT_FALSE(AuthorizerFlags::get(c->connection->flags->client_sql));
        }
        // The very same connection went back to the pool.
        EXPECT_EQ(idle_count(), 1u);
        EXPECT_FALSE(before.expired());
      }
    }
  }
}

TEST_F(CheckoutTest, AStatementThatDoesNotCompileFailsWithItsOwnErrorOnTheNewConnection) {
  use(kA, "SELECT 1");
  auto control = core::RequestControl::create(std::nullopt);
  Result<CheckedOutConnection> b = checkout(kB, 0, control);
  ASSERT_TRUE(b);
  ASSERT_TRUE(probe_statement_effects(*b, control, "SELEC 1"));
  auto rows = run_controlled_query(*b, control, "SELEC 1", {}, core::ResultLimits{10, 1 << 20});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), ErrorKind::InvalidQuery) << rows.error().diagnostic();
}

TEST_F(CheckoutTest, ConnectionsWrittenByOthersAreNotHandedOutAndTheLastIsEvicted) {
  // Two idle connections: one written by A, one never written (first given back by A).
  {
    auto control = core::RequestControl::create(std::nullopt);
    Result<CheckedOutConnection> writer = checkout(kA, 0, control);
    Result<CheckedOutConnection> reader = checkout(kA, 0, control);
    ASSERT_TRUE(writer && reader);
    ASSERT_TRUE(run_controlled_statement(*writer, control, "INSERT INTO t VALUES (1, 'one')", {}));
    ASSERT_TRUE(run_controlled_query(*reader, control, "SELECT 1", {}, core::ResultLimits{10, 1 << 20}));
  }
  ASSERT_EQ(idle_count(), 2u);
  std::weak_ptr<AuthorizerFlags> written;
  std::weak_ptr<AuthorizerFlags> unwritten;
  {
    auto guard = lock_idle_connections(*pools_[0]);
    ASSERT_TRUE(guard);
    for (PooledConnection& c : **guard) (c.last_writer ? written : unwritten) = c.flags;
  }
  // B gets the unwritten one.
  bool foreign = false;
  EXPECT_EQ(use(kB, "SELECT 1", &foreign).lock(), unwritten.lock());
  EXPECT_TRUE(foreign);
  // B's INSERT is probed on that foreign connection and moves to a new one, which B writes.
  std::weak_ptr<AuthorizerFlags> written_by_b = use(kB, "INSERT INTO t VALUES (2, 'two')");
  EXPECT_TRUE(unwritten.expired());
  ASSERT_EQ(idle_count(), 2u);
  // Every idle connection was written by another affinity than C: the last one is evicted and C
  // gets a connection of its own.
  Result<CheckedOutConnection> c = checkout(ConnectionAffinity::keyed(3));
  ASSERT_TRUE(c);
  EXPECT_NE(c->connection->flags, written.lock());
  EXPECT_NE(c->connection->flags, written_by_b.lock());
  EXPECT_FALSE(c->foreign);
  EXPECT_EQ(idle_count(), 1u);
  EXPECT_EQ(written.expired() + written_by_b.expired(), 1);
  // A still finds the connection it wrote, or a new one; never B's.
  EXPECT_NE(use(kA, "SELECT 1").lock(), written_by_b.lock());
}

// Closing a pooled connection while the pool serves is never the shard file's last close: an
// eviction leaves the log (with the evicted connection's commit in it) and the file as they were.
// The drain of the pools is the last close again, which checkpoints the file and removes the log.
TEST_F(CheckoutTest, AnEvictionLeavesTheLogInPlaceAndTheDrainCheckpointsIt) {
  const std::filesystem::path file = set_.path(0);
  const std::filesystem::path log = file.string() + "-wal";
  const std::string before = testing::file_bytes(file);
  std::weak_ptr<AuthorizerFlags> written_by_a = use(kA, "INSERT INTO t VALUES (1, 'one')");
  {
    Result<CheckedOutConnection> b = checkout(kB);
    ASSERT_TRUE(b) << b.error().diagnostic();
    ASSERT_TRUE(written_by_a.expired()) << "A's connection was evicted";
    ASSERT_TRUE(std::filesystem::exists(log));
    EXPECT_GT(std::filesystem::file_size(log), 32u) << "A's commit is still in the log";
    EXPECT_EQ(testing::file_bytes(file), before) << "nothing was checkpointed into the file";
  }
  use(kB, "INSERT INTO t VALUES (2, 'two')");
  ASSERT_TRUE(drain_idle_connections(pools_));
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_NE(testing::file_bytes(file), before);
  EXPECT_EQ(set_.query(0, "SELECT count(*) FROM t"), 2);
  // The pool serves on after a drain, holding the file again.
  EXPECT_FALSE(use(kA, "SELECT v FROM t").expired());
}

// With no last close to checkpoint it, the log is kept in bounds by SQLite's automatic
// checkpoints on commit (every 1000 pages), which the replaced connections leave in place.
TEST_F(CheckoutTest, SQLitesAutomaticCheckpointsBoundTheLogOfAServingPool) {
  const std::filesystem::path log = set_.path(0).string() + "-wal";
  const std::int64_t page_size = set_.query(0, "PRAGMA page_size");
  constexpr int kWrites = 1500;  // a page or more each
  for (int i = 0; i < kWrites; ++i) {
    use(ConnectionAffinity::keyed(100 + i % 3), strformat("INSERT INTO t (v) VALUES (zeroblob({}))", page_size / 2));
  }
  ASSERT_TRUE(std::filesystem::exists(log));
  const auto frames = (std::filesystem::file_size(log) - 32) / static_cast<std::uintmax_t>(page_size + 24);
  EXPECT_LT(frames, 1200u);
  EXPECT_EQ(set_.query(0, "SELECT count(*) FROM t"), kWrites);
}

TEST_F(CheckoutTest, AnUnkeyedCheckoutIsItsOwnAffinity) {
  std::weak_ptr<AuthorizerFlags> keyed = use(kA, "INSERT INTO t VALUES (1, 'one')");
  Result<CheckedOutConnection> unkeyed = checkout(ConnectionAffinity::unkeyed());
  ASSERT_TRUE(unkeyed);
  EXPECT_NE(unkeyed->connection->flags, keyed.lock());
}

TEST_F(CheckoutTest, APublishedMigrationClosesOlderConnections) {
  auto control = core::RequestControl::create(std::nullopt);
  std::optional<Result<CheckedOutConnection>> idle(checkout(kA, 0, control));
  std::optional<Result<CheckedOutConnection>> held(checkout(kA, 0, control));
  ASSERT_TRUE(*idle && *held);
  std::weak_ptr<AuthorizerFlags> idle_identity = (*idle)->connection->flags;
  std::weak_ptr<AuthorizerFlags> held_identity = (*held)->connection->flags;
  idle.reset();
  ASSERT_EQ(idle_count(), 1u);

  advance_generation();
  Result<CheckedOutConnection> fresh = checkout(kA);
  ASSERT_TRUE(fresh) << fresh.error().diagnostic();
  EXPECT_EQ(fresh->connection->opened_generation, kGeneration + 1);
  EXPECT_TRUE(idle_identity.expired()) << "the idle connection is closed at the next checkout";
  EXPECT_EQ(idle_count(), 0u);
  // The one checked out during the migration is closed when it comes back.
  held.reset();
  EXPECT_TRUE(held_identity.expired());
  EXPECT_EQ(idle_count(), 0u);
}

TEST_F(CheckoutTest, AConnectionReturnedInsideATransactionIsRolledBackAndClosed) {
  std::weak_ptr<AuthorizerFlags> identity;
  {
    auto control = core::RequestControl::create(std::nullopt);
    Result<CheckedOutConnection> c = checkout(kA, 0, control);
    ASSERT_TRUE(c);
    // Client SQL cannot open a transaction; the connection's own handle can.
    ASSERT_TRUE(c->sqlite().connection().exec("BEGIN"));
    ASSERT_TRUE(run_controlled_statement(*c, control, "INSERT INTO t VALUES (5, 'five')", {}));
    // Only the open transaction may decide here, not the BEGIN's connection-state mark.
    AuthorizerFlags::set(c->connection->flags->side_effect_seen, false);
    identity = c->connection->flags;
  }
  EXPECT_TRUE(identity.expired());
  EXPECT_EQ(idle_count(), 0u);
  EXPECT_EQ(set_.query(0, "SELECT count(*) FROM t"), 0);
}

TEST_F(CheckoutTest, ConnectionsThatMayNotServeAgainAreClosed) {
  const struct {
    const char* name;
    std::function<void(CheckedOutConnection&, const core::SharedControl&)> use;
  } cases[] = {
      {"broken", [](CheckedOutConnection& c, const core::SharedControl&) { c.broken = true; }},
      {"temporary table",
       [](CheckedOutConnection& c, const core::SharedControl& control) {
         ASSERT_TRUE(run_controlled_statement(c, control, "CREATE TEMP TABLE scratch (a)", {}));
       }},
      {"checkpoint",
       [](CheckedOutConnection& c, const core::SharedControl& control) {
         auto row = run_controlled_checkpoint(c, control);
         ASSERT_TRUE(row) << row.error().diagnostic();
         EXPECT_EQ(row->busy, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::weak_ptr<AuthorizerFlags> identity;
    {
      auto control = core::RequestControl::create(std::nullopt);
      Result<CheckedOutConnection> checked_out = checkout(kA, 0, control);
      ASSERT_TRUE(checked_out);
      identity = checked_out->connection->flags;
      c.use(*checked_out, control);
    }
    EXPECT_TRUE(identity.expired());
    EXPECT_EQ(idle_count(), 0u);
  }
}

TEST_F(CheckoutTest, AConnectionLeftByAFailureIsNeverReused) {
  std::weak_ptr<AuthorizerFlags> identity;
  try {
    Result<CheckedOutConnection> c = checkout(kA);
    ASSERT_TRUE(c);
    identity = c->connection->flags;
    throw std::runtime_error("failure while the connection is out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(identity.expired());
  EXPECT_EQ(idle_count(), 0u);
  // The idle lock was not held during the failure: the pool still works.
  EXPECT_TRUE(checkout(kA));
}

// The returned connection is in the idle list before the permits it held are free: a request
// waiting for the only connection permit reuses it rather than opening another.
TEST_F(CheckoutTest, AWaiterFindsTheReturnedConnectionIdle) {
  build(1, 1);
  auto control = core::RequestControl::create(std::nullopt);
  std::optional<Result<CheckedOutConnection>> first(checkout(kA, 0, control));
  ASSERT_TRUE(*first);
  std::weak_ptr<AuthorizerFlags> identity = (*first)->connection->flags;
  std::optional<Result<CheckedOutConnection>> second;
  std::atomic<bool> queued{false};
  std::thread waiter([&] {
    AcquireShardConnection step = acquire_shard_connection(pools_, 0, kA);
    queued = true;
    Result<ShardAdmission> admitted = platform::block_on(step);
    if (admitted) second.emplace(checkout_connection(std::move(*admitted), control));
  });
  while (!queued || pools_[0]->admission->available_permits() != 0) std::this_thread::yield();
  first.reset();
  waiter.join();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->connection->flags, identity.lock());
}

// An endless query on a checked-out connection is stopped by the request's interruption; the
// connection is closed when it comes back.
TEST_F(CheckoutTest, AnInterruptedQueryStopsAndItsConnectionIsNotReused) {
  constexpr std::string_view kEndless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  const struct {
    const char* name;
    bool by_deadline;
    ErrorKind reported;
    const char* message;
  } cases[] = {
      {"cancelled", false, ErrorKind::Cancelled, "the request was cancelled before the operation completed"},
      {"deadline", true, ErrorKind::DeadlineExceeded, "the request deadline elapsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = core::RequestControl::create(
        c.by_deadline ? std::optional<platform::Instant>(platform::Clock::now() + 100ms) : std::nullopt);
    std::weak_ptr<AuthorizerFlags> identity;
    std::thread canceller;
    {
      Result<CheckedOutConnection> checked_out = checkout(kA, 0, control);
      ASSERT_TRUE(checked_out) << checked_out.error().diagnostic();
      identity = checked_out->connection->flags;
      ASSERT_TRUE(probe_statement_effects(*checked_out, control, kEndless));
      if (!c.by_deadline) {
        canceller = std::thread([&] {
          const auto until = std::chrono::steady_clock::now() + 10s;
          while (control->armed_state() != core::ArmedState::Armed && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
          }
          control->fire_interrupt(core::InterruptReason::Cancelled);
        });
      }
      auto rows = run_controlled_query(*checked_out, control, kEndless, {}, core::ResultLimits{10, 1 << 20});
      if (canceller.joinable()) canceller.join();
      auto reported = control->complete_control(std::move(rows));
      ASSERT_FALSE(reported);
      EXPECT_EQ(reported.error().kind(), c.reported);
      EXPECT_EQ(reported.error().diagnostic(), c.message);
      EXPECT_TRUE(checked_out->broken);
    }
    EXPECT_TRUE(identity.expired());
    EXPECT_EQ(idle_count(), 0u);
  }
}

TEST_F(CheckoutTest, ARequestCancelledWhileItsConnectionOpensGetsNone) {
  auto control = core::RequestControl::create(std::nullopt);
  control->fire_interrupt(core::InterruptReason::Cancelled);
  Result<CheckedOutConnection> c = checkout(kA, 0, control);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(c.error().diagnostic(), "the request was cancelled before the operation completed");
  EXPECT_EQ(idle_count(), 0u);
  EXPECT_EQ(pools_[0]->admission->available_permits(), 4u);
  EXPECT_EQ(pools_[0]->connections->available_permits(), 2u);
}

// The name of the VFS a connection opened its main database with: SQLite's default one, or the
// one that reuses an existing log (platform::WalOpening::ReuseExisting).
std::string vfs_name(ControlledConnection& connection) {
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK) return "?";
  return vfs == nullptr ? "?" : vfs->zName;
}

// A shard file switched out of WAL mode from outside while no connection of its pool is open
// (before the pool's first request, or after a drain) is not anchored: a read of such a file
// keeps no lock, so nothing would keep a log created later in place, nor its directory entry
// synced, for connections that open the log as an existing one. The new connection's identity
// check refuses the file as it always has, and only reads the mode. Once the file is back in WAL
// mode, the next checkout anchors it and its connection reuses the log.
TEST_F(CheckoutTest, AShardOutsideWalModeIsNotAnchoredAndIsRefused) {
  const std::filesystem::path file = set_.path(0);
  const std::string refusal = strformat("shard {} uses journal mode delete, expected WAL",
                                        platform::display_path(shard_path(root_.data_directory, 0)));
  // Byte 18 of the file's header is 2 in WAL mode and 1 in the rollback-journal modes.
  auto header_write_version = [&] { return static_cast<int>(testing::file_bytes(file).at(18)); };
  for (bool after_drain : {false, true}) {
    SCOPED_TRACE(after_drain ? "after a drain" : "before the first request");
    if (after_drain) {
      ASSERT_FALSE(use(kA, "SELECT 1").expired());
      ASSERT_TRUE(pools_[0]->anchor.held());
      ASSERT_TRUE(drain_idle_connections(pools_));
    }
    ASSERT_FALSE(pools_[0]->anchor.held());
    set_.exec(0, "PRAGMA journal_mode = DELETE");
    ASSERT_EQ(header_write_version(), 1);

    for (int attempt = 0; attempt < 2; ++attempt) {  // every request tries the anchor again
      Result<CheckedOutConnection> refused = checkout(kA);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), ErrorKind::FailedPrecondition);
      EXPECT_EQ(refused.error().diagnostic(), refusal);
      EXPECT_FALSE(pools_[0]->anchor.held());
    }
    EXPECT_EQ(header_write_version(), 1) << "the journal mode was changed, not only read";
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
    EXPECT_EQ(pools_[0]->connections->available_permits(), 2u);

    set_.exec(0, "PRAGMA journal_mode = WAL");
    Result<CheckedOutConnection> served = checkout(kA);
    ASSERT_TRUE(served) << served.error().diagnostic();
    EXPECT_TRUE(pools_[0]->anchor.held());
    EXPECT_EQ(vfs_name(served->sqlite()), "velkoro-existing-wal");
  }
}

TEST_F(CheckoutTest, AShardThatDoesNotMatchItsFingerprintIsRefused) {
  set_.exec(1, "CREATE TABLE extra (a)");
  Result<CheckedOutConnection> c = checkout(kA, 1);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(c.error().diagnostic(), "shard application schema does not match its trusted fingerprint");
  EXPECT_EQ(pools_[1]->connections->available_permits(), 2u);
}

TEST_F(CheckoutTest, AScatterReadChargesEveryShardToOneAccumulator) {
  for (ShardId s = 0; s < set_.count(); ++s) set_.exec(s, strformat("INSERT INTO t VALUES ({}, 'row')", s + 1));
  sql::ScatterAccumulator accumulator = sql::new_scatter_accumulator(1, 1 << 20);
  std::vector<Result<ResultSet>> parts;
  for (ShardId s = 0; s < set_.count(); ++s) {
    auto control = core::RequestControl::create(std::nullopt);
    Result<CheckedOutConnection> c = checkout(kA, s, control);
    ASSERT_TRUE(c) << c.error().diagnostic();
    ASSERT_TRUE(probe_statement_effects(*c, control, "SELECT id FROM t"));
    parts.push_back(run_controlled_request(*c, control, "SELECT id FROM t", {}, accumulator));
  }
  ASSERT_TRUE(parts[0]) << parts[0].error().diagnostic();
  EXPECT_EQ(parts[0]->rows.size(), 1u);
  // The second shard's row takes the total past the limit of one row.
  ASSERT_FALSE(parts[1]);
  EXPECT_EQ(parts[1].error().kind(), ErrorKind::LimitExceeded);
}

// Application SQL on a pooled connection never opens another database file: ATTACH (of a new or
// an existing file) and VACUUM INTO are refused like any protected action, before SQLite opens or
// creates the target, and the connection serves on.
TEST_F(CheckoutTest, APooledConnectionAttachesNoOtherDatabaseFile) {
  const std::filesystem::path stray = set_.shards_directory() / shard_file_name(7);
  const std::filesystem::path other = set_.data_directory() / "other.sqlite";
  const struct {
    std::string sql;
    std::filesystem::path must_not_exist;
  } cases[] = {
      {strformat("VACUUM INTO '{}'", stray.string()), stray},
      {strformat("ATTACH DATABASE '{}' AS other", other.string()), other},
      {strformat("ATTACH DATABASE '{}' AS other", set_.path(1).string()), {}},
      {"VACUUM", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto control = core::RequestControl::create(std::nullopt);
    Result<CheckedOutConnection> connection = checkout(kA, 0, control);
    ASSERT_TRUE(connection) << connection.error().diagnostic();
    ASSERT_TRUE(probe_statement_effects(*connection, control, c.sql));
    Result<std::uint64_t> changed = run_controlled_statement(*connection, control, c.sql, {});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), ErrorKind::PermissionDenied) << changed.error().diagnostic();
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.must_not_exist));
    }
    auto rows =
        run_controlled_query(*connection, control, "SELECT count(*) FROM t", {}, core::ResultLimits{10, 1 << 20});
    EXPECT_TRUE(rows) << rows.error().diagnostic();
  }
  // The system's own connections to a shard keep SQLite's default limit.
  Result<platform::Connection> system = open_shard_by_number(root_, 0);
  ASSERT_TRUE(system) << system.error().diagnostic();
  EXPECT_GT(sqlite3_limit(system->handle(), SQLITE_LIMIT_ATTACHED, -1), 0);
}

// Something else in the process may register code that every new SQLite connection runs first
// (an automatic extension), here one that allows extension loading and attaching: a pooled
// connection still ends up with neither.
int loosen_new_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  (void)sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 10);
  return SQLITE_OK;
}

TEST_F(CheckoutTest, APooledConnectionAttachesNothingAndLoadsNoExtension) {
  auto entry = reinterpret_cast<void (*)()>(&loosen_new_connection);
  ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
  auto control = core::RequestControl::create(std::nullopt);
  Result<CheckedOutConnection> connection = checkout(kA, 0, control);
  sqlite3_cancel_auto_extension(entry);
  ASSERT_TRUE(connection) << connection.error().diagnostic();
  sqlite3* db = connection->sqlite().handle();
  EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, -1), 0);
  int load_extension = -1;
  ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &load_extension), SQLITE_OK);
  EXPECT_EQ(load_extension, 0);
}

TEST_F(CheckoutTest, AShardFileThatIsGoneFailsTheCheckoutAndLeavesNoPermit) {
  std::filesystem::remove(set_.path(1));
  Result<CheckedOutConnection> c = checkout(kA, 1);
  ASSERT_FALSE(c);
  EXPECT_EQ(pools_[1]->admission->available_permits(), 4u);
  EXPECT_EQ(pools_[1]->connections->available_permits(), 2u);
  EXPECT_EQ(idle_count(1), 0u);
}

}  // namespace
}  // namespace velkoro::storage
