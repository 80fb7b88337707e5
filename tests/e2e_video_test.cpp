// `vostrel-server video` as a process beside `vostrel-server api` on one database and the local
// broker, reached with the project's own WebTransport client: the first ping, the refusals
// (no authentication, no grant, silence), the join and its events, frame reassembly and relay
// with the camera switch, leave and session close, and the duplicate close through the instance
// queue, also on a rejoin, and a sender on a lossy uplink for a minute. Screenshare on the same
// process: the first ping and the refusals, a broadcast with its viewers (relay, a viewer's sends,
// the broadcaster's end), a broadcaster's take-over by its new connection, late viewers, a flood
// of bad parts and a 2 MB frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <map>
#include <cstring>

#include "common/tests/runtime.hpp"
#include "db/video_session.hpp"
#include "events/amqp.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/datagram_client.hpp"
#include "tests/support/media_channel.hpp"
#include "tests/support/media_fixture.hpp"
#include "tests/support/subscribe_harness.hpp"
#include "tests/support/udp_link.hpp"

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;
namespace amqp = vostrel_events::amqp;
using namespace std::chrono_literals;
using VideoClient = vostrel_e2e::DatagramClient<proto::VideoClientEnvelope, proto::VideoServerEnvelope>;
using ScreenshareClient = vostrel_e2e::DatagramClient<proto::ScreenshareClientEnvelope, proto::ScreenshareServerEnvelope>;

namespace {

using vostrel_e2e::bearer;
using vostrel_e2e::payload_of;
using VideoChannel = vostrel_e2e::MediaChannel;
using VideoEvents = vostrel_e2e::ChannelEvents;

vostrel_e2e::ServiceProcess& shared_video() {
  static vostrel_e2e::ServiceProcess process(vostrel_e2e::shared_api(), "video");
  EXPECT_TRUE(process.ready()) << process.process().log();
  return process;
}

// A fresh video channel, so that tests do not share sessions.
VideoChannel new_video_channel() { return vostrel_e2e::new_media_channel(vostrel_e2e::shared_api(), "video"); }

// A user holding channelVideo:connect on the channel, or a user without any role.
std::string new_user(const VideoChannel* granted) {
  auto& api = vostrel_e2e::shared_api();
  return granted ? vostrel_e2e::new_media_user(api, *granted, "channelVideo") : vostrel_e2e::create_user(api, false);
}

// A second process whose connections time out within about two seconds of silence.
vostrel_e2e::ServiceProcess& quick_video() {
  static vostrel_e2e::ServiceProcess process(vostrel_e2e::shared_api(), "video", "", vostrel_e2e::kShortClocks);
  EXPECT_TRUE(process.ready()) << process.process().log();
  return process;
}

std::string url(const VideoChannel& c, const vostrel_e2e::ServiceProcess& process = shared_video()) {
  return "https://127.0.0.1:" + std::to_string(process.port()) + vostrel_e2e::media_path("video", c);
}

// The broadcast path, or with a broadcaster the view path (its user segment as given).
std::string screenshare_url(const VideoChannel& c, const std::string& broadcaster_segment = "") {
  return "https://127.0.0.1:" + std::to_string(shared_video().port()) + vostrel_e2e::media_path("screenshare", c) +
         (broadcaster_segment.empty() ? "" : "/users/" + broadcaster_segment);
}

// Relayed chunks put back together by their sequence, as a receiving client does; the frame is
// returned once its last chunk came. `Rx` is VideoRxPacket or ScreenshareRxPacket.
template <class Rx>
class FrameCollector {
 public:
  std::optional<std::string> add(const Rx& rx) {
    auto& frame = partial_[rx.sequence];
    if (rx.part_count == 0 || rx.part_index >= rx.part_count) return std::nullopt;
    if (frame.parts.empty()) frame.parts.resize(rx.part_count);
    if (frame.parts.size() != rx.part_count || frame.parts[rx.part_index]) return std::nullopt;
    frame.parts[rx.part_index] = rx.data;
    if (++frame.received < rx.part_count) return std::nullopt;
    std::string whole;
    for (auto& part : frame.parts) whole += *part;
    partial_.erase(rx.sequence);
    return whole;
  }

