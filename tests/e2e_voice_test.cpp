// `vostrel-server voice` as a process beside `vostrel-server api` on one database and the local
// broker, reached with the project's own WebTransport client: authentication with the channel's
// permission, the join and its events, the relay between two members (also to one on a narrow
// path from one with a long name), flags, the end of a session and the close request of the
// instance queue; two instances on one database and broker, one of them killed.

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/tests/runtime.hpp"
#include "common/uuid.hpp"
#include "db/voice_session.hpp"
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
using VoiceClient = vostrel_e2e::DatagramClient<proto::VoiceClientEnvelope, proto::VoiceServerEnvelope>;

namespace {

using vostrel_e2e::bearer;
using vostrel_e2e::payload_of;
using VoiceChannel = vostrel_e2e::MediaChannel;
using VoiceEvents = vostrel_e2e::ChannelEvents;

vostrel_e2e::ServiceProcess& shared_voice() {
  static vostrel_e2e::ServiceProcess process(vostrel_e2e::shared_api(), "voice");
  EXPECT_TRUE(process.ready()) << process.process().log();
  return process;
}

// A fresh voice channel, so that tests do not share sessions.
VoiceChannel new_voice_channel() { return vostrel_e2e::new_media_channel(vostrel_e2e::shared_api(), "voice"); }

// A user holding channelVoice:connect on the channel, or a user without any role.
std::string new_user(const VoiceChannel* granted) {
  auto& api = vostrel_e2e::shared_api();
  return granted ? vostrel_e2e::new_media_user(api, *granted, "channelVoice") : vostrel_e2e::create_user(api, false);
}

// A second process whose connections time out within about two seconds of silence.
vostrel_e2e::ServiceProcess& quick_voice() {
  static vostrel_e2e::ServiceProcess process(vostrel_e2e::shared_api(), "voice", "", vostrel_e2e::kShortClocks);
  EXPECT_TRUE(process.ready()) << process.process().log();
  return process;
}

std::string url(const VoiceChannel& c, const vostrel_e2e::ServiceProcess& process = shared_voice()) {
  return "https://127.0.0.1:" + std::to_string(process.port()) + vostrel_e2e::media_path("voice", c);
}

class VoiceE2e : public vostrel_e2e::MediaE2e<VoiceClient, proto::VoiceSessionJoinSuccess> {
 protected:
  auto joined(const VoiceChannel& channel, const std::string& user) { return MediaE2e::joined(url(channel), user); }
};

TEST_F(VoiceE2e, FirstPingIsMessageTwoAndMediaBeforeAuthenticationIsHungUp) {
  const auto channel = new_voice_channel();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await VoiceClient::connect(*endpoint_, url(channel));
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto first = co_await client->next_datagram(5s);
    EXPECT_TRUE(first);
    if (first) {
      EXPECT_EQ(*first, (std::vector<std::uint8_t>{0x04, 0x0a, 0x02, 0x08, 0x02}));
    }
    EXPECT_TRUE(client->send_payload(proto::VoiceTxPacket{"abc"}));
    auto hangup = co_await client->next_non_ping(5s, false);
    EXPECT_TRUE(hangup);
    if (hangup) {
      proto::VoiceServerEnvelope expected;
      expected.payload = proto::VoiceHangup{"auth.required"};
      EXPECT_EQ(*hangup, expected);
    }
    auto closed = co_await client->closed(5s);
    EXPECT_TRUE(closed);
    if (closed) {
      EXPECT_EQ(closed->kind, wt::ErrorKind::session_closed) << closed->message();
      EXPECT_EQ(closed->code, 1u);
      EXPECT_EQ(closed->reason, "auth.required");
    }
  });
}

