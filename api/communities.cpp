// The community operations: listing and reading with icons, creation with the caller's and the
// owner's memberships, update with icon and ownership transfer, deletion.
#include "api/communities.hpp"

#include <fmt/format.h>

#include "api/auth_middleware.hpp"
#include "api/community_icon.hpp"
#include "api/community_path.hpp"
#include "api/events.hpp"
#include "api/profile_avatar.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "auth/rbac.hpp"
#include "common/log.hpp"
#include "db/community.hpp"
#include "db/community_member.hpp"
#include "db/server_role.hpp"
#include "db/user.hpp"
#include "models/proto/messages.hpp"

namespace vostrel_api::communities {

namespace m = vostrel_models;
using auth_middleware::TokenBasedAuth;
using m::auth::PermissionEntity;
using m::community::CommunityListResponse;
using m::community::CreateCommunityRequest;
using m::community::UpdateCommunityRequest;
using m::identity::UserRef;

// Takes the pool by value, so the coroutine's frame owns its pointer and the caller need not keep
// one alive.
boost::asio::awaitable<rest::Outcome<Community>> load_community(vostrel_db::PoolPtr pool, Uuid7 community_id) {
  auto read = vostrel_db::community::get_community_by_id(std::move(pool), community_id);
  // An Asio awaitable cannot be copied, so the named read is moved into co_await and must not be
  // used again. The same two steps recur throughout this file.
  auto found = co_await std::move(read);
  if (!found) co_return std::unexpected(reply::database_failure(kTarget, "get_community_by_id", found.error()));
  // A failed query and an absent row are told apart: the first is a database failure, the second a
  // 404.
  if (!*found) co_return std::unexpected(rest::not_found_failure());
  co_return std::move(**found);
}

// Loads first and checks second, so an unknown id answers 404 even to a caller without the grant.
// The update and delete handlers below check in the opposite order.
boost::asio::awaitable<rest::Outcome<Community>> load_permitted_community(
    vostrel_db::PoolPtr pool, const auth_middleware::AuthenticatedContext& context, Uuid7 community_id,
    PermissionEntity entity, std::string_view action) {
  auto community = co_await load_community(std::move(pool), community_id);
  if (!community) co_return community;
  // The nullopt stands where a channel id can go, as in the check for posting chat messages; here
  // the grant is asked for the community as a whole.
  if (auto allowed =
          rbac::validate_user_has_community_permission(context, community_id, entity, std::nullopt, action);
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  co_return community;
}

// Not being a member is a successful answer that holds false, not a failure. Callers must test the
// outcome first and then its value; testing the outcome alone would let non-members pass as
// members.
boost::asio::awaitable<rest::Outcome<bool>> is_community_member(vostrel_db::PoolPtr pool, Uuid7 community_id,
                                                                std::string user_ref) {
  auto read = vostrel_db::community_member::is_user_community_member(std::move(pool), community_id,
                                                                     std::move(user_ref));
  auto member = co_await std::move(read);
  if (!member)
    co_return std::unexpected(reply::database_failure(kTarget, "is_user_community_member", member.error()));
  co_return *member;
}

// Built once on first use and kept for the life of the program. The two nullopt slots are the
// request and the response body, so delete declares neither.
const std::vector<group::Route<CommunitiesApi>>& CommunitiesApi::routes() {
  static const std::vector<group::Route<CommunitiesApi>> table = {
      {{"communities_list", "get", "/api/v1/communities", std::nullopt, group::body<CommunityListResponse>(),
        "List communities visible to the caller.",
        "Bearer token only. Returns all **public** communities plus **private** communities for which the caller "
        "has `community:view:<communityId>` or `community:view:*`."},
       &CommunitiesApi::communities_list},
      {{"communities_get", "get", "/api/v1/communities/{communityId}", std::nullopt, group::body<Community>(),
        "Get a community by ID.",
        "Bearer token only. **Public** communities are visible to any authenticated user. **Private** communities "
        "require `community:view:<communityId>` or `community:view:*`."},
       &CommunitiesApi::communities_get},
      {{"communities_create", "post", "/api/v1/communities", group::body<CreateCommunityRequest>(),
        group::body<Community>(), "Create a community.",
        "Requires `community:create:*`. The `owner` must be an existing user. The caller is always added as a "
        "member, and so is the owner. Returns **201** with the created `Community`."},
       &CommunitiesApi::communities_create},
      {{"communities_update", "put", "/api/v1/communities/{communityId}", group::body<UpdateCommunityRequest>(),
        group::body<Community>(), "Update a community.",
        "Requires `community:update:<communityId>` or a broader grant such as `community:update:*`. Body: "
        "`UpdateCommunityRequest`. Returns the updated `Community`."},
       &CommunitiesApi::communities_update},
      {{"communities_delete", "delete", "/api/v1/communities/{communityId}", std::nullopt, std::nullopt,
        "Delete a community.", "Requires `community:delete:<communityId>`. Returns an empty **200** on success."},
       &CommunitiesApi::communities_delete},
  };
  return table;
}

CommunitiesApi::CommunitiesApi(vostrel_config::VostrelConfig config, vostrel_storage::ObjectStorage storage,
                               vostrel_db::PoolPtr pool, vostrel_events::ChannelEventsProducer producer)
    : config_(std::move(config)), storage_(std::move(storage)), pool_(std::move(pool)), producer_(std::move(producer)) {}

// Reads the full set of communities and filters it in memory, so the cost follows the number of
// communities and not the number the caller can see.
CommunitiesApi::Answer CommunitiesApi::communities_list(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto read = vostrel_db::community::list_communities(api->pool());
  auto all = co_await std::move(read);
  if (!all) co_return std::unexpected(reply::database_failure(kTarget, "list_communities", all.error()));
  std::vector<Community> visible;
  visible.reserve(all->size());
  for (auto& community : *all) {
    // A public community passes without a permission lookup; a private one needs a view grant that
    // covers its id. With one public row, one private row the caller has a grant for and one
    // without, two remain, in their original order. The kept rows are moved out, so all must not
    // be read after the loop.
    if (!community.is_private || vostrel_auth::rbac::permission_satisfied(PermissionEntity::Community, "view",
                                                                          community.id.to_base62(),
                                                                          auth->context.permissions))
      visible.push_back(std::move(community));
  }
  // Icons are filled in after the filter, so no work is spent on communities the caller will not
  // receive.
  auto hydrated = co_await community_icon::hydrate_communities(api->storage(), std::move(visible));
  co_return reply::json(to_json(CommunityListResponse{std::move(hydrated)}));
}

CommunitiesApi::Answer CommunitiesApi::communities_get(Self api, http::Request request) {
  auto opening = community_path::open(request);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 id = opening->community_id;
  // The row is read before the access check because the check depends on it. An unknown id answers
  // 404, while an existing community the caller may not view answers the check's own failure.
  auto found = co_await load_community(api->pool(), id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (auto allowed = rbac::ensure_user_can_view_community(opening->context(), *found); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto hydrated = co_await community_icon::hydrate_community(api->storage(), std::move(*found));
  co_return reply::json(to_json(hydrated));
}

// Refuses in the order of authentication, body format, grant, field validation and owner lookup;
// nothing is written until all of these have passed.
CommunitiesApi::Answer CommunitiesApi::communities_create(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto body = reply::body_as<CreateCommunityRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto allowed = rbac::validate_user_has_permission(auth->context, PermissionEntity::Community, "create", "*");
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (auto errors = body->validate(); !errors.empty())
    co_return std::unexpected(rest::validation_error(errors.report()));

  const std::string owner_text = body->owner.to_at_string();
  auto owner_read = vostrel_db::user::get_user_by_user_ref(api->pool(), owner_text);
  auto owner = co_await std::move(owner_read);
  if (!owner) co_return std::unexpected(reply::database_failure(kTarget, "get_user_by_user_ref (owner)", owner.error()));
  // An owner who does not exist ends the request with 404 before the insert.
  if (!*owner) co_return std::unexpected(rest::not_found_failure());

  // The caller first, then the owner when that is someone else (byte comparison): both join in
  // the transaction that creates the community, so an error answer leaves no community behind.
  const UserRef caller = auth->context.user.user_ref();
  // When A creates a community owned by B, the list is A, B; when A owns it, the list is just A.
  // This avoids a duplicate membership and a duplicate event.
  std::vector<UserRef> added = {caller};
  if (owner_text != caller.to_at_string()) added.push_back(body->owner);
  std::vector<std::string> member_refs;
  for (const auto& user : added) member_refs.push_back(user.to_at_string());
  // The name, description and member_refs are moved away here. The events below therefore walk the
  // added list, which is still intact.
  auto insert = vostrel_db::community::insert_community_with_members(
      api->pool(), std::move(body->name), std::move(body->description), body->is_private,
      body->allows_join_requests, owner_text, api->config().auth.server_domain, std::move(member_refs));
  auto community = co_await std::move(insert);
  if (!community) co_return std::unexpected(reply::write_failure(kTarget, "insert_community", community.error()));
  // One task publishes them all, so the member events reach the broker before the creation.
  std::vector<std::pair<std::string, m::proto::SubscribeServerEnvelope>> announced;
  // With a separate owner this gives three envelopes: caller added, owner added, community
  // created. The text in each pair is the user's reference, and for the creation it is the
  // owner's.
  for (const auto& user : added)
    announced.emplace_back(user.to_at_string(),
                           events::envelope_of(events::community_member_added_payload(*community, user)));
  announced.emplace_back(community->owner.to_at_string(),
                         events::envelope_of(events::community_created_payload(*community)));
  api->producer().produce_community_member_events_detached(community->id.to_base62(), std::move(announced));
  // The insert takes no icon, so the new community is answered as it is, without the icon step the
  // reading handlers have.
  co_return reply::json(to_json(*community), 201);
}

// Works from checks without side effects towards writes: grant and fields, ownership rules, the
// icon upload, then the row, and last the old icon's removal and the events. Keep that order,
// since each later step relies on the earlier ones having passed.
CommunitiesApi::Answer CommunitiesApi::communities_update(Self api, http::Request request) {
  auto opening = community_path::open(request);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 id = opening->community_id;
  auto body = reply::body_as<UpdateCommunityRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  const std::string id_text = id.to_base62();
  // Checked before any row is read, so a caller without the grant gets the same refusal whether or
  // not the community exists.
  if (auto allowed = rbac::validate_user_has_permission(opening->context(), PermissionEntity::Community,
                                                        "update", id_text);
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (auto errors = body->validate(); !errors.empty())
    co_return std::unexpected(rest::validation_error(errors.report()));

  auto current_read = vostrel_db::community::get_community_by_id(api->pool(), id);
  auto current = co_await std::move(current_read);
  if (!current) co_return std::unexpected(reply::database_failure(kTarget, "get_community_by_id before update", current.error()));
  if (!*current) co_return std::unexpected(rest::not_found_failure());
  const std::string old_owner = (*current)->owner.to_at_string();
  const std::string new_owner = body->owner.to_at_string();
  // Compares the text forms of both references. The result decides whether the stricter check
  // below applies and is also passed on to the update.
  const bool owner_changes = new_owner != old_owner;

  // Ownership moves only by the current owner or by a server-role grant: a community role with
  // `community:update` must not let its holder take the community over.
  const std::string caller = opening->context().user.user_ref().to_at_string();
  // An owner handing over the community skips this query, and so does anyone who leaves the owner
  // as it is. Only another caller naming a new owner gets here.
  if (owner_changes && caller != old_owner) {
    auto grants_read = vostrel_db::server_role::list_effective_server_permissions(api->pool(), caller);
    auto grants = co_await std::move(grants_read);
    if (!grants) co_return std::unexpected(reply::database_failure(kTarget, "list_effective_server_permissions (owner)", grants.error()));
    // Tests the freshly read server grants and not the permissions in the request's context,
    // because the context's permissions already passed the update check above and may come from a
    // community role.
    if (!vostrel_auth::rbac::permission_satisfied(PermissionEntity::Community, "update", id_text, *grants))
      co_return std::unexpected(rbac::forbidden());
  }

  // Runs even when the owner stays the same, so the update also answers 404 if the current owner's
  // user record is missing.
  auto owner_read = vostrel_db::user::get_user_by_user_ref(api->pool(), new_owner);
  auto owner = co_await std::move(owner_read);
  if (!owner) co_return std::unexpected(reply::database_failure(kTarget, "get_user_by_user_ref (owner)", owner.error()));
  if (!*owner) co_return std::unexpected(rest::not_found_failure());

  // A new icon goes to a key of its own before the row names it; readers keep seeing the old one
  // until the update commits, and the new object is removed again when it does not.
  std::optional<std::string> icon_key;
  std::optional<std::string> icon_url;
  std::optional<std::string> icon_data_url;
  if (body->icon) {
    // Absent and empty differ: no icon field skips this block, while an empty string is refused
    // and does not serve as a way to remove the icon.
    if (body->icon->empty()) {
      vostrel_common::log::info(kTarget, "invalid community update: empty icon");
      co_return std::unexpected(
          rest::api_error(400, rest::codes::bad_request, "Icon field must not be empty when provided."));
    }
    auto jpeg = profile_avatar::decode_validate_jpeg_base64(*body->icon);
    if (!jpeg) {
      vostrel_common::log::info(kTarget, fmt::format("community icon decode: {}", jpeg.error()));
      co_return std::unexpected(rest::api_error(400, rest::codes::community_icon_invalid, std::move(jpeg.error())));
    }
    // Must come before the upload, which moves the decoded bytes away. The answer can then show
    // the new icon without reading it back from storage.
    icon_data_url =
        profile_avatar::encode_jpeg_data_url(std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
    auto stored = co_await profile_avatar::store_new_image(
        api->storage(), community_icon::icon_key_prefix(id), community_icon::kIconStem, std::move(*jpeg));
    // A failed upload stops here with the row untouched, so the community keeps its current icon.
    if (!stored) co_return std::unexpected(reply::database_failure(kTarget, "community icon PutObject failed", stored.error()));
    // The URL is derived from the key before the next line moves the key out of stored.
    icon_url = api->storage().public_object_url(*stored);
    icon_key = std::move(*stored);
  }

  // The row and the new owner's membership commit together: an owner is never left outside.
  auto update = vostrel_db::community::update_community_with_owner(
      api->pool(), id, std::move(body->name), std::move(body->description), body->is_private,
      body->allows_join_requests, new_owner, std::move(icon_url), owner_changes);
  auto changed = co_await std::move(update);
  if (!changed || !*changed) {
    // If no row matched, or the error rules out a write, nothing refers to the new object and it
    // is discarded. If the update may have been written despite the error, the object is kept,
    // because the row may already name it and removing it would break the icon.
    if (icon_key && (changed || !changed.error().maybe_written()))
      co_await vostrel_storage::discard(api->storage(), *icon_key, kTarget);
    if (!changed) co_return std::unexpected(reply::write_failure(kTarget, "update_community", changed.error()));
    co_return std::unexpected(rest::not_found_failure());
  }
  auto& written = **changed;
  // The old object is removed only now that the row names the new one. Without a new icon the
  // previous one stays in place.
  if (icon_key && written.previous_icon_url) {
    auto old_key = profile_avatar::image_key_of_url(community_icon::icon_key_prefix(id),
                                                    community_icon::kIconStem, *written.previous_icon_url);
    // Guards against removing the object just stored, should the previous URL lead to the same
    // key.
    if (old_key != *icon_key) co_await vostrel_storage::discard(api->storage(), std::move(old_key), kTarget);
  }
  // Only the community member is moved out; written.owner_joined is still read below and remains
  // valid.
  Community community = std::move(written.community);
  // A new icon is answered from the data URL built earlier; otherwise the stored icon is filled in
  // the way the reading handlers do it.
  if (icon_data_url) community.icon = std::move(*icon_data_url);
  else community = co_await community_icon::hydrate_community(api->storage(), std::move(community));

  std::vector<std::pair<std::string, m::proto::SubscribeServerEnvelope>> announced;
  // The joining event goes ahead of the update, matching the order used at creation. If nobody
  // joined, only the update is announced.
  if (written.owner_joined)
    announced.emplace_back(new_owner, events::envelope_of(events::community_member_added_payload(community, body->owner)));
  announced.emplace_back(community.owner.to_at_string(), events::envelope_of(events::community_updated_payload(community)));
  api->producer().produce_community_member_events_detached(id_text, std::move(announced));
  co_return reply::json(to_json(community));
}

CommunitiesApi::Answer CommunitiesApi::communities_delete(Self api, http::Request request) {
  auto opening = community_path::open(request);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 id = opening->community_id;
  const std::string id_text = id.to_base62();
  // As with the update, the grant is checked before the row is read, so an unknown id does not
  // show itself to a caller without it.
  if (auto allowed = rbac::validate_user_has_permission(opening->context(), PermissionEntity::Community,
                                                        "delete", id_text);
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The stored row is enough for the event: an icon that cannot be read must not keep a
  // community from being deleted.
  auto community = co_await load_community(api->pool(), id);
  if (!community) co_return std::unexpected(std::move(community.error()));
  auto remove = vostrel_db::community::delete_community(api->pool(), id);
  auto removed = co_await std::move(remove);
  if (!removed) co_return std::unexpected(reply::write_failure(kTarget, "delete_community", removed.error()));
  // The row existed a moment ago, so a count of zero means it went away in between. This caller
  // gets 404, and no second deletion event is sent.
  if (*removed == 0) co_return std::unexpected(rest::not_found_failure());
  // Announced only once the row is gone, so a failed or lost deletion announces nothing.
  api->producer().produce_community_member_event_detached(id_text, community->owner.to_at_string(),
                                                          events::envelope_of(events::community_deleted_payload(*community)));
  co_return reply::empty();
}

}  // namespace vostrel_api::communities
