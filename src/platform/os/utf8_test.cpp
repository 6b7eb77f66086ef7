#include "platform/os/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velkoro::platform {
namespace {

// One sequence at a time: its length and code point, whatever follows it; nothing for an empty
// or ill-formed start.
TEST(Utf8, DecodeOneSequence) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> length;
    char32_t code_point;
  } cases[] = {
      {"Ab", 1, U'A'},
      {std::string("\0x", 2), 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xC3\xB1z", 2, 0xF1},
      {"\xE6\x97\xA5", 3, 0x65E5},
      {"\xEF\xBF\xBD", 3, 0xFFFD},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"", std::nullopt, 0},
      {"\x80", std::nullopt, 0},              // a continuation byte cannot start a sequence
      {"\xC0\xAF", std::nullopt, 0},          // overlong
      {"\xE0\x80\xAF", std::nullopt, 0},      // overlong
      {"\xED\xA0\x80", std::nullopt, 0},      // an encoded surrogate
      {"\xF4\x90\x80\x80", std::nullopt, 0},  // above U+10FFFF
      {"\xE6\x97", std::nullopt, 0},          // cut short
      {"\xC3" "A", std::nullopt, 0},          // a lead byte without its continuation
  };
  for (const Case& c : cases) {
    std::optional<Utf8Sequence> decoded = decode_utf8_sequence(c.bytes);
    ASSERT_EQ(decoded.has_value(), c.length.has_value()) << ::testing::PrintToString(c.bytes);
    if (!decoded) continue;
    EXPECT_EQ(decoded->length, *c.length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded->code_point, c.code_point) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace velkoro::platform