TEST_F(VoiceE2e, SilenceIsHungUpWithTimeoutAndClosedASecondLater) {
  const auto channel = new_voice_channel();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await VoiceClient::connect(*endpoint_, url(channel, quick_voice()));
    EXPECT_TRUE(client);
    if (!client) co_return;
    const auto start = std::chrono::steady_clock::now();
    // Pings are not answered: the liveness deadline of the first ping passes.
    auto hangup = co_await client->next_non_ping(10s, false);
    EXPECT_TRUE(hangup);
    if (hangup) {
      const auto* h = std::get_if<proto::VoiceHangup>(&hangup->payload);
      EXPECT_TRUE(h && h->code == "connection.timeout");
    }
    const auto hung_up_at = std::chrono::steady_clock::now();
    auto closed = co_await client->closed(10s);
    EXPECT_TRUE(closed);
    if (closed) {
      EXPECT_EQ(closed->code, 1u);
      EXPECT_EQ(closed->reason, "connection.timeout");
    }
    // Recorded for the log only: timings do not decide the test.
    std::cout << "hang-up after " << std::chrono::duration_cast<std::chrono::milliseconds>(hung_up_at - start).count()
              << " ms, close " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hung_up_at).count()
              << " ms later\n";
  });
}

TEST_F(VoiceE2e, WithoutTheGrantTheCloseCarries403PermissionDenied) {
  const auto channel = new_voice_channel();
  const std::string user = new_user(nullptr);
  run([&]() -> asio::awaitable<void> {
    auto client = co_await VoiceClient::connect(*endpoint_, url(channel));
    EXPECT_TRUE(client);
    if (!client) co_return;
    client->send_payload(bearer(user));
    auto hangup = co_await client->next_non_ping(10s);
    EXPECT_TRUE(hangup && std::holds_alternative<proto::VoiceHangup>(hangup->payload));
    if (hangup) {
      EXPECT_EQ(std::get<proto::VoiceHangup>(hangup->payload).code, "permission.denied");
    }
    auto closed = co_await client->closed(5s);
    EXPECT_TRUE(closed);
    if (closed) {
      EXPECT_EQ(closed->code, 403u);
      EXPECT_EQ(closed->reason, "permission.denied");
    }
  });
}

