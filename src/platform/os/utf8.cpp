#include "platform/os/utf8.h"

#include <cstdint>
#include <cstring>

namespace velkoro::platform {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `bytes` (not empty), or, when it is
// ill-formed, the negated length of its maximal ill-formed prefix (at least 1), which one U+FFFD
// replaces.
int utf8_sequence(std::string_view bytes) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    unsigned char c = byte(static_cast<std::size_t>(i));
    unsigned char lo = i == 1 ? low : 0x80;
    unsigned char hi = i == 1 ? high : 0xBF;
    if (c < lo || c > hi) return -i;
  }
  return length;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time: the common case for identifiers and most stored text.
    if (i + 8 <= text.size()) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const int n = utf8_sequence(text.substr(i));
    if (n < 0) return i;
    i += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::optional<Utf8Sequence> decode_utf8_sequence(std::string_view bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  const int n = utf8_sequence(bytes);
  if (n < 0) return std::nullopt;
  const auto length = static_cast<std::size_t>(n);
  // The lead byte keeps 7, 5, 4 or 3 value bits; each continuation byte adds 6.
  constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code_point = static_cast<unsigned char>(bytes[0]) & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  }
  return Utf8Sequence{length, code_point};
}

}  // namespace velkoro::platform
