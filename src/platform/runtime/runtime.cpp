#include "platform/runtime/runtime.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/runtime/spin.h"

namespace velkoro::platform {

namespace runtime_detail {

namespace {
thread_local Core* tls_current_core = nullptr;
// The core whose pool this thread belongs to (a thread that merely entered a runtime has none).
thread_local Core* tls_pool_core = nullptr;
}  // namespace

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(RuntimeOptions options) : options_(std::move(options)) {
    if (options_.thread_name.size() > 15) options_.thread_name.resize(15);
    if (options_.max_blocking_threads == 0) options_.max_blocking_threads = 1;
  }

  void submit(std::unique_ptr<Work> work);
  void shutdown() noexcept;
  std::size_t thread_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
  }

 private:
  using ThreadList = std::list<std::thread>;

  // Starts one more pool thread and returns 0, or the error number of a start that the system
  // (or the admit_thread_start seam) refused, with nothing changed.
  int start_thread_locked() noexcept;
  void worker_loop(ThreadList::iterator self) noexcept;

  RuntimeOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::unique_ptr<Work>> ready_;      // handed to the next free thread
  std::deque<std::unique_ptr<Work>> held_back_;  // blocking jobs over the cap, in arrival order
  std::size_t idle_ = 0;
  // Threads between publishing an outcome and taking the lock again; they look for work next.
  // Raised and lowered only by worker_loop, around the publication of each outcome and around
  // its short watch for the next submission.
  std::atomic<std::size_t> finishing_{0};
  // Raised (under the lock) each time submit puts work into ready_; a finishing thread watches
  // it for a moment before it parks, so a job submitted right after the last one was joined
  // finds its thread still awake.
  std::atomic<std::uint64_t> submissions_{0};
  std::size_t blocking_running_ = 0;
  bool shut_ = false;
  ThreadList threads_;  // live threads
  ThreadList exited_;   // threads that ended on their own and still need a join
};

void Core::submit(std::unique_ptr<Work> work) {
  ThreadList to_join;
  std::unique_ptr<Work> shut_out;     // submitted after shutdown
  std::unique_ptr<Work> unstartable;  // no thread is free for it and none could be started
  int start_error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) {
      shut_out = std::move(work);
    } else if (work->blocking() && blocking_running_ >= options_.max_blocking_threads) {
      held_back_.push_back(std::move(work));
    } else {
      if (work->blocking()) ++blocking_running_;
      ready_.push_back(std::move(work));
      submissions_.fetch_add(1, std::memory_order_relaxed);
      // Threads that have just published an outcome come back for work without being woken,
      // so a job submitted right after joining the previous one reuses that thread.
      const std::size_t finishing = finishing_.load(std::memory_order_relaxed);
      if (finishing >= ready_.size()) {
        // Enough threads are on their way back.
      } else if (idle_ + finishing >= ready_.size()) {
        work_ready_.notify_one();
      } else if ((start_error = start_thread_locked()) != 0) {
        // The work fails now rather than wait for a thread to come free: the busy threads may
        // be waiting for it themselves (a task for the parts it spawned, a part for its
        // blocking job), and then nothing would ever take it.
        unstartable = std::move(ready_.back());
        ready_.pop_back();
        if (unstartable->blocking()) --blocking_running_;
      }
    }
    to_join.swap(exited_);
  }
  for (auto& t : to_join) t.join();
  if (shut_out) shut_out->fail(join_detail::cancelled_failure());
  if (unstartable) unstartable->fail(join_detail::no_thread_failure(std::system_category().message(start_error)));
}

