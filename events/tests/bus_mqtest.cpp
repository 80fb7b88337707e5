// The producer and the consumer against the local broker. Publications go to the product's fixed
// exchanges, which other runs may share, so every case carries ids of its own and looks only for
// its own messages.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <map>

#include "common/log.hpp"
#include "events/consumer.hpp"
#include "events/encode.hpp"
#include "events/presence.hpp"
#include "events/producer.hpp"
#include "events/tests/delivered_once.hpp"
#include "events/tests/mq_fixture.hpp"
#include "events/tests/recording_sink.hpp"
#include "events/tests/tcp_proxy.hpp"

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
using namespace vostrel_events;
using namespace vostrel_events::testing;
using vostrel_models::uuid7::Uuid7;

namespace {

using HeaderSet = std::vector<std::pair<std::string, std::string>>;

// One delivery reduced to plain values, so a test can compare exchange, headers and body with ==
// against what it expects.
struct Collected {
  std::string exchange;
  HeaderSet headers;  // sorted by name
  std::string body;
};

// Every message that reaches the queues bound to the six exchanges.
class Collector {
 public:
  // Called from the drain coroutines while the test thread polls find. A delivery without headers
  // is still kept, with an empty set, but find can't return it because it matches on header
  // values.
  void add(const amqp::Delivery& d) {
    Collected c{d.exchange, {}, d.body};
    if (d.headers) {
      for (const auto& f : *d.headers) c.headers.emplace_back(f.name, f.value.text);
    }
    // Pairs sort by name and then by value, which makes the comparison independent of the order in
    // which the publisher wrote the headers. Expected sets must therefore be written in sorted
    // order, for example channel_id, community_id, event_type.
    std::sort(c.headers.begin(), c.headers.end());
    // Taken after the copy is built and sorted, so the mutex is held just for the push.
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(c));
  }
  // The messages with a header whose text contains `marker`.
  std::vector<Collected> find(const std::string& marker) const {
    // The search runs under the lock and returns copies, which stay valid while further deliveries
    // make the vector grow.
    std::lock_guard lock(mutex_);
    std::vector<Collected> out;
    for (const auto& c : items_) {
      for (const auto& [name, value] : c.headers) {
        if (value.find(marker) != std::string::npos) {
          out.push_back(c);
          // A message whose marker stands in two headers must be returned once, since callers
          // treat the number of results as the number of deliveries.
          break;
        }
      }
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Collected> items_;
};

// Runs detached and outlives the coroutine that spawned it, so channel, stream and collector are
// taken by value and live in this coroutine's own frame. References to the spawner's locals would
// dangle once it returns.
asio::awaitable<void> drain(amqp::Channel channel, amqp::DeliveryStream stream,
                            std::shared_ptr<Collector> collector) {
  while (true) {
    auto next = co_await stream.next();
    // Two different ends are handled alike here: the outer check catches a failed read, the inner
    // one a stream that has finished.
    if (!next || !next->has_value()) co_return;
    collector->add(**next);
    // Acknowledged after the message is recorded, so a delivery that the broker counts as done is
    // already visible to find.
    auto ack = channel.ack((*next)->delivery_tag);
    if (!co_await std::move(ack)) co_return;
  }
}

// Gives each exchange its own channel, queue and drain coroutine, and returns the connection they
// share. The caller keeps that connection and closes it to end the drains; null means that
// connecting or consuming failed. Run it to completion before publishing, because a fanout
// exchange drops what it receives while no queue is bound. The checks are EXPECT with an explicit
// co_return, as the plain return inside ASSERT is not allowed in a coroutine.
asio::awaitable<std::shared_ptr<amqp::Connection>> collect_all_exchanges(
    std::shared_ptr<Collector> collector) {
  auto conn = co_await amqp::Connection::open(broker_url());
  EXPECT_TRUE(conn.has_value());
  if (!conn) co_return nullptr;
  for (EventExchange e : kEventExchanges) {
    auto ch = co_await (*conn)->open_channel();
    std::string queue = unique_name("test.collect");
    // Exclusive and auto-delete queues vanish with their connection, so even an aborted run leaves
    // nothing behind on the shared broker. The unique name keeps parallel runs apart.
    auto declared = co_await ch->declare_queue(queue, {.exclusive = true, .auto_delete = true});
    EXPECT_TRUE(declared.has_value());
    std::string exchange_name(exchange::name(e));
    // A fanout exchange ignores the routing key, so the empty one receives everything published
    // there.
    EXPECT_TRUE((co_await ch->bind_queue(queue, exchange_name, "")).has_value());
    auto stream = co_await ch->consume(queue, unique_name("collect"));
    EXPECT_TRUE(stream.has_value());
    if (!stream) co_return nullptr;
    asio::co_spawn(co_await asio::this_coro::executor, drain(*ch, *stream, collector), asio::detached);
  }
  co_return *conn;
}

// Wraps a plain function in a coroutine so that rt.run can execute it on the runtime instead of
// the test thread. The function is held by value in the coroutine frame and runs to its end
// without suspending.
asio::awaitable<void> call(std::function<void()> fn) {
  fn();
  co_return;
}

// The payload's type selects which alternative of the envelope is set. It is taken by value, so a
// caller's named object, such as chat below, is copied and stays usable.
template <class Payload>
proto::SubscribeServerEnvelope envelope_of(Payload payload) {
  proto::SubscribeServerEnvelope e;
  e.payload = std::move(payload);
  return e;
}

// The body expected on the broker, made with the same encoder module that the library exposes. A
// comparison with it shows that the right event went out; it does not test the encoding itself.
std::string body_of(const proto::SubscribeServerEnvelope& e) {
  auto b = encode::encode_payload(e);
  return std::string(b->begin(), b->end());
}

// The bytes expected at the consumer's sink. Unlike body_of, this form starts with the length of
// the message, so the two results are not interchangeable.
std::string frame_of(const proto::SubscribeServerEnvelope& e) {
  proto::Buffer b;
  EXPECT_TRUE(e.encode_length_delimited(b).has_value());
  return std::string(b.begin(), b.end());
}

// Turns a recorded frame into the type that frame_of returns, so that both can be compared
// directly.
std::string frame_text(const std::vector<std::uint8_t>& f) { return std::string(f.begin(), f.end()); }

}  // namespace

// Connecting alone has to be enough: nothing is published before the listing is read. The
// exchanges are durable and may remain from an earlier run, but the broker refuses a declaration
// whose properties differ from the existing ones, so a successful connect still says something
// about them.
TEST(EventProducer, DeclaresTheSixExchangesAsDurableFanouts) {
  VOSTREL_REQUIRE_BROKER();
  Runtime rt;
  auto producer = rt.run(ChannelEventsProducer::connect(broker_url()));
  ASSERT_TRUE(producer.has_value()) << producer.error().report();
  std::string listing = rabbitmqctl("list_exchanges name type durable auto_delete internal");
  for (EventExchange e : kEventExchanges) {
    // The columns come in the order requested above and are separated by tabs. The tab right after
    // the name keeps a longer exchange name with the same beginning from matching.
    EXPECT_NE(listing.find(std::string(exchange::name(e)) + "\tfanout\ttrue\tfalse\tfalse\n"),
              std::string::npos)
        << exchange::name(e) << "\n"
        << listing;
  }
}

// Checks how a failed declaration is reported: the message names the exchange at which it stopped,
// and the causes carry the channel's own error.
TEST(EventExchanges, DeclaringOnAClosedChannelFailsAtTheFirstExchange) {
  VOSTREL_REQUIRE_BROKER();
  run_async([]() -> asio::awaitable<void> {
    auto conn = co_await amqp::Connection::open(broker_url());
    CO_REQUIRE(conn.has_value());
    auto ch = co_await (*conn)->open_channel();
    CO_REQUIRE(ch.has_value());
    // An unknown delivery tag makes the broker close the channel.
    CO_REQUIRE((co_await ch->ack(424242)).has_value());
    CO_REQUIRE(eventually([&] { return !ch->is_open(); }));
    auto declared = co_await exchange::ensure_exchanges(*ch);
    CO_REQUIRE(!declared.has_value());
    EXPECT_EQ(declared.error().message(), "declare exchange vostrel.events.voice");
    EXPECT_EQ(declared.error().causes(),
              std::vector<std::string>{"channel " + std::to_string(ch->id()) + " is not open"});
    // A channel error closes that channel and leaves its connection open, so an orderly close must
    // still succeed here.
    EXPECT_TRUE((co_await (*conn)->close(200, "shutdown")).has_value());
  }());
}

// Publishes one message through each entry of a table, then looks each one up by its marker and
// compares exchange, headers and body in full. The detached calls return no result, so what
// reaches the collector is the evidence that they worked.
TEST(EventProducer, DetachedPublicationsCarryTheirExchangeHeadersAndBody) {
  VOSTREL_REQUIRE_BROKER();
  Runtime rt;
  auto collector = std::make_shared<Collector>();
  // The queues are bound when this returns; a publication sent earlier would be lost without an
  // error.
  auto collecting = rt.run(collect_all_exchanges(collector));
  ASSERT_NE(collecting, nullptr);
  auto connected = rt.run(ChannelEventsProducer::connect(broker_url()));
  ASSERT_TRUE(connected.has_value()) << connected.error().report();
  const ChannelEventsProducer producer = *connected;

  const Uuid7 community = Uuid7::generate();
  const Uuid7 channel = Uuid7::generate();
  const Uuid7 room = Uuid7::generate();
  const Uuid7 room2 = Uuid7::generate();
  // Makes the text ids below unique to this run, so that messages of other runs on the same
  // exchanges are not picked up.
  const std::string run = unique_name("r");
  const std::string c = "C" + run;
  const std::string user = "u" + run + "@h";
  proto::EventMetadata metadata;
  metadata.permitted_user_refs = {user};
  // Yields an array with one object holding home_server and username. It is handed over as
  // finished JSON text and must come back unchanged in the user_refs header.
  const std::string refs_json = R"([{"home_server":"h","username":"u)" + run + R"("}])";

  proto::ChatMessageCreated chat;
  chat.id = "M1";
  chat.message = proto::ChatMessage{.text = "hello"};
  auto chat_env = envelope_of(chat);
  auto viewer_leave = envelope_of(proto::ScreenshareSessionViewerLeave{});
  auto role_added = envelope_of(proto::CommunityRoleAdded{});
  auto read_cursor = envelope_of(proto::ChannelReadCursorUpdated{});
  auto member_added = envelope_of(proto::CommunityMemberAdded{});
  auto channel_added = envelope_of(proto::CommunityChannelAdded{});
  auto dm_created = envelope_of(proto::DirectMessageCreated{});
  auto room_created = envelope_of(proto::DirectMessageRoomCreated{});
  // The event that carries metadata is wrapped differently from the others: its expected body
  // comes from the broker envelope encoder, and its broker_envelope header says so.
  auto broker_body = encode::encode_broker_envelope(channel_added, metadata);
  ASSERT_TRUE(broker_body.has_value());

  const std::string username = "u" + run;
  // Expected bytes written by hand, independent of the encoder. With a username of n bytes, the
  // innermost length is n; two bytes in front of it and three behind make n + 5; two more in front
  // make n + 7. For n = 10 the lengths are 17, 15 and 10. Each is stored in a single byte, which
  // protobuf permits up to 127, so the username must stay at 120 bytes or fewer. Nothing follows
  // the final h: a status of 0 is not written.
  std::string offline_body = {0x6a, static_cast<char>(7 + username.size()),
                              0x0a, static_cast<char>(5 + username.size()),
                              0x0a, static_cast<char>(username.size())};
  offline_body += username + std::string{0x12, 0x01, 'h'};

  // The publish functions capture the test's locals by reference, so cases must not outlive them.
  // The name appears only in failure messages.
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string marker;
    std::string exchange;
    HeaderSet headers;
    std::string body;
  };
  // Markers must not occur in each other's messages, as find matches substrings. Bare c would
  // match several cases, hence the suffixes a to d on it and the prefixes a to c on user; the
  // remaining cases use freshly generated ids.
  const std::vector<Case> cases = {
      {"channel event",
       [&] { producer.produce_channel_event_detached(community, channel, chat_env); },
       community.to_base62(),
       "vostrel.events.chat",
       {{"channel_id", channel.to_base62()},
        {"community_id", community.to_base62()},
        {"event_type", "ChatMessageCreated"}},
       body_of(chat_env)},
      {"channel event by text",
       [&] { producer.produce_channel_event_str_detached(c + "a", "H", viewer_leave); },
       c + "a",
       "vostrel.events.video",
       {{"channel_id", "H"}, {"community_id", c + "a"}, {"event_type", "ScreenshareSessionViewerLeave"}},
       body_of(viewer_leave)},
      {"community event",
       [&] { producer.produce_community_event_detached(c + "b", role_added); },
       c + "b",
       "vostrel.events.community",
       {{"community_id", c + "b"}, {"event_type", "CommunityRoleAdded"}},
       body_of(role_added)},
      {"user status event",
       [&] { producer.produce_user_status_event_detached("a" + user, read_cursor); },
       "a" + user,
       "vostrel.events.presence",
       {{"event_type", "ChannelReadCursorUpdated"}, {"user_ref", "a" + user}},
       body_of(read_cursor)},
      {"community member event",
       [&] { producer.produce_community_member_event_detached(c + "c", "b" + user, member_added); },
       c + "c",
       "vostrel.events.community",
       {{"community_id", c + "c"}, {"event_type", "CommunityMemberAdded"}, {"user_ref", "b" + user}},
       body_of(member_added)},
      {"community channel event",
       [&] { producer.produce_community_channel_event_detached(c + "d", channel_added, metadata); },
       c + "d",
       "vostrel.events.community",
       {{"broker_envelope", "true"}, {"community_id", c + "d"}, {"event_type", "CommunityChannelAdded"}},
       std::string(broker_body->begin(), broker_body->end())},
      {"direct message event",
       [&] { producer.produce_direct_message_event_detached(room, dm_created); },
       room.to_base62(),
       "vostrel.events.direct_message",
       {{"event_type", "DirectMessageCreated"}, {"room_id", room.to_base62()}},
       body_of(dm_created)},
      {"room event with user refs",
       [&] { producer.produce_direct_message_event_with_user_refs_detached(room2, room_created, refs_json); },
       room2.to_base62(),
       "vostrel.events.direct_message",
       {{"event_type", "DirectMessageRoomCreated"}, {"room_id", room2.to_base62()}, {"user_refs", refs_json}},
       body_of(room_created)},
      {"presence offline",
       [&] { presence::publish_user_status_change(producer, "c" + user, username, "h", 0); },
       "c" + user,
       "vostrel.events.presence",
       {{"event_type", "UserStatusChange"}, {"user_ref", "c" + user}},
       offline_body},
  };
  // Everything is published first and looked up afterwards by marker, so the result does not
  // depend on the order of arrival across exchanges.
  for (const Case& k : cases) rt.run(call(k.publish));
  for (const Case& k : cases) {
    ASSERT_TRUE(eventually([&] { return !collector->find(k.marker).empty(); })) << k.name;
    auto found = collector->find(k.marker);
    // Exactly one: a second copy, or the same event sent to another exchange as well, would also
    // carry the marker.
    ASSERT_EQ(found.size(), 1u) << k.name;
    EXPECT_EQ(found[0].exchange, k.exchange) << k.name;
    EXPECT_EQ(found[0].headers, k.headers) << k.name;
    EXPECT_EQ(found[0].body, k.body) << k.name;
  }
  // Ends the collecting streams before the runtime goes.
  EXPECT_TRUE(rt.run(collecting->close(200, "done")).has_value());
}

