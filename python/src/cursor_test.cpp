// The Cursor class over results built here, checked inside an embedded interpreter.
#include "cursor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "embedded_python_test.h"

namespace velkoro::python {
namespace {

// A result of `count` rows (n, "row n") with an integer and a text column.
ResultSet numbered_rows(int count) {
  ResultSet result;
  result.columns = {{"n", ColumnType::Int64}, {"label", ColumnType::Text}};
  for (int n = 0; n < count; ++n) {
    // The first value of each row equals its position, which later tests use to check order and
    // detect rows that are shared or lost.
    result.rows.push_back({SqlValue::int64(n), SqlValue::text("row " + std::to_string(n))});
  }
  return result;
}

// gtest builds a new fixture for each test, so each test starts with a fresh Scope and an empty
// namespace.
class BindingCursor : public ::testing::Test {
 protected:
  void SetUp() override { ensure_interpreter(); }

  // Binds `c` to a cursor over `count` numbered rows.
  void make_cursor(int count, std::vector<ShardId> shards = {2}, std::uint64_t batch = kDefaultCursorBatchSize) {
    // set consumes the new reference and fails the test if the build returned nullptr. Binding "c"
    // again replaces the previous cursor.
    scope_.set("c", cursor_from_result(std::move(shards), numbered_rows(count), batch));
  }

