#include "api/federation_discovery.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <memory>
#include <mutex>

#include "auth/federation_jwt.hpp"
#include "common/log.hpp"
#include "models/federation.hpp"
#include "models/json_body.hpp"
#include "net/http/message.hpp"

namespace vostrel_api::federation_discovery {

namespace json = boost::json;
namespace jose = vostrel_auth::jose;
namespace fed = vostrel_models::federation;
using Kind = FederationDiscoveryError::Kind;

namespace {

constexpr std::string_view kTarget = "vostrel_api::federation_discovery";
constexpr long kTimeoutSeconds = 10;
constexpr std::size_t kBodyLimit = 1024 * 1024;
// Peer calls block a worker each for at most the deadline; they never run on an I/O thread.
constexpr std::size_t kWorkers = 4;

std::unexpected<FederationDiscoveryError> fail(Kind kind, std::string detail, std::string got = {}) {
  return std::unexpected(FederationDiscoveryError{kind, std::move(detail), std::move(got)});
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::shared_ptr<X509>;

// The PEM certificate a peer's endpoint chains to, or the reason it cannot be read.
std::expected<X509Ptr, std::string> read_certificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (cert == nullptr) return std::unexpected(std::string("the stored tlsKey is not a PEM certificate"));
  return X509Ptr(cert, X509Free{});
}

struct PeerResponse {
  long status = 0;
  std::string body;
};

// A request that got no answer: the client's error and its cause.
struct NoResponse {
  std::string error;
  std::string cause;
};

struct Sink {
  std::string body;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->body.size() + size * n > kBodyLimit) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, size * n);
  return size * n;
}

CURLcode add_root(CURL*, void* ssl_ctx, void* user) {
  // A certificate already in the store is refused with an error that changes nothing.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)), static_cast<X509*>(user));
  ERR_clear_error();
  return CURLE_OK;
}

// Blocking; runs on a worker.
std::expected<PeerResponse, NoResponse> perform_get(const std::string& url, const std::string& authorization,
                                                    const X509Ptr& root) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(NoResponse{"building the HTTP client failed", "curl_easy_init"});
  curl_slist* headers = nullptr;
  if (!authorization.empty())
    headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kBodyLimit));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (root) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_root);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, root.get());
  }
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(NoResponse{"error sending request for url (" + url + ")",
                                        "response body exceeds " + std::to_string(kBodyLimit) + " bytes"});
    }
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    return std::unexpected(NoResponse{"error sending request for url (" + url + ")", detail});
  }
  PeerResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

boost::asio::thread_pool& workers() {
  static boost::asio::thread_pool pool(kWorkers);
  return pool;
}

boost::asio::awaitable<std::expected<PeerResponse, NoResponse>> run_on_worker(std::string url,
                                                                              std::string authorization,
                                                                              X509Ptr root) {
  co_return perform_get(url, authorization, root);
}

// One GET to a peer. A refused URL or a request without answer fails with Http; a request without
// answer also goes to standard error with its cause.
boost::asio::awaitable<DiscoveryResult<PeerResponse>> peer_get(std::string url, std::string authorization,
                                                               X509Ptr root) {
  if (auto refused = refused_url(url)) co_return fail(Kind::Http, *refused);
  auto result = co_await boost::asio::co_spawn(workers(), run_on_worker(url, std::move(authorization), root),
                                               boost::asio::use_awaitable);
  if (!result) {
    std::fprintf(stderr, "openid-configuration error: %s\n  caused by: %s\n", result.error().error.c_str(),
                 result.error().cause.c_str());
    co_return fail(Kind::Http, result.error().error + ": " + result.error().cause);
  }
  vostrel_common::log::info(kTarget, "GET " + url);
  co_return std::move(*result);
}

std::string status_text(long status) {
  return "HTTP " + std::to_string(status) + " " +
         std::string(vostrel_net::http::reason_phrase(static_cast<unsigned>(status)));
}

// The text members of a peer's JSON document, each required.
DiscoveryResult<std::vector<std::string>> text_members(const std::string& body,
                                                       std::initializer_list<std::string_view> names) {
  auto value = vostrel_models::json_body::parse_strict(body);
  if (!value) return fail(Kind::Http, "error decoding response body: " + value.error());
  const auto* object = value->if_object();
  if (object == nullptr) return fail(Kind::Http, "error decoding response body: expected an object");
  std::vector<std::string> out;
  for (auto name : names) {
    const auto* member = object->if_contains(name);
    if (member == nullptr || !member->is_string()) {
      return fail(Kind::Http, "error decoding response body: missing text field `" + std::string(name) + "`");
    }
    out.emplace_back(member->get_string());
  }
  return out;
}

std::string lower(std::string_view text) { return fed::normalize_federated_server_domain(text); }

}  // namespace

std::string FederationDiscoveryError::text() const {
  switch (kind) {
    case Kind::Http:
      return "http: " + detail;
    case Kind::Json:
      return "json: " + detail;
    case Kind::IssuerMismatch:
      return "issuer mismatch: expected host " + detail + ", got " + got;
    case Kind::NoSigningKeys:
      return "no signing keys in JWKS";
    case Kind::RemoteStatus:
      return "remote federation status check failed: " + detail;
  }
  return detail;
}

