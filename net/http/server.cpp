/*
 * Binds the listening sockets, accepts connections and takes each one through the TLS handshake to
 * an HTTP/1.1 or HTTP/2 session. HttpServer::bind prepares the sockets, the TLS context and the
 * shared Impl; serve then runs one accept loop per socket through accept_on_each, accept_loop and
 * accept_connection, and spawns a task for each accepted connection. That task runs
 * serve_tls_stream, which picks the protocol and hands over the bytes already read. Impl is the
 * state shared between threads: tasks hold it by shared_ptr, a mutex guards its list of open
 * streams, and sockets are closed on their own executors. The two serve_*_connection functions run
 * the same protocol code for a socket accepted by the caller.
 */
#include "net/http/server.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <linux/filter.h>
#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "net/http/connection.hpp"

namespace vostrel_net::http {

constexpr std::string_view kLogTarget = "vostrel_net::http";

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using vostrel_common::ErrorChain;
using vostrel_common::fail;
using vostrel_common::Result;

namespace {

// The 24 bytes with which an HTTP/2 client opens a connection; serve_tls_stream compares them with
// the first bytes received.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reports the oldest entry of the thread's OpenSSL error queue and empties the rest, so that a
// later failure is not described by a leftover of this one.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path);
  return out.str();
}

// These deleters let unique_ptr release OpenSSL objects on every early return of the functions
// below.
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

// The first private-key block of the text, in PKCS#8, SEC1 or PKCS#1 form.
Result<std::unique_ptr<EVP_PKEY, KeyDeleter>> first_private_key(const std::string& pem) {
  // The BIO reads the string's memory in place, without a copy, so `pem` must outlive it.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // A failed read also covers the normal end of the text, when no further block starts. The
    // queue is cleared so that this expected error does not show up in a later message.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      ERR_clear_error();
      return fail("no private key found in the key text");
    }
    std::string block = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    // Only these three labels are taken. Key files often begin with an "EC PARAMETERS" block: it
    // matches none of them, is freed below, and the loop reads on to the "EC PRIVATE KEY" block.
    if (block == "PRIVATE KEY" || block == "EC PRIVATE KEY" || block == "RSA PRIVATE KEY") {
      // d2i_AutoPrivateKey advances the pointer it is given, so a copy is passed and `data` stays
      // valid for OPENSSL_free.
      const unsigned char* p = data;
      EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, length);
      OPENSSL_free(data);
      if (key == nullptr) return fail("private key cannot be parsed: " + openssl_error_text());
      return std::unique_ptr<EVP_PKEY, KeyDeleter>(key);
    }
    OPENSSL_free(data);
  }
}

// Walks the client's ALPN list, in which each name follows a one-byte length, once per protocol
// wanted, so the client's own order does not matter. For 8 "http/1.1" 2 "h2" (inlen 12) the first
// pass skips from i = 0 to i = 9 and finds "h2" there. The result points into the client's list,
// which OpenSSL permits.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  // Server preference: "h2", then "http/1.1".
  for (std::string_view wanted : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      // A length that runs past the end stops the pass. A last entry that ends exactly at the end
      // is still read: with i = 9 and len = 2 the sum is 12, not more than an inlen of 12.
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == wanted) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // The handshake goes on with no protocol selected; serve_tls_stream then decides by the first
  // bytes the client sends.
  return SSL_TLSEXT_ERR_NOACK;
}

// Loads the leaf certificate, its chain and then the key, in that order, because the final check
// compares the key with the certificate already in the context.
Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const TlsPem& pem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(pem.cert_pem.data(), static_cast<int>(pem.cert_pem.size())));
  // The first certificate of the text is taken as the server's own; those after it become the
  // chain, in file order.
  std::unique_ptr<X509, X509Deleter> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return fail("certificate cannot be parsed: " + openssl_error_text());
  // The context takes its own reference, so `leaf` still frees the one held here.
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return fail("certificate rejected: " + openssl_error_text());
  }
  for (;;) {
    X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    // On success add0 hands `extra` over to the context, so it must not be freed afterwards; on
    // failure it still belongs to this function.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return fail("certificate chain rejected: " + openssl_error_text());
    }
  }
  ERR_clear_error();  // the loop ends on "no start line"

  auto key = first_private_key(pem.key_pem);
  if (!key) return std::unexpected(key.error());
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return fail("private key cannot be used with the certificate: " + openssl_error_text());
  }
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  return context;
}

