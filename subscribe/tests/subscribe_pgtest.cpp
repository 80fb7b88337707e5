// Subscription requests against PostgreSQL: every refusal reason, the top-level reason rule, the
// keys of accepted requests, and a database that cannot be reached.

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "common/uuid.hpp"
#include "db/from_config.hpp"
#include "db/tests/pg_fixture.hpp"
#include "subscribe/handlers/subscribe.hpp"

namespace proto = vostrel_models::proto;
using namespace vostrel_subscribe;
using vostrel_db::testing::run;
using vostrel_db::testing::sql;
using vostrel_models::uuid7::Uuid7;
using Type = vostrel_events::SubscribeEventType;

namespace {

const std::string kMe = "me@sv.test";

std::string hyphenated(const Uuid7& id) { return vostrel_common::Uuid{id.bytes()}.to_hyphenated(); }

struct World {
  Uuid7 c = Uuid7::generate(), d = Uuid7::generate();  // me: member of c only
  Uuid7 c_pub = Uuid7::generate(), c_priv = Uuid7::generate(), d_pub = Uuid7::generate(), d_priv = Uuid7::generate();
  Uuid7 my_room = Uuid7::generate(), their_room = Uuid7::generate();

  World() {
    sql("INSERT INTO users (username, home_server, date_created) VALUES ('me', 'sv.test', NOW()), "
        "('other', 'sv.test', NOW())");
    for (const auto& id : {c, d}) {
      sql("INSERT INTO communities (id, name, is_private, owner_ref, home_server) VALUES ('" + hyphenated(id) + "', '" +
          id.to_base62() + "', false, 'other@sv.test', 'sv.test')");
    }
    sql("INSERT INTO community_members (community_id, user_ref, date_joined) VALUES ('" + hyphenated(c) +
        "', 'me@sv.test', NOW())");
    auto channel = [](const Uuid7& community, const Uuid7& id, bool pub) {
      sql("INSERT INTO channels (id, community_id, name, capabilities, is_public) VALUES ('" + hyphenated(id) + "', '" +
          hyphenated(community) + "', '" + id.to_base62() + "', '[]', " + (pub ? "true" : "false") + ")");
    };
    channel(c, c_pub, true);
    channel(c, c_priv, false);
    channel(d, d_pub, true);
    channel(d, d_priv, false);
    // A role in d, without membership: channel view on every channel of d, recruitment view on d.
    sql("INSERT INTO community_roles (community_id, id, name, date_created, permissions) VALUES ('" + hyphenated(d) +
        "', gen_random_uuid(), 'viewer', NOW(), '[{\"entity\":\"channel\",\"action\":\"view\",\"instance\":\"" +
        d.to_base62() + "/*\"},{\"entity\":\"communityRecruitment\",\"action\":\"view\",\"instance\":\"" +
        d.to_base62() + "\"}]')");
    sql("INSERT INTO user_community_roles (user_ref, community_id, role_id) SELECT 'me@sv.test', community_id, id "
        "FROM community_roles WHERE community_id = '" + hyphenated(d) + "'");
    for (const auto& room : {my_room, their_room}) {
      sql("INSERT INTO direct_message_rooms (id, name, owner_ref) VALUES ('" + hyphenated(room) +
          "', 'r', 'other@sv.test')");
    }
    sql("INSERT INTO direct_message_room_members (room_id, user_ref, date_joined) VALUES ('" + hyphenated(my_room) +
        "', 'me@sv.test', NOW())");
  }
};

World& world() {
  static World w;
  return w;
}

// Entries view their texts: the texts live here for the whole test.
class Entries {
 public:
  Entries& add(std::string type, std::optional<std::vector<std::pair<std::string, std::string>>> filters) {
    proto::EventSubscription e;
    e.event_type = keep(std::move(type));
    if (filters) {
      proto::SubscriptionFilters f;
      for (auto& [name, value] : *filters) {
        std::string_view v = keep(std::move(value));
        if (name == "community") f.community_id = v;
        if (name == "channel") f.channel_id = v;
        if (name == "room") f.room_id = v;
        if (name == "user") f.user_ref = v;
      }
      e.filters = f;
    }
    request.subscriptions.push_back(e);
    return *this;
  }
  proto::SubscribeEventsRequest request;