// Follows events from the producer through the broker and consumer to the sink. Six publications
// must give seven deliveries, because the community member event goes to both the user's key and
// the community's key.
TEST(EventConsumer, DeclaresItsQueueAndDeliversEveryFamilyToItsKeys) {
  VOSTREL_REQUIRE_BROKER();
  Runtime rt;
  // Installed before the consumer starts, so that its starting line is captured.
  vostrel_common::log::Capture capture;
  const std::string identity = unique_name("consumer");
  auto consumer = rt.run(ChannelEventsConsumer::connect(broker_url(), identity));
  ASSERT_TRUE(consumer.has_value()) << consumer.error().report();
  auto sink = std::make_shared<RecordingSink>();
  consumer->spawn(sink);
  const std::string queue = "subscribe:" + identity;
  // spawn returns before the consumer is registered with the broker. Publishing before the queue
  // is bound would lose the events, so the test waits until the broker lists the consumer.
  ASSERT_TRUE(eventually([&] {
    return rabbitmqctl("list_consumers queue_name consumer_tag")
               .find(queue + "\tsubscribe-" + identity + "\n") != std::string::npos;
  }));
  // The row reads durable, auto-delete and not exclusive, in the order of the requested columns.
  EXPECT_NE(
      rabbitmqctl("list_queues name durable auto_delete exclusive").find(queue + "\ttrue\ttrue\tfalse\n"),
      std::string::npos);
  std::string bindings = rabbitmqctl("list_bindings source_name destination_name");
  for (EventExchange e : kEventExchanges) {
    EXPECT_NE(bindings.find(std::string(exchange::name(e)) + "\t" + queue + "\n"), std::string::npos)
        << exchange::name(e);
  }
  // One line exactly: the consumer started once and has not gone round its reconnect path.
  EXPECT_EQ(capture.matching("subscribe events consumer starting queue=" + queue).size(), 1u);

  auto connected = rt.run(ChannelEventsProducer::connect(broker_url()));
  ASSERT_TRUE(connected.has_value());
  const ChannelEventsProducer producer = *connected;
  const std::string run = unique_name("k");
  const std::string c = "C" + run;
  const std::string u = "u" + run + "@h";
  proto::EventMetadata metadata;
  metadata.permitted_user_refs = {u, "x@h"};
  auto chat = envelope_of(proto::ChatMessageCreated{});
  auto member = envelope_of(proto::CommunityUpdated{});
  auto channel_added = envelope_of(proto::CommunityChannelAdded{});
  auto room = envelope_of(proto::DirectMessageRoomDeleted{});
  auto status = presence::user_status_change_payload_from_parts("u" + run, "h", 1);
  auto cursor = envelope_of(proto::DirectMessageReadCursorUpdated{});

  // Each publication is run to completion before the next starts. The comparison by index further
  // down relies on this order.
  rt.run(producer.produce_channel_event_str(c, "H", chat));
  rt.run(producer.produce_community_member_event(c + "m", u, member));
  rt.run(producer.produce_community_channel_event(c + "x", channel_added, metadata));
  // Here the user refs are an array of name and server pairs, not of objects as in the producer
  // test. The consumer joins the pair into the key dmu:u...@h.
  rt.run(producer.produce_direct_message_event_str("R" + run, room, R"([["u)" + run + R"(","h"]])"));
  rt.run(producer.produce_user_status_event(u, status));
  // Sent with the same method as the status change above, yet expected under dmu: instead of usr:,
  // so the event type decides the key family. The r prefix gives this event a key of its own.
  rt.run(producer.produce_user_status_event("r" + u, cursor));

  // An audience of nullopt means that the delivery carries none; a set makes the order of the
  // permitted refs irrelevant.
  struct Expect {
    std::string key;
    SubscribeEventType type;
    std::string frame;
    std::optional<std::set<std::string>> audience;
  };
  const std::vector<Expect> expected = {
      {c + ":H", SubscribeEventType::ChatMessageCreated, frame_of(chat), std::nullopt},
      {"usr:" + u, SubscribeEventType::CommunityUpdated, frame_of(member), std::nullopt},
      {"com:" + c + "m", SubscribeEventType::CommunityUpdated, frame_of(member), std::nullopt},
      {"com:" + c + "x", SubscribeEventType::CommunityChannelAdded, frame_of(channel_added),
       std::set<std::string>{u, "x@h"}},
      {"dmu:" + u, SubscribeEventType::DirectMessageRoomDeleted, frame_of(room), std::nullopt},
      {"usr:" + u, SubscribeEventType::UserStatusChange, frame_of(status), std::nullopt},
      {"dmu:r" + u, SubscribeEventType::DirectMessageReadCursorUpdated, frame_of(cursor), std::nullopt},
  };
  // Every expected key contains run, so other runs' events are filtered out. Waiting for at least
  // seven lets a surplus delivery through to the exact check that follows, where it fails.
  ASSERT_TRUE(eventually([&] { return sink->with_key_part(run).size() >= expected.size(); }));
  auto got = sink->with_key_part(run);
  ASSERT_EQ(got.size(), expected.size());
  // One publisher and one queue: deliveries keep the publication order.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].key, expected[i].key) << i;
    EXPECT_EQ(got[i].type, expected[i].type) << i;
    EXPECT_EQ(frame_text(got[i].frame), expected[i].frame) << i;
    EXPECT_EQ(got[i].audience, expected[i].audience) << i;
  }
  // is_running turns false some time after stop, so it is polled while the runtime still exists.
  consumer->close();
  consumer->stop();
  EXPECT_TRUE(eventually([&] { return !consumer->is_running(); }));
}

