/*
 * Checks the wire encoders and parsers in two ways: against byte sequences written out by hand,
 * and by parsing back what the encoders produce. Nested formats are unwrapped layer by layer, so a
 * close message goes from frame to capsule to code and reason, with each parser taking the payload
 * view of the one before. Those views alias the test's own string, which therefore has to outlive
 * them. The tests share no state and need no network.
 */
#include "net/webtransport/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wire = vostrel_net::webtransport::wire;

namespace {
// A view, not a copy. Passing a temporary string is fine where the result holds just numbers or an
// error, but a frame or capsule whose payload is read later needs a named string behind it.
wire::Bytes bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
// Builds the string byte by byte so that 0x00 is kept; a C string literal would end at the first
// zero.
std::string hex(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}
}  // namespace

// The length sits in the top two bits of the first byte: 15293 is 0x3bbd, and the two-byte marker
// 0x40 turns 0x3b into 0x7b. The pair 63 and 64 straddles the step from one byte to two.
TEST(Varint, EncodesShortestFormAndDecodesBack) {
  struct Case {
    std::uint64_t value;
    std::string encoded;
  };
  // Examples from the QUIC specification's sample encodings.
  const std::vector<Case> cases = {
      {37, hex({0x25})},
      {15293, hex({0x7b, 0xbd})},
      {494878333, hex({0x9d, 0x7f, 0x3e, 0x7d})},
      {151288809941952652ULL, hex({0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c})},
      {63, hex({0x3f})},
      {64, hex({0x40, 0x40})},
  };
  for (const auto& c : cases) {
    std::string out;
    wire::append_varint(out, c.value);
    EXPECT_EQ(out, c.encoded) << c.value;
    auto back = wire::read_varint(bytes(c.encoded));
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->size, c.encoded.size());
    // Every strict prefix is incomplete, never a wrong value.
    for (std::size_t n = 0; n < c.encoded.size(); ++n) EXPECT_FALSE(wire::read_varint(bytes(c.encoded.substr(0, n))));
  }
  // A non-shortest encoding still decodes.
  auto padded = wire::read_varint(bytes(hex({0x40, 0x25})));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->value, 37u);
}

TEST(Frame, ParsesCompleteFramesAndWaitsForPartialOnes) {
  // Two frames back to back, four bytes and three, to show that the reported size is the offset of
  // the next frame.
  std::string two = hex({0x04, 0x02, 0x01, 0x00}) + hex({0x07, 0x01, 0x08});
  auto first = wire::parse_frame(bytes(two), 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, wire::frame_settings);
  EXPECT_EQ(first->size, 4u);
  EXPECT_EQ(first->payload.size(), 2u);
  auto second = wire::parse_frame(bytes(two).subspan(first->size), 100);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, wire::frame_goaway);

  // Cuts of 0 and 1 bytes end inside the header, cuts of 2 and 3 inside the payload; both must ask
  // for more data.
  for (std::size_t n = 0; n < 4; ++n) {
    auto partial = wire::parse_frame(bytes(two.substr(0, n)), 100);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error(), wire::ParseError::incomplete);
  }
  // Oversized frames are refused from the header alone.
  auto big = wire::parse_frame(bytes(hex({0x00, 0x80, 0x01, 0x00, 0x00})), 1000);
  // The length field 80 01 00 00 decodes to 65536, above the limit of 1000, with no payload byte
  // present. Reporting incomplete here would make a caller buffer data it is going to refuse.
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), wire::ParseError::too_large);
}

