// A cheap per-thread pseudo-random generator for scheduling choices (no cryptographic quality).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace velkoro::platform {

namespace fast_rand_detail {

inline std::uint64_t seed_for_this_thread() noexcept {
  std::uint64_t seed = static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  seed ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  seed ^= reinterpret_cast<std::uintptr_t>(&seed);
  return seed | 1u;  // xorshift needs a non-zero state
}

}  // namespace fast_rand_detail

// A value drawn uniformly from [0, n) (n ≥ 1) by a per-thread xorshift64* generator.
inline std::uint32_t fast_rand_below(std::uint32_t n) noexcept {
  thread_local std::uint64_t state = fast_rand_detail::seed_for_this_thread();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  const auto bits = static_cast<std::uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
  // Multiply-shift reduction: uniform up to a bias of n / 2^32.
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(bits) * n) >> 32);
}

}  // namespace velkoro::platform
