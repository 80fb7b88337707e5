#pragma once
// The TLS listener: HTTP/1.1 (Boost.Beast) and HTTP/2 (libnghttp2) on one port, ALPN "h2" then
// "http/1.1", every request handed to one `Service` as a `Request`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_chain.hpp"
#include "net/http/message.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vostrel_net::http {

// Takes a request body as it arrives, so that the front end never holds it whole.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The memory the sink holds at most; reserved from the process's body memory.
  virtual std::size_t memory_bound() const = 0;
  // The next bytes of the body. A status other than 0 refuses the request; no more is read.
  virtual unsigned write(std::string_view bytes) = 0;
  // The whole body arrived: hands what the sink made of it to the request (an extension).
  virtual void finish(Request& request) = 0;
};

// What the listener serves. Implementations are shared by every connection and called
// concurrently from several threads; they keep no per-request state of their own.
class Service {
 public:
  virtual ~Service() = default;
  // Answers one request. Never throws: every failure is already a response.
  virtual boost::asio::awaitable<Response> handle(Request request) const = 0;
  // The largest body accepted for a request with this head (its body is still empty);
  // a larger one is refused with 413 before it is read whole.
  virtual std::size_t body_limit(const Request& head) const = 0;
  // A status other than 0 refuses the request on its head alone, before any of its body is read
  // (415 for a body type that the route does not take).
  virtual unsigned refuse_head(const Request&) const { return 0; }
  // A sink that takes this request's body instead of Request::body; none reads the body whole.
  // The body stays within body_limit either way.
  virtual std::unique_ptr<BodySink> body_sink(const Request&) const { return nullptr; }
  // Whether handle() takes this request before its body is read, the body coming through
  // Request::body_source as the handler reads it (no faster). The body stays within body_limit
  // and its deadline (body_timeout for the whole body); a body the handler leaves unread ends
  // the connection (HTTP/1.1) or the stream (HTTP/2) once the answer is sent.
  virtual bool streams_body(const Request&) const { return false; }
};

struct ServerSettings {
  std::size_t header_limit = 16 * 1024;  // request line and headers (HTTP/2: header list)
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds idle_timeout{75'000};    // no request in progress
  std::chrono::milliseconds header_timeout{15'000};  // from the first byte to the end of headers
  std::chrono::milliseconds body_timeout{60'000};    // each body read and each response write
  std::uint32_t max_concurrent_streams = 128;        // per HTTP/2 connection
  // Request bodies held at once by the whole process; a body that does not fit is refused
  // with 503 before it is read.
  std::size_t body_memory_limit = 256 * 1024 * 1024;
};

// The PEM texts of the certificate chain and of the private key.
struct TlsPem {
  std::string cert_pem;
  std::string key_pem;
};

// Reads both files whole: a failure comes under "read TLS private key" or "read TLS certificate".
vostrel_common::Result<TlsPem> read_tls_files(const std::string& cert_path, const std::string& key_path);

class HttpServer {
 public:
  // Binds a TCP listener on `bind` ("host:port", "[v6]:port"; port 0 picks one), one socket per
  // worker of the process (see listen_per_worker), and builds the
  // TLS configuration from `pem` (the certificate chain, and the first private key of the key
  // text: PKCS#8, SEC1 or PKCS#1; other PEM blocks before it are skipped). TLS 1.2 and 1.3,
  // no client certificate, the same certificate for every server name. Fails with the cause
  // (a busy port, an unreadable certificate or key, a key that does not match).
  static vostrel_common::Result<std::unique_ptr<HttpServer>> bind(boost::asio::any_io_executor executor,
                                                                  std::string_view bind, const TlsPem& pem,
                                                                  std::shared_ptr<const Service> service,
                                                                  ServerSettings settings = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  std::string local_address() const;

  // Accepts until `stop`; each connection runs in a task of its own. Logs INFO "listening"
  // with `addr`, then "server started". A failed accept or handshake concerns that connection.
  boost::asio::awaitable<void> serve();
  // Stops accepting and closes every open connection. Thread-safe.
  void stop();

  struct Impl;  // internal

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Opens one listening socket on `endpoint` per executor (each socket's operations run on its
// executor). With more than one, every socket sets SO_REUSEPORT and the kernel spreads new
// connections over them; port 0 picks one port for all. A port that any other socket listens on
// fails ("Address already in use"), and a socket that another process adds to the group later
// receives no connection. Fails with the first socket's cause.
vostrel_common::Result<std::vector<boost::asio::ip::tcp::acceptor>> listen_per_worker(
    const std::vector<boost::asio::any_io_executor>& executors, const boost::asio::ip::tcp::endpoint& endpoint);

// The executor a connection accepted on `executor` runs on: the worker's own context where the
// process runs one thread per context, a strand of it otherwise.
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& executor);

// Accepts the next connection into `socket` (opened on connection_executor of the acceptor's).
// Out of descriptors or socket memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) is waited out: the
// accept is retried after a pause that doubles from 10 ms up to 1 s, and WARN "accept paused:
// out of file descriptors" is logged at most once a second in the whole process. Any other
// error is returned.
boost::asio::awaitable<boost::system::error_code> accept_connection(boost::asio::ip::tcp::acceptor& acceptor,
                                                                    boost::asio::ip::tcp::socket& socket);

// One accept loop per acceptor, each on the acceptor's executor, `on_accept` called there with
// every accepted socket. Completes once every loop has ended: with no error when each ended by
// its acceptor being closed, otherwise with the first failure (which closes the other acceptors).
boost::asio::awaitable<vostrel_common::Result<void>> accept_on_each(
    std::vector<boost::asio::ip::tcp::acceptor>& acceptors,
    std::function<void(boost::asio::ip::tcp::socket)> on_accept);

// An I/O error as text: for system errors the operating system's reason and number
// ("Connection reset by peer (os error 104)"), otherwise the error's own message.
std::string io_error_text(const boost::system::error_code& ec);

// Why a connection served over TLS ended badly: in the handshake, or afterwards while serving HTTP.
struct TlsConnectionError {
  bool handshake = false;
  vostrel_common::ErrorChain error;
  bool peer_left = false;  // the peer closed or reset the connection: routine, not a fault
};

// Whether the error says that the peer went away (closed, reset, or cut the TLS stream short).
bool peer_left(const boost::system::error_code& ec);

// One connection that the caller accepted itself, every request answered by `service` with the
// listener's protocol handling. Cleartext: HTTP/1.0 and HTTP/1.1. Fails with the I/O or protocol
// error that ended the connection; a close between requests or an idle timeout is no error.
boost::asio::awaitable<vostrel_common::Result<void>> serve_cleartext_connection(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<const Service> service,
    ServerSettings settings = {});

// The TLS handshake with `tls`, then HTTP/2 when ALPN chose "h2" or the client opens with the
// HTTP/2 preface, HTTP/1.1 otherwise (the context's own ALPN choice decides). A failure says
// whether it came in the handshake.
boost::asio::awaitable<std::expected<void, TlsConnectionError>> serve_tls_connection(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls,
    std::shared_ptr<const Service> service, ServerSettings settings = {});

// Reads the TLS files, builds the service (a failure passes through unchanged), binds and
// configures the listener (failures under "HTTP server") and serves until the process ends.
boost::asio::awaitable<vostrel_common::Result<void>> run(
    std::string bind, std::string cert_path, std::string key_path,
    std::function<boost::asio::awaitable<vostrel_common::Result<std::shared_ptr<const Service>>>()>
        build_service,
    ServerSettings settings = {});

}  // namespace vostrel_net::http