Result<tcp::endpoint> parse_bind(std::string_view bind) {
  // The last colon separates the port, since an IPv6 host contains colons itself: "[::1]:8443"
  // gives the host "[::1]", stripped of its brackets below, and the port 8443.
  auto colon = bind.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid listen address " + std::string(bind));
  std::string host(bind.substr(0, colon));
  std::string port_text(bind.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(port_text, &used);
    // stoul stops quietly at the first character that is no digit, so "80x" is caught by the count
    // of characters used. This throw, and those of stoul for empty or overflowing text, end in the
    // same catch.
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return fail("invalid port in listen address " + std::string(bind));
  }
  boost::system::error_code ec;
  // Only a literal address is accepted and no name is looked up: "localhost:80" fails here, and so
  // does an empty host as in ":80".
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("invalid host in listen address " + std::string(bind));
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// The inverse of parse_bind: an IPv6 address gets its brackets back, so that its last colon can be
// told from the one before the port.
std::string endpoint_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

Result<TlsPem> read_tls_files(const std::string& cert_path, const std::string& key_path) {
  TlsPem pem;
  // The key is read first, so when both files are missing the error names the key.
  auto key = with_context(read_file(key_path), "read TLS private key");
  if (!key) return std::unexpected(key.error());
  auto cert = with_context(read_file(cert_path), "read TLS certificate");
  if (!cert) return std::unexpected(cert.error());
  pem.key_pem = std::move(*key);
  pem.cert_pem = std::move(*cert);
  return pem;
}

// Shared by the server object, the accept loops, the connection tasks and the posted close
// operations; each holds a shared_ptr, so it outlives an HttpServer destroyed while they still
// run.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  asio::any_io_executor executor;
  // Filled by bind and not resized afterwards: the accept loops keep references to the elements
  // and stop() posts their indexes.
  std::vector<tcp::acceptor> acceptors;
  // Taken at bind: an acceptor belongs to its worker, which may be closing it while others ask.
  tcp::endpoint local;
  // Null until the end of bind; nothing is accepted before serve, so no connection sees it unset.
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<const Service> service;
  ServerSettings settings;
  // Guards `stopped`, `open` and `prune_at`.
  std::mutex mutex;
  bool stopped = false;
  // Weak, so that the list does not keep a finished connection's stream and socket alive; the
  // connection's task owns the stream.
  std::list<std::weak_ptr<detail::TlsStream>> open;
  // The size of `open` at which the ended connections are next dropped from it: twice what was
  // left the last time, so that an accept costs the same with ten or ten thousand open.
  static constexpr std::size_t kFirstPrune = 64;
  // With 64 entries of which 50 are live, pruning leaves 50 and the next prune comes at 100; with
  // 10 live it comes at 64 again, the minimum.
  std::size_t prune_at = kFirstPrune;

  Impl(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> context,
       std::shared_ptr<const Service> svc, ServerSettings s)
      : executor(ex), tls(std::move(context)), service(std::move(svc)), settings(s) {}

  void close_all() {
    std::list<std::weak_ptr<detail::TlsStream>> streams;
    {
      // Setting the flag and taking the list under one lock leaves no gap: on_accept has either
      // added its stream already, and it is closed here, or it will see `stopped` and drop it. The
      // lock is released before the closes are posted.
      std::lock_guard lock(mutex);
      stopped = true;
      streams.swap(open);
    }
    for (auto& weak : streams) {
      // A pointer that no longer locks belongs to a connection that has already ended. The
      // captured shared_ptr keeps a live stream valid until the posted close has run.
      if (auto stream = weak.lock()) {
        // Closing runs on the connection's strand: the socket is not thread-safe.
        asio::post(stream->get_executor(), [stream] {
          boost::system::error_code ignored;
          beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(*stream).socket().close(ignored);
        });
      }
    }
  }
};

namespace {

// The parameters are held by value, so the coroutine frame keeps the server's state and the stream
// alive until the connection ends. Only a handshake failure is logged, at debug level.
asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer::Impl> server,
                                       std::shared_ptr<detail::TlsStream> stream, std::string remote) {
  detail::ConnectionContext context{*server->service, server->settings, remote};
  auto served = co_await detail::serve_tls_stream(*stream, context);
  if (!served && served.error().handshake) {
    vostrel_common::log::debug(kLogTarget, "TLS handshake failed",
                               {{"remote_addr", remote}, {"error", served.error().error.message()}});
  }
}

