// The native handles on real data directories: opening on a runtime of named threads, closing
// through the closing slot, the last reference of a database handle, session handles. No
// interpreter is involved: these functions never touch Python objects.
#include "handle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cursor.h"
#include "embedded/execute.h"
#include "embedded_python_test.h"
#include "platform/testing/forked_child_test.h"
#include "platform/testing/test_threads.h"

namespace velkoro::python {
namespace {

namespace fs = std::filesystem;

class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (fs::temp_directory_path() / "velkoro-handle-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The number of threads of this process named "velkoro-python".
int runtime_threads() {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kRuntimeThreadName) ++count;
  }
  return count;
}

ConfigValues small_config(std::uint16_t shards = 2) {
  ConfigValues values;
  values.shards = shards;
  return values;
}

SharedDatabaseHandle open_ok(const std::string& path, ConfigValues values = small_config()) {
  BindingResult<SharedDatabaseHandle> handle = build_database_handle(path, values);
  if (!handle) {
    ADD_FAILURE() << "open failed: "
                  << (std::holds_alternative<EngineFailure>(handle.error())
                          ? std::get<EngineFailure>(handle.error()).error.diagnostic()
                          : std::string("not an engine failure"));
    std::abort();
  }
  return std::move(*handle);
}

std::string engine_message(const BindingError& error) {
  if (const auto* failure = std::get_if<EngineFailure>(&error)) return failure->error.diagnostic();
  if (const auto* closed = std::get_if<HandleClosed>(&error)) return "closed " + closed->object;
  if (const auto* internal = std::get_if<InternalFailure>(&error)) return "internal " + internal->message;
  return "native fault";
}

TEST(BindingHandle, FailedOpensLeaveNoRuntimeThread) {
  TempDirectory dir;
  {
    std::ofstream file(dir.sub("plain-file"));
    file << "not a directory";
  }
  ConfigValues bad_config = small_config();
  bad_config.connections_per_shard = 0;
  struct Case {
    std::string path;
    ConfigValues config;
  } cases[] = {
      {dir.sub("plain-file"), small_config()},             // the open itself fails
      {dir.sub("never-created"), bad_config},              // refused before any runtime exists
      {dir.sub(std::string("with\0nul", 8)), small_config()},  // a NUL byte is never cut off
  };
  for (const Case& c : cases) {
    BindingResult<SharedDatabaseHandle> handle = build_database_handle(c.path, c.config);
    ASSERT_FALSE(handle) << c.path;
    EXPECT_TRUE(std::holds_alternative<EngineFailure>(handle.error())) << engine_message(handle.error());
    // A thread nobody joined would stay for its ten-second keep-alive.
    EXPECT_TRUE(platform::no_thread_named_within(kRuntimeThreadName, std::chrono::seconds(2)))
        << engine_message(handle.error());
  }
  BindingResult<SharedDatabaseHandle> nul = build_database_handle(cases[2].path, small_config());
  ASSERT_FALSE(nul);
  ASSERT_TRUE(std::holds_alternative<EngineFailure>(nul.error()));
  EXPECT_EQ(std::get<EngineFailure>(nul.error()).error.kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(engine_message(nul.error()), "failed to create " + cases[2].path);
  EXPECT_FALSE(fs::exists(dir.sub("never-created")));
  EXPECT_FALSE(fs::exists(dir.sub("with")));
}

TEST(BindingHandle, CloseRunsOnceThenReportsAlreadyClosed) {
  TempDirectory dir;
  SharedDatabaseHandle handle = open_ok(dir.sub("db"));
  EXPECT_GT(runtime_threads(), 0);
  auto entered = handle->runtime->enter();
  EXPECT_EQ(*database_handle_state(*handle), EngineState::Running);
  EXPECT_FALSE(*database_handle_closed(*handle));

  BindingResult<core::CloseOutcome> first = close_database_handle(*handle);
  ASSERT_TRUE(first) << engine_message(first.error());
  EXPECT_EQ(*first, core::CloseOutcome::Graceful);
  EXPECT_EQ(*database_handle_state(*handle), EngineState::Stopped);
  EXPECT_TRUE(*database_handle_closed(*handle));
  EXPECT_EQ(*close_database_handle(*handle), core::CloseOutcome::AlreadyClosed);

  BindingResult<embedded::EmbeddedDatabase> snapshot = lock_database_handle(*handle);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(engine_message(snapshot.error()), "closed database");
  BindingResult<SharedSessionHandle> session = open_session_handle(*handle, std::nullopt);
  ASSERT_FALSE(session);
  EXPECT_EQ(engine_message(session.error()), "closed database");
}

TEST(BindingHandle, ConcurrentClosesStopTheEngineOnce) {
  TempDirectory dir;
  SharedDatabaseHandle handle = open_ok(dir.sub("db"));
  constexpr int kThreads = 6;
  std::vector<std::optional<BindingResult<core::CloseOutcome>>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto entered = handle->runtime->enter();
      outcomes[i] = close_database_handle(*handle);
    });
  }
  for (std::thread& thread : threads) thread.join();
  int graceful = 0;
  for (const auto& joined : outcomes) {
    ASSERT_TRUE(joined.has_value());
    const BindingResult<core::CloseOutcome>& outcome = *joined;
    ASSERT_TRUE(outcome) << engine_message(outcome.error());
    // One close stopped the engine; every other one waited for it or came after the engine had
    // stopped, and reports that it found the database closed.
    EXPECT_NE(*outcome, core::CloseOutcome::Forced);
    if (*outcome == core::CloseOutcome::Graceful) ++graceful;
  }
  EXPECT_EQ(graceful, 1);
  EXPECT_EQ(*database_handle_state(*handle), EngineState::Stopped);
}