 private:
  struct Partial {
    std::vector<std::optional<std::string>> parts;
    std::uint32_t received = 0;
  };
  std::map<std::uint64_t, Partial> partial_;
};

// A frame of `size` bytes that carries its number in its first four.
std::string numbered_frame(std::uint32_t number, std::size_t size) {
  std::string f(size, '\0');
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>((i * 7 + number) % 251);
  std::memcpy(f.data(), &number, sizeof number);
  return f;
}

class VideoE2e : public vostrel_e2e::MediaE2e<VideoClient, proto::VideoSessionJoinSuccess> {
 protected:
  auto joined(const VideoChannel& channel, const std::string& user) { return MediaE2e::joined(url(channel), user); }
};

TEST_F(VideoE2e, FirstPingIsMessageTwoAndMediaOrCameraBeforeAuthenticationIsHungUp) {
  const auto channel = new_video_channel();
  const std::vector<proto::VideoClientEnvelope> before_auth = {
      {proto::VideoTxPacket{"abc", 1, 0, 1, true}}, {proto::VideoCameraOn{}}, {proto::VideoCameraOff{}}};
  for (const auto& message : before_auth) {
    run([&]() -> asio::awaitable<void> {
      auto client = co_await VideoClient::connect(*endpoint_, url(channel));
      EXPECT_TRUE(client);
      if (!client) co_return;
      auto first = co_await client->next_datagram(5s);
      EXPECT_TRUE(first);
      if (first) {
        EXPECT_EQ(*first, (std::vector<std::uint8_t>{0x04, 0x0a, 0x02, 0x08, 0x02}));
      }
      EXPECT_TRUE(client->send(message));
      auto hangup = co_await client->next_non_ping(5s, false);
      const auto* h = payload_of<proto::VideoHangup>(hangup);
      EXPECT_TRUE(h && h->code == "auth.required");
      auto closed = co_await client->closed(5s);
      EXPECT_TRUE(closed);
      if (closed) {
        EXPECT_EQ(closed->kind, wt::ErrorKind::session_closed) << closed->message();
        EXPECT_EQ(closed->code, 1u);
        EXPECT_EQ(closed->reason, "auth.required");
      }
    });
  }
}

TEST_F(VideoE2e, SilenceIsHungUpWithTimeout) {
  const auto channel = new_video_channel();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await VideoClient::connect(*endpoint_, url(channel, quick_video()));
    EXPECT_TRUE(client);
    if (!client) co_return;
    const auto start = std::chrono::steady_clock::now();
    // Pings are not answered: the liveness deadline of the first ping passes.
    auto hangup = co_await client->next_non_ping(10s, false);
    const auto* h = payload_of<proto::VideoHangup>(hangup);
    EXPECT_TRUE(h && h->code == "connection.timeout");
    auto closed = co_await client->closed(10s);
    EXPECT_TRUE(closed && closed->code == 1u && closed->reason == "connection.timeout");
    // Recorded for the log only: timings do not decide the test.
    std::cout << "closed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
  });
}

TEST_F(VideoE2e, WithoutTheGrantTheCloseCarries403PermissionDenied) {
  const auto channel = new_video_channel();
  const std::string user = new_user(nullptr);
  run([&]() -> asio::awaitable<void> {
    auto client = co_await VideoClient::connect(*endpoint_, url(channel));
    EXPECT_TRUE(client);
    if (!client) co_return;
    client->send_payload(bearer(user));
    auto hangup = co_await client->next_non_ping(10s);
    const auto* h = payload_of<proto::VideoHangup>(hangup);
    EXPECT_TRUE(h && h->code == "permission.denied");
    auto closed = co_await client->closed(5s);
    EXPECT_TRUE(closed && closed->code == 403u && closed->reason == "permission.denied");
  });
}