// The task is spawned detached, which discards exceptions; without this catch a connection ended
// by one would leave no trace.
asio::awaitable<void> serve_connection_logged(std::shared_ptr<HttpServer::Impl> server,
                                              std::shared_ptr<detail::TlsStream> stream, std::string remote) {
  try {
    co_await serve_connection(server, stream, remote);
  } catch (const std::exception& e) {
    vostrel_common::log::warn(kLogTarget, "connection failed",
                              {{"remote_addr", remote}, {"error", e.what()}});
  }
}

}  // namespace

bool peer_left(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

std::string io_error_text(const boost::system::error_code& ec) {
  // End of file, Beast's timeout and TLS errors have categories of their own, and their numbers
  // are not errno values, so they keep their own message.
  if (ec.category() == boost::system::system_category()) {
    return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

namespace detail {

// Runs one connection from handshake to close on a stream owned by the caller, which must stay
// alive until this completes. The protocol is settled between the handshake and the first request,
// and the socket is closed on either outcome.
asio::awaitable<std::expected<void, TlsConnectionError>> serve_tls_stream(TlsStream& stream,
                                                                          const ConnectionContext& context) {
  auto& tcp_layer = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  tcp_layer.expires_after(context.settings.handshake_timeout);
  // OpenSSL's handshake state and the stream's input are taken once the peer has sent something:
  // a connection that stays silent until its deadline holds none of them.
  co_await tcp_layer.socket().async_wait(tcp::socket::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
  ec = tcp_layer.seen(ec);
  if (!ec)
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    ErrorChain failure(io_error_text(ec));
    tcp_layer.socket().close(ec);
    co_return std::unexpected(TlsConnectionError{true, std::move(failure), peer_left(ec)});
  }
  // The handshake deadline must not run on into the session.
  tcp_layer.expires_never();

  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  // Without a selected protocol the length stays 0, and the comparison with "h2" is false.
  SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
  bool h2 = std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) == "h2";

  beast::flat_buffer buffer;
  Result<void> served;
  if (!h2) {
    // Without ALPN "h2" the client may still open with the HTTP/2 preface (prior knowledge).
    tcp_layer.expires_after(context.settings.idle_timeout);
    // Each round compares as many bytes as have arrived with the same length of the preface. An
    // empty buffer matches trivially and leads to the first read; "GET" differs at once and means
    // HTTP/1.1; "PRI" matches so far and needs more. The bytes stay in `buffer`, which the chosen
    // protocol receives, so nothing read here is lost. The idle deadline is set once for the whole
    // loop, not per read.
    for (;;) {
      std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      std::size_t n = std::min(seen.size(), kPreface.size());
      if (seen.substr(0, n) != kPreface.substr(0, n)) break;
      if (n == kPreface.size()) {
        h2 = true;
        break;
      }
      std::size_t got = co_await stream.async_read_some(buffer.prepare(4096),
                                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(got);
    }
    tcp_layer.expires_never();
  }

  if (ec) {
    // A client that closes or stays silent before its first request is no failure: `served` keeps
    // its initial success.
    if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated && ec != beast::error::timeout) {
      served = fail(io_error_text(ec));
    }
  } else if (h2) {
    served = co_await serve_http2(stream, buffer, context);
  } else {
    served = co_await serve_http1(stream, buffer, context);
  }
  // Bounds the TLS closing exchange, so that a peer that never answers it cannot hold the socket
  // longer than 2 seconds.
  tcp_layer.expires_after(std::chrono::seconds(2));
  // The outcome of the shutdown and of the close is ignored; the result comes from `served` alone.
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  tcp_layer.socket().close(ec);
  if (!served) co_return std::unexpected(TlsConnectionError{false, std::move(served.error())});
  co_return std::expected<void, TlsConnectionError>{};
}

}  // namespace detail

namespace {

std::string remote_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  return ec ? std::string("unknown") : endpoint_text(peer);
}

}  // namespace

asio::awaitable<Result<void>> serve_cleartext_connection(tcp::socket socket,
                                                         std::shared_ptr<const Service> service,
                                                         ServerSettings settings) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // The peer's address must be read before the socket is moved into the stream on the next line.
  detail::ConnectionContext context{*service, settings, remote_text(socket)};
  detail::PlainStream stream(std::move(socket));
  beast::flat_buffer buffer;
  auto served = co_await detail::serve_http1(stream, buffer, context);
  // The sending side is shut down before the close, whatever the outcome was; errors here do not
  // change the result.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
  co_return served;
}