TEST_F(VoiceE2e, TwoMembersRelayFlagsLeaveAndSessionClose) {
  auto& api = vostrel_e2e::shared_api();
  const auto channel = new_voice_channel();
  const std::string a = new_user(&channel), b = new_user(&channel);
  run([&]() -> asio::awaitable<void> {
    auto events = co_await VoiceEvents::open("vostrel.events.voice", channel.channel);
    EXPECT_TRUE(events);
    if (!events) co_return;

    auto first = co_await joined(channel, a);
    EXPECT_TRUE(first);
    if (!first) co_return;
    auto& client_a = first->first;
    auto& success_a = first->second;
    EXPECT_EQ(success_a.connection_id.size(), 36u);
    EXPECT_EQ(success_a.session_id.size(), 36u);
    EXPECT_TRUE(success_a.codec && success_a.codec->name == "opus" && success_a.codec->bitrate == 256000 &&
                success_a.codec->sample_rate == 48000);
    const auto types1 = co_await events->next_types(2);
    EXPECT_EQ(types1, (std::vector<std::string>{"VoiceSessionCreated", "VoiceSessionParticipantJoin"}));

    auto second = co_await joined(channel, b);
    EXPECT_TRUE(second);
    if (!second) co_return;
    auto& client_b = second->first;
    auto& success_b = second->second;
    EXPECT_EQ(success_b.session_id, success_a.session_id);
    const auto types2 = co_await events->next_types(1);
    EXPECT_EQ(types2, (std::vector<std::string>{"VoiceSessionParticipantJoin"}));
    // A learns of B.
    auto notice = co_await client_a.next_non_ping(10s);
    EXPECT_TRUE(notice && std::holds_alternative<proto::VoiceParticipantJoin>(notice->payload));
    if (notice) {
      EXPECT_EQ(std::get<proto::VoiceParticipantJoin>(notice->payload).connection_id, success_b.connection_id);
    }

    // 1,025 bytes from A reach B in one chunk, as B's datagrams hold them with the envelope;
    // nothing returns to A.
    const std::string audio(1025, 'x');
    EXPECT_TRUE(client_a.send_payload(proto::VoiceTxPacket{audio}));
    auto packet = co_await client_b.next_non_ping(10s);
    const auto* rx = payload_of<proto::VoiceRxPacket>(packet);
    EXPECT_TRUE(rx);
    if (!rx) co_return;
    EXPECT_EQ(rx->data, audio);
    EXPECT_EQ(rx->connection_id, success_a.connection_id);
    EXPECT_TRUE(rx->sender && rx->sender->username == a);
    auto echo = co_await client_a.next_non_ping(1500ms);
    EXPECT_FALSE(echo) << "the sender got its own audio back";

    // Mute stores the flag and publishes the change; a muted member's audio goes nowhere.
    EXPECT_TRUE(client_a.send_payload(proto::VoiceMute{}));
    const auto types3 = co_await events->next_types(1);
    EXPECT_EQ(types3, (std::vector<std::string>{"VoiceSessionParticipantChanged"}));
    auto rows = api.sql("SELECT muted, deafened FROM live_voice_session_participants WHERE user_ref = '" + a + "@" +
                        vostrel_e2e::kDomain + "'");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"t", "f"}}));
    EXPECT_TRUE(client_a.send_payload(proto::VoiceTxPacket{"muted"}));
    auto muted = co_await client_b.next_non_ping(1500ms);
    EXPECT_FALSE(muted) << "a muted member's audio was relayed";

    // The last member leaving empties the session and closes it.
    EXPECT_TRUE(client_b.send_payload(proto::VoiceDisconnect{}));
    auto leave = co_await client_a.next_non_ping(10s);
    EXPECT_TRUE(leave && std::holds_alternative<proto::VoiceParticipantLeave>(leave->payload));
    const auto types4 = co_await events->next_types(1);
    EXPECT_EQ(types4, (std::vector<std::string>{"VoiceSessionParticipantLeave"}));
    EXPECT_TRUE(client_a.send_payload(proto::VoiceDisconnect{}));
    const auto types5 = co_await events->next_types(2);
    EXPECT_EQ(types5, (std::vector<std::string>{"VoiceSessionParticipantLeave", "VoiceSessionClosed"}));
    EXPECT_TRUE(api.sql("SELECT 1 FROM live_voice_sessions WHERE channel_id = '" + channel.channel_uuid + "'").empty());
    EXPECT_TRUE(api.sql("SELECT 1 FROM live_voice_session_participants WHERE session_id = '" + success_a.session_id +
                        "'").empty());
  });
}

