#include "edge/edge_http.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "edge/edge_forward.hpp"
#include "edge/edge_static.hpp"
#include "edge/paths.hpp"
#include "net/http/server.hpp"
#include "net/rest/pipeline.hpp"

namespace vostrel_server::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using vostrel_common::ErrorChain;
using vostrel_common::Result;
using vostrel_net::http::Request;
using vostrel_net::http::Response;

namespace {

constexpr std::string_view kHttpTarget = "vostrel_server::http";
constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;

// The path of the request target without its query: "/" for an empty one, the path part of an
// absolute-form target.
std::string_view request_path(const Request& request) {
  std::string_view path = request.path;
  if (path.empty()) return "/";
  if (path.front() != '/') {
    auto scheme_end = path.find("://");
    if (scheme_end != std::string_view::npos) {
      auto slash = path.find('/', scheme_end + 3);
      return slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  return path;
}

// The query with its "?", when the target has one (possibly empty).
std::string_view request_query(const Request& request) {
  std::string_view target = request.target;
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q);
}

bool host_has_port(std::string_view host) {
  if (!host.empty() && host.front() == '[') return host.substr(1).find("]:") != std::string_view::npos;
  return host.find(':') != std::string_view::npos;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// One listening socket per worker on `bind`.
Result<std::vector<tcp::acceptor>> listen_on(const asio::any_io_executor& executor, const SocketAddress& bind) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(bind.ip, ec);
  if (ec) return vostrel_common::fail(vostrel_net::http::io_error_text(ec));
  return vostrel_net::http::listen_per_worker(vostrel_common::runtime::listening_executors(executor),
                                              tcp::endpoint(address, bind.port));
}

// The connections each source address holds open on one listener. A connection is counted from
// its accept until its task ends.
class AddressCounts : public std::enable_shared_from_this<AddressCounts> {
 public:
  explicit AddressCounts(std::size_t cap) : cap_(cap) {}

  // Holds one count of an address; released when the slot goes.
  class Slot {
   public:
    Slot(std::shared_ptr<AddressCounts> counts, asio::ip::address address)
        : counts_(std::move(counts)), address_(address) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (counts_) counts_->release(address_);
    }

   private:
    std::shared_ptr<AddressCounts> counts_;
    asio::ip::address address_;
  };

  // A slot for a connection from `address`, or none when the address holds its cap already.
  std::optional<Slot> take(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    std::size_t& count = counts_[address];
    if (count >= cap_) return std::nullopt;
    ++count;
    return std::optional<Slot>(std::in_place, shared_from_this(), address);
  }

 private:
  void release(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(address);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

  std::size_t cap_;
  std::mutex mutex_;
  std::map<asio::ip::address, std::size_t> counts_;
};

// Accepts until a listener fails; each connection is served on the worker that accepted it by the
// task `serve` makes for it (which holds the connection's slot), and nobody waits for that task. A
// connection from an address that holds its cap of connections already is closed at once.
template <class Serve>
asio::awaitable<Result<void>> accept_loop(std::vector<tcp::acceptor>& acceptors, std::size_t per_address,
                                          Serve serve) {
  auto counts = std::make_shared<AddressCounts>(per_address);
  std::function<void(tcp::socket)> on_accept = [serve, counts](tcp::socket socket) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    auto slot = counts->take(peer.address());
    if (!slot) {
      vostrel_common::log::debug(kHttpTarget, "connection refused: too many from one address",
                                 {{"remote_addr", peer.address().to_string()}});
      return;  // the socket closes here
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), std::move(*slot)), asio::detached);
  };
  auto op = vostrel_net::http::accept_on_each(acceptors, std::move(on_accept));
  co_return co_await std::move(op);
}

using Slot = AddressCounts::Slot;

class RedirectService final : public vostrel_net::http::Service {
 public:
  RedirectService(SharedState state, std::uint16_t https_port)
      : state_(std::move(state)), port_(https_port) {}
  asio::awaitable<Response> handle(Request request) const override {
    if (request.refused_status != 0) co_return Response{request.refused_status, {}, {}};
    co_return https_redirect_handler(request, *state_, port_);
  }
  // A redirect takes no body: what a client sends along is discarded, and never much of it held.
  std::size_t body_limit(const Request&) const override { return kRedirectBodyLimit; }

 private:
  SharedState state_;
  std::uint16_t port_;
};

class ProxyService final : public vostrel_net::http::Service {
 public:
  explicit ProxyService(SharedState state) : state_(std::move(state)) {}
  // Not a coroutine itself: the proxied request's task is the one frame.
  asio::awaitable<Response> handle(Request request) const override {
    if (request.refused_status != 0) return refused(std::move(request));
    return proxy_http_request(std::move(request), state_);
  }
  // The API service's own limits by body type, so that a body it would refuse as too large is
  // refused on its head here (413) instead of being read whole first.
  std::size_t body_limit(const Request& head) const override {
    return vostrel_net::rest::request_body_limit(head);
  }
  // A multipart body to an operation that takes none is refused unread, as the API would.
  unsigned refuse_head(const Request& head) const override {
    if (!paths::is_api_path(request_path(head))) return 0;
    return vostrel_net::rest::refuse_multipart(head, state_->multipart_routes);
  }
  // Bodies for the API go on to it as they arrive, never held whole here.
  bool streams_body(const Request& head) const override { return paths::is_api_path(request_path(head)); }