int Core::start_thread_locked() noexcept {
  if (options_.admit_thread_start && !options_.admit_thread_start()) return EAGAIN;
  try {
    threads_.emplace_back();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  auto self = std::prev(threads_.end());
  try {
    *self = std::thread([core = shared_from_this(), self]() noexcept { core->worker_loop(self); });
  } catch (const std::system_error& error) {
    threads_.erase(self);
    return error.code().value() != 0 ? error.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    threads_.erase(self);
    return ENOMEM;
  }
  return 0;
}

void Core::worker_loop(ThreadList::iterator self) noexcept {
  pthread_setname_np(pthread_self(), options_.thread_name.c_str());
  tls_current_core = this;
  tls_pool_core = this;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!ready_.empty()) {
      std::unique_ptr<Work> work = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      const bool blocking = work->blocking();
      {
        const CoreOccupancy::RunningWork running;
        work->run();
      }
      // Whoever joins the job may submit the next one at once; counted here, this thread is
      // known to be on its way back, so that submission need not wake or start another.
      finishing_.fetch_add(1, std::memory_order_relaxed);
      work->publish();
      work.reset();
      lock.lock();
      finishing_.fetch_sub(1, std::memory_order_relaxed);
      if (blocking) {
        --blocking_running_;
        if (!held_back_.empty() && !shut_) {
          ready_.push_back(std::move(held_back_.front()));
          held_back_.pop_front();
          ++blocking_running_;
        }
      }
      if (ready_.empty() && !shut_) {
        // The caller that joined the job often submits the next one within microseconds. This
        // thread stays counted as finishing (so that submission neither wakes nor starts
        // another thread) and watches for it briefly before it parks, sparing both sides a
        // sleep and a wake. Whatever the spin saw, the queue is examined under the lock again.
        finishing_.fetch_add(1, std::memory_order_relaxed);
        const std::uint64_t seen = submissions_.load(std::memory_order_relaxed);
        lock.unlock();
        spin_until([&] { return submissions_.load(std::memory_order_relaxed) != seen; });
        lock.lock();
        finishing_.fetch_sub(1, std::memory_order_relaxed);
      }
      continue;
    }
    if (shut_) break;
    ++idle_;
    const bool woken = work_ready_.wait_for(lock, options_.keep_alive, [this] { return !ready_.empty() || shut_; });
    --idle_;
    if (!woken) break;  // idle for the whole keep-alive
  }
  // After shutdown the thread list belongs to the shutdown, which joins or detaches us.
  if (!shut_) exited_.splice(exited_.end(), threads_, self);
  tls_current_core = nullptr;
  tls_pool_core = nullptr;
}

void Core::shutdown() noexcept {
  ThreadList threads;
  std::deque<std::unique_ptr<Work>> unstarted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = true;
    threads.splice(threads.end(), threads_);
    threads.splice(threads.end(), exited_);
    unstarted.swap(ready_);
    for (auto& w : held_back_) unstarted.push_back(std::move(w));
    held_back_.clear();
    work_ready_.notify_all();
  }
  for (auto& w : unstarted) w->fail(join_detail::cancelled_failure());
  const bool on_own_thread = tls_pool_core == this;
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (on_own_thread) {
      t.detach();  // every thread keeps the core alive until it ends
    } else {
      t.join();
    }
  }
}

void submit(Core& core, std::unique_ptr<Work> work) { core.submit(std::move(work)); }

Core* current_core() noexcept { return tls_current_core; }

Core& require_current_core() {
  if (tls_current_core == nullptr) internal_fault("no runtime is entered on this thread");
  return *tls_current_core;
}

}  // namespace runtime_detail

std::shared_ptr<Runtime> Runtime::create(RuntimeOptions options) {
  return std::shared_ptr<Runtime>(new Runtime(std::make_shared<runtime_detail::Core>(std::move(options))));
}

Runtime::~Runtime() { core_->shutdown(); }

std::size_t Runtime::thread_count() const { return core_->thread_count(); }

Runtime::EnterGuard Runtime::enter() noexcept { return EnterGuard(core_); }

Runtime::EnterGuard::EnterGuard(std::shared_ptr<runtime_detail::Core> core) noexcept
    : core_(std::move(core)), previous_(runtime_detail::tls_current_core) {
  runtime_detail::tls_current_core = core_.get();
}

Runtime::EnterGuard::~EnterGuard() { runtime_detail::tls_current_core = previous_; }

}  // namespace velkoro::platform
