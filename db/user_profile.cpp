/*
 * Reads and writes user profiles in PostgreSQL over pooled connections. The statements that return
 * profiles yield the same five named columns, which one converter turns into a UserProfile, so a
 * column renamed in the SQL must be renamed there too. Plain reads append their clauses to a
 * shared SELECT, while the update that returns a profile spells out its own because it reads the
 * changed row from a CTE. Each coroutine acquires a connection, runs one statement and returns the
 * first failure as a UserRepoError.
 */
#include "db/user_profile.hpp"

namespace vostrel_db::user_profile {

using boost::asio::awaitable;
using E = UserRepoError;
using vostrel_models::identity::UserProfileStatus;
using vostrel_models::identity::UserRef;

// Looks columns up by name, so their order is free and extra ones, such as previous_avatar_url,
// are ignored. The first column that fails ends the conversion.
std::expected<UserProfile, PgError> row_to_user_profile(const Row& row) {
  auto avatar_url = row.text("avatar_url");
  if (!avatar_url) return std::unexpected(avatar_url.error());
  auto username = row.text("username");
  if (!username) return std::unexpected(username.error());
  auto home = row.text("home_server");
  if (!home) return std::unexpected(home.error());
  auto description = row.text("description");
  if (!description) return std::unexpected(description.error());
  auto online = row.boolean("is_online");
  if (!online) return std::unexpected(online.error());
  UserProfile p;
  p.user = UserRef{std::move(*username), std::move(*home)};
  p.description = std::move(*description);
  if (!avatar_url->empty()) p.avatar_url = std::move(*avatar_url);
  p.status = *online ? UserProfileStatus::Online : UserProfileStatus::Offline;
  return p;
}

namespace {
// The columns row_to_user_profile reads, over the users with a profile row and their live row.
std::string profile_select() {
  std::string sql = "SELECT u.username, u.home_server, p.description, p.avatar_url, ";
  // Needs the lu alias that kLiveUsersJoin brings in. Without a live row expires_on is NULL, and
  // false AND NULL is false, so is_online is never NULL.
  sql += kOnlineColumn;
  sql += " FROM users u INNER JOIN user_profiles p ON p.user_ref = u.user_ref ";
  // The LEFT JOIN keeps offline users. No space follows it, so whatever callers append has to
  // start with a space or a comma.
  sql += kLiveUsersJoin;
  return sql;
}
}  // namespace

awaitable<std::expected<std::optional<UserProfile>, E>> get_user_profile(PoolPtr pool, std::string user_ref) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  std::string sql = profile_select();
  sql += " WHERE u.user_ref = $1";
  auto r = co_await conn->query(std::move(sql), params(Param::text(user_ref)));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return std::optional<UserProfile>();
  auto p = row_to_user_profile(r->row(0));
  if (!p) co_return std::unexpected(E(p.error()));
  co_return std::optional<UserProfile>(std::move(*p));
}

awaitable<std::expected<std::uint64_t, E>> update_public_user_profile(PoolPtr pool, std::string user_ref,
                                                             std::string description, std::string avatar_url,
                                                             bool set_avatar) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  std::string sql = set_avatar ? "UPDATE user_profiles SET description = $2, avatar_url = $3 WHERE user_ref = $1"
                               : "UPDATE user_profiles SET description = $2 WHERE user_ref = $1";
  // The parameter count has to match the chosen statement: PostgreSQL rejects a third value when
  // the text stops at $2.
  auto ps = params(Param::text(user_ref), Param::text(description));
  if (set_avatar) ps.push_back(Param::text(avatar_url));
  auto r = co_await conn->query(std::move(sql), std::move(ps));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return r->affected_rows();
}

