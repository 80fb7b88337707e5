/*
 * Checks the base62 text of ids in both directions, the error chosen for each kind of bad text,
 * and the ordering of generated ids. The expected values sit at the edges: nil, the largest
 * 128-bit value, and the points where a digit or a 64-bit half carries over.
 */
#include "models/uuid7.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace {

using vostrel_models::uuid7::Uuid7;
using vostrel_models::uuid7::Uuid7ParseError;

// The text of 2^128 - 1. It uses 22 digits, so a text of that length can still overflow.
constexpr std::string_view kMaxText = "7n42DGM5Tflk9n8mt7Fhc7";

Uuid7 max_id() {
  Uuid7::Bytes bytes;
  bytes.fill(0xFF);
  return Uuid7{bytes};
}

TEST(Uuid7, WritesBase62) {
  EXPECT_EQ(Uuid7::nil().to_base62(), "0");
  EXPECT_EQ(max_id().to_base62(), kMaxText);
  // 61 is the last single digit and 62 the first value with two. Lower case starts at 36, after
  // ten digits and 26 capitals.
  EXPECT_EQ(Uuid7::from_u64_pair(0, 61).to_base62(), "z");
  EXPECT_EQ(Uuid7::from_u64_pair(0, 62).to_base62(), "10");
  EXPECT_EQ(Uuid7::from_u64_pair(1, 0).to_base62(), "LygHa16AHYG");  // 2^64
  EXPECT_EQ(fmt::format("{}", Uuid7::from_u64_pair(0, 36)), "a");
}

TEST(Uuid7, ReadsBase62) {
  struct Case {
    std::string text;
    Uuid7 id;
  };
  const Case cases[] = {
      {"0", Uuid7::nil()},
      {"00", Uuid7::nil()},
      {std::string(25, '0'), Uuid7::nil()},  // zeros are skipped before the length test
      {"007", Uuid7::from_u64_pair(0, 7)},
      {"a", Uuid7::from_u64_pair(0, 36)},
      {"A", Uuid7::from_u64_pair(0, 10)},
      {std::string(kMaxText), max_id()},
      {"000" + std::string(kMaxText), max_id()},
      {"LygHa16AHYG", Uuid7::from_u64_pair(1, 0)},
  };
  for (const auto& c : cases) {
    const auto parsed = Uuid7::from_str(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.id) << c.text;
  }
}

TEST(Uuid7, ParseErrors) {
  struct Case {
    std::string text;
    Uuid7ParseError error;
    std::string_view message;
  };
  // Length is tested before characters. The hyphenated UUID has 35 characters left after its
  // leading zero, so it reports Overflow, while the short "ab-c" reaches the character check. The
  // text ending in "c8" is one above the maximum.
  const Case cases[] = {
      {"", Uuid7ParseError::Empty, "UUID7 id must be non-empty base62"},
      {std::string(kMaxText) + "0", Uuid7ParseError::Overflow, "base62 value does not fit in 128 bits"},
      {std::string(22, 'z'), Uuid7ParseError::Overflow, "base62 value does not fit in 128 bits"},
      {"7n42DGM5Tflk9n8mt7Fhc8", Uuid7ParseError::Overflow, "base62 value does not fit in 128 bits"},
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", Uuid7ParseError::Overflow,
       "base62 value does not fit in 128 bits"},
      {"ab-c", Uuid7ParseError::InvalidCharacter, "invalid base62 character in UUID7 id"},
      {"a_b", Uuid7ParseError::InvalidCharacter, "invalid base62 character in UUID7 id"},
      {" 1", Uuid7ParseError::InvalidCharacter, "invalid base62 character in UUID7 id"},
      {"\xC3\xA9", Uuid7ParseError::InvalidCharacter, "invalid base62 character in UUID7 id"},
  };
  for (const auto& c : cases) {
    const auto parsed = Uuid7::parse_base62(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
    EXPECT_EQ(vostrel_models::uuid7::message(parsed.error()), c.message);
  }
}

TEST(Uuid7, GeneratedIdsIncreaseAndRoundTrip) {
  Uuid7 previous = Uuid7::generate();
  std::unordered_set<Uuid7> seen{previous};
  for (int i = 0; i < 2000; ++i) {
    const Uuid7 id = Uuid7::generate();
    // Strictly less, so two equal ids in a row fail as well.
    ASSERT_LT(previous, id);
    // The high four bits of byte 6 hold the UUID version.
    EXPECT_EQ(id.bytes()[6] >> 4, 7);
    EXPECT_EQ(Uuid7::parse_base62(id.to_base62()).value(), id);
    seen.insert(id);
    previous = id;
  }
  // The 2000 ids of the loop plus the one made before it.
  EXPECT_EQ(seen.size(), 2001u);
  EXPECT_FALSE(previous.is_nil());
  EXPECT_TRUE(Uuid7{}.is_nil());
}

}  // namespace
