// Bodies, re-framing and the road of one delivery into the sink, without a broker.

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "events/encode.hpp"
#include "events/headers.hpp"
#include "events/presence.hpp"
#include "events/producer.hpp"
#include "events/tests/recording_sink.hpp"

using namespace vostrel_events;
using vostrel_events::testing::RecordingSink;
namespace proto = vostrel_models::proto;

namespace {

// The event without a named type: event_type_from_payload gives "_unknown_event" for it. It
// encodes to a few bytes, so expected frames can be written out by hand, and `id` lets a test tell
// one body from another.
proto::SubscribeServerEnvelope ping(std::uint64_t id) {
  proto::SubscribeServerEnvelope e;
  e.payload = proto::Ping{.msg_id = id};
  return e;
}

// Everything but the text is fixed, so two calls with the same text encode to the same bytes. The
// tests rely on this when they compare a decoded envelope with a freshly built one.
proto::SubscribeServerEnvelope chat_created(std::string text) {
  proto::ChatMessageCreated created;
  created.id = "M1";
  created.message = proto::ChatMessage{.text = std::move(text)};
  proto::SubscribeServerEnvelope e;
  e.payload = std::move(created);
  return e;
}

// The span only borrows the buffer. A temporary may be passed when the span is used up within the
// same full expression, but a span kept in a variable needs a buffer that outlives it.
std::span<const std::uint8_t> bytes(const proto::Buffer& b) { return {b.data(), b.size()}; }

// Gives the expected body without a length prefix. The check is EXPECT because ASSERT returns
// without a value and so can't be used in a function that returns one; after a failure the test
// carries on with whatever `b` holds.
proto::Buffer plain(const proto::SubscribeServerEnvelope& e) {
  proto::Buffer b;
  EXPECT_TRUE(e.encode(b).has_value());
  return b;
}

// Gives the expected frame as handed to the sink: the bytes of plain() with their length in front.
proto::Buffer framed(const proto::SubscribeServerEnvelope& e) {
  proto::Buffer b;
  EXPECT_TRUE(e.encode_length_delimited(b).has_value());
  return b;
}

amqp::Field text_field(std::string name, std::string value) {
  return {std::move(name), amqp::FieldValue::long_string(std::move(value))};
}

}  // namespace

