/*
 * Stores, reads and removes a community's channels and works out which members may view one.
 * Inserts and updates take a pooled connection and hand it to write_in_transaction; the selects
 * and the delete run as single statements on the connection they acquired. Both channel selects
 * decode through row_to_channel, so they must name the columns it reads. The viewer computation
 * gathers members and their grants first, decides in memory, and only then fetches profiles.
 * Failures come back as values whose kind tells which step failed.
 */
#include "db/channel.hpp"


#include "auth/rbac.hpp"
#include "db/community_member.hpp"
#include "db/txn.hpp"
#include "db/user_profile.hpp"

namespace vostrel_db::channel {

namespace {

// One write in a transaction of its own: when the answer is lost, Transaction::commit learns
// whether it was stored, where the statement sent alone would leave that unknown and its caller
// could only answer a failure for a channel that exists. Two round trips more than the statement.
boost::asio::awaitable<std::expected<QueryResult, PgError>> write_in_transaction(PooledConnection conn, std::string sql,
                                                                                 std::vector<Param> params) {
  // The transaction takes over the connection here, so the caller has none left to use afterwards,
  // whatever the outcome.
  auto tx = co_await Transaction::begin(std::move(conn));
  if (!tx) co_return std::unexpected(tx.error());
  auto written = co_await tx->query(std::move(sql), std::move(params));
  // The statement's own error is what the caller gets, for example the 23505 of a taken name; the
  // result of the rollback is not looked at, so it cannot hide that cause.
  if (!written) {
    co_await tx->rollback();
    co_return std::unexpected(std::move(written.error()));
  }
  // The result is handed out only after the commit succeeded, so an affected-row count that
  // reaches the caller describes a stored change.
  if (auto committed = co_await tx->commit(); !committed) co_return std::unexpected(std::move(committed.error()));
  co_return written;
}

}  // namespace

using boost::asio::awaitable;
using E = ChannelRepoError;
using Kind = ChannelRepoErrorKind;

// For the kinds that wrap another repository the cause is already that repository's text, so
// prefixes stack: kind User with the cause "pool: x" reads "user: pool: x". The return after the
// switch covers a value outside the enumerators.
std::string ChannelRepoError::text() const {
  switch (kind) {
    case Kind::Pool: return "pool: " + cause;
    case Kind::Postgres: return "postgres: " + cause;
    case Kind::Json: return "json: " + cause;
    case Kind::User: return "user: " + cause;
    case Kind::ServerRole: return "server role: " + cause;
    case Kind::CommunityRole: return "community role: " + cause;
  }
  return cause;
}

// The id is generated before any database work, and the same value is returned once the row is
// stored.
awaitable<std::expected<Uuid7, E>> insert_channel(PoolPtr pool, Uuid7 community_id, CreateChannelRequest request) {
  co_return co_await insert_channel_with_id(std::move(pool), community_id, Uuid7::generate(), std::move(request));
}

awaitable<std::expected<Uuid7, E>> insert_channel_with_id(PoolPtr pool, Uuid7 community_id, Uuid7 id,
                                                          CreateChannelRequest request) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // Converted before the statement is built; the result is bound as jsonb, the form row_to_channel
  // decodes again.
  auto caps = vostrel_models::channels::capabilities_to_stored(request.capabilities);
  auto r = co_await write_in_transaction(
      std::move(*conn),
      "INSERT INTO channels (id, community_id, name, description, is_public, capabilities) "
      "VALUES ($1, $2, $3, $4, $5, $6)",
      params(Param::uuid(id.bytes()), Param::uuid(community_id.bytes()), Param::text(request.name),
             Param::opt_text(request.description), Param::boolean(request.is_public), Param::jsonb(caps)));
  if (!r) co_return std::unexpected(E(r.error()));
  // The row was written under the id passed in, so nothing has to be read back from the database.
  co_return id;
}