  Scope scope_;
};

TEST_F(BindingCursor, FetchManyPagesThroughTheDefaultBatch) {
  make_cursor(2500);
  EXPECT_EQ(scope_.show("c.remaining"), "2500");
  // The expectations assume a default batch of 1000: 2500 rows go to 1500, then 500, then 0
  // remaining, and a fetch from an empty cursor returns an empty list instead of raising.
  const char* expected[][2] = {{"1000", "1500"}, {"1000", "500"}, {"500", "0"}, {"0", "0"}};
  for (const auto& [size, remaining] : expected) {
    EXPECT_EQ(scope_.show("len(c.fetchmany())"), size);
    EXPECT_EQ(scope_.show("c.remaining"), remaining);
  }
  // Rows come out in order and whole, as tuples.
  make_cursor(2500);
  // 1000 rows, then another 1000 (None means the batch size), then 10, then the 490 rows left: all
  // 2500 rows in order.
  ASSERT_TRUE(scope_.exec(
      "rows = c.fetchmany() + c.fetchmany(None) + c.fetchmany(size=10) + c.fetchall()\n"
      "assert rows == [(n, 'row %d' % n) for n in range(2500)], rows[:3]\n"))
      << take_raised().message;
  EXPECT_EQ(scope_.show("c.fetchone()"), "None");
  EXPECT_EQ(scope_.show("c.fetchall()"), "[]");
  // Draining every row does not close the cursor.
  EXPECT_EQ(scope_.show("repr(c)"), "Cursor(columns=2, remaining=0, closed=false)");
}

TEST_F(BindingCursor, FetchSizes) {
  // A batch size of 2 over 3 rows, so a fetch without a size returns two rows and an oversized
  // request returns the one row left.
  make_cursor(3, {0}, 2);
  EXPECT_EQ(scope_.show("c.fetchmany(0)"), "raised cursor fetch size must be at least 1");
  EXPECT_EQ(scope_.show("c.fetchmany()"), "[(0, 'row 0'), (1, 'row 1')]");  // batch_size 2
  EXPECT_EQ(scope_.show("c.fetchmany(10)"), "[(2, 'row 2')]");
  struct Case {
    const char* call;
    const char* type;
  };
  // A size must be an int that fits in an unsigned 64-bit count; a wrong type or extra positional
  // arguments give TypeError.
  const Case cases[] = {
      {"c.fetchmany(-1)", "OverflowError"},
      {"c.fetchmany(2**64)", "OverflowError"},
      {"c.fetchmany('1')", "TypeError"},
      {"c.fetchmany(1, 2)", "TypeError"},
      {"c.fetchone(1)", "TypeError"},
  };
  for (const Case& c : cases) {
    // eval returns an empty PyRef when the call raised, leaving the exception pending for
    // take_raised.
    EXPECT_FALSE(scope_.eval(c.call)) << c.call;
    EXPECT_EQ(take_raised().type, c.type) << c.call;
  }
  // The largest unsigned 64-bit size is accepted; it returns [] because no rows are left.
  EXPECT_EQ(scope_.show("c.fetchmany(2**64 - 1)"), "[]");
}

TEST_F(BindingCursor, IterationAndClose) {
  make_cursor(4, {1, 3});
  EXPECT_EQ(scope_.show("c.fetchone()"), "(0, 'row 0')");
  // Iteration resumes after the row fetchone took, and a second pass does not start over.
  EXPECT_EQ(scope_.show("[row for row in c]"), "[(1, 'row 1'), (2, 'row 2'), (3, 'row 3')]");
  EXPECT_EQ(scope_.show("[row for row in c]"), "[]");
  EXPECT_EQ(scope_.show("iter(c) is c"), "True");

  make_cursor(4, {1, 3});
  EXPECT_EQ(scope_.show("c.close()"), "None");
  EXPECT_EQ(scope_.show("c.close()"), "None");  // closing twice is no error
  EXPECT_EQ(scope_.show("c.closed"), "True");
  EXPECT_EQ(scope_.show("repr(c)"), "Cursor(columns=2, remaining=0, closed=true)");
  // shards and columns still answer after close, while the calls in the loop below fail.
  EXPECT_EQ(scope_.show("c.shards"), "[1, 3]");
  EXPECT_EQ(scope_.show("c.columns"), "[{'name': 'n', 'type': 'int64'}, {'name': 'label', 'type': 'text'}]");
  for (const char* call : {"c.remaining", "c.fetchone()", "c.fetchmany()", "c.fetchall()", "next(c)",
                           "[row for row in c]"}) {
    EXPECT_FALSE(scope_.eval(call)) << call;
    Raised raised = take_raised();
    EXPECT_EQ(raised.type, "FailedPreconditionError") << call;
    EXPECT_EQ(raised.message, "Velkoro cursor is closed") << call;
  }
  // The size is checked before the cursor's state.
  EXPECT_EQ(scope_.show("c.fetchmany(0)"), "raised cursor fetch size must be at least 1");

  make_cursor(3);
  // Leaving the with block closes the cursor. __exit__ returns False, so exceptions are never
  // swallowed, and a second __exit__ on a closed cursor is accepted.
  ASSERT_TRUE(scope_.exec(
      "with c as entered:\n"
      "    assert entered is c\n"
      "    first = c.fetchone()\n"
      "assert c.closed and first == (0, 'row 0')\n"
      "assert c.__exit__(None, None, None) is False\n"))
      << take_raised().message;
  // __exit__ takes exactly three arguments.
  EXPECT_FALSE(scope_.eval("c.__exit__(None, None)"));
  EXPECT_EQ(take_raised().type, "TypeError");
}

TEST_F(BindingCursor, EmptyResultAndClass) {
  make_cursor(0, {5});
  EXPECT_EQ(scope_.show("c.fetchone()"), "None");
  // An empty result still has its two columns.
  EXPECT_EQ(scope_.show("len(c.columns)"), "2");
  EXPECT_EQ(scope_.show("(c.remaining, c.closed)"), "(0, False)");
  // Python code cannot create a cursor directly, and instances have no __dict__.
  EXPECT_EQ(scope_.show("type(c)()"), "raised cannot create 'velkoro._velkoro.Cursor' instances");
  EXPECT_EQ(scope_.show("hasattr(c, '__dict__')"), "False");
}

TEST_F(BindingCursor, AFetchWhoseConversionFailsKeepsNothingBack) {
  ResultSet result;
  result.columns = {{"d", ColumnType::Decimal}};
  result.rows = {{SqlValue::decimal("1.5")}, {SqlValue::decimal("not a number")}, {SqlValue::decimal("2")}};
  scope_.set("c", cursor_from_result({0}, std::move(result), 2));
  EXPECT_FALSE(scope_.eval("c.fetchmany()"));
  EXPECT_EQ(take_raised().type, "InvalidOperation");
  // The failed fetch still used up both rows of its batch: remaining falls from 3 to 1, and only
  // the third row is left.
  EXPECT_EQ(scope_.show("(c.remaining, c.fetchall())"), "(1, [(Decimal('2'),)])");
}

TEST_F(BindingCursor, BuildRefusesAZeroBatch) {
  // The Python-facing builder returns nullptr with the exception pending; the native builder
  // reports the same problem as an EngineFailure.
  EXPECT_EQ(cursor_from_result({0}, numbered_rows(3), 0), nullptr);
  Raised raised = take_raised();
  EXPECT_EQ(raised.type, "InvalidArgumentError");
  EXPECT_EQ(raised.message, "cursor batch_size must be at least 1");
  BindingResult<std::unique_ptr<CursorState>> state = build_cursor_state({0}, numbered_rows(1), 0);
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(std::holds_alternative<EngineFailure>(state.error()));
}

TEST_F(BindingCursor, ConcurrentTakesNeverShareARow) {
  // The four threads take rows through the native call, 3 at a time; a failure or an empty take
  // ends a thread.
  BindingResult<std::unique_ptr<CursorState>> built = build_cursor_state({0}, numbered_rows(4000), 7);
  ASSERT_TRUE(built.has_value());
  CursorState& state = **built;
  std::vector<std::vector<std::int64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& mine : seen) {
    threads.emplace_back([&state, &mine] {
      for (;;) {
        BindingResult<std::vector<Row>> rows = take_cursor_rows(state, 3);
        if (!rows || rows->empty()) return;
        for (const Row& row : *rows) mine.push_back(row[0].as_int64());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // A flag set twice means two threads received the same row; the total of 4000 shows that no row
  // was lost.
  std::vector<bool> taken(4000, false);
  std::size_t total = 0;
  for (const auto& mine : seen) {
    // Each thread sees its rows in queue order.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    for (std::int64_t n : mine) {
      EXPECT_FALSE(taken[static_cast<std::size_t>(n)]) << n;
      taken[static_cast<std::size_t>(n)] = true;
      ++total;
    }
  }
  EXPECT_EQ(total, 4000u);
}

TEST_F(BindingCursor, APoisonedLockFailsEveryLaterUse) {
  make_cursor(3);
  CursorState* state = cursor_state_of(scope_.get("c"));
  ASSERT_NE(state, nullptr);
  try {
    // The guard is still held when the exception leaves the block, which marks the lock as
    // poisoned.
    auto guard = state->buffer.lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state->buffer.is_poisoned());
  // Every member that needs the lock fails in the same way, including closed and close.
  for (const char* call : {"c.fetchone()", "c.fetchall()", "c.remaining", "c.closed", "repr(c)", "c.close()"}) {
    EXPECT_FALSE(scope_.eval(call)) << call;
    Raised raised = take_raised();
    EXPECT_EQ(raised.type, "InternalError") << call;
    EXPECT_EQ(raised.message, "a native handle lock was poisoned") << call;
  }
  // What needs no lock still answers.
  EXPECT_EQ(scope_.show("c.shards"), "[2]");
  // A value that is not a cursor yields nullptr.
  EXPECT_EQ(cursor_state_of(Py_None), nullptr);
}

}  // namespace
}  // namespace velkoro::python