// An envelope with no payload is valid and encodes to zero bytes. With a 2000-character text, a
// size equal to encoded_len() shows that no length prefix was put in front of the body.
TEST(EventBodies, PlainEncodingWithoutPrefix) {
  auto empty = encode::encode_payload(proto::SubscribeServerEnvelope{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto big = chat_created(std::string(2000, 'x'));
  auto body = encode::encode_payload(big);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, plain(big));
  EXPECT_EQ(body->size(), big.encoded_len());
  EXPECT_EQ(event_type_from_payload(big), "ChatMessageCreated");
  EXPECT_EQ(event_type_from_payload(ping(1)), "_unknown_event");
  EXPECT_EQ(event_type_from_payload(proto::SubscribeServerEnvelope{}), "_unknown_event");
}

TEST(EventBodies, BrokerEnvelopeRoundTripAndRefusals) {
  proto::EventMetadata metadata;
  // The repeated "a@h" is deliberate: encoding and decoding keep the list as it is, order and
  // duplicates included. Duplicates disappear only further on, when a delivery's audience becomes
  // a set.
  metadata.permitted_user_refs = {"a@h", "b@h", "a@h"};
  auto body = encode::encode_broker_envelope(chat_created("hi"), metadata);
  ASSERT_TRUE(body.has_value());
  auto decoded = encode::decode_broker_envelope(bytes(*body));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(plain(decoded->client_envelope), plain(chat_created("hi")));
  EXPECT_EQ(decoded->permitted_user_refs, (std::vector<std::string>{"a@h", "b@h", "a@h"}));

  // The two halves of a broker envelope are not equally required. Missing metadata reads as an
  // empty user list, while a missing client envelope, tested next, is an error.
  proto::SubscribeBrokerEnvelope no_metadata;
  no_metadata.client_envelope = ping(3);
  proto::Buffer b1;
  ASSERT_TRUE(no_metadata.encode(b1).has_value());
  auto d1 = encode::decode_broker_envelope(bytes(b1));
  ASSERT_TRUE(d1.has_value());
  EXPECT_TRUE(d1->permitted_user_refs.empty());

  proto::SubscribeBrokerEnvelope no_client;
  no_client.metadata = metadata;
  proto::Buffer b2;
  ASSERT_TRUE(no_client.encode(b2).has_value());
  auto d2 = encode::decode_broker_envelope(bytes(b2));
  ASSERT_FALSE(d2.has_value());
  EXPECT_EQ(d2.error().message(), "broker envelope missing client_envelope");
  // The bytes decoded well and only the content was refused, so there is no underlying error to
  // attach as a cause.
  EXPECT_TRUE(d2.error().causes().empty());

  // The second byte announces five bytes of content but only one follows, so decoding runs off the
  // end of the input.
  const std::uint8_t garbage[] = {0x0a, 0x05, 0x01};
  auto d3 = encode::decode_broker_envelope(garbage);
  ASSERT_FALSE(d3.has_value());
  EXPECT_EQ(d3.error().message(), "decode broker envelope");
}

TEST(EventBodies, ReframingReplacesTheBufferOrLeavesItOnFailure) {
  // Twenty bytes is longer than the frames written later. A failed call must leave the size at 20,
  // and a successful one must shrink it to 5, so appending to old content or leaving a tail would
  // show up.
  proto::Buffer out = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  // Both bytes have the varint continuation bit set and nothing follows, so not even the first
  // field tag can be read.
  const std::uint8_t garbage[] = {0xff, 0xff};
  auto bad = encode::process_payload_for_delivery(garbage, false, out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "decode subscribe envelope");
  EXPECT_EQ(out.size(), 20u);

  // The temporary from plain() lives until the end of this full expression, which covers the whole
  // call. The false flag says the body is a bare client envelope, so the returned user list is
  // empty.
  auto good = encode::process_payload_for_delivery(bytes(plain(ping(5))), false, out);
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(good->empty());
  EXPECT_EQ(out, framed(ping(5)));
  // Spelled out by hand so that the check doesn't rest on the encoder alone: 0x04 is the length
  // prefix, and the four bytes after it are the ping with id 5.
  EXPECT_EQ(out, (proto::Buffer{0x04, 0x0A, 0x02, 0x08, 0x05}));

  proto::EventMetadata metadata;
  metadata.permitted_user_refs = {"a@h"};
  auto broker = encode::encode_broker_envelope(ping(7), metadata);
  ASSERT_TRUE(broker.has_value());
  // With the flag set, the same function unwraps the broker envelope: the user list comes back as
  // the result, and `out` receives the framed client envelope alone, without the metadata.
  auto audience = encode::process_payload_for_delivery(bytes(*broker), true, out);
  ASSERT_TRUE(audience.has_value());
  EXPECT_EQ(*audience, std::vector<std::string>{"a@h"});
  EXPECT_EQ(out, framed(ping(7)));
}

TEST(EmptyProducer, PublishesNothingAndLogsEverySuccessLine) {
  // Must exist before the first publish, since the comparison below covers every line logged from
  // here on.
  vostrel_common::log::Capture capture;
  // A default-constructed producer has been given no broker. The calls below still log their
  // success lines, and do so before they return, as the test reads the lines without waiting.
  const ChannelEventsProducer empty;
  // The nil id shows up as "room_id=0" in the two direct message lines.
  const auto id = vostrel_models::uuid7::Uuid7::nil();
  auto chat = chat_created("x");
  empty.produce_channel_event_detached(id, id, chat);
  empty.produce_channel_event_str_detached("C", "H", ping(1));
  empty.produce_community_event_detached("C", chat);
  empty.produce_user_status_event_detached("a@h", chat);
  empty.produce_community_member_event_detached("C", "a@h", chat);
  empty.produce_community_channel_event_detached("C", chat, proto::EventMetadata{});
  empty.produce_direct_message_event_detached(id, chat);
  empty.produce_direct_message_event_with_user_refs_detached(id, chat, "[]");
  // Goes through the same user status path as the call above, but builds its own payload, hence
  // the type UserStatusChange in the last line.
  presence::publish_user_status_change(empty, "a@h", "a", "h", 1);
  const std::string p = "info vostrel_events::producer ";
  // Comparing the whole list checks number and order as well as text: nine calls, nine lines, and
  // nothing else logged.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                p + "channel event published event_type=ChatMessageCreated",
                p + "channel event published event_type=_unknown_event",
                p + "community event published event_type=ChatMessageCreated community_id=C",
                p + "user status event published event_type=ChatMessageCreated user_ref=a@h",
                p + "community member event published event_type=ChatMessageCreated community_id=C user_ref=a@h",
                p + "community channel event published event_type=ChatMessageCreated community_id=C",
                p + "direct message event published event_type=ChatMessageCreated room_id=0",
                p + "direct message event published event_type=ChatMessageCreated room_id=0",
                p + "user status event published event_type=UserStatusChange user_ref=a@h",
            }));
}

