// BLAKE3: a Merkle tree of 1024-byte chunks, each chunk a chain of 64-byte blocks, all
// hashed with one 7-round compression function. The root node is compressed once more per
// 64 bytes of output with an output counter, which gives the extended output.
#include "platform/os/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velkoro::platform {
namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;

// Domain flags mixed into every compression.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr Words8 kIv = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                        0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// The message word order of each of the 7 rounds: round 0 takes the words in order, every
// later round applies the fixed permutation to the previous round's order. Computed at compile
// time so that every round indexes the message with constants.
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                         1, 11, 12, 5,  9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
  for (std::size_t round = 1; round < 7; ++round) {
    for (std::size_t i = 0; i < 16; ++i) schedule[round][i] = schedule[round - 1][kPermutation[i]];
  }
  return schedule;
}();

inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  } else {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
  }
}

inline void store_le32(std::uint8_t* p, std::uint32_t w) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 4);
  } else {
    p[0] = static_cast<std::uint8_t>(w);
    p[1] = static_cast<std::uint8_t>(w >> 8);
    p[2] = static_cast<std::uint8_t>(w >> 16);
    p[3] = static_cast<std::uint8_t>(w >> 24);
  }
}

// Reads a 64-byte block as 16 little-endian words.
inline Words16 load_block(const std::uint8_t* block) noexcept {
  Words16 m;
  for (std::size_t i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  return m;
}

// Reads a final block of `len` (at most 64) bytes; the missing tail counts as zero bytes. Whole
// words are loaded directly: a variable-length copy into a zeroed buffer would cost a call.
inline Words16 load_partial_block(const std::uint8_t* data, std::size_t len) noexcept {
  Words16 m{};
  const std::size_t whole = len / 4;
  for (std::size_t i = 0; i < whole; ++i) m[i] = load_le32(data + 4 * i);
  const std::size_t rest = len % 4;
  if (rest != 0) {
    const std::uint8_t* tail = data + 4 * whole;
    std::uint32_t w = 0;
    for (std::size_t i = 0; i < rest; ++i) w |= std::uint32_t{tail[i]} << (8 * i);
    m[whole] = w;
  }
  return m;
}

inline void g(Words16& v, std::size_t a, std::size_t b, std::size_t c, std::size_t d,
              std::uint32_t mx, std::uint32_t my) noexcept {
  v[a] = v[a] + v[b] + mx;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

template <std::size_t R>
inline void round(Words16& v, const Words16& m) noexcept {
  constexpr const auto& s = kSchedule[R];
  // Columns, then diagonals.
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// The 7 rounds over the state built from a chaining value, a block and its parameters. The
// caller folds the result into a chaining value or into 64 bytes of output.
inline Words16 permute_state(const Words8& cv, const Words16& m, std::uint64_t counter,
                             std::uint32_t block_len, std::uint32_t flags) noexcept {
  Words16 v = {cv[0],  cv[1],  cv[2],  cv[3],
               cv[4],  cv[5],  cv[6],  cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3],
               static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
               block_len, flags};
  round<0>(v, m);
  round<1>(v, m);
  round<2>(v, m);
  round<3>(v, m);
  round<4>(v, m);
  round<5>(v, m);
  round<6>(v, m);
  return v;
}

// The compression function truncated to the next chaining value.
inline Words8 compress_cv(const Words8& cv, const Words16& m, std::uint64_t counter,
                          std::uint32_t block_len, std::uint32_t flags) noexcept {
  const Words16 v = permute_state(cv, m, counter, block_len, flags);
  Words8 out;
  for (std::size_t i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
  return out;
}

// The full 64-byte output of the compression function, written little-endian to `out`.
inline void compress_output_block(const Words8& cv, const Words16& m, std::uint64_t counter,
                                  std::uint32_t block_len, std::uint32_t flags,
                                  std::uint8_t* out) noexcept {
  const Words16 v = permute_state(cv, m, counter, block_len, flags);
  for (std::size_t i = 0; i < 8; ++i) {
    store_le32(out + 4 * i, v[i] ^ v[i + 8]);
    store_le32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

inline Words16 parent_block(const Words8& left, const Words8& right) noexcept {
  Words16 m;
  std::copy(left.begin(), left.end(), m.begin());
  std::copy(right.begin(), right.end(), m.begin() + 8);
  return m;
}

// The last compression of the tree before its flags are known to be root or not: either the
// final block of the last chunk or the topmost parent node.
struct PendingNode {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const noexcept { return compress_cv(cv, block, counter, block_len, flags); }

  // Writes the first out.size() bytes of the root output stream.
  void root_output(std::span<std::uint8_t> out) const noexcept {
    std::uint64_t output_counter = 0;
    std::size_t done = 0;
    while (done < out.size()) {
      std::uint8_t buffer[kBlockLen];
      const std::size_t take = std::min(kBlockLen, out.size() - done);
      // Whole blocks go straight to the destination.
      std::uint8_t* dest = take == kBlockLen ? out.data() + done : buffer;
      compress_output_block(cv, block, output_counter, block_len, flags | kRoot, dest);
      if (dest == buffer) std::memcpy(out.data() + done, buffer, take);
      done += take;
      ++output_counter;
    }
  }

  Blake3Digest root_digest() const noexcept {
    const Words8 h = compress_cv(cv, block, 0, block_len, flags | kRoot);
    Blake3Digest digest;
    for (std::size_t i = 0; i < 8; ++i) store_le32(digest.data() + 4 * i, h[i]);
    return digest;
  }
};

inline PendingNode parent_node(const Words8& left, const Words8& right) noexcept {
  return PendingNode{kIv, parent_block(left, right), 0, kBlockLen, kParent};
}

}  // namespace

Blake3Hasher::Blake3Hasher() noexcept : chunk_cv_(kIv) {}

void Blake3Hasher::compress_buffered_block() noexcept {
  const std::uint32_t flags = blocks_compressed_ == 0 ? kChunkStart : 0;
  chunk_cv_ = compress_cv(chunk_cv_, load_block(block_.data()), chunk_counter_, kBlockLen, flags);
  ++blocks_compressed_;
  block_len_ = 0;
}

void Blake3Hasher::finish_chunk() noexcept {
  // The buffered block is the full last block of the chunk.
  const std::uint32_t flags = kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  Words8 cv = compress_cv(chunk_cv_, load_block(block_.data()), chunk_counter_, kBlockLen, flags);
  // Every trailing zero bit of the new chunk count closes a subtree: merge it with its left
  // sibling on the stack. Subtrees are merged only once a later chunk exists, so none of these
  // parents can be the root.
  std::uint64_t total_chunks = chunk_counter_ + 1;
  while ((total_chunks & 1) == 0) {
    cv = parent_node(cv_stack_[--cv_stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
  chunk_cv_ = kIv;
  ++chunk_counter_;
  blocks_compressed_ = 0;
  block_len_ = 0;
}

void Blake3Hasher::update(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // A full buffer is compressed only now that more input follows it.
    if (block_len_ == kBlockLen) {
      if (std::size_t{blocks_compressed_} + 1 == kBlocksPerChunk) {
        finish_chunk();
      } else {
        compress_buffered_block();
      }
    }
    // Compress whole blocks straight from the input while more input follows them and they
    // are not the chunk's last block.
    if (block_len_ == 0) {
      while (left > kBlockLen && std::size_t{blocks_compressed_} + 1 < kBlocksPerChunk) {
        const std::uint32_t flags = blocks_compressed_ == 0 ? kChunkStart : 0;
        chunk_cv_ = compress_cv(chunk_cv_, load_block(p), chunk_counter_, kBlockLen, flags);
        ++blocks_compressed_;
        p += kBlockLen;
        left -= kBlockLen;
      }
    }
    const std::size_t take = std::min(left, kBlockLen - block_len_);
    std::memcpy(block_.data() + block_len_, p, take);
    block_len_ = static_cast<std::uint8_t>(block_len_ + take);
    p += take;
    left -= take;
  }
}

namespace {

// The root node of a hasher's tree, not yet compressed: the current chunk's final block,
// folded with the stacked subtrees from the right.
PendingNode pending_root(const Words8& chunk_cv, std::uint64_t chunk_counter,
                         const std::uint8_t* block, std::size_t block_len,
                         std::size_t blocks_compressed, const Words8* stack,
                         std::size_t stack_len) noexcept {
  PendingNode node{chunk_cv, load_partial_block(block, block_len), chunk_counter,
                   static_cast<std::uint32_t>(block_len),
                   kChunkEnd | (blocks_compressed == 0 ? kChunkStart : 0)};
  while (stack_len > 0) node = parent_node(stack[--stack_len], node.chaining_value());
  return node;
}

}  // namespace

Blake3Digest Blake3Hasher::finalize() const noexcept {
  return pending_root(chunk_cv_, chunk_counter_, block_.data(), block_len_, blocks_compressed_,
                      cv_stack_.data(), cv_stack_len_)
      .root_digest();
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out) const noexcept {
  pending_root(chunk_cv_, chunk_counter_, block_.data(), block_len_, blocks_compressed_,
               cv_stack_.data(), cv_stack_len_)
      .root_output(out);
}

Blake3Digest blake3(std::span<const std::uint8_t> data) noexcept {
  // An input of one chunk needs no tree and no buffering: chain its blocks directly. This is
  // the path of routing keys and other short inputs.
  if (data.size() <= kChunkLen) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    Words8 cv = kIv;
    std::uint32_t start = kChunkStart;
    while (left > kBlockLen) {
      cv = compress_cv(cv, load_block(p), 0, kBlockLen, start);
      start = 0;
      p += kBlockLen;
      left -= kBlockLen;
    }
    const Words16 last = left == kBlockLen ? load_block(p) : load_partial_block(p, left);
    return PendingNode{cv, last, 0, static_cast<std::uint32_t>(left), start | kChunkEnd}
        .root_digest();
  }
  Blake3Hasher hasher;
  hasher.update(data);
  return hasher.finalize();
}

}  // namespace velkoro::platform
