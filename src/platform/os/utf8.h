// UTF-8 well-formedness: one decoder for the checks of stored and bound text, of names read from
// the file system, and for showing bytes that are not UTF-8 in messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkoro::platform {

// The byte offset of the first byte of `text` that does not belong to a valid UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF are invalid), or nullopt when the
// whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept;

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above
// U+10FFFF).
inline bool is_valid_utf8(std::string_view bytes) noexcept { return !first_invalid_utf8(bytes).has_value(); }

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// One well-formed UTF-8 sequence: its length in bytes (1 to 4) and the code point it encodes.
struct Utf8Sequence {
  std::size_t length = 0;
  char32_t code_point = 0;
};

// The sequence at the start of `bytes`; nullopt when `bytes` is empty or starts ill-formed.
std::optional<Utf8Sequence> decode_utf8_sequence(std::string_view bytes) noexcept;

}  // namespace velkoro::platform
