// The one primitive behind every wait: a blocked thread races a step against an interruption.
//
// A step is any object with
//   std::optional<Output> poll(Waiter& waiter);
//       examines the step: returns its output when it is ready (handing it over once), or else
//       arranges that `waiter` is signalled (or asks for a wake-up time) when the answer may
//       have changed, and returns nullopt;
//   void unwatch() noexcept;
//       stops signalling the waiter given to poll; the race calls it before it returns.
// Registering inside poll before looking is what makes a wake-up impossible to lose.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/runtime/waiter.h"

namespace velkoro::platform {

template <class S>
concept RaceStep = requires(S& step, Waiter& waiter) {
  { step.poll(waiter) };
  { step.unwatch() } noexcept;
  typename decltype(step.poll(waiter))::value_type;
};

// The output type of a step.
template <RaceStep S>
using StepOutput = typename decltype(std::declval<S&>().poll(std::declval<Waiter&>()))::value_type;

// The outcome of a race: exactly one of the two is present.
template <class StepOut, class InterruptOut>
struct RaceResult {
  std::optional<StepOut> step;
  std::optional<InterruptOut> interrupt;

  bool step_won() const noexcept { return step.has_value(); }
};

// A step that never completes: racing it waits for the other side alone.
struct NeverStep {
  struct Nothing {};
  std::optional<Nothing> poll(Waiter&) noexcept { return std::nullopt; }
  void unwatch() noexcept {}
};

namespace race_detail {

// The cooperative budget of a thread: after this many examinations in a row that found the
// outcome ready at once, the thread yields, so that waits that are always ready do not keep the
// thread from being descheduled fairly.
inline constexpr std::uint32_t kCooperativeBudget = 128;

inline void consume_budget() noexcept {
  thread_local std::uint32_t budget = kCooperativeBudget;
  if (--budget == 0) {
    budget = kCooperativeBudget;
    std::this_thread::yield();
  }
}

template <class S>
struct UnwatchOnExit {
  S& step;
  ~UnwatchOnExit() { step.unwatch(); }
};

}  // namespace race_detail

// Blocks the calling thread until `step` or `interrupt` is ready. At every examination the step
// is examined first and the interrupt second, so a step that is ready wins over an interruption
// that is ready at the same moment. Neither is consumed by losing: a step that lost keeps
// whatever it holds (its destructor gives it back), and may be waited on again.
template <RaceStep Step, RaceStep Interrupt>
RaceResult<StepOutput<Step>, StepOutput<Interrupt>> race(Step& step, Interrupt& interrupt) {
  using Result = RaceResult<StepOutput<Step>, StepOutput<Interrupt>>;
  Waiter waiter;
  race_detail::UnwatchOnExit<Step> unwatch_step{step};
  race_detail::UnwatchOnExit<Interrupt> unwatch_interrupt{interrupt};
  race_detail::consume_budget();
  for (;;) {
    if (auto out = step.poll(waiter)) return Result{std::move(out), std::nullopt};
    if (auto out = interrupt.poll(waiter)) return Result{std::nullopt, std::move(out)};
    waiter.wait();
  }
}

// Blocks the calling thread until `step` is ready and returns its output; nothing can
// interrupt this wait.
template <class Step>
  requires RaceStep<std::remove_reference_t<Step>>
StepOutput<std::remove_reference_t<Step>> block_on(Step&& step) {
  NeverStep never;
  return std::move(*race(step, never).step);
}

}  // namespace velkoro::platform
