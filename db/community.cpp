#include "db/community.hpp"

#include "db/txn.hpp"

namespace vostrel_db::community {

using boost::asio::awaitable;
using E = CommunityRepoError;
using RoleError = community_role::CommunityRoleRepoError;

CommunityRepoError::CommunityRepoError(const RoleError& e) : RepoError(Kind::Postgres, e.text()) {
  unavailable = e.unavailable;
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

std::expected<vostrel_models::community::Community, PgError> row_to_community(const Row& row) {
  vostrel_models::community::Community c;
  auto id = row.uuid("id");
  if (!id) return std::unexpected(id.error());
  c.id = Uuid7(*id);
  auto name = row.text("name");
  if (!name) return std::unexpected(name.error());
  c.name = std::move(*name);
  auto description = row.opt_text("description");
  if (!description) return std::unexpected(description.error());
  c.description = std::move(*description);
  auto is_private = row.boolean("is_private");
  if (!is_private) return std::unexpected(is_private.error());
  c.is_private = *is_private;
  auto join_requests = row.boolean("allows_join_requests");
  if (!join_requests) return std::unexpected(join_requests.error());
  c.allows_join_requests = *join_requests;
  auto home = row.text("home_server");
  if (!home) return std::unexpected(home.error());
  c.home_server = std::move(*home);
  auto icon_url = row.text("icon_url");
  if (!icon_url) return std::unexpected(icon_url.error());
  if (!icon_url->empty()) c.icon_url = std::move(*icon_url);
  auto owner_username = row.text("owner_username");
  if (!owner_username) return std::unexpected(owner_username.error());
  auto owner_home = row.text("owner_home_server");
  if (!owner_home) return std::unexpected(owner_home.error());
  c.owner = vostrel_models::identity::UserRef{std::move(*owner_username), std::move(*owner_home)};
  return c;
}

awaitable<std::expected<std::vector<vostrel_models::community::Community>, E>> list_communities_for_user(
    PoolPtr pool, std::string user_ref) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::string(kCommunitySelect) +
                                    "INNER JOIN community_members m ON m.community_id = c.id "
                                    "WHERE m.user_ref = $1 ORDER BY c.name ASC",
                                params(Param::text(user_ref)));
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<vostrel_models::community::Community> out;
  out.reserve(static_cast<std::size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    auto c = row_to_community(r->row(i));
    if (!c) co_return std::unexpected(E(c.error()));
    out.push_back(std::move(*c));
  }
  co_return out;
}

awaitable<std::expected<std::vector<Uuid7>, E>> list_community_ids_owned_by_user(PoolPtr pool, std::string user_ref) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query("SELECT id FROM communities WHERE owner_ref = $1", params(Param::text(user_ref)));
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<Uuid7> ids;
  ids.reserve(static_cast<std::size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    auto id = r->row(i).uuid("id");
    if (!id) co_return std::unexpected(E(id.error()));
    ids.emplace_back(*id);
  }
  co_return ids;
}

awaitable<std::expected<std::vector<vostrel_models::community::Community>, E>> search_communities(
    PoolPtr pool, std::string prefix_query, CommunityVisibility visibility, std::int64_t limit) {
  std::vector<Uuid16> ids;
  ids.reserve(visibility.private_ids.size());
  for (const auto& id : visibility.private_ids) ids.push_back(id.bytes());
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "WITH q AS (SELECT to_tsquery('simple', $1) AS tsq) " + std::string(kCommunitySelect) +
          ", q WHERE c.community_search_tsv @@ q.tsq AND (NOT c.is_private OR $3 OR c.id = ANY($4)) "
          "ORDER BY ts_rank(c.community_search_tsv, q.tsq) DESC, c.name ASC LIMIT $2",
      params(Param::text(prefix_query), Param::int8(limit), Param::boolean(visibility.all_private),
             Param::uuid_array(ids)));
  if (!r) co_return std::unexpected(E(r.error()));
  std::vector<vostrel_models::community::Community> out;
  for (int i = 0; i < r->size(); ++i) {
    auto c = row_to_community(r->row(i));
    if (!c) co_return std::unexpected(E(c.error()));
    out.push_back(std::move(*c));
  }
  co_return out;
}

}  // namespace vostrel_db::community
