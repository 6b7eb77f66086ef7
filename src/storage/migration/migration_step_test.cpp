/*
 * Exercises run_migration_step and the migration transaction functions against a real SQLite file
 * in a scratch directory. Tests run steps with or without a RequestControl and fire interrupts
 * from inside the step, from another thread or before the call. They then check the reported error
 * kind and text, and, through expect_clean, that the connection, control and per-thread slot are
 * left as the regime promises. Lock-wait tests let a second connection, LockHolder, hold the write
 * lock on the same file, so BEGIN IMMEDIATE must wait in the regime's busy handler. Transaction
 * outcomes are checked with sqlite3_get_autocommit and row counts.
 */
#include "storage/migration/migration_step.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <sqlite3.h>

#include "platform/sqlite/sqlite_error.h"
#include "platform/testing/scratch_database_test.h"
#include "platform/testing/test_threads.h"
#include "storage/pool/controlled_operation.h"

namespace velkoro::storage {
namespace {

using namespace std::chrono_literals;
using core::InterruptReason;
using core::RequestControl;
using core::SharedControl;
using platform::Connection;
using platform::Statement;
using platform::map_internal_sqlite_error;
using platform::query_integer_value;
using platform::testing::ScratchDir;

// The exact diagnostics expected of cancellation and deadline errors; tests compare them verbatim
// with diagnostic().
constexpr const char* kCancelledText = "the request was cancelled before the operation completed";
constexpr const char* kDeadlineText = "the request deadline elapsed";

Connection open_file(const std::string& path) {
  auto opened = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(opened) << opened.error().text();
  (void)sqlite3_busy_timeout(opened->handle(), kRestoredBusyTimeoutMs);
  return std::move(*opened);
}

// Returns the query's single integer, or -1 when preparing or stepping failed; failures are
// non-fatal expectations, so the calling test goes on and compares -1.
std::int64_t query_int(Connection& connection, std::string_view sql) {
  auto statement = Statement::prepare(connection, sql);
  EXPECT_TRUE(statement) << statement.error().text();
  auto value = query_integer_value(*statement);
  EXPECT_TRUE(value) << value.error().text();
  return value ? *value : -1;
}

// ASSERT_TRUE inside a void helper returns only from this helper; the calling test keeps running
// after a failure.
void exec_ok(Connection& connection, std::string_view sql) {
  auto done = connection.exec(sql);
  ASSERT_TRUE(done) << done.error().text();
}

// A statement that runs long enough to be interrupted (hundreds of millions of instructions). Its
// first row comes from statement_started(), which the test registers to see it running.
constexpr const char* kLongQuery =
    "WITH RECURSIVE n(i) AS (SELECT statement_started() UNION ALL SELECT i + 1 FROM n WHERE i < 50000000) "
    "SELECT sum(i) FROM n";

// What every step leaves behind: the 5-second busy timeout (which PRAGMA busy_timeout reports
// only while no custom busy handler is installed), no progress hook, an idle control and an
// empty slot.
void expect_clean(Connection& connection, const SharedControl& control) {
  EXPECT_EQ(query_int(connection, "PRAGMA busy_timeout"), kRestoredBusyTimeoutMs);
  // The slot must be empty on every path, including a refusal at arming and an exception thrown by
  // the step.
  EXPECT_EQ(current_migration_step_slot(), nullptr);
  if (control != nullptr) {
    // Idle shows that leave disarmed the control; later tests rely on this to arm the same control
    // again for another step.
    EXPECT_EQ(control->armed_state(), core::ArmedState::Idle);
    // A recorded outcome would stop a statement at once if the progress hook were still there.
    if (control->interrupt_reason()) {
      auto statement = Statement::prepare(connection, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                                      "FROM n WHERE i < 10000) SELECT sum(i) FROM n");
      ASSERT_TRUE(statement);
      EXPECT_TRUE(query_integer_value(*statement)) << "progress hook still installed";
    }
  }
}

// dir_ is declared before db_, so the directory exists when db_ opens its file, and db_ is closed
// before the directory goes away.
class MigrationStepTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  Connection db_ = open_file(dir_.file("step.sqlite"));
};

TEST_F(MigrationStepTest, WithoutControlTheStepRunsPlainly) {
  int calls = 0;
  Result<int> value = run_migration_step(db_, nullptr, [&](Connection&) -> Result<int> {
    ++calls;
    EXPECT_EQ(current_migration_step_slot(), nullptr);
    return 7;
  });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  // Without a control an error passes through unchanged, with its kind intact.
  Result<int> failed = run_migration_step(db_, nullptr, [](Connection&) -> Result<int> {
    return fail(ErrorKind::Busy, "database is locked");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Busy);
  // Still 1 because the failing lambda does not count its call.
  EXPECT_EQ(calls, 1);
  expect_clean(db_, nullptr);
}

// The step itself records the interruption (as the engine would while it runs) and then ends
// with its own result; the regime decides what is reported.
TEST_F(MigrationStepTest, DecisionTable) {
  // Each case gives the interrupt fired inside the step, the step's own error kind, and the
  // expected reported kind and text. For example, in "error, deadline" the step returns Internal
  // after a Deadline fired, so DeadlineExceeded with kDeadlineText is reported. In "corruption,
  // deadline" DataCorruption and the step's own text survive.
  struct Case {
    const char* name;
    std::optional<InterruptReason> fired;
    std::optional<ErrorKind> step_error;  // none: the step succeeds
    std::optional<ErrorKind> reported;    // none: the value is returned
    const char* text;
  };
  const Case cases[] = {
      {"success, no outcome", std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"success, cancelled meanwhile", InterruptReason::Cancelled, std::nullopt, std::nullopt, nullptr},
      {"error, no outcome", std::nullopt, ErrorKind::Busy, ErrorKind::Busy, "step failed"},
      {"error, cancelled", InterruptReason::Cancelled, ErrorKind::Busy, ErrorKind::Cancelled, kCancelledText},
      {"error, deadline", InterruptReason::Deadline, ErrorKind::Internal, ErrorKind::DeadlineExceeded, kDeadlineText},
      {"corruption, cancelled", InterruptReason::Cancelled, ErrorKind::DataCorruption, ErrorKind::DataCorruption,
       "step failed"},
      {"corruption, deadline", InterruptReason::Deadline, ErrorKind::DataCorruption, ErrorKind::DataCorruption,
       "step failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh control without a deadline per case, so only fire_interrupt records an outcome.
    SharedControl control = RequestControl::create(std::nullopt);
    Result<int> result = run_migration_step(db_, control, [&](Connection&) -> Result<int> {
      EXPECT_NE(current_migration_step_slot(), nullptr);
      EXPECT_EQ(current_migration_step_slot()->control, control);
      EXPECT_EQ(control->armed_state(), core::ArmedState::Armed);
      // Fired while the control is armed, so leave's report carries the outcome that
      // decide_step_error consults.
      if (c.fired) control->fire_interrupt(*c.fired);
      if (c.step_error) return fail(*c.step_error, "step failed");
      return 42;
    });
    // A successful step keeps its value even when cancelled meanwhile, because decide_step_success
    // looks only at cleanup failures.
    if (!c.reported) {
      ASSERT_TRUE(result) << result.error().diagnostic();
      EXPECT_EQ(*result, 42);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *c.reported);
      EXPECT_EQ(result.error().diagnostic(), c.text);
    }
    expect_clean(db_, control);
    // A recorded outcome refuses every later step at arming; the step does not run.
    if (c.fired) {
      bool ran = false;
      Result<int> next = run_migration_step(db_, control, [&](Connection&) -> Result<int> {
        ran = true;
        return 1;
      });
      ASSERT_FALSE(next);
      EXPECT_FALSE(ran);
      // The refusal maps the recorded reason: Cancelled to Cancelled, Deadline to
      // DeadlineExceeded.
      EXPECT_EQ(next.error().kind(),
                *c.fired == InterruptReason::Cancelled ? ErrorKind::Cancelled : ErrorKind::DeadlineExceeded);
      expect_clean(db_, control);
    }
  }
}

TEST_F(MigrationStepTest, PassedDeadlineRefusesTheStep) {
  // A deadline 1 ms in the past is refused at arming although no interrupt was fired, and the
  // error reads as a deadline.
  SharedControl control = RequestControl::create(platform::Clock::now() - 1ms);
  bool ran = false;
  Result<void> result = run_migration_step(db_, control, [&](Connection&) -> Result<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_FALSE(ran);
  EXPECT_EQ(result.error().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(result.error().diagnostic(), kDeadlineText);
  expect_clean(db_, control);
}

TEST_F(MigrationStepTest, CancellationAbandonsALongStatement) {
  SharedControl control = RequestControl::create(std::nullopt);
  std::atomic<bool> running{false};
  // The SQL function sets the atomic passed as user data and returns 1, the first row of the
  // recursion, so the other thread can wait until the query is really executing.
  const auto started = [](sqlite3_context* context, int, sqlite3_value**) {
    static_cast<std::atomic<bool>*>(sqlite3_user_data(context))->store(true);
    sqlite3_result_int(context, 1);
  };
  // Registered on db_ itself so that kLongQuery, run on the step's connection, can call it.
  ASSERT_EQ(sqlite3_create_function(db_.handle(), "statement_started", 0, SQLITE_UTF8, &running, started, nullptr,
                                    nullptr),
            SQLITE_OK);
  // Cancelled while the statement runs, not before it starts.
  std::thread canceller([&] {
    // poll_until gives up after 60 s; the interrupt is fired either way, so the thread always
    // ends.
    EXPECT_TRUE(platform::poll_until([&] { return running.load(); }, 60s)) << "the statement never started";
    control->fire_interrupt(InterruptReason::Cancelled);
  });
  // The interrupted query fails with an SQLite error mapped as internal; the regime reports
  // Cancelled instead because the outcome was recorded.
  Result<std::int64_t> result = run_migration_step(db_, control, [&](Connection& c) -> Result<std::int64_t> {
    auto statement = Statement::prepare(c, kLongQuery);
    if (!statement) return fail(map_internal_sqlite_error(std::move(statement.error())));
    auto value = query_integer_value(*statement);
    if (!value) return fail(map_internal_sqlite_error(std::move(value.error())));
    return *value;
  });
  // Joined before the assertions, so a failed ASSERT cannot destroy a joinable std::thread, which
  // would call std::terminate.
  canceller.join();
  ASSERT_FALSE(result) << "the long statement was not interrupted";
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(result.error().diagnostic(), kCancelledText);
  expect_clean(db_, control);
}

TEST_F(MigrationStepTest, AbnormalStepLeavesTheConnectionClean) {
  SharedControl control = RequestControl::create(std::nullopt);
  // The exception leaves the step's lambda before dismiss, so AbnormalExitGuard's destructor is
  // what runs leave.
  EXPECT_THROW((void)run_migration_step(db_, control, [](Connection&) -> Result<void> {
                 throw std::runtime_error("broken invariant");
               }),
               std::runtime_error);
  expect_clean(db_, control);
  // The control can still be armed: the step disarmed it on the way out.
  EXPECT_TRUE(run_migration_step(db_, control, [](Connection&) -> Result<void> { return {}; }));
}

TEST_F(MigrationStepTest, TheSlotIsPerThread) {
  SharedControl control = RequestControl::create(std::nullopt);
  // A non-null sentinel, never dereferenced, so a thread that never wrote fails the nullptr check
  // instead of passing it.
  const MigrationStepSlot* seen_elsewhere = reinterpret_cast<const MigrationStepSlot*>(1);
  Result<void> result = run_migration_step(db_, control, [&](Connection&) -> Result<void> {
    // A new thread has its own thread-local slot, empty even while this thread's step runs.
    std::thread other([&] { seen_elsewhere = current_migration_step_slot(); });
    other.join();
    return {};
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(seen_elsewhere, nullptr);
}

// A thread may run a pooled request and a migration step; each busy handler answers only for
// the work in its own slot.
TEST(MigrationBusyHandler, ReadsOnlyItsOwnSlot) {
  SharedControl control = RequestControl::create(std::nullopt);
  // Filling the pools' slot leaves the migration slot empty, so the migration handler gives up at
  // once.
  set_controlled_operation(control);
  EXPECT_FALSE(migration_busy_handler(0));
  clear_controlled_operation();

  set_migration_step_slot(control);
  // Retries on the first call of a wait: the slot is set, the control not interrupted, the window
  // just begun. The pools' handler refuses because its own slot was cleared.
  EXPECT_TRUE(migration_busy_handler(0));
  EXPECT_FALSE(cancellable_busy_handler(0));
  control->fire_interrupt(InterruptReason::Cancelled);
  EXPECT_FALSE(migration_busy_handler(0));
  clear_migration_step_slot();
  EXPECT_EQ(current_migration_step_slot(), nullptr);
  // With the slot empty the handler refuses whatever the count.
  EXPECT_FALSE(migration_busy_handler(0));
}

// Another connection holds the write lock for a while; the step's BEGIN IMMEDIATE waits in the
// regime's busy handler.
class LockHolder {
 public:
  // The holder takes the write lock at construction, so BEGIN IMMEDIATE on db_ meets SQLITE_BUSY
  // until the holder rolls back.
  explicit LockHolder(const std::string& path) : connection_(open_file(path)) {
    exec_ok(connection_, "BEGIN IMMEDIATE");
  }
  // Releases the lock after `delay`, or earlier when the holder is destroyed.
  void release_after(std::chrono::milliseconds delay) {
    // Checks stop_ and the time each millisecond, then drops the lock with a ROLLBACK on the
    // holder's own connection.
    thread_ = std::thread([this, delay] {
      const auto until = platform::Clock::now() + delay;
      while (!stop_.load() && platform::Clock::now() < until) std::this_thread::sleep_for(1ms);
      (void)connection_.exec("ROLLBACK");
    });
  }
  // Setting stop_ first ends the wait early, so a test finishing before the delay does not sit out
  // the rest of it.
  ~LockHolder() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  Connection connection_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(MigrationStepTest, LockWaitSucceedsWhenReleasedWithinTheWindow) {
  // In WAL mode the holder's write lock blocks db_'s BEGIN IMMEDIATE but not plain reads such as
  // expect_clean's queries.
  exec_ok(db_, "PRAGMA journal_mode=WAL");
  LockHolder holder(dir_.file("step.sqlite"));
  SharedControl control = RequestControl::create(std::nullopt);
  // 300 ms lies well inside the 5-second window, so the busy handler keeps retrying until the lock
  // is free.
  holder.release_after(300ms);
  auto begun = begin_migration_transaction(db_, control);
  ASSERT_TRUE(begun) << begun.error().diagnostic();
  EXPECT_TRUE(begun->active());
  // Autocommit 0 shows the transaction is open on db_.
  EXPECT_EQ(sqlite3_get_autocommit(db_.handle()), 0);
  ASSERT_TRUE(commit_migration_transaction(std::move(*begun)));
  expect_clean(db_, control);
}

TEST_F(MigrationStepTest, DeadlineDuringALockWaitIsReportedAsTheDeadline) {
  exec_ok(db_, "PRAGMA journal_mode=WAL");
  LockHolder holder(dir_.file("step.sqlite"));
  // The deadline falls 150 ms into the lock wait; the 3 s bound shows the wait ended well before
  // the 5-second window.
  SharedControl control = RequestControl::create(platform::Clock::now() + 150ms);
  const auto start = platform::Clock::now();
  auto begun = begin_migration_transaction(db_, control);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(begun.error().diagnostic(), kDeadlineText);
  EXPECT_LT(platform::Clock::now() - start, 3s);
  // Autocommit 1: the failed BEGIN left no transaction open.
  EXPECT_EQ(sqlite3_get_autocommit(db_.handle()), 1);
  expect_clean(db_, control);
}

TEST_F(MigrationStepTest, LockHeldPastTheWindowIsBusy) {
  exec_ok(db_, "PRAGMA journal_mode=WAL");
  LockHolder holder(dir_.file("step.sqlite"));
  // 6.5 s outlasts the window, so the handler gives up near 5 s (4900 ms allows for timer
  // granularity). With no outcome recorded, the error stays Busy.
  holder.release_after(6500ms);
  SharedControl control = RequestControl::create(std::nullopt);
  const auto start = platform::Clock::now();
  auto begun = begin_migration_transaction(db_, control);
  const auto waited = platform::Clock::now() - start;
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().kind(), ErrorKind::Busy);
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 6s);
  expect_clean(db_, control);
}

TEST_F(MigrationStepTest, InterruptedRequestBeginsNothing) {
  for (InterruptReason reason : {InterruptReason::Cancelled, InterruptReason::Deadline}) {
    SharedControl control = RequestControl::create(std::nullopt);
    // Interrupted before the call, so begin_migration_transaction returns from its own pre-check
    // without touching the connection.
    control->fire_interrupt(reason);
    auto begun = begin_migration_transaction(db_, control);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().kind(),
              reason == InterruptReason::Cancelled ? ErrorKind::Cancelled : ErrorKind::DeadlineExceeded);
    EXPECT_EQ(sqlite3_get_autocommit(db_.handle()), 1);
    expect_clean(db_, control);
  }
}

TEST_F(MigrationStepTest, TransactionCommitsAndRollsBack) {
  exec_ok(db_, "CREATE TABLE t(x)");
  // The same outcomes run on the plain path (null control) and under the regime.
  for (bool with_control : {false, true}) {
    SCOPED_TRACE(with_control);
    SharedControl control = with_control ? RequestControl::create(std::nullopt) : nullptr;
    {
      auto tx = begin_migration_transaction(db_, control);
      ASSERT_TRUE(tx);
      exec_ok(db_, "INSERT INTO t VALUES (1)");
      ASSERT_TRUE(commit_migration_transaction(std::move(*tx)));
    }
    {
      auto tx = begin_migration_transaction(db_, control);
      ASSERT_TRUE(tx);
      exec_ok(db_, "INSERT INTO t VALUES (2)");
      ASSERT_TRUE(rollback_migration_transaction(std::move(*tx)));
    }
    {
      auto tx = begin_migration_transaction(db_, control);
      ASSERT_TRUE(tx);
      exec_ok(db_, "INSERT INTO t VALUES (3)");
      // dropped without commit
    }
    EXPECT_EQ(sqlite3_get_autocommit(db_.handle()), 1);
    // Only row 1 survives: the commit kept it, the explicit rollback discarded row 2 and dropping
    // the guard rolled back row 3.
    EXPECT_EQ(query_int(db_, "SELECT count(*) FROM t"), 1);
    exec_ok(db_, "DELETE FROM t");
    expect_clean(db_, control);
  }
}

// A deferred foreign key left violated makes COMMIT itself fail while SQLite keeps the
// transaction open; the guard must not leave it that way.
TEST_F(MigrationStepTest, FailedCommitLeavesNoOpenTransaction) {
  // A child row naming a missing parent is accepted at insert under the deferred constraint, and
  // the violation surfaces only at COMMIT.
  exec_ok(db_,
          "PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
          "CREATE TABLE c(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  for (bool with_control : {false, true}) {
    SCOPED_TRACE(with_control);
    SharedControl control = with_control ? RequestControl::create(std::nullopt) : nullptr;
    auto tx = begin_migration_transaction(db_, control);
    ASSERT_TRUE(tx);
    exec_ok(db_, "INSERT INTO c VALUES (99)");
    Result<void> committed = commit_migration_transaction(std::move(*tx));
    ASSERT_FALSE(committed);
    EXPECT_EQ(sqlite3_get_autocommit(db_.handle()), 1);
    // Zero rows show commit_migration_transaction rolled back the failed transaction itself.
    EXPECT_EQ(query_int(db_, "SELECT count(*) FROM c"), 0);
    expect_clean(db_, control);
  }
  // A COMMIT refused at arming (the request was cancelled meanwhile) never runs; the work is
  // rolled back all the same.
  SharedControl control = RequestControl::create(std::nullopt);
  auto tx = begin_migration_transaction(db_, control);
  ASSERT_TRUE(tx);
  exec_ok(db_, "INSERT INTO p VALUES (1)");
  // Fired after BEGIN succeeded, so the COMMIT step is refused at arming and never executes.
  control->fire_interrupt(InterruptReason::Cancelled);
  Result<void> committed = commit_migration_transaction(std::move(*tx));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(sqlite3_get_autocommit(db_.handle()), 1);
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM p"), 0);
}

}  // namespace
}  // namespace velkoro::storage