TEST(BindingHandle, LastDatabaseReferenceDrainsTheEngineOfALiveSession) {
  TempDirectory dir;
  SharedSessionHandle session;
  {
    SharedDatabaseHandle handle = open_ok(dir.sub("db"));
    auto entered = handle->runtime->enter();
    BindingResult<SharedSessionHandle> opened = open_session_handle(*handle, std::string("tenant"));
    ASSERT_TRUE(opened) << engine_message(opened.error());
    session = std::move(*opened);
  }
  // The session keeps the runtime and the engine; the engine no longer admits work.
  EXPECT_GT(runtime_threads(), 0);
  {
    BindingResult<SharedSessionRecord> snapshot = lock_session_handle(*session);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(embedded::session_database_state(**snapshot), EngineState::Draining);
    EXPECT_EQ(embedded::get_routing_key(**snapshot), std::optional<std::string>("tenant"));
    auto entered = session->runtime->enter();
    Result<embedded::ExecuteResult> executed =
        embedded::execute_statement(**snapshot, "CREATE TABLE t(x)", {}, core::new_request_options());
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().kind(), ErrorKind::ShuttingDown);
  }
  session.reset();
  // The last reference stopped the runtime and joined its threads.
  EXPECT_TRUE(platform::no_thread_named_within(kRuntimeThreadName, std::chrono::seconds(2)));
}

TEST(BindingHandle, SessionCloseEmptiesTheHandleForGood) {
  TempDirectory dir;
  SharedDatabaseHandle handle = open_ok(dir.sub("db"));
  auto entered = handle->runtime->enter();
  SharedSessionHandle session = *open_session_handle(*handle, std::nullopt);
  EXPECT_EQ(*session_handle_closed_state(*session), false);
  BindingResult<SharedSessionRecord> before = lock_session_handle(*session);
  ASSERT_TRUE(before);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(close_session_handle(*session));
  EXPECT_EQ(*session_handle_closed_state(*session), true);
  BindingResult<SharedSessionRecord> after = lock_session_handle(*session);
  ASSERT_FALSE(after);
  EXPECT_EQ(engine_message(after.error()), "closed session");
  // A snapshot taken before the close sees the engine's session closed.
  EXPECT_TRUE(embedded::get_session_state(**before));
  ASSERT_TRUE(close_database_handle(*handle));
}

TEST(BindingHandle, APoisonedLockRefusesEveryLaterUse) {
  TempDirectory dir;
  SharedDatabaseHandle handle = open_ok(dir.sub("db"));
  auto entered = handle->runtime->enter();
  SharedSessionHandle session = *open_session_handle(*handle, std::string("k"));
  // A holder that fails while holding the lock leaves it poisoned.
  const auto fail_inside = [](auto& lock) {
    try {
      auto guard = lock.lock();
      ASSERT_TRUE(guard);
      throw std::runtime_error("failed while holding the handle lock");
    } catch (const std::runtime_error&) {
    }
  };
  fail_inside(handle->engine);
  fail_inside(session->session);
  const std::string poisoned = "internal a native handle lock was poisoned";
  EXPECT_EQ(engine_message(lock_database_handle(*handle).error()), poisoned);
  EXPECT_EQ(engine_message(database_handle_state(*handle).error()), poisoned);
  EXPECT_EQ(engine_message(database_handle_closed(*handle).error()), poisoned);
  EXPECT_EQ(engine_message(close_database_handle(*handle).error()), poisoned);
  EXPECT_EQ(engine_message(open_session_handle(*handle, std::nullopt).error()), poisoned);
  EXPECT_EQ(engine_message(lock_session_handle(*session).error()), poisoned);
  EXPECT_EQ(engine_message(close_session_handle(*session).error()), poisoned);
  EXPECT_EQ(engine_message(session_handle_closed_state(*session).error()), poisoned);
  // Dropping a poisoned handle leaves its engine alone rather than use a half-changed value.
}

