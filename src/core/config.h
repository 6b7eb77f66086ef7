// The engine's configuration: one validated record, fixed when a database is opened. Every value
// that reaches the engine has passed the bounds below; each violation is InvalidArgument.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/error.h"

namespace velkoro::core {

// A span of time with nanosecond precision, as seconds and nanoseconds (below 10^9), so that a
// caller's value is checked whole before it is narrowed to a clock's representation.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration from_millis(std::uint64_t millis) noexcept {
    return Duration{millis / 1000, static_cast<std::uint32_t>((millis % 1000) * 1000000)};
  }
  static constexpr Duration from_secs(std::uint64_t secs) noexcept { return Duration{secs, 0}; }
  // Requires nanos < 10^9.
  static constexpr Duration from_secs_nanos(std::uint64_t secs, std::uint32_t nanos) noexcept {
    return Duration{secs, nanos};
  }
  // The span as std::chrono nanoseconds; exact for every validated configuration value
  // (at most 86400 s), saturating beyond the representable range.
  std::chrono::nanoseconds to_chrono() const noexcept;

  bool operator==(const Duration&) const = default;
};

// The bounds on what one read may return.
struct ResultLimits {
  std::uint64_t max_rows;   // 1 to 1000000
  std::uint64_t max_bytes;  // 1 to 1073741824
  bool operator==(const ResultLimits&) const = default;
};

// The per-session bounds, copied into every session.
struct SessionLimits {
  std::uint64_t max_prepared_statements;         // 1 to 1024
  std::uint64_t max_portals;                     // 1 to 1024
  std::uint64_t max_retained_bound_value_bytes;  // 1 to 1073741824
  bool operator==(const SessionLimits&) const = default;
};

inline constexpr std::uint64_t kMaxResultRows = 1000000;
inline constexpr std::uint64_t kMaxResultBytes = 1073741824;
inline constexpr std::uint64_t kMaxPreparedStatementsPerSession = 1024;
inline constexpr std::uint64_t kMaxPortalsPerSession = 1024;
inline constexpr std::uint64_t kMaxRetainedBoundValueBytes = 1073741824;
inline constexpr std::uint64_t kMaxConnectionsPerShard = 16;
inline constexpr std::uint64_t kMaxQueueCapacityPerShard = 1024;
inline constexpr std::uint64_t kMaxDurationSeconds = 86400;
inline constexpr std::uint16_t kMinShardCount = 2;
inline constexpr std::uint16_t kMaxShardCount = 64;
inline constexpr std::uint64_t kMaxTotalActiveConnections = 512;

// Checked in the order rows, bytes.
Result<ResultLimits> new_result_limits(std::uint64_t rows, std::uint64_t bytes);

// Checked in the order statements, portals, retained bytes.
Result<SessionLimits> new_session_limits(std::uint64_t statements, std::uint64_t portals,
                                         std::uint64_t retained_bytes);

// The validated configuration. Built by new_engine_config with the engine's defaults; changed
// only through the setters, so every instance holds values within bounds.
class EngineConfig {
 public:
  ResultLimits result_limits() const noexcept { return result_limits_; }
  // Absent: operations get no engine-wide deadline.
  std::optional<Duration> request_timeout() const noexcept { return request_timeout_; }
  std::uint64_t connections_per_shard() const noexcept { return connections_per_shard_; }
  std::uint64_t queue_capacity_per_shard() const noexcept { return queue_capacity_per_shard_; }
  SessionLimits session_limits() const noexcept { return session_limits_; }
  Duration shutdown_grace() const noexcept { return shutdown_grace_; }

  // Replace the limits; the records are valid by construction.
  void set_result_limits(ResultLimits limits) noexcept { result_limits_ = limits; }
  void set_session_limits(SessionLimits limits) noexcept { session_limits_ = limits; }

  bool operator==(const EngineConfig&) const = default;

 private:
  friend Result<EngineConfig> new_engine_config(std::uint64_t, std::uint64_t);
  friend Result<EngineConfig> set_request_timeout(EngineConfig, std::optional<Duration>);
  friend Result<EngineConfig> set_shutdown_grace(EngineConfig, Duration);
  EngineConfig(std::uint64_t connections, std::uint64_t queue_capacity) noexcept
      : connections_per_shard_(connections), queue_capacity_per_shard_(queue_capacity) {}

  ResultLimits result_limits_{10000, 16777216};
  std::optional<Duration> request_timeout_ = Duration::from_secs(30);
  std::uint64_t connections_per_shard_;
  std::uint64_t queue_capacity_per_shard_;
  SessionLimits session_limits_{128, 128, 16777216};
  Duration shutdown_grace_ = Duration::from_secs(30);
};

// A configuration with the engine's defaults (10000 rows, 16 MiB per read, 30 s request timeout,
// 128 statements, 128 portals and 16 MiB retained per session, 30 s shutdown grace). Checked in
// the order connections, queue capacity.
Result<EngineConfig> new_engine_config(std::uint64_t connections_per_shard,
                                       std::uint64_t queue_capacity_per_shard);

// The configuration with a new request timeout (absent is accepted as is; present: 1 ms to
// 86400 s inclusive), or the bound it violates; on failure the configuration is dropped, so
// nothing is half-applied.
Result<EngineConfig> set_request_timeout(EngineConfig config, std::optional<Duration> timeout);
// The configuration with a new shutdown grace (1 ms to 86400 s inclusive), or the bound it
// violates.
Result<EngineConfig> set_shutdown_grace(EngineConfig config, Duration grace);

// shard_count × connections_per_shard, which must lie between 1 and 512 (an overflow fails the
// same way). It sizes the engine's pool of blocking workers.
Result<std::uint64_t> total_active_connections(const EngineConfig& config,
                                               std::uint16_t shard_count);

// The shard count lies between 2 and 64, then total_active_connections holds.
Result<void> validate_shard_count(const EngineConfig& config, std::uint16_t shard_count);

}  // namespace velkoro::core
