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
  // Implementation state (chaining-value stack and the current chunk).
  std::array<std::uint32_t, 8> key_;
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_;
  std::uint8_t cv_stack_len_ = 0;
  std::array<std::uint8_t, 64> block_;
  std::uint8_t block_len_ = 0;
  std::uint8_t blocks_compressed_ = 0;
  std::array<std::uint32_t, 8> chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::uint8_t flags_ = 0;
};

// One-shot digest of `data`.
Blake3Digest blake3(std::span<const std::uint8_t> data) noexcept;
inline Blake3Digest blake3(std::string_view data) noexcept {
  return blake3(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace velkoro::platform