TEST_F(VideoE2e, TwoMembersJoinRelayFramesWithTheCameraOnLeaveAndClose) {
  auto& api = vostrel_e2e::shared_api();
  const auto channel = new_video_channel();
  const std::string a = new_user(&channel), b = new_user(&channel);
  run([&]() -> asio::awaitable<void> {
    auto events = co_await VideoEvents::open("vostrel.events.video", channel.channel);
    EXPECT_TRUE(events);
    if (!events) co_return;

    auto first = co_await joined(channel, a);
    EXPECT_TRUE(first);
    if (!first) co_return;
    auto& client_a = first->first;
    auto& success_a = first->second;
    EXPECT_EQ(success_a.connection_id.size(), 36u);
    EXPECT_EQ(success_a.session_id.size(), 36u);
    EXPECT_EQ(success_a.codec, (proto::VideoCodec{"vp09.00.41.08", 30, 1280, 720}));
    auto got1 = co_await events->next_types(2);
    EXPECT_EQ(got1,
              (std::vector<std::string>{"VideoSessionCreated", "VideoSessionParticipantJoin"}));

    // B is told of A before its own join success; A is told of B.
    auto client_b_opt = co_await VideoClient::connect(*endpoint_, url(channel));
    EXPECT_TRUE(client_b_opt);
    if (!client_b_opt) co_return;
    auto& client_b = *client_b_opt;
    client_b.send_payload(bearer(b));
    auto told = co_await client_b.next_non_ping(10s);
    const auto* of_a = payload_of<proto::VideoParticipantJoin>(told);
    EXPECT_TRUE(of_a && of_a->connection_id == success_a.connection_id && of_a->user &&
                of_a->user->username == a && of_a->session_id == success_a.session_id);
    auto success_b_msg = co_await client_b.next_non_ping(10s);
    const auto* success_b = payload_of<proto::VideoSessionJoinSuccess>(success_b_msg);
    EXPECT_TRUE(success_b && success_b->session_id == success_a.session_id);
    if (!success_b) co_return;
    auto notice = co_await client_a.next_non_ping(10s);
    const auto* of_b = payload_of<proto::VideoParticipantJoin>(notice);
    EXPECT_TRUE(of_b && of_b->connection_id == success_b->connection_id && of_b->user && of_b->user->username == b);
    auto got2 = co_await events->next_types(1);
    EXPECT_EQ(got2, (std::vector<std::string>{"VideoSessionParticipantJoin"}));

    // Camera off: nothing is relayed.
    const std::string frame = [] {
      std::string f(2500, '\0');
      for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>(i * 7 % 251);
      return f;
    }();
    EXPECT_TRUE(client_a.send_payload(proto::VideoTxPacket{std::string_view(frame).substr(0, 500), 1, 0, 1, true}));
    auto got3 = co_await client_b.next_non_ping(1500ms);
    EXPECT_FALSE(got3) << "relayed with the camera off";

    // Camera on: stored, announced; then fragments 2, 0, 1 make one frame, relayed once in three
    // chunks, never back to the sender.
    EXPECT_TRUE(client_a.send_payload(proto::VideoCameraOn{}));
    auto got4 = co_await events->next_types(1);
    EXPECT_EQ(got4, (std::vector<std::string>{"VideoSessionParticipantChanged"}));
    EXPECT_EQ(api.sql("SELECT camera_enabled FROM live_video_session_participants WHERE user_ref = '" + a + "@" +
                      vostrel_e2e::kDomain + "'"),
              (std::vector<std::vector<std::string>>{{"t"}}));
    const std::string_view view(frame);
    static constexpr std::array<std::uint32_t, 3> kOrder{2, 0, 1};
    for (std::uint32_t index : kOrder) {
      EXPECT_TRUE(client_a.send_payload(proto::VideoTxPacket{view.substr(index * 900, 900), 7, index, 3, true}));
    }
    // A fragment announcing 4,294,967,295 parts is refused; the relay goes on.
    EXPECT_TRUE(client_a.send_payload(proto::VideoTxPacket{"x", 8, 0, 4'294'967'295u, false}));
    // Chunks as large as the receiver's datagrams allow: three for 2,500 bytes on a fresh path.
    std::string received;
    for (std::uint32_t i = 0; i < 3; ++i) {
      auto packet = co_await client_b.next_non_ping(10s);
      const auto* rx = payload_of<proto::VideoRxPacket>(packet);
      EXPECT_TRUE(rx);
      if (!rx) co_return;
      EXPECT_GT(rx->data.size(), i < 2 ? 1024u : 0u);
      EXPECT_EQ(rx->part_index, i);
      EXPECT_EQ(rx->part_count, 3u);
      EXPECT_TRUE(rx->key_frame);
      EXPECT_EQ(rx->connection_id, success_a.connection_id);
      EXPECT_TRUE(rx->sender && rx->sender->username == a);
      received += rx->data;
    }
    EXPECT_EQ(received, frame);
    auto got5 = co_await client_b.next_non_ping(1500ms);
    EXPECT_FALSE(got5) << "a frame was relayed twice";
    auto got6 = co_await client_a.next_non_ping(500ms);
    EXPECT_FALSE(got6) << "the sender got its own frame back";

    // Camera off again: nothing more is relayed.
    EXPECT_TRUE(client_a.send_payload(proto::VideoCameraOff{}));
    auto got7 = co_await events->next_types(1);
    EXPECT_EQ(got7, (std::vector<std::string>{"VideoSessionParticipantChanged"}));
    EXPECT_TRUE(client_a.send_payload(proto::VideoTxPacket{"late", 9, 0, 1, false}));
    auto got8 = co_await client_b.next_non_ping(1500ms);
    EXPECT_FALSE(got8) << "relayed after camera off";

    // B leaves: A is told; A leaves last: the session is closed.
    EXPECT_TRUE(client_b.send_payload(proto::VideoDisconnect{}));
    auto leave = co_await client_a.next_non_ping(10s);
    const auto* left = payload_of<proto::VideoParticipantLeave>(leave);
    EXPECT_TRUE(left && left->connection_id == success_b->connection_id);
    auto got9 = co_await events->next_types(1);
    EXPECT_EQ(got9, (std::vector<std::string>{"VideoSessionParticipantLeave"}));
    EXPECT_TRUE(client_a.send_payload(proto::VideoDisconnect{}));
    auto got10 = co_await events->next_types(2);
    EXPECT_EQ(got10,
              (std::vector<std::string>{"VideoSessionParticipantLeave", "VideoSessionClosed"}));
    EXPECT_TRUE(api.sql("SELECT 1 FROM live_video WHERE channel_id = '" + channel.channel_uuid + "'").empty());
  });
}

TEST_F(VideoE2e, RejoinAndInstanceQueueRequestCloseTheOldConnectionAsDuplicate) {
  const auto channel = new_video_channel();
  const std::string user = new_user(&channel);
  run([&]() -> asio::awaitable<void> {
    auto events = co_await VideoEvents::open("vostrel.events.video", channel.channel);
    EXPECT_TRUE(events);
    if (!events) co_return;
    auto first = co_await joined(channel, user);
    EXPECT_TRUE(first);
    if (!first) co_return;
    // The same user joining again closes the first connection through the instance queue.
    auto second = co_await joined(channel, user);
    EXPECT_TRUE(second);
    if (!second) co_return;
    // The first connection is told of the second (same session) and then hung up.
    auto notice = co_await first->first.next_non_ping(10s);
    const auto* of_second = payload_of<proto::VideoParticipantJoin>(notice);
    EXPECT_TRUE(of_second && of_second->connection_id == second->second.connection_id);
    auto hangup = co_await first->first.next_non_ping(10s);
    const auto* h = payload_of<proto::VideoHangup>(hangup);
    EXPECT_TRUE(h && h->code == "connection.duplicate");
    auto closed = co_await first->first.closed(5s);
    EXPECT_TRUE(closed && closed->code == 1u && closed->reason == "connection.duplicate");
    // The user never left: no departure is announced for the replaced connection.
    auto seen = co_await events->next_types(4, 3s);
    EXPECT_EQ(seen, (std::vector<std::string>{"VideoSessionCreated", "VideoSessionParticipantJoin",
                                              "VideoSessionParticipantJoin"}));

    // A malformed request is dropped; the consumer goes on with the next one.
    auto connection = co_await amqp::Connection::open(vostrel_e2e::rabbitmq_url());
    EXPECT_TRUE(connection);
    if (!connection) co_return;
    auto ch = co_await (*connection)->open_channel();
    EXPECT_TRUE(ch);
    if (!ch) co_return;
    const std::string queue = vostrel_db::video_session::videohost_queue_name(shared_video().instance_id());
    const std::string malformed = R"({"closeConnectionId":1})";
    auto dropped = co_await ch->publish_without_properties("", queue, malformed);
    EXPECT_TRUE(dropped);
    auto sent = co_await vostrel_db::video_session::publish_close_connection(*ch, shared_video().instance_id(),
                                                                            second->second.connection_id);
    EXPECT_TRUE(sent);
    // The first connection's leave notice may come first.
    auto hangup2 = co_await second->first.next_non_ping(10s);
    if (payload_of<proto::VideoParticipantLeave>(hangup2)) hangup2 = co_await second->first.next_non_ping(10s);
    const auto* h2 = payload_of<proto::VideoHangup>(hangup2);
    EXPECT_TRUE(h2 && h2->code == "connection.duplicate");
    auto closed2 = co_await second->first.closed(5s);
    EXPECT_TRUE(closed2 && closed2->code == 1u && closed2->reason == "connection.duplicate");
    co_await (*connection)->close(200, "done");
  });
}

// A camera on a lossy uplink: once both members are in, 2 % of the sender's packets are lost for a
// minute of 30 frames a second. Datagrams are never resent, so frames with a lost part never
// complete; the sender stays connected and its receiver keeps getting whole frames throughout.
TEST_F(VideoE2e, ASenderLosingTwoPercentOfItsPacketsForAMinuteStaysAndItsFramesKeepComing) {
  const auto channel = new_video_channel();
  const std::string a = new_user(&channel), b = new_user(&channel);
  vostrel_e2e::UdpLink link(shared_video().port(), {.seed = 35});
  ASSERT_NE(link.port(), 0);
  constexpr std::uint32_t kFrames = 60 * 30, kPerStretch = 10 * 30;
  std::array<std::uint32_t, kFrames / kPerStretch> whole_by_stretch{};
  run([&]() -> asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto receiver = co_await joined(channel, b);
    EXPECT_TRUE(receiver);
    if (!receiver) co_return;
    auto& client_b = receiver->first;
    // The sender, joining second, is told of the receiver before its own join success.
    auto sender = co_await VideoClient::connect(
        *endpoint_, "https://127.0.0.1:" + std::to_string(link.port()) + vostrel_e2e::media_path("video", channel));
    EXPECT_TRUE(sender);
    if (!sender) co_return;
    auto& client_a = *sender;
    client_a.send_payload(bearer(a));
    auto told = co_await client_a.next_non_ping(10s);
    EXPECT_TRUE(payload_of<proto::VideoParticipantJoin>(told));
    auto success = co_await client_a.next_non_ping(10s);
    EXPECT_TRUE(payload_of<proto::VideoSessionJoinSuccess>(success));
    if (!payload_of<proto::VideoSessionJoinSuccess>(success)) co_return;
    EXPECT_TRUE(client_a.send_payload(proto::VideoCameraOn{}));
    // The camera is on once a frame gets through.
    std::optional<std::string> first;
    FrameCollector<proto::VideoRxPacket> collector;
    for (std::uint64_t id = 1; id <= 20 && !first; ++id) {
      const std::string probe = numbered_frame(kFrames, 2500);
      for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(client_a.send_payload(proto::VideoTxPacket{std::string_view(probe).substr(i * 900, 900), id, i, 3, true}));
      }
      for (;;) {
        auto packet = co_await client_b.next_non_ping(500ms);
        if (!packet) break;
        const auto* rx = payload_of<proto::VideoRxPacket>(packet);
        if (rx && (first = collector.add(*rx))) break;
      }
    }
    EXPECT_TRUE(first) << "no frame got through with the camera on";
    if (!first) co_return;

    link.set_client_loss(0.02);
    bool sending = true;
    auto send_frames = [&]() -> asio::awaitable<void> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      auto at = std::chrono::steady_clock::now();
      for (std::uint32_t n = 0; n < kFrames; ++n) {
        const std::string frame = numbered_frame(n, 2500);
        for (std::uint32_t i = 0; i < 3; ++i) {
          client_a.send_payload(proto::VideoTxPacket{std::string_view(frame).substr(i * 900, 900), 100 + n, i, 3, n % 30 == 0});
        }
        at += std::chrono::microseconds(33'333);
        tick.expires_at(at);
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      sending = false;
    };
    auto receive_frames = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto packet = co_await client_b.next_non_ping(sending ? 5s : 1500ms);
        if (!packet) {
          if (!sending) co_return;
          ADD_FAILURE() << "nothing relayed for 5 s";
          co_return;
        }
        const auto* rx = payload_of<proto::VideoRxPacket>(packet);
        EXPECT_TRUE(rx);
        if (!rx) continue;
        auto whole = collector.add(*rx);
        if (!whole) continue;
        std::uint32_t number = 0;
        std::memcpy(&number, whole->data(), sizeof number);
        if (number == kFrames) continue;  // a late probe
        EXPECT_LT(number, kFrames);
        if (number >= kFrames) continue;
        EXPECT_EQ(*whole, numbered_frame(number, 2500)) << "frame " << number;
        ++whole_by_stretch[number / kPerStretch];
      }
    };
    co_await (send_frames() && receive_frames());
    link.set_client_loss(0);

    // Still connected: not hung up, and a last frame still gets through.
    EXPECT_GT(link.lost(), 0u);
    std::optional<std::string> last;
    for (std::uint64_t id = 10'000; id < 10'020 && !last; ++id) {
      const std::string frame = numbered_frame(kFrames + 1, 2500);
      for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(client_a.send_payload(proto::VideoTxPacket{std::string_view(frame).substr(i * 900, 900), id, i, 3, true}));
      }
      for (;;) {
        auto packet = co_await client_b.next_non_ping(500ms);
        const auto* rx = payload_of<proto::VideoRxPacket>(packet);
        if (!rx) break;
        if ((last = collector.add(*rx))) break;
      }
    }
    EXPECT_TRUE(last) << "the sender's frames stopped after the lossy minute";
    for (;;) {
      auto message = co_await client_a.next_non_ping(200ms);
      if (!message) break;
      EXPECT_FALSE(payload_of<proto::VideoHangup>(message)) << payload_of<proto::VideoHangup>(message)->code;
    }
    auto closed = co_await client_a.closed(0ms);
    EXPECT_FALSE(closed) << closed->message();
  });
  std::cout << "client packets lost " << link.lost() << " of " << link.lost() + link.forwarded()
            << "; whole frames per 10 s:";
  for (auto count : whole_by_stretch) std::cout << ' ' << count;
  std::cout << '\n';
  // Each stretch of the minute: most frames whole (about 94 % have all three parts through).
  for (std::size_t i = 0; i < whole_by_stretch.size(); ++i) {
    EXPECT_GT(whole_by_stretch[i], kPerStretch / 2) << "stretch " << i;
  }
}

