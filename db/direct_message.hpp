#pragma once
// Direct-message rooms: an owner and a fixed member list, outside any community. Every
// operation takes one pooled connection; failures are DirectMessageRepoError.

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/repo_error.hpp"
#include "models/direct_message.hpp"
#include "models/identity.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::direct_message {

using vostrel_models::chat::DirectMessageRoom;
using vostrel_models::identity::UserRef;
using vostrel_models::uuid7::Uuid7;

enum class DirectMessageRepoErrorKind { Pool, Postgres, RoomNotFound, Json };

struct DirectMessageRepoError : RepoError<DirectMessageRepoErrorKind> {
  using Kind = DirectMessageRepoErrorKind;
  using RepoError::RepoError;
  // "pool: ", "postgres: ", "json: " and the cause; "direct message room not found".
  std::string text() const;
};

using RoomMembers = std::unordered_map<Uuid7, std::vector<UserRef>>;

// A room row (id, name, owner_username, owner_home_server) with an empty member list.
std::expected<DirectMessageRoom, PgError> row_to_room_no_members(const Row& row);

// The members of every listed room, each list by username ascending, on the caller's
// connection; rooms without members have no entry. An empty id list runs no statement.
boost::asio::awaitable<std::expected<RoomMembers, DirectMessageRepoError>> fetch_members_by_room_ids(
    PooledConnection& conn, const std::vector<Uuid7>& room_ids);

// The room with its members, or none.
boost::asio::awaitable<std::expected<std::optional<DirectMessageRoom>, DirectMessageRepoError>>
get_direct_message_room_by_id(PoolPtr pool, Uuid7 room_id);

// Every room the user owns or is a member of, each once, by name ascending, with members.
boost::asio::awaitable<std::expected<std::vector<DirectMessageRoom>, DirectMessageRepoError>>
list_direct_message_rooms_for_user(PoolPtr pool, UserRef user);

}  // namespace vostrel_db::direct_message
