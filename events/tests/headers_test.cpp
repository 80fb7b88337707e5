// Header builders, the header reader, the user_refs reader and the filter keys.

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "events/filter.hpp"
#include "events/headers.hpp"

using namespace vostrel_events;
using amqp::FieldValue;

namespace {

amqp::Field text(std::string name, std::string value) {
  return {std::move(name), FieldValue::long_string(std::move(value))};
}

}  // namespace

// Whole tables are compared, so an extra header, another order or another string kind fails the
// test. event_type comes first in each of them.
TEST(HeaderBuilders, WriteExactlyTheirHeadersAsLongStrings) {
  EXPECT_EQ(headers::build_channel_headers("C", "H", "ChatMessageCreated"),
            (amqp::FieldTable{text("event_type", "ChatMessageCreated"), text("community_id", "C"),
                              text("channel_id", "H")}));
  EXPECT_EQ(headers::build_community_headers("C", "CommunityRoleAdded"),
            (amqp::FieldTable{text("event_type", "CommunityRoleAdded"), text("community_id", "C")}));
  EXPECT_EQ(headers::build_user_status_headers("a@b", "UserStatusChange"),
            (amqp::FieldTable{text("event_type", "UserStatusChange"), text("user_ref", "a@b")}));
  // With nullopt the user_refs header is left out altogether, whereas "[]" in the next case is
  // written as it is. The difference matters on delivery: an empty list reaches nobody, but a
  // missing one is an error for room lifecycle events.
  EXPECT_EQ(headers::build_direct_message_headers("R", "DirectMessageCreated", std::nullopt),
            (amqp::FieldTable{text("event_type", "DirectMessageCreated"), text("room_id", "R")}));
  EXPECT_EQ(headers::build_direct_message_headers("R", "DirectMessageRoomCreated", "[]"),
            (amqp::FieldTable{text("event_type", "DirectMessageRoomCreated"), text("room_id", "R"),
                              text("user_refs", "[]")}));
  EXPECT_EQ(headers::build_community_member_headers("C", "a@b", "CommunityMemberAdded"),
            (amqp::FieldTable{text("event_type", "CommunityMemberAdded"), text("community_id", "C"),
                              text("user_ref", "a@b")}));
}

TEST(ParseAmqpHeaders, ReadsKnownNamesAndIgnoresOthers) {
  // "Event_Type" follows the real header on purpose: if names were matched without regard to case,
  // its "X" could replace "ChatMessageCreated".
  amqp::FieldTable table{text("event_type", "ChatMessageCreated"),
                         text("community_id", "C"),
                         text("channel_id", "H"),
                         text("room_id", "R"),
                         text("user_refs", "[]"),
                         text("user_ref", "a@b"),
                         text("broker_envelope", "true"),
                         text("Event_Type", "X"),
                         text("other", "y")};
  auto h = headers::parse_amqp_headers(table);
  EXPECT_EQ(h.event_type, "ChatMessageCreated");
  EXPECT_EQ(h.community_id, "C");
  EXPECT_EQ(h.channel_id, "H");
  EXPECT_EQ(h.room_id, "R");
  EXPECT_EQ(h.user_refs, "[]");
  EXPECT_EQ(h.user_ref, "a@b");
  EXPECT_TRUE(h.broker_envelope);

  // The builders write long strings, but the reader takes short strings as well.
  amqp::Field short_string{"event_type", {.kind = amqp::FieldKind::ShortString, .text = "UserStatusChange"}};
  EXPECT_EQ(headers::parse_amqp_headers({short_string}).event_type, "UserStatusChange");
  EXPECT_TRUE(headers::parse_amqp_headers({text("event_type", "")}).event_type.empty());
}

// The value is compared as it stands, with no trimming, case folding or other spellings of truth.
// Anything else leaves the flag false, and the body is then read as a bare client envelope.
TEST(ParseAmqpHeaders, BrokerEnvelopeIsTrueOnlyForExactlyTrue) {
  for (std::string_view v : {"True", "TRUE", " true", "true ", "1", "", "yes"}) {
    EXPECT_FALSE(headers::parse_amqp_headers({text("broker_envelope", std::string(v))}).broker_envelope) << v;
  }
}

