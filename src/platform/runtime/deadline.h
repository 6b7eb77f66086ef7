// Deadlines: instants of the monotonic clock, with additions that report an unrepresentable
// result instead of overflowing.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "platform/runtime/waiter.h"

namespace velkoro::platform {

// `base` plus `amount` (not negative), or nullopt when the instant does not fit the clock.
inline std::optional<Instant> checked_add(Instant base, std::chrono::nanoseconds amount) noexcept {
  using Rep = Clock::duration::rep;
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  const Rep since_epoch = base.time_since_epoch().count();
  const Rep add = amount.count();
  if (add < 0) return std::nullopt;
  if (since_epoch > std::numeric_limits<Rep>::max() - add) return std::nullopt;
  return Instant(Clock::duration(since_epoch + add));
}

// `base` plus a whole number of seconds and nanoseconds (below 10^9), or nullopt when the
// instant does not fit the clock.
inline std::optional<Instant> checked_add(Instant base, std::uint64_t seconds,
                                          std::uint32_t nanoseconds) noexcept {
  constexpr std::uint64_t kMaxNanos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (nanoseconds >= 1'000'000'000u) return std::nullopt;
  if (seconds > (kMaxNanos - nanoseconds) / 1'000'000'000u) return std::nullopt;
  const std::uint64_t total = seconds * 1'000'000'000u + nanoseconds;
  return checked_add(base, std::chrono::nanoseconds(static_cast<std::int64_t>(total)));
}

// `base` plus `milliseconds`, or nullopt when the instant does not fit the clock (a count of
// milliseconds near 2^64 never wraps).
inline std::optional<Instant> checked_add_ms(Instant base, std::uint64_t milliseconds) noexcept {
  return checked_add(base, milliseconds / 1000u, static_cast<std::uint32_t>(milliseconds % 1000u) * 1'000'000u);
}

// True when there is a deadline and the clock reads at or after it.
inline bool deadline_passed(const std::optional<Instant>& deadline) noexcept {
  return deadline.has_value() && Clock::now() >= *deadline;
}

// A race step that becomes ready when the clock reaches `at`: a timer created once, at the
// first examination that asks for it.
class SleepUntil {
 public:
  struct Elapsed {};
  explicit SleepUntil(Instant at) noexcept : at_(at) {}
  std::optional<Elapsed> poll(Waiter& waiter) noexcept {
    if (Clock::now() >= at_) return Elapsed{};
    waiter.wake_no_later_than(at_);
    return std::nullopt;
  }
  void unwatch() noexcept {}

 private:
  Instant at_;
};

}  // namespace velkoro::platform