// True when another thread can take the interpreter lock within a few seconds, which it can only
// while the calling thread does not hold it.
bool interpreter_lock_free() {
  std::atomic<bool> taken{false};
  std::thread other([&] {
    PyGILState_STATE state = PyGILState_Ensure();
    taken = true;
    PyGILState_Release(state);
  });
  for (int i = 0; i < 500 && !taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!taken) {
    other.detach();  // it gets the lock once the test gives it up; the test has failed anyway
    return false;
  }
  other.join();
  return true;
}

TEST(BindingHandle, TheBridgeTakesTheInterpreterLockBackAfterAFault) {
  Scope scope;  // starts the interpreter; this thread holds its lock
  SharedRuntime runtime = *build_runtime();
  bool had_runtime = false;
  bool lock_was_free = false;
  BindingResult<int> faulted = run_in_bridge(OwningProcess(), runtime, [&]() -> BindingResult<int> {
    had_runtime = platform::has_current_runtime();
    lock_was_free = interpreter_lock_free();
    throw std::runtime_error("an unrecoverable fault");
  });
  EXPECT_TRUE(had_runtime);
  EXPECT_TRUE(lock_was_free);
  ASSERT_FALSE(faulted);
  EXPECT_TRUE(std::holds_alternative<NativeFault>(faulted.error()));
  EXPECT_FALSE(platform::has_current_runtime());
  // The lock is held again: Python code runs.
  EXPECT_EQ(scope.show("sum(range(5))"), "10");
  BindingResult<int> answered = run_in_bridge(OwningProcess(), runtime, [] { return BindingResult<int>(42); });
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 42);
}

TEST(BindingHandle, AForkedChildIsRefusedBeforeAnythingOfTheParentsIsTouched) {
  TempDirectory dir;
  SharedDatabaseHandle handle = open_ok(dir.sub("db"));
  SharedSessionHandle session;
  {
    auto entered = handle->runtime->enter();
    session = *open_session_handle(*handle, std::string("k"));
  }
  std::unique_ptr<CursorState> cursor = *build_cursor_state({0}, ResultSet{}, 10);
  // The locks are held at the fork, as a parent thread in the middle of a call holds them: a child
  // that took one would wait for ever.
  auto engine_held = handle->engine.lock();
  auto session_held = session->session.lock();
  auto buffer_held = cursor->buffer.lock();
  ASSERT_TRUE(engine_held && session_held && buffer_held);

  const int status = platform::testing::run_in_forked_child([&] {
    const auto foreign = [](const auto& result) {
      return !result && std::holds_alternative<ForeignProcess>(result.error());
    };
    bool body_ran = false;
    const bool refused =
        foreign(lock_database_handle(*handle)) && foreign(database_handle_state(*handle)) &&
        foreign(database_handle_closed(*handle)) && foreign(close_database_handle(*handle)) &&
        foreign(open_session_handle(*handle, std::nullopt)) && foreign(lock_session_handle(*session)) &&
        foreign(close_session_handle(*session)) && foreign(session_handle_closed_state(*session)) &&
        foreign(take_cursor_rows(*cursor, 1)) &&
        foreign(run_in_bridge(session->owner, session->runtime, [&] {
          body_ran = true;
          return BindingResult<int>(1);
        }));
    if (!refused) return 1;
    if (body_ran) return 2;
    // Dropping the inherited handles abandons them: neither the engine's drop (which takes the
    // held lock) nor the runtime's stop (which joins threads the child does not have) runs.
    release_without_interpreter(session);
    release_without_interpreter(handle);
    return session == nullptr && handle == nullptr ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  engine_held.reset();
  session_held.reset();
  buffer_held.reset();
  // The parent's handles are as they were.
  auto entered = handle->runtime->enter();
  EXPECT_EQ(*database_handle_state(*handle), EngineState::Running);
  EXPECT_EQ(*session_handle_closed_state(*session), false);
  ASSERT_TRUE(close_database_handle(*handle));
}

}  // namespace
}  // namespace velkoro::python
