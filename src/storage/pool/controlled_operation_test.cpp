#include "storage/pool/controlled_operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "platform/sqlite/sqlite_error.h"
#include "platform/testing/scratch_database_test.h"

namespace velkoro::storage {

using platform::SqliteFailure;
using platform::SqliteResult;
using platform::Connection;
namespace {

using namespace std::chrono_literals;
using platform::testing::ScratchDatabaseTest;
using platform::testing::ScratchDir;

// A busy clock that only moves when the handler sleeps, and remembers every sleep.
class FakeBusyClock final : public BusyClock {
 public:
  platform::Instant now() noexcept override { return now_; }
  void sleep(std::chrono::nanoseconds span) noexcept override {
    sleeps.push_back(span);
    now_ += span;
  }
  void advance(std::chrono::nanoseconds span) { now_ += span; }

  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  platform::Instant now_ = platform::Instant(std::chrono::hours(1000));
};

// A recursive CTE that never ends on its own.
constexpr std::string_view kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Fails the test (instead of hanging it) when `done` does not become true within the limit.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BusyBackoff, SleepsOneFiveThenTenMilliseconds) {
  const struct {
    int attempt;
    std::chrono::milliseconds sleep;
  } cases[] = {{0, 1ms}, {9, 1ms}, {10, 5ms}, {19, 5ms}, {20, 10ms}, {1000, 10ms}};
  for (const auto& c : cases) EXPECT_EQ(busy_backoff(c.attempt), c.sleep) << "attempt " << c.attempt;
}

TEST(CancellableBusyHandler, DecidesByBudgetAndInterruption) {
  const struct {
    const char* name;
    std::chrono::nanoseconds elapsed;
    int attempt;
    bool interrupted;
    bool retry;
    std::optional<std::chrono::nanoseconds> slept;
  } cases[] = {
      {"first attempt", 0ns, 0, false, true, 1ms},
      {"eleventh attempt", 1s, 10, false, true, 5ms},
      {"late attempt", 2s, 25, false, true, 10ms},
      {"last second", 4500ms, 25, false, true, 10ms},
      {"sleep cut to the budget", 4996ms, 30, false, false, 4ms},
      {"budget used up", 5s, 0, false, false, std::nullopt},
      {"interrupted", 0ns, 0, true, false, std::nullopt},
  };
  // The migration steps' handler follows the same rules over its own slot, on the same clock.
  for (const Regime regime : {Regime::Pooled, Regime::MigrationStep}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(regime == Regime::Pooled ? "pooled" : "migration step");
      FakeBusyClock clock;
      ScopedBusyClock scoped(clock);
      auto control = core::RequestControl::create(std::nullopt);
      if (c.interrupted) control->fire_interrupt(core::InterruptReason::Cancelled);
      set_regime_slot(regime, control);
      clock.advance(c.elapsed);
      const bool retry =
          regime == Regime::Pooled ? cancellable_busy_handler(c.attempt) : regime_busy_handler(regime, c.attempt);
      clear_regime_slot(regime);
      EXPECT_EQ(retry, c.retry);
      if (c.slept) {
        ASSERT_EQ(clock.sleeps.size(), 1u);
        EXPECT_EQ(clock.sleeps[0], *c.slept);
      } else {
        EXPECT_TRUE(clock.sleeps.empty());
      }
    }
  }
}