 private:
  // Refused here for the API: answered as the API answers it.
  static asio::awaitable<Response> refused(Request request) {
    if (paths::is_api_path(request_path(request)))
      co_return vostrel_net::rest::refused_request_response(request);
    co_return Response{request.refused_status, {}, {}};
  }

  SharedState state_;
};

// Steps after the accept on the HTTPS port: one peeked byte picks TLS or the cleartext redirect.
asio::awaitable<void> serve_https_port_connection(tcp::socket socket, [[maybe_unused]] Slot slot,
                                                  SharedState state, std::shared_ptr<asio::ssl::context> tls,
                                                  std::shared_ptr<const vostrel_net::http::Service> proxy) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  unsigned char first = 0;
  std::size_t got = 0;
  // A client that connects and says nothing is let go once the first byte is overdue.
  asio::steady_timer overdue(socket.get_executor(), state->limits.first_byte);
  // Non-blocking, so that a spurious wake-up waits again instead of holding the thread.
  socket.non_blocking(true, ec);
  while (!ec) {
    auto woken = co_await (socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                           overdue.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woken.index() == 1) co_return;  // nothing sent in time: closed without a word
    ec = std::get<0>(std::get<0>(woken));
    if (ec) break;
    got = socket.receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) break;
    ec.clear();
  }
  if (!ec) socket.non_blocking(false, ec);
  if (ec == asio::error::eof || (!ec && got == 0)) co_return;  // closed before sending anything
  if (ec) {
    vostrel_common::log::debug(kHttpTarget, "peek before TLS accept failed",
                               {{"error", vostrel_net::http::io_error_text(ec)}});
    co_return;
  }
  if (first != kTlsHandshakeRecord) {
    vostrel_common::log::debug(kHttpTarget, "cleartext HTTP on HTTPS port, redirecting to HTTPS");
    co_await serve_cleartext_http_connection(std::move(socket), std::move(state));
    co_return;
  }
  const vostrel_net::http::ServerSettings settings = state->limits.http;
  auto served = co_await vostrel_net::http::serve_tls_connection(std::move(socket), std::move(tls),
                                                                 std::move(proxy), settings);
  if (!served) {
    const auto& failure = served.error();
    if (failure.handshake) {
      vostrel_common::log::warn(kHttpTarget, "TLS handshake failed", {{"error", failure.error.message()}});
    } else {
      // A client that goes away between requests is routine; anything else is worth a warning.
      vostrel_common::log::log(failure.peer_left ? spdlog::level::debug : spdlog::level::warn, kHttpTarget,
                               "HTTPS connection failed", {{"error", failure.error.message()}});
    }
  }
}

asio::awaitable<void> serve_redirect_port_connection(tcp::socket socket, [[maybe_unused]] Slot slot,
                                                     SharedState state) {
  co_await serve_cleartext_http_connection(std::move(socket), std::move(state));
}

}  // namespace

asio::awaitable<void> serve_cleartext_http_connection(tcp::socket socket, SharedState state) {
  std::uint16_t https_port = state->edge_args.https_bind.port;
  const vostrel_net::http::ServerSettings settings = state->limits.http;
  auto service = std::make_shared<const RedirectService>(std::move(state), https_port);
  auto served =
      co_await vostrel_net::http::serve_cleartext_connection(std::move(socket), std::move(service), settings);
  if (!served) {
    vostrel_common::log::warn(kHttpTarget, "redirect connection error",
                              {{"error", served.error().message()}});
  }
}

asio::awaitable<Result<void>> run_http_redirect(SharedState state) {
  auto executor = co_await asio::this_coro::executor;
  const SocketAddress& bind = state->edge_args.http_bind;
  auto acceptor = listen_on(executor, bind);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  vostrel_common::log::info(kHttpTarget, "HTTP redirect listener started", {{"bind", bind.to_string()}});
  // Made outside the co_await: GCC 12 destroys a temporary argument inside one twice.
  auto loop =
      accept_loop(*acceptor, state->limits.connections_per_address, [state](tcp::socket socket, Slot slot) {
        return serve_redirect_port_connection(std::move(socket), std::move(slot), state);
      });
  co_return co_await std::move(loop);
}

