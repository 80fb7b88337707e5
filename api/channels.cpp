// The channel operations: listing and reading with live sessions, creation, update and deletion
// announced to the members who may see the channel, and the profiles of those members.
#include "api/channels.hpp"

#include "api/auth_middleware.hpp"
#include "api/communities.hpp"
#include "api/community_path.hpp"
#include "api/events.hpp"
#include "api/profile_avatar.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "auth/rbac.hpp"
#include "db/channel.hpp"
#include "models/live_session.hpp"

namespace vostrel_api::channels {

namespace m = vostrel_models;
using auth_middleware::AuthenticatedContext;
using m::auth::PermissionEntity;
using m::channels::ChannelListResponse;
using m::channels::ChannelMembershipListResponse;
using m::channels::CreateChannelRequest;
using m::channels::UpdateChannelRequest;

namespace {

// Must match the {channelId} placeholder in the routes table below. Handlers for one channel pass
// it to community_path::open, which then also yields item_id; the list and create handlers leave
// it out and use only the community id.
constexpr std::string_view kChannelIdParam = "channelId";

rest::Failure conflict() {
  return rest::api_error(409, rest::codes::resource_conflict, rest::messages::conflict);
}

// The error's pg part may be unset, and it is tested before it is dereferenced. An error without
// one counts as no violation, so it takes the general failure path instead of the 409.
bool is_unique_violation(const vostrel_db::channel::ChannelRepoError& error) {
  return error.pg && vostrel_db::is_unique_violation(*error.pg);
}

// Takes the channel by value and hands its fields to the query, so callers may ask about a state
// that is not stored: create passes a channel not yet inserted, update passes both the old and the
// new form. The characters behind label must outlive the await, as the string literals passed here
// do.
boost::asio::awaitable<rest::Outcome<std::vector<m::identity::UserProfile>>> viewers_of(
    vostrel_db::PoolPtr pool, Uuid7 community_id, Channel channel, std::string_view label) {
  auto read = vostrel_db::channel::list_channel_viewer_profiles(std::move(pool), community_id, std::move(channel));
  auto viewers = co_await std::move(read);
  // The label goes into the failure report and tells apart the create, update, delete and members
  // callers, which all run this same query.
  if (!viewers) co_return std::unexpected(reply::database_failure(kTarget, label, viewers.error()));
  co_return std::move(*viewers);
}

}  // namespace

// The two branches never combine. On a public channel the permissions are not consulted, so a
// non-member holding a view grant is refused; on a non-public one is_member is ignored, so a
// member without a grant is refused. The list filter and the single-channel gate both decide
// through this function, which keeps their answers alike.
bool channel_visible(const AuthenticatedContext& context, const Uuid7& community_id, const Channel& channel,
                     bool is_member) {
  if (channel.is_public) return is_member;
  return vostrel_auth::rbac::channel_view_granted_by_permissions(community_id, channel.id, context.permissions);
}

// Each row pairs an operation's description (id, verb, path, request body, answer body, summary,
// text) with the static handler that serves it. A nullopt in a body slot means none is declared;
// channels_delete has it in both. The placeholders in the paths must stay equal to the parameter
// names the handlers read.
const std::vector<group::Route<ChannelsApi>>& ChannelsApi::routes() {
  using m::channels::ChannelScreenshareBroadcastsResponse;
  using m::channels::ChannelScreenshareViewersResponse;
  using m::channels::ChannelVideoParticipantsResponse;
  using m::channels::ChannelVoiceParticipantsResponse;
  using m::channels::ScreenshareBroadcast;
  // A function-local static is built once, on the first call, and its initialisation is
  // thread-safe. Callers therefore get a reference that stays valid for the rest of the program's
  // normal run.
  static const std::vector<group::Route<ChannelsApi>> table = {
      {{"channels_list", "get", "/api/v1/communities/{communityId}/channels", std::nullopt,
        group::body<ChannelListResponse>(), "List channels in a community.",
        "Bearer token only. **Public** channels are visible to any community member. Otherwise the caller needs "
        "`channel:view:<communityId>/<channelId>` or `channel:view:<communityId>/*` (or broader grants). Each "
        "channel includes `public`."},
       &ChannelsApi::channels_list},
      {{"channels_create", "post", "/api/v1/communities/{communityId}/channels", group::body<CreateChannelRequest>(),
        group::body<Channel>(), "Create a channel in a community.",
        "Requires `channel:create:<communityId>/*`. Body includes `public`; when true, the channel is visible to "
        "all community members. Returns **201** with the created channel."},
       &ChannelsApi::channels_create},
      {{"channels_get", "get", "/api/v1/communities/{communityId}/channels/{channelId}", std::nullopt,
        group::body<Channel>(), "Get a channel by ID.",
        "Same visibility rule as [`Self::channels_list`]. Returns the channel (includes `public`)."},
       &ChannelsApi::channels_get},
      {{"channels_update", "put", "/api/v1/communities/{communityId}/channels/{channelId}",
        group::body<UpdateChannelRequest>(), group::body<Channel>(), "Update a channel.",
        "Requires `channel:update:<communityId>/<channelId>` or `channel:update:<communityId>/*`. Returns the "
        "updated channel."},
       &ChannelsApi::channels_update},
      {{"channels_delete", "delete", "/api/v1/communities/{communityId}/channels/{channelId}", std::nullopt,
        std::nullopt, "Delete a channel.",
        "Requires `channel:delete:<communityId>/*`. Returns an empty **200** on success."},
       &ChannelsApi::channels_delete},
      {{"channels_members", "get", "/api/v1/communities/{communityId}/channels/{channelId}/members", std::nullopt,
        group::body<ChannelMembershipListResponse>(), "List members who can see a channel.",
        "Same visibility as the channel list (`channel:view`). Returns `{ communityId, channelId, profiles }` for "
        "community members who can view the channel."},
       &ChannelsApi::channels_members},
      {{"channels_voice_participants", "get",
        "/api/v1/communities/{communityId}/channels/{channelId}/voice/participants", std::nullopt,
        group::body<ChannelVoiceParticipantsResponse>(), "List voice session participants in a channel.",
        "Same visibility rule as [`Self::channels_members`]. Lists current participants in the channel's active "
        "voice session."},
       &ChannelsApi::channels_voice_participants},
      {{"channels_video_participants", "get",
        "/api/v1/communities/{communityId}/channels/{channelId}/video/participants", std::nullopt,
        group::body<ChannelVideoParticipantsResponse>(), "List video session participants in a channel.",
        "Same visibility rule as [`Self::channels_members`]. Lists current participants in the channel's active "
        "video session."},
       &ChannelsApi::channels_video_participants},
      {{"channels_screenshare_broadcasts", "get",
        "/api/v1/communities/{communityId}/channels/{channelId}/screenshare/users", std::nullopt,
        group::body<ChannelScreenshareBroadcastsResponse>(), "List active screenshare broadcasts in a channel.",
        "Same visibility rule as [`Self::channels_members`]. Returns users currently broadcasting their screen in "
        "the channel."},
       &ChannelsApi::channels_screenshare_broadcasts},
      {{"channels_screenshare_broadcast", "get",
        "/api/v1/communities/{communityId}/channels/{channelId}/screenshare/users/{userRef}", std::nullopt,
        group::body<ScreenshareBroadcast>(), "Get a screenshare broadcast by user.",
        "Same visibility rule as [`Self::channels_members`]. Returns a single `ScreenshareBroadcast` for "
        "`userRef`, or **404** when not broadcasting."},
       &ChannelsApi::channels_screenshare_broadcast},
      {{"channels_screenshare_viewers", "get",
        "/api/v1/communities/{communityId}/channels/{channelId}/screenshare/users/{userRef}/viewers", std::nullopt,
        group::body<ChannelScreenshareViewersResponse>(), "List viewers of a screenshare broadcast.",
        "Same visibility rule as [`Self::channels_members`]. Returns users viewing the broadcast from `userRef`, "
        "or **404** when that broadcast does not exist."},
       &ChannelsApi::channels_screenshare_viewers},
  };
  return table;
}

ChannelsApi::ChannelsApi(vostrel_db::PoolPtr pool, vostrel_storage::ObjectStorage storage,
                         vostrel_events::ChannelEventsProducer producer)
    : pool_(std::move(pool)), storage_(std::move(storage)), producer_(std::move(producer)) {}

// The checks run from existence to visibility: community, channel, membership, then the rule in
// channel_visible. A missing channel is thus answered with 404 before visibility is judged. The
// arguments are taken by value so that they live in the coroutine's frame across its awaits.
boost::asio::awaitable<rest::Outcome<Channel>> ChannelsApi::require_channel_for_members_list(
    Self api, AuthenticatedContext context, Uuid7 community_id, Uuid7 channel_id) {
  // Only the success of the load matters here; the community itself is dropped at the end of the
  // if statement.
  if (auto community = co_await communities::load_community(api->pool(), community_id); !community)
    co_return std::unexpected(std::move(community.error()));
  auto read = vostrel_db::channel::get_channel_by_id(api->pool(), community_id, channel_id);
  auto channel = co_await std::move(read);
  if (!channel) co_return std::unexpected(reply::database_failure(kTarget, "get_channel_by_id", channel.error()));
  // Two layers are unpacked: the outer result says whether the read worked, the inner one whether
  // a row was found. Success without a row is the 404 case, not a store failure.
  if (!*channel) co_return std::unexpected(rest::not_found_failure());
  // Membership is read even for non-public channels, where channel_visible ignores it, so a
  // failure of this read fails the request for either kind.
  auto member = co_await communities::is_community_member(api->pool(), community_id,
                                                          context.user.user_ref().to_at_string());
  if (!member) co_return std::unexpected(std::move(member.error()));
  if (!channel_visible(context, community_id, **channel, *member)) co_return std::unexpected(rbac::forbidden());
  co_return std::move(**channel);
}

// The request is taken by reference, so the caller must keep it alive until the await ends. The
// handlers do this by awaiting at once, with the request held in their own frame.
boost::asio::awaitable<rest::Outcome<ChannelsApi::ChannelView>> ChannelsApi::open_channel_view(
    Self api, const http::Request& request) {
  auto opening = community_path::open(request, kChannelIdParam);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  // Both ids are copied out first because the next step moves the authentication context out of
  // opening.
  const Uuid7 community_id = opening->community_id, channel_id = opening->item_id;
  auto channel = co_await require_channel_for_members_list(api, std::move(opening->auth.context),
                                                           community_id, channel_id);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return ChannelView{community_id, std::move(*channel)};
}

// Works on its own copy of the channel and returns it with sessions filled in. A failed live read
// becomes the error of the whole call; no channel with partial sessions is returned.
boost::asio::awaitable<rest::Outcome<Channel>> ChannelsApi::channel_with_sessions(Self api, Channel channel) {
  // Sessions are reset rather than left alone, so whatever the passed channel carried does not
  // reach the answer.
  if (channel.capabilities.empty()) {
    channel.sessions = ChannelSessions{};
    co_return channel;
  }
  // The channel is copied into the call, not moved, because it is still needed to receive the
  // sessions and be returned.
  auto sessions = co_await load_channel_sessions(api, channel);
  if (!sessions) co_return std::unexpected(std::move(sessions.error()));
  channel.sessions = std::move(*sessions);
  co_return channel;
}

// Reads all channels of the community in one query and filters them here. Membership does not
// depend on the channel, so it is read once before the loop. If no channel passes the filter, the
// answer is an empty list, not a 403.
ChannelsApi::Answer ChannelsApi::channels_list(Self api, http::Request request) {
  auto opening = community_path::open(request);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 community_id = opening->community_id;
  if (auto community = co_await communities::load_community(api->pool(), community_id); !community)
    co_return std::unexpected(std::move(community.error()));
  auto read = vostrel_db::channel::list_channels(api->pool(), community_id);
  auto all = co_await std::move(read);
  if (!all) co_return std::unexpected(reply::database_failure(kTarget, "list_channels", all.error()));
  auto member = co_await communities::is_community_member(api->pool(), community_id,
                                                          opening->context().user.user_ref().to_at_string());
  if (!member) co_return std::unexpected(std::move(member.error()));
  ChannelListResponse body;
  for (auto& channel : *all) {
    // Filtering comes before the session reads, so a hidden channel costs no live reads and cannot
    // fail the answer. With 5 channels of which 2 are visible, sessions are loaded for at most 2.
    if (!channel_visible(opening->context(), community_id, channel, *member)) continue;
    auto with_sessions = co_await channel_with_sessions(api, std::move(channel));
    // One failed session read fails the entire list; channels already collected in body are
    // discarded.
    if (!with_sessions) co_return std::unexpected(std::move(with_sessions.error()));
    body.channels.push_back(std::move(*with_sessions));
  }
  co_return reply::json(to_json(body));
}

ChannelsApi::Answer ChannelsApi::channels_get(Self api, http::Request request) {
  auto view = co_await open_channel_view(api, request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto with_sessions = co_await channel_with_sessions(api, std::move(view->channel));
  if (!with_sessions) co_return std::unexpected(std::move(with_sessions.error()));
  co_return reply::json(to_json(*with_sessions));
}

// Rejections come in a fixed order: path and authentication, unreadable body, missing permission,
// missing community, then invalid field values. A caller without the create permission therefore
// never gets the field report.
ChannelsApi::Answer ChannelsApi::channels_create(Self api, http::Request request) {
  auto opening = community_path::open(request);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 community_id = opening->community_id;
  auto body = reply::body_as<CreateChannelRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // No channel id is given because none exists yet; the check is made for the community as a
  // whole.
  if (auto allowed = rbac::validate_user_has_community_permission(
          opening->context(), community_id, PermissionEntity::Channel, std::nullopt, "create");
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto community = co_await communities::load_community(api->pool(), community_id);
  if (!community) co_return std::unexpected(std::move(community.error()));
  if (auto errors = body->validate(); !errors.empty())
    co_return std::unexpected(rest::validation_error(errors.report()));

  // Everything the answer and the event need is read before the insert: once the channel is
  // stored, nothing is left that could fail the answer.
  Channel channel{Uuid7::generate(), community_id,       body->name, body->description,
                  body->is_public,   body->capabilities, {}};
  // The audience is computed from the channel as it will be stored. It gets a copy, since channel
  // is still needed for its id, the event and the answer.
  auto viewers = co_await viewers_of(api->pool(), community_id, channel,
                                     "list_channel_viewer_profiles before channel insert");
  if (!viewers) co_return std::unexpected(std::move(viewers.error()));
  // The id generated above is passed along so that the stored row, the event and the answer name
  // the same channel. The body can be moved only here, after its fields were copied into channel.
  auto insert =
      vostrel_db::channel::insert_channel_with_id(api->pool(), community_id, channel.id, std::move(*body));
  auto inserted = co_await std::move(insert);
  if (!inserted) {
    // A uniqueness clash is the caller's conflict and gets 409; other insert errors go through
    // write_failure. Both leave before the event is produced.
    if (is_unique_violation(inserted.error())) co_return std::unexpected(conflict());
    co_return std::unexpected(reply::write_failure(kTarget, "insert_channel", inserted.error()));
  }
  // Produced only after the insert succeeded, so no event announces a channel that was refused.
  // The call is not awaited, and the answer does not depend on its outcome.
  api->producer().produce_community_channel_event_detached(
      community_id.to_base62(),
      events::envelope_of(events::community_channel_added_payload(*community, channel)),
      events::channel_viewer_event_metadata_from_profiles(*viewers));
  // The answer is built from the local value, not read back from the store. Its sessions are the
  // empty ones set at construction.
  co_return reply::json(to_json(channel), 201);
}

// Existence is checked before permission here, unlike in create and delete: an unknown channel
// gives 404 whether or not the caller may update. Field validation again comes after the
// permission check.
ChannelsApi::Answer ChannelsApi::channels_update(Self api, http::Request request) {
  auto opening = community_path::open(request, kChannelIdParam);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 community_id = opening->community_id, channel_id = opening->item_id;
  auto body = reply::body_as<UpdateChannelRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto community = co_await communities::load_community(api->pool(), community_id);
  if (!community) co_return std::unexpected(std::move(community.error()));
  auto read_before = vostrel_db::channel::get_channel_by_id(api->pool(), community_id, channel_id);
  auto before = co_await std::move(read_before);
  if (!before) co_return std::unexpected(reply::database_failure(kTarget, "get_channel_by_id before update", before.error()));
  if (!*before) co_return std::unexpected(rest::not_found_failure());
  // The channel id is part of this check, so a grant for this one channel is enough; create and
  // delete pass nullopt and ask for the community-wide one.
  if (auto allowed = rbac::validate_user_has_community_permission(
          opening->context(), community_id, PermissionEntity::Channel, channel_id, "update");
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (auto errors = body->validate(); !errors.empty())
    co_return std::unexpected(rest::validation_error(errors.report()));

  // The audience (whoever could see the channel before the change or can see it after it) and
  // the answer's sessions are read before the update, so nothing can fail once it commits.
  Channel after{channel_id,      community_id,       body->name, body->description,
                body->is_public, body->capabilities, {}};
  constexpr std::string_view label = "list_channel_viewer_profiles before channel update";
  // Queried with the stored state, so that members who lose sight of the channel through this
  // change are still told about it.
  auto old_viewers = co_await viewers_of(api->pool(), community_id, **before, label);
  if (!old_viewers) co_return std::unexpected(std::move(old_viewers.error()));
  // Queried with the new state, which adds those who gain sight of it, for example when the
  // channel turns public.
  auto new_viewers = co_await viewers_of(api->pool(), community_id, after, label);
  if (!new_viewers) co_return std::unexpected(std::move(new_viewers.error()));
  // Uses the new capabilities: if the update clears them, the answer carries empty sessions and no
  // live table is read. Passing a copy keeps after intact for the event.
  auto with_sessions = co_await channel_with_sessions(api, after);
  if (!with_sessions) co_return std::unexpected(std::move(with_sessions.error()));

  // The body's last use; after already holds copies of its fields, so moving it here loses
  // nothing.
  auto update = vostrel_db::channel::update_channel(api->pool(), community_id, channel_id, std::move(*body));
  auto changed = co_await std::move(update);
  if (!changed) {
    if (is_unique_violation(changed.error())) co_return std::unexpected(conflict());
    co_return std::unexpected(reply::write_failure(kTarget, "update_channel", changed.error()));
  }
  // No row changed although the channel was found earlier, as when it is deleted between the read
  // and the update. The caller gets 404 and no event goes out.
  if (*changed == 0) co_return std::unexpected(rest::not_found_failure());

  // The lists are joined without removing repeats. With 10 old and 3 new viewers, audience has 13
  // entries, and someone present in both lists appears twice.
  auto audience = std::move(*old_viewers);
  audience.insert(audience.end(), std::make_move_iterator(new_viewers->begin()),
                  std::make_move_iterator(new_viewers->end()));
  // The event carries after, whose sessions are empty, while the answer below carries the copy
  // with the live sessions.
  api->producer().produce_community_channel_event_detached(
      community_id.to_base62(),
      events::envelope_of(events::community_channel_updated_payload(*community, after)),
      events::channel_viewer_event_metadata_from_profiles(audience));
  co_return reply::json(to_json(*with_sessions));
}

// Permission is checked before anything is loaded, so a caller without it is refused the same way
// whether or not the channel exists. The channel is then read in full because the event describes
// it and its viewers.
ChannelsApi::Answer ChannelsApi::channels_delete(Self api, http::Request request) {
  auto opening = community_path::open(request, kChannelIdParam);
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  const Uuid7 community_id = opening->community_id, channel_id = opening->item_id;
  // The community-wide grant, although one channel is named.
  if (auto allowed = rbac::validate_user_has_community_permission(
          opening->context(), community_id, PermissionEntity::Channel, std::nullopt, "delete");
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto community = co_await communities::load_community(api->pool(), community_id);
  if (!community) co_return std::unexpected(std::move(community.error()));
  auto read = vostrel_db::channel::get_channel_by_id(api->pool(), community_id, channel_id);
  auto channel = co_await std::move(read);
  if (!channel) co_return std::unexpected(reply::database_failure(kTarget, "get_channel_by_id before delete", channel.error()));
  if (!*channel) co_return std::unexpected(rest::not_found_failure());
  auto viewers = co_await viewers_of(api->pool(), community_id, **channel,
                                     "list_channel_viewer_profiles before channel delete");
  if (!viewers) co_return std::unexpected(std::move(viewers.error()));
  // Payload and metadata are built while the channel's data is at hand. After the delete only the
  // event and an empty reply remain, with no further read that could fail.
  auto payload = events::community_channel_removed_payload(*community, **channel);
  auto metadata = events::channel_viewer_event_metadata_from_profiles(*viewers);

  auto remove = vostrel_db::channel::delete_channel(api->pool(), community_id, channel_id);
  auto removed = co_await std::move(remove);
  if (!removed) co_return std::unexpected(reply::database_failure(kTarget, "delete_channel", removed.error()));
  // Zero rows means that something else removed the channel after it was read. This request then
  // answers 404 and announces nothing, leaving the event to whichever request did the delete.
  if (*removed == 0) co_return std::unexpected(rest::not_found_failure());
  api->producer().produce_community_channel_event_detached(
      community_id.to_base62(), events::envelope_of(std::move(payload)), std::move(metadata));
  co_return reply::empty();
}

// The gate decides whether the caller may see the channel; the viewers query then lists who else
// may. Profiles pass through the avatar step, which uses the object storage, before they are put
// into the answer.
ChannelsApi::Answer ChannelsApi::channels_members(Self api, http::Request request) {
  auto view = co_await open_channel_view(api, request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  // Saved first because the channel is moved into the viewers query, while the answer still needs
  // its id.
  const Uuid7 channel_id = view->channel.id;
  auto viewers =
      co_await viewers_of(api->pool(), view->community_id, std::move(view->channel), "list_channel_viewer_profiles");
  if (!viewers) co_return std::unexpected(std::move(viewers.error()));
  auto profiles = co_await profile_avatar::hydrate_user_profiles(api->storage(), std::move(*viewers));
  co_return reply::json(to_json(ChannelMembershipListResponse{view->community_id, channel_id, std::move(profiles)}));
}

}  // namespace vostrel_api::channels
