// Routing of shard-key values: the byte encoding of a key (key encoding version 1), the BLAKE3
// routing hash (hash version 1), the arithmetic that picks one of the 4096 virtual buckets
// (bucket algorithm version 1) and the generation-1 map of virtual buckets onto physical shards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"

namespace velkoro::sql {
class ShardKeyValue;
}

namespace velkoro::core {

// The only version of each routing algorithm that exists.
inline constexpr std::uint32_t kKeyEncodingVersion = 1;
inline constexpr std::uint32_t kHashVersion = 1;
inline constexpr std::uint32_t kBucketAlgorithmVersion = 1;
inline constexpr std::uint64_t kBucketMapGeneration = 1;

// The versions stored in the manifest's routing row. A validated manifest holds 1, 1, 1, 1; the
// virtual bucket count is not kept here because it is always kVirtualBucketCount.
struct RoutingConfig {
  std::uint32_t hash_version = kHashVersion;
  std::uint32_t key_encoding_version = kKeyEncodingVersion;
  std::uint32_t bucket_algorithm_version = kBucketAlgorithmVersion;
  std::uint64_t map_generation = kBucketMapGeneration;

  bool operator==(const RoutingConfig&) const = default;
};

// The routing part of a catalog snapshot, built by the manifest store from a validated manifest.
struct RoutingCatalog {
  // Entry b is the physical shard that owns virtual bucket b; kVirtualBucketCount entries.
  std::vector<ShardId> bucket_map;
  RoutingConfig routing_config;
  // The number n of physical shards (2 to 64 in a valid manifest).
  std::uint16_t shard_count = 0;

  bool operator==(const RoutingCatalog&) const = default;
};

// Key encoding version 1. An Int64 key is its signed decimal ASCII text ("-" for negatives, no
// "+", no leading zeros); Text and Binary keys are their bytes unchanged; a session routing key is
// its UTF-8 bytes. So the integer 42, the text "42" and the two bytes 0x34 0x32 route alike.
// Each allocates exactly one buffer.
RoutingKey encode_routing_key(const sql::ShardKeyValue& value);
RoutingKey encode_routing_key(std::int64_t value);
RoutingKey encode_routing_key(std::string_view text);
RoutingKey encode_routing_key(std::span<const std::uint8_t> bytes);
inline RoutingKey encode_routing_key(const std::string& text) {
  return encode_routing_key(std::string_view(text));
}
inline RoutingKey encode_routing_key(const Bytes& bytes) {
  return encode_routing_key(std::span<const std::uint8_t>(bytes));
}

// The physical shard of the encoded key bytes. Pure, allocates nothing on success and is safe on
// any thread. Only a catalog that breaks the manifest store's validation (a version other than
// 1, no shards, a short bucket map) fails, with an Internal error; a validated one never does.
Result<ShardId> route_key(const RoutingCatalog& routing, std::span<const std::uint8_t> key);
inline Result<ShardId> route_key(const RoutingCatalog& routing, std::string_view key) {
  return route_key(routing,
                   std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}
inline Result<ShardId> route_key(const RoutingCatalog& routing, const RoutingKey& key) {
  return route_key(routing, std::span<const std::uint8_t>(key.bytes));
}

// The routing hash of key bytes: the first 8 bytes of their BLAKE3 digest, little-endian.
std::uint64_t routing_hash(std::span<const std::uint8_t> key) noexcept;

// One shard's contiguous bucket range under the generation-1 map.
struct BucketRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;

  bool operator==(const BucketRange&) const = default;
};

// Generation-1 map for n shards, per = 4096 div n, rem = 4096 mod n: shard s owns the buckets
// from s * per + min(s, rem), per + 1 of them when s < rem and per otherwise, so the ranges are
// contiguous, in shard order, and the first rem shards hold one bucket more.
// Each returns nothing when n is 0 or above 4096, or when the shard or bucket is out of range.
std::optional<BucketRange> generation1_bucket_range(std::uint16_t shard_count, ShardId shard) noexcept;
std::optional<ShardId> generation1_bucket_shard(std::uint16_t shard_count, std::uint32_t bucket) noexcept;
// The whole map, kVirtualBucketCount entries; empty when n is 0 or above 4096.
std::vector<ShardId> generation1_bucket_map(std::uint16_t shard_count);

}  // namespace velkoro::core
