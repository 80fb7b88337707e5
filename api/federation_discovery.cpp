/*
 * Fetches a peer server's token-signing keys and asks a peer whether it accepts a token of this
 * server. discover_remote_jwks() takes the peer's configuration document, checks the issuer it
 * names, decides through key_set_host() where the key set may come from and filters the keys with
 * values_to_jwks(); check_remote_federation_status() makes one authorized GET. Both go through
 * peer_get(), which creates a Transfer, calls prepare() and, when that succeeds, awaits run()
 * once. Inside a Transfer, curl asks for socket and timer events through callbacks, the executor
 * delivers them to act(), and act() wakes run() when curl reports the end.
 */
#include "api/federation_discovery.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "auth/federation_jwt.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "models/federation.hpp"
#include "models/json_body.hpp"
#include "net/http/message.hpp"

namespace vostrel_api::federation_discovery {

namespace asio = boost::asio;
namespace json = boost::json;
namespace jose = vostrel_auth::jose;
namespace fed = vostrel_models::federation;
using Kind = FederationDiscoveryError::Kind;

namespace {

constexpr std::string_view kDiscoveryTarget = "vostrel_api::federation_discovery";
constexpr long kTimeoutSeconds = 10;
constexpr std::size_t kBodyLimit = 1024 * 1024;

// The result converts to a DiscoveryResult of whatever value type the caller returns. `got` is
// filled only for an issuer mismatch.
std::unexpected<FederationDiscoveryError> fail(Kind kind, std::string detail, std::string got = {}) {
  return std::unexpected(FederationDiscoveryError{kind, std::move(detail), std::move(got)});
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::shared_ptr<X509>;

// The PEM certificate a peer's endpoint chains to, or the reason it cannot be read.
std::expected<X509Ptr, std::string> read_certificate(const std::string& pem) {
  // The BIO reads from pem's own memory without a copy, which works because pem outlives it here.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  // Reads the first certificate of the text only. The caller owns what comes back, hence the
  // X509Ptr that ends in X509_free.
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

// Adds the certificate to the store curl has already set up, so it is trusted besides the default
// roots. The store takes its own reference, and the Transfer keeps the one it holds.
CURLcode add_root(CURL*, void* ssl_ctx, void* user) {
  // A certificate already in the store is refused with an error that changes nothing.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)), static_cast<X509*>(user));
  // OpenSSL's error queue belongs to the thread; an entry left here could be taken for the failure
  // of a later TLS call.
  ERR_clear_error();
  return CURLE_OK;
}

bool public_ipv4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0A80000, 16) ||
           in(0xC6120000, 15) || in(0xE0000000, 3));
}

// Not loopback, private, link-local, shared, unspecified, multicast or reserved.
bool public_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return public_ipv4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  // A family that is neither IPv4 nor IPv6 is refused.
  if (address->sa_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    std::uint32_t v4;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return public_ipv4(ntohl(v4));
  }
  return !(IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
           IN6_IS_ADDR_SITELOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a) || (a.s6_addr[0] & 0xFE) == 0xFC);
}

// Gives an empty text when inet_ntop does not know the family, because the buffer starts zeroed.
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = address->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  ::inet_ntop(address->sa_family, raw, text, sizeof text);
  return text;
}