// Screenshare: broadcaster and viewers of one channel.
class ScreenshareE2e : public vostrel_e2e::MediaE2e<ScreenshareClient, proto::ScreenshareSessionJoinSuccess> {
 protected:
  template <class Success>
  auto admitted(std::string url, const std::string& user) {
    return joined<Success>(std::move(url), user);
  }

  static std::string view_segment(const std::string& user) { return user + "%40" + vostrel_e2e::kDomain; }
};

VideoChannel new_screenshare_channel() {
  return vostrel_e2e::new_media_channel(vostrel_e2e::shared_api(), "screenshare");
}

std::string new_screenshare_user(const VideoChannel& channel, const std::string& action) {
  return vostrel_e2e::new_media_user(vostrel_e2e::shared_api(), channel, "channelScreenshare", action);
}

asio::awaitable<std::optional<VideoEvents>> screenshare_events(const VideoChannel& channel) {
  return VideoEvents::open("vostrel.events.video", channel.channel);
}

const proto::ScreenshareCodec kScreenCodec{"vp09.00.41.08", 30, 1280, 720};

std::string test_frame() {
  std::string f(2500, '\0');
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>(i * 7 % 251);
  return f;
}

// The frame in three parts of 900 bytes (a datagram holds less than the frame), in `order`.
void send_in_parts(ScreenshareClient& client, std::string_view frame, std::uint64_t msg_id,
                   std::array<std::uint32_t, 3> order) {
  for (std::uint32_t index : order) {
    EXPECT_TRUE(client.send_payload(proto::ScreenshareTxPacket{frame.substr(index * 900, 900), msg_id, index, 3, true}));
  }
}