TEST(CancellableBusyHandler, GivesUpOutsideAControlledOperation) {
  FakeBusyClock clock;
  ScopedBusyClock scoped(clock);
  EXPECT_EQ(current_controlled_operation(), nullptr);
  EXPECT_FALSE(cancellable_busy_handler(0));
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(ControlledOperationSlot, IsSetForTheOperationAndEmptiedAfterIt) {
  auto first = core::RequestControl::create(std::nullopt);
  auto second = core::RequestControl::create(std::nullopt);
  set_controlled_operation(first);
  ASSERT_NE(current_controlled_operation(), nullptr);
  EXPECT_EQ(current_controlled_operation()->control, first);
  set_controlled_operation(second);  // replaces and releases the first
  EXPECT_EQ(current_controlled_operation()->control, second);
  EXPECT_EQ(first.use_count(), 1);
  clear_controlled_operation();
  EXPECT_EQ(current_controlled_operation(), nullptr);
  EXPECT_EQ(second.use_count(), 1);
}

// A plain connection under the controlled regime, with the two marks a checked-out connection
// carries.
class ControlledRunTest : public ScratchDatabaseTest {
 protected:
  const char* schema_sql() const override {
    return "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
           "INSERT INTO t VALUES (1, 'one');";
  }
  void SetUp() override {
    ScratchDatabaseTest::SetUp();
    auto opened = Connection::open(dir_.file("test.sqlite"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(opened) << opened.error().text();
    sqlite_.emplace(std::move(*opened));
    ASSERT_EQ(sqlite3_busy_timeout(sqlite_->handle(), kRestoredBusyTimeoutMs), SQLITE_OK);
  }
  void TearDown() override {
    sqlite_.reset();
    ScratchDatabaseTest::TearDown();
  }
  ControlledTarget target() { return ControlledTarget{*sqlite_, armed_, broken_}; }

  Result<ResultSet> query(const core::SharedControl& control, std::string_view sql) {
    return run_controlled_operation(target(), control, [&](Connection& db) {
      return sql::query_sql(db, sql, {}, 1000, 1 << 20);
    });
  }

  // Expects the regime to have left nothing behind.
  void expect_clean() {
    EXPECT_FALSE(armed_.has_value());
    EXPECT_EQ(current_controlled_operation(), nullptr);
  }

  std::optional<ControlledConnection> sqlite_;
  std::optional<core::SharedControl> armed_;
  bool broken_ = false;
};

TEST_F(ControlledRunTest, RunsTheOperationAndLeavesTheConnectionReusable) {
  auto control = core::RequestControl::create(std::nullopt);
  Result<ResultSet> rows = query(control, "SELECT v FROM t WHERE id = 1");
  ASSERT_TRUE(rows) << rows.error().diagnostic();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_FALSE(broken_);
  expect_clean();
  EXPECT_EQ(control->armed_state(), core::ArmedState::Idle);
  EXPECT_EQ(control.use_count(), 1);  // neither the hook nor the slot keeps a reference
}

TEST_F(ControlledRunTest, AnInterruptionRecordedBeforeArmingRunsNothing) {
  const struct {
    core::InterruptReason reason;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {core::InterruptReason::Cancelled, ErrorKind::Cancelled, "the request was cancelled before the operation completed"},
      {core::InterruptReason::Deadline, ErrorKind::DeadlineExceeded, "the request deadline elapsed"},
  };
  for (const auto& c : cases) {
    auto control = core::RequestControl::create(std::nullopt);
    control->fire_interrupt(c.reason);
    bool ran = false;
    Result<int> result = run_controlled_operation(target(), control, [&](Connection&) -> Result<int> {
      ran = true;
      return 1;
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().diagnostic(), c.message);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(broken_);
    expect_clean();
  }
  // A passed deadline is found by arming, too.
  auto expired = core::RequestControl::create(platform::Clock::now() - 1ms);
  Result<ResultSet> rows = query(expired, "SELECT 1");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), ErrorKind::DeadlineExceeded);
  // Nothing of the refused runs is left on the connection: the next request runs normally.
  Result<ResultSet> after = query(core::RequestControl::create(std::nullopt), "SELECT count(*) FROM t");
  EXPECT_TRUE(after) << after.error().diagnostic();
}

// The endless query stopped by the control's interruption: Cancelled from SQLite, reported by
// complete_control as the recorded reason; the connection is broken.
TEST_F(ControlledRunTest, AnEndlessQueryStopsWhenTheRequestIsInterrupted) {
  const struct {
    const char* name;
    bool by_deadline;
    ErrorKind reported;
  } cases[] = {{"cancelled", false, ErrorKind::Cancelled}, {"deadline", true, ErrorKind::DeadlineExceeded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broken_ = false;
    auto control = core::RequestControl::create(
        c.by_deadline ? std::optional<platform::Instant>(platform::Clock::now() + 50ms) : std::nullopt);
    std::atomic<bool> gave_up{false};
    std::thread canceller;
    if (!c.by_deadline) {
      canceller = std::thread([&] {
        if (!eventually([&] { return control->armed_state() == core::ArmedState::Armed; })) {
          gave_up = true;
          return;
        }
        control->fire_interrupt(core::InterruptReason::Cancelled);
      });
    }
    Result<ResultSet> rows = query(control, kEndlessQuery);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(gave_up) << "the query was never armed";
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), ErrorKind::Cancelled) << rows.error().diagnostic();
    EXPECT_TRUE(broken_);
    expect_clean();
    Result<ResultSet> reported = control->complete_control(std::move(rows));
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().kind(), c.reported);
    // The hook of the interrupted control is gone: a statement outside the regime runs to its end.
    Result<ResultSet> plain = sql::query_sql(sqlite_->connection(),
                                             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                             "WHERE x < 100000) SELECT count(*) FROM c",
                                             {}, 10, 1 << 20);
    EXPECT_TRUE(plain) << plain.error().diagnostic();
  }
}

