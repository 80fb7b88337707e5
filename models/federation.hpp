#pragma once
// REST bodies of federation, their state and action enumerations, and the server-domain rules:
// check, normalisation and the base address of a peer.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/body_types.hpp"
#include "models/json_fwd.hpp"
#include "models/uuid7.hpp"
#include "models/validation.hpp"

namespace vostrel_models::federation {

enum class FederatedServerInboundState { Pending, Federated, Suspended };
constexpr json_body::EnumDescription<3> describe_enum(FederatedServerInboundState) {
  return {"FederatedServerInboundState", {"PENDING", "FEDERATED", "SUSPENDED"}, "Inbound trusted issuer state."};
}

enum class FederatedServerOutboundState { Unvalidated, Validated, Suspended };
constexpr json_body::EnumDescription<3> describe_enum(FederatedServerOutboundState) {
  return {"FederatedServerOutboundState", {"UNVALIDATED", "VALIDATED", "SUSPENDED"}, "Outbound advertised server state."};
}

enum class FederatedServerInboundAction { Federate, Suspend };
constexpr json_body::EnumDescription<2> describe_enum(FederatedServerInboundAction) {
  return {"FederatedServerInboundAction", {"FEDERATE", "SUSPEND"},
          "Action for `PUT /api/v1/federatedServers/{serverDomain}/inbound`."};
}

enum class FederatedServerOutboundAction { Validate, Suspend };
constexpr json_body::EnumDescription<2> describe_enum(FederatedServerOutboundAction) {
  return {"FederatedServerOutboundAction", {"VALIDATE", "SUSPEND"},
          "Action for `PUT /api/v1/federatedServers/{serverDomain}/outbound`."};
}

struct FederatedServerInbound {
  FederatedServerInboundState state = FederatedServerInboundState::Pending;

  static constexpr std::string_view schema_name = "FederatedServerInbound";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const FederatedServerInbound& body);

struct FederatedServerOutbound {
  FederatedServerOutboundState state = FederatedServerOutboundState::Unvalidated;

  static constexpr std::string_view schema_name = "FederatedServerOutbound";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const FederatedServerOutbound& body);

// The administrator's view of one federated server.
struct FederatedServerDetail {
  std::string domain;
  std::optional<std::uint16_t> port;
  std::optional<std::string> tls_key;
  std::optional<uuid7::Uuid7> default_role;
  FederatedServerInbound inbound;
  FederatedServerOutbound outbound;
  std::optional<std::string> jwks_hash;
  DateTime date_created;
  DateTime date_updated;

  static constexpr std::string_view schema_name = "FederatedServerDetail";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const FederatedServerDetail& body);

// The client-safe entry of the public federation list.
struct FederatedServerPublic {
  std::string domain;
  std::optional<std::uint16_t> port;
  std::string name;
  std::string description;

  static constexpr std::string_view schema_name = "FederatedServerPublic";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const FederatedServerPublic& body);

struct FederatedServerListResponse {
  std::vector<FederatedServerDetail> servers;

  static constexpr std::string_view schema_name = "FederatedServerListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const FederatedServerListResponse& body);

struct FederationPublicListResponse {
  std::vector<FederatedServerPublic> servers;

  static constexpr std::string_view schema_name = "FederationPublicListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const FederationPublicListResponse& body);

// Creates or changes a peer's record; every property optional, absent or null = not given.
struct UpsertFederatedServerRequest {
  std::optional<std::uint16_t> port;
  std::optional<std::string> tls_key;
  std::optional<uuid7::Uuid7> default_role;

  static constexpr std::string_view schema_name = "UpsertFederatedServerRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UpsertFederatedServerRequest> parse(const boost::json::value& value);
  // Stops at the first failing rule: a port of 0 ("range" under `port`), else a tlsKey of 0 or
  // more than 4096 bytes ("length" under `tlsKey`).
  validation::ValidationErrors validate() const;
};

struct FederatedServerInboundActionRequest {
  FederatedServerInboundAction action = FederatedServerInboundAction::Federate;

  static constexpr std::string_view schema_name = "FederatedServerInboundActionRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<FederatedServerInboundActionRequest> parse(const boost::json::value& value);
};

struct FederatedServerOutboundActionRequest {
  FederatedServerOutboundAction action = FederatedServerOutboundAction::Validate;

  static constexpr std::string_view schema_name = "FederatedServerOutboundActionRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<FederatedServerOutboundActionRequest> parse(const boost::json::value& value);
};

// The server-to-server answer whether the answering server federates with the asking one.
struct FederationStatusResponse {
  FederatedServerInboundState state = FederatedServerInboundState::Pending;
  uuid7::Uuid7 default_role;

  static constexpr std::string_view schema_name = "FederationStatusResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
  // Reads a peer's answer body: an object with `state` and `defaultRole` each exactly once;
  // `state` a state name (or an object whose only key is that name, with a null value),
  // `defaultRole` base62 text; other members skipped. Fails as a whole with a description.
  static std::expected<FederationStatusResponse, std::string> read_peer_answer(std::string_view json_text);
};
boost::json::value to_json(const FederationStatusResponse& body);

// An event a peer pushes; the payload is taken unchanged, a missing one reads as null.
struct FederationEventRequest {
  std::string event_type;
  boost::json::value payload;

  static constexpr std::string_view schema_name = "FederationEventRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<FederationEventRequest> parse(const boost::json::value& value);
};

// Every character mapped by the Unicode lower-case mapping; nothing else changes (no trimming,
// no removal of a port or trailing dot).
std::string normalize_federated_server_domain(std::string_view domain);

// Failures under the key `serverDomain`: empty ("length", stops), more than 256 bytes
// ("length"), an "@" ("format"), and "/", "?", "#", white space or a control character
// ("format"), so that a domain cannot change the path or query of the URL it is put into.
validation::ValidationErrors validate_federated_server_domain(std::string_view domain);

// A domain written as host, ":" and a port (1 to 65535): the host and that port; any other
// domain whole, without a port.
struct DomainParts {
  std::string_view host;
  std::optional<std::uint16_t> port;
};
DomainParts split_domain_port(std::string_view domain);
// Whether a peer is called over plain http: its domain is exactly "localhost", or an IPv4 literal
// in 127.0.0.0/8 with or without a port. "localhost:PORT" and every other domain use https.
bool uses_plain_http(std::string_view domain);
// The domain without a port that is its scheme's default ("peer.example:443" -> "peer.example").
std::string domain_without_default_port(std::string_view domain);
// "<scheme>://<domain>[:<port>]" without a trailing "/", the scheme as `uses_plain_http` decides.
// A given port is appended unless it is the scheme's default.
std::string federation_base_url(std::string_view domain, std::optional<std::uint16_t> port);
// Whether a host may be reached over plain http: exactly "localhost" or an IPv4 literal in
// 127.0.0.0/8, without a port.
bool is_local_development_host(std::string_view host);

}  // namespace vostrel_models::federation
