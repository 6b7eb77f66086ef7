#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/runtime/race.h"
#include "platform/runtime/task_set.h"
#include "platform/testing/test_threads.h"

namespace velkoro::platform {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, JobsReturnValuesOrJoinFailures) {
  auto runtime = Runtime::create();
  auto value = runtime->spawn_blocking([] { return 42; });
  auto nothing = runtime->spawn_blocking([] {});
  auto thrown = runtime->spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  auto fault = runtime->spawn_blocking([]() -> int { internal_fault("an invariant broke"); });
  auto v = block_on(value);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 42);
  EXPECT_TRUE(block_on(nothing).has_value());
  auto t = block_on(thrown);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "job ended with an exception: disk on fire");
  auto f = block_on(fault);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().text(), "job ended in an internal fault: an invariant broke");
}

TEST(Runtime, ThreadsAreNamedAndGoneAfterTheRuntime) {
  {
    auto runtime = Runtime::create();
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    std::vector<JoinHandle<std::string>> handles;
    for (int i = 0; i < 3; ++i) {
      handles.push_back(runtime->spawn_blocking([&] {
        started.fetch_add(1);
        while (!release.load()) std::this_thread::sleep_for(1ms);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name);
      }));
    }
    while (started.load() < 3) std::this_thread::yield();
    EXPECT_EQ(threads_named("velkoro-python"), 3);
    release.store(true);
    for (auto& h : handles) EXPECT_EQ(*block_on(h), "velkoro-python");
  }
  EXPECT_TRUE(no_thread_named_within("velkoro-python", 60s));
}

TEST(Runtime, BlockingJobsAreCappedButTasksAreNot) {
  RuntimeOptions options;
  options.max_blocking_threads = 2;
  options.keep_alive = std::chrono::minutes(10);  // the thread counts below stay as they are
  auto runtime = Runtime::create(options);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<bool> release{false};
  std::vector<JoinHandle<std::monostate>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(runtime->spawn_blocking([&] {
      int now = running.fetch_add(1) + 1;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      while (!release.load()) std::this_thread::sleep_for(1ms);
      running.fetch_sub(1);
    }));
  }
  while (running.load() < 2) std::this_thread::sleep_for(1ms);
  // Whether a job gets a thread is decided when it is spawned: two threads exist for six jobs,
  // so the four held back cannot be running anywhere.
  EXPECT_EQ(runtime->thread_count(), 2u);
  // A task still runs while both blocking threads are busy (on a thread of its own), and no
  // third job starts.
  auto task = runtime->spawn([] { return 1; });
  EXPECT_TRUE(block_on(task).has_value());
  EXPECT_EQ(runtime->thread_count(), 3u);
  EXPECT_EQ(running.load(), 2);
  release.store(true);
  for (auto& j : jobs) EXPECT_TRUE(block_on(j).has_value());
  EXPECT_EQ(peak.load(), 2);
}

TEST(Runtime, ShutdownCancelsJobsThatNeverStarted) {
  RuntimeOptions options;
  options.max_blocking_threads = 1;
  auto runtime = Runtime::create(options);
  std::atomic<bool> first_started{false};
  // The first job holds the only blocking thread until the shutdown has cancelled the queued
  // job, so the queued job cannot start however late the main thread reaches the shutdown.
  JoinHandle<int> queued;
  std::atomic<bool> queued_spawned{false};
  auto first = runtime->spawn_blocking([&] {
    first_started.store(true);
    return poll_until([&] { return queued_spawned.load() && queued.is_finished(); }, 60s) ? 1 : 0;
  });
  queued = runtime->spawn_blocking([] { return 2; });
  queued_spawned.store(true);
  while (!first_started.load()) std::this_thread::yield();
  runtime.reset();  // waits for the running job, cancels the queued one
  EXPECT_EQ(*block_on(first), 1);
  auto q = block_on(queued);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().text(), "job was cancelled before it ran: the runtime shut down");
}