TEST_F(ControlledRunTest, AValueComputedBeforeTheInterruptionStandsButBreaksTheConnection) {
  auto control = core::RequestControl::create(std::nullopt);
  Result<int> result = run_controlled_operation(target(), control, [&](Connection&) -> Result<int> {
    control->fire_interrupt(core::InterruptReason::Cancelled);  // arrives as the work ends
    return 7;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);
  EXPECT_TRUE(broken_);
  expect_clean();
}

// A lock held by another connection: the handler retries on the back-off schedule for 5 seconds
// of the operation (measured on the fake clock) and the statement then fails with Busy, although
// the request's own deadline is much later.
TEST_F(ControlledRunTest, ALockWaitGivesUpAfterFiveSecondsWithBusy) {
  auto holder = Connection::open(dir_.file("test.sqlite"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2, 'two')"));

  FakeBusyClock clock;
  ScopedBusyClock scoped(clock);
  const platform::Instant start = clock.now();
  auto control = core::RequestControl::create(platform::Clock::now() + 1h);
  Result<std::uint64_t> written = run_controlled_operation(target(), control, [&](Connection& db) {
    return sql::execute_sql(db, "INSERT INTO t VALUES (3, 'three')", {});
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Busy) << written.error().diagnostic();
  EXPECT_FALSE(broken_);
  expect_clean();

  ASSERT_GT(clock.sleeps.size(), 20u);
  for (std::size_t i = 0; i < clock.sleeps.size(); ++i) {
    const auto expected = i < 10 ? 1ms : i < 20 ? 5ms : 10ms;
    // Only the last sleep may be cut short by the end of the budget.
    if (i + 1 < clock.sleeps.size()) {
      ASSERT_EQ(clock.sleeps[i], expected) << "sleep " << i;
    } else {
      ASSERT_LE(clock.sleeps[i], expected);
    }
  }
  EXPECT_EQ(clock.now() - start, std::chrono::nanoseconds(kBusyBudget));

  // Once the other writer is gone the same connection writes again.
  ASSERT_TRUE(holder->exec("COMMIT"));
  Result<std::uint64_t> retried = run_controlled_operation(target(), control, [&](Connection& db) {
    return sql::execute_sql(db, "INSERT INTO t VALUES (3, 'three')", {});
  });
  ASSERT_TRUE(retried) << retried.error().diagnostic();
}

TEST_F(ControlledRunTest, ALateInterruptCannotReachAClosedConnection) {
  core::SharedInterruptCallback callback = sqlite_->interrupt_callback();
  sqlite_->close();
  (*callback)();  // the handle was detached before the close: nothing happens
  EXPECT_FALSE(sqlite_->is_open());
}

// SQLite may place a connection opened after another one closed at the closed one's address: the
// interrupt handle of the closed connection must not reach it. The new connection's query fires
// the stale interrupt from inside (an application function) and still runs to its end. (Where the
// address is not reused at once, as under AddressSanitizer, an interrupt sent through a handle
// that still named the freed connection is itself reported.)
TEST_F(ControlledRunTest, ALateInterruptCannotReachTheNextConnection) {
  core::SharedInterruptCallback stale = sqlite_->interrupt_callback();
  const sqlite3* closed = sqlite_->handle();
  sqlite_.reset();
  std::vector<ControlledConnection> elsewhere;  // kept open so that the next try may take the address
  std::optional<ControlledConnection> next;
  for (int attempt = 0; attempt < 8 && !next; ++attempt) {
    auto opened = Connection::open(dir_.file("test.sqlite"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(opened) << opened.error().text();
    ControlledConnection candidate(std::move(*opened));
    if (candidate.handle() == closed || attempt == 7) {
      next.emplace(std::move(candidate));
    } else {
      elsewhere.push_back(std::move(candidate));
    }
  }
  auto fire_stale = [](sqlite3_context* context, int, sqlite3_value**) {
    (**static_cast<core::SharedInterruptCallback*>(sqlite3_user_data(context)))();
    sqlite3_result_int(context, 1);
  };
  ASSERT_EQ(sqlite3_create_function(next->handle(), "fire_stale", 1, SQLITE_UTF8, &stale, fire_stale, nullptr, nullptr),
            SQLITE_OK);
  Result<ResultSet> rows = sql::query_sql(next->connection(),
                                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                          "WHERE x < 1000) SELECT sum(fire_stale(x)) FROM c",
                                          {}, 10, 1 << 20);
  ASSERT_TRUE(rows) << rows.error().diagnostic();
  EXPECT_EQ(rows->rows.at(0).at(0), SqlValue::int64(1000));
}

// A hook that SQLite refuses (here: on a connection that is no longer open) stops the run before
// anything is armed, with the regime's message over the mapped failure, and breaks the record.
TEST_F(ControlledRunTest, AHookThatCannotBeInstalledFailsTheRunAndBreaksTheConnection) {
  sqlite_->close();
  auto control = core::RequestControl::create(std::nullopt);
  bool ran = false;
  Result<int> result = run_controlled_operation(target(), control, [&](Connection&) -> Result<int> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().diagnostic(), "failed to install the SQLite cancellable busy handler");
  EXPECT_EQ(result.error().kind(), ErrorKind::Internal);
  EXPECT_NE(result.error().source(), nullptr);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(broken_);
  expect_clean();
  EXPECT_EQ(control->armed_state(), core::ArmedState::Idle);
}

TEST_F(ControlledRunTest, ReadsTheCheckpointRow) {
  auto statement = platform::Statement::prepare(sqlite_->connection(), kCheckpointSql);
  ASSERT_TRUE(statement);
  SqliteResult<CheckpointRow> row = read_checkpoint_row(*statement);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->busy, 0);
  EXPECT_GE(row->log, 0);
  EXPECT_EQ(row->checkpointed, row->log);

  auto empty = platform::Statement::prepare(sqlite_->connection(), "SELECT 0, 0, 0 WHERE 0");
  ASSERT_TRUE(empty);
  SqliteResult<CheckpointRow> none = read_checkpoint_row(*empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().condition(), SqliteFailure::Condition::QueryReturnedNoRows);
  EXPECT_EQ(platform::map_internal_sqlite_error(std::move(none.error())).kind(), ErrorKind::Internal);
}

}  // namespace
}  // namespace velkoro::storage
