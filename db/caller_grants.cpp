#include "db/caller_grants.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "db/pipeline.hpp"
#include "db/user.hpp"
#include "models/core_json.hpp"
#include "models/permission_validity.hpp"
#include "models/uuid7.hpp"

namespace vostrel_db::caller_grants {

using boost::asio::awaitable;
using E = CallerGrantsError;

namespace {

// Rows of one part each: 0 the user, 1 a server role, 2 a community role (a community role's id
// is unique within its community only, hence `scope`), 3 an owned community. A role comes with
// the digest of its stored list, not the list: a worker that decoded the list before reads 32
// bytes where the list's text is kilobytes (and PostgreSQL skips writing it out as text).
constexpr const char* kGrantsUnion =
    "SELECT 1 AS part, NULL AS username, NULL AS home_server, NULL AS email, "
    "NULL::timestamptz AS date_created, sr.id, NULL::uuid AS scope, sr.permissions_digest AS digest FROM u "
    "JOIN user_server_roles usr ON usr.user_ref = u.user_ref JOIN server_roles sr ON sr.id = usr.role_id "
    "UNION ALL SELECT 2, NULL, NULL, NULL, NULL, cr.id, cr.community_id, cr.permissions_digest FROM u "
    "JOIN user_community_roles ucr ON ucr.user_ref = u.user_ref "
    "JOIN community_roles cr ON cr.community_id = ucr.community_id AND cr.id = ucr.role_id "
    "UNION ALL SELECT 3, NULL, NULL, NULL, NULL, c.id, NULL, NULL FROM u "
    "JOIN communities c ON c.owner_ref = u.user_ref ";

const std::string kCallerSql =
    "WITH u AS (SELECT user_ref, username, home_server, email, date_created FROM users "
    "WHERE username = $1 AND home_server = $2) "
    "SELECT 0 AS part, username, home_server, email, date_created, NULL::uuid AS id, NULL::uuid AS scope, "
    "NULL::bytea AS digest FROM u UNION ALL " +
    std::string(kGrantsUnion) + "ORDER BY part";

const std::string kGrantsSql = "WITH u AS (SELECT $1::text AS user_ref) " + std::string(kGrantsUnion) + "ORDER BY part";

// The stored lists of the roles a worker lacks or holds an older list of: server roles by id
// ($1), community roles by community ($2) and id ($3), pairwise.
const std::string kRolesSql =
    "SELECT 1 AS part, id, NULL::uuid AS scope, permissions, permissions_digest AS digest "
    "FROM server_roles WHERE id = ANY($1) "
    "UNION ALL SELECT 2, cr.id, cr.community_id, cr.permissions, cr.permissions_digest "
    "FROM community_roles cr JOIN unnest($2::uuid[], $3::uuid[]) AS k(community_id, id) "
    "ON cr.community_id = k.community_id AND cr.id = k.id";

using PermissionList = PermissionSet;

// Decoded lists by role (part, community, id), kept with the digest of the stored list they came
// from; a role whose digest changed is read and decoded again. Bounded: past kMaxRoles a new role
// takes the place of an arbitrary one, as a role missing costs its caller a second statement and
// clearing the whole cache would make every caller pay it at once. One per thread: every request
// looks its caller's roles up, and the workers sharing one lock (and the lists' counts) waited on
// each other.
class RoleCache {
 public:
  static constexpr std::size_t kMaxRoles = 4096;
  // The part, the scope and the id: a fixed key, so a look-up allocates nothing.
  using Key = std::array<std::uint8_t, 33>;

  static Key key(int part, const Uuid16& scope, const Uuid16& id) {
    Key key{};
    key[0] = static_cast<std::uint8_t>(part);
    std::memcpy(key.data() + 1, scope.data(), scope.size());
    std::memcpy(key.data() + 1 + scope.size(), id.data(), id.size());
    return key;
  }

  // The role's list if the one held was decoded from the stored list with this digest.
  PermissionList find(const Key& key, std::string_view digest) const {
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.digest == digest ? it->second.list : nullptr;
  }

