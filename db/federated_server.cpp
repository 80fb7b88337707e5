#include "db/federated_server.hpp"

#include <boost/json.hpp>

namespace vostrel_db::federated_server {

namespace json = boost::json;
using namespace vostrel_models::federation;

namespace {

constexpr const char* kDetailColumns =
    "domain, port, tls_key, default_role_id, inbound_state, outbound_state, remote_name, remote_description";

template <class T>
std::unexpected<FederatedServerRepoError> pg_fail(const std::expected<T, PgError>& r) {
  return std::unexpected(FederatedServerRepoError(r.error()));
}

}  // namespace

std::string FederatedServerRepoError::text() const {
  switch (kind) {
    case Kind::Pool: return "pool: " + cause;
    case Kind::Postgres: return "postgres: " + cause;
    case Kind::Json: return "json: " + cause;
    case Kind::InvalidState: return "invalid state in database";
    case Kind::RoleNotFound: return "role not found";
    case Kind::InvalidDomain: return "invalid domain";
  }
  return cause;
}

std::expected<FederatedServerDetail, FederatedServerRepoError> row_to_federated_server_detail(const Row& row) {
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
  d.inbound.state = FederatedServerInboundState(in_it - in_names.begin());
  d.outbound.state = FederatedServerOutboundState(out_it - out_names.begin());
  if (!row.is_null("default_role_id")) {
    auto role = row.uuid("default_role_id");
    if (!role) return pg_fail(role);
    d.default_role = vostrel_models::uuid7::Uuid7(*role);
  }
  auto domain = row.text("domain");
  if (!domain) return pg_fail(domain);
  d.domain = std::move(*domain);
  if (!row.is_null("port")) {
    auto port = row.integer("port");
    if (!port) return pg_fail(port);
    // SMALLINT holds ports above 32767 as negative numbers.
    d.port = std::uint16_t(*port);
  }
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

std::expected<FederatedServerWithJwks, FederatedServerRepoError> row_to_federated_server_with_jwks(const Row& row) {
  FederatedServerWithJwks out;
  if (!row.is_null("jwks")) {
    auto text = row.json("jwks");
    if (text) out.jwks_json = std::move(*text);
  }
  auto detail = row_to_federated_server_detail(row);
  if (!detail) return std::unexpected(detail.error());
  out.detail = std::move(*detail);
  return out;
}

std::expected<std::vector<vostrel_auth::jose::Jwk>, FederatedServerRepoError> jwks_from_value(
    const std::optional<std::string>& jwks_json) {
  auto invalid = [] { return std::unexpected(FederatedServerRepoError(FederatedServerRepoErrorKind::InvalidState)); };
  if (!jwks_json) return invalid();
  boost::system::error_code ec;
  json::value v = json::parse(*jwks_json, ec);
  if (ec) return invalid();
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
                             : std::unexpected(vostrel_auth::jose::JwtError{vostrel_auth::jose::JwtErrorKind::Json,
                                                                            "key is not an object"});
    // A key the format does not know, or one without its parameters, cannot be used.
    if (jwk && !vostrel_auth::jose::Key::from_jwk(*jwk)) jwk = std::unexpected(vostrel_auth::jose::JwtError{
                                                             vostrel_auth::jose::JwtErrorKind::InvalidKeyFormat, "unusable key"});
    if (!jwk) return std::unexpected(FederatedServerRepoError(FederatedServerRepoErrorKind::Json, jwk.error().text()));
    out.push_back(std::move(*jwk));
  }
  return out;
}

boost::asio::awaitable<std::expected<std::optional<FederatedServerDetail>, FederatedServerRepoError>>
get_federated_server_by_domain(PoolPtr pool, std::string domain) {
  std::string normalized = normalize_federated_server_domain(domain);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(FederatedServerRepoError(conn.error()));
  auto r = co_await conn->query(std::string("SELECT ") + kDetailColumns +
                                    ", jwks_hash, date_created, date_updated FROM federated_servers WHERE domain = $1",
                                params(Param::text(normalized)));
  if (!r) co_return std::unexpected(FederatedServerRepoError(r.error()));
  if (r->empty()) co_return std::nullopt;
  auto d = row_to_federated_server_detail(r->row(0));
  if (!d) co_return std::unexpected(d.error());
  co_return std::move(*d);
}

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

}  // namespace vostrel_db::federated_server
