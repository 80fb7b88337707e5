/*
 * Stores communities and reads them back over SQL, reporting failures as CommunityRepoError. Whole
 * communities are read with kCommunitySelect and turned into models by row_to_community, so the
 * column names in the two must stay in step. Simple calls check out a connection and run one
 * statement. Creation and the update with an owner instead open a Transaction, gather a commit,
 * rollback or error result in `body`, and hand both to finish_transaction. They read the community
 * back before that hand-over, so the caller gets the row with the transaction's own writes in it.
 */
#include "db/community.hpp"

#include "db/community_member.hpp"
#include "db/txn.hpp"
#include "db/user.hpp"

namespace vostrel_db::community {

using boost::asio::awaitable;
using E = CommunityRepoError;
using RoleError = community_role::CommunityRoleRepoError;

// The base starts as Postgres with the role error's full text, which is what the role-specific
// kinds keep. The named cases then replace `cause` with the bare cause, because text() puts the
// kind prefix in front itself.
CommunityRepoError::CommunityRepoError(const RoleError& e) : RepoError(Kind::Postgres, e.text()) {
  // Set outside the switch so that the flag survives for the role-specific kinds too.
  unavailable = e.unavailable;
  switch (e.kind) {
    case RoleError::Kind::Pool: kind = Kind::Pool; cause = e.cause; break;
    // `kind` is already Postgres from the base initializer; `pg` keeps the database error's
    // details.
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
  // Reached only when `kind` holds none of the three enumerators; the cause then goes out without
  // a prefix.
  return cause;
}

namespace {

using vostrel_models::community::Community;
using Outcome = TxnOutcome<Community, E>;

// Lets a failed membership insert end a community transaction under this repo's error type. A
// database error is passed on whole. Otherwise Pool keeps its bare cause, and any other kind
// becomes Postgres with the complete member error text as its cause.
E from_member_error(const user::UserRepoError& error) {
  if (error.pg) return E(*error.pg);
  E out(error.kind == user::UserRepoErrorKind::Pool ? CommunityRepoErrorKind::Pool : CommunityRepoErrorKind::Postgres,
        error.kind == user::UserRepoErrorKind::Pool ? error.cause : error.text());
  out.unavailable = error.unavailable;
  return out;
}

// The community as the transaction sees it.
awaitable<std::expected<Community, E>> read_back(Transaction& tx, Uuid7 id) {
  auto r = co_await tx.query(std::string(kCommunitySelect) + "WHERE c.id = $1", params(Param::uuid(id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  // The select inner-joins users on owner_ref, so this also happens when the community row exists
  // but its owner has no users row. The error then makes the whole write fail.
  if (r->empty()) co_return std::unexpected(E(CommunityRepoErrorKind::Postgres, "community missing in its own transaction"));
  auto community = row_to_community(r->row(0));
  if (!community) co_return std::unexpected(E(community.error()));
  co_return std::move(*community);
}

// Writes the community row and then its default role, both on the caller's transaction. It neither
// commits nor rolls back; the returned outcome only tells finish_transaction what to do.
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
  // The empty Community is a placeholder; insert_community_with_members replaces it with the row
  // it reads back.
  co_return Outcome::Commit(Community{});
}

}  // namespace

// Runs the full creation with an empty member list and keeps only the id. The owner is not made a
// member. The read-back still takes place, so an owner_ref without a users row fails here as well.
awaitable<std::expected<Uuid7, E>> insert_community(PoolPtr pool, std::string name,
                                                    std::optional<std::string> description, bool is_private,
                                                    bool allows_join_requests, std::string owner_ref,
                                                    std::string home_server) {
  // An Asio awaitable starts lazily: this line only builds the coroutine with its arguments moved
  // in, and the work begins at the co_await below.
  auto op = insert_community_with_members(std::move(pool), std::move(name), std::move(description), is_private,
                                          allows_join_requests, std::move(owner_ref), std::move(home_server), {});
  auto created = co_await std::move(op);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return created->id;
}

awaitable<std::expected<Community, E>> insert_community_with_members(PoolPtr pool, std::string name,
                                                                 std::optional<std::string> description,
                                                                 bool is_private, bool allows_join_requests,
                                                                 std::string owner_ref, std::string home_server,
                                                                 std::vector<std::string> member_refs) {
  // Made here and not by the database, so that the community, role and member inserts can share it
  // without a RETURNING clause.
  const auto id = Uuid7::generate();
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // The transaction takes over the connection; `conn` must not be used after this.
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  auto body = co_await insert_body(*tx, id, name, description, is_private, allows_join_requests, owner_ref, home_server);
  // From here on `body` holds the verdict. A later failure overwrites the pending commit with an
  // error, and finish_transaction sees just the final state.
  if (body) {
    for (auto& ref : member_refs) {
      auto added = co_await community_member::insert_community_member_txn(*tx, id, std::move(ref));
      // This tests for an error, not for the bool inside. A user listed twice is therefore
      // harmless: the first insert yields true, the second false, and both continue the loop.
      if (added) continue;
      body = std::unexpected(from_member_error(added.error()));
      // PostgreSQL refuses further statements in a transaction after one has failed, so trying the
      // remaining members would only hide the first error.
      break;
    }
  }
  // Must come before finish_transaction, which takes the transaction away.
  if (body) {
    auto community = co_await read_back(*tx, id);
    if (community) body = Outcome::Commit(std::move(*community));
    else body = std::unexpected(std::move(community.error()));
  }
  co_return co_await finish_transaction(std::move(*tx), std::move(body));
}

// Reads columns by name and stops at the first one that fails, so a caller gets a complete
// community or an error, not a half-filled one. The owner comes from the joined users row, not
// from the owner_ref text.
std::expected<vostrel_models::community::Community, PgError> row_to_community(const Row& row) {
  vostrel_models::community::Community c;
  auto id = row.uuid("id");
  if (!id) return std::unexpected(id.error());
  c.id = Uuid7(*id);
  auto name = row.text("name");
  if (!name) return std::unexpected(name.error());
  c.name = std::move(*name);
  // Two layers: the outer one tells whether the column could be read, the inner one whether the
  // community has a description.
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
  // The column uses an empty string for "no icon", so this is read as plain text and the model's
  // field is simply left unset.
  if (!icon_url->empty()) c.icon_url = std::move(*icon_url);
  auto owner_username = row.text("owner_username");
  if (!owner_username) return std::unexpected(owner_username.error());
  auto owner_home = row.text("owner_home_server");
  if (!owner_home) return std::unexpected(owner_home.error());
  c.owner = vostrel_models::identity::UserRef{std::move(*owner_username), std::move(*owner_home)};
  return c;
}

namespace {

// Shared path of the whole-community reads. `sql` must deliver the kCommunitySelect columns that
// row_to_community looks up. Both arguments are taken by value because callers may pass
// temporaries that are gone before the coroutine first runs.
awaitable<std::expected<std::vector<Community>, E>> select_communities(PoolPtr pool, std::string sql,
                                                                       std::vector<Param> args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(std::move(sql), std::move(args));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return map_rows<Community, E>(*r, row_to_community);
}

}  // namespace

awaitable<std::expected<std::optional<Community>, E>> get_community_by_id(PoolPtr pool, Uuid7 community_id) {
  auto rows = co_await select_communities(std::move(pool), std::string(kCommunitySelect) + "WHERE c.id = $1",
                                          params(Param::uuid(community_id.bytes())));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // No match is a success holding an empty optional. Because of the owner join, a community whose
  // owner has no users row also reads as none.
  if (rows->empty()) co_return std::optional<Community>{};
  co_return std::optional<Community>(std::move(rows->front()));
}

awaitable<std::expected<std::vector<Community>, E>> list_communities(PoolPtr pool) {
  // Not a coroutine: it hands on the inner awaitable unstarted. That works because
  // select_communities owns its arguments; with reference parameters the SQL string built here
  // would dangle.
  return select_communities(std::move(pool), std::string(kCommunitySelect) + "ORDER BY c.name ASC", {});
}

// Goes by membership rows, so an owner who never joined does not see the community here. The pair
// of community_id and user_ref is the conflict target of the member insert and hence unique, so
// the join yields a community at most once.
awaitable<std::expected<std::vector<Community>, E>> list_communities_for_user(PoolPtr pool, std::string user_ref) {
  return select_communities(std::move(pool),
                            std::string(kCommunitySelect) +
                                "INNER JOIN community_members m ON m.community_id = c.id "
                                "WHERE m.user_ref = $1 ORDER BY c.name ASC",
                            params(Param::text(user_ref)));
}

// `conn` is held by reference across the suspension, so the caller must keep it alive until the
// result is awaited. The query skips the users join and so finds communities even where the
// owner's users row is absent.
awaitable<std::expected<std::vector<Uuid7>, E>> list_community_ids_owned_by_user(PooledConnection& conn,
                                                                               std::string user_ref) {
  auto r = co_await conn.query("SELECT id FROM communities WHERE owner_ref = $1", params(Param::text(user_ref)));
  if (!r) co_return std::unexpected(E(r.error()));
  // The return type has to be spelled out: the two returns have different types, from which a
  // lambda cannot deduce one.
  co_return map_rows<Uuid7, E>(*r, [](const Row& row) -> std::expected<Uuid7, PgError> {
    auto id = row.uuid("id");
    if (!id) return std::unexpected(id.error());
    return Uuid7(*id);
  });
}

awaitable<std::expected<std::vector<Uuid7>, E>> list_community_ids_owned_by_user(PoolPtr pool, std::string user_ref) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // Awaited here instead of returned directly, because the inner coroutine refers to `conn`, which
  // lives in this frame.
  co_return co_await list_community_ids_owned_by_user(*conn, std::move(user_ref));
}

awaitable<std::expected<std::optional<std::string>, E>> get_community_owner_ref(PooledConnection& conn,
                                                                                Uuid7 community_id) {
  auto r = co_await conn.query("SELECT owner_ref FROM communities WHERE id = $1",
                               params(Param::uuid(community_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  // A missing community is an empty optional, which callers can tell apart from a failed query.
  if (r->empty()) co_return std::optional<std::string>{};
  auto owner = r->row(0).text("owner_ref");
  if (!owner) co_return std::unexpected(E(owner.error()));
  co_return std::optional<std::string>(std::move(*owner));
}

awaitable<std::expected<std::optional<std::string>, E>> get_community_owner_ref(PoolPtr pool, Uuid7 community_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // Passing `*conn` selects the connection overload; awaiting it here keeps the connection alive
  // until the query is done.
  co_return co_await get_community_owner_ref(*conn, community_id);
}

// A full replacement, not a patch: an absent description clears the stored one, while an absent
// icon_url leaves the stored marker alone. One statement is atomic by itself, so no explicit
// transaction is opened.
awaitable<std::expected<std::uint64_t, E>> update_community(PoolPtr pool, Uuid7 community_id, std::string name,
                                                            std::optional<std::string> description, bool is_private,
                                                            bool allows_join_requests, std::string owner_ref,
                                                            std::optional<std::string> icon_url) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  std::string sql =
      "UPDATE communities SET name = $2, description = $3, is_private = $4, allows_join_requests = $5, "
      "owner_ref = $6";
  auto args = params(Param::uuid(community_id.bytes()), Param::text(name), Param::opt_text(description),
                     Param::boolean(is_private), Param::boolean(allows_join_requests), Param::text(owner_ref));
  // The clause and its argument must be added together, since PostgreSQL rejects a parameter count
  // that differs from the statement's. The icon comes last so that $1 to $6 keep their places. An
  // empty string still counts as given: it is written and later reads as no icon.
  if (icon_url) {
    sql += ", icon_url = $7";
    args.push_back(Param::text(*icon_url));
  }
  sql += " WHERE id = $1";
  auto r = co_await conn->query(std::move(sql), std::move(args));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return r->affected_rows();
}

awaitable<std::expected<std::optional<CommunityUpdate>, E>> update_community_with_owner(
    PoolPtr pool, Uuid7 community_id, std::string name, std::optional<std::string> description, bool is_private,
    bool allows_join_requests, std::string owner_ref, std::optional<std::string> icon_url, bool add_owner_member) {
  using UpdateOutcome = TxnOutcome<std::optional<CommunityUpdate>, E>;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto tx = co_await Transaction::begin(std::move(*conn));
  if (!tx) co_return std::unexpected(E(tx.error()));
  // The lambda turns each early co_return into a value for `body`, so success, no match and error
  // all reach finish_transaction. It captures by reference and must be awaited in this same
  // expression, because the closure is destroyed at its end.
  auto body = co_await [&]() -> awaitable<std::expected<UpdateOutcome, E>> {
    // RETURNING on the updated row would give the new icon, so the old one comes from the
    // subquery, which also locks the row against concurrent writers. With "a1" stored and $7 =
    // "b2", the row becomes "b2" and previous_icon_url is "a1". With $7 NULL, COALESCE keeps "a1"
    // and previous_icon_url is "a1" too.
    auto r = co_await tx->query(
        "UPDATE communities c SET name = $2, description = $3, is_private = $4, allows_join_requests = $5, "
        "owner_ref = $6, icon_url = COALESCE($7, c.icon_url) "
        "FROM (SELECT icon_url FROM communities WHERE id = $1 FOR UPDATE) old WHERE c.id = $1 "
        "RETURNING old.icon_url AS previous_icon_url",
        params(Param::uuid(community_id.bytes()), Param::text(name), Param::opt_text(description),
               Param::boolean(is_private), Param::boolean(allows_join_requests), Param::text(owner_ref),
               Param::opt_text(icon_url)));
    if (!r) co_return std::unexpected(E(r.error()));
    // No such community: the caller gets an empty optional, not an error.
    if (r->empty()) co_return UpdateOutcome::Rollback(std::nullopt);
    CommunityUpdate update;
    auto previous = r->row(0).text("previous_icon_url");
    if (!previous) co_return std::unexpected(E(previous.error()));
    if (!previous->empty()) update.previous_icon_url = std::move(*previous);
    if (add_owner_member) {
      auto joined = co_await community_member::insert_community_member_txn(*tx, community_id, owner_ref);
      if (!joined) co_return std::unexpected(from_member_error(joined.error()));
      // False when the owner was a member already; it also stays false when no membership was
      // asked for.
      update.owner_joined = *joined;
    }
    // Read after both writes, so the result names the new owner. A new owner_ref without a users
    // row fails here and takes the update down with it.
    auto community = co_await read_back(*tx, community_id);
    if (!community) co_return std::unexpected(std::move(community.error()));
    update.community = std::move(*community);
    co_return UpdateOutcome::Commit(std::move(update));
  }();
  co_return co_await finish_transaction(std::move(*tx), std::move(body));
}

// Only the communities row is named here; removing what depends on it rests on the database
// schema.
awaitable<std::expected<std::uint64_t, E>> delete_community(PoolPtr pool, Uuid7 community_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query("DELETE FROM communities WHERE id = $1", params(Param::uuid(community_id.bytes())));
  if (!r) co_return std::unexpected(E(r.error()));
  co_return r->affected_rows();
}

awaitable<std::expected<std::vector<Community>, E>> search_communities(PoolPtr pool, std::string text,
                                                                       CommunityVisibility visibility,
                                                                       std::int64_t limit) {
  // user_search_tsquery splits at white space, so leading and trailing blanks drop out there.
  auto query = user::user_search_tsquery(text);
  if (!query) co_return std::vector<Community>{};
  std::vector<Uuid16> ids;
  // Converts the ids to the raw form the array parameter takes. An empty list is fine: = ANY over
  // an empty array matches nothing, which leaves the public communities unless all_private is set.
  ids.reserve(visibility.private_ids.size());
  for (const auto& id : visibility.private_ids) ids.push_back(id.bytes());
  // The query text is parsed once in `q`, then used for both the match and the rank. Since
  // kCommunitySelect ends inside its FROM clause, ", q" can join it there. A private community 7
  // passes when all_private is true or private_ids contains 7; a public one passes regardless. The
  // filter sits in WHERE, so LIMIT counts visible matches only.
  co_return co_await select_communities(
      std::move(pool),
      "WITH q AS (SELECT to_tsquery('simple', $1) AS tsq) " + std::string(kCommunitySelect) +
          ", q WHERE c.community_search_tsv @@ q.tsq AND (NOT c.is_private OR $3 OR c.id = ANY($4)) "
          "ORDER BY ts_rank(c.community_search_tsv, q.tsq) DESC, c.name ASC LIMIT $2",
      params(Param::text(*query), Param::int8(limit), Param::boolean(visibility.all_private),
             Param::uuid_array(ids)));
}

}  // namespace vostrel_db::community
