#include "edge/edge_forward.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <charconv>
#include <optional>

#include "common/log.hpp"

namespace vostrel_server::http {

namespace asio = boost::asio;
using vostrel_common::ErrorChain;
using vostrel_common::Result;
using vostrel_net::http::ClientRequest;
using vostrel_net::http::Header;
using vostrel_net::http::iequals;
using vostrel_net::http::Request;
using vostrel_net::http::Response;

namespace {

constexpr std::string_view kForwardTarget = "vostrel_server::http";

constexpr std::array<std::string_view, 8> kHopByHop = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",         "trailers",   "transfer-encoding",  "upgrade"};
constexpr std::array<std::string_view, 4> kEdgeForwarded = {"host", "x-forwarded-host", "x-forwarded-port",
                                                            "x-forwarded-proto"};

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (auto candidate : names) {
    if (iequals(name, candidate)) return true;
  }
  return false;
}

// Decimal 0..65535, digits only after at most one leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool visible_or_tab(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
  }
  return true;
}

// The authority the request URI itself carries: an absolute-form target's, or HTTP/2's
// ":authority" (the front end copies Host there when ":authority" is absent; that copy is not one).
std::optional<std::string> uri_authority(const Request& request) {
  if (!request.target.empty() && request.target.front() != '/') {
    auto uri = boost::urls::parse_uri(request.target);
    if (uri && uri->has_authority() && !uri->encoded_host_and_port().empty()) {
      return std::string(uri->encoded_host_and_port());
    }
  }
  if (request.authority.empty()) return std::nullopt;
  const std::string* host = request.header("host");
  if (host != nullptr && *host == request.authority) return std::nullopt;
  return request.authority;
}

// Path and query of the target as received (views of it); an absolute-form target contributes
// its own, written into `absolute`.
std::pair<std::string_view, std::string_view> origin_form(std::string_view target, std::string& absolute) {
  if (!target.empty() && target.front() != '/') {
    if (auto uri = boost::urls::parse_uri(target); uri && uri->has_authority()) {
      absolute = std::string(uri->encoded_path());
      if (uri->has_query()) {
        absolute += '?';
        absolute += std::string_view(uri->encoded_query());
      }
      target = absolute;
    }
  }
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (path.empty()) path = "/";
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q);
  return {path, query};
}

// Why "https://" + an authority is no URI with an authority; none when it is one. Every request
// names the same API: the last authority found sound on this thread is not parsed again. Not
// inlined into a coroutine, which could resume on another thread.
[[gnu::noinline]] std::optional<std::string> authority_fault(std::string_view uri) {
  thread_local std::string last_sound;
  if (!last_sound.empty() && uri == last_sound) return std::nullopt;
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return parsed.error().message();
  if (!parsed->has_authority()) return "no authority";
  last_sound.assign(uri);
  return std::nullopt;
}

// "https://" + authority + path + query, made in one piece.
Result<std::string> upstream_uri(std::string_view path, std::string_view query,
                                 std::string_view api_authority) {
  auto fail = [](std::string cause) {
    return std::unexpected(ErrorChain(std::move(cause)).context("build upstream URI"));
  };
  std::string uri;
  uri.reserve(8 + api_authority.size() + path.size() + query.size());
  uri += "https://";
  uri += api_authority;
  if (auto fault = authority_fault(uri)) return fail(std::move(*fault));
  // Path and query go on as received: what an escape such as "%zz" means is for the API to judge
  // (it answers 400), so only bytes that cannot stand in a request line are refused here.
  for (std::string_view part : {path, query}) {
    for (unsigned char c : part) {
      if (c <= 0x20 || c >= 0x7f) return fail("the path or query holds a byte it may not");
    }
  }
  uri += path;
  uri += query;
  return uri;
}

}  // namespace

bool is_hop_by_hop(std::string_view name) { return one_of(name, kHopByHop); }

bool is_edge_forwarded_header(std::string_view name) { return one_of(name, kEdgeForwarded); }

EdgeAuthority authority_from_host_and_port(std::string_view value) {
  EdgeAuthority whole{std::string(value), 443};
  if (value.starts_with('[')) {
    auto close = value.find(']', 1);
    if (close == std::string_view::npos) return whole;
    std::string_view rest = value.substr(close + 1);
    if (!rest.starts_with(':')) return whole;
    auto port = parse_port(rest.substr(1));
    if (!port) return whole;
    return {std::string(value.substr(0, close + 1)), *port};
  }
  auto colon = value.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return whole;
  std::string_view host = value.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return whole;  // a bare IPv6 address
  auto port = parse_port(value.substr(colon + 1));
  if (!port) return whole;
  return {std::string(host), *port};
}