// The frame owns the TLS context, the service and the stream, so all three last until
// serve_tls_stream has completed.
asio::awaitable<std::expected<void, TlsConnectionError>> serve_tls_connection(
    tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<const Service> service,
    ServerSettings settings) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  detail::ConnectionContext context{*service, settings, remote_text(socket)};
  detail::TlsStream stream(std::move(socket), *tls);
  co_return co_await detail::serve_tls_stream(stream, context);
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stopping only posts the closes; they and the connection tasks finish later on their own
// executors, with Impl kept alive by their shared_ptrs.
HttpServer::~HttpServer() { stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::bind(asio::any_io_executor executor, std::string_view bind,
                                                     const TlsPem& pem,
                                                     std::shared_ptr<const Service> service,
                                                     ServerSettings settings) {
  auto endpoint = parse_bind(bind);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto impl = std::make_shared<Impl>(executor, nullptr, std::move(service), settings);
  // The sockets listen from here on, and the kernel queues connections until serve accepts them.
  // The port comes before the certificate, so with both at fault the error is the port's; if the
  // certificate then fails, the sockets are closed as `impl` goes away.
  auto acceptors = listen_per_worker(vostrel_common::runtime::listening_executors(executor), *endpoint);
  if (!acceptors) return fail("bind " + std::string(bind) + ": " + acceptors.error().message());
  impl->acceptors = std::move(*acceptors);
  boost::system::error_code ec;
  impl->local = impl->acceptors.front().local_endpoint(ec);
  auto tls = make_tls_context(pem);
  if (!tls) return std::unexpected(tls.error());
  impl->tls = std::move(*tls);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->local.port(); }

std::string HttpServer::local_address() const { return endpoint_text(impl_->local); }

asio::awaitable<void> HttpServer::serve() {
  auto impl = impl_;
  vostrel_common::log::info(kLogTarget, "listening", {{"addr", local_address()}});
  vostrel_common::log::info(kLogTarget, "server started");
  // Runs on the accepting worker: the connection stays there.
  std::function<void(tcp::socket)> on_accept = [impl](tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto peer = socket.remote_endpoint(ec);
    std::string remote = ec ? std::string("unknown") : endpoint_text(peer);
    auto stream = std::make_shared<detail::TlsStream>(std::move(socket), *impl->tls);
    {
      std::lock_guard lock(impl->mutex);
      // A connection accepted while stop() was running: returning drops the only reference to the
      // stream, which closes the socket.
      if (impl->stopped) return;
      // Pruning happens only here, when a connection is added, so expired entries may stay in the
      // list in the meantime.
      if (impl->open.size() >= impl->prune_at) {
        std::erase_if(impl->open, [](const auto& weak) { return weak.expired(); });
        impl->prune_at = std::max(Impl::kFirstPrune, 2 * impl->open.size());
      }
      impl->open.push_back(stream);
    }
    auto executor = stream->get_executor();
    asio::co_spawn(executor, serve_connection_logged(impl, stream, std::move(remote)), asio::detached);
  };
  auto op = accept_on_each(impl->acceptors, std::move(on_accept));
  // Resumes when every accept loop has ended, after stop() or a listener failure. Connections
  // already spawned run on independently.
  auto served = co_await std::move(op);
  if (!served) vostrel_common::log::warn(kLogTarget, "accept failed", {{"error", served.error().message()}});
}

void HttpServer::stop() {
  auto impl = impl_;
  for (std::size_t i = 0; i < impl->acceptors.size(); ++i) {
    // An acceptor is not thread-safe, so each is closed on the executor that runs its accept loop.
    // That aborts the pending accept and ends the loop. Closing one twice is harmless, as when
    // stop() is followed by the destructor.
    asio::post(impl->acceptors[i].get_executor(), [impl, i] {
      boost::system::error_code ignored;
      impl->acceptors[i].close(ignored);
    });
  }
  impl->close_all();
}

Result<std::vector<tcp::acceptor>> listen_per_worker(const std::vector<asio::any_io_executor>& executors,
                                                     const tcp::endpoint& endpoint) {
  std::vector<tcp::acceptor> acceptors;
  tcp::endpoint at = endpoint;
  // A single executor needs neither the probe, nor SO_REUSEPORT, nor the filter: an ordinary bind
  // already refuses a busy port.
  bool shared = executors.size() > 1;
  boost::system::error_code ec;
  if (shared) {
    // A socket without SO_REUSEPORT proves that nothing listens on the port yet: a listener of any
    // process (this server started twice included) fails the bind, where a SO_REUSEPORT group
    // would take the newcomer in and share the connections with it.
    tcp::acceptor probe(executors.front());
    probe.open(at.protocol(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind(at, ec);
    if (ec) return fail(io_error_text(ec));
    // For example, with port 0 the probe may get 40001; it is closed, and every socket of the
    // group then binds 40001.
    at.port(probe.local_endpoint(ec).port());  // port 0: the group takes the port the probe got
    probe.close(ec);
  }
  for (const auto& executor : executors) {
    tcp::acceptor acceptor(executor);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && shared) {
      int one = 1;
      // Must be set before bind, on every socket of the group: the kernel refuses to share a port
      // with a socket that lacks the option.
      if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec.assign(errno, boost::system::system_category());
      }
    }
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Returning destroys the acceptors opened so far, which closes them: the caller gets the full
    // set or none.
    if (ec) return fail(io_error_text(ec));
    // Port 0: the others join the port the first one got.
    at.port(acceptor.local_endpoint(ec).port());
    acceptors.push_back(std::move(acceptor));
  }
  if (shared) {
    // The group's sockets are its first entries, in listen order. Each new connection goes to one of
    // them at random, so a socket that another process adds to the group later is never chosen.
    sock_filter code[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)},
        {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<std::uint32_t>(acceptors.size())},
        {BPF_RET | BPF_A, 0, 0, 0},
    };
    // The program loads a random number, takes it modulo the group size and returns the remainder
    // as the index of the socket. With 4 sockets, 10 gives 2, the third one. As the divisor is
    // fixed here, no index beyond the original sockets can come out.
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    // Attaching it to one socket sets it for the whole group.
    if (::setsockopt(acceptors.front().native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program,
                     sizeof program) != 0) {
      return fail(io_error_text(boost::system::error_code(errno, boost::system::system_category())));
    }
  }
  return acceptors;
}