 private:
  std::string_view keep(std::string text) { return texts_.emplace_back(std::move(text)); }
  std::deque<std::string> texts_;
};

using Filters = std::vector<std::pair<std::string, std::string>>;

ConnectionState authenticated(const std::string& user = kMe) {
  ConnectionState state;
  state.authenticated = true;
  state.user_ref_text = user;
  return state;
}

struct Outcome {
  bool success = false;
  std::string reason;
  std::vector<std::string> entry_reasons;
  std::vector<SubscriptionKey> keys;
};

Outcome handle(const proto::SubscribeEventsRequest& request, ConnectionState state,
               vostrel_db::PoolPtr pool = vostrel_db::testing::pool()) {
  auto effects = run(handle_subscribe_events_request(request, pool, "conn-1", state));
  Outcome out;
  for (auto& effect : effects) {
    if (auto* set = std::get_if<ConnectionEffect::SetSubscriptions>(&effect.value)) out.keys = set->keys;
    auto* send = std::get_if<ConnectionEffect::Send>(&effect.value);
    if (!send) continue;
    if (auto* ok = std::get_if<proto::SubscribeEventsSuccess>(&send->envelope.payload)) {
      out.success = true;
      EXPECT_EQ(ok->connection_id, "conn-1");
    }
    if (auto* failed = std::get_if<proto::SubscribeEventsFailed>(&send->envelope.payload)) {
      out.reason = failed->reason;
      EXPECT_EQ(failed->connection_id, "conn-1");
      for (const auto& f : failed->failed_subscriptions) out.entry_reasons.push_back(f.reason);
    }
  }
  EXPECT_EQ(effects.size(), out.success ? 2u : 1u);
  return out;
}

TEST(SubscribeRequests, EachRefusalReason) {
  auto& w = world();
  const std::string c = w.c.to_base62(), d = w.d.to_base62();
  struct Case {
    std::string type;
    std::optional<Filters> filters;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"Nope", Filters{}, "forbidden: invalid_event_type"},
      {"userStatusChange", Filters{}, "forbidden: invalid_event_type"},
      {"UserStatusChange", std::nullopt, "forbidden: missing_filters"},
      {"ChatMessageCreated", Filters{{"community", c}, {"channel", "x"}, {"room", "r"}}, "forbidden: invalid_filters"},
      {"ChatMessageCreated", Filters{{"channel", "x"}}, "forbidden: missing_community_id"},
      {"ChatMessageCreated", Filters{{"community", c}}, "forbidden: missing_channel_id"},
      {"ChatMessageCreated", Filters{{"community", ""}, {"channel", "x"}}, "forbidden: empty_community_or_channel_id"},
      {"DirectMessageCreated", Filters{{"room", "  "}}, "forbidden: missing_room_id"},
      {"DirectMessageCreated", Filters{{"room", "r!"}}, "forbidden: invalid_room_id"},
      {"DirectMessageCreated", Filters{{"room", "r"}, {"community", c}}, "forbidden: invalid_filters"},
      {"UserStatusChange", Filters{}, "forbidden: missing_user_ref"},
      {"UserStatusChange", Filters{{"user", "noat"}}, "forbidden: invalid_user_ref"},
      {"UserStatusChange", Filters{{"user", "a@b"}, {"room", "r"}}, "forbidden: invalid_filters"},
      {"ChannelReadCursorUpdated", Filters{{"community", c}}, "forbidden: invalid_filters"},
      {"CommunityMemberAdded", Filters{{"user", "other@sv.test"}}, "forbidden: invalid_user_ref"},
      {"CommunityCreated", Filters{{"user", kMe}, {"community", c}}, "forbidden: invalid_filters"},
      {"CommunityCreated", Filters{}, "forbidden: invalid_filters"},
      {"CommunityRoleAdded", Filters{{"user", kMe}}, "forbidden: invalid_filters"},
      {"CommunityRoleAdded", Filters{}, "forbidden: missing_community_id"},
      // Validation.
      {"ChatMessageCreated", Filters{{"community", "   "}, {"channel", w.c_pub.to_base62()}},
       "forbidden: invalid_community_id"},
      {"ChatMessageCreated", Filters{{"community", c}, {"channel", "no-id"}}, "forbidden: invalid_channel_id"},
      {"ChatMessageCreated", Filters{{"community", c}, {"channel", Uuid7::generate().to_base62()}},
       "forbidden: channel_not_found"},
      {"ChatMessageCreated", Filters{{"community", c}, {"channel", w.c_priv.to_base62()}},
       "forbidden: missing_channel_view_permission"},  // member, private, no grant
      {"ChatMessageCreated", Filters{{"community", d}, {"channel", w.d_pub.to_base62()}},
       "forbidden: missing_channel_view_permission"},  // grant, public, not a member
      {"DirectMessageCreated", Filters{{"room", Uuid7::generate().to_base62()}}, "forbidden: room_not_found"},
      {"DirectMessageCreated", Filters{{"room", w.their_room.to_base62()}}, "forbidden: not_room_member"},
      {"CommunityUpdated", Filters{{"community", d}}, "forbidden: not_community_member"},
      {"CommunityChannelAdded", Filters{{"community", d}}, "forbidden: not_community_member"},
      {"CommunityUpdated", Filters{{"community", "no-id"}}, "forbidden: invalid_community_id"},
      {"CommunityJoinRequestCreated", Filters{{"community", c}}, "forbidden: missing_community_recruitment_view_permission"},
  };
  for (const auto& k : cases) {
    Entries e;
    e.add(k.type, k.filters);
    auto out = handle(e.request, authenticated());
    EXPECT_FALSE(out.success) << k.type;
    EXPECT_EQ(out.reason, k.reason) << k.type;
    EXPECT_EQ(out.entry_reasons, std::vector<std::string>{k.reason}) << k.type;
  }
}