TEST(Runtime, LastReferenceDroppedOnItsOwnThreadDoesNotJoinItself) {
  auto runtime = Runtime::create();
  auto enter = runtime->enter();
  std::atomic<bool> dropped{false};
  auto handle = spawn_blocking([rt = std::move(runtime), &dropped]() mutable {
    rt.reset();  // the runtime goes down on its own thread
    dropped.store(true);
  });
  EXPECT_TRUE(block_on(handle).has_value());
  EXPECT_TRUE(dropped.load());
  EXPECT_TRUE(no_thread_named_within("velkoro-python", 60s));
}

// A thread that only entered the runtime is not one of its threads: dropping the last reference
// there joins the pool, so a running job has ended when the drop returns.
TEST(Runtime, LastReferenceDroppedOnAnEnteringThreadJoinsThePool) {
  RuntimeOptions options;
  options.max_blocking_threads = 1;
  auto runtime = Runtime::create(options);
  auto enter = runtime->enter();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // The job runs until the drop has begun the shutdown (which cancels the job queued behind
  // it), so it is still running however late the main thread reaches the drop.
  JoinHandle<std::monostate> queued;
  std::atomic<bool> queued_spawned{false};
  auto handle = spawn_blocking([&] {
    started.store(true);
    finished.store(poll_until([&] { return queued_spawned.load() && queued.is_finished(); }, 60s));
  });
  queued = spawn_blocking([] {});
  queued_spawned.store(true);
  while (!started.load()) std::this_thread::yield();
  runtime.reset();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(block_on(handle).has_value());
  EXPECT_FALSE(block_on(queued).has_value());
}

TEST(Runtime, IdleThreadsAreReusedAndEndAfterTheirKeepAlive) {
  // Jobs joined one after the other all run on the thread that ran the first: it is on its way
  // back for more work when the next one arrives, so no second thread starts. The keep-alive is
  // long enough that a slow, loaded machine cannot let the thread expire between two jobs.
  {
    auto runtime = Runtime::create();
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 5; ++i) {
      auto h = runtime->spawn_blocking([] { return std::this_thread::get_id(); });
      ran_on.push_back(*block_on(h));
    }
    EXPECT_EQ(std::count(ran_on.begin(), ran_on.end(), ran_on.front()), 5);
    EXPECT_EQ(runtime->thread_count(), 1u);
  }
  // An idle thread ends after its keep-alive, and a later job starts a new one.
  RuntimeOptions options;
  options.keep_alive = 20ms;
  auto runtime = Runtime::create(options);
  auto first = runtime->spawn_blocking([] { return 0; });
  EXPECT_TRUE(block_on(first).has_value());
  const auto end = Clock::now() + 60s;
  while (runtime->thread_count() != 0 && Clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(runtime->thread_count(), 0u);
  auto h = runtime->spawn_blocking([] { return 5; });
  EXPECT_EQ(*block_on(h), 5);
}

// A runtime whose thread starts the test refuses once `starts` have been allowed, as a process
// at its thread limit refuses them.
std::shared_ptr<Runtime> runtime_allowing(std::atomic<int>& starts) {
  RuntimeOptions options;
  options.admit_thread_start = [&starts] { return starts.fetch_sub(1) > 0; };
  return Runtime::create(std::move(options));
}

const std::string kNoThread = "job could not start: no thread could be started (Resource temporarily unavailable)";