// The selects do not return community_id, so the channel gets the one passed in; a caller must
// pass the same id its WHERE clause used. The first column that fails to read ends the conversion,
// and no partly filled channel is returned.
std::expected<Channel, E> row_to_channel(const Row& row, Uuid7 community_id) {
  auto caps_text = row.json("capabilities");
  if (!caps_text) return std::unexpected(E(caps_text.error()));
  auto caps = vostrel_models::channels::capabilities_from_stored(*caps_text);
  // The column was readable but its content was not acceptable, hence the explicit Json kind; the
  // other failures here are errors of reading a column and keep the kind built from them.
  if (!caps) return std::unexpected(E(Kind::Json, caps.error()));
  auto id = row.uuid("id");
  if (!id) return std::unexpected(E(id.error()));
  auto name = row.text("name");
  if (!name) return std::unexpected(E(name.error()));
  // Two layers: the outer result tells whether the column could be read, the inner optional is
  // empty for a NULL description, which is a valid channel.
  auto description = row.opt_text("description");
  if (!description) return std::unexpected(E(description.error()));
  auto is_public = row.boolean("is_public");
  if (!is_public) return std::unexpected(E(is_public.error()));
  Channel channel;
  channel.id = Uuid7(*id);
  channel.community_id = community_id;
  channel.name = std::move(*name);
  channel.description = std::move(*description);
  channel.is_public = *is_public;
  channel.capabilities = std::move(*caps);
  return channel;
}