TEST(ParseAmqpHeaders, NonTextValuesAreLoggedByNameAndSkipped) {
  vostrel_common::log::Capture capture;
  // Four of the five values must be refused: an integer, an unsupported kind, a boolean, and a
  // long string whose bytes 0xff 0xfe can't occur in UTF-8. "weird" and "flag" are not names the
  // reader knows, yet they are logged too.
  amqp::FieldTable table{
      text("event_type", "UserStatusChange"),
      {"user_ref", FieldValue::int64(5)},
      {"weird", {.kind = amqp::FieldKind::Other, .type_code = 'A'}},
      {"flag", FieldValue::boolean(true)},
      text("room_id", std::string("\xff\xfe", 2)),
  };
  auto h = headers::parse_amqp_headers(table);
  EXPECT_EQ(h.event_type, "UserStatusChange");
  // A skipped header leaves its field empty, and one bad value doesn't stop the others from being
  // read.
  EXPECT_TRUE(h.user_ref.empty());
  EXPECT_TRUE(h.room_id.empty());
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> names;
  for (const auto& l : lines) {
    EXPECT_NE(l.find("warning vostrel_events::headers amqp header has unsupported value type header="),
              std::string::npos)
        << l;
    // Keeps everything from "header=" to the end of the line, so the comparison below also fails
    // if a value were printed after the name.
    names.push_back(l.substr(l.find("header=")));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"header=user_ref", "header=weird", "header=flag", "header=room_id"}));
}

TEST(ParseUserRefsHeader, AcceptsBothElementFormsTrimsAndDeduplicates) {
  using U = vostrel_models::identity::UserRef;
  struct Case {
    std::string_view json;
    std::vector<U> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"[]", {}},
           {"  [ ]  ", {}},
           {R"([{"home_server":"h","username":"a"}])", {U{"a", "h"}}},
           {R"([{"username":"a","home_server":"h","extra":{"x":[1,{"y":null}]},"n":3}])", {U{"a", "h"}}},
           {R"([["a","h"],{"username":"b","home_server":"h"}])", {U{"a", "h"}, U{"b", "h"}}},
           {R"([{"username":" a\t","home_server":"h\u00a0"},["a","h"],["c","h"],["a ","h"]])",
            {U{"a", "h"}, U{"c", "h"}}},
           {R"([["\u00e9\u3000","h\u2028"]])", {U{"\xc3\xa9", "h"}}},
       }) {
    auto parsed = headers::parse_user_refs_header(c.json);
    ASSERT_TRUE(parsed.has_value()) << c.json << ": " << parsed.error().report();
    EXPECT_EQ(*parsed, c.expected) << c.json;
  }
}

TEST(ParseUserRefsHeader, RefusesOtherShapes) {
  // Covers wrong outer types, text after the list, missing, repeated or non-string members, and
  // pairs that don't have exactly two strings. All share one message, with the detail in a single
  // cause.
  for (std::string_view json :
       {R"({"username":"a","home_server":"h"})", "null", "[] x", "[][]", "", R"([{"username":"a"}])",
        R"([{"username":"a","username":"b","home_server":"h"}])", R"([{"username":1,"home_server":"h"}])",
        R"([{"username":null,"home_server":"h"}])", R"([{"username":["a"],"home_server":"h"}])", R"([["a"]])",
        R"([["a","h","x"]])", R"([["a",1]])", R"(["a@h"])", R"([[["a","h"]]])"}) {
    auto parsed = headers::parse_user_refs_header(json);
    ASSERT_FALSE(parsed.has_value()) << json;
    EXPECT_EQ(parsed.error().message(), "failed to decode user_refs header json") << json;
    EXPECT_EQ(parsed.error().causes().size(), 1u);
  }
  // These are well-formed but name an empty user or server, if need be only after trimming, and
  // get a message of their own. The last one shows that a single bad entry refuses the whole list.
  for (std::string_view json :
       {R"([["  ","h"]])", R"([{"username":"a","home_server":""}])", R"([["a","h"],["","h"]])"}) {
    auto parsed = headers::parse_user_refs_header(json);
    ASSERT_FALSE(parsed.has_value()) << json;
    EXPECT_EQ(parsed.error().message(), "user_refs header contains empty user identity") << json;
  }
}

// The key functions neither trim, fold case nor check for empty parts, so " A@h " and "a@h" give
// different keys and two empty ids give ":". The prefixes keep one user's "dmu:" and "usr:" keys
// apart.
TEST(FilterKeys, JoinTheirPartsUnchanged) {
  EXPECT_EQ(filter::subscription_filter_key("C", "H"), "C:H");
  EXPECT_EQ(filter::subscription_filter_key("", ""), ":");
  EXPECT_EQ(filter::dm_subscription_filter_key("R"), "dm:R");
  EXPECT_EQ(filter::dm_user_subscription_filter_key("a@h"), "dmu:a@h");
  EXPECT_EQ(filter::community_subscription_filter_key("C"), "com:C");
  EXPECT_EQ(filter::user_status_subscription_filter_key(" A@h "), "usr: A@h ");
}
