// How repr quotes a database path: printable UTF-8 as itself, quotes, backslashes and control
// characters escaped, bytes that are not UTF-8 as \xHH.
#include "database.h"

#include <gtest/gtest.h>

#include <string>

namespace velkoro::python {
namespace {

TEST(BindingDatabase, QuotedPath) {
  struct Case {
    std::string bytes;
    std::string quoted;
  } cases[] = {
      {"/tmp/db", "\"/tmp/db\""},
      {"", "\"\""},
      {"/tmp/ca\xC3\xB1o/\xE6\x97\xA5", "\"/tmp/ca\xC3\xB1o/\xE6\x97\xA5\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nline\r", "\"tab\\there\\nline\\r\""},
      {std::string("nul\0x\x1F\x7F", 7), "\"nul\\x00x\\x1f\\x7f\""},
      {"bad\xFF\xC3", "\"bad\\xff\\xc3\""},
      {"\xC2\x85", "\"\\u{85}\""},                 // a C1 control character
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},     // an encoded surrogate is not UTF-8
      {"\xC0\xAF", "\"\\xc0\\xaf\""},              // an overlong form is not UTF-8
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_path(c.bytes), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace velkoro::python