awaitable<std::expected<std::optional<Channel>, E>> get_channel_by_id(PoolPtr pool, Uuid7 community_id,
                                                                      Uuid7 channel_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // Matching on both ids means that a channel id belonging to another community finds nothing.
  auto r = co_await conn->query(
      "SELECT id, name, description, is_public, capabilities FROM channels WHERE community_id = $1 AND id = $2",
      params(Param::uuid(community_id.bytes()), Param::uuid(channel_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return std::optional<Channel>{};
  auto channel = row_to_channel(r->row(0), community_id);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return std::optional<Channel>(std::move(*channel));
}

awaitable<std::expected<std::vector<Channel>, E>> list_channels(PoolPtr pool, Uuid7 community_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "SELECT id, name, description, is_public, capabilities FROM channels WHERE community_id = $1 ORDER BY name ASC",
      params(Param::uuid(community_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<Channel> out;
  out.reserve(static_cast<std::size_t>(r->size()));
  // One row that cannot be decoded fails the whole call, so a caller never takes a shortened list
  // for the complete one.
  for (int i = 0; i < r->size(); ++i) {
    auto channel = row_to_channel(r->row(i), community_id);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    out.push_back(std::move(*channel));
  }
  co_return out;
}

awaitable<std::expected<std::uint64_t, E>> update_channel(PoolPtr pool, Uuid7 community_id, Uuid7 channel_id,
                                                          UpdateChannelRequest request) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto caps = vostrel_models::channels::capabilities_to_stored(request.capabilities);
  // $1 and $2 pick the row, $3 to $6 are the new values. All four columns are overwritten, so the
  // request must carry the full new state and not just the differences.
  auto r = co_await write_in_transaction(
      std::move(*conn),
      "UPDATE channels SET name = $3, description = $4, is_public = $5, capabilities = $6 "
      "WHERE community_id = $1 AND id = $2",
      params(Param::uuid(community_id.bytes()), Param::uuid(channel_id.bytes()), Param::text(request.name),
             Param::opt_text(request.description), Param::boolean(request.is_public), Param::jsonb(caps)));
  if (!r) co_return std::unexpected(E(r.error()));
  // PostgreSQL counts matched rows, so an update that stores the values already there still
  // reports the row as changed.
  co_return r->affected_rows();
}

awaitable<std::expected<std::uint64_t, E>> delete_channel(PoolPtr pool, Uuid7 community_id, Uuid7 channel_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // Sent alone, the statement commits by itself. Repeating it is harmless, as a second delete
  // matches no row and returns 0.
  auto r = co_await conn->query("DELETE FROM channels WHERE community_id = $1 AND id = $2",
                                params(Param::uuid(community_id.bytes()), Param::uuid(channel_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return r->affected_rows();
}

namespace {

using vostrel_models::auth::Permission;
using server_role::ServerRoleRepoError;
using server_role::UserGrants;

// The server-role grants of every listed user, in one statement; users without a server role
// have no entry.
awaitable<std::expected<UserGrants, ServerRoleRepoError>> server_grants_of(PoolPtr pool,
                                                                           std::vector<std::string> user_refs) {
  UserGrants out;
  // With nobody to look up, the empty map is the answer and no connection is taken from the pool.
  if (user_refs.empty()) co_return out;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(ServerRoleRepoError(conn.error()));
  // Yields one row per user and role: a user with three server roles comes back three times, and
  // collect_user_grants gathers the rows into the map by user.
  auto r = co_await conn->query(
      "SELECT usr.user_ref, u.username, u.home_server, sr.permissions FROM user_server_roles usr "
      "INNER JOIN server_roles sr ON sr.id = usr.role_id INNER JOIN users u ON u.user_ref = usr.user_ref "
      "WHERE usr.user_ref = ANY($1)",
      params(Param::text_array(user_refs)));
  if (!r) co_return std::unexpected(ServerRoleRepoError(r.error()));
  // The collecting step reports either a database error or a JSON one; the database error is
  // tested first, and the JSON text is used only when it is absent.
  if (auto collected = server_role::collect_user_grants(*r, out); !collected) {
    if (collected.error().pg) co_return std::unexpected(ServerRoleRepoError(*collected.error().pg));
    co_return std::unexpected(ServerRoleRepoError(ServerRoleRepoError::Kind::Json, std::move(collected.error().json)));
  }
  co_return out;
}

}  // namespace

awaitable<std::expected<std::vector<UserProfile>, E>> list_channel_viewer_profiles(PoolPtr pool, Uuid7 community_id,
                                                                                  Channel channel) {
  // The public flag and the id are taken from the channel passed in and not read again, so the
  // caller should pass a freshly loaded one. For a public channel no grants are needed.
  if (channel.is_public) {
    auto all = co_await community_member::list_community_member_profiles(pool, community_id);
    if (!all) co_return std::unexpected(E(all.error()));
    co_return std::move(*all);
  }
  auto members = co_await community_member::list_community_members(pool, community_id);
  if (!members) co_return std::unexpected(E(members.error()));
  // refs runs parallel to members: refs[i] belongs to (*members)[i]. The loop below relies on
  // this, so neither list may be reordered or filtered in between.
  std::vector<std::string> refs;
  refs.reserve(members->size());
  for (const auto& m : *members) refs.push_back(m.user_ref().to_at_string());
  // refs is passed as a copy because the community lookup and the final selection still need it.
  auto server = co_await server_grants_of(pool, refs);
  if (!server) co_return std::unexpected(E(server.error()));
  auto community =
      co_await community_role::list_effective_community_permissions_for_users_in_community(pool, community_id, refs);
  if (!community) co_return std::unexpected(E(community.error()));
  std::vector<std::string> viewers;
  for (std::size_t i = 0; i < members->size(); ++i) {
    const auto ref = (*members)[i].user_ref();
    std::vector<Permission> grants;
    // A user missing from a map simply has no grants from that source; one missing from both is
    // tested with an empty list.
    if (auto it = server->find(ref); it != server->end()) grants = it->second;
    if (auto it = community->find(ref); it != community->end())
      grants.insert(grants.end(), it->second.begin(), it->second.end());
    // The same permission may come from a server role and a community role, so repeats are dropped
    // before the check.
    grants = vostrel_auth::rbac::dedupe_permissions(std::move(grants));
    // Both lookups are finished and each index is visited once, so the string can be moved out.
    // With three members of whom only the second passes, viewers holds just the former refs[1].
    if (vostrel_auth::rbac::channel_view_granted_by_permissions(community_id, channel.id, grants))
      viewers.push_back(std::move(refs[i]));
  }
  // When nobody passes, the profile query is skipped and an empty list is a success, not an error.
  if (viewers.empty()) co_return std::vector<UserProfile>{};
  auto profiles = co_await user_profile::list_user_profiles_for_refs(pool, std::move(viewers));
  if (!profiles) co_return std::unexpected(E(profiles.error()));
  co_return std::move(*profiles);
}

}  // namespace vostrel_db::channel