// The frame in three parts of 900 bytes but for the last one, which was lost.
void send_in_parts_but_last(ScreenshareClient& client, std::string_view frame, std::uint64_t msg_id) {
  for (std::uint32_t index : {0u, 1u}) {
    EXPECT_TRUE(client.send_payload(proto::ScreenshareTxPacket{frame.substr(index * 900, 900), msg_id, index, 3, true}));
  }
}

// The frame's chunks as one viewer receives them, with one sequence.
asio::awaitable<std::string> receive_frame(ScreenshareClient& viewer, const std::string& sender_connection,
                                           const std::string& sender) {
  std::string received;
  std::optional<std::uint64_t> sequence;
  std::uint32_t count = 3;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto packet = co_await viewer.next_non_ping(10s);
    const auto* rx = payload_of<proto::ScreenshareRxPacket>(packet);
    EXPECT_TRUE(rx);
    if (!rx) co_return received;
    // As many chunks as the viewer's datagrams need: 2 or 3 for 2,500 bytes, as its path grew.
    count = rx->part_count;
    EXPECT_TRUE(count == 2u || count == 3u) << count;
    EXPECT_EQ(rx->part_index, i);
    EXPECT_EQ(rx->connection_id, sender_connection);
    EXPECT_TRUE(rx->sender && rx->sender->username == sender);
    if (sequence) {
      EXPECT_EQ(rx->sequence, *sequence);
    }
    sequence = rx->sequence;
    received += rx->data;
  }
  co_return received;
}