TEST(Settings, RoundTripAndRejections) {
  wire::SettingsList list = {{wire::setting_enable_connect_protocol, 1},
                             {wire::setting_h3_datagram_draft, 1},
                             {wire::setting_enable_webtransport, 1},
                             {wire::setting_webtransport_max_sessions, 1}};
  std::string frame = wire::encode_settings_frame(list);
  auto f = wire::parse_frame(bytes(frame), 1000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, wire::frame_settings);
  auto parsed = wire::parse_settings(f->payload);
  ASSERT_TRUE(parsed);
  // The list is a vector, so this also checks that the order of the settings survives.
  EXPECT_EQ(*parsed, list);

  struct Bad {
    const char* name;
    std::string payload;
  };
  // Truncation counts as malformed here, not incomplete, because a settings payload is already
  // whole when it is parsed. In the last case 0x40 announces a two-byte value of which one byte is
  // there.
  const std::vector<Bad> bad = {
      {"duplicate id", hex({0x08, 0x01, 0x08, 0x00})},
      {"truncated pair", hex({0x08})},
      {"HTTP/2 setting", hex({0x02, 0x00})},
      {"truncated value", hex({0x08, 0x40})},
  };
  for (const auto& b : bad) {
    auto r = wire::parse_settings(bytes(b.payload));
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error(), wire::ParseError::malformed) << b.name;
  }
}

TEST(CloseCapsule, EncodesInsideDataFrameAndParsesBack) {
  // A code with its top bit set would expose sign extension when the four bytes are joined again.
  std::string frame = wire::encode_close_session_data_frame(0xdeadbeef, "bye");
  auto f = wire::parse_frame(bytes(frame), 5000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, wire::frame_data);
  auto c = wire::parse_capsule(f->payload, 5000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, wire::capsule_close_session);
  auto close = wire::parse_close_session(c->payload);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 0xdeadbeefu);
  EXPECT_EQ(close->reason, "bye");

  // An over-long reason is cut at 1024 bytes when sent and refused when received.
  std::string long_reason(2000, 'x');
  std::string long_frame = wire::encode_close_session_data_frame(1, long_reason);
  auto cut = wire::parse_frame(bytes(long_frame), 5000);
  ASSERT_TRUE(cut);
  auto cap = wire::parse_capsule(cut->payload, 5000);
  ASSERT_TRUE(cap);
  EXPECT_EQ(wire::parse_close_session(cap->payload)->reason.size(), wire::max_close_reason);
  // Both sides of the accepted size range: three bytes cannot hold the code, and 1025 reason bytes
  // are one too many. Four bytes exactly are valid and give an empty reason.
  EXPECT_FALSE(wire::parse_close_session(bytes(hex({0, 0, 0}))));
  EXPECT_FALSE(wire::parse_close_session(bytes(std::string(4 + 1025, 'a'))));
  auto empty_reason = wire::parse_close_session(bytes(hex({0, 0, 1, 2})));
  ASSERT_TRUE(empty_reason);
  EXPECT_EQ(empty_reason->code, 0x102u);
  EXPECT_TRUE(empty_reason->reason.empty());
}

// Every 30 codes the mapping jumps one extra place: 0x1d lands at offset 29, 0x1e at offset 31.
// The first and last rows pin the two ends of the window.
TEST(ErrorCodes, MapWebTransportCodesAroundGrease) {
  struct Case {
    std::uint32_t wt;
    std::uint64_t h3;
  };
  const std::vector<Case> cases = {
      {0, 0x52e4a40fa8dbULL},
      {1, 0x52e4a40fa8dcULL},
      {0x1d, 0x52e4a40fa8f8ULL},
      {0x1e, 0x52e4a40fa8faULL},  // skips the GREASE codepoint 0x52e4a40fa8f9
      {0xffffffffu, 0x52e5ac983162ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::webtransport_code_to_h3(c.wt), c.h3) << c.wt;
    EXPECT_EQ(wire::h3_to_webtransport_code(c.h3), c.wt) << c.wt;
  }
  EXPECT_FALSE(wire::h3_to_webtransport_code(0x52e4a40fa8f9ULL));
  EXPECT_FALSE(wire::h3_to_webtransport_code(wire::h3_no_error));
  EXPECT_FALSE(wire::h3_to_webtransport_code(0x52e5ac983163ULL));
  // This range crosses 33 of the skipped codepoints, so an error in the division would show up as
  // a shifted code.
  for (std::uint32_t code = 0; code < 1000; ++code) {
    EXPECT_EQ(wire::h3_to_webtransport_code(wire::webtransport_code_to_h3(code)), code);
  }
}
