#pragma once
// WebTransport over HTTP/3 over QUIC: server and client endpoints, sessions, streams and
// datagrams, programmed with Asio coroutines.
//
// Threading: every object here may be used from any thread of the runtime; each connection
// serialises its own state behind a mutex, and waiting never blocks a thread. One connection
// carries one session. Handles share ownership of their connection: when the last handle of a
// connection (incoming session, request, session or stream) is dropped, the connection is closed
// with HTTP/3 NO_ERROR once the data already written has been acknowledged, or, after a local
// `close`, once the peer has closed it; in both cases after 3 s at most.
// Streams: dropping a send half finishes it (or leaves it reset when the peer stopped it);
// dropping a receive half that was not read to its end stops it with code 0.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vostrel_net::webtransport {

namespace detail {
class Connection;
class EndpointCore;
struct UserRef;
struct IncomingQueue;
}  // namespace detail

enum class ErrorKind {
  tls_identity,      // PEM files unreadable or not a certificate chain and matching key
  bind_failed,       // the UDP socket could not be opened or bound
  invalid_url,       // not an https URL with a host
  resolve_failed,    // the host name did not resolve
  handshake_failed,  // QUIC or TLS handshake, HTTP/3 set-up, or certificate check failed
  refused,           // the server answered the CONNECT with a non-2xx status (in `code`)
  session_closed,    // the peer closed the session (its `code` and `reason`)
  locally_closed,    // this side closed the session or the endpoint
  connection_lost,   // the connection ended by a transport or protocol error, or was reset
  timed_out,         // the idle timeout expired
  stream_reset,      // the peer reset the stream (WebTransport code in `code`)
  stream_stopped,    // the peer asked to stop sending (WebTransport code in `code`; on a
                     // bidirectional stream whose reading side is still open the stack may not
                     // have reported the code yet, and it reads 0)
  datagram_too_large,
  datagrams_unsupported,
  invalid_state,     // operation not allowed now (for example writing after finish)
  endpoint_closed,
};

struct Error {
  ErrorKind kind;
  std::string detail;
  std::uint32_t code = 0;
  std::string reason;
  // A one-line description: kind, then code and reason or the detail.
  std::string message() const;
};

template <class T>
using Expected = std::expected<T, Error>;

using HeaderFields = std::vector<std::pair<std::string, std::string>>;
using Digest = std::array<std::uint8_t, 32>;

// A certificate chain and its private key, both PEM text.
struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;

  // Reads both files; `tls_identity` when a file is unreadable or the pair does not load.
  static Expected<TlsIdentity> load_pem_files(const std::filesystem::path& certificate_chain,
                                              const std::filesystem::path& private_key);
  // SHA-256 of the DER form of the first certificate of the chain.
  Expected<Digest> leaf_digest() const;
};

// How a client checks the server's certificate.
struct CertificateVerification {
  // Accept every certificate (the connection is encrypted but the server unauthenticated).
  static CertificateVerification none() { return {}; }
  // Accept only a leaf certificate whose DER SHA-256 digest is one of `digests`.
  static CertificateVerification sha256_pins(std::vector<Digest> digests) {
    return CertificateVerification{std::move(digests)};
  }
  std::vector<Digest> pins;  // empty: no verification
};

struct TransportSettings {
  std::chrono::milliseconds idle_timeout{30000};
  // Zero: no keep-alive packets.
  std::chrono::milliseconds keep_alive{0};
  std::chrono::milliseconds handshake_timeout{10000};
  // Received datagrams a session holds for a reader that lags; beyond them the oldest go. A
  // client that takes frames of many datagrams in one burst wants more.
  std::size_t datagram_receive_slots = 256;
};

// What a server lets a peer do before the application says it has authenticated
// (Session::mark_authenticated): how long it may take from the end of its handshake (less the
// time the application holds the deadline while it checks credentials), how many bytes of
// WebTransport streams and datagrams it may send meanwhile, and how many connections one source
// address may hold at once. A session past its deadline or its byte budget is closed with
// `close_code` and `close_reason` (its connection, when no session was established yet) and what
// it sent is dropped; a connection over the per-address cap is refused in its first packet.
// Zero: no limit.
struct SessionLimits {
  std::chrono::milliseconds authentication_timeout{0};
  std::size_t unauthenticated_bytes = 0;
  std::size_t sessions_per_source = 0;
  std::uint32_t close_code = 0;
  std::string close_reason;
};