TEST(SubscribeRequests, WholeRequestRefusals) {
  Entries e;
  e.add("UserStatusChange", Filters{{"user", "a@b"}});
  ConnectionState anonymous;
  EXPECT_EQ(handle(e.request, anonymous).reason, "forbidden: not_authenticated");
  ConnectionState no_user;
  no_user.authenticated = true;
  EXPECT_EQ(handle(e.request, no_user).reason, "forbidden: missing_resolved_permissions");
  EXPECT_EQ(handle(e.request, authenticated("noat")).reason, "forbidden: invalid_user_ref");
  // The database cannot be reached: the permission resolution fails.
  auto unreachable = vostrel_db::create_pool("postgres://vostrel@127.0.0.1:1/none");
  ASSERT_TRUE(unreachable);
  auto out = handle(e.request, authenticated(), *unreachable);
  EXPECT_EQ(out.reason, "forbidden: service_error");
  EXPECT_TRUE(out.entry_reasons.empty());
}

TEST(SubscribeRequests, TopLevelReasonAndParsingBeforeValidation) {
  auto& w = world();
  // One bad type beside a valid entry: only the bad one is named, nothing is validated.
  Entries one;
  one.add("Nope", Filters{}).add("UserStatusChange", Filters{{"user", "a@b"}});
  auto out = handle(one.request, authenticated());
  EXPECT_EQ(out.reason, "forbidden: invalid_event_type");
  EXPECT_EQ(out.entry_reasons.size(), 1u);
  // Two reasons: "subscription_denied", each entry with its own.
  Entries two;
  two.add("Nope", Filters{}).add("UserStatusChange", std::nullopt);
  out = handle(two.request, authenticated());
  EXPECT_EQ(out.reason, "forbidden: subscription_denied");
  EXPECT_EQ(out.entry_reasons, (std::vector<std::string>{"forbidden: invalid_event_type", "forbidden: missing_filters"}));
  // Validation failures of two kinds, all listed; a duplicate counts once.
  Entries three;
  three.add("CommunityUpdated", Filters{{"community", w.d.to_base62()}})
      .add("CommunityUpdated", Filters{{"community", " " + w.d.to_base62() + " "}})
      .add("DirectMessageCreated", Filters{{"room", w.their_room.to_base62()}});
  out = handle(three.request, authenticated());
  EXPECT_EQ(out.reason, "forbidden: subscription_denied");
  EXPECT_EQ(std::multiset<std::string>(out.entry_reasons.begin(), out.entry_reasons.end()),
            (std::multiset<std::string>{"forbidden: not_community_member", "forbidden: not_room_member"}));
}

