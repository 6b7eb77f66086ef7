// One small formatting helper for messages: "{}" placeholders filled in order.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace velkoro {

namespace format_detail {

inline void append_value(std::string& out, std::string_view value) { out.append(value); }
inline void append_value(std::string& out, const std::string& value) { out.append(value); }
inline void append_value(std::string& out, const char* value) { out.append(value); }
inline void append_value(std::string& out, char value) { out.push_back(value); }
inline void append_value(std::string& out, bool value) { out.append(value ? "true" : "false"); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void append_value(std::string& out, T value) {
  out.append(std::to_string(value));
}
void append_value(std::string& out, double value);

}  // namespace format_detail

// Replaces each "{}" in `pattern` by the next argument; surplus placeholders stay as written.
template <class... Args>
std::string strformat(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  std::size_t pos = 0;
  auto emit_next = [&](const auto& value) {
    std::size_t hole = pattern.find("{}", pos);
    if (hole == std::string_view::npos) return;
    out.append(pattern.substr(pos, hole - pos));
    format_detail::append_value(out, value);
    pos = hole + 2;
  };
  (emit_next(args), ...);
  out.append(pattern.substr(pos));
  return out;
}

// Hex of an application identifier: "0x" and at least eight lower-case digits.
std::string hex_application_id(std::uint64_t value);

}  // namespace velkoro