TEST_F(ScreenshareE2e, FirstPingMediaBeforeAuthenticationTheMissingBroadcastGrantAndSilence) {
  const auto channel = new_screenshare_channel();
  const std::string viewer_only = new_screenshare_user(channel, "view");
  const std::string quiet = new_screenshare_user(channel, "broadcast");
  run([&]() -> asio::awaitable<void> {
    // A broadcaster that authenticates and then answers nothing more, checked last: the liveness
    // deadline passes (an unauthenticated one would meet the authentication deadline first).
    auto silent = co_await admitted<proto::ScreenshareSessionStartSuccess>(screenshare_url(channel), quiet);
    EXPECT_TRUE(silent);
    if (!silent) co_return;
    auto client = co_await ScreenshareClient::connect(*endpoint_, screenshare_url(channel));
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto first = co_await client->next_datagram(5s);
    EXPECT_TRUE(first && *first == (std::vector<std::uint8_t>{0x04, 0x0a, 0x02, 0x08, 0x02}));
    EXPECT_TRUE(client->send_payload(proto::ScreenshareTxPacket{"abc", 1, 0, 1, true}));
    auto hangup = co_await client->next_non_ping(5s, false);
    const auto* h = payload_of<proto::ScreenshareHangup>(hangup);
    EXPECT_TRUE(h && h->code == "auth.required");
    auto closed = co_await client->closed(5s);
    EXPECT_TRUE(closed && closed->code == 1u && closed->reason == "auth.required");

    // "view" does not grant "broadcast".
    auto refused = co_await ScreenshareClient::connect(*endpoint_, screenshare_url(channel));
    EXPECT_TRUE(refused);
    if (!refused) co_return;
    refused->send_payload(bearer(viewer_only));
    auto denied = co_await refused->next_non_ping(10s);
    const auto* d = payload_of<proto::ScreenshareHangup>(denied);
    EXPECT_TRUE(d && d->code == "permission.denied");
    auto closed2 = co_await refused->closed(5s);
    EXPECT_TRUE(closed2 && closed2->code == 403u && closed2->reason == "permission.denied");

    auto timed_out = co_await silent->first.next_non_ping(40s, false);
    const auto* t = payload_of<proto::ScreenshareHangup>(timed_out);
    EXPECT_TRUE(t && t->code == "connection.timeout");
    auto closed3 = co_await silent->first.closed(5s);
    EXPECT_TRUE(closed3 && closed3->code == 1u && closed3->reason == "connection.timeout");
  });
}

