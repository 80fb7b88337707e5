/*
 * Keeps one live_users row per connected user, holding a JSON map from connection id to kind and
 * session, and tells callers when a user goes online or offline. Registering, refreshing and
 * unregistering first take the user's turn and only then a pooled connection, so operations on one
 * user queue up without occupying the pool. Registrations are also listed in a process-wide
 * registry, and the first to get the turn writes all that are listed in one statement and leaves
 * each its result. The active session columns are derived from the connection map. The purge takes
 * no turn: it deletes expired rows in its own transaction, announces them after the commit, then
 * vacuums.
 */
#include "db/live_user.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/log.hpp"
#include "common/time_text.hpp"

namespace vostrel_db::live_user {

using boost::asio::awaitable;
using E = LiveStoreError;
namespace json = boost::json;

namespace {

// Both labels are attached as context to database errors, so that a failure names the operation it
// came from.
constexpr std::string_view kRegisterLabel = "register live connection";
constexpr std::string_view kUnregisterLabel = "unregister live connection";

E labelled(const PgError& e, std::string_view label) { return E(e).context(std::string(label)); }

// Text that does not parse becomes a JSON null, which connections_as_map turns into an empty map.
// Unregistering from such a row therefore finds no remaining connections instead of failing.
json::value parse_or_null(const std::string& text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  return ec ? json::value() : v;
}

// An absent id is sent as a typed null. In the registration statement the null lets COALESCE fall
// back to the id found in the stored map; in the unregister update it clears the column.
Param opt_uuid(const std::optional<Uuid>& id) {
  return id ? Param::uuid(id->bytes) : Param::null(2950 /* uuid */);
}

// Subscribe has no slot and would land in the screenshare one through the default branch, so
// callers must rule it out before calling.
std::optional<Uuid>& slot_of(ActiveSessionIds& ids, LiveConnectionKind kind) {
  switch (kind) {
    case LiveConnectionKind::Voice:
      return ids.voice;
    case LiveConnectionKind::Video:
      return ids.video;
    default:
      return ids.screenshare;
  }
}

// The reverse of connections_as_map, used to write the map back after a member was removed.
json::object to_object(const std::map<std::string, json::value>& members) {
  json::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

}  // namespace

// Rows live for 30 seconds past the last registration or refresh: one written at 12:00:00 expires
// at 12:00:30. Callers here pass this process's clock, while the purge compares the stored time
// with the database's NOW().
Timestamp ttl_expires_on(Timestamp now) { return now + std::chrono::seconds(30); }

// These texts are stored as "kind" in the connection map and compared literally by
// active_session_ids and the registration SQL, so a changed word must change in all three places.
std::string_view kind_text(LiveConnectionKind kind) {
  switch (kind) {
    case LiveConnectionKind::Subscribe:
      return "subscribe";
    case LiveConnectionKind::Voice:
      return "voice";
    case LiveConnectionKind::Video:
      return "video";
    case LiveConnectionKind::Screenshare:
      return "screenshare";
  }
  // Reached only for a value outside the enumerators, since every named kind returns above.
  return "subscribe";
}

// Builds one member of the connection map, such as {"kind":"voice","session_id":"..."}. A
// subscribe connection gets no session id even when one is passed.
json::object build_connection_meta(LiveConnectionKind kind, std::optional<Uuid> session_id) {
  json::object meta;
  meta["kind"] = kind_text(kind);
  if (kind != LiveConnectionKind::Subscribe && session_id) meta["session_id"] = session_id->to_hyphenated();
  return meta;
}

// Copies the members into an ordered map, so that later steps walk them by connection id whatever
// order the JSON had. Anything but an object gives an empty map.
std::map<std::string, json::value> connections_as_map(const json::value& connections) {
  std::map<std::string, json::value> out;
  if (const auto* o = connections.if_object()) {
    for (const auto& [k, v] : *o) out[std::string(k)] = v;
  }
  return out;
}

// Picks one session per kind out of the connection map. Members that are not objects or have no
// string "kind" are skipped. The registration SQL repeats this choice inside the database, so the
// two must stay in step.
ActiveSessionIds active_session_ids(const json::value& connections) {
  ActiveSessionIds ids;
  // std::map orders std::string keys as unsigned bytes.
  for (const auto& [id, meta] : connections_as_map(connections)) {
    const auto* o = meta.if_object();
    if (o == nullptr) continue;
    const auto* kind = o->if_contains("kind");
    if (kind == nullptr || !kind->is_string()) continue;
    std::optional<Uuid> session;
    if (const auto* s = o->if_contains("session_id"); s != nullptr && s->is_string()) {
      // An id that does not parse leaves `session` empty rather than ending the walk, so a later
      // member can still supply the kind's session.
      if (auto parsed = vostrel_common::parse_uuid(std::string_view(s->get_string()))) session = *parsed;
    }
    const std::string_view k = kind->get_string();
    std::optional<Uuid>* slot = k == "voice"         ? &ids.voice
                                : k == "video"       ? &ids.video
                                : k == "screenshare" ? &ids.screenshare
                                                     : nullptr;
    // The first usable id wins. With voice members "a" (unreadable session), "b" (S1) and "c"
    // (S2), "a" leaves the slot empty, "b" fills it with S1 and "c" changes nothing.
    if (slot != nullptr && !*slot) *slot = session;
  }
  return ids;
}

namespace {

// One statement, so that a registration holds its pooled connection and the user's row lock for
// no client round trip. It writes every connection of the user waiting to register ($7, one member
// each): the same as writing them one by one, subscribe connections first. `prior` locks and reads
// the row before the upsert (the upsert reads it as its source); a row first inserted by another
// process's registration is invisible to it, and then the map written tells whether it holds only
// the connections written here. The active ids are those of active_session_ids over the map as it
// was, with the last given session id of each kind in its slot: the member with the smallest
// connection id (bytewise) whose "session_id" is UUID text in any form parse_uuid takes.
constexpr std::string_view kRegisterSql = R"(
WITH prior AS (
  SELECT connections FROM live_users WHERE user_ref = $1 FOR UPDATE
), up AS (
  INSERT INTO live_users AS u (user_ref, username, home_server, active_voice_session_id, active_video_session_id,
                               active_screenshare_session_id, connections, expires_on)
  SELECT $1, $2, $3, $4, $5, $6, $7, $8 FROM (VALUES (1)) AS one LEFT JOIN prior ON true
  ON CONFLICT (user_ref) DO UPDATE SET
    username = EXCLUDED.username,
    home_server = EXCLUDED.home_server,
    connections = (CASE WHEN jsonb_typeof(u.connections) = 'object' THEN u.connections ELSE '{}'::jsonb END)
                  || EXCLUDED.connections,
    (active_voice_session_id, active_video_session_id, active_screenshare_session_id) = (
      SELECT COALESCE(EXCLUDED.active_voice_session_id,
                      (array_agg(m.sid ORDER BY m.id COLLATE "C") FILTER (WHERE m.kind = 'voice'))[1]),
             COALESCE(EXCLUDED.active_video_session_id,
                      (array_agg(m.sid ORDER BY m.id COLLATE "C") FILTER (WHERE m.kind = 'video'))[1]),
             COALESCE(EXCLUDED.active_screenshare_session_id,
                      (array_agg(m.sid ORDER BY m.id COLLATE "C") FILTER (WHERE m.kind = 'screenshare'))[1])
      FROM (
        SELECT e.key AS id, e.value->>'kind' AS kind,
               CASE WHEN jsonb_typeof(e.value->'session_id') = 'string' AND e.value->>'session_id' ~
                         '^([0-9a-fA-F]{32}|(urn:uuid:)?[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}'
                         '|[{][0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}[}])$'
                    THEN regexp_replace(e.value->>'session_id', '^urn:uuid:', '')::uuid END AS sid
        FROM jsonb_each(CASE WHEN jsonb_typeof(u.connections) = 'object' THEN u.connections ELSE '{}'::jsonb END) AS e
        WHERE jsonb_typeof(e.value) = 'object' AND jsonb_typeof(e.value->'kind') = 'string'
      ) AS m WHERE m.sid IS NOT NULL),
    expires_on = EXCLUDED.expires_on
  RETURNING (u.xmax = 0) AS inserted, u.connections
)
SELECT CASE WHEN up.inserted THEN true
            WHEN prior.connections IS NOT NULL
              THEN jsonb_typeof(prior.connections) <> 'object' OR prior.connections = '{}'::jsonb
            ELSE NOT EXISTS (SELECT 1 FROM jsonb_object_keys(up.connections) AS k WHERE NOT $7::jsonb ? k)
            END AS online
FROM up LEFT JOIN prior ON true)";

// A registration waiting for its user's turn. Whoever gets the turn first writes every one
// listed for the user, and those waiting behind find theirs written when their turn comes.
struct PendingRegistration {
  std::string connection_id;
  // The kind decides whether the session id goes into an active session slot; subscribe
  // registrations only add a map member.
  LiveConnectionKind kind;
  std::optional<Uuid> session_id;
  std::string username, home_server;
  // Set by the writer before it passes the turn on: whether this one brought the user online.
  std::optional<std::expected<bool, E>> online;
};
using PendingList = std::vector<std::shared_ptr<PendingRegistration>>;

// Per pool and user, while some registration waits.
struct PendingRegistrations {
  // Guards by_user. It is locked only inside the short methods below, which never suspend, so no
  // coroutine holds it across a co_await.
  std::mutex mutex;
  // Keyed by pool address and user. Entries are dropped once their list is taken or withdrawn to
  // nothing, so the map does not grow with every user ever seen.
  std::unordered_map<std::string, PendingList> by_user;

