/*
 * Adds, finds, lists and removes the members of a community. A membership spans a row in
 * community_members and role assignments in user_community_roles, so adding and removing touch
 * both tables within one transaction. insert_member_rows does the adding for both public entry
 * points: one opens and finishes its own transaction, the other works in the caller's. The reads
 * each run a single statement on a pooled connection.
 */
#include "db/community_member.hpp"

#include "db/txn.hpp"
#include "db/user_profile.hpp"

namespace vostrel_db::community_member {

using boost::asio::awaitable;
using E = UserRepoError;

namespace {

// PostgreSQL keeps timestamptz in microseconds, so cutting the clock value to that precision here
// means the stored time equals the one sent.
Timestamp now_micros() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The member insert decides the result, true for a new member and false for an existing one. An
// error may come after the member row went in, so the surrounding transaction must then be rolled
// back.
awaitable<std::expected<bool, E>> insert_member_rows(Transaction& tx, Uuid7 community_id, const std::string& user_ref,
                                                     Timestamp joined) {
  auto member = co_await tx.query(
      "INSERT INTO community_members (community_id, user_ref, date_joined) VALUES ($1, $2, $3) "
      "ON CONFLICT (community_id, user_ref) DO NOTHING",
      params(Param::uuid(community_id.bytes()), Param::text(user_ref), Param::timestamptz(joined)));
  if (!member) co_return std::unexpected(E(member.error()));
  // The conflict clause skipped the insert, so the user is a member already. Leaving before the
  // role insert keeps their roles as they are: a member who lost the default role does not regain
  // it by being added again.
  if (member->affected_rows() == 0) co_return false;
  // The assignment may already exist without a member row. DO NOTHING then keeps it, and the user
  // still counts as newly added.
  auto role = co_await tx.query(
      "INSERT INTO user_community_roles (user_ref, community_id, role_id) VALUES ($1, $2, $3) "
      "ON CONFLICT (user_ref, community_id, role_id) DO NOTHING",
      params(Param::text(user_ref), Param::uuid(community_id.bytes()), Param::uuid(Uuid7::nil().bytes())));
  if (!role) co_return std::unexpected(E(role.error()));
  co_return true;
}

using Outcome = TxnOutcome<bool, E>;

awaitable<std::expected<Outcome, E>> insert_body(Transaction& tx, Uuid7 community_id, const std::string& user_ref,
                                                 Timestamp joined) {
  auto added = co_await insert_member_rows(tx, community_id, user_ref, joined);
  if (!added) co_return std::unexpected(std::move(added.error()));
  // With nothing inserted there is nothing to commit; the rollback still carries false to the
  // caller as a normal result.
  co_return *added ? Outcome::Commit(true) : Outcome::Rollback(false);
}

}  // namespace

// The join time is taken per call, so members added one after another in the same transaction can
// have slightly different dates. After an error the caller must not commit.
awaitable<std::expected<bool, E>> insert_community_member_txn(Transaction& tx, Uuid7 community_id,
                                                             std::string user_ref) {
  co_return co_await insert_member_rows(tx, community_id, user_ref, now_micros());
}

awaitable<std::expected<bool, E>> insert_community_member(PoolPtr pool, Uuid7 community_id, std::string user_ref) {
  // Taken before waiting for a connection, so a busy pool does not push the join date back.
  const auto joined = now_micros();
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  auto body = co_await insert_body(*tx, community_id, user_ref, joined);
  co_return co_await finish_transaction(std::move(*tx), std::move(body));
}

awaitable<std::expected<bool, E>> is_user_community_member(PoolPtr pool, Uuid7 community_id, std::string user_ref) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "SELECT EXISTS(SELECT 1 FROM community_members WHERE community_id = $1 AND user_ref = $2) AS e",
      params(Param::uuid(community_id.bytes()), Param::text(user_ref)));
  if (!r) co_return std::unexpected(E(r.error()));
  // SELECT EXISTS yields one row whether or not the member is found, so the answer lies in the
  // column; this merely guards the row access below.
  if (r->empty()) co_return false;
  auto e = r->row(0).boolean("e");
  if (!e) co_return std::unexpected(E(e.error()));
  co_return *e;
}

// The inner join leaves out a membership whose user has no users row. Sorting is by username
// alone, so equal names from different home servers come in no fixed order.
awaitable<std::expected<std::vector<User>, E>> list_community_members(PoolPtr pool, Uuid7 community_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "SELECT u.username, u.home_server, u.email, u.date_created FROM users u "
      "INNER JOIN community_members cm ON cm.user_ref = u.user_ref WHERE cm.community_id = $1 "
      "ORDER BY u.username ASC",
      params(Param::uuid(community_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return map_rows<User, E>(*r, user::row_to_user);
}

awaitable<std::expected<std::vector<UserProfile>, E>> list_community_member_profiles(PoolPtr pool,
                                                                                   Uuid7 community_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // The online column and its join come from user_profile as text fragments, and the blanks around
  // them are supplied here. Before renaming an alias such as u or p, check what those fragments
  // refer to.
  std::string sql = "SELECT u.username, u.home_server, p.description, p.avatar_url, ";
  sql += user_profile::kOnlineColumn;
  sql += " FROM users u INNER JOIN community_members cm ON cm.user_ref = u.user_ref "
         "INNER JOIN user_profiles p ON p.user_ref = u.user_ref ";
  sql += user_profile::kLiveUsersJoin;
  sql += " WHERE cm.community_id = $1 ORDER BY u.username ASC";
  auto r = co_await conn->query(std::move(sql), params(Param::uuid(community_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return map_rows<UserProfile, E>(*r, user_profile::row_to_user_profile);
}

namespace {

using DeleteOutcome = TxnOutcome<std::uint64_t, E>;

// Both deletes run whatever the other one finds, and the outcome is a commit even when no member
// row matched. For a non-member with one stray assignment, the assignment goes and the result is
// 0, since role rows are not counted.
awaitable<std::expected<DeleteOutcome, E>> delete_body(Transaction& tx, Uuid7 community_id,
                                                       const std::string& user_ref) {
  auto roles = co_await tx.query("DELETE FROM user_community_roles WHERE community_id = $1 AND user_ref = $2",
                                 params(Param::uuid(community_id.bytes()), Param::text(user_ref)));
  if (!roles) co_return std::unexpected(E(roles.error()));
  auto member = co_await tx.query("DELETE FROM community_members WHERE community_id = $1 AND user_ref = $2",
                                  params(Param::uuid(community_id.bytes()), Param::text(user_ref)));
  if (!member) co_return std::unexpected(E(member.error()));
  co_return DeleteOutcome::Commit(member->affected_rows());
}

}  // namespace

awaitable<std::expected<std::uint64_t, E>> delete_community_member(PoolPtr pool, Uuid7 community_id,
                                                                  std::string user_ref) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  // If the second delete fails, `body` carries the error and the role assignments removed by the
  // first are not committed.
  auto body = co_await delete_body(*tx, community_id, user_ref);
  co_return co_await finish_transaction(std::move(*tx), std::move(body));
}

}  // namespace vostrel_db::community_member
