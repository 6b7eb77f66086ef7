/*
 * Builds and checks the engine's configuration values: result and session limits, per-shard
 * connection and queue sizes, the request timeout, the shutdown grace period and the shard count
 * against a total connection budget. Count bounds go through check_bound, which refuses zero and
 * anything above the limit; durations go through check_duration. The constructors check arguments
 * in order and return the first failure as InvalidArgument. The setters take an EngineConfig by
 * value and return the changed copy.
 */
#include "core/config.h"

#include <limits>

#include "common/format.h"

namespace velkoro::core {

std::chrono::nanoseconds Duration::to_chrono() const noexcept {
  using Rep = std::chrono::nanoseconds::rep;
  // The minus one leaves room for the nanosecond part: with Rep max 9223372036854775807,
  // 9223372036 seconds plus 999999999 ns would overflow, but 9223372035 seconds cannot. Longer
  // values saturate to nanoseconds::max().
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 1000000000) - 1;
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<Rep>(seconds) * 1000000000 + static_cast<Rep>(nanos));
}

namespace {

// Zero is always out of range, so every bounded count must be at least 1.
bool within(std::uint64_t value, std::uint64_t max) noexcept { return value >= 1 && value <= max; }

// "{name} must be between 1 and {max} ..." for the count and size bounds.
Result<void> check_bound(std::uint64_t value, std::uint64_t max, std::string_view what) {
  if (within(value, max)) return {};
  return fail(ErrorKind::InvalidArgument, strformat("{} must be between 1 and {}", what, max));
}

// 1 ms to 86400 s, both inclusive, on the full nanosecond value.
Result<void> check_duration(Duration value, std::string_view name) {
  // Below one millisecond counts as too short only when the seconds part is 0.
  bool too_short = value.seconds == 0 && value.nanos < 1000000;
  // Exactly kMaxDurationSeconds with no nanoseconds passes; one nanosecond more fails.
  bool too_long = value.seconds > kMaxDurationSeconds ||
                  (value.seconds == kMaxDurationSeconds && value.nanos != 0);
  // A nanosecond part of a second or more is not a valid duration at all.
  bool malformed = value.nanos >= 1000000000;
  if (!too_short && !too_long && !malformed) return {};
  return fail(ErrorKind::InvalidArgument,
              strformat("{} must be between 1 and 86400000 milliseconds", name));
}

}  // namespace

Result<ResultLimits> new_result_limits(std::uint64_t rows, std::uint64_t bytes) {
  if (auto ok = check_bound(rows, kMaxResultRows, "maximum result rows"); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = check_bound(bytes, kMaxResultBytes, "maximum result bytes"); !ok) {
    return fail(std::move(ok.error()));
  }
  return ResultLimits{rows, bytes};
}

Result<SessionLimits> new_session_limits(std::uint64_t statements, std::uint64_t portals,
                                         std::uint64_t retained_bytes) {
  if (auto ok = check_bound(statements, kMaxPreparedStatementsPerSession,
                            "maximum prepared statements per session");
      !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = check_bound(portals, kMaxPortalsPerSession, "maximum portals per session"); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = check_bound(retained_bytes, kMaxRetainedBoundValueBytes,
                            "maximum retained bound-value bytes");
      !ok) {
    return fail(std::move(ok.error()));
  }
  return SessionLimits{statements, portals, retained_bytes};
}

Result<EngineConfig> new_engine_config(std::uint64_t connections_per_shard,
                                       std::uint64_t queue_capacity_per_shard) {
  if (auto ok = check_bound(connections_per_shard, kMaxConnectionsPerShard, "connections per shard");
      !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = check_bound(queue_capacity_per_shard, kMaxQueueCapacityPerShard,
                            "queue capacity per shard");
      !ok) {
    return fail(std::move(ok.error()));
  }
  return EngineConfig(connections_per_shard, queue_capacity_per_shard);
}

// An absent timeout skips the check and clears any timeout set before.
Result<EngineConfig> set_request_timeout(EngineConfig config, std::optional<Duration> timeout) {
  if (timeout) {
    VK_TRY(check_duration(*timeout, "request timeout"));
  }
  config.request_timeout_ = timeout;
  return config;
}

Result<EngineConfig> set_shutdown_grace(EngineConfig config, Duration grace) {
  VK_TRY(check_duration(grace, "shutdown grace period"));
  config.shutdown_grace_ = grace;
  return config;
}

Result<std::uint64_t> total_active_connections(const EngineConfig& config,
                                               std::uint16_t shard_count) {
  std::uint64_t total = 0;
  // shard_count is widened to 64 bits before multiplying; a product that does not fit is reported
  // with the same message as an out-of-range total.
  bool overflow = __builtin_mul_overflow(static_cast<std::uint64_t>(shard_count),
                                         config.connections_per_shard(), &total);
  if (overflow || !within(total, kMaxTotalActiveConnections)) {
    return fail(ErrorKind::InvalidArgument,
                strformat("configured connection pools for {} shards must contain between 1 and "
                          "512 total active connections",
                          shard_count));
  }
  return total;
}

Result<void> validate_shard_count(const EngineConfig& config, std::uint16_t shard_count) {
  // The range is checked before the connection total, so an out-of-range count reports this
  // message alone.
  if (shard_count < kMinShardCount || shard_count > kMaxShardCount) {
    return fail(ErrorKind::InvalidArgument, "shard count must be between 2 and 64");
  }
  if (auto total = total_active_connections(config, shard_count); !total) {
    return fail(std::move(total.error()));
  }
  return {};
}

}  // namespace velkoro::core
