/*
 * Pins the exact results of the base62, base64 and percent codecs for accepted and refused texts.
 * The base62 and base64 refusals name the error expected, so they also fix which check wins when a
 * text breaks several rules. For percent_decode only the fact of a refusal is checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/base62.hpp"
#include "common/base64.hpp"
#include "common/percent.hpp"

namespace {

namespace base62 = vostrel_common::base62;
namespace base64 = vostrel_common::base64;
using base62::Base62Error;
using base62::u128;
using base64::Base64Error;

TEST(Base62, Vectors) {
  const u128 max = ~u128{0};
  // The digits run 0-9, A-Z, a-z, so "A" is 10, "a" is 36 and "z" is 61; 62 is the first value to
  // need two digits.
  EXPECT_EQ(base62::encode(0), "0");
  EXPECT_EQ(base62::encode(61), "z");
  EXPECT_EQ(base62::encode(62), "10");
  EXPECT_EQ(base62::encode(max), "7n42DGM5Tflk9n8mt7Fhc7");
  EXPECT_EQ(base62::decode("7n42DGM5Tflk9n8mt7Fhc7").value(), max);
  EXPECT_EQ(base62::decode("007").value(), u128{7});
  EXPECT_EQ(base62::decode("a").value(), u128{36});
  EXPECT_EQ(base62::decode("A").value(), u128{10});
  // Leading zeros do not count towards the length limit: 25 of them still read as 0, while 23
  // digits starting with 7 overflow below.
  EXPECT_EQ(base62::decode(std::string(25, '0')).value(), u128{0});

  struct Case {
    std::string text;
    Base62Error error;
  };
  const Case refusals[] = {
      {"", Base62Error::Empty},
      {"7n42DGM5Tflk9n8mt7Fhc8", Base62Error::Overflow},  // max + 1
      {std::string(22, 'z'), Base62Error::Overflow},
      {"7n42DGM5Tflk9n8mt7Fhc70", Base62Error::Overflow},  // 23 digits
      {std::string(23, '-'), Base62Error::Overflow},       // length decides first
      {"ab-c", Base62Error::InvalidCharacter},
      {"ab_c", Base62Error::InvalidCharacter},
      {"\xC3\xA9", Base62Error::InvalidCharacter},
  };
  for (const auto& c : refusals) {
    const auto decoded = base62::decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

TEST(Base64, EncodesRfc4648Vectors) {
  struct Case {
    std::string data, standard, url;
  };
  // The last row reaches both characters in which the alphabets differ: its 24 bits split into 62,
  // 63, 62, 63, giving "+/+/" or "-_-_".
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.data), c.standard);
    EXPECT_EQ(base64::encode_url(c.data), c.url);
    EXPECT_EQ(base64::decode(c.standard).value(), c.data);
    EXPECT_EQ(base64::decode_url(c.url).value(), c.data);
  }
}

TEST(Base64, StrictReaders) {
  struct Case {
    std::string text;
    bool url;
    Base64Error error;
  };
  // "Zg" encodes one byte and leaves four spare bits, which must be zero; "h" is one above "g" and
  // sets the lowest, hence NonCanonical. "Zm9=" does the same with two spare bits. In base64url a
  // fifth character carries only six bits, too few for a byte, so "Zm9vY" fails on length.
  const Case cases[] = {
      {"Zg", false, Base64Error::InvalidLength},  // padding required
      {"Zg=", false, Base64Error::InvalidLength},
      {"Zh==", false, Base64Error::NonCanonical},  // stray low bits
      {"Zm9=", false, Base64Error::NonCanonical},
      {"Zg==Zg==", false, Base64Error::InvalidCharacter},  // padding inside
      {"Z===", false, Base64Error::InvalidCharacter},
      {"Zm9v\n", false, Base64Error::InvalidLength},
      {"Zm 9", false, Base64Error::InvalidCharacter},
      {"-_-_", false, Base64Error::InvalidCharacter},  // URL alphabet in standard text
      {"+/+/", true, Base64Error::InvalidCharacter},
      {"Zg==", true, Base64Error::InvalidCharacter},  // no padding in base64url
      {"Zm9vY", true, Base64Error::InvalidLength},
      {"Zh", true, Base64Error::NonCanonical},
  };
  for (const auto& c : cases) {
    const auto decoded = c.url ? base64::decode_url(c.text) : base64::decode(c.text);
    // Stops the test here when a text is accepted, since there is then no error to compare.
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

TEST(PercentDecode, Cases) {
  using vostrel_common::percent_decode;
  EXPECT_EQ(percent_decode("alice%40server-a").value(), "alice@server-a");
  EXPECT_EQ(percent_decode("%e2%82%AC").value(), "\xE2\x82\xAC");
  EXPECT_EQ(percent_decode("a+b").value(), "a+b");
  // With the flag set a plus reads as a space, and a literal plus has to come as %2B.
  EXPECT_EQ(percent_decode("a+b%2B", true).value(), "a b+");
  // The explicit length keeps the zero byte, which would otherwise end the literal and leave an
  // empty string.
  EXPECT_EQ(percent_decode("%00").value(), std::string("\0", 1));
  EXPECT_EQ(percent_decode("%2541").value(), "%41");  // decoded once only
  // A percent sign needs two hex digits after it; in "%%41" the first is followed by another
  // percent sign.
  for (const std::string bad : {"%", "%4", "abc%", "%G1", "%1g", "%%41"}) {
    EXPECT_FALSE(percent_decode(bad).has_value()) << bad;
  }
}

}  // namespace
