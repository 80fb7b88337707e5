/*
 * Stores and reads the federated_servers table, one row per domain, holding an inbound and an
 * outbound state, the peer's key set and its public name. Domains are normalized before they reach
 * a statement, so spelling in another case finds the same row. date_updated doubles as a row
 * version: changes to an existing row move it forward, and the updates to Federated and Validated
 * apply only if it still equals the time the caller read. A caller therefore reads a row, does its
 * work with the peer, then passes that row's date_updated back; false means that no row matched.
 */
#include "db/federated_server.hpp"

#include <boost/json.hpp>

#include "auth/federation_jwt.hpp"
#include "common/text.hpp"
#include "models/json_body.hpp"

namespace vostrel_db::federated_server {

namespace json = boost::json;
using namespace vostrel_models::federation;

namespace {

// The key hash and dates are left out so that each query can append them, with or without the jwks
// column. The two remote_ columns are read only by list_validated_federation_public.
constexpr const char* kDetailColumns =
    "domain, port, tls_key, default_role_id, inbound_state, outbound_state, remote_name, remote_description";

// Starts with a comma and ends at the table name, so it must directly follow a column list, and
// whatever is appended needs a leading space.
constexpr const char* kTailColumns = ", jwks_hash, date_created, date_updated FROM federated_servers";

template <class E>
std::string_view state_name(E state) {
  return vostrel_models::json_body::enum_name(state);
}

// Call it only on a result that holds an error; error() on a result with a value is undefined
// behaviour.
template <class T>
std::unexpected<FederatedServerRepoError> pg_fail(const std::expected<T, PgError>& r) {
  return std::unexpected(FederatedServerRepoError(r.error()));
}

}  // namespace

std::string FederatedServerRepoError::text() const {
  switch (kind) {
    case Kind::Pool:
      return "pool: " + cause;
    case Kind::Postgres:
      return "postgres: " + cause;
    case Kind::Json:
      return "json: " + cause;
    case Kind::InvalidState:
      return "invalid state in database";
    case Kind::RoleNotFound:
      return "role not found";
    case Kind::InvalidDomain:
      return "invalid domain";
  }
  return cause;
}

// Columns are found by name, so their order in the SELECT is free, but each one read here must be
// selected. The first unreadable column ends the conversion, and no half-filled detail is
// returned.
std::expected<FederatedServerDetail, FederatedServerRepoError> row_to_federated_server_detail(
    const Row& row) {
  FederatedServerDetail d;
  auto inbound = row.text("inbound_state");
  if (!inbound) return pg_fail(inbound);
  auto outbound = row.text("outbound_state");
  if (!outbound) return pg_fail(outbound);
  // State names are matched exactly; "federated" in lower case is not a state.
  constexpr auto in_names = describe_enum(FederatedServerInboundState{}).names;
  constexpr auto out_names = describe_enum(FederatedServerOutboundState{}).names;
  auto in_it = std::find(in_names.begin(), in_names.end(), *inbound);
  auto out_it = std::find(out_names.begin(), out_names.end(), *outbound);
  if (in_it == in_names.end() || out_it == out_names.end())
    return std::unexpected(FederatedServerRepoError(FederatedServerRepoErrorKind::InvalidState));
  // The position in the name list becomes the enumerator's value, so position 1 gives the
  // enumerator numbered 1. This holds only while the enumerators count up from 0 without gaps, in
  // the order of the list.
  d.inbound.state = FederatedServerInboundState(in_it - in_names.begin());
  d.outbound.state = FederatedServerOutboundState(out_it - out_names.begin());
  // NULL is a legal state of the row and leaves the role empty; it is load_dpop_validation_context
  // that refuses such a peer with MissingDefaultRole.
  if (!row.is_null("default_role_id")) {
    auto role = row.uuid("default_role_id");
    if (!role) return pg_fail(role);
    d.default_role = vostrel_models::uuid7::Uuid7(*role);
  }
  auto domain = row.text("domain");
  if (!domain) return pg_fail(domain);
  d.domain = std::move(*domain);
  // NULL leaves the port empty. Otherwise the conversion to 16 unsigned bits undoes port_param: a
  // stored -25536 becomes -25536 + 65536 = 40000.
  if (!row.is_null("port")) {
    auto port = row.integer("port");
    if (!port) return pg_fail(port);
    // SMALLINT holds ports above 32767 as negative numbers.
    d.port = std::uint16_t(*port);
  }
  // Two layers again: the outer result reports a failed read, while an empty inner optional is an
  // absent value and no error.
  auto tls_key = row.opt_text("tls_key");
  if (!tls_key) return pg_fail(tls_key);
  d.tls_key = std::move(*tls_key);
  auto hash = row.opt_text("jwks_hash");
  if (!hash) return pg_fail(hash);
  d.jwks_hash = std::move(*hash);
  auto created = row.timestamptz("date_created");
  if (!created) return pg_fail(created);
  auto updated = row.timestamptz("date_updated");
  if (!updated) return pg_fail(updated);
  d.date_created = *created;
  d.date_updated = *updated;
  return d;
}

std::expected<FederatedServerWithJwks, FederatedServerRepoError> row_to_federated_server_with_jwks(
    const Row& row) {
  FederatedServerWithJwks out;
  // A NULL column leaves jwks_json empty. The row still converts, and jwks_from_value is the one
  // to answer InvalidState when the keys are needed.
  if (!row.is_null("jwks")) {
    auto text = row.json("jwks");
    if (text) out.jwks_json = std::move(*text);
  }
  auto detail = row_to_federated_server_detail(row);
  if (!detail) return std::unexpected(detail.error());
  out.detail = std::move(*detail);
  return out;
}

// Accepts a bare array of keys or an object with a "keys" array; an absent value, broken JSON or
// another shape gives InvalidState. An empty array succeeds with no keys, which
// validate_dpop_with_context then answers with NoMatchingKey.
std::expected<std::vector<vostrel_auth::jose::Jwk>, FederatedServerRepoError> jwks_from_value(
    const std::optional<std::string>& jwks_json, std::vector<std::string>* unusable) {
  auto invalid = [] {
    return std::unexpected(FederatedServerRepoError(FederatedServerRepoErrorKind::InvalidState));
  };
  if (!jwks_json) return invalid();
  boost::system::error_code ec;
  json::value v = json::parse(*jwks_json, ec);
  if (ec) return invalid();
  // Points into v, so v must stay alive and unchanged until the loop is done.
  const json::array* keys = nullptr;
  if (v.is_array()) {
    keys = &v.as_array();
  } else if (v.is_object()) {
    auto it = v.as_object().find("keys");
    if (it == v.as_object().end() || !it->value().is_array()) return invalid();
    keys = &it->value().as_array();
  } else {
    return invalid();
  }
  std::vector<vostrel_auth::jose::Jwk> out;
  for (const auto& k : *keys) {
    auto jwk = k.is_object() ? vostrel_auth::jose::parse_jwk(json::serialize(k))
                             : std::unexpected(vostrel_auth::jose::JwtError{
                                   vostrel_auth::jose::JwtErrorKind::Json, "key is not an object"});
    // One malformed entry fails the whole set, unlike a well-formed key of an unusable type, which
    // is only skipped. With three well-formed keys and the second unusable, two are returned and
    // one reason is recorded.
    if (!jwk)
      return std::unexpected(
          FederatedServerRepoError(FederatedServerRepoErrorKind::Json, jwk.error().text()));
    // A key of a type or curve that cannot verify here is left out and named to the caller.
    if (auto reason = vostrel_auth::federation_jwt::unusable_peer_key(*jwk)) {
      // A key without a kid is listed under an empty quoted name. A null pointer means the caller
      // does not want the reasons, and the key is skipped all the same.
      if (unusable != nullptr) unusable->push_back(vostrel_common::quoted(jwk->kid.value_or("")) + ": " + *reason);
      continue;
    }
    out.push_back(std::move(*jwk));
  }
  return out;
}

boost::asio::awaitable<std::expected<std::optional<FederatedServerDetail>, FederatedServerRepoError>>
get_federated_server_by_domain(PoolPtr pool, std::string domain) {
  std::string normalized = normalize_federated_server_domain(domain);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(FederatedServerRepoError(conn.error()));
  auto r = co_await conn->query(
      std::string("SELECT ") + kDetailColumns +
          ", jwks_hash, date_created, date_updated FROM federated_servers WHERE domain = $1",
      params(Param::text(normalized)));
  if (!r) co_return std::unexpected(FederatedServerRepoError(r.error()));
  // No such domain is a successful empty result, which callers must tell apart from a failed
  // query.
  if (r->empty()) co_return std::nullopt;
  auto d = row_to_federated_server_detail(r->row(0));
  if (!d) co_return std::unexpected(d.error());
  co_return std::move(*d);
}

// Works like get_federated_server_by_domain but also selects jwks, so callers that need only the
// state do not load the key set.
boost::asio::awaitable<std::expected<std::optional<FederatedServerWithJwks>, FederatedServerRepoError>>
get_federated_server_with_jwks_by_domain(PoolPtr pool, std::string domain) {
  std::string normalized = normalize_federated_server_domain(domain);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(FederatedServerRepoError(conn.error()));
  auto r = co_await conn->query(
      std::string("SELECT ") + kDetailColumns +
          ", jwks, jwks_hash, date_created, date_updated FROM federated_servers WHERE domain = $1",
      params(Param::text(normalized)));
  if (!r) co_return std::unexpected(FederatedServerRepoError(r.error()));
  if (r->empty()) co_return std::nullopt;
  auto d = row_to_federated_server_with_jwks(r->row(0));
  if (!d) co_return std::unexpected(d.error());
  co_return std::move(*d);
}

namespace {

using Error = FederatedServerRepoError;
using Kind = FederatedServerRepoErrorKind;

// Runs one statement on a pooled connection and gives the number of rows it changed.
boost::asio::awaitable<std::expected<bool, Error>> change(PoolPtr pool, std::string sql,
                                                          std::vector<Param> args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(Error(conn.error()));
  auto r = co_await conn->query(std::move(sql), std::move(args));
  if (!r) co_return std::unexpected(Error(r.error()));
  // Gives true when at least one row changed. The domain is unique, as the upsert's conflict
  // target requires, so at most one row can match; false covers an unknown domain and, in guarded
  // updates, a version that has moved on.
  co_return r->affected_rows() > 0;
}

// The new update time: `now`, or just after the stored one when the clock has not moved past it,
// so that every change gives the row a version no reader has seen.
constexpr std::string_view kNextVersion = "GREATEST($3, date_updated + interval '1 microsecond')";

// Sets the state column of one direction ("inbound_state" or "outbound_state") to SUSPENDED,
// whatever it holds.
boost::asio::awaitable<std::expected<bool, Error>> suspend(PoolPtr pool, std::string column,
                                                           std::string domain, vostrel_models::DateTime now) {
  // kNextVersion refers to the time as $3, so each statement that uses it must pass now as its
  // third argument. With .000005 stored and a clock at .000003, the new version is .000006.
  auto args = params(Param::text(normalize_federated_server_domain(domain)), Param::text("SUSPENDED"),
                     Param::timestamptz(now));
  // A column name cannot be a bound parameter, so it is joined into the text; the callers here
  // pass fixed literals, and outside input must never reach it. The call only creates the
  // coroutine, which starts when awaited below.
  auto op = change(std::move(pool),
                   "UPDATE federated_servers SET " + column + " = $2, date_updated = " + std::string(kNextVersion) +
                       " WHERE domain = $1",
                   std::move(args));
  co_return co_await std::move(op);
}

// The cast keeps the bit pattern, so 40000 is stored as -25536. An absent port becomes a NULL that
// still carries a type, which the upsert's COALESCE reads as "keep the stored port".
Param port_param(std::optional<std::uint16_t> port) {
  // SMALLINT keeps the 16 bits; ports above 32767 are stored as negative numbers.
  return port ? Param::int2(static_cast<std::int16_t>(*port)) : Param::null(21);
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<FederatedServerDetail>, Error>> list_federated_servers(
    PoolPtr pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(Error(conn.error()));
  auto r =
      co_await conn->query(std::string("SELECT ") + kDetailColumns + kTailColumns + " ORDER BY domain ASC");
  if (!r) co_return std::unexpected(Error(r.error()));
  std::vector<FederatedServerDetail> out;
  for (int i = 0; i < r->size(); ++i) {
    auto d = row_to_federated_server_detail(r->row(i));
    // One unreadable row, for instance with an unknown state name, fails the whole list instead of
    // being dropped silently.
    if (!d) co_return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  co_return out;
}

// Only peers whose outbound state is Validated appear, and only four values of each are handed
// out; the TLS key, default role and key hash stay behind.
boost::asio::awaitable<std::expected<std::vector<FederatedServerPublic>, Error>>
list_validated_federation_public(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(Error(conn.error()));
  auto r = co_await conn->query(std::string("SELECT ") + kDetailColumns + kTailColumns +
                                    " WHERE outbound_state = $1 ORDER BY domain ASC",
                                params(Param::text(state_name(FederatedServerOutboundState::Validated))));
  if (!r) co_return std::unexpected(Error(r.error()));
  std::vector<FederatedServerPublic> out;
  for (int i = 0; i < r->size(); ++i) {
    const Row row = r->row(i);
    auto d = row_to_federated_server_detail(row);
    if (!d) co_return std::unexpected(d.error());
    // The remote texts are not part of FederatedServerDetail, so they are taken from the row
    // itself. NULL becomes an empty string in the public form.
    auto name = row.opt_text("remote_name");
    if (!name) co_return pg_fail(name);
    auto description = row.opt_text("remote_description");
    if (!description) co_return pg_fail(description);
    out.push_back(
        FederatedServerPublic{std::move(d->domain), d->port, name->value_or(""), description->value_or("")});
  }
  co_return out;
}

// Adds a peer as Pending and Unvalidated, or edits the one already there. An edit leaves both
// states, the keys and date_created alone. An empty optional keeps the stored value: with port
// 8443 stored, a call with no port and a new TLS key changes only the key, so this method cannot
// clear a field.
boost::asio::awaitable<std::expected<void, Error>> upsert_federated_server(
    PoolPtr pool, std::string domain, std::optional<std::uint16_t> port, std::optional<std::string> tls_key,
    std::optional<vostrel_models::uuid7::Uuid7> default_role, vostrel_models::DateTime now) {
  if (!validate_federated_server_domain(domain).empty())
    co_return std::unexpected(Error(Kind::InvalidDomain));
  std::string normalized = normalize_federated_server_domain(domain);
  // Lower-casing can lengthen a text past the limit.
  if (!validate_federated_server_domain(normalized).empty())
    co_return std::unexpected(Error(Kind::InvalidDomain));
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(Error(conn.error()));
  // Looked up first so that an unknown role comes back as RoleNotFound before anything is written.
  if (default_role) {
    auto role = co_await conn->query("SELECT 1 FROM server_roles WHERE id = $1",
                                     params(Param::uuid(default_role->bytes())));
    if (!role) co_return std::unexpected(Error(role.error()));
    if (role->empty()) co_return std::unexpected(Error(Kind::RoleNotFound));
  }
  // The arguments are built before the co_await: g++ 12 mishandles such temporaries inside it.
  Param role = default_role ? Param::uuid(default_role->bytes()) : Param::null(2950);
  auto args =
      params(Param::text(normalized), port_param(port), Param::opt_text(tls_key), std::move(role),
             Param::text(state_name(FederatedServerInboundState::Pending)),
             Param::text(state_name(FederatedServerOutboundState::Unvalidated)), Param::timestamptz(now));
  // The time in $7 fills both dates of a new row. On conflict the version moves forward, so a
  // guarded update that read the row earlier will match nothing.
  auto r = co_await conn->query(
      "INSERT INTO federated_servers (domain, port, tls_key, default_role_id, inbound_state, outbound_state, "
      "date_created, date_updated) VALUES ($1, $2, $3, $4, $5, $6, $7, $7) ON CONFLICT (domain) DO UPDATE "
      "SET "
      "port = COALESCE($2, federated_servers.port), tls_key = COALESCE($3, federated_servers.tls_key), "
      "default_role_id = COALESCE($4, federated_servers.default_role_id), "
      "date_updated = GREATEST($7, federated_servers.date_updated + interval '1 microsecond')",
      std::move(args));
  if (!r) co_return std::unexpected(Error(r.error()));
  co_return std::expected<void, Error>{};
}

// True when a row was removed, false when the domain was not there, so a repeated call is harmless
// and gives false.
boost::asio::awaitable<std::expected<bool, Error>> delete_federated_server(PoolPtr pool, std::string domain) {
  auto args = params(Param::text(normalize_federated_server_domain(domain)));
  auto op = change(std::move(pool), "DELETE FROM federated_servers WHERE domain = $1", std::move(args));
  co_return co_await std::move(op);
}

// Takes no read time, so the suspension applies whatever others did meanwhile. It also moves the
// version on, which makes an update_inbound_federated begun before it fail instead of lifting the
// suspension.
boost::asio::awaitable<std::expected<bool, Error>> update_inbound_suspended(PoolPtr pool, std::string domain,
                                                                            vostrel_models::DateTime now) {
  auto op = suspend(std::move(pool), "inbound_state", std::move(domain), now);
  co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<bool, Error>> update_inbound_federated(PoolPtr pool, std::string domain,
                                                                            vostrel_models::DateTime read,
                                                                            std::string jwks_json,
                                                                            std::string jwks_hash,
                                                                            vostrel_models::DateTime now) {
  auto args = params(Param::text(normalize_federated_server_domain(domain)),
                     Param::text(state_name(FederatedServerInboundState::Federated)), Param::timestamptz(now),
                     Param::jsonb(jwks_json), Param::text(jwks_hash), Param::timestamptz(read));
  auto op = change(std::move(pool),
                   "UPDATE federated_servers SET inbound_state = $2, jwks = $4, jwks_hash = $5, date_updated = " +
                       std::string(kNextVersion) + " WHERE domain = $1 AND date_updated = $6",
                   std::move(args));
  co_return co_await std::move(op);
}

// Touches only the outbound direction: the peer leaves the public list, while its inbound state,
// keys and remote texts stay as they are.
boost::asio::awaitable<std::expected<bool, Error>> update_outbound_suspended(PoolPtr pool, std::string domain,
                                                                             vostrel_models::DateTime now) {
  auto op = suspend(std::move(pool), "outbound_state", std::move(domain), now);
  co_return co_await std::move(op);
}

// Guarded by `read` in the same way as update_inbound_federated. Unlike the upsert it has no
// COALESCE, so an empty name or description overwrites the stored one with NULL.
boost::asio::awaitable<std::expected<bool, Error>> update_outbound_validated(
    PoolPtr pool, std::string domain, vostrel_models::DateTime read, std::optional<std::string> remote_name,
    std::optional<std::string> remote_description, vostrel_models::DateTime now) {
  auto args =
      params(Param::text(normalize_federated_server_domain(domain)),
             Param::text(state_name(FederatedServerOutboundState::Validated)), Param::timestamptz(now),
             Param::opt_text(remote_name), Param::opt_text(remote_description), Param::timestamptz(read));
  auto op = change(std::move(pool),
                   "UPDATE federated_servers SET outbound_state = $2, remote_name = $4, remote_description = $5, "
                   "date_updated = " +
                       std::string(kNextVersion) + " WHERE domain = $1 AND date_updated = $6",
                   std::move(args));
  co_return co_await std::move(op);
}

}  // namespace vostrel_db::federated_server
