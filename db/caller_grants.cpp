#include "db/caller_grants.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "db/user.hpp"
#include "models/core_json.hpp"
#include "models/permission_validity.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::caller_grants {

using boost::asio::awaitable;
using E = CallerGrantsError;

namespace {

// Rows of one part each: 0 the user, 1 a server role, 2 a community role, 3 an owned community.
constexpr const char* kGrantsUnion =
    "SELECT 1 AS part, NULL AS username, NULL AS home_server, NULL AS email, NULL::timestamptz AS date_created, "
    "sr.id, sr.permissions FROM u JOIN user_server_roles usr ON usr.user_ref = u.user_ref "
    "JOIN server_roles sr ON sr.id = usr.role_id "
    "UNION ALL SELECT 2, NULL, NULL, NULL, NULL, cr.id, cr.permissions FROM u "
    "JOIN user_community_roles ucr ON ucr.user_ref = u.user_ref "
    "JOIN community_roles cr ON cr.community_id = ucr.community_id AND cr.id = ucr.role_id "
    "UNION ALL SELECT 3, NULL, NULL, NULL, NULL, c.id, NULL FROM u JOIN communities c ON c.owner_ref = u.user_ref ";

const std::string kCallerSql =
    "WITH u AS (SELECT user_ref, username, home_server, email, date_created FROM users "
    "WHERE username = $1 AND home_server = $2) "
    "SELECT 0 AS part, username, home_server, email, date_created, NULL::uuid AS id, NULL::jsonb AS permissions "
    "FROM u UNION ALL " +
    std::string(kGrantsUnion) + "ORDER BY part";

const std::string kGrantsSql = "WITH u AS (SELECT $1::text AS user_ref) " + std::string(kGrantsUnion) + "ORDER BY part";

using PermissionList = std::shared_ptr<const std::vector<Permission>>;

// Decoded lists by role (part and id), kept with the stored text they came from; a role whose
// text changed is decoded again. Bounded: cleared when it grows past kMaxRoles.
class RoleCache {
 public:
  static constexpr std::size_t kMaxRoles = 4096;

  std::expected<PermissionList, std::string> get(int part, const Uuid16& id, const std::string& text) {
    std::string key(1, static_cast<char>(part));
    key.append(reinterpret_cast<const char*>(id.data()), id.size());
    {
      std::lock_guard lk(mu_);
      if (auto it = entries_.find(key); it != entries_.end() && it->second.text == text) return it->second.list;
    }
    auto decoded = vostrel_models::auth::permissions_from_stored(text);
    if (!decoded) return std::unexpected(decoded.error());
    auto list = std::make_shared<const std::vector<Permission>>(std::move(*decoded));
    std::lock_guard lk(mu_);
    if (entries_.size() >= kMaxRoles) entries_.clear();
    entries_[std::move(key)] = Entry{text, list};
    return list;
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::string text;
    PermissionList list;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

RoleCache& role_cache() {
  static RoleCache cache;
  return cache;
}

struct Loaded {
  std::optional<User> user;
  std::vector<Permission> permissions;
};

awaitable<std::expected<Loaded, E>> load(PoolPtr pool, const std::string& sql, std::vector<Param> ps) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(sql, std::move(ps));
  if (!r) co_return std::unexpected(E(r.error()));
  Loaded out;
  for (int i = 0; i < r->size(); ++i) {
    const Row row = r->row(i);
    auto part = row.integer("part");
    if (!part) co_return std::unexpected(E(part.error()));
    if (*part == 0) {
      auto user = user::row_to_user(row);
      if (!user) co_return std::unexpected(E(user.error()));
      out.user = std::move(*user);
      continue;
    }
    auto id = row.uuid("id");
    if (!id) co_return std::unexpected(E(id.error()));
    if (*part == 3) {
      auto grants = vostrel_models::auth::permission_validity::community_owner_virtual_permissions(
          vostrel_models::uuid7::Uuid7(*id));
      out.permissions.insert(out.permissions.end(), std::make_move_iterator(grants.begin()),
                             std::make_move_iterator(grants.end()));
      continue;
    }
    auto text = row.json("permissions");
    if (!text) co_return std::unexpected(E(E::Kind::Json, text.error().text()));
    auto list = role_cache().get(static_cast<int>(*part), *id, *text);
    if (!list) co_return std::unexpected(E(E::Kind::Json, list.error()));
    out.permissions.insert(out.permissions.end(), (*list)->begin(), (*list)->end());
  }
  co_return out;
}

}  // namespace

std::string CallerGrantsError::text() const {
  switch (kind) {
    case Kind::Pool: return "pool: " + cause;
    case Kind::Postgres: return "postgres: " + cause;
    case Kind::Json: return "json: " + cause;
  }
  return cause;
}

awaitable<std::expected<std::optional<Caller>, E>> load_caller(PoolPtr pool, std::string username,
                                                              std::string home_server) {
  auto loaded = co_await load(std::move(pool), kCallerSql, params(Param::text(username), Param::text(home_server)));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!loaded->user) co_return std::optional<Caller>();
  co_return std::optional<Caller>(Caller{std::move(*loaded->user), std::move(loaded->permissions)});
}

awaitable<std::expected<std::vector<Permission>, E>> load_grants(PoolPtr pool, std::string user_ref) {
  auto loaded = co_await load(std::move(pool), kGrantsSql, params(Param::text(user_ref)));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::move(loaded->permissions);
}

std::size_t cached_role_count() { return role_cache().size(); }

}  // namespace vostrel_db::caller_grants
