#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace utf8 = vostrel_common::utf8;

TEST(Utf8, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},  // été
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xEF\xBF\xBF", true},       // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // truncated
      {"a\x80", false},             // stray continuation
      {"\xFF", false},
      {std::string("a\0b", 3), true},  // NUL is a scalar
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.text), c.valid) << c.text;
}

TEST(Utf8, ScalarCount) {
  EXPECT_EQ(utf8::scalar_count(""), 0u);
  EXPECT_EQ(utf8::scalar_count("abc"), 3u);
  EXPECT_EQ(utf8::scalar_count("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(utf8::scalar_count("\xF0\x9F\x98\x80x"), 2u);
  // 64 two-byte characters are 128 bytes but 64 scalars.
  std::string two_byte;
  for (int i = 0; i < 64; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(utf8::scalar_count(two_byte), 64u);
  // Ill-formed bytes count one each.
  EXPECT_EQ(utf8::scalar_count("\xFF\xFE"
                               "a"),
            3u);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\n\v\f\r x \r\n", "x", "x \r\n", "\t\n\v\f\r x"},
      // NBSP, ideographic space, line separator, en quad, NEL
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xE2\x80\x80\xC2\x85", "x", "x\xE2\x80\xA8\xE2\x80\x80\xC2\x85",
       "\xC2\xA0\xE3\x80\x80x"},
      // zero-width space (U+200B) and BOM are not White_Space
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {" \xC2\xA0 ", "", "", ""},
      // an ill-formed byte stops trimming
      {" \x80 ", "\x80", "\x80 ", " \x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::trim(c.in), c.both) << c.in;
    EXPECT_EQ(utf8::trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(utf8::trim_end(c.in), c.end) << c.in;
  }
}

}  // namespace