  std::expected<PermissionList, std::string> put(const Key& key, std::string_view digest,
                                                 std::string_view text) {
    auto decoded = vostrel_models::auth::permissions_from_stored(text);
    if (!decoded) return std::unexpected(decoded.error());
    auto list = std::make_shared<const std::vector<Permission>>(std::move(*decoded));
    if (entries_.size() >= kMaxRoles && !entries_.contains(key)) make_room(key);
    entries_[key] = Entry{std::string(digest), list};
    return list;
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    }
  };
  struct Entry {
    std::string digest;
    PermissionList list;
  };

  // Drops a role from the new one's bucket or the next holding any: a role picked by the hash,
  // where the map's first would be the newest one each time.
  void make_room(const Key& key) {
    for (auto b = entries_.bucket(key);; b = (b + 1) % entries_.bucket_count()) {
      if (entries_.bucket_size(b) == 0) continue;
      const Key victim = entries_.begin(b)->first;
      entries_.erase(victim);
      return;
    }
  }

  std::unordered_map<Key, Entry, KeyHash> entries_;
};

// Not inlined into the coroutine: a resumed coroutine must not reuse another thread's cache.
[[gnu::noinline]] RoleCache& role_cache() {
  thread_local RoleCache cache;
  return cache;
}

// Where a caller's grants come from, in the statement's order: a role's decoded list, or a
// community the caller owns.
struct Source {
  PermissionList role;  // null for an owned community
  Uuid16 community{};
};

struct Loaded {
  std::optional<User> user;
  std::vector<Source> sources;
};

std::vector<Permission> concatenated(const std::vector<Source>& sources) {
  std::vector<Permission> out;
  for (const auto& source : sources) {
    if (source.role) {
      out.insert(out.end(), source.role->begin(), source.role->end());
      continue;
    }
    auto grants = vostrel_models::auth::permission_validity::community_owner_virtual_permissions(
        vostrel_models::uuid7::Uuid7(source.community));
    out.insert(out.end(), std::make_move_iterator(grants.begin()), std::make_move_iterator(grants.end()));
  }
  return out;
}

// Effective lists by the sources they were merged from, per thread: the requests of one caller
// whose roles did not change share one list. An entry holds its role lists, so a list's address
// names that list for as long as the entry exists. Bounded: cleared when it grows past kMax.
class EffectiveMemo {
 public:
  static constexpr std::size_t kMax = 256;

  PermissionSet get(const std::vector<Source>& sources) {
    // Built in a buffer kept between calls; copied only into a new entry.
    std::string& key = key_;
    key.clear();
    for (const auto& source : sources) {
      if (source.role) {
        const auto address = reinterpret_cast<std::uintptr_t>(source.role.get());
        key.push_back('r');
        key.append(reinterpret_cast<const char*>(&address), sizeof address);
      } else {
        key.push_back('c');
        key.append(reinterpret_cast<const char*>(source.community.data()), source.community.size());
      }
    }
    if (auto it = entries_.find(key); it != entries_.end()) return it->second.list;
    auto list = std::make_shared<const std::vector<Permission>>(
        vostrel_models::auth::dedupe_permissions(concatenated(sources)));
    if (entries_.size() >= kMax) entries_.clear();
    Entry entry{{}, list};
    for (const auto& source : sources)
      if (source.role) entry.roles.push_back(source.role);
    entries_.emplace(key, std::move(entry));
    return list;
  }