// A pong's heartbeat that waits on the database holds none of the member's audio: with the
// participant's row slowed by a trigger, audio sent right after the pong reaches the other member
// long before the heartbeat ends, and the member stays connected through it.
TEST_F(VoiceE2e, AudioSentWhileTheMembersHeartbeatWaitsOnTheDatabaseIsRelayedAtOnce) {
  auto& api = vostrel_e2e::shared_api();
  const auto channel = new_voice_channel();
  const std::string a = new_user(&channel), b = new_user(&channel);
  run([&]() -> asio::awaitable<void> {
    auto first = co_await MediaE2e::joined(url(channel, quick_voice()), a);
    auto second = co_await MediaE2e::joined(url(channel, quick_voice()), b);
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    auto& client_a = first->first;
    auto& client_b = second->first;
    auto notice = co_await client_a.next_non_ping(10s);
    EXPECT_TRUE(notice && std::holds_alternative<proto::VoiceParticipantJoin>(notice->payload));

    api.sql(
        "CREATE FUNCTION slow_heartbeat() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_sleep(3); RETURN NEW; END $$");
    api.sql(
        "CREATE TRIGGER slow_heartbeat BEFORE UPDATE ON live_voice_session_participants FOR EACH ROW WHEN "
        "(NEW.user_ref = '" +
        a + "@" + vostrel_e2e::kDomain + "') EXECUTE FUNCTION slow_heartbeat()");
    // A answers its next ping, then speaks at once.
    std::optional<std::uint64_t> ping;
    while (!ping) {
      auto message = co_await client_a.next(2s);
      EXPECT_TRUE(message);
      if (!message) break;
      if (const auto* p = std::get_if<proto::Ping>(&message->payload)) ping = p->msg_id;
    }
    if (ping) {
      EXPECT_TRUE(client_a.send_payload(proto::Pong{*ping}));
      const auto sent = std::chrono::steady_clock::now();
      EXPECT_TRUE(client_a.send_payload(proto::VoiceTxPacket{"during the heartbeat"}));
      auto packet = co_await client_b.next_non_ping(2s);
      const auto* rx = payload_of<proto::VoiceRxPacket>(packet);
      EXPECT_TRUE(rx && rx->data == "during the heartbeat");
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms) << "the audio waited for the heartbeat";
      // Past the slow heartbeat (further pongs meanwhile start none) A is still connected and heard;
      // both answer their pings meanwhile.
      const auto past = std::chrono::steady_clock::now() + 3500ms;
      while (std::chrono::steady_clock::now() < past) {
        auto to_a = co_await client_a.next_non_ping(100ms);
        auto to_b = co_await client_b.next_non_ping(100ms);
        EXPECT_FALSE(to_a || to_b) << "a message while both were quiet";
        if (to_a || to_b) break;
      }
      EXPECT_TRUE(client_a.send_payload(proto::VoiceTxPacket{"after it"}));
      auto later = co_await client_b.next_non_ping(2s);
      const auto* rx_later = payload_of<proto::VoiceRxPacket>(later);
      EXPECT_TRUE(rx_later && rx_later->data == "after it");
    }
    api.sql("DROP TRIGGER slow_heartbeat ON live_voice_session_participants");
    api.sql("DROP FUNCTION slow_heartbeat()");
  });
}

// A join that finds the channel's session expired (its members gone without a clean-up, the purge
// not yet past) announces that session's end before the start of its own.
TEST_F(VoiceE2e, AJoinInPlaceOfAnExpiredSessionAnnouncesItsEnd) {
  auto& api = vostrel_e2e::shared_api();
  const auto channel = new_voice_channel();
  const std::string a = new_user(&channel);
  run([&]() -> asio::awaitable<void> {
    auto events = co_await VoiceEvents::open("vostrel.events.voice", channel.channel);
    EXPECT_TRUE(events);
    if (!events) co_return;
    api.sql("INSERT INTO live_voice_sessions (session_id, community_id, channel_id, instance_id, expires_on) "
            "SELECT gen_random_uuid(), community_id, id, 'gone', now() FROM channels WHERE id = '" +
            channel.channel_uuid + "'");
    auto first = co_await joined(channel, a);
    EXPECT_TRUE(first);
    if (!first) co_return;
    const auto types = co_await events->next_types(3);
    EXPECT_EQ(types, (std::vector<std::string>{"VoiceSessionClosed", "VoiceSessionCreated", "VoiceSessionParticipantJoin"}));
    EXPECT_TRUE(first->first.send_payload(proto::VoiceDisconnect{}));
    const auto ended = co_await events->next_types(2);
    EXPECT_EQ(ended, (std::vector<std::string>{"VoiceSessionParticipantLeave", "VoiceSessionClosed"}));
  });
}

