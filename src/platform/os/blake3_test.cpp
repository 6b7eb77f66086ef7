#include "platform/os/blake3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace velkoro::platform {
namespace {

// One case of the published test vectors: the input length and the 131-byte extended output
// of the plain hash mode.
struct VectorCase {
  std::size_t input_len;
  std::vector<std::uint8_t> hash;
};

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Reads the vector file with a parse just sufficient for its fixed layout: every case holds
// `"input_len": N` followed by `"hash": "<hex>"`.
std::vector<VectorCase> load_vectors() {
  std::ifstream in(std::string(VELKORO_SOURCE_DIR) +
                   "/src/platform/os/testdata/blake3/test_vectors.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::vector<VectorCase> cases;
  const std::string len_tag = "\"input_len\":";
  const std::string hash_tag = "\"hash\":";
  for (std::size_t pos = text.find(len_tag); pos != std::string::npos;
       pos = text.find(len_tag, pos + 1)) {
    const std::size_t len = std::stoul(text.substr(pos + len_tag.size(), 20));
    const std::size_t hash_pos = text.find(hash_tag, pos);
    const std::size_t open = text.find('"', hash_pos + hash_tag.size());
    const std::size_t close = text.find('"', open + 1);
    if (hash_pos == std::string::npos || open == std::string::npos || close == std::string::npos) {
      break;
    }
    cases.push_back({len, from_hex(std::string_view(text).substr(open + 1, close - open - 1))});
  }
  return cases;
}

// The vector inputs: bytes 0, 1, ..., 250 repeated.
std::vector<std::uint8_t> pattern_input(std::size_t len) {
  std::vector<std::uint8_t> input(len);
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

std::vector<std::uint8_t> first_bytes(const std::vector<std::uint8_t>& v, std::size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<std::uint8_t> as_vector(const Blake3Digest& d) { return {d.begin(), d.end()}; }

TEST(Blake3, PublishedVectors) {
  const std::vector<VectorCase> cases = load_vectors();
  // The file holds 35 cases from the empty input to 100 chunks; a parse that found fewer
  // would let the loop below pass vacuously.
  ASSERT_EQ(cases.size(), 35u);
  for (const VectorCase& c : cases) {
    SCOPED_TRACE("input_len " + std::to_string(c.input_len));
    ASSERT_EQ(c.hash.size(), 131u);
    const std::vector<std::uint8_t> input = pattern_input(c.input_len);

    EXPECT_EQ(as_vector(blake3(input)), first_bytes(c.hash, 32)) << "one-shot";

    Blake3Hasher hasher;
    hasher.update(input);
    EXPECT_EQ(as_vector(hasher.finalize()), first_bytes(c.hash, 32)) << "incremental";

    std::vector<std::uint8_t> xof(c.hash.size());
    hasher.finalize_xof(xof);
    EXPECT_EQ(xof, c.hash) << "extended output";

    // Every shorter extended output is a prefix of the longer one, across block boundaries.
    for (std::size_t n : {0u, 1u, 31u, 32u, 63u, 64u, 65u, 128u}) {
      std::vector<std::uint8_t> part(n);
      hasher.finalize_xof(part);
      EXPECT_EQ(part, first_bytes(c.hash, n)) << "extended output of " << n << " bytes";
    }
  }
}

TEST(Blake3, StringViewOverloadHashesTheBytes) {
  const std::string_view text = "velkoro.shard.application-schema.v1";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(blake3(text), blake3(bytes));
  Blake3Hasher hasher;
  hasher.update(text);
  EXPECT_EQ(hasher.finalize(), blake3(bytes));
}

TEST(Blake3, EverySplitOfTwoChunksEqualsOneShot) {
  const std::vector<std::uint8_t> input = pattern_input(2048);
  const std::span<const std::uint8_t> all(input);
  const Blake3Digest expected = blake3(input);
  for (std::size_t split = 0; split <= input.size(); ++split) {
    Blake3Hasher hasher;
    hasher.update(all.first(split));
    hasher.update(all.subspan(split));
    ASSERT_EQ(hasher.finalize(), expected) << "split at " << split;
  }
}

TEST(Blake3, RandomMultiPieceSplitsEqualOneShot) {
  std::mt19937_64 rng(20261214);
  for (std::size_t len : {2048u, 4097u, 70000u}) {
    std::vector<std::uint8_t> input(len);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    const std::span<const std::uint8_t> all(input);
    const Blake3Digest expected = blake3(input);
    for (int trial = 0; trial < 50; ++trial) {
      // Mostly short pieces, with an occasional long one so that whole blocks and whole
      // chunks are fed both from the buffer and straight from the input.
      std::uniform_int_distribution<std::size_t> small(0, 130), large(0, 3000);
      Blake3Hasher hasher;
      std::size_t pos = 0;
      while (pos < len) {
        const std::size_t n = std::min(len - pos, rng() % 8 == 0 ? large(rng) : small(rng));
        hasher.update(all.subspan(pos, n));
        pos += n;
      }
      ASSERT_EQ(hasher.finalize(), expected) << "length " << len << ", trial " << trial;
    }
  }
}

TEST(Blake3, FinalizeLeavesTheStateUnchanged) {
  const std::vector<std::uint8_t> input = pattern_input(5000);
  const std::span<const std::uint8_t> all(input);
  Blake3Hasher hasher;
  hasher.update(all.first(1500));
  const Blake3Digest first = hasher.finalize();
  EXPECT_EQ(hasher.finalize(), first);
  EXPECT_EQ(first, blake3(all.first(1500)));
  std::vector<std::uint8_t> xof(32);
  hasher.finalize_xof(xof);
  EXPECT_EQ(xof, as_vector(first));
  // Hashing continues as if finalize had not been called.
  hasher.update(all.subspan(1500));
  EXPECT_EQ(hasher.finalize(), blake3(input));
}

}  // namespace
}  // namespace velkoro::platform
