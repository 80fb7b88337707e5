// The shared media pieces that need no network: the connection registry, the instance queue's
// message reader and the inbound burst cap of the driver.

#include <gtest/gtest.h>

#include "common/tests/runtime.hpp"
#include "common/wake.hpp"
#include "events/close_request.hpp"
#include "media/connection_registry.hpp"
#include "media/driver.hpp"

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

// Datagrams that all wait at once, as the driver's I/O would hold them.
struct WaitingDatagrams {
  std::size_t waiting;
  std::optional<vostrel_net::webtransport::Expected<std::size_t>> current;
  const std::optional<vostrel_net::webtransport::Expected<std::size_t>>& inbound() const { return current; }
  void consume_inbound() { current.reset(); }
  bool consume_and_take_ready() {
    current.reset();
    if (waiting == 0) return false;
    --waiting;
    current = std::size_t{1};
    return true;
  }
  // The reader's next wait: the next waiting datagram, if any.
  bool wake() { return consume_and_take_ready(); }
};

struct BurstService {
  static constexpr MediaLog kLog{.driver = "vostrel_media::test"};
};

TEST(InboundBurst, AtMost1024DatagramsPerWakeAndTheRestInLaterWakes) {
  vostrel_common::testing::Runtime runtime{1};
  struct Case {
    std::size_t arriving;
    std::vector<std::size_t> per_wake;
  };
  const Case cases[] = {{1, {1}}, {1024, {1024}}, {1025, {1024, 1}}, {1500, {1024, 476}}};
  for (const auto& c : cases) {
    WaitingDatagrams io{c.arriving, std::nullopt};
    std::vector<std::size_t> per_wake;
    while (io.wake()) {
      std::size_t handled = 0;
      auto drained = runtime.run(driver_detail::drain_incoming_datagrams<BurstService>(
          io,
          [&handled](std::size_t) -> boost::asio::awaitable<vostrel_common::Result<DatagramOutcome>> {
            ++handled;
            co_return DatagramOutcome::handled;
          },
          "c"));
      ASSERT_TRUE(drained);
      per_wake.push_back(handled);
      EXPECT_FALSE(io.inbound()) << "a handled datagram was left in the buffer";
    }
    EXPECT_EQ(per_wake, c.per_wake) << c.arriving;
  }
}

TEST(InboundBurst, AHangUpOrAnErrorEndsTheBurst) {
  vostrel_common::testing::Runtime runtime{1};
  for (const bool hang_up : {true, false}) {
    WaitingDatagrams io{10, std::nullopt};
    ASSERT_TRUE(io.wake());
    std::size_t handled = 0;
    auto drained = runtime.run(driver_detail::drain_incoming_datagrams<BurstService>(
        io,
        [&handled, hang_up](std::size_t) -> boost::asio::awaitable<vostrel_common::Result<DatagramOutcome>> {
          if (++handled < 3) co_return DatagramOutcome::handled;
          if (hang_up) co_return DatagramOutcome::client_hung_up;
          co_return vostrel_common::fail("decode envelope");
        },
        "c"));
    EXPECT_EQ(handled, 3u);
    EXPECT_EQ(drained.has_value(), hang_up);
    if (drained) {
      EXPECT_EQ(*drained, DatagramOutcome::client_hung_up);
    }
    EXPECT_EQ(io.waiting, 7u);
  }
}

}  // namespace
}  // namespace vostrel_media