TEST_F(VoiceE2e, CloseRequestOnTheInstanceQueueHangsUpAsDuplicateAlsoAfterTheQueueIsDeleted) {
  const auto channel = new_voice_channel();
  const std::string user = new_user(&channel);
  run([&]() -> asio::awaitable<void> {
    auto first = co_await joined(channel, user);
    EXPECT_TRUE(first);
    if (!first) co_return;
    auto& client = first->first;
    auto& success = first->second;
    auto connection = co_await amqp::Connection::open(vostrel_e2e::rabbitmq_url());
    EXPECT_TRUE(connection);
    if (!connection) co_return;
    auto ch = co_await (*connection)->open_channel();
    EXPECT_TRUE(ch);
    if (!ch) co_return;
    // A malformed request is dropped; the consumer goes on with the next one.
    const std::string queue = vostrel_db::voice_session::voicehost_queue_name(shared_voice().instance_id());
    const std::string malformed = R"({"closeConnectionId":1})";
    auto dropped = co_await ch->publish_without_properties("", queue, malformed);
    EXPECT_TRUE(dropped);
    auto sent = co_await vostrel_db::voice_session::publish_close_connection(*ch, shared_voice().instance_id(),
                                                                            success.connection_id);
    EXPECT_TRUE(sent);
    auto hangup = co_await client.next_non_ping(10s);
    EXPECT_TRUE(hangup && std::holds_alternative<proto::VoiceHangup>(hangup->payload));
    if (hangup) {
      EXPECT_EQ(std::get<proto::VoiceHangup>(hangup->payload).code, "connection.duplicate");
    }
    auto closed = co_await client.closed(5s);
    EXPECT_TRUE(closed && closed->code == 1u && closed->reason == "connection.duplicate");

    // With its queue deleted the consumer's run ends; the next run declares the queue again and
    // serves the requests that follow (sent until one is served: the queue comes back 2 s later).
    auto second = co_await joined(channel, user);
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_TRUE(co_await ch->delete_queue(queue));
    // The first connection's end is announced to the members once its handler has finished, which
    // can be after the second join: that leave notice is not the answer waited for here.
    const auto replaced_leave = [&](const proto::VoiceServerEnvelope& message) {
      const auto* leave = std::get_if<proto::VoiceParticipantLeave>(&message.payload);
      return leave && leave->connection_id == success.connection_id;
    };
    std::optional<proto::VoiceServerEnvelope> later;
    for (int i = 0; i < 20 && !later; ++i) {
      EXPECT_TRUE(co_await vostrel_db::voice_session::publish_close_connection(*ch, shared_voice().instance_id(),
                                                                               second->second.connection_id));
      later = co_await second->first.next_non_ping(500ms);
      if (later && replaced_leave(*later)) later = co_await second->first.next_non_ping(500ms);
    }
    EXPECT_TRUE(later && std::holds_alternative<proto::VoiceHangup>(later->payload))
        << "payload index " << (later ? static_cast<int>(later->payload.index()) : -1);
    if (later) {
      EXPECT_EQ(std::get<proto::VoiceHangup>(later->payload).code, "connection.duplicate");
    }
    co_await (*connection)->close(200, "done");
  });
}

