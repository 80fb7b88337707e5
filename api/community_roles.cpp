/*
 * Serves the roles of a community, from listing and editing them to giving one to a user. A
 * request first yields the caller and its ids; reads then need the community to be visible,
 * changes need a communityRole grant on it, and only then is the role store called. The nil id
 * stands for the default role, which can be read and updated but not deleted. After a create,
 * update or assignment the stored state is read again for the event, while a deletion prepares its
 * event beforehand, since the role is gone afterwards.
 */
#include "api/community_roles.hpp"

#include "api/auth_middleware.hpp"
#include "api/communities.hpp"
#include "api/community_path.hpp"
#include "api/events.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "api/user_ref_path.hpp"
#include "db/community_role.hpp"
#include "models/permission_validity.hpp"

namespace vostrel_api::community_roles {

namespace {

namespace m = vostrel_models;
namespace codes = rest::codes;
namespace messages = rest::messages;
namespace db = vostrel_db::community_role;

using auth_middleware::AuthenticatedContext;
using communities::load_community;
using m::auth::CommunityRole;
using m::auth::PermissionEntity;
using m::uuid7::Uuid7;

// The answer to a unique violation on insert or update: the client can act on it, unlike the other
// store errors, which go through store_failure.
rest::Failure conflict() { return rest::api_error(409, codes::resource_conflict, messages::conflict); }

template <class E>
rest::Failure store_failure(std::string_view label, const E& error) {
  return reply::database_failure(kTarget, label, error);
}

// `error.pg` may be empty, and the test must come before the dereference. An error without it
// counts as no conflict and ends in store_failure.
bool unique_violation(const db::CommunityRoleRepoError& error) { return error.pg && db::is_unique_violation(*error.pg); }

// The community exists (404 first), then the caller holds communityRole:<action> on it.
boost::asio::awaitable<rest::Outcome<m::community::Community>> permitted(const CommunityRolesApi& api,
                                                                         const AuthenticatedContext& context,
                                                                         Uuid7 community_id,
                                                                         std::string_view action) {
  // Hands back the awaitable without awaiting it. `context` travels by reference, so it has to
  // outlive the await; the handlers meet this by passing the context of an `opening` held in their
  // own frame.
  return communities::load_permitted_community(api.pool(), context, community_id,
                                               PermissionEntity::CommunityRole, action);
}

// The community exists and the caller may see it.
boost::asio::awaitable<rest::Outcome<void>> visible(const CommunityRolesApi& api, const AuthenticatedContext& context,
                                                    Uuid7 community_id) {
  auto community = co_await load_community(api.pool(), community_id);
  if (!community) co_return std::unexpected(std::move(community.error()));
  // The rule needs the loaded community, not just its id, because a public one is open to any
  // authenticated caller and a private one asks for a view grant.
  co_return rbac::ensure_user_can_view_community(context, *community);
}

using community_path::Opening;

// The opening of a handler that reads: caller, ids, then the community visible to the caller.
boost::asio::awaitable<rest::Outcome<Opening>> opened_visible(const CommunityRolesApi& api, const http::Request& request,
                                                              std::string_view item_param) {
  // An empty `item_param` means that the path names no role, and `item_id` then stays nil. Callers
  // reading a single role pass "roleId".
  auto opening = community_path::open(request, item_param);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  if (auto allowed = co_await visible(api, opening->context(), opening->community_id); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  co_return std::move(*opening);
}

// Body validation on the grants as sent, then their preparation for the community.
template <class Body>
rest::Outcome<std::vector<m::auth::Permission>> checked_permissions(const Uuid7& community_id, const Body& body) {
  // Serves the create and the update body alike; it needs only `validate()` and `permissions`. The
  // body itself is not altered, so callers must put the returned list back into it before storing,
  // or the grants would be stored as they were sent.
  if (auto errors = body.validate(); !errors.empty()) return std::unexpected(rest::validation_error(errors.report()));
  return prepare_community_role_permissions(community_id, body.permissions);
}

boost::asio::awaitable<rest::Outcome<CommunityRole>> read_role(const CommunityRolesApi& api, Uuid7 community_id,
                                                               Uuid7 role_id, std::string_view label) {
  // The outer result tells whether the read worked, the inner one whether the role was found.
  // `label` names the failing read, since several handlers share this helper.
  auto role = co_await db::get_community_role_by_id(api.pool(), community_id, role_id);
  if (!role) co_return std::unexpected(store_failure(label, role.error()));
  if (!*role) co_return std::unexpected(rest::not_found_failure());
  co_return std::move(**role);
}

// After a write: the role as stored (500 when it went away), the community loaded again, the
// event published.
template <class MakePayload>
boost::asio::awaitable<rest::Outcome<CommunityRole>> announce(const CommunityRolesApi& api, Uuid7 community_id,
                                                              Uuid7 role_id, std::string_view read_label,
                                                              MakePayload make_payload) {
  auto role = co_await db::get_community_role_by_id(api.pool(), community_id, role_id);
  if (!role) co_return std::unexpected(store_failure(read_label, role.error()));
  // This is 500 where read_role answers 404: the write has just succeeded on this id, so its
  // absence now is not the client's mistake.
  if (!*role) co_return std::unexpected(reply::internal_failure());
  // The event goes out only when both role and community have been read, because its payload is
  // made from the two.
  auto community = co_await load_community(api.pool(), community_id);
  if (!community) co_return std::unexpected(std::move(community.error()));
  // The payload is built from `**role` here, before the return below moves the role out; the order
  // of the two matters.
  api.producer().produce_community_event_detached(community_id.to_base62(),
                                                  events::envelope_of(make_payload(*community, **role)));
  co_return std::move(**role);
}

// Keeps the two routes that share update_role apart in failure reports: `store` names the update
// itself, `read_back` the read that announce makes after it.
struct Labels {
  std::string_view store;
  std::string_view read_back;
};

// Update of one role by id (the default role included); the store keeps the default role's view grant.
boost::asio::awaitable<rest::Outcome<http::Response>> update_role(CommunityRolesApi::Self api, http::Request request,
                                                                  std::optional<Uuid7> fixed_role, Labels labels) {
  // A fixed role means that the path has no `{roleId}` segment, so an empty name tells open not to
  // look for one; asking for it would fail the request.
  auto opening = community_path::open(request, fixed_role ? "" : "roleId");
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 community_id = opening->community_id;
  // The fixed role wins when there is one. PUT .../roles/_default arrives with nil and gives nil,
  // while PUT .../roles/R arrives with nullopt and gives R from the path.
  const Uuid7 role_id = fixed_role.value_or(opening->item_id);
  // Decoding comes before the grant check, but validation of the grants comes after it: an
  // unreadable body fails first, then a missing grant, then a bad permission list.
  auto body = reply::body_as<m::auth::UpdateCommunityRoleRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The community returned by the check goes no further than this `if`; announce loads it again
  // after the write for the event.
  if (auto allowed = co_await permitted(*api, opening->context(), community_id, "update"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto permissions = checked_permissions(community_id, *body);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  // From here on the body holds the prepared list, and this is what the store receives.
  body->permissions = std::move(*permissions);
  auto changed = co_await db::update_community_role(api->pool(), community_id, role_id, std::move(*body));
  if (!changed) {
    // Tested before the general failure, because a unique violation also arrives as a store error
    // and would otherwise lose its 409.
    if (unique_violation(changed.error())) co_return std::unexpected(conflict());
    co_return std::unexpected(store_failure(labels.store, changed.error()));
  }
  // The store call worked but no role matched. Leaving here keeps announce from reporting an
  // update that did not happen.
  if (!*changed) co_return std::unexpected(rest::not_found_failure());
  auto role = co_await announce(*api, community_id, role_id, labels.read_back, events::community_role_updated_payload);
  if (!role) co_return std::unexpected(std::move(role.error()));
  co_return reply::json(to_json(*role));
}

}  // namespace

// The gate for grants before they are stored, used by checked_permissions for both create and
// update. It takes the list by value and returns the normalized one, or a validation error.
rest::Outcome<std::vector<m::auth::Permission>> prepare_community_role_permissions(
    const Uuid7& community_id, std::vector<m::auth::Permission> permissions) {
  namespace validity = m::auth::permission_validity;
  const auto cid = community_id.to_base62();
  // Normalizing comes first so that the check below judges the very list that is returned for
  // storing, not the form in which it was sent.
  auto normalized = validity::normalize_community_role_permissions(cid, std::move(permissions));
  // A result that tests true is the error message; an empty one means that the list is valid.
  if (auto error = validity::validate_community_permission_list_for_community(cid, normalized)) {
    m::validation::ValidationErrors errors;
    // Filed under the body's field name and reported through the same validation_error as the
    // failures of `validate()`, so clients see one shape for both.
    errors.add("permissions", std::move(*error));
    return std::unexpected(rest::validation_error(errors.report()));
  }
  return normalized;
}

const std::vector<group::Route<CommunityRolesApi>>& CommunityRolesApi::routes() {
  using A = CommunityRolesApi;
  // Shared start of the three read descriptions; the space at its end separates it from the
  // sentence appended to it.
  static constexpr std::string_view kViewRule =
      "**Public** communities are visible to any authenticated user. **Private** communities require "
      "`community:view:<communityId>` or `community:view:*`. ";
  // These joined texts are static, so they live as long as the table below that is built from
  // them.
  static const std::string list_description = std::string(kViewRule) + "Returns every `CommunityRole` in the community.";
  static const std::string default_description = std::string(kViewRule) + "Returns the role assigned to all community members.";
  static const std::string get_description = std::string(kViewRule) + "Returns the `CommunityRole`, or **404** when not found.";
  // A row gives the operation's name, method, path, request body, response body, summary and
  // description, then its handler. The create row goes on to "201", which has to agree with the
  // status community_roles_create passes to its reply.
  static const std::vector<group::Route<A>> table = {
      {{"community_roles_list", "get", "/api/v1/communities/{communityId}/roles", std::nullopt,
        group::body<m::auth::CommunityRoleListResponse>(), "List community roles.", list_description},
       &A::community_roles_list},
      {{"community_roles_default_get", "get", "/api/v1/communities/{communityId}/roles/_default", std::nullopt,
        group::body<m::auth::CommunityRole>(), "Get the default community role.", default_description},
       &A::community_roles_default_get},
      {{"community_roles_default_put", "put", "/api/v1/communities/{communityId}/roles/_default",
        group::body<m::auth::UpdateCommunityRoleRequest>(), group::body<m::auth::CommunityRole>(),
        "Update the default community role.",
        "Requires `communityRole:update:<communityId>`. Updates the role applied to all community members."},
       &A::community_roles_default_put},
      {{"community_roles_get", "get", "/api/v1/communities/{communityId}/roles/{roleId}", std::nullopt,
        group::body<m::auth::CommunityRole>(), "Get a community role by ID.", get_description},
       &A::community_roles_get},
      {{"community_roles_create", "post", "/api/v1/communities/{communityId}/roles",
        group::body<m::auth::CreateCommunityRoleRequest>(), group::body<m::auth::CommunityRole>(),
        "Create a community role.",
        "Requires `communityRole:create:<communityId>`. Returns **201** with the created `CommunityRole`.", true, {},
        {}, "201"},
       &A::community_roles_create},
      {{"community_roles_update", "put", "/api/v1/communities/{communityId}/roles/{roleId}",
        group::body<m::auth::UpdateCommunityRoleRequest>(), group::body<m::auth::CommunityRole>(),
        "Update a community role.", "Requires `communityRole:update:<communityId>`. Returns the updated `CommunityRole`."},
       &A::community_roles_update},
      {{"community_roles_delete", "delete", "/api/v1/communities/{communityId}/roles/{roleId}", std::nullopt,
        std::nullopt, "Delete a community role.",
        "Requires `communityRole:delete:<communityId>`. Removes the role from all users and deletes it. Returns an "
        "empty **200** on success."},
       &A::community_roles_delete},
      {{"community_roles_assign_user", "put", "/api/v1/communities/{communityId}/roles/{roleId}/users/{userRef}",
        std::nullopt, std::nullopt, "Assign a community role to a user.",
        "Requires `communityRole:assign:<communityId>`. Returns an empty **200** on success."},
       &A::community_roles_assign_user},
  };
  return table;
}

CommunityRolesApi::CommunityRolesApi(vostrel_db::PoolPtr pool, vostrel_events::ChannelEventsProducer producer)
    : pool_(std::move(pool)), producer_(std::move(producer)) {}

CommunityRolesApi::Answer CommunityRolesApi::community_roles_list(Self api, http::Request request) {
  // Visibility is enough here, as in the other two reads; no communityRole grant is asked for.
  auto opening = co_await opened_visible(*api, request, {});
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  auto roles = co_await db::list_community_roles(api->pool(), opening->community_id);
  if (!roles) co_return std::unexpected(store_failure("list_community_roles", roles.error()));
  co_return reply::json(to_json(m::auth::CommunityRoleListResponse{std::move(*roles)}));
}

CommunityRolesApi::Answer CommunityRolesApi::community_roles_default_get(Self api, http::Request request) {
  auto opening = co_await opened_visible(*api, request, {});
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  // The same lookup as in community_roles_get, with nil in place of an id from the path. If the
  // store has no such role the answer is 404; none is made up here.
  auto role = co_await read_role(*api, opening->community_id, Uuid7::nil(), "get_community_role_by_id default");
  if (!role) co_return std::unexpected(std::move(role.error()));
  co_return reply::json(to_json(*role));
}

CommunityRolesApi::Answer CommunityRolesApi::community_roles_default_put(Self api, http::Request request) {
  // Passing nil both selects the default role and stops update_role from looking for a role id in
  // the path. The labels carry "default" so that a failure shows which route it came from.
  co_return co_await update_role(std::move(api), std::move(request), Uuid7::nil(),
                                 {"update_community_role default", "get_community_role_by_id after default update"});
}

CommunityRolesApi::Answer CommunityRolesApi::community_roles_get(Self api, http::Request request) {
  auto opening = co_await opened_visible(*api, request, "roleId");
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  // `item_id` is filled because "roleId" was passed to the opening; without that name it would be
  // nil and this would read the default role.
  auto role = co_await read_role(*api, opening->community_id, opening->item_id, "get_community_role_by_id");
  if (!role) co_return std::unexpected(std::move(role.error()));
  co_return reply::json(to_json(*role));
}

CommunityRolesApi::Answer CommunityRolesApi::community_roles_create(Self api, http::Request request) {
  auto opening = community_path::open(request);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 community_id = opening->community_id;
  auto body = reply::body_as<m::auth::CreateCommunityRoleRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto allowed = co_await permitted(*api, opening->context(), community_id, "create"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Comes after the grant check, so a caller who may not create roles gets 403 and not a report on
  // the permission list.
  auto permissions = checked_permissions(community_id, *body);
  if (!permissions) co_return std::unexpected(std::move(permissions.error()));
  body->permissions = std::move(*permissions);
  // On success this yields the id of the new role, which announce needs to read the role back; the
  // body has been moved away by then.
  auto id = co_await db::insert_community_role(api->pool(), community_id, std::move(*body));
  if (!id) {
    if (unique_violation(id.error())) co_return std::unexpected(conflict());
    co_return std::unexpected(store_failure("insert_community_role", id.error()));
  }
  auto role = co_await announce(*api, community_id, *id, "get_community_role_by_id after insert",
                                events::community_role_added_payload);
  if (!role) co_return std::unexpected(std::move(role.error()));
  // The body is the role as read back from the store, not the request, so values set on insertion
  // are included.
  co_return reply::json(to_json(*role), 201);
}

CommunityRolesApi::Answer CommunityRolesApi::community_roles_update(Self api, http::Request request) {
  // nullopt makes update_role take the role from the path. A nil id sent there reaches the default
  // role as well, which updates allow and deletion does not.
  co_return co_await update_role(std::move(api), std::move(request), std::nullopt,
                                 {"update_community_role", "get_community_role_by_id after update"});
}

CommunityRolesApi::Answer CommunityRolesApi::community_roles_delete(Self api, http::Request request) {
  auto opening = community_path::open(request, "roleId");
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 community_id = opening->community_id;
  const Uuid7 role_id = opening->item_id;
  if (auto allowed = co_await permitted(*api, opening->context(), community_id, "delete"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Nil is refused before any lookup or delete, so the default role cannot be removed through this
  // route. The test follows the grant check: without the grant the answer is 403 even for the
  // default role, with it 400.
  if (role_id == Uuid7::nil())
    co_return std::unexpected(rest::api_error(400, codes::bad_request, messages::default_role_undeletable));
  // The permission check loaded the community too, but its result ended with that `if`. The event
  // payload needs the community, hence this read.
  auto community = co_await load_community(api->pool(), community_id);
  if (!community) co_return std::unexpected(std::move(community.error()));
  auto role = co_await read_role(*api, community_id, role_id, "get_community_role_by_id before delete");
  if (!role) co_return std::unexpected(std::move(role.error()));
  // Built before the delete, while role and community are at hand, and published only after the
  // delete has succeeded.
  auto payload = events::community_role_removed_payload(*community, *role);
  auto deleted = co_await db::delete_community_role(api->pool(), community_id, role_id);
  if (!deleted) co_return std::unexpected(store_failure("delete_community_role", deleted.error()));
  // The role was found a moment ago, yet another request may have deleted it in between. Zero rows
  // then gives 404 and no event, so this request does not announce a removal it did not make.
  if (*deleted == 0) co_return std::unexpected(rest::not_found_failure());
  api->producer().produce_community_event_detached(community_id.to_base62(), events::envelope_of(std::move(payload)));
  co_return reply::empty();
}

CommunityRolesApi::Answer CommunityRolesApi::community_roles_assign_user(Self api, http::Request request) {
  auto opening = community_path::open(request, "roleId");
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 community_id = opening->community_id;
  // Only fetches the segment; it is parsed after the grant check. A malformed reference from a
  // caller without the grant is therefore answered with 403.
  auto raw = rest::path_param(request, "userRef");
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (auto allowed = co_await permitted(*api, opening->context(), community_id, "assign"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto user = user_ref_path::user_ref_from_path_param(*raw);
  if (!user) co_return std::unexpected(std::move(user.error()));
  const std::string user_text = user->to_at_string();
  auto assigned = co_await db::assign_community_role_to_user(api->pool(), community_id, opening->item_id, user_text);
  if (!assigned) {
    // No account lookup is made beforehand, unlike in the member operations: the store itself
    // reports an unknown role or user, and this turns it into 404 instead of a store failure.
    if (assigned.error().kind == db::CommunityRoleRepoErrorKind::RoleOrUserNotFound)
      co_return std::unexpected(rest::not_found_failure());
    co_return std::unexpected(store_failure("assign_community_role_to_user", assigned.error()));
  }
  // The event carries the user's whole role set, not just the role assigned. If the user held the
  // default role and A and now receives B, the list read here has all three.
  auto roles = co_await db::list_assigned_community_roles_for_user(api->pool(), community_id, user_text);
  if (!roles) co_return std::unexpected(store_failure("list_assigned_community_roles_for_user after assign", roles.error()));
  auto community = co_await load_community(api->pool(), community_id);
  if (!community) co_return std::unexpected(std::move(community.error()));
  // The same payload as for replacing a member's roles, built from the roles and community read
  // after the assignment. The reply stays empty, so only the event shows the new set.
  api->producer().produce_community_event_detached(
      community_id.to_base62(),
      events::envelope_of(events::community_member_roles_updated_payload(*community, *user, *roles)));
  co_return reply::empty();
}

}  // namespace vostrel_api::community_roles
