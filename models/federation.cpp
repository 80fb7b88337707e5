/*
 * Handles the JSON of the federation bodies and the text rules for a peer's domain. The bodies use
 * one field table per type for schema, writing and reading, except that a peer's status answer is
 * read by hand because its state may take a second form. The domain functions build on each other:
 * split_domain_port cuts off a port, uses_plain_http picks the scheme from the parts, and the
 * default-port and base-URL functions follow that choice. None of these checks or lower-cases its
 * argument, so validation and normalisation are separate calls for the caller to make.
 */
#include "models/federation.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/utf8.hpp"
#include "models/core_json.hpp"
#include "models/json_body.hpp"

namespace vostrel_models::federation {

namespace jb = json_body;

namespace {

constexpr auto kInboundFields = std::tuple{jb::field("state", &FederatedServerInbound::state)};
constexpr auto kOutboundFields = std::tuple{jb::field("state", &FederatedServerOutbound::state)};
constexpr auto kDetailFields = std::tuple{jb::field("domain", &FederatedServerDetail::domain),
                                          jb::field("port", &FederatedServerDetail::port),
                                          jb::field("tlsKey", &FederatedServerDetail::tls_key),
                                          jb::field("defaultRole", &FederatedServerDetail::default_role),
                                          jb::field("inbound", &FederatedServerDetail::inbound),
                                          jb::field("outbound", &FederatedServerDetail::outbound),
                                          jb::field("jwksHash", &FederatedServerDetail::jwks_hash),
                                          jb::field("dateCreated", &FederatedServerDetail::date_created),
                                          jb::field("dateUpdated", &FederatedServerDetail::date_updated)};
// The client-facing entry leaves out tlsKey, defaultRole, jwksHash, the dates and both states,
// which appear only in the administrator's table above. An entry added here becomes visible to
// clients.
constexpr auto kPublicFields =
    std::tuple{jb::field("domain", &FederatedServerPublic::domain), jb::field("port", &FederatedServerPublic::port),
               jb::field("name", &FederatedServerPublic::name),
               jb::field("description", &FederatedServerPublic::description)};
constexpr auto kListFields = std::tuple{jb::field("servers", &FederatedServerListResponse::servers)};
constexpr auto kPublicListFields = std::tuple{jb::field("servers", &FederationPublicListResponse::servers)};
constexpr auto kUpsertFields = std::tuple{jb::field("port", &UpsertFederatedServerRequest::port),
                                          jb::field("tlsKey", &UpsertFederatedServerRequest::tls_key),
                                          jb::field("defaultRole", &UpsertFederatedServerRequest::default_role)};
constexpr auto kInboundActionFields = std::tuple{jb::field("action", &FederatedServerInboundActionRequest::action)};
constexpr auto kOutboundActionFields = std::tuple{jb::field("action", &FederatedServerOutboundActionRequest::action)};
constexpr auto kStatusFields = std::tuple{jb::field("state", &FederationStatusResponse::state),
                                          jb::field("defaultRole", &FederationStatusResponse::default_role)};
constexpr auto kEventFields = std::tuple{jb::field("eventType", &FederationEventRequest::event_type),
                                         jb::field("payload", &FederationEventRequest::payload)};

// The error key for domain failures. The domain comes from the URL path and not from a body, so no
// field table holds this name.
constexpr std::string_view kDomainKey = "serverDomain";

// The next code point of a UTF-8 text, or nullopt (and one byte consumed) for an ill-formed byte.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  // Requires pos < text.size(); the loop in validate_federated_server_domain guarantees it.
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The high bits of the first byte give the sequence length: 0xxxxxxx is 1, 110xxxxx is 2,
  // 1110xxxx is 3 and 11110xxx is 4. A stray continuation byte or 0xF8 and above gives 0. The size
  // test below keeps a sequence cut off at the end of the text from being read past it.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return std::nullopt;
  }
  // Keeps only the payload bits of the lead byte; each following byte then adds six. For C2 85
  // this gives 0x02, then (0x02 << 6) | 0x05 = 0x85.
  char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next >> 6) != 0x2) {
      // Moves on by one byte, not by the whole expected length, so the byte that broke the
      // sequence is examined next. In C3 2F the 2F is not a continuation byte, and the following
      // call returns it as "/".
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  pos += length;
  return cp;
}