// Work for which no thread is free and none can be started fails at once with a failure that
// says so, instead of waiting in the queue: the busy thread may be the one waiting for it, as a
// task waits for the tasks and blocking jobs it spawned. Once threads can be started again, work
// runs as before.
TEST(Runtime, WorkThatCanGetNoThreadFailsAtOnce) {
  std::atomic<int> starts{0};
  auto runtime = runtime_allowing(starts);
  auto refused = block_on(runtime->spawn_blocking([] { return 1; }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), kNoThread);
  EXPECT_EQ(runtime->thread_count(), 0u);

  // One thread can be started: the outer task gets it, and whatever the task then spawns can get
  // none, while the task itself waits for it.
  starts.store(1);
  auto outer = runtime->spawn([] {
    std::vector<std::string> inner;
    auto task = block_on(spawn([] { return 2; }));
    inner.push_back(task ? "ran" : task.error().text());
    auto job = block_on(spawn_blocking([] { return 3; }));
    inner.push_back(job ? "ran" : job.error().text());
    return inner;
  });
  ASSERT_TRUE(poll_until([&] { return outer.is_finished(); }, 60s)) << "the spawned work waits for a thread";
  auto inner = block_on(outer);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, (std::vector<std::string>{kNoThread, kNoThread}));

  starts.store(1000);
  auto later = runtime->spawn([] { return block_on(spawn_blocking([] { return 4; })).value_or(0); });
  EXPECT_EQ(block_on(later).value_or(0), 4);
}

TEST(Runtime, SpawningNeedsACurrentRuntime) {
  EXPECT_FALSE(has_current_runtime());
  EXPECT_THROW(spawn_blocking([] {}), InternalFault);
  auto runtime = Runtime::create();
  {
    auto enter = runtime->enter();
    EXPECT_TRUE(has_current_runtime());
    auto inside = spawn([] { return has_current_runtime(); });
    EXPECT_TRUE(*block_on(inside));
  }
  EXPECT_FALSE(has_current_runtime());
}

TEST(TaskSet, OutcomesArriveInCompletionOrder) {
  auto runtime = Runtime::create();
  auto enter = runtime->enter();
  TaskSet<int> set;
  // Each task ends when its gate opens; the gates open in the order 1, 2, 0.
  std::array<std::atomic<bool>, 3> gates{};
  for (int i = 0; i < 3; ++i) {
    set.spawn([i, &gates] {
      while (!gates[i].load()) std::this_thread::sleep_for(1ms);
      if (i == 2) throw std::runtime_error("boom");
      return i;
    });
  }
  EXPECT_EQ(set.size(), 3u);
  std::vector<std::string> seen;
  for (int i : {1, 2, 0}) {
    gates[i].store(true);
    auto next = set.join_next();
    auto outcome = block_on(next);
    ASSERT_TRUE(outcome.has_value());
    seen.push_back(outcome->has_value() ? std::to_string(**outcome) : outcome->error().text());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "job ended with an exception: boom", "0"}));
  EXPECT_TRUE(set.empty());
  auto next = set.join_next();
  EXPECT_FALSE(block_on(next).has_value());  // an empty set answers at once
}

// A task set counts only the tasks it really spawned: one that got no thread is an outcome
// like any other, and a spawn that throws (here the task cannot be copied into the runtime)
// leaves the set as it was, so join_next does not wait for a task that does not exist.
TEST(TaskSet, TasksThatNeverStartedAreNotWaitedFor) {
  std::atomic<int> starts{0};
  auto runtime = runtime_allowing(starts);
  auto enter = runtime->enter();
  TaskSet<int> set;
  set.spawn([] { return 1; });
  auto failed = block_on(set.join_next());
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().text(), kNoThread);
  EXPECT_TRUE(set.empty());

  struct Uncopyable {
    Uncopyable() = default;
    Uncopyable(const Uncopyable&) { throw std::runtime_error("no copy"); }
    int operator()() const { return 5; }
  };
  starts.store(1000);
  const Uncopyable task;
  EXPECT_THROW(set.spawn(task), std::runtime_error);
  EXPECT_EQ(set.size(), 0u);
  ASSERT_TRUE(set.empty()) << "join_next would wait for a task that never started";
  EXPECT_FALSE(block_on(set.join_next()).has_value());
  set.spawn([] { return 6; });
  auto six = block_on(set.join_next());
  ASSERT_TRUE(six && six->has_value());
  EXPECT_EQ(**six, 6);
}

}  // namespace
}  // namespace velkoro::platform
