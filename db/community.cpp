#include "db/community.hpp"

#include "db/txn.hpp"

namespace vostrel_db::community {

using boost::asio::awaitable;
using E = CommunityRepoError;
using RoleError = community_role::CommunityRoleRepoError;

CommunityRepoError::CommunityRepoError(const RoleError& e) : RepoError(Kind::Postgres, e.text()) {
  switch (e.kind) {
    case RoleError::Kind::Pool: kind = Kind::Pool; cause = e.cause; break;
    case RoleError::Kind::Postgres: cause = e.cause; pg = e.pg; break;
    case RoleError::Kind::Json: kind = Kind::Json; cause = e.cause; break;
    default: break;
  }
}

std::string CommunityRepoError::text() const {
  switch (kind) {
    case Kind::Pool: return "pool: " + cause;
    case Kind::Postgres: return "postgres: " + cause;
    case Kind::Json: return "json: " + cause;
  }
  return cause;
}

namespace {

using Outcome = TxnOutcome<Uuid7, E>;

awaitable<std::expected<Outcome, E>> insert_body(Transaction& tx, Uuid7 id, const std::string& name,
                                                 const std::optional<std::string>& description, bool is_private,
                                                 bool allows_join_requests, const std::string& owner_ref,
                                                 const std::string& home_server) {
  auto r = co_await tx.query(
      "INSERT INTO communities (id, name, description, is_private, allows_join_requests, owner_ref, home_server) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7)",
      params(Param::uuid(id.bytes()), Param::text(name), Param::opt_text(description), Param::boolean(is_private),
             Param::boolean(allows_join_requests), Param::text(owner_ref), Param::text(home_server)));
  if (!r) co_return std::unexpected(E(r.error()));
  auto role = co_await community_role::insert_default_community_role_for_community_txn(tx, id);
  if (!role) co_return std::unexpected(E(role.error()));
  co_return Outcome::Commit(id);
}

}  // namespace

awaitable<std::expected<Uuid7, E>> insert_community(PoolPtr pool, std::string name,
                                                    std::optional<std::string> description, bool is_private,
                                                    bool allows_join_requests, std::string owner_ref,
                                                    std::string home_server) {
  const auto id = Uuid7::generate();
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  auto body = co_await insert_body(*tx, id, name, description, is_private, allows_join_requests, owner_ref, home_server);
  co_return co_await finish_transaction(std::move(*tx), std::move(body));
}

}  // namespace vostrel_db::community