// Deliveries are acknowledged together: a burst larger than one ack's batch and then events one
// at a time are each handed over once and acknowledged once (a second ack of a tag would close
// the channel, and the consumer would log its error and reconnect).
TEST(EventConsumer, AcknowledgesEveryDeliveryOnceInBurstsAndOneByOne) {
  VOSTREL_REQUIRE_BROKER();
  Runtime rt;
  vostrel_common::log::Capture capture;
  const std::string identity = unique_name("acks");
  const std::string queue = "subscribe:" + identity;
  auto consumer = rt.run(ChannelEventsConsumer::connect(broker_url(), identity));
  ASSERT_TRUE(consumer.has_value());
  auto sink = std::make_shared<RecordingSink>();
  consumer->spawn(sink);
  ASSERT_TRUE(eventually(
      [&] { return rabbitmqctl("list_consumers queue_name").find(queue + "\n") != std::string::npos; }));
  auto connected = rt.run(ChannelEventsProducer::connect(broker_url()));
  ASSERT_TRUE(connected.has_value());
  const std::string run = unique_name("a");
  // The number becomes the status value, so that successive events differ in content while sharing
  // one user key.
  auto status = [&](std::size_t n) {
    return presence::user_status_change_payload_from_parts("u" + run, "h", static_cast<std::int32_t>(n));
  };
  constexpr std::size_t kBurst = 300, kOneByOne = 3;
  // The burst's publications all at once, so that the consumer takes many together.
  for (std::size_t n = 0; n < kBurst; ++n) {
    // The results are discarded; a publication that failed would show as a count that never
    // reaches kBurst in the wait below.
    asio::co_spawn(rt.io(), connected->produce_user_status_event("u" + run + "@h", status(n)),
                   asio::detached);
  }
  // The burst has to be through before the single events start, so that each of those arrives on
  // its own rather than in a group.
  ASSERT_TRUE(eventually([&] { return sink->with_key_part(run).size() >= kBurst; }));
  for (std::size_t n = kBurst; n < kBurst + kOneByOne; ++n) {
    ASSERT_TRUE(rt.run(connected->produce_user_status_event("u" + run + "@h", status(n))).has_value());
    // n counts from zero, so n + 1 events have been sent in total: after the first single one, n
    // is 300 and the sink must hold 301.
    ASSERT_TRUE(eventually([&] { return sink->with_key_part(run).size() >= n + 1; }));
  }
  // None waits unacknowledged, nor is any delivered again.
  EXPECT_TRUE(eventually([&] {
    return rabbitmqctl("list_queues name messages_unacknowledged messages").find(queue + "\t0\t0\n") !=
           std::string::npos;
  }));
  // Leaves time for an unwanted redelivery to arrive before the total is checked to be exactly
  // 303.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink->with_key_part(run).size(), kBurst + kOneByOne);
  EXPECT_TRUE(capture.matching("subscribe events consumer error").empty());
  consumer->close();
  consumer->stop();
  EXPECT_TRUE(eventually([&] { return !consumer->is_running(); }));
}