  // One registry for the whole process, which is why the key has to include the pool: two pools
  // serving the same user must not take each other's registrations.
  static PendingRegistrations& instance() {
    static PendingRegistrations registry;
    return registry;
  }
  // Appends, so the list keeps arrival order. The writer relies on that: the last entry supplies
  // the names and the last session id of each kind.
  void add(const std::string& key, std::shared_ptr<PendingRegistration> one) {
    std::lock_guard lock(mutex);
    by_user[key].push_back(std::move(one));
  }
  // Hands over the whole list and removes the entry, so each listed registration goes to one
  // writer. A user with nothing listed gives an empty list.
  PendingList take(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = by_user.find(key);
    if (it == by_user.end()) return {};
    auto list = std::move(it->second);
    by_user.erase(it);
    return list;
  }
  // Registrations taken but not written go back ahead of those listed since.
  void put_back(const std::string& key, PendingList list) {
    // Without this return, the lookup below would create an entry with an empty list that nobody
    // is waiting on.
    if (list.empty()) return;
    std::lock_guard lock(mutex);
    auto& listed = by_user[key];
    // Inserting at the front keeps arrival order: with [B, C] put back while D was listed, the
    // next writer takes [B, C, D], and D's names still win.
    listed.insert(listed.begin(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  // A caller that gives up before its registration was taken: it is not written.
  void withdraw(const std::string& key, const std::shared_ptr<PendingRegistration>& one) {
    std::lock_guard lock(mutex);
    auto it = by_user.find(key);
    if (it == by_user.end()) return;
    // Compares pointers, not contents, so another registration with the same connection id stays
    // listed. Nothing happens when this one was already taken.
    std::erase(it->second, one);
    if (it->second.empty()) by_user.erase(it);
  }
};

// Withdraws the registration when the caller's coroutine ends in any way, including being
// destroyed while it waits for the turn. After a normal write the registration is already off the
// list and this does nothing.
struct Withdraw {
  // Held by reference, so the key and the registration must be declared before this object and
  // outlive it.
  const std::string& key;
  const std::shared_ptr<PendingRegistration>& one;
  ~Withdraw() { PendingRegistrations::instance().withdraw(key, one); }
};

// Writes `batch` in one statement: whether the first of them brought the user online.
awaitable<std::expected<bool, E>> write_registrations(const PoolPtr& pool, const std::string& user_ref,
                                                      const PendingList& batch) {
  // Folds the batch into the state that writing its members one by one would leave. For voice S1,
  // then subscribe, then voice S2, the voice slot ends as S2 and the map has a member for each
  // connection id. A repeated connection id keeps its last entry.
  ActiveSessionIds ids;
  json::object map;
  for (const auto& one : batch) {
    if (one->kind != LiveConnectionKind::Subscribe) slot_of(ids, one->kind) = one->session_id;
    map[one->connection_id] = build_connection_meta(one->kind, one->session_id);
  }
  const auto expires_on = ttl_expires_on(vostrel_common::now_utc());
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // The names come from the newest registration, since each later write would have overwritten the
  // earlier names. The parameter order must match $1 to $8 in kRegisterSql.
  auto r = co_await conn->query(
      std::string(kRegisterSql),
      params(Param::text(user_ref), Param::text(batch.back()->username),
             Param::text(batch.back()->home_server), opt_uuid(ids.voice), opt_uuid(ids.video),
             opt_uuid(ids.screenshare), Param::jsonb(json::serialize(map)), Param::timestamptz(expires_on)));
  if (!r) co_return std::unexpected(labelled(r.error(), kRegisterLabel));
  // A missing row is reported as a failure, because without it there is no telling whether the
  // user came online.
  if (r->empty()) co_return std::unexpected(E::failed("no row written").context(std::string(kRegisterLabel)));
  auto online = r->row(0).boolean("online");
  if (!online) co_return std::unexpected(labelled(online.error(), kRegisterLabel));
  co_return *online;
}

// What unregister_body hands back. The defaults, empty names and Unchanged, stand for a user who
// had no live row.
struct Unregistered {
  std::string username, home_server;
  PresenceTransition transition = PresenceTransition::Unchanged;
};

// Locks the user's row, removes the connection from its map and decides by what is left: with
// other connections the row is updated, without them it is deleted or emptied. The lock holds off
// writers in other processes, which the in-process turn does not cover, between the read and the
// write.
awaitable<std::expected<TxnOutcome<Unregistered, E>, E>> unregister_body(Transaction& tx, const std::string& user_ref,
                                                                         const std::string& connection_id) {
  using Out = TxnOutcome<Unregistered, E>;
  auto read = co_await tx.query(
      "SELECT username, home_server, connections FROM live_users WHERE user_ref = $1 FOR UPDATE",
      params(Param::text(user_ref)));
  if (!read) co_return std::unexpected(labelled(read.error(), kUnregisterLabel));
  // No row means nothing to undo, and this is an ordinary outcome rather than an error:
  // unregistering after a purge already removed the user reports no second change.
  if (read->empty()) co_return Out::Rollback(Unregistered{});
  const auto row = read->row(0);
  auto username = row.text("username");
  auto home = row.text("home_server");
  auto text = row.json("connections");
  if (!username) co_return std::unexpected(labelled(username.error(), kUnregisterLabel));
  if (!home) co_return std::unexpected(labelled(home.error(), kUnregisterLabel));
  if (!text) co_return std::unexpected(labelled(text.error(), kUnregisterLabel));
  auto members = connections_as_map(parse_or_null(*text));
  // Erasing an id that is not in the map changes nothing.
  members.erase(connection_id);
  Unregistered out{std::move(*username), std::move(*home), PresenceTransition::Unchanged};
  if (!members.empty()) {
    const json::value map = to_object(members);
    // Recomputed from the remaining connections. If the removed one was the only voice connection,
    // ids.voice is empty and the column becomes null; if another voice connection remains, its
    // session takes the place.
    const auto ids = active_session_ids(map);
    auto upd = co_await tx.query(
        "UPDATE live_users SET connections = $2, active_voice_session_id = $3, active_video_session_id = $4, "
        "active_screenshare_session_id = $5 WHERE user_ref = $1",
        params(Param::text(user_ref), Param::jsonb(json::serialize(map)), opt_uuid(ids.voice), opt_uuid(ids.video),
               opt_uuid(ids.screenshare)));
    if (!upd) co_return std::unexpected(labelled(upd.error(), kUnregisterLabel));
    co_return Out::Commit(std::move(out));
  }
  // A join on another connection may already hold a participation that the row's deletion would
  // take with it (the participants reference the row); that connection registers next.
  auto del = co_await tx.query(
      "DELETE FROM live_users WHERE user_ref = $1 "
      "AND NOT EXISTS (SELECT 1 FROM live_voice_session_participants WHERE user_ref = $1 AND connection_id <> $2) "
      "AND NOT EXISTS (SELECT 1 FROM live_video_session_participants WHERE user_ref = $1 AND connection_id <> $2) "
      "AND NOT EXISTS (SELECT 1 FROM live_screenshare_session_participants WHERE user_ref = $1 AND connection_id <> $2)",
      params(Param::text(user_ref), Param::text(connection_id)));
  if (!del) co_return std::unexpected(labelled(del.error(), kUnregisterLabel));
  // Zero rows means a participation held by another connection kept the row in place.
  if (del->affected_rows() == 0) {
    // Only the map is emptied; the active session columns stay as the join left them. An empty map
    // also makes the next registration count as bringing the user online, which matches the
    // Offline reported here.
    auto emptied = co_await tx.query("UPDATE live_users SET connections = '{}'::jsonb WHERE user_ref = $1",
                                     params(Param::text(user_ref)));
    if (!emptied) co_return std::unexpected(labelled(emptied.error(), kUnregisterLabel));
  }
  // Reported whether the row was deleted or just emptied, since in both cases no registered
  // connection is left.
  out.transition = PresenceTransition::Offline;
  co_return Out::Commit(std::move(out));
}

}  // namespace

// Takes the in-process turn for one user's row. Callers take it before acquiring a connection, so
// those waiting occupy none, and keep the returned Turn in a local until they finish. A cancelled
// wait becomes a Cancelled pool error.
awaitable<std::expected<vostrel_common::KeyedTurns::Turn, E>> take_user_turn(const PoolPtr& pool,
                                                                             const std::string& user_ref) {
  auto turn = co_await pool->row_turns()->take("live_users/" + user_ref);
  if (!turn)
    co_return std::unexpected(
        E(PoolError{PoolError::Kind::Cancelled, "waiting for the user's turn was cancelled"}));
  co_return std::move(*turn);
}

// Lists the registration, waits for the user's turn, then either finds its result already set or
// writes everything listed. With A, B and C listed, A's turn writes all three, and B and C return
// without a statement of their own.
awaitable<std::expected<PresenceChange, E>> register_live_connection(PoolPtr pool, std::string user_ref,
                                                                     std::string username, std::string home_server,
                                                                     std::string connection_id,
                                                                     LiveConnectionKind kind,
                                                                     std::optional<Uuid> session_id) {
  // Checked before anything is listed, so the writer can count on each voice, video or screenshare
  // registration having a session id.
  if (kind != LiveConnectionKind::Subscribe && !session_id) {
    co_return std::unexpected(E::failed("voice/video/screenshare connection requires session_id"));
  }
  const std::string key = fmt::format("{}/{}", static_cast<const void*>(pool.get()), user_ref);
  // Shared ownership lets the writer set the result even if this caller has gone meanwhile. The
  // names are copied because they are moved into the returned change at the end.
  auto mine = std::make_shared<PendingRegistration>(
      PendingRegistration{std::move(connection_id), kind, session_id, username, home_server, std::nullopt});
  auto& pending = PendingRegistrations::instance();
  pending.add(key, mine);
  // Declared before the turn, so on the way out the turn is released first and the withdrawal runs
  // after it.
  Withdraw withdraw{key, mine};
  auto turn = co_await take_user_turn(pool, user_ref);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  // An empty result means no writer has finished this one yet. A result that is set, success or
  // error, is final and is not tried again.
  if (!mine->online) {
    // Takes everything listed up to now, including registrations that arrived while this caller
    // was waiting.
    auto batch = pending.take(key);
    // Taken by a writer that went before finishing (its task destroyed): written again.
    if (std::find(batch.begin(), batch.end(), mine) == batch.end()) batch.insert(batch.begin(), mine);
    auto online = co_await write_registrations(pool, user_ref, batch);
    // Read after the write, to tell a statement that failed because this caller was cancelled from
    // one that failed by itself.
    const bool cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled() !=
                           boost::asio::cancellation_type::none;
    // A cancelled caller whose write still succeeded takes the other branch, because the rows are
    // written and the others need their results.
    if (!online && cancelled) {
      // This caller's end is not the others' failure: they write theirs in their own turns.
      std::erase(batch, mine);
      // The others find no result in their turns, and the first of them takes the list again and
      // writes it.
      pending.put_back(key, std::move(batch));
      mine->online = std::unexpected(online.error());
    } else {
      // Only the first entry can be the one that brought the user online: a batch of three with
      // online true gives true, false, false, hence a single Online change. A failure of the
      // statement itself goes to every entry.
      for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i]->online =
            online ? std::expected<bool, E>(i == 0 && *online) : std::unexpected(online.error());
      }
    }
  }
  // The outer optional is set on every path by now; the inner expected holds either the online
  // flag or the error.
  if (!*mine->online) co_return std::unexpected(mine->online->error());
  co_return PresenceChange{std::move(user_ref), std::move(username), std::move(home_server),
                           **mine->online ? PresenceTransition::Online : PresenceTransition::Unchanged};
}

// Extends the whole row, so one connection's refresh keeps the user and all its other connections
// live. False means the row is gone or no longer lists this connection, so there was nothing to
// extend.
awaitable<std::expected<bool, E>> refresh_live_connection(PoolPtr pool, std::string user_ref,
                                                          std::string connection_id) {
  auto turn = co_await take_user_turn(pool, user_ref);
  if (!turn) co_return std::unexpected(std::move(turn.error()).context("pool"));
  const auto expires_on = ttl_expires_on(vostrel_common::now_utc());
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()).context("pool"));
  auto r = co_await conn->query("UPDATE live_users SET expires_on = $3 WHERE user_ref = $1 AND connections ? $2",
                                params(Param::text(user_ref), Param::text(connection_id),
                                       Param::timestamptz(expires_on)));
  if (!r) co_return std::unexpected(labelled(r.error(), "refresh live connection"));
  co_return r->affected_rows() > 0;
}