EdgeAuthority forwarded_edge_authority(const Request& request, const EdgeArgs& edge) {
  if (const std::string* host = request.header("host"); host != nullptr && visible_or_tab(*host)) {
    std::string_view first = *host;
    first = trim(first.substr(0, first.find(',')));
    if (!first.empty()) return authority_from_host_and_port(first);
  }
  if (auto authority = uri_authority(request)) return authority_from_host_and_port(*authority);
  return {edge.https_bind.ip, 443};
}

Result<std::string> rewrite_uri(const Request& request, std::string_view api_authority) {
  std::string absolute;
  auto [path, query] = origin_form(request.target, absolute);
  return upstream_uri(path, query, api_authority);
}

Result<ClientRequest> hop_request(Request& request, const state::AppState& state) {
  std::string absolute;
  auto [path, query] = origin_form(request.target, absolute);
  auto url = upstream_uri(path, query, state.api_upstream);
  if (!url) return std::unexpected(std::move(url.error()));
  EdgeAuthority edge = forwarded_edge_authority(request, state.edge_args);

  // Name by name in order of first appearance, every value of a name together, the names in
  // lower case: one string for them all. The body's framing is the client's to write.
  const auto& received = request.headers;
  // Room for the whole head: the client puts the request line and its framing in this string.
  std::size_t size =
      96 + state.api_upstream.size() + edge.host.size() + request.method.size() + 2 * url->size() + 128;
  for (const auto& h : received) size += h.name.size() + h.value.size() + 4;
  vostrel_net::http::FieldLines fields;
  fields.reserve(size);
  std::string lower;  // a name in lower case, most often within the string's own space
  for (std::size_t i = 0; i < received.size(); ++i) {
    const std::string& name = received[i].name;
    if (is_hop_by_hop(name) || is_edge_forwarded_header(name) || iequals(name, "content-length")) continue;

    bool grouped = false;  // with the first of its name, already
    for (std::size_t j = 0; j < i && !grouped; ++j) grouped = iequals(received[j].name, name);
    if (grouped) continue;
    lower.assign(name);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    for (std::size_t j = i; j < received.size(); ++j) {
      if (j != i && !iequals(received[j].name, name)) continue;
      if (!fields.append(lower, received[j].value)) {
        return std::unexpected(
            ErrorChain("invalid header \"" + std::string(visible_or_tab(name) ? name : "?") + "\"")
                .context("build request"));
      }
    }
  }
  char port[8];
  auto port_end = std::to_chars(port, port + sizeof port, edge.port).ptr;
  // The authority was checked when the URL was built, and the edge's host is visible text.
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"host", state.api_upstream},
                             {"x-forwarded-proto", "https"},
                             {"x-forwarded-host", edge.host},
                             {"x-forwarded-port", {port, static_cast<std::size_t>(port_end - port)}}}) {
    if (!fields.append(name, value)) {
      return std::unexpected(
          ErrorChain("invalid header \"" + std::string(name) + "\"").context("build request"));
    }
  }

  ClientRequest upstream{
      request.method, std::move(*url), {}, std::move(request.body), std::move(request.body_source)};
  upstream.fields = std::move(fields);
  return upstream;
}

std::string_view hop_path(std::string_view target, std::string& absolute) {
  return origin_form(target, absolute).first;
}

void log_api_head(std::string_view method, std::string_view path, unsigned status) {
  char text[12];
  auto end = std::to_chars(text, text + sizeof text, status).ptr;
  vostrel_common::log::info(kForwardTarget, "api upstream (TCP/TLS)",
                            {{"method", method},
                             {"path", path},
                             {"status", std::string_view(text, static_cast<std::size_t>(end - text))}});
}

void drop_hop_by_hop(Response& answer) {
  std::erase_if(answer.headers, [](const Header& h) { return is_hop_by_hop(h.name); });
}

asio::awaitable<Result<Response>> forward_to_api(Request request,
                                                 std::shared_ptr<const state::AppState> state) {
  if (!state->http_client) co_return vostrel_common::fail("no HTTPS client for the API hop");
  auto upstream = hop_request(request, *state);
  if (!upstream) co_return std::unexpected(std::move(upstream.error()));
  std::string absolute;
  struct {
    std::string_view method, path;
  } logged{request.method, hop_path(request.target, absolute)};
  auto answer = co_await state->http_client->pool.send(
      std::move(*upstream), [&logged](unsigned status) { log_api_head(logged.method, logged.path, status); });
  if (answer) drop_hop_by_hop(*answer);
  co_return answer;
}

}  // namespace vostrel_server::http