TEST(SubscribeRequests, AcceptedRequestsInstallCanonicalKeys) {
  auto& w = world();
  Entries e;
  e.add("ChatMessageCreated", Filters{{"community", hyphenated(w.c)}, {"channel", hyphenated(w.c_pub)}})
      .add("ChatMessageCreated", Filters{{"community", w.c.to_base62()}, {"channel", w.c_pub.to_base62()}})
      .add("ChatMessageEdited", Filters{{"community", w.d.to_base62()}, {"channel", w.d_priv.to_base62()}})
      .add("UserProfileUpdated", Filters{{"user", "  other@sv.test  "}})
      .add("CommunityMemberAdded", Filters{{"user", kMe}})
      .add("CommunityMemberAdded", Filters{{"community", hyphenated(w.c)}})
      .add("CommunityJoinRequestCreated", Filters{{"community", w.d.to_base62()}})
      .add("DirectMessageCreated", Filters{{"room", hyphenated(w.my_room)}})
      .add("ChannelReadCursorUpdated", Filters{});
  auto out = handle(e.request, authenticated());
  ASSERT_TRUE(out.success) << out.reason;
  const std::vector<SubscriptionKey> expected = {
      {w.c.to_base62() + ":" + w.c_pub.to_base62(), Type::ChatMessageCreated},
      {w.d.to_base62() + ":" + w.d_priv.to_base62(), Type::ChatMessageEdited},
      {"usr:other@sv.test", Type::UserProfileUpdated},
      {"usr:" + kMe, Type::CommunityMemberAdded},
      {"com:" + w.c.to_base62(), Type::CommunityMemberAdded},
      {"com:" + w.d.to_base62(), Type::CommunityJoinRequestCreated},
      {"dm:" + w.my_room.to_base62(), Type::DirectMessageCreated},
      {"dmu:" + kMe, Type::ChannelReadCursorUpdated},
  };
  EXPECT_EQ(out.keys, expected);
  // An empty list succeeds and installs nothing.
  Entries none;
  out = handle(none.request, authenticated());
  EXPECT_TRUE(out.success);
  EXPECT_TRUE(out.keys.empty());
}

TEST(SubscribeRequests, KeysOfTheWrongFormAreRefusedByValidation) {
  auto pool = vostrel_db::testing::pool();
  struct Case {
    SubscriptionKey key;
    std::string reason;
  };
  const Case cases[] = {
      {{"nocolon", Type::ChatMessageCreated}, "forbidden: invalid_subscription"},
      {{"dmu:other@sv.test", Type::DirectMessageRoomCreated}, "forbidden: invalid_subscription"},
      {{"dm:", Type::DirectMessageCreated}, "forbidden: invalid_subscription"},
      {{"dm:!!", Type::DirectMessageCreated}, "forbidden: invalid_room_id"},
      {{"usr:", Type::UserStatusChange}, "forbidden: invalid_subscription"},
      {{"com:", Type::CommunityUpdated}, "forbidden: invalid_subscription"},
      {{"usr:" + kMe, Type::CommunityChannelAdded}, "forbidden: invalid_subscription"},
  };
  for (const auto& c : cases) {
    auto reason = run(validate_subscription_key(c.key, kMe, pool, {}, "conn-1"));
    EXPECT_EQ(reason.value_or("accepted"), c.reason) << c.key.filter_key;
  }
}

}  // namespace