// Runs unregister_body in one transaction while holding the user's turn. The names in the returned
// change come from the stored row, and are empty when there was none.
awaitable<std::expected<PresenceChange, E>> unregister_live_connection(PoolPtr pool, std::string user_ref,
                                                                       std::string connection_id) {
  auto turn = co_await take_user_turn(pool, user_ref);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  auto body = co_await unregister_body(*tx, user_ref, connection_id);
  auto done = co_await finish_transaction(std::move(*tx), std::move(body));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return PresenceChange{std::move(user_ref), std::move(done->username), std::move(done->home_server),
                           done->transition};
}

namespace {

// Reads back an entry that purge_expired_live_records built. All three members must be strings;
// otherwise there is no entry at all rather than a partly filled one.
std::optional<PurgedLiveUserEntry> read_purged_entry(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  PurgedLiveUserEntry entry;
  for (auto [key, field] : {std::pair{"user_ref", &entry.user_ref}, std::pair{"username", &entry.username},
                            std::pair{"home_server", &entry.home_server}}) {
    const auto* member = o->if_contains(key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    *field = std::string(member->get_string());
  }
  return entry;
}

}  // namespace

// Turns each purged user into an Offline change. One unreadable entry fails the whole conversion,
// so callers never get a partial list.
vostrel_common::Result<std::vector<PresenceChange>> PurgeStats::purged_offline_changes() const {
  std::vector<PresenceChange> out;
  out.reserve(purged_live_users.size());
  for (const auto& v : purged_live_users) {
    auto entry = read_purged_entry(v);
    if (!entry) return vostrel_common::fail("parse purged live users");
    out.push_back(PresenceChange{std::move(entry->user_ref), std::move(entry->username),
                                 std::move(entry->home_server), PresenceTransition::Offline});
  }
  return out;
}

// Deletes expired participants, then sessions, then users, in the caller's transaction; committing
// or rolling back is left to the caller, and the first error stops it. Participants go first
// because their rows reference the live user's row.
awaitable<std::expected<PurgeStats, PgError>> purge_expired_live_records(Transaction& tx,
                                                                         std::string_view participants_table,
                                                                         std::string_view sessions_table,
                                                                         std::string_view broadcaster_column) {
  PurgeStats stats;
  // Table and column names cannot be bound as statement parameters, so they are formatted into the
  // text. They must be fixed identifiers, not input.
  auto p = co_await tx.query(fmt::format("DELETE FROM {} WHERE expires_on <= NOW()", participants_table));
  if (!p) co_return std::unexpected(p.error());
  stats.session_participants = p->affected_rows();
  // A session row expires only when no participant has refreshed it: its members all expired.
  // Whoever deletes the row announces the end, so the row locks make it once.
  auto s = co_await tx.query(fmt::format("DELETE FROM {} WHERE expires_on <= NOW() RETURNING community_id, channel_id{}{}",
                                         sessions_table, broadcaster_column.empty() ? "" : ", ",
                                         broadcaster_column));
  if (!s) co_return std::unexpected(s.error());
  stats.sessions = s->affected_rows();
  for (int i = 0; i < s->size(); ++i) {
    const auto row = s->row(i);
    auto community = row.uuid("community_id");
    if (!community) co_return std::unexpected(community.error());
    auto channel = row.uuid("channel_id");
    if (!channel) co_return std::unexpected(channel.error());
    // The broadcaster starts empty and stays so for kinds without a broadcaster column, for which
    // the RETURNING list ends at channel_id.
    ClosedSession closed{vostrel_models::uuid7::Uuid7(*community), vostrel_models::uuid7::Uuid7(*channel), {}};
    if (!broadcaster_column.empty()) {
      auto broadcaster = row.text(broadcaster_column);
      if (!broadcaster) co_return std::unexpected(broadcaster.error());
      closed.broadcaster_user_ref = std::move(*broadcaster);
    }
    stats.closed_sessions.push_back(std::move(closed));
  }
  auto u = co_await tx.query(
      "DELETE FROM live_users WHERE expires_on <= NOW() RETURNING user_ref, username, home_server");
  if (!u) co_return std::unexpected(u.error());
  for (int i = 0; i < u->size(); ++i) {
    const auto row = u->row(i);
    // The member names must match those read_purged_entry looks for.
    json::object entry;
    for (const char* column : {"user_ref", "username", "home_server"}) {
      auto v = row.text(column);
      if (!v) co_return std::unexpected(v.error());
      entry[column] = *v;
    }
    stats.purged_live_users.push_back(std::move(entry));
  }
  // RETURNING gives one row for each deleted user, so the row count is the number deleted.
  stats.live_users = static_cast<std::uint64_t>(u->size());
  co_return stats;
}

// Purges one kind of session in three stages: delete and commit, announce, then vacuum. An error
// from the vacuum stage does not undo the purge, which is committed and announced by then.
awaitable<std::expected<PurgeStats, LivePurgeError>> purge_expired_kind(PoolPtr pool, PurgeKind kind,
                                                                        PurgeAnnounce announce) {
  using PE = LivePurgeError;
  PurgeStats stats;
  {
    // The inner scope ends the transaction object and its connection before the announcement, so
    // neither is held while that runs.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(PE(conn.error()));
    auto tx = co_await Transaction::begin(std::move(*conn));
    if (!tx) co_return std::unexpected(PE(tx.error()));
    auto deleted = co_await purge_expired_live_records(*tx, kind.participants_table, kind.sessions_table,
                                                      kind.broadcaster_column);
    if (!deleted) {
      co_await tx->rollback();
      co_return std::unexpected(PE(deleted.error()));
    }
    auto committed = co_await tx->commit();
    if (!committed) co_return std::unexpected(PE(committed.error()));
    stats = std::move(*deleted);
  }
  // Runs after the commit, so deletions that were rolled back are never announced. It is called
  // even when nothing was deleted.
  if (announce) announce(stats);
  // With nothing deleted there are no dead rows from this run to clean up, so the log line and the
  // vacuum are skipped.
  if (stats.total() == 0) co_return stats;

  const auto as_field = [](std::uint64_t n) { return std::to_string(static_cast<std::int64_t>(n)); };
  vostrel_common::log::debug(kind.log_target, kind.purge_message,
                             {{"session_participants", as_field(stats.session_participants)},
                              {"sessions", as_field(stats.sessions)},
                              {"live_users", as_field(stats.live_users)}});
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(PE(conn.error()));
  for (auto table : kind.maintenance_tables) {
    // PostgreSQL refuses VACUUM inside a transaction block, so it runs as a plain statement on a
    // newly acquired connection. The first table that fails ends the loop.
    auto r = co_await conn->query(fmt::format("VACUUM (ANALYZE) {}", table));
    if (!r) co_return std::unexpected(PE(r.error()));
  }
  co_return stats;
}

}  // namespace vostrel_db::live_user