awaitable<std::expected<std::optional<ProfileUpdate>, E>> replace_public_user_profile(
    PoolPtr pool, std::string user_ref, std::string description, std::optional<std::string> avatar_url) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // Both CTEs and the final SELECT share one snapshot, so old still sees the avatar from before
  // the UPDATE, and the new values come only through p's RETURNING. A null $3 keeps the avatar,
  // but an empty text replaces it: with "a.png" stored and "" given, the profile has no avatar and
  // previous_avatar_url is "a.png".
  std::string sql =
      "WITH old AS (SELECT avatar_url AS previous_avatar_url FROM user_profiles WHERE user_ref = $1), "
      "p AS (UPDATE user_profiles SET description = $2, avatar_url = COALESCE($3, avatar_url) WHERE user_ref = $1 "
      "RETURNING user_ref, description, avatar_url) "
      "SELECT u.username, u.home_server, p.description, p.avatar_url, old.previous_avatar_url, ";
  sql += kOnlineColumn;
  sql += " FROM users u INNER JOIN p ON p.user_ref = u.user_ref CROSS JOIN old ";
  sql += kLiveUsersJoin;
  auto r = co_await conn->query(std::move(sql),
                                params(Param::text(user_ref), Param::text(description), Param::opt_text(avatar_url)));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return std::optional<ProfileUpdate>();
  auto profile = row_to_user_profile(r->row(0));
  if (!profile) co_return std::unexpected(E(profile.error()));
  auto previous = r->row(0).text("previous_avatar_url");
  if (!previous) co_return std::unexpected(E(previous.error()));
  ProfileUpdate out{std::move(*profile), std::nullopt};
  if (!previous->empty()) out.previous_avatar_url = std::move(*previous);
  co_return std::optional<ProfileUpdate>(std::move(out));
}

awaitable<std::expected<std::vector<UserProfile>, E>> list_user_profiles(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  std::string sql = profile_select();
  sql += " ORDER BY u.username ASC";
  auto r = co_await conn->query(std::move(sql));
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<UserProfile> out;
  out.reserve(static_cast<std::size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    // One row that fails to convert fails the whole list; no partial result is returned.
    auto p = row_to_user_profile(r->row(i));
    if (!p) co_return std::unexpected(E(p.error()));
    out.push_back(std::move(*p));
  }
  co_return out;
}

awaitable<std::expected<std::vector<UserProfile>, E>> list_user_profiles_for_refs(PoolPtr pool,
                                                                                std::vector<std::string> user_refs) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  std::string sql = profile_select();
  // Repeated references don't repeat rows, unknown ones are left out and an empty array matches
  // nothing. Results follow username, not the input, so callers must pair them by user and not by
  // position.
  sql += " WHERE u.user_ref = ANY($1) ORDER BY u.username ASC";
  auto r = co_await conn->query(std::move(sql), params(Param::text_array(user_refs)));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return map_rows<UserProfile, E>(*r, row_to_user_profile);
}

awaitable<std::expected<std::vector<UserProfile>, E>> search_user_profiles(PoolPtr pool, std::string prefix_query,
                                                                         std::int64_t limit) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // The text must already be tsquery syntax, such as "ann:* & ex:*" from user_search_tsquery;
  // to_tsquery raises an error on plain words like "ann ex". q has one row, so joining it
  // multiplies nothing.
  std::string sql = "WITH q AS (SELECT to_tsquery('simple', $1) AS tsq) " + profile_select();
  sql += ", q WHERE u.user_profile_search_tsv @@ q.tsq "
         "ORDER BY ts_rank(u.user_profile_search_tsv, q.tsq) DESC, u.username ASC LIMIT $2";
  auto r = co_await conn->query(std::move(sql), params(Param::text(prefix_query), Param::int8(limit)));
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<UserProfile> out;
  for (int i = 0; i < r->size(); ++i) {
    auto p = row_to_user_profile(r->row(i));
    if (!p) co_return std::unexpected(E(p.error()));
    out.push_back(std::move(*p));
  }
  co_return out;
}

}  // namespace vostrel_db::user_profile