asio::any_io_executor connection_executor(const asio::any_io_executor& executor) {
  // A worker's context is run by its one thread, which already serialises the connection.
  if (vostrel_common::runtime::is_worker_executor(executor)) return executor;
  // Several threads may run this context; the strand keeps the connection's handlers, and the
  // close posted by Impl::close_all, from running at the same time.
  return asio::make_strand(executor);
}

namespace {

// These errors concern the process or the system, not the connection waiting; it stays queued, so
// an immediate retry would fail again and spin.
bool out_of_descriptors(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// On Linux, accept also reports network errors already pending on the new connection. The listener
// itself is sound, so accept_pausing simply accepts again.
bool connection_level(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case ENETUNREACH: case EPERM: case EINTR:
      return true;
    default:
      return false;
  }
}

// At most one line a second for the whole process, however many listeners pause.
void log_accept_paused(const boost::system::error_code& ec) {
  // Half the minimum makes the first call log, while `now - last` stays within range; the minimum
  // itself would overflow the subtraction.
  static std::atomic<std::int64_t> last_ms{std::numeric_limits<std::int64_t>::min() / 2};
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
  auto last = last_ms.load(std::memory_order_relaxed);
  // When several threads get past the time check together, only the one whose exchange succeeds
  // logs. With a last line at 5000 ms, a call at 5900 is dropped and one at 6000 is logged.
  if (now - last < 1000 || !last_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  vostrel_common::log::warn(kLogTarget, "accept paused: out of file descriptors", {{"error", io_error_text(ec)}});
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::function<void(tcp::socket)> on_accept,
                                  std::shared_ptr<asio::experimental::concurrent_channel<void(
                                      boost::system::error_code, boost::system::error_code)>>
                                      ended) {
  boost::system::error_code failure;
  for (;;) {
    // The socket gets its executor before the accept, so the connection runs there from its first
    // operation.
    tcp::socket socket(connection_executor(acceptor.get_executor()));
    auto ec = co_await accept_connection(acceptor, socket);
    if (ec) {
      // An aborted accept or a closed acceptor is the normal end after stop(), so `failure` stays
      // clear.
      if (ec != asio::error::operation_aborted && acceptor.is_open()) failure = ec;
      break;
    }
    on_accept(std::move(socket));
  }
  // The channel has one slot per acceptor and each loop sends once, so there is always room. The
  // first value is the channel's own status, the second the loop's outcome.
  ended->try_send(boost::system::error_code{}, failure);
}

}  // namespace

asio::awaitable<boost::system::error_code> accept_connection(tcp::acceptor& acceptor, tcp::socket& socket) {
  // The lambdas refer to the caller's acceptor and socket, which must stay in place until this
  // coroutine completes.
  std::function<asio::awaitable<boost::system::error_code>()> accept_once =
      [&acceptor, &socket]() -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  std::function<bool()> still_open = [&acceptor] { return acceptor.is_open(); };
  // Made outside the co_await: GCC 12 destroys a temporary argument inside one twice.
  auto op = detail::accept_pausing(acceptor.get_executor(), std::move(accept_once), std::move(still_open));
  co_return co_await std::move(op);
}

namespace detail {

asio::awaitable<boost::system::error_code> accept_pausing(
    asio::any_io_executor executor, std::function<asio::awaitable<boost::system::error_code>()> accept_once,
    std::function<bool()> still_open) {
  // Local to the call, so every newly awaited connection starts again at 10 ms. Repeated shortages
  // wait 10, 20, 40, 80, 160, 320, 640 and then 1000 ms each time.
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    auto ec = co_await accept_once();
    // A connection that failed before it was taken concerns that connection only.
    if (connection_level(ec)) continue;
    if (!ec || !out_of_descriptors(ec)) co_return ec;
    log_accept_paused(ec);
    // The connection waits in the backlog until a descriptor is free again.
    asio::steady_timer timer(executor, pause);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A close during the pause finds no pending accept to abort, so the same error is returned
    // here and accept_loop treats both cases alike.
    if (!still_open()) co_return asio::error::operation_aborted;
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

}  // namespace detail

asio::awaitable<Result<void>> accept_on_each(std::vector<tcp::acceptor>& acceptors,
                                            std::function<void(tcp::socket)> on_accept) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, boost::system::error_code)>;
  // Thread-safe, because the loops send from their own executors while this coroutine receives on
  // its own.
  auto ended = std::make_shared<Channel>(co_await asio::this_coro::executor, acceptors.size());
  for (auto& acceptor : acceptors) {
    asio::co_spawn(acceptor.get_executor(), accept_loop(acceptor, on_accept, ended), asio::detached);
  }
  std::optional<boost::system::error_code> first;
  // Takes one result per loop, so none is still using its acceptor when this completes.
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    auto [ec, failure] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Only the first failure is kept. The loops closed because of it end with no failure, but
    // their results are still awaited.
    if (failure && !first) {
      first = failure;
      // One listener failing ends them all.
      for (auto& acceptor : acceptors) {
        asio::post(acceptor.get_executor(), [&acceptor] {
          boost::system::error_code ignored;
          acceptor.close(ignored);
        });
      }
    }
  }
  if (first) co_return fail(io_error_text(*first));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> run(
    std::string bind, std::string cert_path, std::string key_path,
    std::function<asio::awaitable<Result<std::shared_ptr<const Service>>>()> build_service,
    ServerSettings settings) {
  // The files are read before the service is built, so a wrong path fails before that work is
  // done.
  auto pem = read_tls_files(cert_path, key_path);
  if (!pem) co_return std::unexpected(pem.error());
  auto service = co_await build_service();
  if (!service) co_return std::unexpected(service.error());
  auto server =
      HttpServer::bind(co_await asio::this_coro::executor, bind, *pem, std::move(*service), settings);
  if (!server) co_return std::unexpected(std::move(server.error()).context("HTTP server"));
  // The server lives in this frame while serve() runs; leaving the frame destroys it, which calls
  // stop().
  co_await (*server)->serve();
  co_return Result<void>{};
}

}  // namespace vostrel_net::http
