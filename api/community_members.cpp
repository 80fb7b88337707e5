// The member operations of a community: the member list with profiles, adding and removing a
// member, and reading and replacing a member's community roles.
#include <algorithm>

#include "api/auth_middleware.hpp"
#include "api/communities.hpp"
#include "api/community_path.hpp"
#include "api/events.hpp"
#include "api/profile_avatar.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "api/user_ref_path.hpp"
#include "db/community_member.hpp"
#include "db/community_role.hpp"
#include "db/user.hpp"
#include "models/account.hpp"
#include "models/role.hpp"

namespace vostrel_api::communities {

namespace m = vostrel_models;
using m::auth::PermissionEntity;
using m::auth::UserAssignedCommunityRolesResponse;
using m::auth::UserAssignedCommunityRolesUpdateRequest;
using m::auth::UserProfileListResponse;
using m::identity::UserRef;

namespace {

// Has to match the `{userRef}` placeholder in the route paths below, because member_request looks
// the segment up by this name.
constexpr std::string_view kUserRefParam = "userRef";

// The path's `userRef` naming an existing user: 400/422 for a malformed reference, 404 when no
// account has it.
boost::asio::awaitable<rest::Outcome<UserRef>> existing_user(vostrel_db::PoolPtr pool, std::string raw) {
  auto ref = user_ref_path::user_ref_from_path_param(raw);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  // The lookup uses the reference's at-string form, the same text that the membership and role
  // queries of this group receive.
  auto read = vostrel_db::user::get_user_by_user_ref(std::move(pool), ref->to_at_string());
  auto user = co_await std::move(read);
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // an account was found. They are tested apart so that a store failure is not answered as a
  // missing user.
  if (!user) co_return std::unexpected(reply::database_failure(kTarget, "get_user_by_user_ref", user.error()));
  if (!*user) co_return std::unexpected(rest::not_found_failure());
  co_return std::move(*ref);
}

// A request about one member: the caller (401 first), then the ids of its path, the community
// and the raw `userRef` segment.
struct MemberPath {
  auth_middleware::AuthenticatedContext caller;
  Uuid7 community_id;
  // Still unparsed. existing_user parses it, so a malformed reference is answered only after the
  // checks on the community and the caller.
  std::string user_ref;
};
rest::Outcome<MemberPath> member_request(const http::Request& request) {
  // No item name is passed, so `item_id` stays nil; the user segment is not a uuid and is fetched
  // separately below.
  auto opening = community_path::open(request);
  if (!opening) return std::unexpected(std::move(opening.error()));
  auto raw = rest::path_param(request, kUserRefParam);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return MemberPath{std::move(opening->auth.context), opening->community_id, std::move(*raw)};
}

// How the changing member operations start: the community must exist (404 before the grant),
// the caller needs the grant on it, and the path's user must exist. The community read here is
// the one the change's event names, so nothing is read after the change commits.
struct Target {
  Community community;
  UserRef user;
};
boost::asio::awaitable<rest::Outcome<Target>> permitted_target(CommunityMembersApi::Self api, MemberPath path,
                                                               PermissionEntity entity,
                                                               std::string_view action) {
  // The callee takes the caller's context by reference. `path` is a by-value parameter and lives
  // in this coroutine's frame, so the reference holds across the suspension; only `user_ref` is
  // moved out, and only afterwards.
  auto community =
      co_await load_permitted_community(api->pool(), path.caller, path.community_id, entity, action);
  if (!community) co_return std::unexpected(std::move(community.error()));
  auto user = co_await existing_user(api->pool(), std::move(path.user_ref));
  if (!user) co_return std::unexpected(std::move(user.error()));
  co_return Target{std::move(*community), std::move(*user)};
}

// Adding and removing a member: the write tells whether it changed anything; a change publishes
// its event, and no change answers 200 (already a member) or 404 (not a member).
using MembershipWrite = boost::asio::awaitable<std::expected<bool, vostrel_db::user::UserRepoError>>;
// The parts in which adding and removing differ. The string views point at literals in the two
// handlers, so they stay valid while change_membership is suspended.
struct MembershipChange {
  // The action checked on `communityMember`, "create" or "delete"; a wrong value here would test
  // the wrong grant.
  std::string_view action;
  std::string_view label;
  bool unchanged_is_not_found;
  // Called only after a write that changed something, with the community and user that
  // permitted_target read before it.
  events::Payload (*payload)(const Community&, const UserRef&);
};
// Shared body of community_members_put and community_members_delete. `write` gets the pool, the
// community id and the user's text, and yields an error, false for no change or true for a change.
// For example, a second PUT for the same user yields false and ends in an empty 200 without an
// event, while a second DELETE yields false and ends in 404.
template <class Write>
CommunityMembersApi::Answer change_membership(CommunityMembersApi::Self api, http::Request request,
                                              MembershipChange change, Write write) {
  auto path = member_request(request);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // Copied out first, because `path` is moved into permitted_target on the next step while the id
  // is still needed for the write and the event.
  const Uuid7 id = path->community_id;
  auto target =
      co_await permitted_target(api, std::move(*path), PermissionEntity::CommunityMember, change.action);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::string target_text = target->user.to_at_string();
  auto pending = write(api->pool(), id, target_text);
  auto changed = co_await std::move(pending);
  // A failed write leaves here, before the producer is reached, so no event announces a change
  // that the store refused.
  if (!changed) co_return std::unexpected(reply::write_failure(kTarget, change.label, changed.error()));
  if (!*changed) {
    if (change.unchanged_is_not_found) co_return std::unexpected(rest::not_found_failure());
    co_return reply::empty();
  }
  // The call is not awaited and its outcome is not looked at, so the reply depends on the write
  // alone.
  api->producer().produce_community_member_event_detached(
      id.to_base62(), target_text, events::envelope_of(change.payload(target->community, target->user)));
  co_return reply::empty();
}

}  // namespace

// Built on the first call and kept for the life of the process; initialization of a local static
// is thread-safe. In each row the first optional body is the request and the second the response,
// followed by the summary, the description and the handler.
const std::vector<group::Route<CommunityMembersApi>>& CommunityMembersApi::routes() {
  static const std::vector<group::Route<CommunityMembersApi>> table = {
      {{"community_members_list", "get", "/api/v1/communities/{communityId}/members", std::nullopt,
        group::body<UserProfileListResponse>(), "List members of a community.",
        "Requires community membership, or `communityMember:create:<communityId>` / "
        "`communityMember:delete:<communityId>` (or `*`).\n"
        "Returns `{ \"profiles\": [ UserProfile, ... ] }`."},
       &CommunityMembersApi::community_members_list},
      {{"community_members_roles_list", "get", "/api/v1/communities/{communityId}/members/{userRef}/roles",
        std::nullopt, group::body<UserAssignedCommunityRolesResponse>(), "List community roles assigned to a member.",
        "Requires community membership. The target user must be a community member. Returns assigned community "
        "roles."},
       &CommunityMembersApi::community_members_roles_list},
      {{"community_members_roles_update", "put", "/api/v1/communities/{communityId}/members/{userRef}/roles",
        group::body<UserAssignedCommunityRolesUpdateRequest>(), group::body<UserAssignedCommunityRolesResponse>(),
        "Replace community roles assigned to a member.",
        "Requires `communityRole:assign:<communityId>`. Replaces role assignments; the default community role is "
        "always retained server-side."},
       &CommunityMembersApi::community_members_roles_update},
      {{"community_members_put", "put", "/api/v1/communities/{communityId}/members/{userRef}", std::nullopt,
        std::nullopt, "Add a user as a community member.",
        "Requires `communityMember:create:<communityId>`. Returns an empty **200** on success."},
       &CommunityMembersApi::community_members_put},
      {{"community_members_delete", "delete", "/api/v1/communities/{communityId}/members/{userRef}", std::nullopt,
        std::nullopt, "Remove a community member.",
        "Requires `communityMember:delete:<communityId>`. Revokes the user's access. Returns an empty **200** on "
        "success."},
       &CommunityMembersApi::community_members_delete},
  };
  return table;
}

CommunityMembersApi::CommunityMembersApi(vostrel_storage::ObjectStorage storage, vostrel_db::PoolPtr pool,
                                         vostrel_events::ChannelEventsProducer producer)
    : storage_(std::move(storage)), pool_(std::move(pool)), producer_(std::move(producer)) {}

CommunityMembersApi::Answer CommunityMembersApi::community_members_list(Self api, http::Request request) {
  auto opening = community_path::open(request);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 id = opening->community_id;
  // Read for its existence only, as the value is not used again. Without it an unknown community
  // would go on to the membership check instead of answering 404.
  auto community = co_await load_community(api->pool(), id);
  if (!community) co_return std::unexpected(std::move(community.error()));
  // Membership is one of two ways in, so it is read as a plain fact and handed to the rule below,
  // which also gets the context for the caller's grants. A false here is not yet a refusal.
  auto member =
      co_await is_community_member(api->pool(), id, opening->context().user.user_ref().to_at_string());
  if (!member) co_return std::unexpected(std::move(member.error()));
  if (auto allowed = rbac::ensure_user_can_list_community_members(opening->context(), id, *member); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto read = vostrel_db::community_member::list_community_member_profiles(api->pool(), id);
  auto profiles = co_await std::move(read);
  if (!profiles) co_return std::unexpected(reply::database_failure(kTarget, "list_community_member_profiles", profiles.error()));
  // Storage is touched only after the caller has been allowed and the profiles have been read, so
  // a refused request fetches no avatars.
  auto hydrated = co_await profile_avatar::hydrate_user_profiles(api->storage(), std::move(*profiles));
  co_return reply::json(to_json(UserProfileListResponse{std::move(hydrated)}));
}

// Tests membership twice, with different answers: a caller outside the community is refused by the
// rbac rule, while a target outside it gives 404.
CommunityMembersApi::Answer CommunityMembersApi::community_members_roles_list(Self api, http::Request request) {
  auto path = member_request(request);
  if (!path) co_return std::unexpected(std::move(path.error()));
  const Uuid7 id = path->community_id;
  auto community = co_await load_community(api->pool(), id);
  if (!community) co_return std::unexpected(std::move(community.error()));
  auto caller_member =
      co_await is_community_member(api->pool(), id, path->caller.user.user_ref().to_at_string());
  if (!caller_member) co_return std::unexpected(std::move(caller_member.error()));
  // Only the flag is passed, not the context, so unlike in community_members_list the caller's
  // grants cannot stand in for membership.
  if (auto allowed = rbac::ensure_user_is_community_member(*caller_member); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The target is looked up after the caller has passed, so what an outsider is told does not
  // depend on whether that user exists.
  auto target = co_await existing_user(api->pool(), std::move(path->user_ref));
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::string target_text = target->to_at_string();
  auto target_member = co_await is_community_member(api->pool(), id, target_text);
  if (!target_member) co_return std::unexpected(std::move(target_member.error()));
  // An existing account that is not a member ends here, which keeps it apart from a member whose
  // role list is empty.
  if (!*target_member) co_return std::unexpected(rest::not_found_failure());
  auto read = vostrel_db::community_role::list_assigned_community_roles_for_user(api->pool(), id, target_text);
  auto roles = co_await std::move(read);
  if (!roles) co_return std::unexpected(reply::database_failure(kTarget, "list_assigned_community_roles_for_user", roles.error()));
  co_return reply::json(to_json(UserAssignedCommunityRolesResponse{std::move(*roles)}));
}

CommunityMembersApi::Answer CommunityMembersApi::community_members_roles_update(Self api, http::Request request) {
  auto path = member_request(request);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // Decoded before the first database read, so an unreadable body is answered ahead of a missing
  // community or grant and costs no query.
  auto body = reply::body_as<UserAssignedCommunityRolesUpdateRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  const Uuid7 id = path->community_id;
  // The grant is on `communityRole`, not on `communityMember` as for adding and removing: being
  // allowed to manage members does not by itself allow changing their roles.
  auto target = co_await permitted_target(api, std::move(*path), PermissionEntity::CommunityRole, "assign");
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::string target_text = target->user.to_at_string();

  // The default role always stays; an id sent twice counts once.
  std::vector<Uuid7> role_ids = std::move(body->role_ids);
  // Nil is the id of the default role. An empty request list thus becomes a list of one, and the
  // member is left with the default role instead of none.
  role_ids.push_back(Uuid7::nil());
  // std::unique drops only neighbouring equals, so the sort has to come first. With [B, A, B]
  // sent, the list with nil added has four entries and ends with three: one A, one B and nil.
  std::sort(role_ids.begin(), role_ids.end());
  role_ids.erase(std::unique(role_ids.begin(), role_ids.end()), role_ids.end());

  using RoleError = vostrel_db::community_role::CommunityRoleRepoError;
  auto replace =
      vostrel_db::community_role::replace_community_roles_for_user(api->pool(), id, target_text, std::move(role_ids));
  auto roles = co_await std::move(replace);
  if (!roles) {
    // Both kinds become 404, so the client cannot tell a user outside the community from an
    // unknown role id. Other kinds go through write_failure.
    if (roles.error().kind == RoleError::Kind::NotCommunityMember ||
        roles.error().kind == RoleError::Kind::RoleOrUserNotFound)
      co_return std::unexpected(rest::not_found_failure());
    co_return std::unexpected(reply::write_failure(kTarget, "replace_community_roles_for_user", roles.error()));
  }
  // The payload reads `*roles` before the reply below moves it away, so these two statements must
  // keep their order. Both show the set returned by the store, not the ids that were sent. No
  // comparison with the former roles is made, so a request repeating the present set publishes an
  // event too.
  api->producer().produce_community_event_detached(
      id.to_base62(),
      events::envelope_of(events::community_member_roles_updated_payload(target->community, target->user, *roles)));
  co_return reply::json(to_json(UserAssignedCommunityRolesResponse{std::move(*roles)}));
}

CommunityMembersApi::Answer CommunityMembersApi::community_members_put(Self api, http::Request request) {
  const MembershipChange add{"create", "insert_community_member", false, &events::community_member_added_payload};
  co_return co_await change_membership(std::move(api), std::move(request), add,
                                       [](vostrel_db::PoolPtr pool, Uuid7 id, std::string user_ref) {
                                         // The awaitable is handed on as it is: its result already
                                         // serves as the changed flag, so no adapter like the one
                                         // for deletion is needed.
                                         return vostrel_db::community_member::insert_community_member(
                                             std::move(pool), id, std::move(user_ref));
                                       });
}

CommunityMembersApi::Answer CommunityMembersApi::community_members_delete(Self api, http::Request request) {
  const MembershipChange remove{"delete", "delete_community_member", true, &events::community_member_removed_payload};
  // The return type is spelled out because a coroutine lambda cannot have it deduced. The lambda
  // captures nothing and takes its arguments by value, so they live in its own frame while the
  // delete is pending.
  co_return co_await change_membership(
      std::move(api), std::move(request), remove, [](vostrel_db::PoolPtr pool, Uuid7 id, std::string user_ref) -> MembershipWrite {
        auto removed = co_await vostrel_db::community_member::delete_community_member(std::move(pool), id, std::move(user_ref));
        if (!removed) co_return std::unexpected(std::move(removed.error()));
        // Turns the number of deleted rows into the changed flag: 0 gives false and so 404, 1
        // gives true and so an event and an empty 200.
        co_return *removed > 0;
      });
}

}  // namespace vostrel_api::communities
