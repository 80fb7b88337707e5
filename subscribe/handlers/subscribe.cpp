/*
 * Decides which event subscriptions a user may hold and answers a subscribe request. Entries first
 * go through parse_subscription_entry, which checks their form without the database and builds a
 * key; the distinct keys then go through validate_subscription_key, which checks access. Both
 * choose their rules by family_of, so the family of an event type settles which filters it takes
 * and how its key is checked. A request is all or nothing: one failed entry leaves the installed
 * subscriptions as they were. The handler stores fresh permissions in the state itself, but
 * returns the new keys as an effect.
 */
#include "subscribe/handlers/subscribe.hpp"

#include <algorithm>
#include <unordered_set>

#include "auth/rbac.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "db/channel.hpp"
#include "db/community_member.hpp"
#include "db/direct_message.hpp"
#include "events/filter.hpp"
#include "subscribe/handlers/authenticate.hpp"

namespace vostrel_subscribe {

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace filter = vostrel_events::filter;
using vostrel_auth::rbac::parse_uuid_id_wire;
using vostrel_models::auth::Permission;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::identity::UserRef;
using vostrel_models::uuid7::Uuid7;
using Type = SubscribeEventType;

namespace {

constexpr std::string_view kSubscribeTarget = "vostrel_subscribe::handlers::subscribe";

// Set, and not empty once Unicode white space is trimmed: the trimmed value.
std::optional<std::string_view> given(const std::optional<std::string_view>& filter) {
  if (!filter) return std::nullopt;
  auto trimmed = vostrel_common::utf8::trim(*filter);
  if (trimmed.empty()) return std::nullopt;
  // A view, not a copy: it is valid only as long as the request's text.
  return trimmed;
}

// The base62 form of an id that parses, else the text as it stands.
std::string canonical_id(std::string_view text) {
  // Different accepted spellings of one id must give the same key, or repeated entries would not
  // be recognised. Text that does not parse is let through here and refused by
  // validate_subscription_key, which parses the ids again.
  if (auto id = parse_uuid_id_wire(text)) return id->to_base62();
  return std::string(text);
}

ParsedEntry fail(const proto::EventSubscription& entry, std::string_view reason) {
  return failed_entry(entry, std::string(reason));
}

// Keeps the entry beside its key, so that a refusal after the access check can still name what the
// client asked for.
ParsedEntry accept(const proto::EventSubscription& entry, std::string key, Type type) {
  return ParsedSubscription{SubscriptionKey{std::move(key), type}, entry};
}

// "com:" + id after the prefix, or nothing when the key has no such form.
std::optional<std::string_view> community_key_id(std::string_view key) {
  // A bare "com:" is 4 characters long and holds no id, so it gives nothing; "com:abc" gives
  // "abc".
  if (!key.starts_with("com:") || key.size() == 4) return std::nullopt;
  return key.substr(4);
}

// Gives nothing for a member, otherwise the reason for the refusal. A failed lookup is logged and
// refused as a service error, so a database fault does not count as membership. The two text views
// are read after the wait; the callers pass string literals, which outlive it.
asio::awaitable<std::optional<std::string>> check_membership(vostrel_db::PoolPtr pool, Uuid7 community,
                                                             const std::string& own_text,
                                                             const std::string& connection_id,
                                                             std::string_view log_text,
                                                             std::string_view not_member_reason) {
  auto member = co_await vostrel_db::community_member::is_user_community_member(pool, community, own_text);
  if (!member) {
    vostrel_common::log::error(kSubscribeTarget, log_text,
                               {{"connection_id", connection_id}, {"error", member.error().text()}});
    co_return "forbidden: service_error";
  }
  if (!*member) co_return std::string(not_member_reason);
  co_return std::nullopt;
}

}  // namespace

// The default puts each type without a case into the channel family, which demands a community and
// a channel id. A new event type that follows other rules therefore needs its own case here, and
// the default keeps the compiler from warning that it is absent.
SubscriptionFamily family_of(Type type) {
  switch (type) {
    case Type::DirectMessageRoomCreated:
    case Type::DirectMessageRoomDeleted:
    // The read cursor types sit with the room list because they work the same way: the client
    // gives no filter, and the key is built from the user's own reference.
    case Type::ChannelReadCursorUpdated:
    case Type::DirectMessageReadCursorUpdated:
      return SubscriptionFamily::own_rooms;
    case Type::DirectMessageCreated:
    case Type::DirectMessageEdited:
    case Type::DirectMessageDeleted:
      return SubscriptionFamily::direct_messages;
    case Type::UserStatusChange:
    case Type::UserProfileUpdated:
      return SubscriptionFamily::user_status;
    case Type::CommunityMemberAdded:
    case Type::CommunityMemberRemoved:
    case Type::CommunityCreated:
    case Type::CommunityUpdated:
    case Type::CommunityDeleted:
      return SubscriptionFamily::community_membership;
    case Type::CommunityChannelAdded:
    case Type::CommunityChannelRemoved:
    case Type::CommunityChannelUpdated:
    case Type::CommunityRoleAdded:
    case Type::CommunityRoleUpdated:
    case Type::CommunityRoleRemoved:
    case Type::CommunityMemberRolesUpdated:
      return SubscriptionFamily::community_structure;
    case Type::CommunityJoinInviteCreated:
    case Type::CommunityJoinInviteAccepted:
    case Type::CommunityJoinInviteRejected:
    case Type::CommunityJoinInviteDeleted:
    case Type::CommunityJoinRequestCreated:
    case Type::CommunityJoinRequestAccepted:
    case Type::CommunityJoinRequestRejected:
    case Type::CommunityJoinRequestDeleted:
      return SubscriptionFamily::recruitment;
    default:
      return SubscriptionFamily::channel;
  }
}

proto::FailedEventSubscription failed_entry(const proto::EventSubscription& entry, std::string reason) {
  return proto::FailedEventSubscription{entry, std::move(reason)};
}

// Returns either a key with its entry, or the entry with a reason. The first check that fails
// names the reason, so changing the order of the checks changes what clients are told. An entry
// without `filters` fails even in the own_rooms family: there the filters must be present, but
// with none of them filled in.
ParsedEntry parse_subscription_entry(const proto::EventSubscription& entry, const UserRef& own,
                                     const std::string& own_text) {
  auto type = vostrel_events::event_type::from_str(entry.event_type);
  if (!type) return fail(entry, "forbidden: invalid_event_type");
  if (!entry.filters) return fail(entry, "forbidden: missing_filters");
  const auto& f = *entry.filters;
  // Blank filters count as not given. For example, a room_id of two spaces becomes nothing here
  // and does not make a channel subscription invalid.
  const auto community = given(f.community_id);
  const auto channel = given(f.channel_id);
  const auto room = given(f.room_id);
  const auto user = given(f.user_ref);

  switch (family_of(*type)) {
    case SubscriptionFamily::channel:
      if (room || user) return fail(entry, "forbidden: invalid_filters");
      // Tests the fields as sent, not the trimmed ones, because an absent id and an empty one have
      // different reasons: no community_id gives missing_community_id, while "" gives
      // empty_community_or_channel_id.
      if (!f.community_id) return fail(entry, "forbidden: missing_community_id");
      if (!f.channel_id) return fail(entry, "forbidden: missing_channel_id");
      if (f.community_id->empty() || f.channel_id->empty()) {
        return fail(entry, "forbidden: empty_community_or_channel_id");
      }
      return accept(entry,
                    filter::subscription_filter_key(canonical_id(*f.community_id), canonical_id(*f.channel_id)),
                    *type);
    case SubscriptionFamily::own_rooms:
      if (room || community || channel || user) return fail(entry, "forbidden: invalid_filters");
      return accept(entry, filter::dm_user_subscription_filter_key(own_text), *type);
    case SubscriptionFamily::direct_messages: {
      if (!room) return fail(entry, "forbidden: missing_room_id");
      if (community || channel) return fail(entry, "forbidden: invalid_filters");
      // A room id has to parse already at this step, unlike community and channel ids. The key
      // takes its base62 form, which validate_subscription_key reads back with parse_base62.
      auto id = parse_uuid_id_wire(*room);
      if (!id) return fail(entry, "forbidden: invalid_room_id");
      return accept(entry, filter::dm_subscription_filter_key(id->to_base62()), *type);
    }
    case SubscriptionFamily::user_status: {
      if (!user) return fail(entry, "forbidden: missing_user_ref");
      if (room || community || channel) return fail(entry, "forbidden: invalid_filters");
      // Parsed and written out again, so the key holds the form that to_at_string gives and not
      // the client's own spelling.
      auto parsed = UserRef::from_at_str(*user);
      if (!parsed) return fail(entry, "forbidden: invalid_user_ref");
      return accept(entry, filter::user_status_subscription_filter_key(parsed->to_at_string()), *type);
    }
    case SubscriptionFamily::community_membership:
    case SubscriptionFamily::recruitment:
      if (room || channel) return fail(entry, "forbidden: invalid_filters");
      // Exactly one of the two must be given. Both (true == true) and neither (false == false)
      // fail; a user alone selects the user's own events, and a community alone selects those of
      // the community.
      if (user.has_value() == community.has_value()) return fail(entry, "forbidden: invalid_filters");
      if (user) {
        // The trimmed text must equal the user's own reference exactly, so this form cannot be
        // used to follow the memberships or invites of somebody else.
        if (*user != own_text) return fail(entry, "forbidden: invalid_user_ref");
        return accept(entry, filter::user_status_subscription_filter_key(own.to_at_string()), *type);
      }
      return accept(entry, filter::community_subscription_filter_key(canonical_id(*community)), *type);
    case SubscriptionFamily::community_structure:
      if (room || channel || user) return fail(entry, "forbidden: invalid_filters");
      if (!community) return fail(entry, "forbidden: missing_community_id");
      return accept(entry, filter::community_subscription_filter_key(canonical_id(*community)), *type);
  }
  // Each family that family_of returns has a case above that returns; this line gives the function
  // a value for anything else.
  return fail(entry, "forbidden: invalid_event_type");
}

// Gives nothing when the user may hold the key, otherwise the reason for the refusal. It works
// from the key alone, so the ids are parsed out of it again. `key`, `own_text`, `permissions` and
// `connection_id` are not copied and are used across database waits: the caller must keep them
// alive and unchanged until the result is there.
asio::awaitable<std::optional<std::string>> validate_subscription_key(const SubscriptionKey& key,
                                                                      const std::string& own_text,
                                                                      vostrel_db::PoolPtr pool,
                                                                      std::span<const Permission> permissions,
                                                                      const std::string& connection_id) {
  const std::string_view k = key.filter_key;
  const std::string own_user_key = filter::user_status_subscription_filter_key(own_text);
  switch (family_of(key.event_type)) {
    case SubscriptionFamily::channel: {
      // Splits at the first colon: "A:B" gives community A and channel B. Base62 ids contain no
      // colon, so the split is unambiguous for ids in canonical form.
      auto colon = k.find(':');
      if (colon == std::string_view::npos) co_return "forbidden: invalid_subscription";
      auto community = parse_uuid_id_wire(k.substr(0, colon));
      if (!community) co_return "forbidden: invalid_community_id";
      auto channel_id = parse_uuid_id_wire(k.substr(colon + 1));
      if (!channel_id) co_return "forbidden: invalid_channel_id";
      auto channel = co_await vostrel_db::channel::get_channel_by_id(pool, *community, *channel_id);
      if (!channel) {
        vostrel_common::log::error(kSubscribeTarget, "get_channel_by_id for subscribe",
                                   {{"connection_id", connection_id}, {"error", channel.error().text()}});
        co_return "forbidden: service_error";
      }
      // There are two levels to tell apart: the outer result says whether the database call
      // worked, the inner one whether a channel was found.
      if (!*channel) co_return "forbidden: channel_not_found";
      // A public channel needs membership of its community and no grant. Any other channel needs a
      // "view" grant that covers it, and membership is not looked up. A missing membership and a
      // missing grant are refused with the same reason.
      if ((*channel)->is_public) {
        co_return co_await check_membership(pool, *community, own_text, connection_id,
                                            "is_user_community_member for subscribe",
                                            "forbidden: missing_channel_view_permission");
      }
      if (!vostrel_auth::rbac::channel_family_permission_satisfied_ids(PermissionEntity::Channel, "view", *community,
                                                                      *channel_id, permissions)) {
        co_return "forbidden: missing_channel_view_permission";
      }
      co_return std::nullopt;
    }
    case SubscriptionFamily::own_rooms:
      // Rebuilds the key from the user's own reference and compares, so a key made for another
      // user is refused whichever way it was built.
      if (k != filter::dm_user_subscription_filter_key(own_text)) co_return "forbidden: invalid_subscription";
      co_return std::nullopt;
    case SubscriptionFamily::direct_messages: {
      if (!k.starts_with("dm:") || k.size() == 3) co_return "forbidden: invalid_subscription";
      auto id = Uuid7::parse_base62(k.substr(3));
      if (!id) co_return "forbidden: invalid_room_id";
      auto room = co_await vostrel_db::direct_message::get_direct_message_room_by_id(pool, *id);
      if (!room) {
        vostrel_common::log::error(kSubscribeTarget, "get_direct_message_room_by_id for subscribe",
                                   {{"connection_id", connection_id}, {"error", room.error().text()}});
        co_return "forbidden: service_error";
      }
      if (!*room) co_return "forbidden: room_not_found";
      auto own = UserRef::from_at_str(own_text);
      // The owner and the members of the room pass. An own reference that does not parse is
      // refused with the same reason as a user outside the room.
      if (!own || !user_can_subscribe_direct_message_room(*own, **room)) co_return "forbidden: not_room_member";
      co_return std::nullopt;
    }
    case SubscriptionFamily::user_status:
      if (k.size() <= 4 || !k.starts_with("usr:")) co_return "forbidden: invalid_subscription";
      co_return std::nullopt;
    case SubscriptionFamily::community_membership:
    case SubscriptionFamily::community_structure:
    case SubscriptionFamily::recruitment: {
      const auto family = family_of(key.event_type);
      // Membership and recruitment events about the user's own account need no lookup. The
      // structure family is left out because its entries can name a community only, so a user key
      // does not belong there.
      if (family != SubscriptionFamily::community_structure && k == own_user_key) co_return std::nullopt;
      auto id_text = community_key_id(k);
      if (!id_text) co_return "forbidden: invalid_subscription";
      auto community = parse_uuid_id_wire(*id_text);
      if (!community) co_return "forbidden: invalid_community_id";
      // Recruitment depends on a grant for this community, not on membership; the other two
      // families go on to the membership check below. The id is put in base62 form for the
      // comparison with the grants.
      if (family == SubscriptionFamily::recruitment) {
        if (!vostrel_auth::rbac::permission_satisfied(PermissionEntity::CommunityRecruitment, "view",
                                                      community->to_base62(), permissions)) {
          co_return "forbidden: missing_community_recruitment_view_permission";
        }
        co_return std::nullopt;
      }
      co_return co_await check_membership(pool, *community, own_text, connection_id,
                                          family == SubscriptionFamily::community_membership
                                              ? "is_user_community_member for community member subscribe"
                                              : "is_user_community_member for community scoped subscribe",
                                          "forbidden: not_community_member");
    }
  }
  co_return "forbidden: invalid_subscription";
}

// Both parts must match, because the same username can exist on different home servers. The owner
// is compared separately, so an owner who is not in `memberlist` still passes.
bool user_can_subscribe_direct_message_room(const UserRef& user, const vostrel_models::chat::DirectMessageRoom& room) {
  auto same = [&](const UserRef& other) {
    return other.username == user.username && other.home_server == user.home_server;
  };
  return same(room.owner) || std::any_of(room.memberlist.begin(), room.memberlist.end(), same);
}

// Serves both kinds of refusal: with an empty `failed` the request was refused as a whole,
// otherwise the list names the refused entries with a reason for each.
ConnectionEffect subscribe_events_failed_effect(const std::string& connection_id, std::string reason,
                                                std::vector<proto::FailedEventSubscription> failed) {
  proto::SubscribeServerEnvelope envelope;
  envelope.payload = proto::SubscribeEventsFailed{answer_timestamp(), connection_id, std::move(reason), std::move(failed)};
  return ConnectionEffect{ConnectionEffect::Send{std::move(envelope)}};
}

ConnectionEffect subscribe_events_failed_from_entries(const std::string& connection_id,
                                                      std::vector<proto::FailedEventSubscription> failed) {
  std::string reason = "forbidden: subscription_denied";
  // One shared reason is passed up to the whole answer; mixed reasons give the general one. Two
  // entries that both lack a room id give "forbidden: missing_room_id", but if one of them has
  // invalid filters instead, the answer says "forbidden: subscription_denied". The test for empty
  // is needed because all_of is true for an empty list, which has no front().
  if (!failed.empty() && std::all_of(failed.begin(), failed.end(),
                                     [&](const auto& f) { return f.reason == failed.front().reason; })) {
    reason = failed.front().reason;
  }
  return subscribe_events_failed_effect(connection_id, std::move(reason), std::move(failed));
}

asio::awaitable<ConnectionEffects> handle_subscribe_events_request(const proto::SubscribeEventsRequest& request,
                                                                   vostrel_db::PoolPtr pool,
                                                                   const std::string& connection_id,
                                                                   ConnectionState& state) {
  auto refuse = [&](std::string_view reason) {
    ConnectionEffects effects;
    effects.push_back(subscribe_events_failed_effect(connection_id, std::string(reason), {}));
    return effects;
  };
  if (!state.authenticated) co_return refuse("forbidden: not_authenticated");
  if (!state.user_ref_text) co_return refuse("forbidden: missing_resolved_permissions");
  // A copy, so that all checks below use the same user across the waits, whatever happens to
  // `state` meanwhile.
  const std::string own_text = *state.user_ref_text;

  // Looked up again for each request instead of using the grants stored at authentication, so a
  // role gained or lost since then counts. If the lookup fails, the request is refused and the
  // stored grants stay as they were.
  auto permissions = co_await resolve_subscribe_permissions(pool, own_text);
  if (!permissions) {
    vostrel_common::log::error(kSubscribeTarget, "resolve_subscribe_permissions for subscribe",
                               {{"connection_id", connection_id}, {"error", permissions.error().report()}});
    co_return refuse("forbidden: service_error");
  }
  state.permissions = std::move(*permissions);

  auto own = UserRef::from_at_str(own_text);
  if (!own) co_return refuse("forbidden: invalid_user_ref");

  // Distinct keys in request order; a repeated key keeps its first entry.
  std::vector<ParsedSubscription> accepted;
  std::unordered_set<SubscriptionKey, SubscriptionKeyHash> seen;
  std::vector<proto::FailedEventSubscription> failed;
  for (const auto& entry : request.subscriptions) {
    auto parsed = parse_subscription_entry(entry, *own, own_text);
    if (auto* bad = std::get_if<proto::FailedEventSubscription>(&parsed)) {
      failed.push_back(std::move(*bad));
    } else {
      auto& ok = std::get<ParsedSubscription>(parsed);
      // insert reports true only for a key not seen before. The same room sent twice for one event
      // type, in two accepted spellings, becomes one key and is checked once.
      if (seen.insert(ok.key).second) accepted.push_back(std::move(ok));
    }
  }
  ConnectionEffects effects;
  // Errors of form end the request before the access checks, so an answer lists either errors of
  // form or refusals of access, not a mixture.
  if (!failed.empty()) {
    effects.push_back(subscribe_events_failed_from_entries(connection_id, std::move(failed)));
    co_return effects;
  }
  // Goes on after a refusal, so that the client learns of all refused entries at once. `failed` is
  // empty when the loop starts, since the branch above returns otherwise.
  for (const auto& item : accepted) {
    auto reason = co_await validate_subscription_key(item.key, own_text, pool, *state.permissions, connection_id);
    if (reason) failed.push_back(failed_entry(item.entry, std::move(*reason)));
  }
  if (!failed.empty()) {
    effects.push_back(subscribe_events_failed_from_entries(connection_id, std::move(failed)));
    co_return effects;
  }
  // A request without entries arrives here with an empty list, which replaces the connection's
  // subscriptions and so clears them.
  std::vector<SubscriptionKey> keys;
  keys.reserve(accepted.size());
  for (auto& item : accepted) keys.push_back(std::move(item.key));
  proto::SubscribeServerEnvelope success;
  success.payload = proto::SubscribeEventsSuccess{answer_timestamp(), connection_id};
  // Must stay ahead of the success message: effects run in order, so a client that has read the
  // success already has its subscriptions in place.
  effects.push_back({ConnectionEffect::SetSubscriptions{std::move(keys)}});
  effects.push_back({ConnectionEffect::Send{std::move(success)}});
  co_return effects;
}

}  // namespace vostrel_subscribe
