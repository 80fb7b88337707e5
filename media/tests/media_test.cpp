// The shared media pieces that need no network: the connection registry and the instance
// queue's message reader.

#include <gtest/gtest.h>

#include "common/tests/runtime.hpp"
#include "common/wake.hpp"
#include "events/close_request.hpp"
#include "media/connection_registry.hpp"

namespace vostrel_media {
namespace {

TEST(ConnectionRegistry, SendBytesReportsUnknownFullAndGoneAndKeepsTheFirstCloseReason) {
  vostrel_common::testing::Runtime runtime{1};
  auto wake = std::make_shared<vostrel_common::Wake>(runtime.io().get_executor());
  ConnectionRegistry registry;
  EXPECT_EQ(registry.send_bytes("x", Bytes{1}).error(), SendBytesError::no_connection);

  auto [out_tx, out_rx] = vostrel_common::make_bounded_queue<Bytes>(kOutboundQueueCapacity, wake);
  auto [close_tx, close_rx] = vostrel_common::make_bounded_queue<std::string>(1, wake);
  registry.register_connection("c", std::move(out_tx), std::move(close_tx));
  for (std::size_t i = 0; i < kOutboundQueueCapacity; ++i) ASSERT_TRUE(registry.send_bytes("c", Bytes{1}));
  EXPECT_EQ(registry.send_bytes("c", Bytes{2}).error(), SendBytesError::queue_full);
  EXPECT_TRUE(out_rx.try_receive().item);
  EXPECT_TRUE(registry.send_bytes("c", Bytes{3}));

  registry.close_connection("c", "connection.duplicate");
  registry.close_connection("c", "other");  // dropped: the first reason waits
  EXPECT_EQ(close_rx.try_receive().item, std::optional<std::string>("connection.duplicate"));
  EXPECT_FALSE(close_rx.try_receive().item);
  registry.close_connection("unknown", "connection.duplicate");

  out_rx.close();
  EXPECT_EQ(registry.send_bytes("c", Bytes{4}).error(), SendBytesError::queue_closed);
  registry.remove("c");
  EXPECT_EQ(registry.send_bytes("c", Bytes{5}).error(), SendBytesError::no_connection);
}

TEST(HostQueue, CloseRequestMustBeAJsonObjectOfStrings) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"closeConnectionId":"abc"})", true, "abc"},
      {R"({"closeConnectionId":"abc","other":"x"})", true, "abc"},
      {R"({})", true, std::nullopt},
      {R"({"closeConnectionId":1})", false, std::nullopt},
      {R"(["abc"])", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = vostrel_events::parse_close_request(c.body);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.body;
    if (parsed) {
      EXPECT_EQ(*parsed, c.id) << c.body;
    }
  }
}

}  // namespace
}  // namespace vostrel_media
