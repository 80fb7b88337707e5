/*
 * Runs header lists through separate encoder and decoder objects, so a block's bytes are all that
 * passes between the two sides. One test checks lossless round trips with no dynamic table; the
 * other checks that refused blocks leave the decoder usable.
 */
#include "net/webtransport/qpack.hpp"

#include <gtest/gtest.h>

using vostrel_net::webtransport::HeaderList;
using vostrel_net::webtransport::Qpack;

TEST(Qpack, EncodesAndDecodesWithoutDynamicTable) {
  Qpack sender, receiver;
  HeaderList headers = {{":method", "CONNECT"},
                        {":protocol", "webtransport"},
                        {":scheme", "https"},
                        {":authority", "example.test:4443"},
                        {":path", "/streaming/v1/events?x=1"},
                        {"sec-webtransport-http3-draft02", "1"}};
  for (std::int64_t id : {0, 4, 8}) {  // several blocks through the same pair
    std::string block = sender.encode(id, headers);
    // Stops here on an empty block, because block[0] is read next.
    ASSERT_FALSE(block.empty());
    // Required insert count zero: the block stands alone.
    EXPECT_EQ(block[0], 0);
    auto decoded = receiver.decode(id, {reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}, 16384);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, headers);
  }
}

TEST(Qpack, RefusesBadAndOversizedBlocks) {
  Qpack sender, receiver;
  std::string block = sender.encode(0, {{"x-long", std::string(500, 'v')}});
  // The single 500-byte value already exceeds the limit of 100, so an intact block is refused for
  // size alone.
  auto small = receiver.decode(0, {reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}, 100);
  EXPECT_FALSE(small);
  // A block that needs dynamic-table entries we never allowed.
  const std::uint8_t dynamic_ref[] = {0x02, 0x00, 0x80};
  EXPECT_FALSE(receiver.decode(4, dynamic_ref, 16384));
  // Truncated block.
  EXPECT_FALSE(receiver.decode(8, {reinterpret_cast<const std::uint8_t*>(block.data()), block.size() - 3}, 16384));
  // The decoder still works after failures.
  auto ok = receiver.decode(12, {reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}, 16384);
  // Same bytes as the refused attempts, now under a fresh stream id and a limit of 16384.
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].second.size(), 500u);
}
