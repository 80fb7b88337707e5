#pragma once
// The connection core: one QUIC connection (ngtcp2 with GnuTLS) carrying HTTP/3 and one
// WebTransport session. It does no I/O of its own: packets and `now` go in, packets go out
// through the host, and `expiry()` says when `handle_expiry` is due. Waiters are woken through
// signals. Every member is guarded by `mu`, which callers hold across each call.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/signal.hpp"
#include "net/webtransport/qpack.hpp"
#include "net/webtransport/wire.hpp"
#include "net/webtransport/webtransport.hpp"

namespace vostrel_net::webtransport::detail {

using Timestamp = std::uint64_t;  // nanoseconds of the steady clock
Timestamp now_ns();

// Waiters read a signal's epoch under `mu`, where every ring is made, and wait past it.
using Signal = vostrel_common::Signal;

// The length of the connection IDs this side issues, client and server alike.
inline constexpr std::size_t cid_len = 18;

inline Error make_error(ErrorKind kind, std::string detail) { return Error{kind, std::move(detail), 0, {}}; }

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  std::string text() const;
  // The address of a path the stack wrote.
  void assign(const ngtcp2_addr& a) {
    len = std::min<socklen_t>(a.addrlen, sizeof storage);
    std::memcpy(&storage, a.addr, len);
  }
  bool same(const ngtcp2_addr& a) const { return a.addrlen == len && std::memcmp(a.addr, &storage, len) == 0; }
};

struct TxPacket {
  std::array<std::uint8_t, 1500> data;
  std::size_t len;
};

// What the connection needs from its endpoint.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // `from` is the local address the packets leave from: the one the peer sent to.
  virtual void send_packets(const Address& from, const Address& to, TxPacket* packets, std::size_t count) = 0;
  virtual void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<Connection>& conn) = 0;
  virtual void remove_cid(const ngtcp2_cid& cid) = 0;
  // Removes every id of the connection; it receives nothing more.
  virtual void forget(Connection& conn) = 0;
  // Re-reads `expiry()` and rearms the connection's timer.
  virtual void schedule(const std::shared_ptr<Connection>& conn) = 0;
  // Calls `flush` soon, from the endpoint's own context, so that several datagrams queued
  // in a row leave together.
  virtual void flush_soon(const std::shared_ptr<Connection>& conn) = 0;
  virtual const Address& local_address() const = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
  virtual const std::array<std::uint8_t, 32>& reset_secret() const = 0;
};

// Send data stays put until acknowledged (ngtcp2 keeps pointers into it), so it lives in
// fixed chunks that are never moved.
class SendBuffer {
 public:
  static constexpr std::size_t chunk_size = 16384;
  SendBuffer() = default;
  SendBuffer(SendBuffer&&) noexcept = default;
  SendBuffer& operator=(SendBuffer&&) noexcept = default;
  ~SendBuffer();
  void append(const std::uint8_t* data, std::size_t len);
  // Up to `max` vectors of unsent data starting at stream offset `from`.
  std::size_t unsent(std::uint64_t from, ngtcp2_vec* out, std::size_t max) const;
  void acked_to(std::uint64_t offset);
  std::uint64_t end() const { return end_; }
  std::uint64_t acked() const { return acked_; }
  // Frees the calling thread's spare chunks (see take_chunk), once it serves no connection.
  static void release_spares();

 private:
  struct Chunk {
    std::array<std::uint8_t, chunk_size> data;
    std::size_t len = 0;
  };
  // Acknowledged chunks go back to a small store of the thread's own and serve the next write:
  // a small write to an idle stream then allocates nothing.
  static std::unique_ptr<Chunk> take_chunk();
  static void give_back(std::unique_ptr<Chunk> chunk);
  // A vector, not a deque: a stream that never sends allocates nothing here.
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::uint64_t base_ = 0;  // stream offset of chunks_.front()
  std::uint64_t end_ = 0;
  std::uint64_t acked_ = 0;
};

enum class StreamKind {
  pending_uni,   // peer's unidirectional stream, type not read yet
  pending_bidi,  // peer's bidirectional stream, first frame not read yet
  control_in,
  ignored_in,    // QPACK streams and unknown types: read and dropped
  control_out,
  connect,       // the extended CONNECT request stream
  wt_bidi,
  wt_uni_in,
  wt_uni_out,
};