// Works on code points because the controls U+0080 to U+009F take two bytes in UTF-8, and their
// second byte also occurs inside ordinary letters. A test of single bytes would confuse the two.
bool changes_url_structure(char32_t cp) {
  return cp == U'/' || cp == U'?' || cp == U'#' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
         vostrel_common::utf8::is_white_space(cp);
}

// Accepts plain digits only, while std::stoi and std::stoul would also take a sign or leading
// white space. The digit limit keeps the later conversion in range, so it cannot throw.
bool is_decimal(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Four decimal octets 0 to 255 without leading zeros, the first 127.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    // Without a further dot, find returns npos and substr takes the whole rest as the last part. A
    // trailing dot leaves an empty last part, which is_decimal refuses.
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    // The order matters: is_decimal comes first, so std::stoi sees one to three digits. "0"
    // passes, "01" fails for its leading zero and "256" for its value.
    if (!is_decimal(part, 3) || (part.size() > 1 && part.front() == '0') || std::stoi(std::string(part)) > 255) {
      return false;
    }
    // Comparing text is enough, since leading zeros have already been refused and 127 has only
    // this spelling.
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

void FederatedServerInbound::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::federation::FederatedServerInbound",
                             kInboundFields,
                             {"Inbound federation status for a federated server."});
}
boost::json::value to_json(const FederatedServerInbound& body) { return jb::write_object(body, kInboundFields); }

void FederatedServerOutbound::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::federation::FederatedServerOutbound",
                             kOutboundFields,
                             {"Outbound federation status for a federated server."});
}
boost::json::value to_json(const FederatedServerOutbound& body) { return jb::write_object(body, kOutboundFields); }

// The options are given by position, so the trailing true depends on the member order of the
// options type. It is passed for the two outgoing bodies with optional members, this one and
// FederatedServerPublic.
void FederatedServerDetail::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::federation::FederatedServerDetail",
                             kDetailFields,
                             {"Admin detail view of a federated server.", true});
}
boost::json::value to_json(const FederatedServerDetail& body) { return jb::write_object(body, kDetailFields); }

void FederatedServerPublic::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::federation::FederatedServerPublic",
                             kPublicFields,
                             {"Client-safe federation entry for `GET /api/v1/federation`.", true});
}
boost::json::value to_json(const FederatedServerPublic& body) { return jb::write_object(body, kPublicFields); }

void FederatedServerListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::federation::FederatedServerListResponse",
                             kListFields,
                             {"Response body for `GET /api/v1/federatedServers`."});
}
boost::json::value to_json(const FederatedServerListResponse& body) { return jb::write_object(body, kListFields); }

void FederationPublicListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::federation::FederationPublicListResponse",
                             kPublicListFields,
                             {"Response body for `GET /api/v1/federation`."});
}
boost::json::value to_json(const FederationPublicListResponse& body) {
  return jb::write_object(body, kPublicListFields);
}

void UpsertFederatedServerRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::federation::UpsertFederatedServerRequest",
                             kUpsertFields,
                             {"Body for `PUT /api/v1/federatedServers/{serverDomain}`."});
}
jb::ParseResult<UpsertFederatedServerRequest> UpsertFederatedServerRequest::parse(const boost::json::value& value) {
  return jb::read_object<UpsertFederatedServerRequest>(value, schema_name, kUpsertFields);
}
validation::ValidationErrors UpsertFederatedServerRequest::validate() const {
  validation::ValidationErrors errors;
  // Only 0 needs a test, as the 16-bit type cannot hold more than 65535. A missing port is left
  // alone. With port 0 and an empty tlsKey, only the port is reported.
  if (port && *port == 0) {
    errors.add("port", "range", "port must be between 1 and 65535");
    return errors;
  }
  // The size is in bytes. An absent key passes, but a key given as empty text fails, so empty text
  // cannot stand for "no key".
  if (tls_key && (tls_key->empty() || tls_key->size() > 4096)) {
    errors.add("tlsKey", "length", "tlsKey length invalid");
  }
  return errors;
}

void FederatedServerInboundActionRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name,
                             "vostrel_models::federation::FederatedServerInboundActionRequest", kInboundActionFields,
                             {"Body for `PUT /api/v1/federatedServers/{serverDomain}/inbound`."});
}
// The body has no validate(): its single property is an enumeration, so there is no range or
// length left to check after reading.
jb::ParseResult<FederatedServerInboundActionRequest> FederatedServerInboundActionRequest::parse(
    const boost::json::value& value) {
  return jb::read_object<FederatedServerInboundActionRequest>(value, schema_name, kInboundActionFields);
}

void FederatedServerOutboundActionRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name,
                             "vostrel_models::federation::FederatedServerOutboundActionRequest",
                             kOutboundActionFields,
                             {"Body for `PUT /api/v1/federatedServers/{serverDomain}/outbound`."});
}
jb::ParseResult<FederatedServerOutboundActionRequest> FederatedServerOutboundActionRequest::parse(
    const boost::json::value& value) {
  return jb::read_object<FederatedServerOutboundActionRequest>(value, schema_name, kOutboundActionFields);
}

void FederationStatusResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::federation::FederationStatusResponse",
                             kStatusFields,
                             {"Response body for `GET /auth/federation/{serverDomain}`."});
}
boost::json::value to_json(const FederationStatusResponse& body) { return jb::write_object(body, kStatusFields); }

// Checks in a fixed order and returns the first failure: JSON syntax, object type, presence of
// state and then defaultRole, the state's form and name, and last the role. An answer with a bad
// state and no defaultRole is therefore reported as missing the role. Nothing partial is returned.
std::expected<FederationStatusResponse, std::string> FederationStatusResponse::read_peer_answer(
    std::string_view json_text) {
  auto parsed = jb::parse_strict(json_text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto* object = parsed->if_object();
  if (object == nullptr) return std::unexpected("expected a federation status object, found " + jb::compact_text(*parsed));
  const auto* state = object->if_contains("state");
  if (state == nullptr) return std::unexpected(std::string("missing field `state`"));
  const auto* role = object->if_contains("defaultRole");
  if (role == nullptr) return std::unexpected(std::string("missing field `defaultRole`"));

  // A state is its name, or an object holding the name as its only key with a null value.
  std::optional<std::string_view> name;
  // Both "FEDERATED" and {"FEDERATED": null} give the name FEDERATED; an object with two keys or a
  // non-null value leaves the name empty and fails below. The name is a view into parsed, so
  // parsed must stay alive and unchanged while it is used.
  if (state->is_string()) {
    name = std::string_view(state->get_string());
  } else if (const auto* wrapped = state->if_object(); wrapped != nullptr && wrapped->size() == 1 &&
                                                       wrapped->begin()->value().is_null()) {
    name = std::string_view(wrapped->begin()->key());
  }
  if (!name) return std::unexpected("invalid type for `state`: " + jb::compact_text(*state));
  // A well-formed name outside the enumeration gets a different message from a state of the wrong
  // type, which helps tell an unfamiliar state from a malformed answer.
  auto known = jb::enum_from_name<FederatedServerInboundState>(*name);
  if (!known) return std::unexpected("unknown variant " + jb::compact_text(boost::json::string(*name)) + " of `state`");

  // The type test must come before get_string, which requires the value to hold a string.
  if (!role->is_string()) return std::unexpected("invalid type for `defaultRole`: " + jb::compact_text(*role));
  auto id = uuid7::Uuid7::parse_base62(std::string_view(role->get_string()));
  if (!id) return std::unexpected(std::string(uuid7::message(id.error())));
  // Initialised by position, so the order of state and default_role in the struct matters here.
  return FederationStatusResponse{*known, *id};
}

void FederationEventRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::federation::FederationEventRequest",
                             kEventFields,
                             {"Body for `PUT /auth/federation/{serverDomain}/events`."});
}
jb::ParseResult<FederationEventRequest> FederationEventRequest::parse(const boost::json::value& value) {
  return jb::read_object<FederationEventRequest>(value, schema_name, kEventFields);
}

