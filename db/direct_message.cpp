/*
 * Reads and writes direct message rooms and the messages inside them, handing failures back as
 * error values rather than throwing them from this code. A room read takes two queries on one
 * connection: first the room rows with their owner, then the members of those rooms in one batch,
 * which are merged in by room id. Creating a room runs in a transaction, while a new message goes
 * through the shared ordered insert, which takes a lock on the room row. Edits and soft deletes
 * share one helper that runs an UPDATE and converts the row it returns. An empty optional means
 * that no row matched, which is not an error.
 */
#include "db/direct_message.hpp"

#include <algorithm>

#include "common/time_text.hpp"
#include "db/txn.hpp"

namespace vostrel_db::direct_message {

using boost::asio::awaitable;
using E = DirectMessageRepoError;

namespace {

// The two room reads share everything up to the owner join.
constexpr std::string_view kRoomSelect =
    "SELECT r.id, r.name, o.username AS owner_username, o.home_server AS owner_home_server "
    "FROM direct_message_rooms r INNER JOIN users o ON o.user_ref = r.owner_ref ";

// Unwraps the ids into the raw 16-byte form that the uuid array parameter takes, keeping their
// order and any duplicates.
std::vector<Uuid16> id_bytes(const std::vector<Uuid7>& ids) {
  std::vector<Uuid16> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.bytes());
  return out;
}

}  // namespace

// Pool, Postgres and JSON failures carry their detail in cause. The other two kinds have fixed
// texts and ignore it.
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
    case Kind::Behind:
      return "message id behind the newest in its room";
  }
  // Reached only if kind holds a value outside the enumerators; it also gives the function a
  // return on every path.
  return cause;
}

// Reads the columns by the names and aliases that kRoomSelect gives them, so a renamed alias there
// must be renamed here too. The first column that fails to read ends the conversion. The member
// list is left as default-constructed for the caller to fill.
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

// Borrows the caller's connection instead of acquiring one, so a room read never waits for a
// second pool slot while holding its first. The ORDER BY makes each room's list come out sorted by
// username.
awaitable<std::expected<RoomMembers, E>> fetch_members_by_room_ids(PooledConnection& conn,
                                                                   const std::vector<Uuid7>& room_ids) {
  RoomMembers members;
  // With no rooms there is nothing to look up, so the round trip is skipped.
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
    // The subscript creates a room's entry when its first member arrives. A room without members
    // therefore has no key at all, and callers must look it up with find.
    members[Uuid7(*room_id)].push_back(UserRef{std::move(*username), std::move(*home_server)});
  }
  co_return members;
}

// Looks up the room, then reuses the batch member query with a single id. An unknown id gives an
// empty optional before any member query runs.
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
  // A room with no members is missing from the map and keeps its empty list.
  if (auto it = members->find(room->id); it != members->end()) room->memberlist = std::move(it->second);
  co_return std::optional<DirectMessageRoom>(std::move(*room));
}

// Lists rooms the user owns or belongs to, by name. The LEFT JOIN keeps an owned room that has no
// members. The join also repeats an owned room once per member, so a room with three members gives
// its owner three rows, which GROUP BY folds back into one.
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
    // Ids are collected in step with the rooms so that one query can fetch the members of them
    // all, rather than one query per room.
    ids.push_back(room->id);
    rooms.push_back(std::move(*room));
  }
  auto members = co_await fetch_members_by_room_ids(*conn, ids);
  if (!members) co_return std::unexpected(std::move(members.error()));
  for (auto& room : rooms) {
    // Moving the list out of the map is fine because GROUP BY leaves each room id in the result
    // once, so no later room needs the same entry.
    if (auto it = members->find(room.id); it != members->end()) room.memberlist = std::move(it->second);
  }
  co_return rooms;
}

namespace {

// Must name the same columns as kReturning, because rows from both go through
// row_to_direct_message, which reads them by name. The trailing space here and the leading space
// there keep the joined SQL from running together.
constexpr std::string_view kMessageColumns =
    "SELECT id, room_id, date_created, date_edited, date_deleted, created_username, created_home_server, "
    "edited_username, edited_home_server, deleted_username, deleted_home_server, message_text, attachment "
    "FROM direct_messages ";
constexpr std::string_view kReturning =
    " RETURNING id, room_id, date_created, date_edited, date_deleted, created_username, created_home_server, "
    "edited_username, edited_home_server, deleted_username, deleted_home_server, message_text, attachment";


using RoomOutcome = TxnOutcome<Uuid7, E>;

// The statements of room creation, run inside the caller's transaction. It neither commits nor
// rolls back itself: it returns a Commit outcome holding the id, or an error, and
// finish_transaction acts on that.
awaitable<std::expected<RoomOutcome, E>> room_body(Transaction& tx, Uuid7 id, const std::string& name,
                                                   const std::string& owner, const std::vector<std::string>& members,
                                                   Timestamp joined) {
  auto room = co_await tx.query("INSERT INTO direct_message_rooms (id, name, owner_ref) VALUES ($1, $2, $3)",
                                params(Param::uuid(id.bytes()), Param::text(name), Param::text(owner)));
  if (!room) co_return std::unexpected(E(room.error()));
  // The room row has to exist before rows that refer to it. UNNEST turns the array into one row
  // per member, all with the same join time. The owner gets a member row only if the caller listed
  // them.
  if (!members.empty()) {
    auto added = co_await tx.query(
        "INSERT INTO direct_message_room_members (room_id, user_ref, date_joined) SELECT $1, UNNEST($2::text[]), $3 "
        "ON CONFLICT (room_id, user_ref) DO NOTHING",
        params(Param::uuid(id.bytes()), Param::text_array(members), Param::timestamptz(joined)));
    if (!added) co_return std::unexpected(E(added.error()));
  }
  co_return RoomOutcome::Commit(id);
}

}  // namespace