struct Stream {
  std::int64_t id = -1;
  StreamKind kind = StreamKind::pending_uni;
  std::string head;  // bytes not yet parsed (preambles, frames)
  std::uint64_t session_id = 0;  // WebTransport streams: the session they name
  // Application receive side.
  std::string rx;
  std::size_t rx_pos = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;  // HTTP/3 code from RESET_STREAM
  bool read_closed = false;                 // we stopped it or read to its end
  std::size_t credited = 0;                 // buffered bytes whose flow credit was already returned
  // Send side.
  SendBuffer tx;
  std::uint64_t tx_sent = 0;
  bool fin_pending = false;
  bool fin_sent = false;
  bool write_closed = false;  // finished or reset by us
  std::optional<std::uint64_t> stop_code;  // HTTP/3 code of the peer's STOP_SENDING, once known
  bool peer_stopped = false;               // the peer sent STOP_SENDING
  bool blocked = false;
  bool quic_closed = false;
  bool user_send = false;  // a send handle is out
  bool user_recv = false;  // a receive handle is out
  std::shared_ptr<Signal> rx_signal;
  std::shared_ptr<Signal> tx_signal;
};

enum class Role { server, client };

enum class SessionState { none, requested, accepted, refused, establishing, established, closed };

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Options {
    Role role;
    TransportSettings transport;
    gnutls_certificate_credentials_t credentials;  // owned by the endpoint
    std::vector<Digest> pins;                      // client: allowed leaf digests
    std::string server_name;                       // client: SNI
    SessionLimits limits;                          // server: before authentication
  };

  Connection(ConnectionHost& host, Options options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Server: set up from the client's first Initial packet, which reached `local`. Client: start
  // the handshake.
  bool init_server(const ngtcp2_pkt_hd& hd, const Address& local, const Address& remote, Timestamp now);
  bool init_client(const Address& remote, std::string authority, std::string path, Timestamp now);

  // One received UDP payload, sent by `remote` to `local`. The caller flushes once it has fed the
  // whole batch it received, so that the answers to several datagrams leave together.
  void on_packet(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t len,
                 Timestamp now);
  void on_expiry(Timestamp now);
  Timestamp expiry() const;
  // Writes whatever is due and hands the packets to the host.
  void flush(Timestamp now);
  // Ends the connection with an HTTP/3 application code (CONNECTION_CLOSE is sent).
  void close_connection(std::uint64_t h3_code, std::string_view reason, Error why, Timestamp now);
  // Server shutdown: GOAWAY, then close.
  void shutdown(Timestamp now);
  // The last user handle is gone.
  void release(Timestamp now);

  // Session operations (caller holds `mu`).
  std::optional<Error> terminal() const;  // set once the session can do nothing more
  bool closed() const { return conn_closed.has_value(); }
  Expected<void> answer(std::uint16_t status, bool end_stream, Timestamp now);
  void close_session(std::uint32_t code, std::string_view reason, Timestamp now,
                     std::string_view detail = "session closed");
  // The peer has authenticated: SessionLimits no longer apply.
  void mark_authenticated();
  // While held, the authentication deadline stops; released, it runs on with what was left.
  void hold_authentication_deadline(bool held, Timestamp now);
  Expected<void> send_datagram(std::span<const std::uint8_t> payload, Timestamp now);
  // As send_datagram, but false (nothing taken) when `datagram_slots` wait already; then
  // `datagram_room_signal` rings once half of them have gone.
  Expected<bool> queue_datagram(std::span<const std::uint8_t> payload, Timestamp now);
  // Several datagrams whose bytes the queue shares instead of copying (a relayed datagram goes to
  // many connections): how many were taken, stopping at the first that queue_datagram would not
  // take (the slots are full, or it fails).
  std::size_t queue_shared_datagrams(std::span<const SharedDatagram> payloads, Timestamp now);
  // A control message of the application (a ping, a hang-up): taken even when `datagram_slots`
  // wait, up to `control_slots` more; `ahead` puts it before the datagrams already waiting.
  Expected<void> queue_control_datagram(std::span<const std::uint8_t> payload, bool ahead, Timestamp now);
  // Half the send ring or more is free.
  bool datagram_room() const;
  // datagram_room(), or false and `datagram_room_signal` rings when there is.
  bool want_datagram_room();
  std::size_t max_datagram_size() const;
  std::optional<std::vector<std::uint8_t>> pop_datagram();
  // Copies the next datagram into `out` (cut to its size); `full_size` is its real length.
  std::optional<std::size_t> pop_datagram_into(std::span<std::uint8_t> out, std::size_t& full_size);
  // Opens a WebTransport stream; nullopt when the peer's stream credit is exhausted.
  Expected<std::optional<std::int64_t>> open_stream(bool bidi, Timestamp now);
  std::optional<std::int64_t> pop_incoming(bool bidi);
  Stream* stream(std::int64_t id);
  Expected<void> write(std::int64_t id, std::span<const std::uint8_t> data, Timestamp now);
  // All parts, then one flush.
  Expected<void> write(std::int64_t id, std::span<const std::span<const std::uint8_t>> parts, Timestamp now);
  bool write_would_block(std::int64_t id) const;
  bool stop_pending(std::int64_t id) const;
  std::optional<Error> stopped_error(const Stream& s) const;
  Expected<void> finish(std::int64_t id, Timestamp now);
  Expected<void> reset(std::int64_t id, std::uint32_t code, Timestamp now);
  Expected<std::size_t> read(std::int64_t id, std::span<std::uint8_t> out, bool& would_block, Timestamp now);
  Expected<void> stop(std::int64_t id, std::uint32_t code, Timestamp now);
  void release_send(std::int64_t id, Timestamp now);
  void release_recv(std::int64_t id, Timestamp now);

  std::mutex mu;
  // Signals (stable for the connection's life).
  std::shared_ptr<Signal> state_signal;    // handshake, request, response, settings
  std::shared_ptr<Signal> closed_signal;   // closed once the session has ended
  std::shared_ptr<Signal> accept_bi_signal;
  std::shared_ptr<Signal> accept_uni_signal;
  std::shared_ptr<Signal> datagram_signal;
  std::shared_ptr<Signal> credit_signal;
  std::shared_ptr<Signal> datagram_room_signal;  // see queue_datagram

  // Read-mostly facts for the API (guarded by `mu` too).
  Role role;
  SessionState session_state = SessionState::none;
  std::string path;
  std::string authority;
  HeaderList request_headers;
  std::optional<std::uint16_t> response_status;
  HeaderList response_headers;
  std::optional<Error> session_end;   // why the session ended
  std::optional<Error> conn_closed;   // why the connection ended
  bool handshake_done = false;
  bool peer_settings = false;
  Address remote;  // the peer's address: where the connection began, then each validated new path
  std::atomic<bool> timer_armed_dirty{false};
  std::vector<std::string> scids;  // our connection ids, as bytes
  std::shared_ptr<void> source_ticket;  // the endpoint's count of connections from the peer's address

  ngtcp2_conn* quic() const { return conn_; }

 private:
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int verify_peer(gnutls_session_t session);
  ngtcp2_callbacks callbacks() const;
  void settings_and_params(ngtcp2_settings& s, ngtcp2_transport_params& p, Timestamp now) const;
  bool setup_tls();

  // ngtcp2 callbacks.
  static int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                 size_t len, void* user, void*);
  static int cb_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*);
  static int cb_stream_open(ngtcp2_conn*, int64_t id, void* user);
  static int cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*);
  static int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*);
  static int cb_stop_sending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*);
  static int cb_extend_streams_bidi(ngtcp2_conn*, uint64_t, void* user);
  static int cb_extend_streams_uni(ngtcp2_conn*, uint64_t, void* user);
  static int cb_extend_remote_bidi(ngtcp2_conn*, uint64_t, void* user);
  static int cb_extend_remote_uni(ngtcp2_conn*, uint64_t, void* user);
  static int cb_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*);
  static void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user);
  static int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int cb_recv_tx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* user);
  static int cb_handshake_completed(ngtcp2_conn*, void* user);
  void release_tls();
  static int cb_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user);
  static int cb_path_validation(ngtcp2_conn*, uint32_t flags, const ngtcp2_path* path,
                                ngtcp2_path_validation_result res, void* user);

  // HTTP/3 and WebTransport on top.
  int on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin);
  int on_control_bytes(Stream& s);
  int on_connect_bytes(Stream& s);
  int on_bidi_first(Stream& s);
  int on_uni_first(Stream& s);
  void deliver_app(Stream& s, const std::uint8_t* data, std::size_t len, bool fin);
  int on_request_headers(Stream& s, wire::Bytes block);
  int on_response_headers(Stream& s, wire::Bytes block);
  void on_capsule(std::uint64_t type, wire::Bytes payload);
  void start_h3();
  void deliver_buffered();
  void send_request();
  Stream& new_stream(std::int64_t id, StreamKind kind);
  void queue_send(Stream& s, std::string_view bytes);
  void end_session(Error why);
  void end_connection(Error why);
  void fail_h3(std::uint64_t code, std::string_view reason);
  void consume(std::int64_t id, std::size_t n);
  void maybe_forget_stream(Stream& s);
  bool all_acked() const;
  // Whether the session may send `payload` as a datagram now, whatever the queue holds.
  Expected<void> check_datagram(std::span<const std::uint8_t> payload, Timestamp now);
  void push_datagram(std::span<const std::uint8_t> payload, bool ahead);
  void push_shared_datagram(const SharedDatagram& payload);
  // Takes the ring's next free place (`ahead`: the one before its head) and asks for a flush.
  struct OutDatagram;
  OutDatagram& take_datagram_slot(bool ahead);
  void send_close_packet(const ngtcp2_connection_close_error& ccerr, Timestamp now);
  // Counts bytes the peer sent before authenticating; false once they exceed the budget (the
  // connection is then refused after the packet that carried them).
  bool charge_unauthenticated(std::size_t len);
  void refuse_unauthenticated(std::string_view detail, Timestamp now);
  bool is_wt(const Stream& s) const {
    return s.kind == StreamKind::wt_bidi || s.kind == StreamKind::wt_uni_in || s.kind == StreamKind::wt_uni_out;
  }

  ConnectionHost& host_;
  Options options_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  Qpack qpack_;
  std::unordered_map<std::int64_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::int64_t> send_order_;  // streams that may have something to send
  std::vector<char> skip_;                 // reused by flush
  std::int64_t control_out_ = -1;
  std::int64_t connect_id_ = -1;
  std::int64_t last_request_id_ = -1;
  bool peer_control_seen_ = false;
  bool goaway_received_ = false;
  std::string capsule_buf_;
  // Vectors, not deques: a deque allocates its map and a first block when constructed, ~0.6 KiB a
  // piece on every connection, and these are short (the peer's stream limit) and mostly empty.
  std::vector<std::int64_t> incoming_bidi_;
  std::vector<std::int64_t> incoming_uni_;
  std::vector<std::int64_t> buffered_early_;  // WebTransport streams before the session was accepted
  // Received datagrams: a ring of reused buffers, TransportSettings::datagram_receive_slots of
  // them. Both rings are made by the first datagram, so that a session that never uses
  // datagrams does not carry them.
  std::vector<std::vector<std::uint8_t>> dgram_ring_;
  static constexpr std::size_t datagram_slots = 256;  // of the send ring, for senders' own datagrams
  static constexpr std::size_t control_slots = 16;    // beyond them, for control messages
  static constexpr std::size_t ring_slots = datagram_slots + control_slots;
  // A queued datagram's payload: its own copy, or bytes shared with the other receivers of a relay.
  struct OutDatagram {
    std::vector<std::uint8_t> owned;
    SharedDatagram shared;
    std::span<const std::uint8_t> bytes() const {
      return shared ? std::span<const std::uint8_t>(*shared) : std::span<const std::uint8_t>(owned);
    }
  };
  using DatagramRing = std::array<OutDatagram, ring_slots>;
  // What precedes every datagram's payload: the session's quarter stream id, written once.
  std::array<std::uint8_t, 8> dgram_prefix_{};
  std::size_t dgram_prefix_len_ = 0;
  std::size_t dgram_head_ = 0;
  std::size_t dgram_count_ = 0;
  // Datagrams waiting for congestion window; owned buffers are reused.
  std::unique_ptr<DatagramRing> dgram_out_;
  std::size_t dgram_out_head_ = 0;
  std::size_t dgram_out_count_ = 0;
  bool dgram_room_wanted_ = false;
  bool released_ = false;
  bool close_sent_ = false;
  Timestamp linger_deadline_ = 0;
  // Before authentication (server): see SessionLimits.
  bool authenticated_ = false;
  bool over_budget_ = false;  // set inside a stack callback, acted on after the packet
  std::uint64_t unauthenticated_bytes_ = 0;
  Timestamp authentication_deadline_ = 0;  // set when the handshake completes
  Timestamp authentication_held_since_ = 0;
  Timestamp hard_close_deadline_ = 0;  // a refused session's connection ends then, held or not
  std::string close_reason_;
  std::uint64_t pending_close_code_ = 0;
  Timestamp last_ts_ = 0;

 public:
  bool flush_pending = false;  // a flush_soon is on its way

 private:
  // ngtcp2 needs time that never runs backwards, but callers on other threads may read the
  // clock before they get the lock.
  Timestamp mono(Timestamp now) { return last_ts_ = std::max(last_ts_, now); }
};

// Shared by all user handles of one connection; the last one releases the connection.
struct UserRef {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<EndpointCore> core;
  ~UserRef();
};

}  // namespace vostrel_net::webtransport::detail
