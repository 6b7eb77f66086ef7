/*
 * Tests the validated engine configuration: the defaults that new_engine_config installs, the
 * inclusive bounds of every count, size and duration setting together with the exact
 * InvalidArgument diagnostic each violation reports, the order in which multi-argument
 * constructors check their arguments, and how a shard count combines with connections per shard.
 * Every case builds values only through the public constructors and setters, so a passing run
 * shows that no out-of-range value can be stored. Failures are compared by kind, diagnostic text
 * and the absence of a wrapped source error.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velkoro::core {
namespace {

// Every configuration failure must be InvalidArgument with exactly this text and no source error,
// so any change to a message's wording fails the tests that use it.
void expect_invalid(const EngineError& error, const std::string& message) {
  EXPECT_EQ(error.kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(error.diagnostic(), message);
  EXPECT_EQ(error.source(), nullptr);
}

// Four connections and a queue of 64 both lie inside their bounds, so value() cannot fail here;
// every other field keeps the engine default.
EngineConfig base_config() { return new_engine_config(4, 64).value(); }

TEST(EngineConfig, Defaults) {
  EngineConfig config = base_config();
  EXPECT_EQ(config.result_limits(), (ResultLimits{10000, 16777216}));
  EXPECT_EQ(config.request_timeout(), Duration::from_secs(30));
  EXPECT_EQ(config.connections_per_shard(), 4u);
  EXPECT_EQ(config.queue_capacity_per_shard(), 64u);
  EXPECT_EQ(config.session_limits(), (SessionLimits{128, 128, 16777216}));
  EXPECT_EQ(config.shutdown_grace(), Duration::from_secs(30));
}

// Each count or size bound, at both limits and one past each.
TEST(EngineConfig, CountBoundsAtAndPastTheirLimits) {
  // One bound per case: max is its inclusive upper limit, message the diagnostic for any value
  // outside 1 to max, and build the constructor call that puts the tested value in a single
  // argument position.
  struct Case {
    const char* name;
    std::uint64_t max;
    const char* message;
    // Returns the error of building with `value` in the checked position, or nullopt on success.
    std::optional<EngineError> (*build)(std::uint64_t value);
  };
  const Case cases[] = {
      {"rows", 1000000, "maximum result rows must be between 1 and 1000000",
       [](std::uint64_t v) -> std::optional<EngineError> {
         // The other argument is 1, its own lower bound, so only the tested value can make the
         // call fail.
         auto r = new_result_limits(v, 1);
         if (r) return std::nullopt;
         return std::move(r.error());
       }},
      {"bytes", 1073741824, "maximum result bytes must be between 1 and 1073741824",
       [](std::uint64_t v) -> std::optional<EngineError> {
         auto r = new_result_limits(1, v);
         if (r) return std::nullopt;
         return std::move(r.error());
       }},
      {"statements", 1024, "maximum prepared statements per session must be between 1 and 1024",
       [](std::uint64_t v) -> std::optional<EngineError> {
         // The remaining arguments are passed 1 so that they pass, whichever position is under
         // test.
         auto r = new_session_limits(v, 1, 1);
         if (r) return std::nullopt;
         return std::move(r.error());
       }},
      {"portals", 1024, "maximum portals per session must be between 1 and 1024",
       [](std::uint64_t v) -> std::optional<EngineError> {
         auto r = new_session_limits(1, v, 1);
         if (r) return std::nullopt;
         return std::move(r.error());
       }},
      {"retained", 1073741824,
       "maximum retained bound-value bytes must be between 1 and 1073741824",
       [](std::uint64_t v) -> std::optional<EngineError> {
         auto r = new_session_limits(1, 1, v);
         if (r) return std::nullopt;
         return std::move(r.error());
       }},
      {"connections", 16, "connections per shard must be between 1 and 16",
       [](std::uint64_t v) -> std::optional<EngineError> {
         // Queue capacity 1 is valid, so only the connections value can fail.
         auto r = new_engine_config(v, 1);
         if (r) return std::nullopt;
         return std::move(r.error());
       }},
      {"queue", 1024, "queue capacity per shard must be between 1 and 1024",
       [](std::uint64_t v) -> std::optional<EngineError> {
         auto r = new_engine_config(1, v);
         if (r) return std::nullopt;
         return std::move(r.error());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ends of the range are accepted; build reports success as nullopt.
    EXPECT_FALSE(c.build(1).has_value());
    EXPECT_FALSE(c.build(c.max).has_value());
    // 0 lies just below the range and max + 1 just above it, while UINT64_MAX checks that no
    // wraparound or narrowing lets a huge value through; max + 1 cannot overflow, since every max
    // here is at most 1073741824.
    for (std::uint64_t bad : {std::uint64_t{0}, c.max + 1, UINT64_MAX}) {
      SCOPED_TRACE(bad);
      auto error = c.build(bad);
      ASSERT_TRUE(error.has_value());
      expect_invalid(*error, c.message);
    }
  }
}

// With several arguments out of range, only the first in check order is named: for (1, 0, 0)
// statements passes, so portals is reported rather than retained bytes.
TEST(EngineConfig, FirstFailingCheckIsReported) {
  expect_invalid(new_result_limits(0, 0).error(), "maximum result rows must be between 1 and 1000000");
  expect_invalid(new_session_limits(0, 0, 0).error(),
                 "maximum prepared statements per session must be between 1 and 1024");
  expect_invalid(new_session_limits(1, 0, 0).error(),
                 "maximum portals per session must be between 1 and 1024");
  expect_invalid(new_engine_config(0, 0).error(), "connections per shard must be between 1 and 16");
}

// The same durations go to both setters, which share the inclusive range 1 ms to 86400 s, compared
// to the nanosecond.
TEST(EngineConfig, DurationBounds) {
  struct Case {
    Duration value;
    bool valid;
  };
  // 999999 ns is one nanosecond short of 1 ms, 86400 s plus 1 ns and 86400001 ms exceed the top by
  // a nanosecond and a millisecond, and nanos of 10^9 is rejected even though it would equal 1 s
  // if carried into seconds.
  const Case cases[] = {
      {Duration::from_millis(1), true},
      {Duration::from_secs_nanos(0, 1500000), true},  // 1.5 ms
      {Duration::from_secs_nanos(0, 999999), false},
      {Duration::from_secs(0), false},
      {Duration::from_secs(86400), true},
      {Duration::from_millis(86400000), true},
      {Duration::from_secs_nanos(86400, 1), false},
      {Duration::from_millis(86400001), false},
      {Duration::from_secs(86401), false},
      {Duration::from_secs(UINT64_MAX), false},
      {Duration::from_secs_nanos(0, 1000000000), false},  // not a valid duration at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value.seconds) + "s " + std::to_string(c.value.nanos) + "ns");
    // Each setter takes a fresh base configuration by value, so a failed call leaves only its
    // error to inspect.
    auto timeout = set_request_timeout(base_config(), c.value);
    auto grace = set_shutdown_grace(base_config(), c.value);
    EXPECT_EQ(timeout.has_value(), c.valid);
    EXPECT_EQ(grace.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(timeout->request_timeout(), c.value);
      EXPECT_EQ(grace->shutdown_grace(), c.value);
    } else {
      // The diagnostic states the range in milliseconds although the comparison is made in
      // nanoseconds.
      expect_invalid(timeout.error(), "request timeout must be between 1 and 86400000 milliseconds");
      expect_invalid(grace.error(),
                     "shutdown grace period must be between 1 and 86400000 milliseconds");
    }
  }
  // An absent timeout is not range-checked and replaces the 30 s default with no deadline at all.
  auto absent = set_request_timeout(base_config(), std::nullopt);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->request_timeout(), std::nullopt);
}

// Replacing one limit record leaves every other field as base_config built it.
TEST(EngineConfig, ReplacingLimitsKeepsTheRest) {
  EngineConfig config = base_config();
  config.set_result_limits(new_result_limits(5, 6).value());
  config.set_session_limits(new_session_limits(1, 2, 3).value());
  EXPECT_EQ(config.result_limits(), (ResultLimits{5, 6}));
  EXPECT_EQ(config.session_limits(), (SessionLimits{1, 2, 3}));
  EXPECT_EQ(config.connections_per_shard(), 4u);
}

// The shard range is checked before the product: 64 × 16 = 1024 and 33 × 16 = 528 exceed 512 while
// 32 × 16 = 512 is the accepted edge, and for 1 or 65 shards the range message wins even where the
// product would fit.
TEST(EngineConfig, ShardCountAndTotalConnections) {
  struct Case {
    std::uint16_t shards;
    std::uint64_t connections;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {2, 1, nullptr},
      {64, 8, nullptr},
      {32, 16, nullptr},
      {64, 16,
       "configured connection pools for 64 shards must contain between 1 and 512 total active "
       "connections"},
      {33, 16,
       "configured connection pools for 33 shards must contain between 1 and 512 total active "
       "connections"},
      {1, 1, "shard count must be between 2 and 64"},
      {1, 16, "shard count must be between 2 and 64"},
      {0, 4, "shard count must be between 2 and 64"},
      {65, 1, "shard count must be between 2 and 64"},
      {65, 16, "shard count must be between 2 and 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.shards) + " x " + std::to_string(c.connections));
    // Only connections per shard enters the product, so queue capacity 1 does not affect the
    // outcome.
    EngineConfig config = new_engine_config(c.connections, 1).value();
    auto validated = validate_shard_count(config, c.shards);
    if (c.message == nullptr) {
      EXPECT_TRUE(validated.has_value());
      EXPECT_EQ(total_active_connections(config, c.shards).value(), c.shards * c.connections);
    } else {
      ASSERT_FALSE(validated.has_value());
      expect_invalid(validated.error(), c.message);
    }
  }
  // The total alone knows nothing of the shard-count range.
  EngineConfig one = new_engine_config(1, 1).value();
  // On its own, the total accepts 1 shard because 1 × 1 lies within 1 to 512, and rejects 0 shards
  // because the product 0 falls below 1.
  EXPECT_EQ(total_active_connections(one, 1).value(), 1u);
  expect_invalid(total_active_connections(one, 0).error(),
                 "configured connection pools for 0 shards must contain between 1 and 512 total "
                 "active connections");
}

// from_millis(1500) splits into 1 s and 500000000 ns; UINT64_MAX seconds cannot fit in std::chrono
// nanoseconds, so to_chrono saturates at the maximum.
TEST(Duration, ConvertsToChrono) {
  EXPECT_EQ(Duration::from_millis(1500).to_chrono(), std::chrono::milliseconds(1500));
  EXPECT_EQ(Duration::from_secs_nanos(2, 7).to_chrono(), std::chrono::nanoseconds(2000000007));
  EXPECT_EQ(Duration::from_secs(UINT64_MAX).to_chrono(), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace velkoro::core