// One GET driven by libcurl's multi interface on the caller's executor: curl's sockets are
// watched by the executor's reactor and its timeouts by a timer, so a peer that never answers
// holds nothing but this transfer. Every callback runs on that executor's thread.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  explicit Transfer(asio::any_io_executor executor) : executor_(executor), timer_(executor), done_(executor) {}
  ~Transfer() {
    // Set first, because curl may call on_socket() and on_timer() during the cleanup below.
    // on_timer() would otherwise call shared_from_this() on an object whose last owner is gone,
    // which throws.
    stopped_ = true;
    // libcurl wants the easy handle taken out of the multi handle before either is cleaned up. The
    // header list goes last, as the easy handle only points to it.
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the request up; the reason when the client cannot be built.
  std::optional<std::string> prepare(const std::string& url, const std::string& authorization, const X509Ptr& root,
                                     bool public_only) {
    // The global setup must happen once per process and before the first handle; call_once holds
    // back transfers that start at the same moment.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    url_ = url;
    // Kept as a member because add_root() gets only the raw pointer, and gets it later, during the
    // TLS setup.
    root_ = root;
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return "building the HTTP client failed";
    if (!authorization.empty()) headers_ = curl_slist_append(nullptr, ("Authorization: " + authorization).c_str());
    CURL* h = easy_;
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect could lead to an address that key_set_host() never judged.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutSeconds);
    // Lets curl refuse a response whose announced length is too large; collect() counts the bytes
    // that really arrive, for a response that announces none.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kBodyLimit));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors_);
    if (root_) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_root);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, root_.get());
    }
    if (public_only) {
      // The check sits where the socket is opened, after name resolution, so it judges the very
      // address that will be connected to.
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_public);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    }
    // These two callbacks are how curl tells which descriptors to watch and when to call it back;
    // without them nothing would drive the transfer.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return std::nullopt;
  }

  // Call once, after prepare() has succeeded. Adding the handle makes curl ask for a first timeout
  // through on_timer(), and that timer starts the work.
  asio::awaitable<std::expected<PeerResponse, NoResponse>> run() {
    // Stops the transfer however the caller leaves, cancellation included.
    struct Stop {
      Transfer* t;
      // Pending waits hold a shared pointer to the Transfer, so it would stay alive, with its
      // sockets watched, until they ended by themselves.
      ~Stop() { t->stop(); }
    } stop{this};
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) co_return failure(CURLE_FAILED_INIT);
    // curl's own deadline ends the transfer; this one only guards against a transfer that
    // curl never reports finished.
    done_.expires_after(std::chrono::seconds(kTimeoutSeconds + 5));
    // done_ is used as a signal: act() sets finished_ and cancels the timer, so a normal end also
    // arrives here as an error code. finished_ is therefore what tells success from the rest.
    if (!finished_) {
      auto [ec] = co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
      // Still unfinished: an error code means the wait was cancelled from outside, none means the
      // 15 s (10 + 5) ran out.
      if (!finished_) co_return failure(ec ? CURLE_ABORTED_BY_CALLBACK : CURLE_OPERATION_TIMEDOUT);
    }
    if (result_ != CURLE_OK) co_return failure(result_);
    PeerResponse response;
    // A 4xx or 5xx answer is a response too; judging the status is left to the callers.
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(body_);
    co_return response;
  }

 private:
  // One descriptor curl wants watched. `what` is curl's latest wish, while `reading` and `writing`
  // tell which waits are outstanding, so that arm() never starts a second one for the same
  // direction.
  struct Watch {
    asio::posix::stream_descriptor socket;
    // Descriptor numbers are reused: if curl closes 7 and opens a new 7, a late completion of the
    // old watch carries the old id and ready() drops it.
    std::uint64_t id = 0;
    int what = 0;
    bool reading = false;
    bool writing = false;
  };

  // The causes noted by the callbacks come first, since curl itself would only report a failed
  // write or connection. Next comes curl's detailed message, and its general text for the code
  // when the buffer is empty.
  std::unexpected<NoResponse> failure(CURLcode code) const {
    const std::string error = "error sending request for url (" + url_ + ")";
    if (too_large_ || code == CURLE_FILESIZE_EXCEEDED)
      return std::unexpected(NoResponse{error, "response body exceeds " + std::to_string(kBodyLimit) + " bytes"});
    if (!refused_address_.empty())
      return std::unexpected(NoResponse{error, "the address " + refused_address_ + " is not a public address"});
    return std::unexpected(NoResponse{error, errors_[0] != '\0' ? std::string(errors_) : curl_easy_strerror(code)});
  }

  // A body of exactly 1048576 bytes is accepted. One byte more returns 0 for a chunk that is not
  // empty, which curl takes as a write error and ends the transfer.
  static size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->body_.size() + size * n > kBodyLimit) {
      t->too_large_ = true;
      return 0;
    }
    t->body_.append(data, size * n);
    return size * n;
  }

  // Returning CURL_SOCKET_BAD fails this address. The noted address is used only if the transfer
  // as a whole fails.
  static curl_socket_t open_public(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (!public_address(&address->addr)) {
      t->refused_address_ = address_text(&address->addr);
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // curl calls this when its interest in a descriptor changes, not for each event, so the wish is
  // stored and arm() renews the waits from it.
  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* t = static_cast<Transfer*>(user);
    if (what == CURL_POLL_REMOVE) {
      t->forget(socket);
      return 0;
    }
    // After stop() no new watch may appear, as nothing would remove it; removals are still handled
    // above.
    if (t->stopped_) return 0;
    auto& watch = t->watches_[socket];
    if (!watch) {
      // curl keeps the descriptor: it is released, never closed, when the watch ends.
      watch = std::make_unique<Watch>(Watch{asio::posix::stream_descriptor(t->executor_, socket), ++t->next_id_});
    }
    watch->what = what;
    t->arm(socket);
    return 0;
  }

  // curl keeps a single timeout: a new value replaces the old one, and a negative value means
  // none. Even 0 ms goes through the timer, because curl must not be called again from inside its
  // own callback.
  static int on_timer(CURLM*, long ms, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (ms < 0 || t->stopped_) {
      t->timer_.cancel();
      return 0;
    }
    // Setting a new expiry also cancels the wait still pending, which then ends with an error and
    // does nothing.
    t->timer_.expires_after(std::chrono::milliseconds(ms));
    t->timer_.async_wait([self = t->shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->stopped_) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Starts the waits curl wants and that are not yet running; for CURL_POLL_INOUT both bits are
  // set, so both start. Each wait reports once and holds the Transfer alive until it does.
  void arm(curl_socket_t socket) {
    auto it = watches_.find(socket);
    if (it == watches_.end()) return;
    Watch& w = *it->second;
    const auto wait = [&](asio::posix::descriptor_base::wait_type type, int flag) {
      w.socket.async_wait(type, [self = shared_from_this(), socket, id = w.id, flag](boost::system::error_code ec) {
        self->ready(socket, id, flag, ec);
      });
    };
    if ((w.what & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      wait(asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    }
    if ((w.what & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      wait(asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }
  }

  // Completion of one wait. The watch is looked up again by socket and id, since it may have been
  // removed or replaced while the handler was queued.
  void ready(curl_socket_t socket, std::uint64_t id, int flag, boost::system::error_code ec) {
    auto it = watches_.find(socket);
    if (it == watches_.end() || it->second->id != id) return;  // a watch since ended
    (flag == CURL_CSELECT_IN ? it->second->reading : it->second->writing) = false;
    if (ec == asio::error::operation_aborted || stopped_) return;
    // Another error is passed on as CURL_CSELECT_ERR, so curl looks at the socket itself and
    // settles the transfer's result.
    act(socket, ec ? CURL_CSELECT_ERR : flag);
    // The wait is used up and curl will not repeat an unchanged wish, so it is renewed here. arm()
    // searches again because act() may have removed the watch.
    if (!stopped_) arm(socket);
  }

  // The one place where curl does its work. It may call on_socket(), on_timer() and collect()
  // before it returns, so references into watches_ must not be held across it.
  void act(curl_socket_t socket, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, flags, &running);
    int left = 0;
    // The end of a transfer is found only in this message queue. The result is copied at once, as
    // a message does not outlive the handle's removal.
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      result_ = message->data.result;
      finished_ = true;
      done_.cancel();
    }
  }

  void forget(curl_socket_t socket) {
    auto it = watches_.find(socket);
    if (it == watches_.end()) return;
    // release() cancels the pending waits and gives the descriptor back unclosed; destroying the
    // stream_descriptor without it would close a socket that curl still owns.
    it->second->socket.release();
    watches_.erase(it);
  }

  // Ends all waiting but leaves the curl handles to the destructor. The flag comes first, so
  // handlers that are already queued do not call curl again.
  void stop() {
    stopped_ = true;
    timer_.cancel();
    done_.cancel();
    while (!watches_.empty()) forget(watches_.begin()->first);
  }

  asio::any_io_executor executor_;
  asio::steady_timer timer_;  // when curl wants to be called back
  asio::steady_timer done_;   // cancelled when the transfer ends
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  std::uint64_t next_id_ = 0;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  X509Ptr root_;
  std::string url_;
  std::string body_;
  // curl writes into this buffer during the transfer, so it must live as long as the easy handle.
  char errors_[CURL_ERROR_SIZE] = {};
  std::string refused_address_;
  CURLcode result_ = CURLE_OK;
  bool too_large_ = false;
  bool finished_ = false;
  bool stopped_ = false;
};

// A request that got no answer, on standard error: the client's error, then its cause.
void write_no_response(const NoResponse& r) {
  std::fprintf(stderr, "openid-configuration error: %s\n  caused by: %s\n", r.error.c_str(), r.cause.c_str());
}

// One GET to a peer. A request without answer goes to standard error with its cause and fails
// with Http. `public_only`: every address connected to must be a public one.
asio::awaitable<DiscoveryResult<PeerResponse>> peer_get(std::string url, std::string authorization, X509Ptr root,
                                                        bool public_only = false) {
  // Shared ownership is required, since the handlers call shared_from_this().
  auto transfer = std::make_shared<Transfer>(co_await asio::this_coro::executor);
  std::expected<PeerResponse, NoResponse> result;
  if (auto broken = transfer->prepare(url, authorization, root, public_only)) {
    result = std::unexpected(NoResponse{*broken, "curl"});
  } else {
    result = co_await transfer->run();
  }
  if (!result) {
    write_no_response(result.error());
    co_return fail(Kind::Http, result.error().error + ": " + result.error().cause);
  }
  // Reached with any HTTP status, so this line records that the peer answered, not that it agreed.
  vostrel_common::log::info(kDiscoveryTarget, "GET " + url);
  co_return std::move(*result);
}

std::string status_text(long status) {
  return "HTTP " + std::to_string(status) + " " +
         std::string(vostrel_net::http::reason_phrase(static_cast<unsigned>(status)));
}

// The text members of a peer's JSON document, each required.
DiscoveryResult<std::vector<std::string>> text_members(const std::string& body,
                                                       std::initializer_list<std::string_view> names) {
  // The values come back in the order of `names`, which lets callers pick them by index. Other
  // members of the document are ignored, and an empty text still counts as present.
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

// Uses the normalization of stored domains, so that URL parts and domains compare in one form.
std::string lower(std::string_view text) { return fed::normalize_federated_server_domain(text); }

}  // namespace

std::string FederationDiscoveryError::text() const {
  // The switch has no default, so a compiler can warn when a Kind is added without a text; the
  // last return serves a value outside the enumeration.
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

std::expected<KeySetHost, std::string> key_set_host(std::string_view url, std::string_view domain) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::unexpected("invalid URL: " + std::string(url));
  const std::string scheme = lower(parsed->scheme());
  const std::string host = lower(parsed->host());
  const bool own = host == lower(fed::split_domain_port(domain).host);
  if (scheme == "https") return own ? KeySetHost::Peer : KeySetHost::Other;
  if (scheme != "http") return std::unexpected("unsupported URL scheme " + scheme);
  // Plain http only to the peer itself, where that is a loopback name or literal.
  if (own && fed::is_local_development_host(host)) return KeySetHost::Peer;
  return std::unexpected("plain http is refused for the host " + host);
}

bool issuer_host_matches_domain(std::string_view issuer, std::string_view domain) {
  // "peer.example:443" names the same server as "peer.example".
  const std::string expected = fed::domain_without_default_port(lower(domain));
  // Covers an issuer that is a bare domain instead of a URL. It is compared as sent, without
  // lower-casing.
  if (issuer == expected || issuer == lower(domain)) return true;
  auto parsed = boost::urls::parse_absolute_uri(issuer);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return false;
  const std::string host = lower(parsed->host());
  // A domain without a port accepts the issuer's host whatever port its URL carries; a domain with
  // one needs the comparison at the end.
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
    // An element that is no object or no readable key fails the whole list, unlike a well-formed
    // key that cannot be used, which is only skipped.
    if (!value.is_object()) return fail(Kind::Json, "a key is not a JSON object: " + json::serialize(value));
    auto jwk = jose::parse_jwk(json::serialize(value));
    if (!jwk) return fail(Kind::Json, jwk.error().text());
    // A key of another curve or type cannot verify here; the peer's other keys still can.
    if (auto unusable = vostrel_auth::federation_jwt::unusable_peer_key(*jwk)) {
      vostrel_common::log::warn(
          kDiscoveryTarget,
          "skipping key " + vostrel_common::quoted(jwk->kid.value_or("")) + " of the key set: " + *unusable);
      continue;
    }
    out.push_back(std::move(*jwk));
  }
  // Also reached for an empty array, so a success holds at least one key.
  if (out.empty()) return fail(Kind::NoSigningKeys, {});
  return out;
}

boost::asio::awaitable<DiscoveryResult<DiscoveredJwks>> discover_remote_jwks(
    std::string domain, std::optional<std::uint16_t> port, std::optional<std::string> tls_pem) {
  // Stays null without a certificate, and prepare() then leaves curl's default roots alone. The
  // same root serves both requests.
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
  // The issuer must match before jwks_uri is looked at, so a document that names another server
  // causes no second request.
  if (!issuer_host_matches_domain(issuer, domain))
    co_return fail(Kind::IssuerMismatch, lower(domain), issuer);

  const std::string& jwks_uri = (*members)[1];
  auto where = key_set_host(jwks_uri, domain);
  if (!where) {
    // An address that may not be fetched gets no request, as one that is no URL.
    write_no_response(NoResponse{"error sending request for url (" + jwks_uri + ")", where.error()});
    co_return fail(Kind::Http, where.error());
  }
  // On a foreign host only public addresses may be connected to; the peer's own host is exempt, as
  // it may be a loopback one in development.
  auto jwks = co_await peer_get(jwks_uri, {}, root, *where == KeySetHost::Other);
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
  // Only the first key finds the text at length 1, so it gets no comma: two keys give "[A,B]". The
  // text and the hash come from the same filtered list and thus describe the same keys.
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
  // Stricter than the discovery requests, which refuse 400 to 599 only: here a 302 fails as well.
  if (answer->status < 200 || answer->status > 299)
    co_return fail(Kind::RemoteStatus, status_text(answer->status));
  // The body only has to read as a federation status; the value read is not looked at further.
  auto status = fed::FederationStatusResponse::read_peer_answer(answer->body);
  if (!status) co_return fail(Kind::Http, "error decoding response body: " + status.error());
  co_return DiscoveryResult<void>{};
}

}  // namespace vostrel_api::federation_discovery
