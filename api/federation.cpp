/*
 * Answers the HTTP operations on federated servers, for administrators and clients in
 * FederationApi and for the peer servers themselves in FederationAuthApi. A handler identifies its
 * caller, turns the path's domain into lower-case text, checks the permission or the peer's token,
 * and then works on the database record. The inbound and outbound actions read the record first,
 * may ask the peer over the network, and then store the new state on condition that the record is
 * still the one read. Failures travel as the unexpected side of an Outcome. Events from a peer are
 * not stored here but passed to the producer.
 */
#include "api/federation.hpp"

#include <fmt/format.h>

#include "api/auth_middleware.hpp"
#include "api/events.hpp"
#include "api/federation_auth.hpp"
#include "api/federation_discovery.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "auth/federation_jwt.hpp"
#include "common/log.hpp"
#include "common/percent.hpp"
#include "common/time_text.hpp"
#include "common/utf8.hpp"
#include "db/federated_server.hpp"
#include "models/federation.hpp"
#include "models/identity.hpp"

namespace vostrel_api::federation {

namespace m = vostrel_models;
namespace fed = vostrel_models::federation;
namespace repo = vostrel_db::federated_server;
namespace discovery = federation_discovery;
using m::auth::PermissionEntity;

namespace {

// Must match the {serverDomain} placeholder in the route tables below, since raw_domain looks the
// parameter up by this name.
constexpr std::string_view kDomainParam = "serverDomain";

rest::Failure not_found() {
  return rest::api_error(404, rest::codes::resource_not_found, rest::messages::federated_server_not_found);
}
rest::Failure bad_request(std::string_view message) {
  return rest::api_error(400, rest::codes::bad_request, message);
}
rest::Failure bad_gateway(std::string_view message) {
  return rest::api_error(502, rest::codes::upstream_bad_gateway, message);
}

// The path's domain as text: percent-decoded, UTF-8.
rest::Outcome<std::string> raw_domain(const http::Request& request) {
  auto raw = rest::path_param(request, kDomainParam);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::string decoded = vostrel_common::percent_decode_lenient(*raw);
  // Checked after decoding, because the escapes can hide bad bytes: "%FF" is plain ASCII in the
  // path but decodes to the single byte 0xFF, which is not valid UTF-8.
  if (!vostrel_common::utf8::is_valid(decoded)) {
    return std::unexpected(rest::parse_path_param_failure(kDomainParam, "invalid UTF-8"));
  }
  return decoded;
}

// The domain checked as received (422), then lower-cased.
rest::Outcome<std::string> checked_domain(const std::string& raw) {
  if (auto errors = fed::validate_federated_server_domain(raw); !errors.empty()) {
    return std::unexpected(rest::validation_error(errors.report()));
  }
  return fed::normalize_federated_server_domain(raw);
}

// Joins both halves for the handlers without a request body. Those with a body call raw_domain and
// checked_domain separately and parse the body in between, so an unreadable body is reported
// before an invalid domain.
rest::Outcome<std::string> path_domain(const http::Request& request) {
  auto raw = raw_domain(request);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return checked_domain(*raw);
}

// The resource is the wildcard "*" and not the domain at hand, so a permission covers the
// federated servers as a whole and cannot be limited to one peer here.
rest::Outcome<void> require(const auth_middleware::TokenBasedAuth& auth, std::string_view action) {
  return rbac::validate_user_has_permission(auth.context, PermissionEntity::FederatedServer, action, "*");
}

// Folds only A to Z, so 'K' becomes 'k' while the bytes of non-ASCII characters must be identical.
// Independent of the process locale, unlike std::tolower.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The record as stored after an action; a record deleted meanwhile is not found.
boost::asio::awaitable<rest::Outcome<http::Response>> answer_record(vostrel_db::PoolPtr pool,
                                                                    std::string domain) {
  // The result has two layers: an error when the query failed, and an empty value when it ran but
  // found no row. The first becomes a 500, the second a 404.
  auto record = co_await repo::get_federated_server_by_domain(pool, domain);
  if (!record) co_return std::unexpected(map_federated_err(record.error()));
  if (!*record) co_return std::unexpected(not_found());
  co_return reply::json(to_json(**record));
}

// A state change that matched no row: the record is gone (404) or it changed since it was read
// (409).
boost::asio::awaitable<rest::Failure> lost_race(vostrel_db::PoolPtr pool, std::string domain) {
  // The update reports only that it matched nothing, so a second read is needed to tell the two
  // causes apart.
  auto record = co_await repo::get_federated_server_by_domain(pool, domain);
  if (!record) co_return map_federated_err(record.error());
  if (!*record) co_return not_found();
  co_return rest::api_error(409, rest::codes::resource_conflict, rest::messages::conflict);
}

// The common start of the operations on one record: caller, domain, permission.
struct Target {
  std::string domain;
};
// The domain is checked before the permission, so a signed-in caller who lacks the permission
// still gets the 422 for a malformed domain.
rest::Outcome<Target> admin_target(const http::Request& request, std::string_view action) {
  auto auth = auth_middleware::TokenBasedAuth::from_request(request);
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto domain = path_domain(request);
  if (!domain) return std::unexpected(std::move(domain.error()));
  if (auto allowed = require(*auth, action); !allowed) return std::unexpected(std::move(allowed.error()));
  return Target{std::move(*domain)};
}

}  // namespace

rest::Failure map_federated_err(const repo::FederatedServerRepoError& error) {
  return reply::internal_error(kFederationTarget, "federated server repo", error.text());
}

const std::vector<group::Route<FederationApi>>& FederationApi::routes() {
  using A = FederationApi;
  // Built on the first call and shared by the later ones. In each row the request body comes
  // before the reply body, and std::nullopt means there is none, as for both in the delete row.
  static const std::vector<group::Route<A>> table = {
      {{"federation_public_list", "get", "/api/v1/federation", std::nullopt,
        group::body<fed::FederationPublicListResponse>(), "List federated servers visible to clients.",
        "Bearer token only (no additional permission). Returns validated advertised servers with public-safe "
        "fields."},
       &A::federation_public_list},
      {{"federated_servers_list", "get", "/api/v1/federatedServers", std::nullopt,
        group::body<fed::FederatedServerListResponse>(), "List federated servers.",
        "Requires `federatedServer:view:*`."},
       &A::federated_servers_list},
      {{"federated_servers_get", "get", "/api/v1/federatedServers/{serverDomain}", std::nullopt,
        group::body<fed::FederatedServerDetail>(), "Get a federated server.",
        "Requires `federatedServer:view:*`."},
       &A::federated_servers_get},
      {{"federated_servers_put", "put", "/api/v1/federatedServers/{serverDomain}",
        group::body<fed::UpsertFederatedServerRequest>(), group::body<fed::FederatedServerDetail>(),
        "Create or update a federated server config.", "Requires `federatedServer:create:*`."},
       &A::federated_servers_put},
      {{"federated_servers_inbound_put", "put", "/api/v1/federatedServers/{serverDomain}/inbound",
        group::body<fed::FederatedServerInboundActionRequest>(), group::body<fed::FederatedServerDetail>(),
        "Perform an inbound federation action.", "Requires `federatedServer:create:*`."},
       &A::federated_servers_inbound_put},
      {{"federated_servers_outbound_put", "put", "/api/v1/federatedServers/{serverDomain}/outbound",
        group::body<fed::FederatedServerOutboundActionRequest>(), group::body<fed::FederatedServerDetail>(),
        "Perform an outbound federation action.", "Requires `federatedServer:create:*`."},
       &A::federated_servers_outbound_put},
      {{"federated_servers_delete", "delete", "/api/v1/federatedServers/{serverDomain}", std::nullopt,
        std::nullopt, "Delete a federated server.", "Requires `federatedServer:delete:*`."},
       &A::federated_servers_delete},
  };
  return table;
}

FederationApi::FederationApi(vostrel_config::VostrelConfig config, vostrel_db::PoolPtr pool)
    : config_(std::move(config)), pool_(std::move(pool)) {}

FederationApi::Answer FederationApi::federation_public_list(Self api, http::Request request) {
  // Being signed in is enough here, so there is no call to require, unlike in the other handlers
  // of this class.
  auto auth = auth_middleware::TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto servers = co_await repo::list_validated_federation_public(api->pool());
  if (!servers) {
    co_return std::unexpected(
        reply::internal_error(kFederationTarget, "list_validated_federation_public", servers.error().text()));
  }
  co_return reply::json(to_json(fed::FederationPublicListResponse{std::move(*servers)}));
}

FederationApi::Answer FederationApi::federated_servers_list(Self api, http::Request request) {
  auto auth = auth_middleware::TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  if (auto allowed = require(*auth, "view"); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto servers = co_await repo::list_federated_servers(api->pool());
  if (!servers) co_return std::unexpected(map_federated_err(servers.error()));
  co_return reply::json(to_json(fed::FederatedServerListResponse{std::move(*servers)}));
}

FederationApi::Answer FederationApi::federated_servers_get(Self api, http::Request request) {
  auto target = admin_target(request, "view");
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await answer_record(api->pool(), std::move(target->domain));
}

// Creates the record or changes its settings, then answers with a fresh read of it. The federation
// states are not touched through this handler's arguments; they move through the inbound and
// outbound actions.
FederationApi::Answer FederationApi::federated_servers_put(Self api, http::Request request) {
  auto auth = auth_middleware::TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto raw = raw_domain(request);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto body = reply::body_as<fed::UpsertFederatedServerRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto domain = checked_domain(*raw);
  if (!domain) co_return std::unexpected(std::move(domain.error()));
  if (auto allowed = require(*auth, "create"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The body was parsed above, but its field rules are checked only now, after the permission.
  if (auto errors = body->validate(); !errors.empty())
    co_return std::unexpected(rest::validation_error(errors.report()));
  // The path's domain is already lower-case, while the configured one is used as written, hence
  // the comparison without case. A server must not become its own peer.
  if (equals_ignoring_ascii_case(*domain, api->config().auth.server_domain)) {
    co_return std::unexpected(bad_request(rest::messages::federate_local));
  }
  auto stored =
      co_await repo::upsert_federated_server(api->pool(), *domain, body->port, std::move(body->tls_key),
                                             body->default_role, vostrel_common::now_utc());
  if (!stored) {
    // These two kinds stem from what the caller sent and become 400 replies with their own
    // messages. Other kinds are logged and answered as a 500.
    switch (stored.error().kind) {
      case repo::FederatedServerRepoErrorKind::InvalidDomain:
        co_return std::unexpected(bad_request(rest::messages::server_domain_invalid));
      case repo::FederatedServerRepoErrorKind::RoleNotFound:
        co_return std::unexpected(bad_request(rest::messages::default_role_missing));
      default:
        co_return std::unexpected(map_federated_err(stored.error()));
    }
  }
  co_return co_await answer_record(api->pool(), std::move(*domain));
}

namespace {

// An action on one record: the caller's body, the lower-cased domain and the record as read.
template <class Body>
struct Action {
  Body body;
  std::string domain;
  // A snapshot. Its date_updated serves as the version that the FEDERATE and VALIDATE updates
  // require the stored record still to have.
  fed::FederatedServerDetail row;
};

// Caller, path, body, domain check, federatedServer:create:*, then the record (404 without one).
template <class Body>
boost::asio::awaitable<rest::Outcome<Action<Body>>> read_action(vostrel_db::PoolPtr pool,
                                                                http::Request request) {
  auto auth = auth_middleware::TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto raw = raw_domain(request);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto body = reply::body_as<Body>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto domain = checked_domain(*raw);
  if (!domain) co_return std::unexpected(std::move(domain.error()));
  if (auto allowed = require(*auth, "create"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Read only after the permission check, so a caller without it does not learn from a 404 whether
  // the record exists.
  auto record = co_await repo::get_federated_server_by_domain(pool, *domain);
  if (!record) co_return std::unexpected(map_federated_err(record.error()));
  if (!*record) co_return std::unexpected(not_found());
  co_return Action<Body>{std::move(*body), std::move(*domain), std::move(**record)};
}

// The answer after a conditional state change: the record as stored, or why nothing matched.
boost::asio::awaitable<rest::Outcome<http::Response>> after_change(
    vostrel_db::PoolPtr pool, std::string domain,
    std::expected<bool, repo::FederatedServerRepoError> changed) {
  // Three outcomes meet here: an error is a failed statement, false means that no row matched the
  // condition, and true means that the change is stored.
  if (!changed) co_return std::unexpected(map_federated_err(changed.error()));
  if (!*changed) co_return std::unexpected(co_await lost_race(pool, domain));
  co_return co_await answer_record(std::move(pool), std::move(domain));
}

}  // namespace

// Moves the inbound state, which decides whether the peer may use this server's federation.
// SUSPEND is a single update; FEDERATE first fetches the peer's key set and stores it together
// with the new state.
FederationApi::Answer FederationApi::federated_servers_inbound_put(Self api, http::Request request) {
  auto action =
      co_await read_action<fed::FederatedServerInboundActionRequest>(api->pool(), std::move(request));
  if (!action) co_return std::unexpected(std::move(action.error()));
  // Both references point into action, which stays in the coroutine frame across the co_awaits
  // below. It must not be moved from while they are in use.
  const std::string& domain = action->domain;
  const fed::FederatedServerDetail& row = action->row;

  // Handled before the other checks, so withdrawing needs neither a default role nor a reachable
  // peer. No version is passed either: it applies even if the record has changed since it was
  // read.
  if (action->body.action == fed::FederatedServerInboundAction::Suspend) {
    auto changed = co_await repo::update_inbound_suspended(api->pool(), domain, vostrel_common::now_utc());
    co_return co_await after_change(api->pool(), domain, std::move(changed));
  }
  // federation_status has to report a role for a federated peer, so the state cannot be entered
  // without one. This comes before the next check, so a record already federated but without a
  // role also gets the 400.
  if (!row.default_role) co_return std::unexpected(bad_request(rest::messages::default_role_required));
  // Repeating FEDERATE changes nothing: the peer is not contacted and the stored key set stays as
  // it is.
  if (row.inbound.state == fed::FederatedServerInboundState::Federated) {
    co_return co_await answer_record(api->pool(), domain);
  }
  auto found = co_await discovery::discover_remote_jwks(domain, row.port, row.tls_key);
  if (!found) {
    // The cause goes to the log only; the caller gets a 502 with a fixed message.
    vostrel_common::log::error(kFederationTarget,
                               "discover_remote_jwks for " + domain + ": " + found.error().text());
    co_return std::unexpected(bad_gateway(rest::messages::oidc_discovery_failed));
  }
  // Only onto the version read before the peer was asked: a SUSPEND made meanwhile stands.
  auto changed = co_await repo::update_inbound_federated(
      api->pool(), domain, row.date_updated, std::move(found->jwks_json), std::move(found->jwks_hash),
      vostrel_common::now_utc());
  // Suppose the record was read with version 1 and a SUSPEND gave it version 2 while discovery
  // ran. The update asks for version 1, matches nothing, changed is false, and the caller gets a
  // 409.
  co_return co_await after_change(api->pool(), domain, std::move(changed));
}

// Moves the outbound state, which records whether the peer accepts this server. VALIDATE signs a
// server token, presents it to the peer, and stores the result only if the peer's answer passes
// the check.
FederationApi::Answer FederationApi::federated_servers_outbound_put(Self api, http::Request request) {
  auto action =
      co_await read_action<fed::FederatedServerOutboundActionRequest>(api->pool(), std::move(request));
  if (!action) co_return std::unexpected(std::move(action.error()));
  const std::string& domain = action->domain;
  const fed::FederatedServerDetail& row = action->row;
  // Used for the SUSPEND update and for the token. The VALIDATE update takes the time anew, since
  // the request to the peer lies in between.
  const auto now = vostrel_common::now_utc();

  // As for inbound, withdrawing needs no answer from the peer and passes no version.
  if (action->body.action == fed::FederatedServerOutboundAction::Suspend) {
    auto changed = co_await repo::update_outbound_suspended(api->pool(), domain, now);
    co_return co_await after_change(api->pool(), domain, std::move(changed));
  }
  // A validated record is answered as it stands, with no new token and no request to the peer.
  if (row.outbound.state == fed::FederatedServerOutboundState::Validated) {
    co_return co_await answer_record(api->pool(), domain);
  }
  // Made before the peer is contacted; a failure here lies with this server and is a 500, whereas
  // a failed check of the peer below is a 502.
  auto token = vostrel_auth::federation_jwt::encode_server_token(api->config().auth, now);
  if (!token) {
    co_return std::unexpected(
        reply::internal_error(kFederationTarget, "encode_server_token", token.error().text()));
  }
  // The peer needs this server's own domain to find its record of it. A peer running this same
  // code answers 404 until its administrator has set that record's inbound state to federated, so
  // each side has to federate before the other can validate.
  auto checked = co_await discovery::check_remote_federation_status(
      domain, row.port, row.tls_key, api->config().auth.server_domain, std::move(token->first));
  if (!checked) {
    vostrel_common::log::error(
        kFederationTarget, "check_remote_federation_status for " + domain + ": " + checked.error().text());
    co_return std::unexpected(bad_gateway(rest::messages::federation_validation_failed));
  }
  // Tied to the version read before the request, as in the inbound action, so a change made while
  // the peer was answering leads to a 409 and is not overwritten.
  auto op = repo::update_outbound_validated(api->pool(), domain, row.date_updated, domain, std::nullopt,
                                            vostrel_common::now_utc());
  auto changed = co_await std::move(op);
  co_return co_await after_change(api->pool(), domain, std::move(changed));
}

FederationApi::Answer FederationApi::federated_servers_delete(Self api, http::Request request) {
  auto target = admin_target(request, "delete");
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto deleted = co_await repo::delete_federated_server(api->pool(), target->domain);
  if (!deleted) co_return std::unexpected(map_federated_err(deleted.error()));
  // No row was deleted, so repeating a successful delete gives a 404.
  if (!*deleted) co_return std::unexpected(not_found());
  co_return reply::empty();
}

// ---- server-to-server -----------------------------------------------------------------------

const std::vector<group::Route<FederationAuthApi>>& FederationAuthApi::routes() {
  using A = FederationAuthApi;
  // Neither handler reads a user token. Each one passes the domain in its path to
  // authenticate_federated_server_request, and goes on only when the request proves to come from
  // that server.
  static const std::vector<group::Route<A>> table = {
      {{"federation_status", "get", "/auth/federation/{serverDomain}", std::nullopt,
        group::body<fed::FederationStatusResponse>(), "Federation status for reciprocal checks.",
        "No user permission. Requires a server JWT signed by `{serverDomain}`.", false},
       &A::federation_status},
      {{"federation_events", "put", "/auth/federation/{serverDomain}/events",
        group::body<fed::FederationEventRequest>(), std::nullopt,
        "Receive federation events from a trusted remote server.",
        "No user permission. Requires a server JWT signed by `{serverDomain}`.", false},
       &A::federation_events},
  };
  return table;
}

FederationAuthApi::FederationAuthApi(vostrel_db::PoolPtr pool, vostrel_events::ChannelEventsProducer producer)
    : pool_(std::move(pool)), producer_(std::move(producer)) {}

// Tells a peer how this server regards it. This is the counterpart of the check that the outbound
// VALIDATE action makes.
FederationAuthApi::Answer FederationAuthApi::federation_status(Self api, http::Request request) {
  auto domain = path_domain(request);
  if (!domain) co_return std::unexpected(std::move(domain.error()));
  // Comes before the record is read for the reply, so the two 404 messages below reach only a
  // caller that has authenticated as this domain.
  auto peer = co_await federation_auth::authenticate_federated_server_request(api->pool(), request, *domain);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  auto record = co_await repo::get_federated_server_by_domain(api->pool(), *domain);
  if (!record) co_return std::unexpected(map_federated_err(record.error()));
  if (!*record) {
    co_return std::unexpected(
        rest::api_error(404, rest::codes::resource_not_found, rest::messages::federation_record_missing));
  }
  // A record that exists but is pending or suspended also gives a 404, with a message different
  // from that for a missing record.
  if ((*record)->inbound.state != fed::FederatedServerInboundState::Federated) {
    co_return std::unexpected(
        rest::api_error(404, rest::codes::resource_not_found, rest::messages::federation_inactive));
  }
  // FEDERATE refuses a record without a default role, so a missing one is treated as this server's
  // own failure and not as the peer's.
  if (!(*record)->default_role) {
    co_return std::unexpected(reply::internal_failure());
  }
  co_return reply::json(
      to_json(fed::FederationStatusResponse{(*record)->inbound.state, *(*record)->default_role}));
}

namespace {

// The user of a UserProfileUpdated payload, who must belong to the calling peer.
rest::Outcome<m::identity::UserRef> event_user(const boost::json::value& payload, std::string_view peer) {
  // if_object gives null for a payload that is not an object, so an array, a string and an object
  // without "user" all end in the same 400. A successful return therefore also shows that the
  // payload is an object.
  const auto* object = payload.if_object();
  const auto* user = object != nullptr ? object->if_contains("user") : nullptr;
  if (user == nullptr) return std::unexpected(bad_request(rest::messages::profile_event_user_missing));
  // Puts the reason into the shared message text, so that parse errors, field errors and a foreign
  // home server read alike. fmt::runtime is needed because the format string is not checked at
  // compile time.
  auto invalid = [](std::string_view reason) {
    return std::unexpected(
        bad_request(fmt::format(fmt::runtime(rest::messages::event_user_invalid), reason)));
  };
  auto ref = m::identity::UserRef::parse(*user);
  if (!ref) return invalid(ref.error().message);
  if (auto errors = ref->validate(); !errors.empty()) return invalid(errors.report());
  // A peer speaks only for its own users.
  if (fed::normalize_federated_server_domain(ref->home_server) != peer) {
    // peer is already lower-case, so only the home server is normalized for the comparison:
    // "Peer.Example" passes for "peer.example". The returned reference keeps the spelling that was
    // parsed.
    return invalid("homeServer is not the sending server");
  }
  return std::move(*ref);
}

}  // namespace

// Turns a peer's profile event into a user status event for this server's subscribers. The order
// is path, body, domain, token, event type, user; nothing is published unless all of them pass.
FederationAuthApi::Answer FederationAuthApi::federation_events(Self api, http::Request request) {
  auto raw = raw_domain(request);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto body = reply::body_as<fed::FederationEventRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto domain = checked_domain(*raw);
  if (!domain) co_return std::unexpected(std::move(domain.error()));
  // The type and payload of the event are looked at only after this, since event_user relies on
  // domain being the proven sender.
  auto peer = co_await federation_auth::authenticate_federated_server_request(api->pool(), request, *domain);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  if (body->event_type != "UserProfileUpdated") {
    co_return std::unexpected(bad_request(rest::messages::federation_event_unsupported));
  }
  auto user = event_user(body->payload, *domain);
  if (!user) co_return std::unexpected(std::move(user.error()));

  // as_object throws on any other kind of value; event_user has already refused those.
  const auto& payload = body->payload.as_object();
  m::identity::UserProfile profile;
  profile.user = std::move(*user);
  // The optional fields are taken leniently: a missing one or one of the wrong type is skipped and
  // does not fail the event, so a description of 5 leaves the profile's description unset.
  if (const auto* d = payload.if_contains("description"); d != nullptr && d->is_string()) {
    profile.description = std::string(d->get_string());
  }
  // Only the exact text "online" sets the status. Any other value, "Online" included, leaves the
  // default that UserProfile starts with.
  if (const auto* s = payload.if_contains("status");
      s != nullptr && s->is_string() && s->get_string() == "online") {
    profile.status = m::identity::UserProfileStatus::Online;
  }
  if (const auto* a = payload.if_contains("avatar"); a != nullptr && a->is_string()) {
    profile.avatar = std::string(a->get_string());
  }
  vostrel_models::proto::SubscribeServerEnvelope envelope;
  envelope.payload = events::user_profile_updated_payload(profile);
  // Not awaited and gives no result to check, so the empty reply tells the peer that the event was
  // accepted, not that it was delivered.
  api->producer().produce_user_status_event_detached(profile.user.to_at_string(), std::move(envelope));
  co_return reply::empty();
}

}  // namespace vostrel_api::federation
