// The caller's direct-message rooms, read cursors and unread summaries.
#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/auth_middleware.hpp"
#include "api/events.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "api/users.hpp"
#include "auth/rbac.hpp"
#include "db/channel.hpp"
#include "db/community.hpp"
#include "db/community_member.hpp"
#include "db/direct_message.hpp"
#include "db/read_cursor.hpp"
#include "models/direct_message.hpp"
#include "models/read_cursor.hpp"

namespace vostrel_api::read_cursor {

using boost::asio::awaitable;
using vostrel_models::auth::Permission;
using vostrel_models::identity::UserRef;
using vostrel_models::uuid7::Uuid7;
using ChannelPair = std::pair<Uuid7, Uuid7>;

// The (community, channel) pairs whose chat the caller may see, among the communities the
// caller belongs to: communities by name, then channels by name. A public channel needs the
// membership; any other channel a view grant. The first repository error ends the walk.
awaitable<std::expected<std::vector<ChannelPair>, std::string>> accessible_chat_channel_ids(
    vostrel_db::PoolPtr pool, std::string user_ref, std::vector<Permission> permissions) {
  // Filled in walk order, which later becomes the order of the unread answer through order_like.
  std::vector<ChannelPair> out;
  auto communities = co_await vostrel_db::community::list_communities_for_user(pool, user_ref);
  if (!communities) co_return std::unexpected(communities.error().text());
  for (const auto& community : *communities) {
    auto member =
        co_await vostrel_db::community_member::is_user_community_member(pool, community.id, user_ref);
    if (!member) co_return std::unexpected(member.error().text());
    // Membership is confirmed for each listed community on its own; one where the caller is not a
    // member is passed over, its public channels included.
    if (!*member) continue;
    auto channels = co_await vostrel_db::channel::list_channels(pool, community.id);
    if (!channels) co_return std::unexpected(channels.error().text());
    for (const auto& channel : *channels) {
      // The grant is looked up only for a channel that is not public. With a public channel A, a
      // private B without a grant and a private C with one, the result holds A and C.
      if (channel.is_public ||
          vostrel_auth::rbac::channel_view_granted_by_permissions(community.id, channel.id, permissions)) {
        out.emplace_back(community.id, channel.id);
      }
    }
  }
  co_return out;
}

// The ids of the rooms the caller owns or belongs to, by room name.
awaitable<std::expected<std::vector<Uuid7>, std::string>> accessible_direct_message_rooms(
    vostrel_db::PoolPtr pool, UserRef user) {
  auto rooms = co_await vostrel_db::direct_message::list_direct_message_rooms_for_user(std::move(pool),
                                                                                       std::move(user));
  if (!rooms) co_return std::unexpected(rooms.error().text());
  // Keeps the order in which the repository returned the rooms, because order_like later sorts the
  // summaries by the positions in this list.
  std::vector<Uuid7> ids;
  ids.reserve(rooms->size());
  for (const auto& room : *rooms) ids.push_back(room.id);
  co_return ids;
}

}  // namespace vostrel_api::read_cursor