// Lower-cases by Unicode rules, not just ASCII: "Peer.Example:8443" becomes "peer.example:8443".
// ICU replaces ill-formed UTF-8 with U+FFFD during the conversion, so such input does not come
// back byte for byte.
std::string normalize_federated_server_domain(std::string_view domain) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(domain.data(), static_cast<int32_t>(domain.size())));
  // The root locale keeps the result the same on every machine; under a Turkish locale "I" would
  // become a dotless i, and one domain would have two normal forms.
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

// After the empty check, failures add up: "u@h/x" gets one format error for the "@" and another
// for the "/". The limit of 256 counts bytes, so non-ASCII names reach it with fewer characters.
validation::ValidationErrors validate_federated_server_domain(std::string_view domain) {
  validation::ValidationErrors errors;
  if (domain.empty()) {
    errors.add(kDomainKey, "length", "serverDomain must not be empty");
    return errors;
  }
  if (domain.size() > 256) errors.add(kDomainKey, "length", "serverDomain length invalid");
  if (domain.find('@') != std::string_view::npos) {
    errors.add(kDomainKey, "format", "serverDomain must be a hostname without '@'");
  }
  // The loop has no increment because next_code_point advances pos by at least one byte per call,
  // which also guarantees that it ends.
  for (std::size_t pos = 0; pos < domain.size();) {
    const auto cp = next_code_point(domain, pos);
    // An ill-formed byte yields no code point and adds no error here. The break below limits this
    // rule to one error, however many such characters the domain has.
    if (cp && changes_url_structure(*cp)) {
      errors.add(kDomainKey, "format",
                 "serverDomain must not contain '/', '?', '#', white space or control characters");
      break;
    }
  }
  return errors;
}

bool is_local_development_host(std::string_view host) { return host == "localhost" || is_loopback_ipv4(host); }

// The returned host is a view into the argument, so the caller's text must outlive the result.
// "peer.example:8443" gives "peer.example" and 8443.
DomainParts split_domain_port(std::string_view domain) {
  const auto colon = domain.rfind(':');
  // The first and last colon must be the same one. A text with several colons, such as an IPv6
  // literal, is returned whole instead of being cut at its last group.
  if (colon == std::string_view::npos || domain.find(':') != colon) return {domain, std::nullopt};
  const std::string_view digits = domain.substr(colon + 1);
  // An empty port, as in "peer.example:", or one with other characters leaves the domain whole.
  // Five digits are at most 99999, which fits unsigned long, and the range test after the
  // conversion refuses 0 and 65536 upwards.
  if (!is_decimal(digits, 5)) return {domain, std::nullopt};
  const unsigned long number = std::stoul(std::string(digits));
  if (number == 0 || number > 65535) return {domain, std::nullopt};
  return {domain.substr(0, colon), static_cast<std::uint16_t>(number)};
}

bool uses_plain_http(std::string_view domain) {
  const auto [host, own_port] = split_domain_port(domain);
  // "localhost:PORT" stays a TLS peer (an edge on a development machine); a loopback literal
  // is called in plain text with or without its port.
  return own_port ? is_loopback_ipv4(host) : is_local_development_host(host);
}

std::string domain_without_default_port(std::string_view domain) {
  const auto [host, own_port] = split_domain_port(domain);
  if (own_port && *own_port == (uses_plain_http(domain) ? 80 : 443)) return std::string(host);
  return std::string(domain);
}

std::string federation_base_url(std::string_view domain, std::optional<std::uint16_t> port) {
  const bool plain = uses_plain_http(domain);
  const std::uint16_t default_port = plain ? 80 : 443;
  std::string url = plain ? "http://" : "https://";
  // The domain goes in unchanged and unescaped, so it should have passed
  // validate_federated_server_domain before this call.
  url += domain;
  if (port && *port != default_port) url += ":" + std::to_string(*port);
  return url;
}

}  // namespace vostrel_models::federation