asio::awaitable<Result<void>> run_https_proxy(SharedState state, config::SslContext tls) {
  auto executor = co_await asio::this_coro::executor;
  const SocketAddress& bind = state->edge_args.https_bind;
  auto acceptor = listen_on(executor, bind);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  // The handshakes share the one configuration; the wrapper holds a reference of its own.
  SSL_CTX_up_ref(tls.get());
  auto context = std::make_shared<asio::ssl::context>(tls.get());
  std::shared_ptr<const vostrel_net::http::Service> proxy = std::make_shared<const ProxyService>(state);
  vostrel_common::log::info(kHttpTarget, "HTTPS proxy listener started", {{"bind", bind.to_string()}});
  auto loop = accept_loop(*acceptor, state->limits.connections_per_address,
                          [state, context, proxy](tcp::socket socket, Slot slot) {
                            return serve_https_port_connection(std::move(socket), std::move(slot), state,
                                                               context, proxy);
                          });
  co_return co_await std::move(loop);
}

Response https_redirect_handler(const Request& request, const state::AppState& state,
                                std::uint16_t https_port) {
  std::string_view path = request_path(request);
  if (path == "/client-config.json") return serve_client_config(request, state);

  const std::string* host_header = request.header("host");
  std::string host = host_header != nullptr && is_visible_ascii(*host_header) ? *host_header : "localhost";
  // A Host naming the redirect listener's own port (a browser on the default ports) is sent to the
  // HTTPS port instead; any other port in the Host is kept.
  std::string authority = host;
  if (host_has_port(host)) {
    const auto colon = host.rfind(':');
    if (host.substr(colon + 1) == std::to_string(state.edge_args.http_bind.port)) authority.resize(colon);
  }
  if (https_port != 443 && !host_has_port(authority)) authority += ":" + std::to_string(https_port);
  std::string location = "https://" + authority;
  location += path;
  location += request_query(request);
  if (!valid_header_value(location)) location = "https://localhost/";

  Response response;
  response.status = 308;
  response.set_header("location", std::move(location));
  return response;
}

namespace {

// What answers a request whose body fails on the way to the API, as the API would answer it.
struct Refusable {
  std::shared_ptr<vostrel_net::http::BodySource> body;
  Request request;  // method, target, address and Origin of the client's request
};

// The API hop's task, its one coroutine frame (kept within the size Asio recycles: the client's
// request is not in it, only what is logged and what answers a body that fails).
asio::awaitable<Response> exchange_with_api(vostrel_net::http::ClientRequest upstream, std::string method,
                                            std::string target, std::unique_ptr<Refusable> refusable,
                                            SharedState state) {
  std::string absolute;
  struct {
    std::string_view method, path;
  } logged{method, hop_path(target, absolute)};
  auto forwarded = co_await state->http_client->pool.send(
      std::move(upstream), [&logged](unsigned status) { log_api_head(logged.method, logged.path, status); });
  if (forwarded) {
    drop_hop_by_hop(*forwarded);
    co_return std::move(*forwarded);
  }
  // The client's own body failed the hop: too large or malformed is answered as the API would;
  // a client gone or too slow is answered by nobody.
  if (refusable && refusable->body->failed()) {
    if (refusable->body->refusal() == 0) co_return Response{408, {}, {}};
    refusable->request.refused_status = refusable->body->refusal();
    refusable->request.refused_reason = forwarded.error().message();
    co_return vostrel_net::rest::refused_request_response(refusable->request);
  }
  co_return upstream_failure(forwarded.error());
}

asio::awaitable<Response> answered(Response response) { co_return response; }

}  // namespace

Response upstream_failure(const ErrorChain& error) {
  std::string cause;
  for (const auto& step : error.causes()) cause += (cause.empty() ? "" : ": ") + step;
  vostrel_common::log::warn(kHttpTarget, "upstream API request failed",
                            {{"error", error.message()}, {"cause", cause}});
  return simple_response(502, "upstream failure");
}

// Not a coroutine itself: the task it hands back is the request's one frame.
asio::awaitable<Response> proxy_http_request(Request request, SharedState state) {
  std::string_view path = request_path(request);
  if (path == "/client-config.json") return answered(serve_client_config(request, *state));
  if (!paths::is_api_path(path)) return serve_static_path(std::string(path));
  if (!state->http_client) return answered(upstream_failure(ErrorChain("no HTTPS client for the API hop")));
  std::unique_ptr<Refusable> refusable;
  if (request.body_source) {
    refusable = std::make_unique<Refusable>();
    refusable->body = request.body_source;
    refusable->request.method = request.method;
    refusable->request.target = request.target;
    refusable->request.remote_addr = request.remote_addr;
    if (const auto* origin = request.header("origin"))
      refusable->request.headers.push_back({"origin", *origin});
  }
  auto upstream = hop_request(request, *state);
  if (!upstream) return answered(upstream_failure(upstream.error()));
  return exchange_with_api(std::move(*upstream), std::move(request.method), std::move(request.target),
                           std::move(refusable), std::move(state));
}

}  // namespace vostrel_server::http