// Status 0 is left out of the encoding, so offline is just the user. Status 1 adds the two bytes
// 0x10 0x01 at the end, and the length in the second byte grows from 8 to 10.
TEST(PresencePayload, OfflineStatusEncodesTheUserAlone) {
  auto offline = presence::user_status_change_payload_from_parts("a", "h", 0);
  EXPECT_EQ(plain(offline), (proto::Buffer{0x6a, 0x08, 0x0a, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, 'h'}));
  auto online = presence::user_status_change_payload_from_parts("a", "h", 1);
  EXPECT_EQ(plain(online),
            (proto::Buffer{0x6a, 0x0a, 0x0a, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, 'h', 0x10, 0x01}));
  EXPECT_EQ(event_type_from_payload(online), "UserStatusChange");
}

// One row of the routing table. `error` decides the outcome: when set, the call must fail with
// that message; when null, it must succeed, and empty `keys` then means accepted but delivered to
// nobody. A row that expects keys must list event_type as its first header, because the loop reads
// the type from there.
struct RouteCase {
  const char* name;
  amqp::FieldTable headers;
  std::vector<std::string> keys;  // expected keys in order
  const char* error = nullptr;    // expected failure instead
};

TEST(ProcessDelivery, RoutesEachFamilyToItsKeys) {
  // Some rows carry more than their family uses. The read cursor row has community and channel ids
  // but reaches only "dmu:a@h", and the community scoped row ignores its user_ref. In the room
  // lifecycle row three entries give two keys, as " a" is trimmed to the first user.
  const std::vector<RouteCase> cases = {
      {"chat by channel",
       {text_field("event_type", "ChatMessageCreated"), text_field("community_id", "C"),
        text_field("channel_id", "H")},
       {"C:H"}},
      {"room wins over channel",
       {text_field("event_type", "ChatMessageCreated"), text_field("community_id", "C"),
        text_field("channel_id", "H"), text_field("room_id", "R")},
       {"dm:R"}},
      {"voice by channel",
       {text_field("event_type", "VoiceSessionClosed"), text_field("community_id", "C"),
        text_field("channel_id", "H")},
       {"C:H"}},
      {"direct message",
       {text_field("event_type", "DirectMessageEdited"), text_field("room_id", "R")},
       {"dm:R"}},
      {"channel without channel id",
       {text_field("event_type", "ChatMessageDeleted"), text_field("community_id", "C")},
       {},
       "channel event missing community_id/channel_id headers"},
      {"room lifecycle",
       {text_field("event_type", "DirectMessageRoomCreated"), text_field("room_id", "R"),
        text_field("user_refs", R"([["a","h"],{"username":"b","home_server":"h"},[" a","h"]])")},
       {"dmu:a@h", "dmu:b@h"}},
      {"room lifecycle, nobody",
       {text_field("event_type", "DirectMessageRoomDeleted"), text_field("user_refs", "[]")},
       {}},
      {"room lifecycle without list",
       {text_field("event_type", "DirectMessageRoomDeleted"), text_field("room_id", "R")},
       {},
       "direct message room lifecycle event missing user_refs header"},
      {"room lifecycle, bad list",
       {text_field("event_type", "DirectMessageRoomCreated"), text_field("user_refs", "{}")},
       {},
       "failed to decode user_refs header json"},
      {"user status",
       {text_field("event_type", "UserStatusChange"), text_field("user_ref", "a@h")},
       {"usr:a@h"}},
      {"profile",
       {text_field("event_type", "UserProfileUpdated"), text_field("user_ref", "a@h")},
       {"usr:a@h"}},
      {"user status without user",
       {text_field("event_type", "UserStatusChange")},
       {},
       "user status event missing user_ref header"},
      {"user status, no at",
       {text_field("event_type", "UserStatusChange"), text_field("user_ref", "ah")},
       {},
       "user status event has invalid user_ref header"},
      {"user status, second at",
       {text_field("event_type", "UserStatusChange"), text_field("user_ref", "a@h@x")},
       {},
       "user status event has invalid user_ref header"},
      {"user status, empty side",
       {text_field("event_type", "UserStatusChange"), text_field("user_ref", "@h")},
       {},
       "user status event has invalid user_ref header"},
      {"read cursor",
       {text_field("event_type", "ChannelReadCursorUpdated"), text_field("user_ref", "a@h"),
        text_field("community_id", "C"), text_field("channel_id", "H")},
       {"dmu:a@h"}},
      {"read cursor without user",
       {text_field("event_type", "DirectMessageReadCursorUpdated")},
       {},
       "read cursor event missing user_ref header"},
      {"read cursor, bad user",
       {text_field("event_type", "DirectMessageReadCursorUpdated"), text_field("user_ref", "x")},
       {},
       "read cursor event has invalid user_ref header"},
      {"community member",
       {text_field("event_type", "CommunityUpdated"), text_field("community_id", "C"),
        text_field("user_ref", "a@h")},
       {"usr:a@h", "com:C"}},
      {"recruitment",
       {text_field("event_type", "CommunityJoinRequestDeleted"), text_field("community_id", "C"),
        text_field("user_ref", "a@h")},
       {"usr:a@h", "com:C"}},
      {"community member without user",
       {text_field("event_type", "CommunityUpdated"), text_field("community_id", "C")},
       {},
       "community member/recruitment event missing community_id/user_ref headers"},
      {"community member, bad user",
       {text_field("event_type", "CommunityMemberAdded"), text_field("community_id", "C"),
        text_field("user_ref", "a")},
       {},
       "community member/recruitment event has invalid user_ref header"},
      {"community scoped",
       {text_field("event_type", "CommunityRoleAdded"), text_field("community_id", "C"),
        text_field("user_ref", "a@h")},
       {"com:C"}},
      {"community scoped without community",
       {text_field("event_type", "CommunityMemberRolesUpdated")},
       {},
       "community scoped lifecycle event missing community_id header"},
      {"no event type",
       {text_field("community_id", "C"), text_field("channel_id", "H")},
       {},
       "amqp message missing event_type header"},
      {"unknown event type",
       {text_field("event_type", "_unknown_event"), text_field("community_id", "C"),
        text_field("channel_id", "H")},
       {}},
  };
  // The same ping serves every row, so the keys can only come from the headers: a row headed
  // ChatMessageCreated is routed as chat although its body is a ping.
  auto body = plain(ping(1));
  for (const RouteCase& c : cases) {
    // A fresh sink for each row keeps deliveries of earlier rows out of the key list.
    RecordingSink sink;
    proto::Buffer buffer;
    auto r = process_delivery(sink, buffer, bytes(body), &c.headers);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      // A refused message must not have reached the sink in part, for instance under the first of
      // two keys.
      EXPECT_TRUE(sink.got().empty()) << c.name;
      continue;
    }
    // A failed ASSERT leaves the whole test, so the rows after it are not run; the row name in the
    // message tells where it stopped.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().report();
    std::vector<std::string> keys;
    for (const auto& d : sink.got()) {
      keys.push_back(d.key);
      // Where a row has two keys, such as "usr:a@h" and "com:C", each delivery must carry the
      // complete frame.
      EXPECT_EQ(d.frame, framed(ping(1))) << c.name;
      // No row sends a broker_envelope header, so no delivery may be limited to an audience.
      EXPECT_FALSE(d.audience.has_value()) << c.name;
      EXPECT_EQ(event_type::name(d.type), c.headers.front().value.text) << c.name;
    }
    // Order counts here: for community members the user key comes before the community key.
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

// One sink serves all three calls, so the single emptiness check at the end covers the missing
// headers, the unknown name and the unreadable body together.
TEST(ProcessDelivery, SkipsAndFailuresAreLoggedOrReturned) {
  auto body = plain(ping(1));
  RecordingSink sink;
  proto::Buffer buffer;

  auto no_headers = process_delivery(sink, buffer, bytes(body), nullptr);
  ASSERT_FALSE(no_headers.has_value());
  EXPECT_EQ(no_headers.error().message(), "amqp message received without headers");

  {
    vostrel_common::log::Capture capture;
    // An event name that isn't known is not an error for the caller: the call succeeds, logs one
    // line with the name and delivers nothing.
    amqp::FieldTable unknown{text_field("event_type", "NoSuchEvent")};
    EXPECT_TRUE(process_delivery(sink, buffer, bytes(body), &unknown).has_value());
    EXPECT_EQ(capture.matching("event_type header not a valid SubscribeEventType event_type=NoSuchEvent").size(),
              1u);
  }
  // The body is re-framed before the name is judged.
  const std::uint8_t garbage[] = {0xff};
  // With a readable body this type is accepted and delivered to nobody, as the last routing row
  // shows. The failure below can therefore only come from decoding the body.
  amqp::FieldTable unknown{text_field("event_type", "_unknown_event")};
  auto undecodable = process_delivery(sink, buffer, garbage, &unknown);
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().message(), "decode subscribe envelope");
  EXPECT_TRUE(sink.got().empty());
}