struct ServerConfig {
  // Dual-stack wildcard by default; "0.0.0.0" or a literal address to narrow it.
  std::string bind_address = "::";
  std::uint16_t port = 0;
  TlsIdentity identity;
  TransportSettings transport;
  SessionLimits limits;
  // Sockets bound to the same port with SO_REUSEPORT; the kernel spreads peers over them.
  unsigned workers = 1;
};

struct ClientConfig {
  std::string bind_address = "::";
  std::uint16_t port = 0;
  CertificateVerification verification;
  TransportSettings transport;
};

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  // Queues all of `data`; waits while too much earlier data is unacknowledged.
  boost::asio::awaitable<Expected<void>> write(std::span<const std::uint8_t> data);
  boost::asio::awaitable<Expected<void>> write(std::string_view data);
  // Queues all of `parts`, in order, and sends them together: several small messages that are
  // ready at once leave in one packet instead of one packet each.
  boost::asio::awaitable<Expected<void>> write(std::span<const std::span<const std::uint8_t>> parts);
  // Ends the stream after the queued data.
  Expected<void> finish();
  // Abandons the stream with a WebTransport error code.
  Expected<void> reset(std::uint32_t code);
  // The QUIC stream id.
  std::int64_t id() const { return id_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  friend class Session;
  friend struct StreamFactory;
  void release();
  std::shared_ptr<detail::UserRef> ref_;
  std::int64_t id_ = -1;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  // Reads up to `buffer.size()` bytes; 0 at the end of the stream (never for an empty buffer
  // before the end). `stream_reset` when the peer reset it.
  boost::asio::awaitable<Expected<std::size_t>> read(std::span<std::uint8_t> buffer);
  // Reads to the end, refusing more than `limit` bytes.
  boost::asio::awaitable<Expected<std::string>> read_all(std::size_t limit);
  // Asks the peer to stop sending, with a WebTransport error code.
  Expected<void> stop(std::uint32_t code);
  std::int64_t id() const { return id_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  friend class Session;
  friend struct StreamFactory;
  void release();
  std::shared_ptr<detail::UserRef> ref_;
  std::int64_t id_ = -1;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// A datagram's payload that several sessions may send without copying it.
using SharedDatagram = std::shared_ptr<const std::vector<std::uint8_t>>;

// An established session. Copies share the session.
class Session {
 public:
  Session() = default;

  boost::asio::awaitable<Expected<BiStream>> accept_bi();
  boost::asio::awaitable<Expected<RecvStream>> accept_uni();
  // Waits for stream credit from the peer when needed.
  boost::asio::awaitable<Expected<BiStream>> open_bi();
  boost::asio::awaitable<Expected<SendStream>> open_uni();

  // Sends one datagram, at once or when the congestion window opens (up to 256 wait; beyond
  // that the datagram is dropped, as the network may drop it); `datagram_too_large` when it
  // does not fit one packet on the current path, `datagrams_unsupported` when the peer does
  // not take datagrams. Never waits.
  Expected<void> send_datagram(std::span<const std::uint8_t> payload);
  // The same for a sender that paces itself: false, and nothing taken, when 256 wait already.
  Expected<bool> try_send_datagram(std::span<const std::uint8_t> payload);
  // Several datagrams in order under one lock: how many were taken. It stops at the first that is
  // not taken now (256 wait already, or it fails: sent alone, it tells why). The queue keeps a
  // share of each payload, not a copy, until it leaves.
  std::size_t try_send_datagrams(std::span<const SharedDatagram> payloads);
  // Completes when half or more of those 256 places are free again, or with how the session ended.
  boost::asio::awaitable<Expected<void>> datagram_room();
  // For the application's control messages (pings, hang-ups), which a full queue must not lose:
  // taken even when 256 wait (up to 16 more), in order or, when `ahead`, before those waiting.
  Expected<void> send_control_datagram(std::span<const std::uint8_t> payload, bool ahead = false);
  // The next datagram of the session (the oldest ones are dropped when the reader lags). Like
  // every wait here (accepts, opens, stream reads and writes), one cancelled while it waits, as
  // by a timeout raced against it, ends with operation_aborted and takes nothing.
  boost::asio::awaitable<Expected<std::vector<std::uint8_t>>> receive_datagram();
  // The same without allocating: copies the next datagram into `buffer` and returns its
  // length; `datagram_too_large` (and the datagram is dropped) when it does not fit.
  boost::asio::awaitable<Expected<std::size_t>> receive_datagram(std::span<std::uint8_t> buffer);
  // The same without waiting: none when no datagram is waiting and the session goes on.
  std::optional<Expected<std::size_t>> try_receive_datagram(std::span<std::uint8_t> buffer);
  // The largest payload `send_datagram` accepts now: it fits what the path is confirmed to
  // carry (1200-byte packets until path-MTU probing succeeds), so it may grow; read it afresh.
  std::size_t max_datagram_size() const;

  // Closes the session with a code and reason (sent in the close capsule; the reason is cut
  // to 1024 bytes). Idempotent.
  void close(std::uint32_t code, std::string_view reason);
  // The peer has authenticated: the server's SessionLimits no longer apply to it.
  void mark_authenticated();
  // The peer's credentials have arrived and the application is checking them: the check's time
  // is the server's, so the authentication deadline stops until `held` is false again, then runs
  // on with what was left (or ends with `mark_authenticated`). The byte budget still holds.
  void hold_authentication_deadline(bool held);
  // Completes when the session has ended: `session_closed` with the peer's code and reason,
  // or how else it ended.
  boost::asio::awaitable<Error> closed();

  const std::string& path() const;
  const std::string& authority() const;
  // The executor of the socket that serves the session (see IncomingSession::executor).
  boost::asio::any_io_executor executor() const;
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  friend class SessionRequest;
  friend class ClientEndpoint;
  explicit Session(std::shared_ptr<detail::UserRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::UserRef> ref_;
};

// A CONNECT request that has arrived and not been answered. Dropping it unanswered releases
// it: the connection is closed without a response.
class SessionRequest {
 public:
  const std::string& path() const;       // the :path value exactly as received
  const std::string& authority() const;  // the :authority value
  const HeaderFields& headers() const;

  // Answers 200 and returns the session.
  boost::asio::awaitable<Expected<Session>> accept();
  // Answers with `status` (not 2xx) and ends the request stream.
  boost::asio::awaitable<Expected<void>> refuse(std::uint16_t status = 404);

 private:
  friend class IncomingSession;
  explicit SessionRequest(std::shared_ptr<detail::UserRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::UserRef> ref_;
};

// A QUIC connection attempt at the server.
class IncomingSession {
 public:
  // Completes the handshake, the HTTP/3 set-up and waits for the extended CONNECT request.
  boost::asio::awaitable<Expected<SessionRequest>> request();
  // The peer's address as "ip:port": where the connection began, then the new address it has
  // proven (NAT rebinding, another network), so it may change during the session.
  std::string remote_address() const;
  // The executor of the socket that received the connection: its work belongs there.
  boost::asio::any_io_executor executor() const;

 private:
  friend class ServerEndpoint;
  explicit IncomingSession(std::shared_ptr<detail::UserRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::UserRef> ref_;
};

class ServerEndpoint {
 public:
  // Binds the sockets (`config.workers` of them) and starts receiving on `executor`.
  static Expected<ServerEndpoint> create(boost::asio::any_io_executor executor, ServerConfig config);
  // One socket per executor (`config.workers` is not used), each receiving on its own executor;
  // a connection stays on the executor of the socket that received its first packet, and its
  // packets that arrive on another socket (the peer's address changed) are passed to it there.
  static Expected<ServerEndpoint> create(const std::vector<boost::asio::any_io_executor>& executors,
                                         ServerConfig config);

  ServerEndpoint(ServerEndpoint&&) noexcept = default;
  ServerEndpoint& operator=(ServerEndpoint&&) noexcept = default;
  ~ServerEndpoint();

  // The next connection attempt; `endpoint_closed` after `close`.
  boost::asio::awaitable<Expected<IncomingSession>> accept();
  // The bound port (useful with port 0).
  std::uint16_t port() const;
  // Sends GOAWAY and closes every connection, then stops receiving.
  void close();

 private:
  ServerEndpoint() = default;
  std::vector<std::shared_ptr<detail::EndpointCore>> cores_;
  std::shared_ptr<detail::IncomingQueue> incoming_;
};

class ClientEndpoint {
 public:
  static Expected<ClientEndpoint> create(boost::asio::any_io_executor executor, ClientConfig config);

  ClientEndpoint(ClientEndpoint&&) noexcept = default;
  ClientEndpoint& operator=(ClientEndpoint&&) noexcept = default;
  ~ClientEndpoint();

  // Opens a session to an https URL (host, optional port 443 by default, path and query).
  boost::asio::awaitable<Expected<Session>> connect(std::string url);
  std::uint16_t port() const;
  void close();

 private:
  ClientEndpoint() = default;
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace vostrel_net::webtransport
