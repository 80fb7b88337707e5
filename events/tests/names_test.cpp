// Event-type names, payload tags and the exchange of each payload tag.

#include <gtest/gtest.h>

#include "events/event_type.hpp"
#include "events/exchange.hpp"

using namespace vostrel_events;

TEST(EventTypeNames, EveryValueRoundTripsThroughItsName) {
  for (std::size_t i = 0; i < kSubscribeEventTypeCount; ++i) {
    auto type = static_cast<SubscribeEventType>(i);
    auto parsed = event_type::from_str(event_type::name(type));
    ASSERT_TRUE(parsed.has_value()) << event_type::name(type);
    EXPECT_EQ(*parsed, type);
  }
  EXPECT_EQ(fmt::format("{}", SubscribeEventType::ChannelLeave), "ChannelLeave");
}

TEST(EventTypeNames, FromStrRefusesAnythingButAnExactName) {
  for (std::string_view text :
       {"_unknown_event", "", "CHATMESSAGECREATED", "chatMessageCreated", " ChatMessageCreated",
        "ChatMessageCreated ", "Ping", "SubscribeHangup", "SubscribeEventsSuccess", "ChatMessageCreatedX"}) {
    EXPECT_FALSE(event_type::from_str(text).has_value()) << '"' << text << '"';
  }
  EXPECT_EQ(event_type::from_str("ChannelJoin"), SubscribeEventType::ChannelJoin);
}

TEST(EventTypeNames, PayloadTagsGiveTheirMessageNamesOrUnknown) {
  struct Case {
    std::uint32_t tag;
    std::string_view name;
  };
  for (Case c : {Case{0, "_unknown_event"},
                 {1, "_unknown_event"},
                 {2, "_unknown_event"},
                 {3, "ChatMessageCreated"},
                 {6, "_unknown_event"},
                 {7, "_unknown_event"},
                 {16, "VoiceSessionCreated"},
                 {18, "VoiceSessionParticipantJoin"},
                 {24, "VideoSessionParticipantLeave"},
                 {25, "VideoSessionParticipantChanged"},
                 {30, "_unknown_event"},
                 {31, "UserProfileUpdated"},
                 {49, "CommunityCreated"},
                 {51, "CommunityDeleted"},
                 {52, "_unknown_event"}}) {
    EXPECT_EQ(event_type::name_for_payload_tag(c.tag), c.name) << c.tag;
  }
  // Every event payload's name parses back; the 46 event tags cover all types but the two
  // channel join/leave types, which no payload carries.
  std::size_t events = 0;
  for (std::uint32_t tag = 0; tag < 60; ++tag) {
    auto name = event_type::name_for_payload_tag(tag);
    if (name == kUnknownEventName) continue;
    ++events;
    EXPECT_TRUE(event_type::from_str(name).has_value()) << name;
  }
  EXPECT_EQ(events, kSubscribeEventTypeCount - 2);
}

TEST(ExchangeNames, ChannelScopedPayloadsPickTheirExchangeByTag) {
  struct Case {
    std::uint32_t tag;
    std::string_view exchange;
  };
  for (Case c : {Case{0, "vostrel.events.chat"},
                 {1, "vostrel.events.chat"},
                 {2, "vostrel.events.chat"},
                 {5, "vostrel.events.chat"},
                 {7, "vostrel.events.chat"},
                 {8, "vostrel.events.direct_message"},
                 {12, "vostrel.events.direct_message"},
                 {13, "vostrel.events.presence"},
                 {15, "vostrel.events.presence"},
                 {16, "vostrel.events.voice"},
                 {20, "vostrel.events.voice"},
                 {21, "vostrel.events.video"},
                 {29, "vostrel.events.video"},
                 {30, "vostrel.events.chat"},
                 {31, "vostrel.events.presence"},
                 {32, "vostrel.events.community"},
                 {36, "vostrel.events.community"},
                 {51, "vostrel.events.community"}}) {
    EXPECT_EQ(exchange::name(exchange::for_payload_tag(c.tag)), c.exchange) << c.tag;
  }
  EXPECT_EQ(exchange::subscribe_queue_name(""), "subscribe:");
  EXPECT_EQ(exchange::subscribe_queue_name("host-1:a"), "subscribe:host-1:a");
}
