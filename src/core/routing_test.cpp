/*
 * Checks the routing path from a value to a shard. encode_routing_key turns an int64, text, binary
 * or inference-reported shard-key value into key bytes, routing_hash takes a 64-bit hash of those
 * bytes, and route_key picks a virtual bucket and looks it up in the catalog's bucket_map. Two
 * helper catalogs make each step visible: the identity map returns the chosen bucket itself, and
 * the generation-1 map returns the owning shard. The generation-1 tests pin how the 4096 virtual
 * buckets split into contiguous per-shard ranges, and check that the map, the ranges and the
 * per-bucket inverse agree.
 */
#include "core/routing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "platform/os/blake3.h"
#include "platform/testing/allocation_hooks_test.h"
#include "sql/inference.h"


namespace velkoro::core {
namespace {

// Copies the key bytes into a string so that failures print readable text; multi-byte UTF-8 such
// as the é below stays as its raw bytes.
std::string key_text(const RoutingKey& key) { return std::string(key.bytes.begin(), key.bytes.end()); }

// A catalog whose bucket map is the identity, so route_key reports the bucket it chose.
RoutingCatalog identity_catalog(std::uint16_t shard_count) {
  RoutingCatalog routing;
  routing.shard_count = shard_count;
  // One entry per virtual bucket; a shorter bucket_map is refused by route_key, as the short map
  // case below shows.
  routing.bucket_map.resize(kVirtualBucketCount);
  // Bucket b maps to the value b, so route_key's answer is the bucket it chose rather than a
  // shard; shard_count is still set because the chosen bucket depends on it.
  for (std::uint32_t b = 0; b < kVirtualBucketCount; ++b) routing.bucket_map[b] = static_cast<ShardId>(b);
  return routing;
}

// Uses the production generation-1 map, so route_key returns a shard ordinal below shard_count.
RoutingCatalog generation1_catalog(std::uint16_t shard_count) {
  RoutingCatalog routing;
  routing.shard_count = shard_count;
  routing.bucket_map = generation1_bucket_map(shard_count);
  return routing;
}

TEST(RoutingKeyEncoding, Int64IsCanonicalDecimalText) {
  struct Case {
    std::int64_t value;
    const char* text;
  };
  // Both int64 extremes are included; the minimum's text has 20 characters, the longest any int64
  // gives, which EncodingAllocatesOneBuffer relies on.
  const Case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {42, "42"},
      {-100, "-100"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_text(encode_routing_key(c.value)), c.text) << c.value;
}

TEST(RoutingKeyEncoding, TextAndBinaryAreTheirBytes) {
  // Text is taken as its UTF-8 bytes and binary keeps zero bytes; empty text and empty binary both
  // give an empty key, which still routes.
  EXPECT_EQ(key_text(encode_routing_key(std::string_view("Hé llo"))), "Hé llo");
  const Bytes raw = {0x00, 0xFF, 0x34};
  EXPECT_EQ(encode_routing_key(raw).bytes, raw);
  EXPECT_TRUE(encode_routing_key(std::string_view()).bytes.empty());
  EXPECT_TRUE(encode_routing_key(Bytes{}).bytes.empty());
}

// A shard-key value as inference reports it encodes by its kind's rule.
TEST(RoutingKeyEncoding, ShardKeyValuesEncodeByTheirKind) {
  struct Case {
    sql::ShardKeyValue value;
    Bytes bytes;
  };
  // An int64 and a text with the same digits give the same bytes, so 42 routes alike in either
  // kind; 0x34 0x32 are the ASCII digits '4' and '2'.
  const Case cases[] = {
      {sql::ShardKeyValue::int64(42), {0x34, 0x32}},
      {sql::ShardKeyValue::int64(-7), {'-', '7'}},
      {sql::ShardKeyValue::text("42"), {0x34, 0x32}},
      {sql::ShardKeyValue::text(""), {}},
      {sql::ShardKeyValue::binary({0x34, 0x32}), {0x34, 0x32}},
      {sql::ShardKeyValue::binary({0x00, 0xFF}), {0x00, 0xFF}},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_routing_key(c.value).bytes, c.bytes);
}

TEST(RoutingHash, IsTheFirstEightDigestBytesLittleEndian) {
  const Bytes key = {0x34, 0x32};
  // The fixed value pins the hash of the key for 42, so any change of hash function or byte order
  // is caught.
  EXPECT_EQ(routing_hash(key), 0x325C57D7746413DAull);
  // Cross-check against the digest for other inputs, including the empty key.
  for (std::string_view text : {"", "abc", "velkoro routing"}) {
    platform::Blake3Digest d = platform::blake3(text);
    std::uint64_t expected = 0;
    // Builds the expected value independently: digest byte i fills bits 8*i to 8*i+7, so byte 0 is
    // the least significant.
    for (int i = 0; i < 8; ++i) expected |= std::uint64_t{d[static_cast<std::size_t>(i)]} << (8 * i);
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_EQ(routing_hash(std::span(data, text.size())), expected) << text;
  }
}

TEST(RouteKey, WorkedExampleBucketsAndShards) {
  struct Case {
    std::uint16_t shards;
    ShardId bucket;
    ShardId shard;
  };
  // For key 42 with 4 shards, the identity catalog reports bucket 2294 and the generation-1
  // catalog reports shard 2, which owns buckets 2048 to 3071. With 3 shards the bucket is 1248,
  // inside shard 0's range 0 to 1365, so the bucket depends on the shard count as well as the key.
  for (const Case& c : {Case{4, 2294, 2}, Case{3, 1248, 0}}) {
    auto bucket = route_key(identity_catalog(c.shards), encode_routing_key(std::int64_t{42}));
    ASSERT_TRUE(bucket.has_value());
    EXPECT_EQ(*bucket, c.bucket) << c.shards << " shards";
    auto shard = route_key(generation1_catalog(c.shards), encode_routing_key(std::int64_t{42}));
    ASSERT_TRUE(shard.has_value());
    EXPECT_EQ(*shard, c.shard) << c.shards << " shards";
  }
}

TEST(RouteKey, Int64TextAndBinaryOfTheSameBytesRouteAlike) {
  // Repeated over several shard counts so that the agreement is not an accident of one modulus;
  // the fourth form calls the route_key overload that takes text directly.
  for (std::uint16_t n : {2, 3, 4, 7, 64}) {
    RoutingCatalog routing = identity_catalog(n);
    auto as_int = route_key(routing, encode_routing_key(std::int64_t{42}));
    auto as_text = route_key(routing, encode_routing_key(std::string_view("42")));
    auto as_binary = route_key(routing, encode_routing_key(Bytes{0x34, 0x32}));
    auto as_session_key = route_key(routing, std::string_view("42"));
    ASSERT_TRUE(as_int && as_text && as_binary && as_session_key);
    EXPECT_EQ(*as_int, *as_text);
    EXPECT_EQ(*as_int, *as_binary);
    EXPECT_EQ(*as_int, *as_session_key);
  }
}

TEST(RouteKey, TextIsNotCaseFoldedAndTheEmptyKeyRoutes) {
  RoutingCatalog routing = identity_catalog(64);
  auto lower = route_key(routing, std::string_view("user"));
  auto upper = route_key(routing, std::string_view("User"));
  ASSERT_TRUE(lower && upper);
  EXPECT_NE(*lower, *upper);  // distinct buckets for these two keys
  // An empty key still hashes and yields a bucket below kVirtualBucketCount rather than an error.
  auto empty = route_key(routing, std::string_view());
  ASSERT_TRUE(empty.has_value());
  EXPECT_LT(*empty, kVirtualBucketCount);
}

// Under the generation-1 map the shard is the hash modulo n, and the bucket lies in that shard's
// range, for every supported shard count.
TEST(RouteKey, Generation1MapRoutesToTheHashOrdinal) {
  // Covers every supported count from kMinShardCount to kMaxShardCount. The generation-1 shard
  // must equal the hash modulo n, and the identity catalog's bucket must fall inside that shard's
  // range. Negative keys are included so that the sign character is part of the tested bytes.
  for (std::uint16_t n = kMinShardCount; n <= kMaxShardCount; ++n) {
    RoutingCatalog by_shard = generation1_catalog(n);
    RoutingCatalog by_bucket = identity_catalog(n);
    for (std::int64_t key = -50; key < 50; ++key) {
      RoutingKey encoded = encode_routing_key(key);
      const std::uint64_t h = routing_hash(encoded.bytes);
      auto shard = route_key(by_shard, encoded);
      auto bucket = route_key(by_bucket, encoded);
      ASSERT_TRUE(shard && bucket);
      ASSERT_EQ(*shard, h % n) << "n=" << n << " key=" << key;
      BucketRange range = *generation1_bucket_range(n, *shard);
      ASSERT_GE(*bucket, range.first);
      ASSERT_LT(*bucket, range.first + range.count);
    }
  }
}

TEST(RouteKey, AllocatesNothing) {
  RoutingCatalog routing = generation1_catalog(8);
  RoutingKey key = encode_routing_key(std::int64_t{123456789});
  // The snapshot is taken after the catalog and the key are built, so only the 100 route_key calls
  // are counted.
  const std::size_t before = platform::testing::t_allocations;
  std::uint32_t sum = 0;
  for (int i = 0; i < 100; ++i) sum += *route_key(routing, key);
  EXPECT_EQ(platform::testing::t_allocations, before);
  // The sum keeps every result in use; a positive sum also shows that this key does not land on
  // shard 0.
  EXPECT_GT(sum, 0u);
}

TEST(RouteKey, EncodingAllocatesOneBuffer) {
  const std::size_t before = platform::testing::t_allocations;
  // Only the encoding is counted: one allocation for the 20-byte text of the minimum int64.
  RoutingKey key = encode_routing_key(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(platform::testing::t_allocations, before + 1);
  EXPECT_EQ(key.bytes.size(), 20u);
}

TEST(RouteKey, BrokenCatalogInvariantsAreInternal) {
  struct Case {
    const char* name;
    void (*spoil)(RoutingCatalog&);
    const char* message;
  };
  // Each case spoils one field of a valid generation-1 catalog, and route_key must refuse with
  // Internal instead of routing. The second case spoils both versions and expects the key-encoding
  // message, which fixes the order: key encoding is checked before the hash.
  const Case cases[] = {
      {"key encoding", [](RoutingCatalog& r) { r.routing_config.key_encoding_version = 2; },
       "only validated key encodings enter the routing catalog"},
      {"key encoding before hash",
       [](RoutingCatalog& r) {
         r.routing_config.key_encoding_version = 0;
         r.routing_config.hash_version = 0;
       },
       "only validated key encodings enter the routing catalog"},
      {"hash", [](RoutingCatalog& r) { r.routing_config.hash_version = 2; },
       "only validated hashes enter the routing catalog"},
      {"bucket algorithm", [](RoutingCatalog& r) { r.routing_config.bucket_algorithm_version = 7; },
       "only validated bucket algorithms enter the routing catalog"},
      {"no shards", [](RoutingCatalog& r) { r.shard_count = 0; },
       "only validated shard counts enter the routing catalog"},
      {"short map", [](RoutingCatalog& r) { r.bucket_map.resize(10); },
       "only validated bucket maps enter the routing catalog"},
      {"empty map", [](RoutingCatalog& r) { r.bucket_map.clear(); },
       "only validated bucket maps enter the routing catalog"},
  };
  for (const Case& c : cases) {
    RoutingCatalog routing = generation1_catalog(4);
    c.spoil(routing);
    auto routed = route_key(routing, encode_routing_key(std::int64_t{42}));
    ASSERT_FALSE(routed.has_value()) << c.name;
    EXPECT_EQ(routed.error().kind(), ErrorKind::Internal) << c.name;
    EXPECT_EQ(routed.error().diagnostic(), c.message) << c.name;
  }
}

TEST(RouteKey, MoreShardsThanBucketsNeverDividesByZero) {
  // An ordinal beyond the 4096th owns no bucket; whatever the hash, the result is an error or a
  // map entry, never a fault.
  RoutingCatalog routing = identity_catalog(65535);
  // Only the kind and text of any error are asserted, not which keys fail.
  for (std::int64_t key = 0; key < 200; ++key) {
    auto routed = route_key(routing, encode_routing_key(key));
    if (!routed) {
      EXPECT_EQ(routed.error().kind(), ErrorKind::Internal);
      EXPECT_EQ(routed.error().diagnostic(), "a validated hash maps into the virtual bucket range");
    }
  }
}

TEST(Generation1Map, RangeSizes) {
  struct Case {
    std::uint16_t shards;
    std::vector<std::uint32_t> first_sizes;  // sizes of the first shards' ranges
    std::uint32_t other_size;                // size of every other range
  };
  // Buckets are split as evenly as possible and the remainder goes to the lowest shards. For
  // example, 4096 = 3 * 1365 + 1 gives shard 0 of 3 its 1366 buckets, and 4096 = 5 * 819 + 1 gives
  // shard 0 of 5 its 820.
  const Case cases[] = {
      {2, {2048, 2048}, 2048},
      {3, {1366, 1365, 1365}, 1365},
      {5, {820}, 819},
      {64, {64}, 64},
  };
  for (const Case& c : cases) {
    for (ShardId s = 0; s < c.shards; ++s) {
      auto range = generation1_bucket_range(c.shards, s);
      ASSERT_TRUE(range.has_value());
      const std::uint32_t expected = s < c.first_sizes.size() ? c.first_sizes[s] : c.other_size;
      EXPECT_EQ(range->count, expected) << c.shards << " shards, shard " << s;
    }
  }
  // The starts follow from the sizes: shard 1 of 3 begins at 1366 and shard 2 at 1366 + 1365 =
  // 2731.
  EXPECT_EQ(*generation1_bucket_range(2, 1), (BucketRange{2048, 2048}));
  EXPECT_EQ(*generation1_bucket_range(3, 0), (BucketRange{0, 1366}));
  EXPECT_EQ(*generation1_bucket_range(3, 1), (BucketRange{1366, 1365}));
  EXPECT_EQ(*generation1_bucket_range(3, 2), (BucketRange{2731, 1365}));
}

TEST(Generation1Map, MapRangesAndInverseAgreeForEveryShardCount) {
  // Runs from 1, below kMinShardCount, up to kMaxShardCount. The map has one entry per bucket, its
  // first entry is shard 0 and its last is shard n-1.
  for (std::uint16_t n = 1; n <= kMaxShardCount; ++n) {
    std::vector<ShardId> map = generation1_bucket_map(n);
    ASSERT_EQ(map.size(), kVirtualBucketCount);
    EXPECT_EQ(map.front(), 0);
    EXPECT_EQ(map.back(), n - 1);
    // The ranges must tile buckets 0 to 4095 in shard order with no gap or overlap, and every
    // shard must own at least one bucket.
    std::uint32_t next_first = 0;
    for (ShardId s = 0; s < n; ++s) {
      BucketRange range = *generation1_bucket_range(n, s);
      ASSERT_EQ(range.first, next_first) << "ranges are contiguous and in shard order";
      ASSERT_GE(range.count, 1u);
      next_first += range.count;
    }
    ASSERT_EQ(next_first, kVirtualBucketCount);
    // The per-bucket inverse must agree with the full map at every bucket.
    for (std::uint32_t b = 0; b < kVirtualBucketCount; ++b) {
      ASSERT_EQ(generation1_bucket_shard(n, b), map[b]) << "n=" << n << " bucket=" << b;
    }
  }
}

TEST(Generation1Map, OutOfRangeArguments) {
  // A shard count of 0 or above 4096 gives an empty map rather than a partial one, and a shard or
  // bucket index at or past its bound gives no value.
  EXPECT_TRUE(generation1_bucket_map(0).empty());
  EXPECT_TRUE(generation1_bucket_map(4097).empty());
  EXPECT_EQ(generation1_bucket_map(4096).size(), kVirtualBucketCount);
  EXPECT_FALSE(generation1_bucket_range(0, 0).has_value());
  EXPECT_FALSE(generation1_bucket_range(4, 4).has_value());
  EXPECT_FALSE(generation1_bucket_shard(0, 0).has_value());
  EXPECT_FALSE(generation1_bucket_shard(4, 4096).has_value());
}

}  // namespace
}  // namespace velkoro::core
