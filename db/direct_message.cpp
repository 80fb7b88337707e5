#include "db/direct_message.hpp"

namespace vostrel_db::direct_message {

using boost::asio::awaitable;
using E = DirectMessageRepoError;

namespace {

// The two room reads share everything up to the owner join.
constexpr std::string_view kRoomSelect =
    "SELECT r.id, r.name, o.username AS owner_username, o.home_server AS owner_home_server "
    "FROM direct_message_rooms r INNER JOIN users o ON o.user_ref = r.owner_ref ";

std::vector<Uuid16> id_bytes(const std::vector<Uuid7>& ids) {
  std::vector<Uuid16> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.bytes());
  return out;
}

}  // namespace

std::string DirectMessageRepoError::text() const {
  switch (kind) {
    case Kind::Pool:
      return "pool: " + cause;
    case Kind::Postgres:
      return "postgres: " + cause;
    case Kind::RoomNotFound:
      return "direct message room not found";
    case Kind::Json:
      return "json: " + cause;
  }
  return cause;
}

std::expected<DirectMessageRoom, PgError> row_to_room_no_members(const Row& row) {
  auto id = row.uuid("id");
  if (!id) return std::unexpected(id.error());
  auto name = row.text("name");
  if (!name) return std::unexpected(name.error());
  auto owner_username = row.text("owner_username");
  if (!owner_username) return std::unexpected(owner_username.error());
  auto owner_home_server = row.text("owner_home_server");
  if (!owner_home_server) return std::unexpected(owner_home_server.error());
  DirectMessageRoom room;
  room.id = Uuid7(*id);
  room.name = std::move(*name);
  room.owner = UserRef{std::move(*owner_username), std::move(*owner_home_server)};
  return room;
}

awaitable<std::expected<RoomMembers, E>> fetch_members_by_room_ids(PooledConnection& conn,
                                                                   const std::vector<Uuid7>& room_ids) {
  RoomMembers members;
  if (room_ids.empty()) co_return members;
  const auto ids = id_bytes(room_ids);
  auto r = co_await conn.query(
      "SELECT m.room_id, u.username, u.home_server FROM direct_message_room_members m "
      "INNER JOIN users u ON u.user_ref = m.user_ref WHERE m.room_id = ANY($1) ORDER BY m.room_id, "
      "u.username ASC",
      params(Param::uuid_array(ids)));
  if (!r) co_return std::unexpected(E(r.error()));
  for (int i = 0; i < r->size(); ++i) {
    const auto row = r->row(i);
    auto room_id = row.uuid("room_id");
    if (!room_id) co_return std::unexpected(E(room_id.error()));
    auto username = row.text("username");
    if (!username) co_return std::unexpected(E(username.error()));
    auto home_server = row.text("home_server");
    if (!home_server) co_return std::unexpected(E(home_server.error()));
    members[Uuid7(*room_id)].push_back(UserRef{std::move(*username), std::move(*home_server)});
  }
  co_return members;
}

awaitable<std::expected<std::optional<DirectMessageRoom>, E>> get_direct_message_room_by_id(PoolPtr pool,
                                                                                            Uuid7 room_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::string(kRoomSelect) + "WHERE r.id = $1",
                                params(Param::uuid(room_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return std::optional<DirectMessageRoom>{};
  auto room = row_to_room_no_members(r->row(0));
  if (!room) co_return std::unexpected(E(room.error()));
  std::vector<Uuid7> ids(1, room->id);
  auto members = co_await fetch_members_by_room_ids(*conn, ids);
  if (!members) co_return std::unexpected(std::move(members.error()));
  if (auto it = members->find(room->id); it != members->end()) room->memberlist = std::move(it->second);
  co_return std::optional<DirectMessageRoom>(std::move(*room));
}

awaitable<std::expected<std::vector<DirectMessageRoom>, E>> list_direct_message_rooms_for_user(PoolPtr pool,
                                                                                               UserRef user) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  const std::string user_ref = user.to_at_string();
  auto r = co_await conn->query(std::string(kRoomSelect) +
                                    "LEFT JOIN direct_message_room_members m ON m.room_id = r.id WHERE "
                                    "r.owner_ref = $1 OR m.user_ref = $1 "
                                    "GROUP BY r.id, r.name, o.username, o.home_server ORDER BY r.name ASC",
                                params(Param::text(user_ref)));
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<DirectMessageRoom> rooms;
  std::vector<Uuid7> ids;
  rooms.reserve(static_cast<std::size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    auto room = row_to_room_no_members(r->row(i));
    if (!room) co_return std::unexpected(E(room.error()));
    ids.push_back(room->id);
    rooms.push_back(std::move(*room));
  }
  auto members = co_await fetch_members_by_room_ids(*conn, ids);
  if (!members) co_return std::unexpected(std::move(members.error()));
  for (auto& room : rooms) {
    if (auto it = members->find(room.id); it != members->end()) room.memberlist = std::move(it->second);
  }
  co_return rooms;
}

}  // namespace vostrel_db::direct_message
