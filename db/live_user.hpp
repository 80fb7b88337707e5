#pragma once
// The live connection registry: each real-time connection of a user is one member of the
// `connections` map of the user's live_users row. Registration (one statement) and unregistration
// (one transaction) lock the row and report the presence change they caused;
// refresh is one statement that extends the row's expiry while the connection is recorded.
// Every live row expires 30 s after its last write (ttl_expires_on); readers count a row only
// while "expires_on > NOW()". Also the deletions shared by the purge steps of the session
// stores. Operations keep no state in the process; safe to call from any task.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error_chain.hpp"
#include "common/uuid.hpp"
#include "db/live_error.hpp"
#include "db/pool.hpp"
#include "db/txn.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::live_user {

using vostrel_common::Uuid;

// `now` plus 30 seconds: the expiry every write of a live row stores.
Timestamp ttl_expires_on(Timestamp now);

enum class LiveConnectionKind { Subscribe, Voice, Video, Screenshare };
// "subscribe", "voice", "video", "screenshare".
std::string_view kind_text(LiveConnectionKind kind);

enum class PresenceTransition { Unchanged, Online, Offline };

struct PresenceChange {
  std::string user_ref;
  std::string username;
  std::string home_server;
  PresenceTransition transition = PresenceTransition::Unchanged;
  friend bool operator==(const PresenceChange&, const PresenceChange&) = default;
};

// {"kind": text} for a subscribe connection (a session id is ignored); {"kind": text,
// "session_id": lowercase hyphenated id} for the others (a missing id gives no member).
boost::json::object build_connection_meta(LiveConnectionKind kind, std::optional<Uuid> session_id);

// The members of a stored map, ordered by connection id byte by byte; anything that is not a
// JSON object gives an empty map.
std::map<std::string, boost::json::value> connections_as_map(const boost::json::value& connections);

struct ActiveSessionIds {
  std::optional<Uuid> voice;
  std::optional<Uuid> video;
  std::optional<Uuid> screenshare;
  friend bool operator==(const ActiveSessionIds&, const ActiveSessionIds&) = default;
};

// Per kind, the session id of the member with the smallest connection id whose "session_id"
// is UUID text; malformed members are passed over, never an error.
ActiveSessionIds active_session_ids(const boost::json::value& connections);

// The user's turn on their live row in this process (Pool::row_turns). Every operation of the
// real-time services that writes one user's live row takes it before a pooled connection, so that a
// burst of one user's connections queues here, not on the row's lock with the pool's connections.
// Fails (Pool, Cancelled) only when the waiting task is cancelled.
boost::asio::awaitable<std::expected<vostrel_common::KeyedTurns::Turn, LiveStoreError>> take_user_turn(
    const PoolPtr& pool, const std::string& user_ref);

// Records the connection in the user's row (creating it when absent) and sets its expiry 30 s
// ahead. Online when the map held no member before (of registrations written together, the
// first), else Unchanged. A voice, video or screenshare connection without a session id is
// refused (Failed) before the pool is used.
// In the user's turn, one statement outside a transaction, which also writes the user's other
// registrations waiting by then (each gets its own answer). Errors: pool failures unlabelled; the
// statement's labelled "register live connection".
boost::asio::awaitable<std::expected<PresenceChange, LiveStoreError>> register_live_connection(
    PoolPtr pool, std::string user_ref, std::string username, std::string home_server,
    std::string connection_id, LiveConnectionKind kind, std::optional<Uuid> session_id);

// Extends the row's expiry when its map records the connection id: true; false when no row
// does. One statement, no transaction. Errors labelled "pool" or "refresh live connection".
boost::asio::awaitable<std::expected<bool, LiveStoreError>> refresh_live_connection(PoolPtr pool,
                                                                                    std::string user_ref,
                                                                                    std::string connection_id);

// Removes the connection's member; deletes the row (and through the cascade the user's
// participant rows) when none remains: Offline. No row: Unchanged with empty username and
// home server, nothing written. Never moves the expiry. Errors as registration, labelled
// "unregister live connection".
boost::asio::awaitable<std::expected<PresenceChange, LiveStoreError>> unregister_live_connection(
    PoolPtr pool, std::string user_ref, std::string connection_id);

// One purged live_users row as carried through the purge's transaction.
struct PurgedLiveUserEntry {
  std::string user_ref;
  std::string username;
  std::string home_server;
};

// A session row that a purge step deleted: the session ended without its Closed event.
struct ClosedSession {
  vostrel_models::uuid7::Uuid7 community_id;
  vostrel_models::uuid7::Uuid7 channel_id;
  std::string broadcaster_user_ref;  // screenshare only
  friend bool operator==(const ClosedSession&, const ClosedSession&) = default;
};

// What one purge step deleted: the purged live users as a JSON array of
// {"user_ref","username","home_server"} objects in database order, the closed sessions, and
// the counts.
struct PurgeStats {
  boost::json::array purged_live_users;
  std::vector<ClosedSession> closed_sessions;
  std::uint64_t session_participants = 0;
  std::uint64_t sessions = 0;
  std::uint64_t live_users = 0;

  std::uint64_t total() const { return session_participants + sessions + live_users; }
  // One Offline change per purged user, in array order; a malformed array or element fails
  // with "parse purged live users".
  vostrel_common::Result<std::vector<PresenceChange>> purged_offline_changes() const;
};

// Inside the caller's open transaction (neither commits nor rolls back): deletes the expired
// rows of the participants table, then of the sessions table (returning their channels, and
// `broadcaster_column` when given), then of live_users, returning the latter. Table and column
// names are written into the statements and must be fixed names.
boost::asio::awaitable<std::expected<PurgeStats, PgError>> purge_expired_live_records(
    Transaction& tx, std::string_view participants_table, std::string_view sessions_table,
    std::string_view broadcaster_column = {});

// One kind's purge step as the session stores run it.
struct PurgeKind {
  std::string_view participants_table;
  std::string_view sessions_table;
  std::vector<std::string_view> maintenance_tables;  // VACUUM (ANALYZE) order
  std::string_view log_target;
  std::string_view purge_message;  // DEBUG line when something was deleted
  std::string_view broadcaster_column = {};
};

// Called with the stats once the deletions have committed, before any maintenance.
using PurgeAnnounce = std::function<void(const PurgeStats&)>;

// One transaction for the deletions; once it has committed, `announce`; then, when something
// was deleted, the DEBUG line and VACUUM (ANALYZE) of each maintenance table on a fresh pooled
// connection, stopping at the first failure (the deletions and the announcement stand).
boost::asio::awaitable<std::expected<PurgeStats, LivePurgeError>> purge_expired_kind(PoolPtr pool, PurgeKind kind,
                                                                                   PurgeAnnounce announce);

}  // namespace vostrel_db::live_user
