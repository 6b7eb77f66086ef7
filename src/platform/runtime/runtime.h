// The runtime of one database: an elastic pool of named threads that run blocking jobs and
// tasks, and the "current runtime" of a thread, through which engine operations reach it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/join_handle.h"

namespace velkoro::platform {

namespace runtime_detail {

// One unit of work waiting for or running on a pool thread.
class Work {
 public:
  explicit Work(bool blocking) noexcept : blocking_(blocking) {}
  virtual ~Work() = default;
  // Runs the job and keeps its outcome, releasing everything the job held. Never throws.
  virtual void run() noexcept = 0;
  // Publishes the outcome that run() kept. The pool thread calls it after run(), once it has
  // counted itself as about to look for more work.
  virtual void publish() noexcept = 0;
  // Publishes `failure` (the job never ran) instead of running.
  virtual void fail(TaskJoinFailure failure) noexcept = 0;
  bool blocking() const noexcept { return blocking_; }

 private:
  bool blocking_;
};

// A job F whose outcome goes to `sink`, a callable taking JoinResult<JobValue<F>>. The job's
// captures are destroyed before the outcome is published, so whoever joins it finds everything
// the job held already given back.
template <class F, class Sink>
class JobWork final : public Work {
 public:
  JobWork(F job, Sink sink, bool blocking) : Work(blocking), job_(std::move(job)), sink_(std::move(sink)) {}
  void run() noexcept override {
    outcome_.emplace(join_detail::run_catching(*job_));
    job_.reset();
  }
  void publish() noexcept override {
    sink_(std::move(*outcome_));
    outcome_.reset();
  }
  void fail(TaskJoinFailure failure) noexcept override {
    job_.reset();
    sink_(JoinResult<JobValue<F>>(std::unexpect, std::move(failure)));
  }

 private:
  std::optional<F> job_;
  Sink sink_;
  std::optional<JoinResult<JobValue<F>>> outcome_;  // between run() and publish()
};

class Core;
void submit(Core& core, std::unique_ptr<Work> work);
Core* current_core() noexcept;

template <class F, class Sink>
void spawn_into(Core& core, F&& job, Sink sink, bool blocking) {
  using Job = std::decay_t<F>;
  submit(core, std::make_unique<JobWork<Job, Sink>>(Job(std::forward<F>(job)), std::move(sink), blocking));
}

template <class F>
JoinHandle<JobValue<std::decay_t<F>>> spawn_with_handle(Core& core, F&& job, bool blocking) {
  using T = JobValue<std::decay_t<F>>;
  auto state = std::make_shared<join_detail::JoinState<T>>();
  auto sink = [state](JoinResult<T> outcome) noexcept { state->publish(std::move(outcome)); };
  spawn_into(core, std::forward<F>(job), std::move(sink), blocking);
  return JoinHandle<T>(std::move(state));
}

// The core of the thread that calls, or an internal fault when no runtime is entered.
Core& require_current_core();

}  // namespace runtime_detail

struct RuntimeOptions {
  // Threads that run blocking jobs at the same time; further blocking jobs queue. Tasks are not
  // counted: they always get a thread (or fail at once when the system gives none), so a task
  // awaiting a blocking job never starves it.
  std::size_t max_blocking_threads = 512;
  // Consulted, when set, before each thread is started: false refuses the start as the system
  // refuses one when a process or container limit leaves it no thread to give. Lets tests bring
  // about that condition; unset, every start is attempted.
  std::function<bool()> admit_thread_start;
  // How long a thread without work stays before it exits.
  std::chrono::milliseconds keep_alive{10'000};
  // The name of every thread of the pool (at most 15 bytes are kept).
  std::string thread_name = "velkoro-python";
};

// Threads start on demand and end after their keep-alive. Work that finds no free thread and for
// which no new thread can be started fails at once (its handle reports a join failure that says
// so) rather than wait: the threads that are busy may be waiting for that very work, as a task
// awaiting its parts or a blocking job is. Dropping the last reference shuts the runtime down:
// jobs that have not started are cancelled (their handles report a join failure), running ones
// finish, and every thread is joined. When the last reference goes on one of the
// runtime's own threads, nothing is joined (a thread cannot join itself): the threads are
// detached and end on their own once their current work is done.
class Runtime {
 public:
  class EnterGuard;

  static std::shared_ptr<Runtime> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `job` on a blocking thread; the handle yields its value or its join failure.
  template <class F>
  JoinHandle<JobValue<std::decay_t<F>>> spawn_blocking(F&& job) {
    return runtime_detail::spawn_with_handle(*core_, std::forward<F>(job), true);
  }
  // Runs `task` on a pool thread outside the blocking-thread cap (tasks wait on blocking jobs).
  template <class F>
  JoinHandle<JobValue<std::decay_t<F>>> spawn(F&& task) {
    return runtime_detail::spawn_with_handle(*core_, std::forward<F>(task), false);
  }

  // Makes this runtime the current runtime of the calling thread until the guard goes; the pool
  // threads have it as their current runtime already.
  EnterGuard enter() noexcept;

  // The number of live pool threads.
  std::size_t thread_count() const;

 private:
  explicit Runtime(std::shared_ptr<runtime_detail::Core> core) noexcept : core_(std::move(core)) {}
  std::shared_ptr<runtime_detail::Core> core_;
};

class Runtime::EnterGuard {
 public:
  EnterGuard(const EnterGuard&) = delete;
  EnterGuard& operator=(const EnterGuard&) = delete;
  ~EnterGuard();

 private:
  friend class Runtime;
  explicit EnterGuard(std::shared_ptr<runtime_detail::Core> core) noexcept;
  std::shared_ptr<runtime_detail::Core> core_;  // kept alive while it is current here
  runtime_detail::Core* previous_;
};

// True when the calling thread has a current runtime.
inline bool has_current_runtime() noexcept { return runtime_detail::current_core() != nullptr; }

// spawn_blocking / spawn on the current runtime of the calling thread (an internal fault when
// there is none).
template <class F>
JoinHandle<JobValue<std::decay_t<F>>> spawn_blocking(F&& job) {
  return runtime_detail::spawn_with_handle(runtime_detail::require_current_core(), std::forward<F>(job), true);
}
template <class F>
JoinHandle<JobValue<std::decay_t<F>>> spawn(F&& task) {
  return runtime_detail::spawn_with_handle(runtime_detail::require_current_core(), std::forward<F>(task), false);
}

}  // namespace velkoro::platform
