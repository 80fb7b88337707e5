#include "db/community_member.hpp"

#include "db/txn.hpp"

namespace vostrel_db::community_member {

using boost::asio::awaitable;
using E = UserRepoError;

namespace {

using Outcome = TxnOutcome<bool, E>;

awaitable<std::expected<Outcome, E>> insert_body(Transaction& tx, Uuid7 community_id, const std::string& user_ref,
                                                 Timestamp joined) {
  auto member = co_await tx.query(
      "INSERT INTO community_members (community_id, user_ref, date_joined) VALUES ($1, $2, $3) "
      "ON CONFLICT (community_id, user_ref) DO NOTHING",
      params(Param::uuid(community_id.bytes()), Param::text(user_ref), Param::timestamptz(joined)));
  if (!member) co_return std::unexpected(E(member.error()));
  if (member->affected_rows() == 0) co_return Outcome::Rollback(false);
  auto role = co_await tx.query(
      "INSERT INTO user_community_roles (user_ref, community_id, role_id) VALUES ($1, $2, $3) "
      "ON CONFLICT (user_ref, community_id, role_id) DO NOTHING",
      params(Param::text(user_ref), Param::uuid(community_id.bytes()), Param::uuid(Uuid7::nil().bytes())));
  if (!role) co_return std::unexpected(E(role.error()));
  co_return Outcome::Commit(true);
}

}  // namespace

awaitable<std::expected<bool, E>> insert_community_member(PoolPtr pool, Uuid7 community_id, std::string user_ref) {
  const auto joined = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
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
  if (r->empty()) co_return false;
  auto e = r->row(0).boolean("e");
  if (!e) co_return std::unexpected(E(e.error()));
  co_return *e;
}

}  // namespace vostrel_db::community_member
