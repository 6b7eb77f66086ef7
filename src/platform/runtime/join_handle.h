// Join handles: how the result of a job that runs on another thread comes back.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.h"
#include "common/format.h"
#include "platform/runtime/fault.h"
#include "platform/runtime/waiter.h"

namespace velkoro::platform {

// What a job of type F returns through its handle; a job returning nothing gives monostate.
template <class F>
using JobValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                    std::invoke_result_t<F&>>;

// A job's outcome: its value, or the failure of the job itself (it threw, or never ran).
template <class T>
using JoinResult = std::expected<T, TaskJoinFailure>;

namespace join_detail {

// Runs `job`, turning an escaping exception into a join failure.
template <class F>
JoinResult<JobValue<F>> run_catching(F& job) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      std::invoke(job);
      return std::monostate{};
    } else {
      return std::invoke(job);
    }
  } catch (const InternalFault& fault) {
    return std::unexpected(TaskJoinFailure(strformat("job ended in an internal fault: {}", fault.what())));
  } catch (const std::exception& error) {
    return std::unexpected(TaskJoinFailure(strformat("job ended with an exception: {}", error.what())));
  } catch (...) {
    return std::unexpected(TaskJoinFailure("job ended with an unknown exception"));
  }
}

inline TaskJoinFailure cancelled_failure() {
  return TaskJoinFailure("job was cancelled before it ran: the runtime shut down");
}

// The failure of a job for which the system gave no thread (`reason` says why).
inline TaskJoinFailure no_thread_failure(std::string_view reason) {
  TaskJoinFailure failure(strformat("job could not start: no thread could be started ({})", reason));
  failure.set_no_thread();
  return failure;
}

// The slot a job publishes into, shared by the job and its handle.
template <class T>
struct JoinState {
  std::mutex mutex;
  std::optional<JoinResult<T>> result;
  bool finished = false;
  Waiter* watcher = nullptr;

  void publish(JoinResult<T> outcome) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    result.emplace(std::move(outcome));
    finished = true;
    if (watcher != nullptr) watcher->signal();
  }
};

}  // namespace join_detail

// The handle of one job. Move-only; it is also a race step whose output is the job's
// JoinResult (available once). Dropping the handle does not stop the job; its result is then
// discarded when it ends.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<join_detail::JoinState<T>> state) noexcept : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  bool valid() const noexcept { return state_ != nullptr; }

  // True once the job has ended (its value or failure is ready).
  bool is_finished() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->finished;
  }

  std::optional<JoinResult<T>> poll(Waiter& waiter) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->result) {
      state_->watcher = nullptr;
      std::optional<JoinResult<T>> out(std::move(state_->result));
      state_->result.reset();
      return out;
    }
    state_->watcher = &waiter;
    return std::nullopt;
  }

  void unwatch() noexcept {
    if (state_ == nullptr) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->watcher = nullptr;
  }

 private:
  std::shared_ptr<join_detail::JoinState<T>> state_;
};

}  // namespace velkoro::platform