// The broker ends the consumption when the queue goes; the consumer declares it again.
TEST(EventConsumer, ReconnectsAfterTheBrokerEndsItsStream) {
  VOSTREL_REQUIRE_BROKER();
  Runtime rt;
  vostrel_common::log::Capture capture;
  const std::string identity = unique_name("ended");
  const std::string queue = "subscribe:" + identity;
  auto consumer = rt.run(ChannelEventsConsumer::connect(broker_url(), identity));
  ASSERT_TRUE(consumer.has_value());
  consumer->spawn(std::make_shared<RecordingSink>());
  // Matches any consumer on the queue, whatever its tag, so the same check serves before the
  // deletion and after the reconnect.
  auto consuming = [&] {
    return rabbitmqctl("list_consumers queue_name consumer_tag").find(queue + "\t") != std::string::npos;
  };
  ASSERT_TRUE(eventually(consuming));
  // Deleting a queue makes the broker cancel its consumers while their channel and connection stay
  // open.
  rabbitmqctl("delete_queue " + queue);
  // Waiting for this line first shows that the consumer noticed the end, so the check after it is
  // about the new consumption.
  ASSERT_TRUE(eventually([&] {
    return !capture.matching("subscribe events consumer ended; reconnecting queue=" + queue).empty();
  }));
  EXPECT_TRUE(eventually(consuming));
  consumer->close();
  consumer->stop();
  EXPECT_TRUE(eventually([&] { return !consumer->is_running(); }));
}