std::optional<std::string> refused_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return "invalid URL: " + std::string(url);
  const std::string scheme = lower(parsed->scheme());
  if (scheme == "https") return std::nullopt;
  if (scheme == "http") {
    const std::string host = parsed->host();
    if (fed::is_local_development_host(host)) return std::nullopt;
    return "plain http is refused for the host " + host;
  }
  return "unsupported URL scheme " + scheme;
}

bool issuer_host_matches_domain(std::string_view issuer, std::string_view domain) {
  const std::string expected = lower(domain);
  if (issuer == expected) return true;
  auto parsed = boost::urls::parse_absolute_uri(issuer);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return false;
  const std::string host = lower(parsed->host());
  if (host == expected) return true;
  if (!parsed->has_port() || parsed->port().empty()) return false;
  // A scheme's default port counts as no port.
  const std::string scheme = lower(parsed->scheme());
  const auto number = parsed->port_number();
  if ((scheme == "https" && number == 443) || (scheme == "http" && number == 80)) return false;
  return host + ":" + std::to_string(number) == expected;
}

DiscoveryResult<std::vector<jose::Jwk>> values_to_jwks(const json::array& keys) {
  std::vector<jose::Jwk> out;
  for (const auto& value : keys) {
    if (!value.is_object()) return fail(Kind::Json, "a key is not a JSON object: " + json::serialize(value));
    auto jwk = jose::parse_jwk(json::serialize(value));
    if (!jwk) return fail(Kind::Json, jwk.error().text());
    // A key that cannot verify anything would make every later token check fail.
    if (auto key = jose::Key::from_jwk(*jwk); !key) return fail(Kind::Json, key.error().text());
    out.push_back(std::move(*jwk));
  }
  if (out.empty()) return fail(Kind::NoSigningKeys, {});
  return out;
}

boost::asio::awaitable<DiscoveryResult<DiscoveredJwks>> discover_remote_jwks(
    std::string domain, std::optional<std::uint16_t> port, std::optional<std::string> tls_pem) {
  X509Ptr root;
  if (tls_pem) {
    auto cert = read_certificate(*tls_pem);
    if (!cert) co_return fail(Kind::Http, cert.error());
    root = std::move(*cert);
  }
  const std::string config_url = fed::federation_base_url(domain, port) + "/.well-known/openid-configuration";
  auto config = co_await peer_get(config_url, {}, root);
  if (!config) co_return std::unexpected(std::move(config.error()));
  if (config->status >= 400 && config->status <= 599) co_return fail(Kind::Http, status_text(config->status));
  auto members = text_members(config->body, {"issuer", "jwks_uri"});
  if (!members) co_return std::unexpected(std::move(members.error()));
  const std::string& issuer = (*members)[0];
  if (!issuer_host_matches_domain(issuer, domain))
    co_return fail(Kind::IssuerMismatch, lower(domain), issuer);

  auto jwks = co_await peer_get((*members)[1], {}, root);
  if (!jwks) co_return std::unexpected(std::move(jwks.error()));
  if (jwks->status >= 400 && jwks->status <= 599) co_return fail(Kind::Http, status_text(jwks->status));
  auto document = vostrel_models::json_body::parse_strict(jwks->body);
  if (!document) co_return fail(Kind::Http, "error decoding response body: " + document.error());
  const auto* keys = document->is_object() ? document->as_object().if_contains("keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) {
    co_return fail(Kind::Http, "error decoding response body: missing array field `keys`");
  }
  auto list = values_to_jwks(keys->as_array());
  if (!list) co_return std::unexpected(std::move(list.error()));
  std::string written = "[";
  for (const auto& jwk : *list) {
    if (written.size() > 1) written += ',';
    written += jose::jwk_to_json(jwk);
  }
  written += ']';
  co_return DiscoveredJwks{std::move(written), vostrel_auth::federation_jwt::jwks_hash(*list)};
}

boost::asio::awaitable<DiscoveryResult<void>> check_remote_federation_status(
    std::string domain, std::optional<std::uint16_t> port, std::optional<std::string> tls_pem,
    std::string local_domain, std::string token) {
  X509Ptr root;
  if (tls_pem) {
    auto cert = read_certificate(*tls_pem);
    if (!cert) co_return fail(Kind::Http, cert.error());
    root = std::move(*cert);
  }
  const std::string url = fed::federation_base_url(domain, port) + "/auth/federation/" + local_domain;
  auto answer = co_await peer_get(url, "Bearer " + token, root);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299)
    co_return fail(Kind::RemoteStatus, status_text(answer->status));
  auto status = fed::FederationStatusResponse::read_peer_answer(answer->body);
  if (!status) co_return fail(Kind::Http, "error decoding response body: " + status.error());
  co_return DiscoveryResult<void>{};
}

}  // namespace vostrel_api::federation_discovery
