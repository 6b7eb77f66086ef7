// Routing on the path of every write: encode an Int64 shard key and route it through the
// virtual buckets. Target: at most 300 ns per key. The bare BLAKE3 hash of the same bytes runs
// as the baseline, so the report shows what encoding and bucket arithmetic add to the hash.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/routing.h"
#include "platform/os/blake3.h"

namespace {

using velkoro::core::RoutingCatalog;

RoutingCatalog catalog_of(std::uint16_t shards) {
  RoutingCatalog routing;
  routing.shard_count = shards;
  routing.bucket_map = velkoro::core::generation1_bucket_map(shards);
  return routing;
}

// Baseline: the hash of a typical encoded key (up to 19 decimal digits).
void BM_Blake3OfEncodedKey(benchmark::State& state) {
  std::int64_t key = 1234567890123;
  for (auto _ : state) {
    velkoro::RoutingKey encoded = velkoro::core::encode_routing_key(key++);
    benchmark::DoNotOptimize(velkoro::platform::blake3(std::span<const std::uint8_t>(encoded.bytes)));
  }
}
BENCHMARK(BM_Blake3OfEncodedKey);

void BM_EncodeAndRouteInt64(benchmark::State& state) {
  const RoutingCatalog routing = catalog_of(static_cast<std::uint16_t>(state.range(0)));
  std::int64_t key = 1234567890123;
  for (auto _ : state) {
    velkoro::RoutingKey encoded = velkoro::core::encode_routing_key(key++);
    auto shard = velkoro::core::route_key(routing, encoded);
    benchmark::DoNotOptimize(shard);
  }
}
BENCHMARK(BM_EncodeAndRouteInt64)->Arg(4)->Arg(64);

// Routing alone, for a key encoded once and shared.
void BM_RouteEncodedKey(benchmark::State& state) {
  const RoutingCatalog routing = catalog_of(8);
  const velkoro::RoutingKey encoded = velkoro::core::encode_routing_key(std::int64_t{-9223372036854775807});
  for (auto _ : state) {
    auto shard = velkoro::core::route_key(routing, encoded);
    benchmark::DoNotOptimize(shard);
  }
}
BENCHMARK(BM_RouteEncodedKey);

}  // namespace