// Every ended consumption closes its channel before the next opens one, so that cancels without end
// never use up the connection's channel ids; a close that the broker forces on the connection is an
// end like the others, and the consumer comes back on a new connection.
TEST(EventConsumer, EndedConsumptionsLeaveOneChannelAndAForcedCloseReconnects) {
  VOSTREL_REQUIRE_BROKER();
  Runtime rt;
  vostrel_common::log::Capture capture;
  const std::string identity = unique_name("cancels");
  const std::string queue = "subscribe:" + identity;
  auto consumer = rt.run(ChannelEventsConsumer::connect(broker_url(), identity));
  ASSERT_TRUE(consumer.has_value());
  consumer->spawn(std::make_shared<RecordingSink>());
  // The channel process that consumes the queue, once there is one.
  auto consuming_channel = [&]() -> std::string {
    std::istringstream lines(rabbitmqctl("list_consumers queue_name channel_pid"));
    for (std::string line; std::getline(lines, line);) {
      // What follows the queue name and the tab is the channel's process id. An empty result means
      // that nobody consumes the queue at the moment.
      if (line.starts_with(queue + "\t")) return line.substr(queue.size() + 1);
    }
    return {};
  };
  // The connection of that channel, and how many channels that connection holds.
  auto connection_of = [&](const std::string& channel) -> std::pair<std::string, int> {
    // One listing serves both passes, so the connection and its channel count describe the same
    // moment. The first pass finds the connection in the channel's row, the second counts the rows
    // that end with it.
    std::string listing = rabbitmqctl("list_channels pid connection");
    std::string connection;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(channel + "\t")) connection = line.substr(channel.size() + 1);
    }
    int count = 0;
    std::istringstream again(listing);
    for (std::string line; std::getline(again, line);) {
      // With an unknown connection the suffix would be a lone tab, so the guard keeps the count at
      // zero and the pair comes back as empty and 0.
      if (!connection.empty() && line.ends_with("\t" + connection)) ++count;
    }
    return {connection, count};
  };

  std::string channel;
  // The predicate stores the id that it found, so channel holds the current value once the wait
  // succeeds.
  ASSERT_TRUE(eventually([&] { return !(channel = consuming_channel()).empty(); }));
  constexpr int kCancels = 4;
  for (int i = 0; i < kCancels; ++i) {
    rabbitmqctl("delete_queue " + queue);
    // A consumer being listed is not enough: the id must differ from the previous one to prove
    // that a new channel was opened.
    const std::string before = channel;
    ASSERT_TRUE(eventually([&] {
      channel = consuming_channel();
      return !channel.empty() && channel != before;
    })) << i;
  }
  // One line for each deletion, four in all. More would mean that the consumer also ended at times
  // when nothing was done to it.
  EXPECT_EQ(capture.matching("subscribe events consumer ended; reconnecting queue=" + queue).size(),
            static_cast<std::size_t>(kCancels));
  auto [connection, channels] = connection_of(channel);
  ASSERT_FALSE(connection.empty());
  // Five consumptions have been opened by now, the first and one after each of four deletions. Had
  // the ended ones kept their channels, the connection would hold more than one.
  EXPECT_EQ(channels, 1) << rabbitmqctl("list_channels pid connection");

  // The broker prints process ids in angle brackets, so the id is quoted on the command line.
  rabbitmqctl("close_connection \"" + connection + "\" forced-by-test");
  ASSERT_TRUE(eventually([&] {
    channel = consuming_channel();
    return !channel.empty() && connection_of(channel).first != connection;
  }));
  // The forced close adds a fifth line of the same kind. The check after it confirms that the
  // error path, which a cut network takes, was not used.
  EXPECT_EQ(capture.matching("subscribe events consumer ended; reconnecting queue=" + queue).size(),
            static_cast<std::size_t>(kCancels + 1));
  EXPECT_TRUE(capture.matching("subscribe events consumer error; retrying").empty());
  consumer->close();
  consumer->stop();
  EXPECT_TRUE(eventually([&] { return !consumer->is_running(); }));
}