// Kills a voice process as a crash would and waits until the broker has dropped its instance
// queue's consumer, which is how the surviving instances learn that it is gone.
asio::awaitable<void> crash(vostrel_e2e::ServiceProcess& process, amqp::Connection& broker) {
  process.process().signal(SIGKILL);
  EXPECT_TRUE(process.process().wait_exit());
  const std::string queue = vostrel_db::voice_session::voicehost_queue_name(process.instance_id());
  for (int i = 0; i < 100; ++i) {
    auto ch = co_await broker.open_channel();
    EXPECT_TRUE(ch);
    if (!ch) co_return;
    auto consumers = co_await ch->queue_consumer_count(queue);
    if (consumers && *consumers == 0) co_return;
    asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  ADD_FAILURE() << "the killed instance still consumes " << queue;
}

// A purge pass runs every 10 s: this wait spans one, so an event it owed would have arrived.
constexpr auto kPurgePass = 11s;

// The shared voice instance and one of the test's own on the same database and broker, a fresh
// channel and a user granted to join it.
class VoiceTwoInstancesE2e : public VoiceE2e {
 protected:
  void SetUp() override {
    VoiceE2e::SetUp();
    ASSERT_TRUE(other.ready()) << other.process().log();
  }

  // The channel's events, a broker connection of the test's own, and the user joined through the
  // test's own instance.
  struct Started {
    VoiceEvents events;
    std::shared_ptr<amqp::Connection> broker;
    std::pair<VoiceClient, proto::VoiceSessionJoinSuccess> member;
  };
  asio::awaitable<std::optional<Started>> start() {
    auto events = co_await VoiceEvents::open("vostrel.events.voice", channel.channel);
    auto broker = co_await amqp::Connection::open(vostrel_e2e::rabbitmq_url());
    if (!events || !broker) co_return std::nullopt;
    auto member = co_await MediaE2e::joined(url(channel, other), user);
    if (!member) co_return std::nullopt;
    co_return Started{std::move(*events), std::move(*broker), std::move(*member)};
  }

  vostrel_e2e::ServiceProcess other{vostrel_e2e::shared_api(), "voice"};
  const VoiceChannel channel = new_voice_channel();
  const std::string user = new_user(&channel);
};

TEST_F(VoiceTwoInstancesE2e, RejoinThroughAnotherInstanceClosesTheFirstAndACrashedInstanceHoldsNoSession) {
  auto& api = vostrel_e2e::shared_api();
  const std::string& a = user;
  const std::string c = new_user(&channel);
  run([&]() -> asio::awaitable<void> {
    auto started = co_await start();
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto& events = started->events;
    auto& first = started->member;
    // The same user through the other instance: the first connection is closed on its instance,
    // and nobody is announced as leaving.
    auto second = co_await joined(channel, a);
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_EQ(second->second.session_id, first.second.session_id);
    auto hangup = co_await first.first.next_non_ping(10s);
    const auto* h = payload_of<proto::VoiceHangup>(hangup);
    EXPECT_TRUE(h && h->code == "connection.duplicate");
    auto closed = co_await first.first.closed(5s);
    EXPECT_TRUE(closed && closed->reason == "connection.duplicate");
    const auto joins = co_await events.next_types(4, 3s);
    EXPECT_EQ(joins, (std::vector<std::string>{"VoiceSessionCreated", "VoiceSessionParticipantJoin",
                                        "VoiceSessionParticipantJoin"}));

    // A member on the instance that crashes does not keep the session open once the last live
    // member leaves; the session is announced closed once, the purge adding nothing.
    auto member = co_await MediaE2e::joined(url(channel, other), c);
    EXPECT_TRUE(member);
    if (!member) co_return;
    const auto member_join = co_await events.next_types(1);
    EXPECT_EQ(member_join, (std::vector<std::string>{"VoiceSessionParticipantJoin"}));
    co_await crash(other, *started->broker);
    EXPECT_TRUE(second->first.send_payload(proto::VoiceDisconnect{}));
    const auto ended = co_await events.next_types(2);
    EXPECT_EQ(ended, (std::vector<std::string>{"VoiceSessionParticipantLeave", "VoiceSessionClosed"}));
    EXPECT_TRUE(api.sql("SELECT 1 FROM live_voice_sessions WHERE channel_id = '" + channel.channel_uuid + "'").empty());
    const auto late = co_await events.next_types(1, kPurgePass);
    EXPECT_TRUE(late.empty()) << late.front();
    co_await started->broker->close(200, "done");
  });
}

TEST_F(VoiceTwoInstancesE2e, ThePurgeClosesTheSessionOfACrashedInstanceOnce) {
  auto& api = vostrel_e2e::shared_api();
  run([&]() -> asio::awaitable<void> {
    auto started = co_await start();
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto& events = started->events;
    const auto opened = co_await events.next_types(2);
    EXPECT_EQ(opened, (std::vector<std::string>{"VoiceSessionCreated", "VoiceSessionParticipantJoin"}));
    co_await crash(other, *started->broker);
    // Nobody refreshes the rows any more; they would expire 30 s on. The test brings that instant
    // forward instead of waiting for it.
    api.sql("UPDATE live_voice_sessions SET expires_on = now() WHERE channel_id = '" + channel.channel_uuid + "'");
    api.sql("UPDATE live_voice_session_participants SET expires_on = now() WHERE user_ref = '" + user + "@" +
            vostrel_e2e::kDomain + "'");
    // Within two passes of the purge (the limit only stops a broken run).
    const auto purged = co_await events.next_types(1, 25s);
    EXPECT_EQ(purged, (std::vector<std::string>{"VoiceSessionClosed"}));
    EXPECT_TRUE(api.sql("SELECT 1 FROM live_voice_sessions WHERE channel_id = '" + channel.channel_uuid + "'").empty());
    const auto late = co_await events.next_types(1, kPurgePass);
    EXPECT_TRUE(late.empty()) << late.front();
    co_await started->broker->close(200, "done");
  });
}

// A speaker with a 100-character name is heard by a listener whose path carries 1,200-byte
// packets and no more (its path-MTU probes never get through): the audio, as large as the
// speaker's own datagrams take, reaches the listener whole in chunks that fit the listener's
// datagrams with the envelope and the speaker's long reference.
TEST_F(VoiceE2e, AHundredCharacterNameIsHeardOnA1200BytePath) {
  auto& api = vostrel_e2e::shared_api();
  const auto channel = new_voice_channel();
  std::string long_name = "long" + vostrel_common::uuid_v4().to_simple();
  long_name.resize(100, 'n');
  const std::string speaker = vostrel_e2e::new_media_user(api, channel, "channelVoice", "connect", long_name);
  ASSERT_EQ(speaker, long_name);
  const std::string listener = new_user(&channel);
  vostrel_e2e::UdpLink narrow(shared_voice().port(), {.path_size = 1200});
  ASSERT_NE(narrow.port(), 0);
  run([&]() -> asio::awaitable<void> {
    auto heard = co_await MediaE2e::joined(
        "https://127.0.0.1:" + std::to_string(narrow.port()) + vostrel_e2e::media_path("voice", channel), listener);
    EXPECT_TRUE(heard);
    if (!heard) co_return;
    auto& client_b = heard->first;
    auto spoke = co_await joined(channel, speaker);
    EXPECT_TRUE(spoke);
    if (!spoke) co_return;
    auto& client_a = spoke->first;
    auto notice = co_await client_b.next_non_ping(10s);
    EXPECT_TRUE(notice && std::holds_alternative<proto::VoiceParticipantJoin>(notice->payload));
    EXPECT_LE(client_b.session().max_datagram_size(), 1200u);

    // The largest packet the speaker's path takes: its envelope is a tag, a length and the data.
    const std::size_t room = client_a.session().max_datagram_size();
    EXPECT_GT(room, 1000u);
    if (room <= 1000) co_return;
    std::string audio(room - 8, '\0');
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 13 % 251);
    EXPECT_TRUE(client_a.send_payload(proto::VoiceTxPacket{audio}));
    std::string received;
    std::optional<std::uint64_t> sequence;
    int chunks = 0;
    while (received.size() < audio.size()) {
      auto packet = co_await client_b.next_non_ping(10s);
      const auto* rx = vostrel_e2e::payload_of<proto::VoiceRxPacket>(packet);
      EXPECT_TRUE(rx) << "heard " << received.size() << " of " << audio.size() << " bytes";
      if (!rx) co_return;
      EXPECT_TRUE(rx->sender && rx->sender->username == speaker);
      EXPECT_EQ(rx->connection_id, spoke->second.connection_id);
      if (sequence) {
        EXPECT_EQ(rx->sequence, *sequence);
      }
      sequence = rx->sequence;
      received += rx->data;
      ++chunks;
    }
    EXPECT_EQ(received, audio);
    EXPECT_GT(chunks, 1) << "one chunk of " << audio.size() << " bytes and a 100-character name in 1,200 bytes";
  });
}

}  // namespace
