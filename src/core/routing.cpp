/*
 * Key encoding, the routing hash and bucket selection for shard routing. encode_routing_key turns
 * a key value into bytes, and routing_hash reduces those bytes to 64 bits taken from their BLAKE3
 * digest. route_key checks the catalog's versions and shard count, maps the hash onto a virtual
 * bucket and reads that bucket's shard from the catalog's bucket map. The generation1 functions
 * compute the contiguous assignment of buckets to shards that such a map holds.
 */
#include "core/routing.h"

#include <algorithm>
#include <charconv>

#include "platform/os/blake3.h"
#include "sql/inference.h"

namespace velkoro::core {

RoutingKey encode_routing_key(const sql::ShardKeyValue& value) {
  switch (value.kind()) {
    case sql::ShardKeyValue::Kind::Int64: return encode_routing_key(value.as_int64());
    case sql::ShardKeyValue::Kind::Text: return encode_routing_key(std::string_view(value.as_text()));
    case sql::ShardKeyValue::Kind::Binary:
      return encode_routing_key(std::span<const std::uint8_t>(value.as_binary()));
  }
  // Reached only for a kind outside the three listed, and then returns an empty key.
  return {};
}

RoutingKey encode_routing_key(std::int64_t value) {
  // 20 bytes hold the longest text, "-9223372036854775808"; to_chars writes the canonical form
  // (no "+", no leading zeros, "0" for zero).
  char text[20];
  // to_chars writes no terminator, so end marks the exact length used for the key bytes.
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  (void)ec;  // cannot fail: the buffer fits every int64
  return RoutingKey{Bytes(reinterpret_cast<const std::uint8_t*>(text),
                          reinterpret_cast<const std::uint8_t*>(end))};
}

RoutingKey encode_routing_key(std::string_view text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  return RoutingKey{Bytes(data, data + text.size())};
}

RoutingKey encode_routing_key(std::span<const std::uint8_t> bytes) {
  return RoutingKey{Bytes(bytes.begin(), bytes.end())};
}

std::uint64_t routing_hash(std::span<const std::uint8_t> key) noexcept {
  platform::Blake3Digest digest = platform::blake3(key);
  std::uint64_t h = 0;
  // Walking from byte 7 down to byte 0 and shifting left leaves byte 0 in the lowest position.
  for (int i = 7; i >= 0; --i) h = (h << 8) | digest[static_cast<std::size_t>(i)];
  return h;
}

Result<ShardId> route_key(const RoutingCatalog& routing, std::span<const std::uint8_t> key) {
  const RoutingConfig& config = routing.routing_config;
  if (config.key_encoding_version != kKeyEncodingVersion) {
    return fail(ErrorKind::Internal, "only validated key encodings enter the routing catalog");
  }
  if (config.hash_version != kHashVersion) {
    return fail(ErrorKind::Internal, "only validated hashes enter the routing catalog");
  }
  const std::uint64_t h = routing_hash(key);
  if (config.bucket_algorithm_version != kBucketAlgorithmVersion) {
    return fail(ErrorKind::Internal, "only validated bucket algorithms enter the routing catalog");
  }
  const std::uint64_t n = routing.shard_count;
  if (n == 0) {
    return fail(ErrorKind::Internal, "only validated shard counts enter the routing catalog");
  }
  // The first rem shard ordinals own per + 1 buckets each, the rest per. With 4096 buckets and n =
  // 3, per = 1365 and rem = 1.
  const std::uint64_t per = kVirtualBucketCount / n;
  const std::uint64_t rem = kVirtualBucketCount % n;
  // The hash picks the shard ordinal; the quotient spreads keys over that ordinal's range.
  const std::uint64_t s = h % n;
  const std::uint64_t q = h / n;
  const std::uint64_t size = s < rem ? per + 1 : per;
  // With more shards than buckets an ordinal can own no bucket at all; such a count never
  // passes validation, and the division below must not run.
  if (size == 0) {
    return fail(ErrorKind::Internal, "a validated hash maps into the virtual bucket range");
  }
  // Worked example with n = 3 and h = 10: s = 1, q = 3 and size = 1365, so bucket = 1365 + 1 + 3 =
  // 1369. That bucket lies in ordinal 1's range, starting at 1366.
  const std::uint64_t bucket = s * per + std::min(s, rem) + (q % size);
  if (bucket > 0xFFFF) {
    return fail(ErrorKind::Internal, "a validated hash maps into the virtual bucket range");
  }
  // A bucket map shorter than the bucket range would otherwise be indexed out of bounds.
  if (bucket >= routing.bucket_map.size()) {
    return fail(ErrorKind::Internal, "only validated bucket maps enter the routing catalog");
  }
  return routing.bucket_map[bucket];
}

std::optional<BucketRange> generation1_bucket_range(std::uint16_t shard_count, ShardId shard) noexcept {
  // A shard count above the bucket count would leave some shards with zero buckets, so such counts
  // get no range.
  if (shard_count == 0 || shard_count > kVirtualBucketCount || shard >= shard_count) {
    return std::nullopt;
  }
  const std::uint32_t per = kVirtualBucketCount / shard_count;
  const std::uint32_t rem = kVirtualBucketCount % shard_count;
  const std::uint32_t s = shard;
  // For n = 3, shard 2 starts at 2 * 1365 + 1 = 2731 and owns 1365 buckets, ending at bucket 4095.
  return BucketRange{s * per + std::min(s, rem), s < rem ? per + 1 : per};
}

std::optional<ShardId> generation1_bucket_shard(std::uint16_t shard_count, std::uint32_t bucket) noexcept {
  if (shard_count == 0 || shard_count > kVirtualBucketCount || bucket >= kVirtualBucketCount) {
    return std::nullopt;
  }
  const std::uint32_t per = kVirtualBucketCount / shard_count;
  const std::uint32_t rem = kVirtualBucketCount % shard_count;
  // The first rem ranges hold per + 1 buckets, the rest per.
  const std::uint32_t long_span = rem * (per + 1);
  // For n = 3, long_span is 1366. Bucket 1000 gives 1000 / 1366 = 0, and bucket 1369 gives 1 +
  // (1369 - 1366) / 1365 = 1.
  if (bucket < long_span) return static_cast<ShardId>(bucket / (per + 1));
  return static_cast<ShardId>(rem + (bucket - long_span) / per);
}

std::vector<ShardId> generation1_bucket_map(std::uint16_t shard_count) {
  std::vector<ShardId> map;
  // The same bounds as the range function, so the dereference below always finds a range.
  if (shard_count == 0 || shard_count > kVirtualBucketCount) return map;
  map.reserve(kVirtualBucketCount);
  for (ShardId shard = 0; shard < shard_count; ++shard) {
    BucketRange range = *generation1_bucket_range(shard_count, shard);
    // Ranges are appended in shard order and are contiguous, so each vector index equals its
    // bucket number.
    map.insert(map.end(), range.count, shard);
  }
  return map;
}

}  // namespace velkoro::core