// A lost network: publications fail and are logged, then both sides reconnect by themselves.
TEST(EventBus, LostConnectionFailsPublicationsThenBothSidesReconnect) {
  VOSTREL_REQUIRE_BROKER();
  // Both sides connect through the proxy, so the network can be cut for this test alone while the
  // shared broker keeps serving others.
  TcpProxy proxy(broker_port());
  const std::string url = broker_url_via(proxy.port());
  Runtime rt;
  vostrel_common::log::Capture capture;
  const std::string identity = unique_name("lost");
  auto consumer = rt.run(ChannelEventsConsumer::connect(url, identity));
  ASSERT_TRUE(consumer.has_value()) << consumer.error().report();
  auto sink = std::make_shared<RecordingSink>();
  consumer->spawn(sink);
  // The producer is built on a connection that the test opened itself, so that the test can see
  // when the loss has been noticed. The consumer has its own connection.
  auto connection = rt.run(amqp::Connection::open(url));
  ASSERT_TRUE(connection.has_value());
  auto built = rt.run(ChannelEventsProducer::from_connection(*connection));
  ASSERT_TRUE(built.has_value());
  const ChannelEventsProducer producer = *built;
  auto event = envelope_of(proto::CommunityRoleUpdated{});

  // The helper needs its qualified name, because the lambda being defined hides it. The wait of 60
  // seconds leaves room for reconnect attempts after the outage.
  auto delivered_once = [&](const std::string& tag) {
    return vostrel_events::testing::delivered_once(rt, producer, *sink, event, tag, std::chrono::seconds(60));
  };
  // Shows that both sides work through the proxy, so that later failures can be put down to the
  // cut.
  ASSERT_TRUE(delivered_once("before"));

  proxy.cut();
  // The client needs a moment to notice the cut. Publishing earlier could hit a connection that
  // still counts as open, and the outcome would depend on timing.
  ASSERT_TRUE(eventually([&] { return !(*connection)->is_open(); }));
  const std::string lost = unique_name("lost");
  rt.run(call([&] { producer.produce_community_event_detached(lost, event); }));
  ASSERT_TRUE(eventually([&] { return !capture.matching("failed to publish community event").empty(); }));
  auto errors = capture.matching("failed to publish community event");
  // The whole line is compared: it carries the error's outermost message, and the next check makes
  // sure that the community id appears in no captured line.
  EXPECT_EQ(
      errors[0],
      "error vostrel_events::producer failed to publish community event error=\"rabbitmq basic_publish\"");
  EXPECT_TRUE(capture.matching("community_id=" + lost).empty());
  // The consumer must have noticed the outage before the network returns; otherwise the delivery
  // after it would not prove a reconnect.
  ASSERT_TRUE(eventually([&] {
    return !capture.matching("subscribe events consumer error; retrying error=\"rabbitmq connection\"")
                .empty();
  }));

  proxy.resume();
  EXPECT_TRUE(delivered_once("after"));
  consumer->close();
  consumer->stop();
  EXPECT_TRUE(eventually([&] { return !consumer->is_running(); }));
}
