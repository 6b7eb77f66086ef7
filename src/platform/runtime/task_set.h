// A set of spawned tasks whose outcomes are collected in the order in which the tasks end.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/runtime.h"

namespace velkoro::platform {

// Every task returns a T. Dropping the set does not stop the tasks still running; their
// outcomes are discarded when they end.
template <class T>
class TaskSet {
 public:
  class JoinNext;

  TaskSet() : state_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` (returning T) as a task of the current runtime and adds it to the set. When
  // this throws, nothing was added.
  template <class F>
  void spawn(F&& task) {
    spawn_on(runtime_detail::require_current_core(), std::forward<F>(task));
  }

  // Tasks started and not yet joined.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running + state_->finished.size();
  }
  bool empty() const { return size() == 0; }

  // The next outcome in completion order: a race step whose output is the outcome, or nullopt
  // when the set is empty.
  JoinNext join_next() { return JoinNext(state_); }

 private:
  struct State {
    std::mutex mutex;
    std::deque<JoinResult<T>> finished;
    std::size_t running = 0;
    Waiter* watcher = nullptr;
  };

  template <class F>
  void spawn_on(runtime_detail::Core& core, F&& task) {
    static_assert(std::is_same_v<JobValue<std::decay_t<F>>, T>, "a task of the set must return its T");
    // Counted before the spawn, since a task that can get no thread reports its failure from
    // inside the spawn; a spawn that throws hands nothing to the runtime, whose sink then never
    // runs, so it takes its count back, or join_next would wait for an outcome that never comes.
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->running;
    }
    auto sink = [state = state_](JoinResult<T> outcome) noexcept {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->finished.push_back(std::move(outcome));
      --state->running;
      if (state->watcher != nullptr) state->watcher->signal();
    };
    try {
      runtime_detail::spawn_into(core, std::forward<F>(task), std::move(sink), false);
    } catch (...) {
      std::lock_guard<std::mutex> lock(state_->mutex);
      --state_->running;
      throw;
    }
  }

  std::shared_ptr<State> state_;
};

template <class T>
class TaskSet<T>::JoinNext {
 public:
  // Outer optional: ready or not; inner: the outcome, or nullopt for an empty set.
  std::optional<std::optional<JoinResult<T>>> poll(Waiter& waiter) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->finished.empty()) {
      state_->watcher = nullptr;
      std::optional<JoinResult<T>> out(std::move(state_->finished.front()));
      state_->finished.pop_front();
      return std::optional<std::optional<JoinResult<T>>>(std::move(out));
    }
    if (state_->running == 0) return std::optional<std::optional<JoinResult<T>>>(std::optional<JoinResult<T>>());
    state_->watcher = &waiter;
    return std::nullopt;
  }
  void unwatch() noexcept {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->watcher = nullptr;
  }

 private:
  friend class TaskSet;
  explicit JoinNext(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velkoro::platform