 private:
  struct Entry {
    std::vector<PermissionList> roles;
    PermissionSet list;
  };
  std::unordered_map<std::string, Entry> entries_;
  std::string key_;
};

// Not inlined into the coroutine: a resumed coroutine must not reuse another thread's memo.
[[gnu::noinline]] EffectiveMemo& effective_memo() {
  thread_local EffectiveMemo memo;
  return memo;
}

// On a worker the statement joins that worker's pipeline (the other requests' statements of
// the same turn go out with it); elsewhere it takes a pooled connection.
awaitable<std::expected<QueryResult, E>> fetch(PoolPtr pool, const std::string& sql, std::vector<Param> ps) {
  co_return co_await read_statement<E>(std::move(pool), sql, std::move(ps));
}

// A role's row: where the role stands and the digest of its stored list (in place, valid while
// the row's result lives).
struct RoleRow {
  int part;
  Uuid16 scope;  // the community of a community role; none for a server role
  Uuid16 id;
  RoleCache::Key key;
  std::string_view digest;
};

std::expected<RoleRow, E> role_row(const Row& row, int part, const Uuid16& id) {
  RoleRow out{part, {}, id, {}, {}};
  if (part == 2) {
    auto community = row.uuid("scope");
    if (!community) return std::unexpected(E(community.error()));
    out.scope = *community;
  }
  auto digest = row.bytea_view("digest");
  if (!digest) return std::unexpected(E(digest.error()));
  out.digest = *digest;
  out.key = RoleCache::key(part, out.scope, id);
  return out;
}

// A role of the caller's whose list this worker lacks, by its place among the sources.
struct Missing {
  std::size_t at;
  RoleRow role;
};

// Reads and decodes the stored lists of the missing roles into their places. A role deleted since
// the first read grants nothing; one changed since gives its newer list.
awaitable<std::expected<void, E>> fill(PoolPtr pool, std::vector<Source>& sources,
                                       const std::vector<Missing>& missing) {
  std::vector<Uuid16> server_roles, communities, community_roles;
  for (const auto& m : missing) {
    if (m.role.part == 1) {
      server_roles.push_back(m.role.id);
    } else {
      communities.push_back(m.role.scope);
      community_roles.push_back(m.role.id);
    }
  }
  auto r = co_await fetch(std::move(pool), kRolesSql,
                          params(Param::uuid_array(server_roles), Param::uuid_array(communities),
                                 Param::uuid_array(community_roles)));
  if (!r) co_return std::unexpected(std::move(r.error()));
  for (int i = 0; i < r->size(); ++i) {
    const Row row = r->row(i);
    auto part = row.integer("part");
    if (!part) co_return std::unexpected(E(part.error()));
    auto id = row.uuid("id");
    if (!id) co_return std::unexpected(E(id.error()));
    auto role = role_row(row, static_cast<int>(*part), *id);
    if (!role) co_return std::unexpected(std::move(role.error()));
    auto text = row.json_view("permissions");
    if (!text) co_return std::unexpected(E(E::Kind::Json, text.error().text()));
    auto list = role_cache().put(role->key, role->digest, *text);
    if (!list) co_return std::unexpected(E(E::Kind::Json, list.error()));
    for (const auto& m : missing)
      if (m.role.key == role->key) sources[m.at].role = *list;
  }
  for (auto m = missing.rbegin(); m != missing.rend(); ++m)
    if (!sources[m->at].role) sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(m->at));
  co_return std::expected<void, E>{};
}

awaitable<std::expected<Loaded, E>> load(PoolPtr pool, const std::string& sql, std::vector<Param> ps) {
  auto r = co_await fetch(pool, sql, std::move(ps));
  if (!r) co_return std::unexpected(std::move(r.error()));
  Loaded out;
  out.sources.reserve(r->size());
  std::vector<Missing> missing;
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
      out.sources.push_back(Source{nullptr, *id});
      continue;
    }
    auto role = role_row(row, static_cast<int>(*part), *id);
    if (!role) co_return std::unexpected(std::move(role.error()));
    if (auto list = role_cache().find(role->key, role->digest)) {
      out.sources.push_back(Source{std::move(list), {}});
      continue;
    }
    missing.push_back(Missing{out.sources.size(), *role});
    out.sources.push_back(Source{});
  }
  if (!missing.empty())
    if (auto filled = co_await fill(std::move(pool), out.sources, missing); !filled)
      co_return std::unexpected(std::move(filled.error()));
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
  co_return std::optional<Caller>(Caller{std::move(*loaded->user), effective_memo().get(loaded->sources)});
}

awaitable<std::expected<std::vector<Permission>, E>> load_grants(PoolPtr pool, std::string user_ref) {
  auto loaded = co_await load(std::move(pool), kGrantsSql, params(Param::text(user_ref)));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return concatenated(loaded->sources);
}

std::string_view caller_statement() { return kCallerSql; }

std::size_t cached_role_count() { return role_cache().size(); }

}  // namespace vostrel_db::caller_grants
