// The shared media pieces that need no network: the connection registry, the relay's chunk sizing
// and sender budget, the instance queue's message reader and the inbound burst cap of the driver.

#include <gtest/gtest.h>

#include "common/tests/runtime.hpp"
#include "common/wake.hpp"
#include "events/close_request.hpp"
#include "media/connection_registry.hpp"
#include "media/driver.hpp"
#include "media/effects.hpp"
#include "media/relay.hpp"

namespace vostrel_media {
namespace {

TEST(ConnectionRegistry, SendBytesReportsUnknownFullAndGoneAndKeepsTheFirstCloseReason) {
  vostrel_common::testing::Runtime runtime{1};
  auto wake = std::make_shared<vostrel_common::Wake>(runtime.io().get_executor());
  ConnectionRegistry registry;
  EXPECT_EQ(registry.send_bytes("x", share(Bytes{1})).error(), SendBytesError::no_connection);

  auto [out_tx, out_rx] = vostrel_common::make_bounded_queue<SharedBytes>(kOutboundQueueCapacity, wake);
  auto [close_tx, close_rx] = vostrel_common::make_bounded_queue<std::string>(1, wake);
  registry.register_connection("c", std::move(out_tx), std::move(close_tx));
  for (std::size_t i = 0; i < kOutboundQueueCapacity; ++i) ASSERT_TRUE(registry.send_bytes("c", share(Bytes{1})));
  EXPECT_EQ(registry.send_bytes("c", share(Bytes{2})).error(), SendBytesError::queue_full);
  EXPECT_TRUE(out_rx.try_receive().item);
  EXPECT_TRUE(registry.send_bytes("c", share(Bytes{3})));

  registry.close_connection("c", "connection.duplicate");
  registry.close_connection("c", "other");  // dropped: the first reason waits
  EXPECT_EQ(close_rx.try_receive().item, std::optional<std::string>("connection.duplicate"));
  EXPECT_FALSE(close_rx.try_receive().item);
  registry.close_connection("unknown", "connection.duplicate");

  out_rx.close();
  EXPECT_EQ(registry.send_bytes("c", share(Bytes{4})).error(), SendBytesError::queue_closed);
  registry.remove("c");
  EXPECT_EQ(registry.send_bytes("c", share(Bytes{5})).error(), SendBytesError::no_connection);
}

struct RelayReceiver {
  vostrel_common::MediaMember member;
  BytesReceiver queue;
  std::shared_ptr<std::atomic<std::size_t>> limit;  // what its driver would update
};

RelayReceiver relay_receiver(const std::shared_ptr<vostrel_common::Wake>& wake, std::string id, std::size_t limit,
                             std::size_t capacity = kOutboundQueueCapacity) {
  auto [tx, rx] = vostrel_common::make_bounded_queue<SharedBytes>(capacity, wake);
  auto shared_limit = std::make_shared<std::atomic<std::size_t>>(limit);
  return {{std::move(id), std::move(tx), shared_limit}, std::move(rx), shared_limit};
}

vostrel_models::proto::VideoServerEnvelope rx_chunk(const std::string& sender, const std::string& username,
                                                    std::string_view data, std::uint32_t index, std::uint32_t count) {
  vostrel_models::proto::VideoServerEnvelope envelope;
  envelope.payload = vostrel_models::proto::VideoRxPacket{
      sender, 123456789, vostrel_models::proto::UserRef{username, std::string(150, 'h')}, std::string(data), true,
      index, count};
  return envelope;
}

// Every chunk fits its receiver's datagrams, whatever the length of the sender's name, and each
// receiver puts the frame back together; the sender is not sent its own frame. A receiver whose
// driver changes its limit while the frame is cut (path probing) still gets the whole frame.
TEST(Relay, ChunksFitEachReceiversDatagramLimit) {
  vostrel_common::testing::Runtime runtime{1};
  auto wake = std::make_shared<vostrel_common::Wake>(runtime.io().get_executor());
  const std::string sender = "00000000-0000-4000-8000-000000000000";
  std::vector<RelayReceiver> receivers;
  receivers.push_back(relay_receiver(wake, "small", 1200));
  receivers.push_back(relay_receiver(wake, "probed", 1400));
  receivers.push_back(relay_receiver(wake, "small-too", 1200));
  vostrel_common::MediaMembers members;
  for (const auto& r : receivers) members.push_back(r.member);
  members.push_back(relay_receiver(wake, sender, 1200).member);
  std::string frame(100'000, '\0');
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 13 % 256);
  const std::string name(100, 'n');
  vostrel_models::proto::Buffer buffer;
  SenderRelay relay;
  auto outcome = relay_frame(
      members, frame,
      [&](std::string_view d, std::uint32_t i, std::uint32_t c) {
        if (i == 1) receivers[0].limit->store(1452);
        return rx_chunk(sender, name, d, i, c);
      },
      buffer, relay, RelayTexts{"video", "test", "s", sender});
  EXPECT_TRUE(outcome.encoded);
  EXPECT_FALSE(outcome.refused_by_budget);
  for (auto& r : receivers) {
    SCOPED_TRACE(r.member.connection_id);
    std::string joined;
    std::uint32_t expected_index = 0;
    while (auto item = r.queue.try_receive().item) {
      EXPECT_LE((*item)->size(), r.member.datagram_limit->load());
      auto decoded = vostrel_models::proto::VideoServerEnvelope::decode_length_delimited(**item);
      ASSERT_TRUE(decoded);
      const auto& rx = std::get<vostrel_models::proto::VideoRxPacket>(decoded->payload);
      EXPECT_EQ(rx.part_index, expected_index++);
      joined += rx.data;
    }
    EXPECT_EQ(joined.size(), frame.size());
    EXPECT_TRUE(joined == frame);
  }
}

// The budget is the sender's: a session of any size relays what one member may send, and a
// flood is refused with one WARN a second carrying the counts.
TEST(Relay, TheSendersBudgetBoundsItsFloodWhateverTheSessionsSize) {
  vostrel_common::testing::Runtime runtime{1};
  auto wake = std::make_shared<vostrel_common::Wake>(runtime.io().get_executor());
  std::vector<RelayReceiver> receivers;
  vostrel_common::MediaMembers members;
  for (int i = 0; i < 60; ++i) {
    receivers.push_back(relay_receiver(wake, "r" + std::to_string(i), 1200, 100'000));
    members.push_back(receivers.back().member);
  }
  const std::string sender = "00000000-0000-4000-8000-000000000000";
  const std::string chunk(160, 'a');
  vostrel_models::proto::Buffer buffer;
  const auto t0 = SenderRelay::Clock::now();
  SenderRelay relay(100'000, 100'000, t0);
  vostrel_common::log::Capture capture;
  auto make = [&](std::string_view d, std::uint32_t i, std::uint32_t c) { return rx_chunk(sender, "u", d, i, c); };
  std::size_t relayed = 0;
  bool refused = false;
  for (int packet = 0; packet < 2000; ++packet) {
    auto outcome = relay_frame(members, chunk, make, buffer, relay, RelayTexts{"voice", "test", "s", sender});
    refused = refused || outcome.refused_by_budget;
    if (!outcome.refused_by_budget) ++relayed;
  }
  // A call's audio (160 bytes, 50 a second) to 60 members is nowhere near it; the flood is cut at
  // about what the bucket holds, for every receiver alike.
  EXPECT_TRUE(refused);
  EXPECT_GT(relayed, 100'000u / (buffer.size() + 1) - 1);
  EXPECT_LT(relayed, 2000u);
  std::size_t got = 0;
  while (receivers.front().queue.try_receive().item) ++got;
  EXPECT_EQ(got, relayed);
  // One line at the first refusal, then at most one a second: a loaded machine can stretch the
  // flood past a second.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(SenderRelay::Clock::now() - t0).count();
  const auto warnings = capture.matching("voice fan-out dropped: sender rate limit exceeded");
  ASSERT_GE(warnings.size(), 1u);
  EXPECT_LE(warnings.size(), static_cast<std::size_t>(seconds) + 1);
  EXPECT_NE(warnings[0].find("dropped_chunks=1 "), std::string::npos) << warnings[0];
}

// A join notice goes to every other member here; a full queue costs only its owner the notice, at
// the level the service asks for, and a member already gone is skipped quietly.
TEST(FanOut, AFullPeerMissesTheNoticeAtTheServicesLevelAndTheOthersGetIt) {
  vostrel_common::testing::Runtime runtime{1};
  auto wake = std::make_shared<vostrel_common::Wake>(runtime.io().get_executor());
  ServiceContext server;
  server.registry = std::make_shared<ConnectionRegistry>();
  vostrel_common::MediaSessionRegistry sessions("video", "test");
  std::shared_ptr<vostrel_common::MediaSession> session;
  for (const char* id : {"sender", "full", "open", "gone"}) session = sessions.join_or_get_session("s", id);
  std::vector<BytesReceiver> queues;
  for (const char* id : {"full", "open"}) {
    auto [out_tx, out_rx] = vostrel_common::make_bounded_queue<SharedBytes>(1, wake);
    auto [close_tx, close_rx] = vostrel_common::make_bounded_queue<std::string>(1, wake);
    server.registry->register_connection(id, std::move(out_tx), std::move(close_tx));
    queues.push_back(std::move(out_rx));
  }
  ASSERT_TRUE(server.registry->send_bytes("full", share(Bytes{0})));

  for (const auto level : {spdlog::level::warn, spdlog::level::debug}) {
    vostrel_common::log::Capture capture;
    fan_out_bytes(server, "sender", *session, share(Bytes{7}), "test", level);
    const auto open = queues[1].try_receive().item;
    ASSERT_TRUE(open && *open && **open == Bytes{7});
    const auto full = capture.matching("fan-out dropped: peer queue full");
    if (level == spdlog::level::warn) {
      ASSERT_EQ(full.size(), 1u);
      EXPECT_EQ(full[0], "warning test fan-out dropped: peer queue full peer_id=full");
    } else {
      EXPECT_TRUE(full.empty()) << full[0];  // below the default level
    }
    EXPECT_TRUE(capture.matching("peer_id=gone").empty());
    EXPECT_TRUE(capture.matching("peer_id=sender").empty());
  }
  // The full member's queue still holds only what it held before.
  const auto held = queues[0].try_receive().item;
  EXPECT_TRUE(held && *held && **held == Bytes{0});
  EXPECT_FALSE(queues[0].try_receive().item);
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