TEST(ProcessDelivery, BrokerEnvelopesGoToTheirAudienceOnly) {
  // The "true" header makes process_delivery read the body as a broker envelope; without it the
  // same bytes would be taken for a bare client envelope.
  amqp::FieldTable table{text_field("event_type", "CommunityChannelAdded"), text_field("community_id", "C"),
                         text_field("broker_envelope", "true")};
  RecordingSink sink;
  proto::Buffer buffer;
  {
    vostrel_common::log::Capture capture;
    // An empty user list means nobody, not everybody: the message counts as handled, one line is
    // logged, and the sink stays untouched.
    auto empty = encode::encode_broker_envelope(ping(2), proto::EventMetadata{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(process_delivery(sink, buffer, bytes(*empty), &table).has_value());
    EXPECT_TRUE(sink.got().empty());
    EXPECT_EQ(capture
                  .matching("broker envelope with empty permitted_user_refs; skipping "
                            "event_type=CommunityChannelAdded")
                  .size(),
              1u);
  }
  proto::EventMetadata metadata;
  // Three entries with one repeated become the two-member set {"a@h", "b@h"}. There is still a
  // single delivery under "com:C" that carries the set, not one delivery for each user.
  metadata.permitted_user_refs = {"b@h", "a@h", "b@h"};
  auto body = encode::encode_broker_envelope(ping(2), metadata);
  ASSERT_TRUE(body.has_value());
  ASSERT_TRUE(process_delivery(sink, buffer, bytes(*body), &table).has_value());
  auto got = sink.got();
  // An ASSERT, because the checks below index the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, "com:C");
  EXPECT_EQ(got[0].audience, (std::set<std::string>{"a@h", "b@h"}));
  // Clients get the framed client envelope only; the list of permitted users is not part of the
  // bytes sent on.
  EXPECT_EQ(got[0].frame, framed(ping(2)));
}