namespace vostrel_api::users {

namespace m = vostrel_models;
namespace repo = vostrel_db::read_cursor;
using auth_middleware::TokenBasedAuth;
using vostrel_models::uuid7::Uuid7;

namespace {

// Gives the read cursor failures of both batch operations one label in the log and one kind of
// answer.
rest::Failure read_cursor_repo_err(const repo::ReadCursorRepoError& error) {
  return reply::database_failure(kTarget, "read cursor repo", error);
}

// 400 for a batch of more entries than one request may move.
std::optional<rest::Failure> oversized_batch(std::size_t entries) {
  // The limit itself is allowed: a batch of exactly kMaxReadCursorBatch entries passes and one
  // more is refused. An empty result means the request may go on.
  if (entries <= repo::kMaxReadCursorBatch) return std::nullopt;
  return rest::api_error(400, rest::codes::bad_request,
                         fmt::format("A batch may hold at most {} read cursor updates; this one holds {}.",
                                     repo::kMaxReadCursorBatch, entries));
}

void publish_to_user(const UsersApi& api, const std::string& user_ref, events::Payload payload) {
  // Without a producer the event is dropped silently, so cursor updates work the same whether or
  // not events are set up. The detached call is not awaited either.
  if (!api.producer()) return;
  api.producer()->produce_user_status_event_detached(user_ref, events::envelope_of(std::move(payload)));
}

// The standard library has no hash for std::pair, so the map keyed by community and channel needs
// its own.
struct PairHash {
  std::size_t operator()(const std::pair<Uuid7, Uuid7>& p) const noexcept {
    // Multiplying one half makes the order of the pair count: hashes 2 and 5 give 2 * 31 + 5 = 67,
    // the swapped pair 5 * 31 + 2 = 157.
    return std::hash<Uuid7>{}(p.first) * 31 + std::hash<Uuid7>{}(p.second);
  }
};

// The summary statements set no order; answer in the order of the visibility list instead.
template <class Hash, class Row, class Key, class KeyOf>
void order_like(std::vector<Row>& rows, const std::vector<Key>& keys, KeyOf key_of) {
  // Hash stands first among the template parameters so that a caller names it alone and the other
  // types are deduced from the arguments.
  std::unordered_map<Key, std::size_t, Hash> rank;
  // emplace keeps the first position of a repeated key: for the keys A, B, A the ranks are A = 0
  // and B = 1.
  for (std::size_t i = 0; i < keys.size(); ++i) rank.emplace(keys[i], i);
  const auto rank_of = [&](const Row& row) {
    auto it = rank.find(key_of(row));
    // A row whose key is not in the list ranks behind all the others. With the keys A, B and the
    // rows X, B, A the ranks are 2, 1, 0, and the sorted rows are A, B, X.
    return it == rank.end() ? keys.size() : it->second;
  };
  // The stable sort leaves rows of equal rank in the order in which they arrived.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& a, const Row& b) { return rank_of(a) < rank_of(b); });
}

}  // namespace

UsersApi::Answer UsersApi::users_me_directmessages(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto rooms = co_await vostrel_db::direct_message::list_direct_message_rooms_for_user(
      api->pool(), auth->context.user.user_ref());
  if (!rooms) {
    co_return std::unexpected(
        reply::database_failure(kTarget, "list_direct_message_rooms_for_user (me)", rooms.error()));
  }
  co_return reply::json(to_json(m::chat::DirectMessageRoomListResponse{std::move(*rooms)}));
}

// Works in two steps: first the channels the caller may see, then one summary query limited to
// exactly those. The visibility list is therefore the access check, and a channel missing from it
// cannot be asked about.
UsersApi::Answer UsersApi::users_me_channels_unread(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  const std::string user_ref = auth->context.user.user_ref().to_at_string();
  // The walk reports its errors as plain text, so a failure here is answered as an internal error,
  // while the typed error of the summary query below goes through database_failure.
  auto channels =
      co_await read_cursor::accessible_chat_channel_ids(api->pool(), user_ref, auth->context.permissions);
  if (!channels)
    co_return std::unexpected(
        reply::internal_error(kTarget, "accessible_chat_channel_ids", channels.error()));
  m::read_cursor::ChannelUnreadListResponse body;
  // With no visible channel the query is skipped and the answer is an empty list, not an error.
  if (!channels->empty()) {
    auto rows = co_await repo::batch_channel_unread_summary(api->pool(), user_ref, *channels);
    if (!rows) {
      co_return std::unexpected(
          reply::database_failure(kTarget, "batch_channel_unread_summary", rows.error()));
    }
    order_like<PairHash>(*rows, *channels, [](const repo::ChannelUnreadRow& r) {
      return std::pair<Uuid7, Uuid7>(r.community_id, r.channel_id);
    });
    for (const auto& row : *rows) {
      // The entry is filled by position, so these values have to stay in the order of the model's
      // members.
      body.channels.push_back(
          {row.community_id, row.channel_id, row.has_unread, row.unread_count, row.latest_message_id});
    }
  }
  co_return reply::json(to_json(body));
}

// The counterpart of the channel summary for rooms: the rooms the caller owns or belongs to bound
// the query, and an empty list skips it.
UsersApi::Answer UsersApi::users_me_directmessages_unread(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  const auto user = auth->context.user.user_ref();
  // Receives a copy of the user, since the reference is needed again for the summary query.
  auto rooms = co_await read_cursor::accessible_direct_message_rooms(api->pool(), user);
  if (!rooms)
    co_return std::unexpected(
        reply::internal_error(kTarget, "accessible_direct_message_rooms", rooms.error()));
  m::read_cursor::DirectMessageUnreadListResponse body;
  if (!rooms->empty()) {
    auto rows = co_await repo::batch_dm_unread_summary(api->pool(), user.to_at_string(), *rooms);
    if (!rows)
      co_return std::unexpected(
          reply::database_failure(kTarget, "batch_dm_unread_summary", rows.error()));
    // A room is identified by one id, so the standard hash of Uuid7 is enough and no pair hash is
    // needed.
    order_like<std::hash<Uuid7>>(*rows, *rooms,
                                 [](const repo::DirectMessageUnreadRow& r) { return r.room_id; });
    for (const auto& row : *rows)
      body.rooms.push_back({row.room_id, row.has_unread, row.unread_count, row.latest_message_id});
  }
  co_return reply::json(to_json(body));
}

// Moves read cursors in a fixed order: parse, limit the size, check the entries, write, publish.
// The checks only read, and events go out after the write has succeeded.
UsersApi::Answer UsersApi::users_me_channels_read(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto batch = reply::body_as<m::read_cursor::ChannelReadCursorBatchRequest>(request);
  if (!batch) co_return std::unexpected(std::move(batch.error()));
  const auto& context = auth->context;
  const std::string user_ref = context.user.user_ref().to_at_string();

  // Tested before the first query, so an oversized batch costs no database work.
  if (auto refused = oversized_batch(batch->updates.size())) co_return std::unexpected(std::move(*refused));

  // Every entry is checked before anything is written, so a refusal changes no cursor; the first
  // failing entry decides the answer. One statement reads what all of them refer to.
  auto targets = co_await repo::channel_read_targets(api->pool(), user_ref, batch->updates);
  if (!targets) co_return std::unexpected(read_cursor_repo_err(targets.error()));
  for (std::size_t i = 0; i < batch->updates.size(); ++i) {
    const auto& update = batch->updates[i];
    // Targets are matched to updates by position: the repository has to return one entry per
    // update, in the same order.
    const auto& target = (*targets)[i];
    if (!target.channel_found) {
      co_return std::unexpected(
          rest::api_error(404, rest::codes::resource_not_found, rest::messages::channel_not_found));
    }
    // Runs before the message is looked at, so a caller who may not see the channel is refused
    // without learning whether the message exists there. Membership and the public flag come from
    // the query above, so no further read is needed.
    auto visible = rbac::ensure_user_can_view_channel_chat(context, update.community_id, update.channel_id,
                                                           target.is_public, target.member);
    if (!visible) co_return std::unexpected(std::move(visible.error()));
    if (!target.message_found) {
      co_return std::unexpected(
          rest::api_error(400, rest::codes::bad_request, rest::messages::message_not_in_channel));
    }
  }
  // From here on batch->updates is moved from; the events below are built from what the repository
  // returns.
  auto accepted = std::move(batch->updates);

  auto applied = co_await repo::batch_upsert_channel_read_cursors(api->pool(), user_ref, std::move(accepted));
  if (!applied) co_return std::unexpected(read_cursor_repo_err(applied.error()));
  // Publishes one event for each update the repository reports back, with the values it returned
  // and not those of the request.
  for (const auto& update : *applied) {
    publish_to_user(*api, user_ref,
                    events::channel_read_cursor_updated_payload(update.community_id, update.channel_id,
                                                                update.last_read_message_id));
  }
  co_return reply::empty();
}

// Follows the same order as the channel version, but visibility is decided from the room itself,
// which has to be loaded first.
UsersApi::Answer UsersApi::users_me_directmessages_read(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto batch = reply::body_as<m::read_cursor::DirectMessageReadCursorBatchRequest>(request);
  if (!batch) co_return std::unexpected(std::move(batch.error()));
  const auto& context = auth->context;
  const std::string user_ref = context.user.user_ref().to_at_string();

  if (auto refused = oversized_batch(batch->updates.size())) co_return std::unexpected(std::move(*refused));

  // Rooms are few and read once each; the messages of all entries in one statement.
  auto found = co_await repo::dm_read_messages_found(api->pool(), batch->updates);
  if (!found) co_return std::unexpected(read_cursor_repo_err(found.error()));
  // Remembers the decision per room for the length of this request: a batch with three entries for
  // one room loads that room once.
  std::unordered_map<Uuid7, bool> room_visible;
  for (std::size_t i = 0; i < batch->updates.size(); ++i) {
    const auto& update = batch->updates[i];
    auto known = room_visible.find(update.room_id);
    if (known == room_visible.end()) {
      auto room = co_await vostrel_db::direct_message::get_direct_message_room_by_id(api->pool(), update.room_id);
      if (!room) {
        co_return std::unexpected(
            reply::database_failure(kTarget, "get_direct_message_room_by_id", room.error()));
      }
      // A room that does not exist ends the request with 404 and never enters the map.
      if (!*room) {
        co_return std::unexpected(
            rest::api_error(404, rest::codes::resource_not_found, rest::messages::dm_room_not_found));
      }
      // emplace hands back the iterator to the new entry, so the check below reads known the same
      // way for a fresh room and a remembered one.
      known = room_visible.emplace(update.room_id, rbac::user_can_view_direct_message_room(context, **room)).first;
    }
    // Stands before the message check, so that a caller outside the room learns nothing about its
    // messages. found is matched to the updates by position.
    if (!known->second) co_return std::unexpected(rbac::forbidden());
    if (!(*found)[i]) {
      co_return std::unexpected(
          rest::api_error(400, rest::codes::bad_request, rest::messages::message_not_in_room));
    }
  }
  auto accepted = std::move(batch->updates);

  auto applied = co_await repo::batch_upsert_dm_read_cursors(api->pool(), user_ref, std::move(accepted));
  if (!applied) co_return std::unexpected(read_cursor_repo_err(applied.error()));
  // Reached only when the write succeeded; a refused or failed batch publishes nothing.
  for (const auto& update : *applied) {
    publish_to_user(
        *api, user_ref,
        events::direct_message_read_cursor_updated_payload(update.room_id, update.last_read_message_id));
  }
  co_return reply::empty();
}

}  // namespace vostrel_api::users