TEST_F(ScreenshareE2e, ViewersGetTheBroadcastNotEachOtherAndLeaveWithTheBroadcaster) {
  auto& api = vostrel_e2e::shared_api();
  const auto channel = new_screenshare_channel();
  const std::string a = new_screenshare_user(channel, "broadcast");
  const std::string v1 = new_screenshare_user(channel, "view");
  const std::string v2 = new_screenshare_user(channel, "view");
  run([&]() -> asio::awaitable<void> {
    auto events = co_await screenshare_events(channel);
    EXPECT_TRUE(events);
    if (!events) co_return;
    auto started = co_await admitted<proto::ScreenshareSessionStartSuccess>(screenshare_url(channel), a);
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto& broadcaster = started->first;
    auto& start = started->second;
    EXPECT_EQ(start.connection_id.size(), 36u);
    EXPECT_EQ(start.session_id.size(), 36u);
    EXPECT_EQ(start.codec, kScreenCodec);
    auto got_1 = co_await events->next_types(1);
    EXPECT_EQ(got_1, (std::vector<std::string>{"ScreenshareSessionCreated"}));
    // The screenshare driver logs in its own words, with the connection's role.
    EXPECT_TRUE(shared_video().process().wait_for("screenshare connection established"));
    EXPECT_TRUE(shared_video().process().wait_for("is_broadcaster=true"))
        << shared_video().process().log().substr(0, 4000);

    // "%40" in the view path reads as "@".
    auto joined1 = co_await admitted<proto::ScreenshareSessionJoinSuccess>(screenshare_url(channel, view_segment(a)), v1);
    auto joined2 = co_await admitted<proto::ScreenshareSessionJoinSuccess>(screenshare_url(channel, view_segment(a)), v2);
    EXPECT_TRUE(joined1 && joined2);
    if (!joined1 || !joined2) co_return;
    auto& viewer1 = joined1->first;
    auto& viewer2 = joined2->first;
    EXPECT_EQ(joined1->second.broadcaster_user_ref, a + "@" + vostrel_e2e::kDomain);
    EXPECT_EQ(joined1->second.session_id, start.session_id);
    EXPECT_EQ(joined1->second.codec, kScreenCodec);
    auto got_2 = co_await events->next_types(2);
    EXPECT_EQ(got_2,
              (std::vector<std::string>{"ScreenshareSessionViewerJoin", "ScreenshareSessionViewerJoin"}));

    // A frame sent in parts 0, 1, 2 and one in parts 2, 0, 1 each reach every viewer in three
    // chunks; a fragment announcing 4,294,967,295 parts is refused.
    const std::string frame = test_frame();
    send_in_parts(broadcaster, frame, 1, {0, 1, 2});
    send_in_parts(broadcaster, frame, 2, {2, 0, 1});
    EXPECT_TRUE(broadcaster.send_payload(proto::ScreenshareTxPacket{"x", 3, 0, 4'294'967'295u, false}));
    std::array<ScreenshareClient*, 2> viewers{&viewer1, &viewer2};
    for (auto* viewer : viewers) {
      auto whole = co_await receive_frame(*viewer, start.connection_id, a);
      EXPECT_EQ(whole, frame);
      auto joined_up = co_await receive_frame(*viewer, start.connection_id, a);
      EXPECT_EQ(joined_up, frame);
    }
    // A viewer's sends reach nobody.
    send_in_parts(viewer1, frame, 4, {0, 1, 2});
    auto got_5 = co_await viewer2.next_non_ping(1500ms);
    EXPECT_FALSE(got_5) << "a viewer's frame was relayed";
    auto got_6 = co_await broadcaster.next_non_ping(500ms);
    EXPECT_FALSE(got_6) << "the broadcaster got a frame";

    EXPECT_TRUE(viewer2.send_payload(proto::ScreenshareDisconnect{}));
    auto got_7 = co_await events->next_types(1);
    EXPECT_EQ(got_7, (std::vector<std::string>{"ScreenshareSessionViewerLeave"}));

    // The broadcaster leaves: the viewer is told, hung up with "session.leave", the broadcast
    // closed.
    EXPECT_TRUE(broadcaster.send_payload(proto::ScreenshareDisconnect{}));
    auto told = co_await viewer1.next_non_ping(10s);
    const auto* leave = payload_of<proto::ScreenshareViewerLeave>(told);
    EXPECT_TRUE(leave && leave->connection_id == start.connection_id && leave->session_id == start.session_id &&
                leave->user && leave->user->username == a);
    auto hangup = co_await viewer1.next_non_ping(10s);
    const auto* h = payload_of<proto::ScreenshareHangup>(hangup);
    EXPECT_TRUE(h && h->code == "session.leave");
    auto closed = co_await viewer1.closed(5s);
    EXPECT_TRUE(closed && closed->code == 1u && closed->reason == "session.leave");
    auto ends = co_await events->next_types(2);
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (std::vector<std::string>{"ScreenshareSessionClosed", "ScreenshareSessionViewerLeave"}));
    EXPECT_TRUE(api.sql("SELECT 1 FROM live_screenshare WHERE channel_id = '" + channel.channel_uuid + "'").empty());
    EXPECT_TRUE(api.sql("SELECT 1 FROM live_screenshare_session_participants WHERE channel_id = '" +
                        channel.channel_uuid + "'")
                    .empty());
  });
}

TEST_F(ScreenshareE2e, ABroadcasterReconnectingTakesOverItsSessionAndKeepsTheViewers) {
  const auto channel = new_screenshare_channel();
  const std::string a = new_screenshare_user(channel, "broadcast");
  const std::string v = new_screenshare_user(channel, "view");
  run([&]() -> asio::awaitable<void> {
    auto events = co_await screenshare_events(channel);
    EXPECT_TRUE(events);
    if (!events) co_return;
    auto first = co_await admitted<proto::ScreenshareSessionStartSuccess>(screenshare_url(channel), a);
    EXPECT_TRUE(first);
    if (!first) co_return;
    auto viewer = co_await admitted<proto::ScreenshareSessionJoinSuccess>(screenshare_url(channel, view_segment(a)), v);
    EXPECT_TRUE(viewer);
    if (!viewer) co_return;
    auto got_8 = co_await events->next_types(2);
    EXPECT_EQ(got_8,
              (std::vector<std::string>{"ScreenshareSessionCreated", "ScreenshareSessionViewerJoin"}));

    // The first connection is still live: the new one takes the broadcast over under the same
    // session id, and the first is closed through the instance queue.
    auto second = co_await admitted<proto::ScreenshareSessionStartSuccess>(screenshare_url(channel), a);
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_EQ(second->second.session_id, first->second.session_id);
    EXPECT_NE(second->second.connection_id, first->second.connection_id);
    auto hangup = co_await first->first.next_non_ping(10s);
    const auto* h = payload_of<proto::ScreenshareHangup>(hangup);
    EXPECT_TRUE(h && h->code == "connection.duplicate");
    auto closed = co_await first->first.closed(5s);
    EXPECT_TRUE(closed && closed->code == 1u && closed->reason == "connection.duplicate");

    // The viewer stays and gets the new connection's frames; no Created or Closed event.
    const std::string frame = test_frame();
    send_in_parts(second->first, frame, 1, {0, 1, 2});
    auto got_9 = co_await receive_frame(viewer->first, second->second.connection_id, a);
    EXPECT_EQ(got_9, frame);
    auto got_10 = co_await events->next_types(1, 2s);
    EXPECT_EQ(got_10, std::vector<std::string>{});
    EXPECT_EQ(vostrel_e2e::shared_api().sql("SELECT broadcaster_connection_id FROM live_screenshare WHERE channel_id = '" +
                                            channel.channel_uuid + "'"),
              (std::vector<std::vector<std::string>>{{second->second.connection_id}}));
  });
}

// Viewers come and go while the broadcast goes on: one arriving after the last one left gets the
// frames, then the leave notice and the hang-up when the broadcaster ends. Loss of parts costs the
// broadcaster nothing, a flood of impossible part indices hangs it up.
TEST_F(ScreenshareE2e, AViewerAfterTheLastOneLeftGetsFramesAndTheEndAndAFloodOfBadPartsIsHungUp) {
  const auto channel = new_screenshare_channel();
  const std::string a = new_screenshare_user(channel, "broadcast");
  const std::string v1 = new_screenshare_user(channel, "view");
  const std::string v2 = new_screenshare_user(channel, "view");
  run([&]() -> asio::awaitable<void> {
    auto events = co_await screenshare_events(channel);
    EXPECT_TRUE(events);
    if (!events) co_return;
    auto started = co_await admitted<proto::ScreenshareSessionStartSuccess>(screenshare_url(channel), a);
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto& broadcaster = started->first;
    const auto& start = started->second;
    auto first = co_await admitted<proto::ScreenshareSessionJoinSuccess>(screenshare_url(channel, view_segment(a)), v1);
    EXPECT_TRUE(first);
    if (!first) co_return;
    auto begun = co_await events->next_types(2);
    EXPECT_EQ(begun, (std::vector<std::string>{"ScreenshareSessionCreated", "ScreenshareSessionViewerJoin"}));
    EXPECT_TRUE(first->first.send_payload(proto::ScreenshareDisconnect{}));
    auto left = co_await events->next_types(1);
    EXPECT_EQ(left, std::vector<std::string>{"ScreenshareSessionViewerLeave"});

    auto second = co_await admitted<proto::ScreenshareSessionJoinSuccess>(screenshare_url(channel, view_segment(a)), v2);
    EXPECT_TRUE(second);
    if (!second) co_return;
    auto& viewer = second->first;
    // Frames with lost parts, many more than are held at once, before and after a whole one.
    const std::string frame = test_frame();
    for (std::uint64_t lost = 10; lost < 40; ++lost) send_in_parts_but_last(broadcaster, frame, lost);
    send_in_parts(broadcaster, frame, 100, {0, 1, 2});
    auto whole = co_await receive_frame(viewer, start.connection_id, a);
    EXPECT_EQ(whole, frame);
    for (std::uint64_t lost = 200; lost < 230; ++lost) send_in_parts_but_last(broadcaster, frame, lost);
    send_in_parts(broadcaster, frame, 300, {2, 1, 0});
    auto again = co_await receive_frame(viewer, start.connection_id, a);
    EXPECT_EQ(again, frame);

    EXPECT_TRUE(broadcaster.send_payload(proto::ScreenshareDisconnect{}));
    auto told = co_await viewer.next_non_ping(10s);
    const auto* leave = payload_of<proto::ScreenshareViewerLeave>(told);
    EXPECT_TRUE(leave && leave->connection_id == start.connection_id);
    auto hangup = co_await viewer.next_non_ping(10s);
    const auto* h = payload_of<proto::ScreenshareHangup>(hangup);
    EXPECT_TRUE(h && h->code == "session.leave");

    // A new broadcast whose sender floods part indices beyond their counts.
    auto flooder = co_await admitted<proto::ScreenshareSessionStartSuccess>(screenshare_url(channel), a);
    EXPECT_TRUE(flooder);
    if (!flooder) co_return;
    for (std::uint64_t id = 1; id <= 80; ++id) {
      EXPECT_TRUE(flooder->first.send_payload(proto::ScreenshareTxPacket{"x", id, 5, 2, false}));
    }
    auto flooded = co_await flooder->first.next_non_ping(10s);
    const auto* f = payload_of<proto::ScreenshareHangup>(flooded);
    EXPECT_TRUE(f && f->code == "screenshare.frame_limit_exceeded");
  });
}

// A screen key frame of 2 MB, many times the congestion window and the datagrams a connection
// holds unsent: the broadcaster sends it as its window opens, the relay queues it for the viewer
// whole, and the viewer's connection lets it out the same way. The viewer's client holds the
// burst for its reader, as one that takes such frames must. The viewer's driver raises its
// datagram limit as the path is probed while the relay still cuts the frame.
TEST_F(ScreenshareE2e, ATwoMegabyteFrameIsRelayedWhole) {
  const auto channel = new_screenshare_channel();
  const std::string a = new_screenshare_user(channel, "broadcast");
  const std::string v = new_screenshare_user(channel, "view");
  auto deep = runtime_.run(make_endpoint(runtime_.io().get_executor(), 4096));
  ASSERT_TRUE(deep);
  run([&]() -> asio::awaitable<void> {
    auto started = co_await admitted<proto::ScreenshareSessionStartSuccess>(screenshare_url(channel), a);
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto joined_viewer = co_await joined<proto::ScreenshareSessionJoinSuccess>(screenshare_url(channel, view_segment(a)), v, &*deep);
    EXPECT_TRUE(joined_viewer);
    if (!joined_viewer) co_return;
    auto& broadcaster = started->first;
    auto& viewer = joined_viewer->first;

    const std::string frame = numbered_frame(1, 2u << 20);
    // Parts as large as the broadcaster's datagrams take with their envelope.
    const std::size_t part = broadcaster.session().max_datagram_size() - 32;
    const auto count = static_cast<std::uint32_t>((frame.size() + part - 1) / part);
    for (std::uint32_t i = 0; i < count; ++i) {
      proto::ScreenshareClientEnvelope envelope;
      envelope.payload = proto::ScreenshareTxPacket{std::string_view(frame).substr(i * part, part), 1, i, count, true};
      const bool sent = co_await broadcaster.send_paced(envelope);
      EXPECT_TRUE(sent) << "part " << i;
      if (!sent) co_return;
    }
    FrameCollector<proto::ScreenshareRxPacket> collector;
    std::optional<std::string> whole;
    std::size_t chunks = 0;
    std::string hung_up;
    const bool read = co_await viewer.read_until(
        [&](proto::ScreenshareServerEnvelope message) {
          if (const auto* hangup = std::get_if<proto::ScreenshareHangup>(&message.payload)) {
            hung_up = hangup->code;
            return true;
          }
          const auto* rx = std::get_if<proto::ScreenshareRxPacket>(&message.payload);
          if (!rx) return false;
          EXPECT_EQ(rx->connection_id, started->second.connection_id);
          ++chunks;
          whole = collector.add(*rx);
          return whole.has_value();
        },
        60s);
    EXPECT_TRUE(read && hung_up.empty()) << "the frame did not complete: " << chunks << " chunks of " << count
                                         << " parts' worth came" << (hung_up.empty() ? "" : ", hung up: " + hung_up);
    if (!whole) {
      auto why = co_await broadcaster.next_non_ping(2s, false);
      const auto* h = payload_of<proto::ScreenshareHangup>(why);
      ADD_FAILURE() << "the broadcaster " << (h ? "was hung up: " + h->code : "was not hung up");
      co_return;
    }
    EXPECT_EQ(whole->size(), frame.size());
    EXPECT_TRUE(*whole == frame);
    auto closed = co_await broadcaster.closed(0ms);
    EXPECT_FALSE(closed) << closed->message();
  });
}

}  // namespace