// The id is generated here, so it can be returned without reading it back from the insert.
awaitable<std::expected<Uuid7, E>> insert_direct_message_room(PoolPtr pool, std::string name, UserRef owner,
                                                              std::vector<UserRef> members) {
  const auto id = Uuid7::generate();
  const auto owner_ref = owner.to_at_string();
  const auto joined = vostrel_common::now_utc();
  std::vector<std::string> refs;
  refs.reserve(members.size());
  for (const auto& m : members) refs.push_back(m.to_at_string());
  // std::unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes
  // a, b, b and then a, b.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // The transaction takes over the connection, so conn must not be used after this line.
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  auto body = co_await room_body(*tx, id, name, owner_ref, refs, joined);
  co_return co_await finish_transaction(std::move(*tx), std::move(body));
}

// Returns the number of room rows deleted; 0 means no room had this id.
awaitable<std::expected<std::uint64_t, E>> delete_direct_message_room(PoolPtr pool, Uuid7 room_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query("DELETE FROM direct_message_rooms WHERE id = $1", params(Param::uuid(room_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return r->affected_rows();
}

// The columns shared with other chat messages are read by the common helper, and only room_id is
// read here. That helper reports either a Postgres error, which is checked for first, or a JSON
// error text.
std::expected<DirectMessage, E> row_to_direct_message(const Row& row) {
  DirectMessage m;
  if (auto common = chat_message::read_message_columns(row, m); !common) {
    if (common.error().pg) return std::unexpected(E(*common.error().pg));
    return std::unexpected(E(E::Kind::Json, std::move(common.error().json)));
  }
  auto room_id = row.uuid("room_id");
  if (!room_id) return std::unexpected(E(room_id.error()));
  m.room_id = Uuid7(*room_id);
  return m;
}

// Stores a message under the given id, if there is one, and returns the stored row. The outcome of
// the ordered insert decides between the row, RoomNotFound and Behind.
awaitable<std::expected<DirectMessage, E>> insert_direct_message(PoolPtr pool, Uuid7 room_id, UserRef author,
                                                                  std::string text,
                                                                  std::optional<ChatMessageAttachment> attachment,
                                                                  std::optional<Uuid7> message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto attachment_param = chat_message::detail::opt_attachment(attachment);
  // The plan holds the room key and three statements. The first locks the room row, so that
  // inserts into one room take turns; NO KEY UPDATE still lets foreign key checks on that row
  // proceed. The second looks for the highest id in the room at or above the candidate: with 7
  // stored, candidate 5 or 7 finds it and candidate 8 finds nothing. The third selects from the
  // room table, so it inserts no row if the room is gone.
  chat_message::detail::OrderedInsert plan{
      room_id.bytes(), "SELECT 1 FROM direct_message_rooms WHERE id = $1 FOR NO KEY UPDATE",
      "SELECT id AS newest FROM direct_messages WHERE id >= $1 AND room_id = $2 ORDER BY id DESC LIMIT 1",
      "INSERT INTO direct_messages (id, room_id, date_created, created_username, created_home_server, message_text, "
      "attachment) SELECT $1::uuid, r.id, $2, $3, $4, $5, $6 FROM direct_message_rooms r WHERE r.id = $7::uuid" +
          std::string(kReturning),
      [&](Uuid7 id, Timestamp now) {
        return params(Param::uuid(id.bytes()), Param::timestamptz(now), Param::text(author.username),
                      Param::text(author.home_server), Param::text(text), attachment_param,
                      Param::uuid(room_id.bytes()));
      }};
  auto placed = co_await chat_message::detail::insert_in_order(std::move(*conn), std::move(plan), message_id);
  if (!placed) co_return std::unexpected(E(placed.error()));
  using Placed = chat_message::detail::Placed;
  switch (placed->kind) {
    case Placed::Kind::NoParent: co_return std::unexpected(E(E::Kind::RoomNotFound));
    case Placed::Kind::Behind: {
      E behind(E::Kind::Behind);
      // Passes on the newest id in the room, so the caller can see what its id fell behind.
      behind.newest = placed->newest;
      behind.unavailable = true;  // nothing written; another try is drawn above the newest
      co_return std::unexpected(std::move(behind));
    }
    case Placed::Kind::Stored: break;
  }
  co_return row_to_direct_message(placed->stored.row(0));
}

// Both ids must match, so a message id from another room gives an empty optional. Soft-deleted
// messages are still returned here, unlike in the room listing.
awaitable<std::expected<std::optional<DirectMessage>, E>> get_direct_message_by_id(PoolPtr pool, Uuid7 room_id,
                                                                                   Uuid7 message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::string(kMessageColumns) + "WHERE id = $1 AND room_id = $2",
                                params(Param::uuid(message_id.bytes()), Param::uuid(room_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return std::optional<DirectMessage>{};
  auto m = row_to_direct_message(r->row(0));
  if (!m) co_return std::unexpected(std::move(m.error()));
  co_return std::optional<DirectMessage>(std::move(*m));
}

// Pages from newest to oldest, skipping soft-deleted messages. The cursor works only as a pair: if
// either half is absent, the page starts at the newest message. The comparison is strict and uses
// id to break ties, so after cursor (10:00, 5) come (10:00, 4) and (09:59, 9), but not the cursor
// row again.
awaitable<std::expected<std::vector<DirectMessage>, E>> list_direct_messages_for_room_desc(
    PoolPtr pool, Uuid7 room_id, std::optional<Timestamp> cursor_time, std::optional<Uuid7> cursor_id,
    std::int64_t limit) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      std::string(kMessageColumns) +
          "WHERE room_id = $1 AND date_deleted IS NULL AND ($2::timestamptz IS NULL OR $3::uuid IS NULL OR "
          "(date_created, id) < ($2::timestamptz, $3::uuid)) ORDER BY date_created DESC, id DESC LIMIT $4",
      params(Param::uuid(room_id.bytes()), chat_message::detail::opt_timestamptz(cursor_time),
             chat_message::detail::opt_uuid(cursor_id), Param::int8(limit)));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return map_rows<DirectMessage, E>(*r, row_to_direct_message);
}

namespace {

// Runs an UPDATE and returns the changed row. The sql must end after its WHERE clause, since the
// RETURNING list is appended here. No matching row gives an empty optional, which does not tell a
// missing message from a deleted one.
awaitable<std::expected<std::optional<DirectMessage>, E>> change_message(PoolPtr pool, std::string sql,
                                                                        std::vector<Param> args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::move(sql) + std::string(kReturning), std::move(args));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return std::optional<DirectMessage>{};
  auto m = row_to_direct_message(r->row(0));
  if (!m) co_return std::unexpected(std::move(m.error()));
  co_return std::optional<DirectMessage>(std::move(*m));
}

}  // namespace

// Replaces the text and the editor fields, so only the latest edit is recorded; the attachment is
// left as it was. A soft-deleted message cannot be edited, because the date_deleted test excludes
// it.
awaitable<std::expected<std::optional<DirectMessage>, E>> update_direct_message(PoolPtr pool, Uuid7 room_id,
                                                                                Uuid7 message_id, std::string text,
                                                                                UserRef editor) {
  co_return co_await change_message(
      std::move(pool),
      "UPDATE direct_messages SET message_text = $1, date_edited = $2, edited_username = $3, edited_home_server = $4 "
      "WHERE id = $5 AND room_id = $6 AND date_deleted IS NULL",
      params(Param::text(text), Param::timestamptz(vostrel_common::now_utc()), Param::text(editor.username),
             Param::text(editor.home_server), Param::uuid(message_id.bytes()), Param::uuid(room_id.bytes())));
}

// Marks the row as deleted and keeps its text and attachment in the table. A second delete matches
// nothing, so the first deleter and time stay in place and the caller gets an empty optional.
awaitable<std::expected<std::optional<DirectMessage>, E>> soft_delete_direct_message(PoolPtr pool, Uuid7 room_id,
                                                                                     Uuid7 message_id,
                                                                                     UserRef deleter) {
  co_return co_await change_message(
      std::move(pool),
      "UPDATE direct_messages SET date_deleted = $1, deleted_username = $2, deleted_home_server = $3 "
      "WHERE id = $4 AND room_id = $5 AND date_deleted IS NULL",
      params(Param::timestamptz(vostrel_common::now_utc()), Param::text(deleter.username),
             Param::text(deleter.home_server), Param::uuid(message_id.bytes()), Param::uuid(room_id.bytes())));
}

}  // namespace vostrel_db::direct_message
