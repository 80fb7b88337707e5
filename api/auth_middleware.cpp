/*
 * Decides whether a request needs authentication, identifies its caller and attaches the caller's
 * context before the inner endpoint runs. BearerAuthEndpoint logs each request line and passes
 * open paths straight on. For the others it reads the credential, verifies a bearer token itself
 * or hands a DPoP token and proof to dpop_context, then stores the resulting context on the
 * request. Handlers pick that context up later through TokenBasedAuth, so the middleware has to
 * wrap them. The origin helpers rebuild the address the client used, which a DPoP proof must
 * match.
 */
#include "api/auth_middleware.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "api/dpop_road.hpp"
#include "api/reply.hpp"
#include "auth/jwt_service.hpp"
#include "common/ascii.hpp"
#include "common/log.hpp"
#include "db/caller_grants.hpp"
#include "net/rest/extract.hpp"

namespace vostrel_api::auth_middleware {

constexpr std::string_view kLogTarget = "vostrel_api::auth_middleware";

namespace codes = rest::codes;
namespace messages = rest::messages;
using vostrel_models::auth::Permission;
using vostrel_models::auth::User;

namespace {

// Works on the view alone, so nothing is copied and the result lives only as long as the text
// behind it. Text made of blanks alone comes back empty, which the callers treat as absent.
std::string_view trim_ascii(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool iprefix(std::string_view text, std::string_view prefix) {
  // The length test comes first so that a text shorter than the prefix is refused instead of being
  // compared in part.
  return text.size() >= prefix.size() && http::iequals(text.substr(0, prefix.size()), prefix);
}

// An unsigned 16-bit decimal number, an optional leading "+" allowed, nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // One plus sign is removed by hand because from_chars does not accept it: "+443" gives 443,
  // while "++443" still fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Both tests are needed. The error code catches overflow such as "65536", and the end pointer
  // catches trailing text such as "80a", where the digits alone would parse.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

struct TargetAuthority {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;  // as written
};

// The scheme and authority that the request target itself carries: HTTP/2 pseudo-headers or an
// absolute-form HTTP/1.1 target.
std::optional<TargetAuthority> target_authority(const http::Request& request) {
  std::string scheme;
  std::string authority;
  if (request.version == "HTTP/2.0") {
    scheme = request.scheme;
    authority = request.authority;
  } else {
    const std::string_view target = request.target;
    const auto sep = target.find("://");
    if (target.empty() || target.front() == '/' || sep == std::string_view::npos) return std::nullopt;
    scheme = std::string(target.substr(0, sep));
    const auto rest = target.substr(sep + 3);
    // The authority ends at the first slash, question mark or hash; with none of them, the whole
    // remainder is taken.
    authority = std::string(rest.substr(0, rest.find_first_of("/?#")));
  }
  if (scheme.empty() || authority.empty()) return std::nullopt;
  TargetAuthority out{std::move(scheme), {}, std::nullopt};
  std::string_view text = authority;
  // Drops any user information before the host. Searching from the right means that an "@" inside
  // that part goes too: "a@b@host:80" leaves "host:80".
  if (const auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Without a closing bracket no port can be told apart, so the whole text is kept as the host.
    if (close == std::string_view::npos) {
      out.host = std::string(text);
      return out;
    }
    // The brackets stay part of the host: "[::1]:8080" gives host "[::1]" and port "8080".
    out.host = std::string(text.substr(0, close + 1));
    if (close + 1 < text.size() && text[close + 1] == ':') out.port = std::string(text.substr(close + 2));
    return out;
  }
  const auto colon = text.rfind(':');
  // Without a colon the position is npos, and substr then yields the whole text, so this line
  // serves both cases.
  out.host = std::string(text.substr(0, colon));
  if (colon != std::string_view::npos) out.port = std::string(text.substr(colon + 1));
  return out;
}

// Compares against a fixed list of spellings, in any letter case; it resolves nothing, so other
// addresses of the loopback range do not count.
bool is_loopback_name(std::string_view host) {
  const std::string lower = http::to_lower(host);
  return lower == "::1" || lower == "[::1]" || lower == "0.0.0.0" || lower == "127.0.0.1" || lower == "localhost";
}

// The line "METHOD \"path\"" (fmt's debug form of the path) in `out`, which keeps it on the
// caller's stack; built directly for the usual path of printable ASCII with nothing to escape
// (every request writes this line).
void request_line(fmt::memory_buffer& out, std::string_view method, std::string_view path) {
  // The two range tests exclude bytes above ASCII whether char is signed or unsigned: they are
  // either negative or larger than the upper limit.
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  // Paths with quotes, backslashes, control or non-ASCII bytes take the escaping route, so a line
  // break in a path cannot begin a new log line. Both routes must keep the same layout, for
  // example GET "/api/x".
  if (!plain) {
    fmt::format_to(std::back_inserter(out), "{} {:?}", method, path);
    return;
  }
  out.append(method);
  out.append(std::string_view(" \""));
  out.append(path);
  out.push_back('"');
}

rest::Failure unauthorized(std::string_view message) { return rest::api_error(401, codes::auth_unauthorized, message); }

}  // namespace

// The first header with a matching name decides the result. If its value is unusable the answer is
// none, and later headers of the same name are not tried.
std::optional<std::string> header_value(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (!http::iequals(header.name, name)) continue;
    // The whole value is checked before the cut, so a bad byte after the first comma also rejects
    // the header.
    if (!vostrel_common::no_control_bytes(header.value, true)) return std::nullopt;
    std::string_view value = header.value;
    // Keeps the first list element: "a, b" gives "a", while ", b" gives an empty element and so
    // none.
    value = trim_ascii(value.substr(0, value.find(',')));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// The result points into the request, or at a literal for "/". It must not be used once the
// request has been moved or destroyed.
std::string_view request_path(const http::Request& request) {
  std::string_view target = request.target;
  if (!target.empty() && target.front() != '/') {
    // Absolute form: drop the scheme and authority.
    if (const auto sep = target.find("://"); sep != std::string_view::npos) {
      target.remove_prefix(sep + 3);
      const auto slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    } else {
      // A target with neither a leading slash nor a scheme falls back to the path stored in the
      // request.
      target = request.path;
    }
  }
  target = target.substr(0, target.find('?'));
  return target.empty() ? std::string_view("/") : target;
}

namespace {
// The trailing slash is part of the match, so "/api" alone and "/apix" count as open paths. The
// endpoint and refusal_on_head both use this test, which keeps their answers in step.
bool requires_api_auth(std::string_view path) { return path.starts_with("/api/") || path.starts_with("/streaming/"); }
}  // namespace

bool path_requires_api_auth(const http::Request& request) { return requires_api_auth(request_path(request)); }

std::optional<Credential> authorization_from_request(const http::Request& request) {
  const std::string* value = request.header("authorization");
  if (value == nullptr || value->empty() || !vostrel_common::no_control_bytes(*value, true))
    return std::nullopt;
  const std::string_view text = *value;
  // The prefix length includes the separating space; further spaces are trimmed. A scheme with
  // nothing after it counts as no credential.
  const auto take = [&](Credential::Scheme scheme, std::size_t prefix) -> std::optional<Credential> {
    const auto token = trim_ascii(text.substr(prefix));
    if (token.empty()) return std::nullopt;
    return Credential{scheme, std::string(token)};
  };
  if (iprefix(text, "bearer ")) return take(Credential::Scheme::Bearer, 7);
  if (iprefix(text, "dpop ")) return take(Credential::Scheme::Dpop, 5);
  return std::nullopt;
}

// Unlike header_value this does not cut at a comma: the header is taken whole, so several proofs
// joined in one value are not reduced to the first.
std::optional<std::string> dpop_proof_from_request(const http::Request& request) {
  const std::string* value = request.header("dpop");
  if (value == nullptr || !vostrel_common::no_control_bytes(*value, true)) return std::nullopt;
  const auto proof = trim_ascii(*value);
  if (proof.empty()) return std::nullopt;
  return std::string(proof);
}

std::string format_authority(std::string_view scheme, std::string_view host, std::optional<std::uint16_t> port) {
  // The default port is dropped only for its own scheme: http with 80 gives the bare host, but
  // https with 80 keeps "host:80".
  if (!port || (*port == 80 && http::iequals(scheme, "http")) || (*port == 443 && http::iequals(scheme, "https"))) {
    return std::string(host);
  }
  return fmt::format("{}:{}", host, *port);
}

std::string origin_from_scheme_host_port(std::string_view scheme, std::string_view host,
                                         std::optional<std::uint16_t> port) {
  std::string_view bare = host;
  if (host.starts_with('[')) {
    // In a bracketed address only a colon directly after the closing bracket starts a port; the
    // colons inside belong to the address.
    const auto close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') {
      if (auto embedded = parse_port(host.substr(close + 2))) {
        bare = host.substr(0, close + 1);
        port = embedded;
      }
    }
  } else if (const auto colon = host.find(':');
             colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    // This branch is reached with exactly one colon, so an unbracketed IPv6 address is left whole.
    // "example.org:8080" gives host "example.org" and port 8080, whatever port was passed in.
    if (auto embedded = parse_port(host.substr(colon + 1))) {
      bare = host.substr(0, colon);
      port = embedded;
    }
  }
  return fmt::format("{}://{}", scheme, format_authority(scheme, bare, port));
}

std::string request_origin(const http::Request& request, const vostrel_config::VostrelConfig& config) {
  std::optional<std::uint16_t> port;
  // A forwarded port that does not parse counts as absent. A port written in the chosen host value
  // still overrides it.
  if (auto forwarded = header_value(request.headers, "x-forwarded-port")) port = parse_port(*forwarded);
  const std::string scheme = header_value(request.headers, "x-forwarded-proto").value_or("http");
  if (auto host = header_value(request.headers, "x-forwarded-host")) {
    return origin_from_scheme_host_port(scheme, *host, port);
  }
  if (auto host = header_value(request.headers, "host")) return origin_from_scheme_host_port(scheme, *host, port);
  // Here the target's own scheme and port are used as written, without the forwarded values and
  // without dropping a default port. A loopback name falls through to the configured domain.
  if (auto target = target_authority(request); target && !is_loopback_name(target->host)) {
    std::string origin = fmt::format("{}://{}", target->scheme, target->host);
    if (target->port) fmt::format_to(std::back_inserter(origin), ":{}", *target->port);
    return origin;
  }
  return origin_from_scheme_host_port(scheme, config.auth.server_domain, port);
}

std::string request_absolute_uri(const http::Request& request, const vostrel_config::VostrelConfig& config) {
  std::string uri = request_origin(request, config);
  uri += request_path(request);
  return uri;
}

boost::asio::awaitable<rest::Outcome<AuthenticatedContext>> authenticated_context_for_user(vostrel_db::PoolPtr pool,
                                                                                          User user) {
  auto grants = co_await vostrel_db::caller_grants::load_grants(std::move(pool), user.user_ref().to_at_string());
  // One statement reads the server and community grants; its failure is logged as the first.
  if (!grants)
    co_return std::unexpected(
        reply::database_failure(kLogTarget, "auth list_effective_server_permissions", grants.error()));
  // The user is moved only now, because the grant query above needed its reference.
  co_return AuthenticatedContext{std::move(user), vostrel_models::auth::dedupe_permissions(std::move(*grants))};
}

namespace {

// The context from what load_caller found for (username, home server).
rest::Outcome<AuthenticatedContext> context_of_caller(
    std::expected<std::optional<vostrel_db::caller_grants::Caller>, vostrel_db::caller_grants::CallerGrantsError> caller,
    std::string_view username, std::string_view home_server, rest::Failure (*unknown)()) {
  // One statement reads the user and the grants; its failure is logged as the user look-up.
  if (!caller)
    return std::unexpected(reply::database_failure(kLogTarget, "auth get_user_by_username", caller.error()));
  // The look-up worked but found nobody. The name is logged here, while the client sees only what
  // the supplied function builds.
  if (!*caller) {
    vostrel_common::log::info(kLogTarget, fmt::format("auth get_user_by_username: {}@{}", username, home_server));
    return std::unexpected(unknown());
  }
  return AuthenticatedContext{std::move((*caller)->user), std::move((*caller)->permissions)};
}

}  // namespace

boost::asio::awaitable<rest::Outcome<AuthenticatedContext>> authenticated_context_for_username(
    vostrel_db::PoolPtr pool, std::string username, std::string home_server, rest::Failure (*unknown)()) {
  // The names are passed without being moved because the next line still needs them for its log
  // entry.
  auto caller = co_await vostrel_db::caller_grants::load_caller(std::move(pool), username, home_server);
  co_return context_of_caller(std::move(caller), username, home_server, unknown);
}

rest::Outcome<TokenBasedAuth> TokenBasedAuth::from_request(const http::Request& request) {
  // A missing header and a missing context are reported differently: the first is the client's
  // omission, the second means that no context was attached to this request.
  if (request.header(header_name) == nullptr) return std::unexpected(rest::security_scheme_failure());
  std::shared_ptr<const AuthenticatedContext> context = request.extension<AuthenticatedContext>();
  if (!context) return std::unexpected(unauthorized(messages::auth_context_missing));
  const AuthenticatedContext& value = *context;
  // Moving the shared pointer does not move the context itself, so the reference stays valid for
  // as long as the held pointer keeps it alive.
  return TokenBasedAuth{std::move(context), value};
}

// The configuration is put behind a shared pointer once, so the DPoP path can hold it across
// suspensions without copying it for each request.
BearerAuthEndpoint::BearerAuthEndpoint(rest::EndpointPtr inner, vostrel_config::VostrelConfig config,
                                       vostrel_db::PoolPtr pool, std::shared_ptr<ProofIdSet> proof_ids)
    : inner_(std::move(inner)),
      config_(std::make_shared<const vostrel_config::VostrelConfig>(std::move(config))),
      pool_(std::move(pool)),
      proof_ids_(std::move(proof_ids)) {}

// Makes the same checks in the same order as authenticated, with the same messages, so a request
// gets one answer whichever refuses it. A change to one has to be made in the other.
std::optional<rest::Failure> refusal_on_head(const http::Request& head, const vostrel_config::Auth& auth) {
  if (!requires_api_auth(request_path(head))) return std::nullopt;
  auto credential = authorization_from_request(head);
  if (!credential) return unauthorized(messages::token_required);
  if (credential->scheme == Credential::Scheme::Bearer) {
    // Only success matters here and the claims are discarded; authenticated decodes the token
    // again when the request goes on.
    if (!vostrel_auth::jwt_service::decode_bearer_token(auth, credential->token)) {
      return unauthorized(messages::bearer_invalid);
    }
  } else if (!dpop_proof_from_request(head)) {
    return unauthorized(messages::dpop_proof_required_for_token);
  }
  return std::nullopt;
}

// Not a coroutine: a path without authentication gets the inner endpoint's awaitable as it is, and
// the line's buffer stays out of every frame.
boost::asio::awaitable<rest::Outcome<http::Response>> BearerAuthEndpoint::call(
    http::Request&& request) const {
  const std::string_view path = request_path(request);
  {
    fmt::memory_buffer line;
    request_line(line, request.method, path);
    vostrel_common::log::info(kLogTarget, std::string_view(line.data(), line.size()));
  }
  // The path is a view into the request, so it has to be tested before the request is moved.
  if (!requires_api_auth(path)) return inner_->call(std::move(request));
  // The coroutine takes the request by value, so its frame owns it across every suspension.
  return authenticated(std::move(request));
}

boost::asio::awaitable<rest::Outcome<http::Response>> BearerAuthEndpoint::authenticated(
    http::Request request) const {
  auto credential = authorization_from_request(request);
  if (!credential) co_return std::unexpected(unauthorized(messages::token_required));

  // Starts empty because the two schemes produce the outcome differently. Each branch either
  // assigns it or returns, so it holds a value when it is read below.
  std::optional<rest::Outcome<AuthenticatedContext>> context;
  if (credential->scheme == Credential::Scheme::Bearer) {
    auto claims = vostrel_auth::jwt_service::decode_bearer_token(config_->auth, credential->token);
    if (!claims) co_return std::unexpected(unauthorized(messages::bearer_invalid));
    // The lookup is awaited here rather than through authenticated_context_for_username: one
    // coroutine frame less on every request.
    auto caller = co_await vostrel_db::caller_grants::load_caller(pool_, claims->username, claims->iss);
    context = context_of_caller(std::move(caller), claims->username, claims->iss,
                                [] { return unauthorized(messages::access_token_invalid); });
  } else {
    auto proof = dpop_proof_from_request(request);
    if (!proof) co_return std::unexpected(unauthorized(messages::dpop_proof_required_for_token));
    // The absolute address is built from the request, which is why the request stays whole until
    // this call is done. Token and proof are moved, as nothing below reads them.
    context = co_await dpop_context(pool_, config_, proof_ids_, request.method, request_absolute_uri(request, *config_),
                                    std::move(credential->token), std::move(*proof));
  }
  if (!*context) co_return std::unexpected(std::move(context->error()));
  // TokenBasedAuth looks the context up by this same type, so the type stored here must match and
  // the attachment must come before the inner call.
  request.set_extension(std::make_shared<AuthenticatedContext>(std::move(**context)));
  co_return co_await inner_->call(std::move(request));
}

rest::EndpointPtr BearerAuthMiddleware::transform(rest::EndpointPtr inner) const {
  // The middleware keeps its own members, so it can wrap several endpoints. Each gets its own copy
  // of the configuration, but all share one set of proof identifiers, so a proof seen by one is
  // known to the others.
  return std::make_shared<BearerAuthEndpoint>(std::move(inner), config_, pool_, proof_ids_);
}

}  // namespace vostrel_api::auth_middleware
