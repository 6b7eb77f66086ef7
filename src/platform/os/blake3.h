// BLAKE3 hashing: one-shot and incremental, plain hash mode, 32-byte digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velkoro::platform {

inline constexpr std::size_t kBlake3OutLen = 32;
using Blake3Digest = std::array<std::uint8_t, kBlake3OutLen>;

// Incremental hasher. Feed bytes with update(); finalize() may be called any number of times
// and does not change the state.
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept;

  // Appends `data` to the hashed input.
  void update(std::span<const std::uint8_t> data) noexcept;
  void update(std::string_view data) noexcept {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }

  // The 32-byte digest of everything fed so far.
  Blake3Digest finalize() const noexcept;

  // Extended output: fills `out` with the first out.size() bytes of the output stream.
  void finalize_xof(std::span<std::uint8_t> out) const noexcept;

 private:
  // Compresses the buffered block as a non-final block of the current chunk.
  void compress_buffered_block() noexcept;
  // Closes the full current chunk: pushes its chaining value, merging completed subtrees.
  void finish_chunk() noexcept;

  // Chaining value of the chunk being hashed (the key words before its first block).
  std::array<std::uint32_t, 8> chunk_cv_;
  // Index of the chunk being hashed; also the number of chunks already finished.
  std::uint64_t chunk_counter_ = 0;
  // Bytes of the current chunk not compressed yet. The last block of a chunk is kept here
  // until more input arrives, because only then is it known not to be the chunk's last.
  std::array<std::uint8_t, 64> block_;
  std::uint8_t block_len_ = 0;
  // Blocks of the current chunk already compressed (0 to 15).
  std::uint8_t blocks_compressed_ = 0;
  // Chaining values of the completed subtrees left of the current chunk, largest first. Entry
  // i covers 2^k chunks where bit k is the i-th set bit of chunk_counter_ from the top; 54
  // entries cover 2^64 bytes of input.
  std::uint8_t cv_stack_len_ = 0;
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_;
};

// One-shot digest of `data`.
Blake3Digest blake3(std::span<const std::uint8_t> data) noexcept;
inline Blake3Digest blake3(std::string_view data) noexcept {
  return blake3(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace velkoro::platform
