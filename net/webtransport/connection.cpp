/*
 * Runs one WebTransport session over HTTP/3 on an ngtcp2 QUIC connection with GnuTLS, as client or
 * server. Packets enter through on_packet; ngtcp2 then calls the cb_ functions, which sort stream
 * bytes by stream kind, parse frames and capsules, and fill receive buffers, incoming-stream
 * queues and the datagram ring. Outgoing bytes wait in a SendBuffer per stream or in the outgoing
 * datagram ring until flush turns them into packets for the host. The session can end
 * (session_end) while the connection lives on, but ending the connection (conn_closed) also ends
 * the session. One of the init methods must succeed before packets or timers do any work.
 */
#include "net/webtransport/connection.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "net/webtransport/quic_memory.hpp"

namespace vostrel_net::webtransport::detail {

namespace {
// Initial receive credit of each stream. For application data, read() hands credit back as bytes
// are taken, so a stream nobody reads stalls its sender instead of growing without limit.
constexpr std::uint64_t stream_window = 1024 * 1024;
// Initial credit shared by all streams together: sixteen unread streams of 1 MiB use it up, and
// then the peer can send no stream data until something is read.
constexpr std::uint64_t connection_window = 16 * 1024 * 1024;
constexpr std::size_t max_head = 64 * 1024;      // largest HEADERS or control frame we take
// Compared with the bytes not yet acknowledged, not with those unsent. It only steers
// write_would_block; write() itself takes data of whatever size.
constexpr std::size_t write_high_water = 1024 * 1024;
// Three seconds. Bounds both the wait of a released connection for its last acknowledgements and
// the life of a connection whose session was refused.
constexpr Timestamp linger_ns = 3'000'000'000ULL;
// QUIC works with TLS 1.3 alone and has no use for its middlebox compatibility mode, so older
// versions and that mode are switched off.
constexpr const char* priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:"
    "+GROUP-SECP521R1";

void random_bytes(std::uint8_t* out, std::size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, n) != 0) {
    thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(fallback());
  }
}

// Bit 1 of a QUIC stream id marks a one-way stream and bit 0 tells who opened it: id 5 (binary
// 101) is two-way, id 6 (binary 110) is one-way.
bool bidi(std::int64_t id) { return (id & 0x2) == 0; }

// A server's TLS session goes once its handshake completes (release_tls): in QUIC the client has no
// TLS message to send after its Finished, so CRYPTO data then is the peer's fault.
int recv_crypto_data_while_tls(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                               const std::uint8_t* data, std::size_t len, void* user) {
  // release_tls clears this handle before it frees the session, so a null here means that the
  // helper below has no session left to feed.
  if (!ngtcp2_conn_get_tls_native_handle(conn)) return NGTCP2_ERR_CALLBACK_FAILURE;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user);
}

}  // namespace

// The steady clock does not jump when the wall clock is set, which deadlines rely on. The values
// mean nothing outside this machine's current run.
Timestamp now_ns() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string Address::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  // A family other than AF_INET is read as IPv6, so the storage must hold one of the two.
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  std::string ip = buf;
  // An IPv4 peer on a dual-stack socket shows up as a mapped IPv6 address. The seven characters of
  // its prefix are cut off, so that it prints like the AF_INET case, without brackets.
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) return ip.substr(7) + ":" + std::to_string(ntohs(in6->sin6_port));
  return "[" + ip + "]:" + std::to_string(ntohs(in6->sin6_port));
}

namespace {
// Packets are written and sent within one call, so one set per thread serves all its connections
// (an idle connection holds none).
// Trivially destructible, so it is still there for a flush during the thread's exit.
std::array<TxPacket, 16>& tx_packets() {
  thread_local std::array<TxPacket, 16> packets;
  return packets;
}
}  // namespace

// ---- SendBuffer -----------------------------------------------------------------------------

namespace {
// 1 MiB per thread at most.
constexpr std::size_t kKeptChunks = 64;

// Set once the thread's store is destroyed: a buffer that goes during the thread's exit after it
// frees its chunks itself.
thread_local bool kept_chunks_gone = false;

// Free list of chunks for one thread. Its destructor raises kept_chunks_gone before the vector
// goes, so that a later kept_chunks call does not hand out a dead list.
template <class Chunk>
struct KeptChunks {
  std::vector<std::unique_ptr<Chunk>> list;
  ~KeptChunks() { kept_chunks_gone = true; }
};

// Returns null once the thread's list is destroyed. Callers must cope: take_chunk allocates,
// give_back lets the chunk be freed, and release_spares does nothing.
template <class Chunk>
std::vector<std::unique_ptr<Chunk>>* kept_chunks() {
  if (kept_chunks_gone) return nullptr;
  thread_local KeptChunks<Chunk> kept;
  return &kept.list;
}
}  // namespace

// Prefers the chunk given back last, the one most likely still in the cache, and allocates only
// when the thread has no spare.
std::unique_ptr<SendBuffer::Chunk> SendBuffer::take_chunk() {
  auto* kept = kept_chunks<Chunk>();
  if (!kept || kept->empty()) return std::make_unique_for_overwrite<Chunk>();  // only the written prefix is read
  auto chunk = std::move(kept->back());
  kept->pop_back();
  // A recycled chunk still carries its old fill level; left as it is, append would write behind
  // stale bytes and those would be sent.
  chunk->len = 0;
  return chunk;
}

// Takes ownership in any case. A chunk that finds the list full at 64, or gone, is freed when the
// parameter leaves scope.
void SendBuffer::give_back(std::unique_ptr<Chunk> chunk) {
  auto* kept = kept_chunks<Chunk>();
  if (chunk && kept && kept->size() < kKeptChunks) kept->push_back(std::move(chunk));
}

// Swapping with an empty vector frees the list's own storage too, which clear() would keep. It
// affects only the calling thread.
void SendBuffer::release_spares() {
  if (auto* kept = kept_chunks<Chunk>()) std::vector<std::unique_ptr<Chunk>>().swap(*kept);
}

// The chunks go to the list of the thread that runs this destructor, which need not be the thread
// that took them.
SendBuffer::~SendBuffer() {
  for (auto& c : chunks_) give_back(std::move(c));
}

// Copies the bytes, topping up the last chunk before it takes another. Hence every chunk but the
// last is full, which acked_to relies on. With 10 bytes free in the last chunk, appending 25 puts
// 10 there and 15 in a new one.
void SendBuffer::append(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    if (chunks_.empty() || chunks_.back()->len == chunk_size) chunks_.push_back(take_chunk());
    Chunk& c = *chunks_.back();
    std::size_t n = std::min(len, chunk_size - c.len);
    std::memcpy(c.data.data() + c.len, data, n);
    c.len += n;
    data += n;
    len -= n;
    end_ += n;
  }
}

// Points out[] at the stored bytes from stream offset `from` on, without copying, and returns the
// number of entries used. With base_ 0 and chunks of 100 and 40 bytes, `from` 120 skips the first
// chunk and yields the last 20 bytes of the second.
std::size_t SendBuffer::unsent(std::uint64_t from, ngtcp2_vec* out, std::size_t max) const {
  std::size_t count = 0;
  std::uint64_t offset = base_;
  for (const auto& c : chunks_) {
    if (count == max) break;
    std::uint64_t chunk_end = offset + c->len;
    // A chunk that ends exactly at `from` is wholly sent and must not yield an empty entry.
    if (chunk_end > from) {
      std::size_t skip = from > offset ? static_cast<std::size_t>(from - offset) : 0;
      out[count].base = const_cast<std::uint8_t*>(c->data.data()) + skip;
      out[count].len = c->len - skip;
      ++count;
    }
    offset = chunk_end;
  }
  return count;
}

// Frees memory only on acknowledgement, because ngtcp2 keeps pointers into the chunks and sends
// lost data again from there. The offset is absolute in the stream, and acked_ never moves back.
void SendBuffer::acked_to(std::uint64_t offset) {
  acked_ = std::max(acked_, offset);
  std::size_t done = 0;
  // Whole, full chunks are released here, since base_ advances by chunk_size at a time. With a
  // chunk_size of 100, chunks of 100, 100 and 40 and acked_ at 230, two go, base_ becomes 200 and
  // the last stays.
  while (done < chunks_.size() && chunks_[done]->len == chunk_size && base_ + chunk_size <= acked_) {
    give_back(std::move(chunks_[done]));
    ++done;
    base_ += chunk_size;
  }
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(done));
  // With everything acknowledged the partly filled last chunk goes as well, so an idle stream
  // holds no buffer. base_ jumps to end_, where the next append starts a fresh chunk.
  if (!chunks_.empty() && base_ + chunks_.front()->len <= acked_ && chunks_.size() == 1 && acked_ == end_) {
    give_back(std::move(chunks_.front()));
    chunks_.clear();
    base_ = end_;
  }
}

// ---- set-up ---------------------------------------------------------------------------------

Connection::Connection(ConnectionHost& host, Options options)
    : role(options.role), host_(host), options_(std::move(options)), authenticated_(role == Role::client) {
  auto ex = host.executor();
  state_signal = std::make_shared<Signal>(ex);
  closed_signal = std::make_shared<Signal>(ex);
  accept_bi_signal = std::make_shared<Signal>(ex);
  accept_uni_signal = std::make_shared<Signal>(ex);
  datagram_signal = std::make_shared<Signal>(ex);
  credit_signal = std::make_shared<Signal>(ex);
  datagram_room_signal = std::make_shared<Signal>(ex);
}

Connection::~Connection() {
  // The QUIC connection goes first because it still holds a pointer to the TLS session. tls_ is
  // already null on a server that has called release_tls.
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// Once a server's handshake completes, its keys are installed and key updates derive from them
// alone: the TLS session (~10 KiB with what the handshake left in it) is not used again. Called
// after a packet is read, not from the callback: the session is still on the stack then.
void Connection::release_tls() {
  // on_packet calls this for each packet after a server's handshake, so repeated calls must do
  // nothing.
  if (!tls_) return;
  // The handle is cleared before the session is freed; recv_crypto_data_while_tls tests it and
  // would otherwise see a dangling pointer.
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(tls_);
  tls_ = nullptr;
}

// The crypto helper knows only the TLS session. It gets from there to conn_ref_, and through this
// function to the conn_ of the moment.
ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

// GnuTLS calls this during a client's handshake, and a non-zero result aborts it. With pins set,
// the SHA-256 of the peer's first certificate, taken over the whole certificate and not just its
// key, must equal one of them; a missing certificate or a failed hash aborts too.
int Connection::verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<Connection*>(ref->user_data);
  if (self->options_.pins.empty()) return 0;
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return -1;
  Digest digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, certs[0].data, certs[0].size, digest.data()) != 0) return -1;
  for (const auto& pin : self->options_.pins) {
    if (pin == digest) return 0;
  }
  return -1;
}

// Both roles share most of the table. The ngtcp2_crypto_ entries do the cryptography, while the
// cb_ entries find the Connection through the user pointer given to ngtcp2_conn_client_new or
// ngtcp2_conn_server_new.
ngtcp2_callbacks Connection::callbacks() const {
  ngtcp2_callbacks cb{};
  if (role == Role::client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    // Lets a server start HTTP/3 as soon as it can encrypt application data; a client starts in
    // cb_handshake_completed.
    cb.recv_tx_key = cb_recv_tx_key;
  }
  cb.recv_crypto_data = recv_crypto_data_while_tls;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stop_sending;
  cb.extend_max_local_streams_bidi = cb_extend_streams_bidi;
  cb.extend_max_local_streams_uni = cb_extend_streams_uni;
  cb.extend_max_remote_streams_bidi = cb_extend_remote_bidi;
  cb.extend_max_remote_streams_uni = cb_extend_remote_uni;
  cb.extend_max_stream_data = cb_extend_stream_data;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_datagram = cb_recv_datagram;
  cb.path_validation = cb_path_validation;
  return cb;
}

// Fills what both roles announce and enforce. Configured times are in milliseconds and ngtcp2
// counts nanoseconds, so 10'000 becomes 10'000'000'000.
void Connection::settings_and_params(ngtcp2_settings& s, ngtcp2_transport_params& p, Timestamp now) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Upper ends for ngtcp2's own window tuning: a connection that is read quickly may grow from 16
  // to 64 MiB, and a stream from 1 to 16 MiB.
  s.max_window = 64 * 1024 * 1024;
  s.max_stream_window = 16 * 1024 * 1024;
  s.handshake_timeout = static_cast<ngtcp2_duration>(options_.transport.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = stream_window;
  p.initial_max_stream_data_bidi_remote = stream_window;
  p.initial_max_stream_data_uni = stream_window;
  p.initial_max_data = connection_window;
  // Streams the peer may open at first, for each direction type. cb_stream_close grants one more
  // for each that closes, so these act as limits on open streams.
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 100;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(options_.transport.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 7;
  // A value above zero is what tells the peer that datagrams are accepted at all.
  p.max_datagram_frame_size = 65535;
}

// Needs conn_ to exist, as its last step hands the session to it. After a failure part-way the
// destructor frees what was made.
bool Connection::setup_tls() {
  unsigned flags = role == Role::server ? GNUTLS_SERVER : GNUTLS_CLIENT;
  // QUIC has no EndOfEarlyData message, so GnuTLS must neither send nor expect one.
  if (gnutls_init(&tls_, flags | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
  // Parsed once: reading the priority text cost every handshake about 2 % of the server's time.
  static const gnutls_priority_t parsed = [] {
    gnutls_priority_t p = nullptr;
    return gnutls_priority_init(&p, priority, nullptr) == 0 ? p : nullptr;
  }();
  // The parsed priorities are shared by all sessions and never freed. A failed parse is remembered
  // as null, so later sessions fail here as well.
  if (!parsed || gnutls_priority_set(tls_, parsed) != 0) return false;
  int rv = role == Role::server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                                : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return false;
  // GnuTLS keeps the address of this member and the member keeps `this`, so a Connection must not
  // move in memory while its TLS session lives.
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, options_.credentials) != 0) return false;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  // A server refuses a client that does not offer "h3". The client only makes the offer.
  if (gnutls_alpn_set_protocols(tls_, &alpn, 1, role == Role::server ? GNUTLS_ALPN_MANDATORY : 0) != 0) return false;
  if (role == Role::client) {
    gnutls_session_set_verify_function(tls_, verify_peer);
    const std::string& name = options_.server_name;
    in6_addr a6;
    in_addr a4;
    // The server name extension carries host names only, so a literal IPv4 or IPv6 address is not
    // sent.
    if (!name.empty() && inet_pton(AF_INET, name.c_str(), &a4) != 1 && inet_pton(AF_INET6, name.c_str(), &a6) != 1) {
      gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, name.data(), name.size());
    }
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return true;
}

// Builds the server side from a client's first packet header. The object must already be owned by
// a shared_ptr, because the connection ids are registered through shared_from_this(). A false
// result leaves no id registered.
bool Connection::init_server(const ngtcp2_pkt_hd& hd, const Address& local, const Address& from, Timestamp now) {
  now = mono(now);
  remote = from;
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  settings_and_params(s, p, now);
  // The client compares this with the id it first sent to and drops the handshake when they
  // differ.
  p.original_dcid = hd.dcid;
  std::uint8_t raw[cid_len];
  random_bytes(raw, cid_len);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, raw, cid_len);
  // The token is computed from the host's secret and the connection id, so it can be worked out
  // again later without the state of this connection.
  p.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, host_.reset_secret().data(),
                                               host_.reset_secret().size(), &scid);
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len},
                   {const_cast<sockaddr*>(from.sa()), from.len},
                   nullptr};
  auto cb = callbacks();
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, quic_memory(), this) !=
      0) {
    // The other methods take a null conn_ to mean that there is no connection to work on.
    conn_ = nullptr;
    return false;
  }
  if (!setup_tls()) return false;
  if (options_.transport.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(options_.transport.keep_alive.count()) *
                                                  NGTCP2_MILLISECONDS);
  }
  // The ids are registered last, after every step that can fail. scids keeps the same ids as byte
  // strings, which cb_remove_cid later matches.
  scids.emplace_back(reinterpret_cast<const char*>(raw), cid_len);
  host_.add_cid(scid, shared_from_this());
  // The client addresses its packets to the id it made up until it learns ours, so both must lead
  // here.
  host_.add_cid(hd.dcid, shared_from_this());
  scids.emplace_back(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  return true;
}

// Prepares the client and sends nothing: the first packet leaves with the next flush. The session
// counts as establishing from here, though the CONNECT request waits for the server's SETTINGS
// (on_control_bytes).
bool Connection::init_client(const Address& to, std::string auth, std::string req_path, Timestamp now) {
  now = mono(now);
  remote = to;
  authority = std::move(auth);
  path = std::move(req_path);
  session_state = SessionState::establishing;
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  settings_and_params(s, p, now);
  std::uint8_t raw[cid_len];
  ngtcp2_cid scid, dcid;
  random_bytes(raw, cid_len);
  ngtcp2_cid_init(&scid, raw, cid_len);
  scids.emplace_back(reinterpret_cast<const char*>(raw), cid_len);
  random_bytes(raw, cid_len);
  ngtcp2_cid_init(&dcid, raw, cid_len);
  // This local hides the member `path`, the request path, which was set above for send_request.
  ngtcp2_path path{{const_cast<sockaddr*>(host_.local_address().sa()), host_.local_address().len},
                   {const_cast<sockaddr*>(to.sa()), to.len},
                   nullptr};
  auto cb = callbacks();
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, quic_memory(),
                             this) != 0) {
    conn_ = nullptr;
    return false;
  }
  if (!setup_tls()) return false;
  if (options_.transport.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(options_.transport.keep_alive.count()) *
                                                  NGTCP2_MILLISECONDS);
  }
  host_.add_cid(scid, shared_from_this());
  return true;
}

// ---- packets in and out ---------------------------------------------------------------------

void Connection::on_packet(const Address& local, const Address& from, const std::uint8_t* data, std::size_t len,
                           Timestamp now) {
  // ngtcp2_conn_read_pkt runs the cb_ functions before it returns, so state, queues and flags may
  // have changed afterwards. Replies and acknowledgements stay queued until flush, which is not
  // called on the normal way out.
  now = mono(now);
  if (conn_closed || !conn_) return;
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len},
                   {const_cast<sockaddr*>(from.sa()), from.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  // Remembered so that the deadline below starts with the packet that completes the handshake, and
  // only once.
  const bool handshake_was_done = handshake_done;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now);
  // The peer's time to authenticate starts once it can: a burst of handshakes queued on this
  // core would otherwise spend it (the handshake has a deadline of its own).
  if (handshake_done && !handshake_was_done && role == Role::server && !authenticated_) {
    // Zero means no limit. Otherwise milliseconds become nanoseconds: 5'000 sets the deadline
    // 5'000'000'000 after this packet.
    if (const auto timeout = options_.limits.authentication_timeout; timeout.count() > 0) {
      authentication_deadline_ = now + static_cast<Timestamp>(timeout.count()) * 1'000'000ULL;
    }
  }
  if (handshake_done && role == Role::server) release_tls();
  if (rv != 0) {
    // The peer has closed, and QUIC forbids answering from the draining state, so only the local
    // side is wound up.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      end_connection(make_error(ErrorKind::connection_lost,
                                "connection closed by peer with code " + std::to_string(ccerr.error_code) +
                                    (reason.empty() ? "" : ": " + reason)));
      return;
    }
    // Here the stack asks for the connection to be dropped silently; no close packet is written.
    if (rv == NGTCP2_ERR_DROP_CONN) {
      end_connection(make_error(ErrorKind::connection_lost, "connection dropped"));
      return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // A callback that failed after fail_h3 comes back merely as a general callback failure, so the
    // recorded HTTP/3 code must be looked at before rv is translated.
    if (pending_close_code_ != 0) {
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, pending_close_code_, reinterpret_cast<const uint8_t*>(close_reason_.data()), close_reason_.size());
      std::string why = "HTTP/3 error " + std::to_string(pending_close_code_) + ": " + close_reason_;
      send_close_packet(ccerr, now);
      end_connection(make_error(ErrorKind::connection_lost, why));
      return;
    }
    // TLS alerts travel in the transport error range that starts at 0x100: alert 120, no common
    // application protocol, becomes 0x178.
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CRYPTO_ERROR | ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    bool was_handshake = !handshake_done;
    send_close_packet(ccerr, now);
    end_connection(make_error(was_handshake ? ErrorKind::handshake_failed : ErrorKind::connection_lost,
                              std::string("QUIC: ") + ngtcp2_strerror(rv)));
    return;
  }
  // charge_unauthenticated raises this flag inside a callback, where the stack must not be asked
  // to write. The refusal, which does write, therefore waits until the packet has been read.
  if (over_budget_) {
    refuse_unauthenticated("sent more than " + std::to_string(options_.limits.unauthenticated_bytes) +
                               " bytes before authenticating",
                           now);
    return;
  }
  // This packet may have brought the last acknowledgement that a released connection was waiting
  // for.
  if (released_ && all_acked()) {
    close_connection(wire::h3_no_error, "", make_error(ErrorKind::locally_closed, "released"), now);
  }
}

// Checks this class's own deadlines before the stack's timers, because each of them ends the
// connection or session and leaves nothing for the timers to do.
void Connection::on_expiry(Timestamp now) {
  now = mono(now);
  if (conn_closed || !conn_) return;
  if (released_ && linger_deadline_ != 0 && now >= linger_deadline_) {
    close_connection(wire::h3_no_error, "", make_error(ErrorKind::locally_closed, "released"), now);
    return;
  }
  // Set by refuse_unauthenticated once the session is closed; it ends the connection even if the
  // peer or the application still holds on to it.
  if (hard_close_deadline_ != 0 && now >= hard_close_deadline_) {
    close_connection(wire::h3_no_error, "", make_error(ErrorKind::locally_closed, "session refused"), now);
    return;
  }
  if (!authenticated_ && authentication_deadline_ != 0 && authentication_held_since_ == 0 &&
      now >= authentication_deadline_) {
    refuse_unauthenticated("not authenticated in time", now);
    return;
  }
  // This only updates the stack's timers and loss state. The flush at the end writes the probes
  // and retransmissions that follow from it.
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      end_connection(make_error(ErrorKind::timed_out, "idle timeout"));
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      end_connection(make_error(ErrorKind::timed_out, "handshake timeout"));
    } else {
      end_connection(make_error(ErrorKind::connection_lost, std::string("QUIC: ") + ngtcp2_strerror(rv)));
    }
    return;
  }
  flush(now);
}

// Earliest time at which on_expiry has something to do, or UINT64_MAX for none. The conditions
// must match those in on_expiry: a deadline left out here would wait for some unrelated timer.
// With the stack at 900 and the linger deadline at 700, the result is 700.
Timestamp Connection::expiry() const {
  if (conn_closed || !conn_) return UINT64_MAX;
  Timestamp t = ngtcp2_conn_get_expiry(conn_);
  if (released_ && linger_deadline_ != 0) t = std::min(t, linger_deadline_);
  if (!authenticated_ && authentication_deadline_ != 0 && authentication_held_since_ == 0) {
    t = std::min(t, authentication_deadline_);
  }
  if (hard_close_deadline_ != 0) t = std::min(t, hard_close_deadline_);
  return t;
}

// Writes as much as the congestion and flow-control windows allow: queued datagrams first, then
// streams in turn, then whatever the stack itself has to say. Finished packets gather in the
// thread's slots and go to the host in batches. A fatal write error ends the connection from here.
void Connection::flush(Timestamp now) {
  now = mono(now);
  if (conn_closed || !conn_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto& tx = tx_packets();
  const std::size_t max_udp = std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1500);
  std::size_t batch = 0;
  Address batch_from, batch_to;  // the path of the packets of the batch: one per batch
  auto send_batch = [&] {
    if (batch > 0) host_.send_packets(batch_from, batch_to, tx.data(), batch);
    batch = 0;
  };
  // Takes the packet just written to the free slot. Each goes on the path the stack wrote it
  // for: after the peer's address changes, probes and then everything else leave for the new one.
  auto add_packet = [&](std::size_t len) {
    tx[batch].len = len;
    // The new packet belongs to another path, so the older ones leave first under their own
    // addresses. With three packets waiting, the new one sits in slot 3; slots 0 to 2 are sent, it
    // is copied to slot 0 and the batch counts one.
    if (batch > 0 && !(batch_to.same(ps.path.remote) && batch_from.same(ps.path.local))) {
      host_.send_packets(batch_from, batch_to, tx.data(), batch);
      std::memcpy(tx[0].data.data(), tx[batch].data.data(), len);
      tx[0].len = len;
      batch = 0;
    }
    if (batch == 0) {
      batch_from.assign(ps.path.local);
      batch_to.assign(ps.path.remote);
    }
    ++batch;
    // Sending as soon as the slots are full keeps tx[batch] a valid place for the next write.
    if (batch == tx.size()) send_batch();
  };
  // Finds a stream that still has bytes to hand to the stack or a FIN to send; a FIN counts even
  // with no bytes left. Streams that are closed or stopped by the peer give null.
  auto pending = [this](std::int64_t id) -> Stream* {
    auto it = streams_.find(id);
    if (it == streams_.end()) return nullptr;
    Stream& s = *it->second;
    if (s.quic_closed || s.peer_stopped) return nullptr;
    if (s.tx_sent < s.tx.end() || (s.fin_pending && !s.fin_sent)) return &s;
    return nullptr;
  };
  // Queued datagrams first, several to a packet where they fit. One that no longer fits the
  // path's current limit (should a path change lower it) is dropped like a lost datagram: the
  // stack would neither send nor refuse it, and it would hold up every datagram behind it.
  const std::size_t dgram_room = dgram_out_count_ > 0 ? max_datagram_size() : 0;
  while (dgram_out_count_ > 0) {
    auto& d = (*dgram_out_)[dgram_out_head_];
    // An emptied ring starts again at its first slot: a connection that keeps up reuses the same
    // few slots, their buffers warm and allocated once, instead of growing every slot in turn.
    // The stack has copied a datagram into its packet once it took it, so a shared payload is let
    // go of then.
    auto pop = [this, &d] {
      d.shared.reset();
      dgram_out_head_ = (dgram_out_head_ + 1) % ring_slots;
      if (--dgram_out_count_ == 0) dgram_out_head_ = 0;
    };
    const auto payload = d.bytes();
    if (payload.size() > dgram_room) {
      pop();
      continue;
    }
    // The prefix names the session and goes before each payload as a separate piece, so the
    // payload itself is not copied to make room for it.
    ngtcp2_vec v[2] = {{dgram_prefix_.data(), dgram_prefix_len_},
                       {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    int accepted = 0;
    TxPacket& slot = tx[batch];
    // With the MORE flag the stack may leave the packet open and return NGTCP2_ERR_WRITE_MORE. The
    // next call must then use the same buffer, which holds because batch moves only in add_packet.
    // A packet still open after this loop is continued by the stream loop below.
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, slot.data.data(), max_udp, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, v, 2, now);
    if (n == NGTCP2_ERR_WRITE_MORE) {
      pop();
      continue;
    }
    if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
      pop();  // no longer fits the path: dropped like a lost datagram
      continue;
    }
    if (n < 0) {
      // send_close_packet writes into slot 0 of the same array and would overwrite a packet still
      // waiting there.
      send_batch();
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      send_close_packet(ccerr, now);
      end_connection(make_error(ErrorKind::connection_lost, std::string("QUIC: ") + ngtcp2_strerror(static_cast<int>(n))));
      return;
    }
    // A packet can be finished without taking this datagram. It then stays at the head and is
    // tried again in the next packet.
    if (accepted) pop();
    if (n == 0) break;  // congestion window full: the rest waits for acknowledgements
    add_packet(static_cast<std::size_t>(n));
  }
  // Wakes waiting senders once per request, and only when the queue has fallen to half, so they
  // can queue several datagrams instead of waking for each slot.
  if (dgram_room_wanted_ && datagram_room()) {
    dgram_room_wanted_ = false;
    datagram_room_signal->notify();
  }
  // One mark per position in send_order_ for streams that can give nothing more in this flush. The
  // member is reused to avoid an allocation per call.
  std::vector<char>& skip = skip_;
  skip.assign(send_order_.size(), 0);
  // Gives the streams turns, one packet each: after a packet finished with data from position 0,
  // the search starts at position 1. While a packet is still open the cursor stays, so the same
  // stream goes on filling it.
  std::size_t cursor = 0;
  for (;;) {
    Stream* s = nullptr;
    std::size_t pick = 0;
    for (std::size_t n = 0; n < send_order_.size(); ++n) {
      std::size_t i = (cursor + n) % send_order_.size();
      if (skip[i]) continue;
      s = pending(send_order_[i]);
      if (s) {
        pick = i;
        break;
      }
      skip[i] = 1;
    }
    // With -1 the call carries no stream data. The stack uses it for acknowledgements, handshake
    // data and retransmissions, and to finish a packet left open.
    std::int64_t sid = s ? s->id : -1;
    ngtcp2_vec vec[16];
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      vcnt = s->tx.unsent(s->tx_sent, vec, 16);
      // The FIN may go along only if the gathered pieces reach the end of the buffer. With 20
      // chunks unsent, vec holds 16, so this call goes without it.
      if (s->fin_pending) {
        std::uint64_t total = 0;
        for (std::size_t k = 0; k < vcnt; ++k) total += vec[k].len;
        if (s->tx_sent + total == s->tx.end()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    TxPacket& slot = tx[batch];
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, slot.data.data(), max_udp, &ndatalen, flags,
                                                    sid, vcnt ? vec : nullptr, vcnt, now);
    if (nwrite < 0) {
      // write_closed means that this side reset the stream itself, in which case the refusal is
      // expected and says nothing about the peer.
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && s && !s->write_closed) {
        // The peer sent STOP_SENDING and the stack has reset the stream.
        s->peer_stopped = true;
        if (s->tx_signal) s->tx_signal->notify();
      }
      // These concern one stream only, so it is skipped and the others go on. For a blocked
      // stream, cb_extend_stream_data queues it again when the peer grants more.
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        skip[pick] = 1;
        continue;
      }
      // Not a failure: the data is in the packet and there is room for more. Progress is recorded
      // and the loop goes round with the same slot.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        if (s && ndatalen >= 0) {
          s->tx_sent += static_cast<std::uint64_t>(ndatalen);
          // The stack sends the FIN only with the last byte. If 3000 bytes were offered with a FIN
          // and 1200 taken, tx_sent is short of the end and the FIN remains to be sent.
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx.end()) s->fin_sent = true;
        }
        if (s && !pending(sid)) skip[pick] = 1;
        continue;
      }
      send_batch();
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(nwrite), nullptr, 0);
      send_close_packet(ccerr, now);
      end_connection(make_error(ErrorKind::connection_lost, std::string("QUIC: ") + ngtcp2_strerror(static_cast<int>(nwrite))));
      return;
    }
    if (s && ndatalen >= 0) {
      s->tx_sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx.end()) s->fin_sent = true;
      cursor = pick + 1;
    }
    // Zero means that nothing is left to write or that the congestion window is full. Either way a
    // later packet or timer has to start the next flush.
    if (nwrite == 0) break;
    add_packet(static_cast<std::size_t>(nwrite));
  }
  send_batch();
  // Keep only streams that still have something queued.
  std::erase_if(send_order_, [&](std::int64_t id) { return pending(id) == nullptr; });
  // Methods that queue data append ids without looking for earlier ones. Sorting brings duplicates
  // together for unique: 4, 0, 4 becomes 0, 4.
  std::sort(send_order_.begin(), send_order_.end());
  send_order_.erase(std::unique(send_order_.begin(), send_order_.end()), send_order_.end());
}

// Writes at most one close packet. Once it is written the stack is in its closing period, so a
// second call returns at once, as it does after a close by the peer.
void Connection::send_close_packet(const ngtcp2_connection_close_error& ccerr, Timestamp now) {
  now = mono(now);
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto& tx = tx_packets();
  TxPacket& slot = tx[0];
  // 1200 bytes is the packet size that every QUIC path has to carry, so the close does not depend
  // on what has been learned about the path.
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, slot.data.data(), 1200, &ccerr, now);
  if (n > 0) {
    slot.len = static_cast<std::size_t>(n);
    Address from, to;
    from.assign(ps.path.local);
    to.assign(ps.path.remote);
    host_.send_packets(from, to, tx.data(), 1);
  }
}

// The code and reason go to the peer, while `why` is what local callers get from terminal().
// Queued stream data is not flushed first; a caller that needs it out must do so before.
void Connection::close_connection(std::uint64_t h3_code, std::string_view reason, Error why, Timestamp now) {
  if (conn_closed) return;
  if (conn_) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, h3_code,
                                                        reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    if (!handshake_done) {
      // Before the handshake an application close is not allowed on the wire.
      ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_APPLICATION_ERROR, nullptr, 0);
    }
    send_close_packet(ccerr, now);
  }
  end_connection(std::move(why));
}

void Connection::shutdown(Timestamp now) {
  if (conn_closed) return;
  if (role == Role::server && control_out_ >= 0) {
    if (Stream* s = stream(control_out_)) {
      // GOAWAY names the first request that will not be served. Client request ids go up in fours,
      // so after request 8 it says 12, and 0 if there was none.
      queue_send(*s, wire::encode_goaway_frame(last_request_id_ >= 0 ? static_cast<std::uint64_t>(last_request_id_) + 4 : 0));
      // The GOAWAY has to leave now, since nothing queued on a stream is sent after the close.
      flush(now);
    }
  }
  close_connection(wire::h3_no_error, "", make_error(ErrorKind::endpoint_closed, "endpoint closed"), now);
}

bool Connection::all_acked() const {
  // Compares with the end of the queued data, so bytes that were never sent hold the result back
  // too. Streams closed or reset have nothing left to wait for.
  for (const auto& [id, s] : streams_) {
    if (!s->quic_closed && !s->write_closed && s->tx.acked() < s->tx.end()) return false;
  }
  // After our close capsule the peer closes the connection itself; closing it from here, even
  // once the capsule is acknowledged, can overtake the capsule inside a browser, which then
  // reports a lost connection. The linger deadline bounds the wait.
  return !close_sent_;
}

// The application has let go of the connection. It closes at once if nothing is outstanding;
// otherwise on_packet ends it when the last data is acknowledged, or on_expiry when the linger
// time runs out.
void Connection::release(Timestamp now) {
  now = mono(now);
  released_ = true;
  if (conn_closed) return;
  if (!handshake_done || all_acked()) {
    close_connection(wire::h3_no_error, "", make_error(ErrorKind::locally_closed, "released"), now);
    return;
  }
  linger_deadline_ = now + linger_ns;
  flush(now);
}

// ---- ending ---------------------------------------------------------------------------------

void Connection::end_session(Error why) {
  // The first reason wins. Later calls, such as the one from end_connection, leave it and the
  // streams as they are.
  if (session_end) return;
  session_end = std::move(why);
  session_state = SessionState::closed;
  // Ids are collected first and looked up again below, so that streams_ is not being walked while
  // the loop calls into the stack.
  std::vector<std::int64_t> wt_ids;
  for (auto& [id, s] : streams_) {
    if (is_wt(*s)) wt_ids.push_back(id);
  }
  for (std::int64_t id : wt_ids) {
    Stream* s = stream(id);
    if (!s) continue;
    if (s->rx_signal) s->rx_signal->close();
    if (s->tx_signal) s->tx_signal->close();
    // Marking both halves closed makes later writes and reads fail, and tells cb_stream_close not
    // to take the closing code for a stop by the peer.
    s->write_closed = true;
    s->read_closed = true;
    if (conn_ && !s->quic_closed) ngtcp2_conn_shutdown_stream(conn_, id, wire::wt_session_gone);
  }
  // Ends the session stream with a FIN, unless close_session has already queued one after its
  // capsule. It is only queued here; the next flush sends it.
  if (Stream* c = stream(connect_id_); c && !c->fin_pending && !c->write_closed) {
    c->fin_pending = true;
    send_order_.push_back(c->id);
  }
  // session_end is already set at this point, so a waiter that resumes finds the reason through
  // terminal().
  for (auto* sig : {&state_signal, &closed_signal, &accept_bi_signal, &accept_uni_signal, &datagram_signal,
                    &credit_signal, &datagram_room_signal}) {
    (*sig)->close();
  }
}

// conn_closed is set before anything else, so calls that come back here return early. The error is
// copied there and then moved on to the session.
void Connection::end_connection(Error why) {
  if (conn_closed) return;
  conn_closed = why;
  end_session(std::move(why));
  // end_session dealt with the WebTransport streams; this covers the signals of whatever else is
  // in streams_.
  for (auto& [id, s] : streams_) {
    if (s->rx_signal) s->rx_signal->close();
    if (s->tx_signal) s->tx_signal->close();
  }
  // Comes last, so that nothing in this method depends on the host still keeping the connection.
  host_.forget(*this);
}

// Only records the code, because it is used from inside callbacks. A callback that then fails
// makes ngtcp2_conn_read_pkt return an error, and on_packet sends the close with this code. The
// first one recorded is kept.
void Connection::fail_h3(std::uint64_t code, std::string_view reason) {
  if (pending_close_code_ == 0) {
    pending_close_code_ = code;
    close_reason_ = reason;
  }
}

// The session's reason comes first because it is the more precise one: a close code from the peer
// is still reported after the connection itself has gone.
std::optional<Error> Connection::terminal() const {
  if (session_end) return session_end;
  if (conn_closed) return conn_closed;
  return std::nullopt;
}

// ---- ngtcp2 callbacks -----------------------------------------------------------------------

int Connection::cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                    size_t len, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  // A non-zero result makes the stack abandon the packet. The details travel beside it in
  // pending_close_code_.
  if (self->on_stream_data(id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// offset + len is the new end of the acknowledged data: offset 4096 with 1024 bytes gives 5120.
// The signal lets a writer held back by write_would_block look again.
int Connection::cb_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (Stream* s = self->stream(id)) {
    s->tx.acked_to(offset + len);
    if (s->tx_signal) s->tx_signal->notify();
  }
  return 0;
}

// A stream opened by the peer has no known purpose yet; its first bytes decide that in
// on_uni_first or on_bidi_first.
int Connection::cb_stream_open(ngtcp2_conn*, int64_t id, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (!self->stream(id)) self->new_stream(id, bidi(id) ? StreamKind::pending_bidi : StreamKind::pending_uni);
  return 0;
}

int Connection::cb_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  // Returns the peer's slot even for a stream already forgotten. Without this the peer could open
  // just its first 100 streams of a kind.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (bidi(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  Stream* s = self->stream(id);
  if (!s) return 0;
  s->quic_closed = true;
  // The code counts as a stop by the peer only if our sending was cut short: not after our own
  // reset, and not once all data and the FIN were sent and the data acknowledged.
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->write_closed && !s->stop_code &&
      !(s->fin_sent && s->tx.acked() >= s->tx.end())) {
    s->stop_code = code;
  }
  if (s->rx_signal) s->rx_signal->notify();
  if (s->tx_signal) s->tx_signal->notify();
  // HTTP/3 treats the loss of a control stream as an error of the whole connection.
  if (s->kind == StreamKind::control_in || s->kind == StreamKind::control_out) {
    self->fail_h3(wire::h3_closed_critical_stream, "control stream closed");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // The session lives on its CONNECT stream and ends with it. After a session has ended or been
  // refused, the closing stream is expected.
  if (id == self->connect_id_ && !self->session_end && self->session_state != SessionState::refused) {
    self->end_session(make_error(ErrorKind::connection_lost, "session stream closed"));
  }
  // May destroy the stream, so it has to be the last use of s.
  self->maybe_forget_stream(*s);
  return 0;
}

// Stores the code for read(), which returns the buffered bytes before it reports the reset. On the
// session stream a reset also ends the session, as a failed handshake if the client was still
// waiting for its answer.
int Connection::cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  Stream* s = self->stream(id);
  if (!s) return 0;
  s->reset_code = code;
  if (s->rx_signal) s->rx_signal->notify();
  if (id == self->connect_id_) {
    if (self->role == Role::client && self->session_state == SessionState::establishing) {
      self->end_session(make_error(ErrorKind::handshake_failed, "request stream reset with code " + std::to_string(code)));
    } else {
      self->end_session(make_error(ErrorKind::connection_lost, "session stream reset"));
    }
  }
  return 0;
}

// Called when this side stops reading; the peer's STOP_SENDING shows up as a refused write and,
// with its code, when the stream closes.
int Connection::cb_stop_sending(ngtcp2_conn*, int64_t, uint64_t, void*, void*) { return 0; }

// Both stream types share one signal, so an opener woken by it must call open_stream again and may
// still find its own type blocked.
int Connection::cb_extend_streams_bidi(ngtcp2_conn*, uint64_t, void* user) {
  static_cast<Connection*>(user)->credit_signal->notify();
  return 0;
}
int Connection::cb_extend_streams_uni(ngtcp2_conn*, uint64_t, void* user) {
  static_cast<Connection*>(user)->credit_signal->notify();
  return 0;
}
int Connection::cb_extend_remote_bidi(ngtcp2_conn*, uint64_t, void*) { return 0; }
int Connection::cb_extend_remote_uni(ngtcp2_conn*, uint64_t, void*) { return 0; }

// The peer raised this stream's limit. It is queued again without asking whether it has data;
// flush drops it from the order if it has none.
int Connection::cb_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (Stream* s = self->stream(id)) {
    s->blocked = false;
    self->send_order_.push_back(id);
  }
  return 0;
}

void Connection::cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int Connection::cb_path_validation(ngtcp2_conn* conn, uint32_t, const ngtcp2_path* path,
                                   ngtcp2_path_validation_result res, void* user) {
  // The peer's address is what it has proven: a failed probe leaves the old path in use, and
  // a validated path that is not the one in use (the old one, checked again) changes nothing.
  if (res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) return 0;
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn);
  Address validated;
  validated.assign(path->remote);
  if (validated.same(current->remote)) static_cast<Connection*>(user)->remote = validated;
  return 0;
}

// The stack asks for another id to give to the peer. It must be known to the host before use, or
// packets addressed to it would not find this connection. raw is large enough because QUIC ids
// have at most NGTCP2_MAX_CIDLEN bytes.
int Connection::cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  std::uint8_t raw[NGTCP2_MAX_CIDLEN];
  random_bytes(raw, len);
  ngtcp2_cid_init(cid, raw, len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, self->host_.reset_secret().data(),
                                                   self->host_.reset_secret().size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->scids.emplace_back(reinterpret_cast<const char*>(raw), len);
  self->host_.add_cid(*cid, self->shared_from_this());
  return 0;
}

// Undoes both registrations made in cb_new_cid or at set-up, so scids and the host keep the same
// set.
int Connection::cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<Connection*>(user);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  std::erase(self->scids, key);
  self->host_.remove_cid(*cid);
  return 0;
}

// The server's SETTINGS leave with its handshake flight (0.5-RTT data): the client then sends its
// request with its Finished instead of waiting a round trip for them.
int Connection::cb_recv_tx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
  auto* self = static_cast<Connection*>(user);
  // control_out_ also serves as the mark that HTTP/3 has started; the same test in
  // cb_handshake_completed prevents a second control stream.
  if (level == NGTCP2_CRYPTO_LEVEL_APPLICATION && self->control_out_ < 0) self->start_h3();
  return 0;
}

int Connection::cb_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<Connection*>(user);
  self->handshake_done = true;
  if (self->control_out_ < 0) self->start_h3();
  self->state_signal->notify();
  return 0;
}

// A datagram starts with the session's stream id divided by four, then the payload. One that is
// malformed, early, for another session or over budget is dropped with a zero result, since a lost
// datagram must not end the connection.
int Connection::cb_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  auto q = wire::read_varint(wire::Bytes(data, len));
  if (!q) return 0;
  if (self->session_state != SessionState::established || self->session_end) return 0;
  // Session stream 8 is written as 2, and 2 * 4 gives 8 again.
  if (q->value * 4 != static_cast<std::uint64_t>(self->connect_id_)) return 0;
  if (!self->charge_unauthenticated(len)) return 0;
  auto& ring = self->dgram_ring_;
  // The slots are made on the first datagram, so a session without any pays nothing. At least one
  // is needed, as the positions below are taken modulo the size.
  if (ring.empty()) ring.resize(std::max<std::size_t>(self->options_.transport.datagram_receive_slots, 1));
  std::size_t slot;
  if (self->dgram_count_ == ring.size()) {
    // The reader lags: the oldest datagram makes room.
    slot = self->dgram_head_;
    // With 4 slots, all in use and the head at 1, slot 1 is overwritten and the head moves to 2.
    // The count stays at 4.
    self->dgram_head_ = (self->dgram_head_ + 1) % ring.size();
  } else {
    // First free slot after the queued ones, wrapping round: head 3 and count 2 in a ring of 4
    // give slot 1.
    slot = (self->dgram_head_ + self->dgram_count_) % ring.size();
    ++self->dgram_count_;
  }
  // Assigning into the old vector reuses its memory. The prefix is left out.
  ring[slot].assign(data + q->size, data + len);
  self->datagram_signal->notify();
  return 0;
}

// ---- HTTP/3 ---------------------------------------------------------------------------------

Stream* Connection::stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// The stream sits behind its own pointer, so the returned reference stays good as streams_ grows
// and ends only when the stream is erased.
Stream& Connection::new_stream(std::int64_t id, StreamKind kind) {
  auto s = std::make_unique<Stream>();
  s->id = id;
  s->kind = kind;
  Stream& ref = *s;
  streams_[id] = std::move(s);
  return ref;
}

// Queues without sending; a flush has to follow for the bytes to leave.
void Connection::queue_send(Stream& s, std::string_view bytes) {
  s.tx.append(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  send_order_.push_back(s.id);
}

// Gives receive credit back for the stream and the connection together. Every received byte has to
// pass through here once: missed bytes stall the peer in time, and bytes counted twice widen its
// window.
void Connection::consume(std::int64_t id, std::size_t n) {
  if (!conn_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

// A stream goes only after QUIC has closed it and the application has released both halves. The
// session and control streams stay, as their ids are still looked up. The reference must not be
// used after this call.
void Connection::maybe_forget_stream(Stream& s) {
  if (!s.quic_closed || s.user_send || s.user_recv) return;
  if (s.id == connect_id_ || s.id == control_out_) return;
  streams_.erase(s.id);
}

// Streams that arrived before the session was established join it, or are refused when they
// name another session.
void Connection::deliver_buffered() {
  for (std::int64_t id : buffered_early_) {
    Stream* b = stream(id);
    if (!b) continue;
    if (b->session_id != static_cast<std::uint64_t>(connect_id_)) {
      // Nobody will be handed this stream, so the marks that stand for the application's hold are
      // cleared; otherwise it would stay in streams_ for good.
      b->user_send = b->user_recv = false;
      b->read_closed = b->write_closed = true;
      if (!b->quic_closed) ngtcp2_conn_shutdown_stream(conn_, id, wire::wt_session_gone);
      continue;
    }
    (b->kind == StreamKind::wt_bidi ? incoming_bidi_ : incoming_uni_).push_back(id);
  }
  buffered_early_.clear();
  accept_bi_signal->notify();
  accept_uni_signal->notify();
}

// Opens our control stream and queues its type, followed by SETTINGS, which must be the first
// frame on it. Called once, by a server when its sending keys are ready and by a client after the
// handshake.
void Connection::start_h3() {
  std::int64_t id = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) {
    fail_h3(wire::h3_stream_creation_error, "cannot open control stream");
    return;
  }
  control_out_ = id;
  Stream& s = new_stream(id, StreamKind::control_out);
  std::string bytes;
  wire::append_varint(bytes, wire::stream_control);
  // Zero QPACK capacity rules out the dynamic table, so header blocks can be decoded without
  // waiting for other streams. Datagrams are announced under two ids, for peers that know only one
  // of them.
  wire::SettingsList settings = {
      {wire::setting_qpack_max_table_capacity, 0},
      {wire::setting_qpack_blocked_streams, 0},
      {wire::setting_h3_datagram, 1},
      {wire::setting_h3_datagram_draft, 1},
      {wire::setting_enable_webtransport, 1},
  };
  // Only a server accepts sessions. A client looks for enable_connect_protocol in on_control_bytes
  // before it sends its request.
  if (role == Role::server) {
    settings.push_back({wire::setting_enable_connect_protocol, 1});
    settings.push_back({wire::setting_webtransport_max_sessions_draft, 1});
    settings.push_back({wire::setting_webtransport_max_sessions, 1});
  }
  bytes += wire::encode_settings_frame(settings);
  queue_send(s, bytes);
}

// Sends the CONNECT request whose stream becomes the session. No FIN follows, because capsules
// travel on the same stream later.
void Connection::send_request() {
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) {
    end_session(make_error(ErrorKind::handshake_failed, "cannot open the request stream"));
    return;
  }
  // This id names the session in stream preambles and datagrams, and being set it keeps
  // on_control_bytes from sending a second request.
  connect_id_ = id;
  Stream& s = new_stream(id, StreamKind::connect);
  HeaderList headers = {{":method", "CONNECT"},
                        {":protocol", "webtransport"},
                        {":scheme", "https"},
                        {":authority", authority},
                        {":path", path},
                        {"sec-webtransport-http3-draft02", "1"}};
  std::string block = qpack_.encode(id, headers);
  std::string frame;
  wire::append_varint(frame, wire::frame_headers);
  wire::append_varint(frame, block.size());
  frame += block;
  queue_send(s, frame);
}

// Sorts arriving bytes by what the stream is known to be. Undecided, control and session streams
// collect in `head` until whole items can be parsed; application data goes to deliver_app. Each
// path that returns non-zero has called fail_h3 first.
int Connection::on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
  Stream* s = stream(id);
  if (!s) {
    if (ngtcp2_conn_is_local_stream(conn_, id)) return 0;
    s = &new_stream(id, bidi(id) ? StreamKind::pending_bidi : StreamKind::pending_uni);
  }
  // HTTP/3's own streams are bounded by their frame limit; what may carry a peer's payload counts
  // against its budget before authentication, and is dropped beyond it.
  const bool payload = s->kind == StreamKind::pending_uni || s->kind == StreamKind::pending_bidi ||
                       s->kind == StreamKind::wt_bidi || s->kind == StreamKind::wt_uni_in;
  // Dropped bytes are still credited. The flag raised by the charge makes on_packet refuse the
  // peer once this packet is read.
  if (payload && !charge_unauthenticated(len)) {
    consume(id, len);
    return 0;
  }
  switch (s->kind) {
    case StreamKind::pending_uni:
    case StreamKind::pending_bidi:
    case StreamKind::control_in:
    case StreamKind::connect:
      // Limits what an unfinished frame can hold in memory: with 65'000 bytes waiting, another
      // 1'000 make 66'000, more than 65'536.
      if (s->head.size() + len > max_head) {
        fail_h3(wire::h3_frame_error, "frame too large");
        return -1;
      }
      s->head.append(reinterpret_cast<const char*>(data), len);
      // Credited on arrival, as max_head already bounds the buffer. Payload that turns out to be
      // the application's is noted in `credited`, so that it is not credited again on reading.
      consume(id, len);
      if (fin) s->fin_received = true;
      break;
    // The bytes are thrown away but credited, or an ignored stream would slowly use up the window
    // shared by all.
    case StreamKind::ignored_in:
      consume(id, len);
      return 0;
    case StreamKind::wt_bidi:
    case StreamKind::wt_uni_in:
      // No credit is given here. It follows when the application reads, which is what slows down a
      // sender that is too fast.
      deliver_app(*s, data, len, fin);
      return 0;
    default:
      return 0;
  }
  if (s->kind == StreamKind::pending_uni) {
    if (int rv = on_uni_first(*s); rv != 0) return rv;
  } else if (s->kind == StreamKind::pending_bidi) {
    if (int rv = on_bidi_first(*s); rv != 0) return rv;
  } else if (s->kind == StreamKind::control_in) {
    if (int rv = on_control_bytes(*s); rv != 0) return rv;
  } else if (s->kind == StreamKind::connect) {
    if (int rv = on_connect_bytes(*s); rv != 0) return rv;
  }
  return 0;
}

// Appends to the receive buffer. After the reading side is closed the bytes are only credited,
// because no read() will come to do it.
void Connection::deliver_app(Stream& s, const std::uint8_t* data, std::size_t len, bool fin) {
  if (s.read_closed) {
    consume(s.id, len);
    return;
  }
  if (s.rx_pos > 0 && s.rx_pos == s.rx.size()) {
    s.rx.clear();
    s.rx_pos = 0;
  }
  s.rx.append(reinterpret_cast<const char*>(data), len);
  if (fin) s.fin_received = true;
  if (s.rx_signal) s.rx_signal->notify();
}

namespace {
// Reads the stream type and the session id from the start of head without changing it. False means
// that more bytes are needed. A type of two bytes and an id of one give used = 3, where the
// payload begins.
bool take_session_preamble(std::string& head, std::uint64_t& session_id, std::size_t& used) {
  auto t = wire::read_varint(wire::Bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  if (!t) return false;
  auto sid = wire::read_varint(
      wire::Bytes(reinterpret_cast<const std::uint8_t*>(head.data()) + t->size, head.size() - t->size));
  if (!sid) return false;
  session_id = sid->value;
  used = t->size + sid->size;
  return true;
}
}  // namespace

// Decides what a one-way stream is by its first varint. Zero with the kind unchanged means that
// the varint is incomplete, and the next bytes lead here again.
int Connection::on_uni_first(Stream& s) {
  auto t = wire::read_varint(wire::Bytes(reinterpret_cast<const std::uint8_t*>(s.head.data()), s.head.size()));
  if (!t) return 0;
  switch (t->value) {
    case wire::stream_control:
      // HTTP/3 allows each side one control stream.
      if (peer_control_seen_) {
        fail_h3(wire::h3_stream_creation_error, "second control stream");
        return -1;
      }
      peer_control_seen_ = true;
      s.kind = StreamKind::control_in;
      s.head.erase(0, t->size);
      // SETTINGS often arrives together with the stream type, so the rest is parsed now rather
      // than with the next data.
      return on_control_bytes(s);
    case wire::stream_webtransport: {
      std::uint64_t sid = 0;
      std::size_t used = 0;
      if (!take_session_preamble(s.head, sid, used)) return 0;
      std::string rest = s.head.substr(used);
      s.head.clear();
      s.kind = StreamKind::wt_uni_in;
      s.session_id = sid;
      s.rx_signal = std::make_shared<Signal>(host_.executor());
      bool fin = s.fin_received;
      s.fin_received = false;
      s.credited = rest.size();  // already credited at arrival
      deliver_app(s, reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size(), fin);
      // Streams are independent in QUIC, so one may overtake the CONNECT request it belongs to.
      // While no session has been answered it is kept, and deliver_buffered compares the id later.
      if (sid != static_cast<std::uint64_t>(connect_id_) && !(session_state == SessionState::none || session_state == SessionState::requested)) {
        ngtcp2_conn_shutdown_stream_read(conn_, s.id, wire::wt_session_gone);
        s.read_closed = true;
        return 0;
      }
      s.user_recv = true;
      if (session_state == SessionState::established) {
        incoming_uni_.push_back(s.id);
        accept_uni_signal->notify();
      } else {
        buffered_early_.push_back(s.id);
      }
      return 0;
    }
    default:
      // QPACK streams carry nothing with a zero table; unknown types are ignored.
      s.kind = StreamKind::ignored_in;
      s.head.clear();
      // The peer's QPACK streams must be allowed to stay open, so they are merely not read.
      // Senders of unknown types are told to stop.
      if (t->value != wire::stream_qpack_encoder && t->value != wire::stream_qpack_decoder) {
        ngtcp2_conn_shutdown_stream_read(conn_, s.id, wire::h3_stream_creation_error);
      }
      return 0;
  }
}

// The first varint is either the mark of a WebTransport stream or the type of an HTTP/3 frame that
// begins a request.
int Connection::on_bidi_first(Stream& s) {
  auto t = wire::read_varint(wire::Bytes(reinterpret_cast<const std::uint8_t*>(s.head.data()), s.head.size()));
  if (!t) return 0;
  if (t->value == wire::frame_webtransport_stream) {
    std::uint64_t sid = 0;
    std::size_t used = 0;
    if (!take_session_preamble(s.head, sid, used)) return 0;
    std::string rest = s.head.substr(used);
    s.head.clear();
    s.kind = StreamKind::wt_bidi;
    s.session_id = sid;
    s.rx_signal = std::make_shared<Signal>(host_.executor());
    s.tx_signal = std::make_shared<Signal>(host_.executor());
    bool fin = s.fin_received;
    s.fin_received = false;
    s.credited = rest.size();  // already credited at arrival
    deliver_app(s, reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size(), fin);
    // In these states the session id cannot be settled yet, so a stream that names another one is
    // held back rather than refused.
    bool pending_session = session_state == SessionState::requested ||
                           (role == Role::server && session_state == SessionState::none) ||
                           (role == Role::client && session_state == SessionState::establishing);
    if ((sid != static_cast<std::uint64_t>(connect_id_) && !pending_session) || session_end) {
      ngtcp2_conn_shutdown_stream(conn_, s.id, wire::wt_session_gone);
      s.read_closed = s.write_closed = true;
      return 0;
    }
    // These marks stand for the application's hold on each half. They keep the stream in streams_
    // while its id waits in a queue, even if QUIC closes it meanwhile.
    s.user_recv = s.user_send = true;
    if (session_state == SessionState::established) {
      incoming_bidi_.push_back(s.id);
      accept_bi_signal->notify();
    } else {
      buffered_early_.push_back(s.id);
    }
    return 0;
  }
  // The frame type stays in head, because on_connect_bytes parses the frame from its start. The
  // highest request id is kept for the GOAWAY in shutdown.
  if (role == Role::server && t->value == wire::frame_headers) {
    s.kind = StreamKind::connect;
    last_request_id_ = std::max(last_request_id_, s.id);
    return on_connect_bytes(s);
  }
  ngtcp2_conn_shutdown_stream(conn_, s.id, wire::h3_request_rejected);
  s.kind = StreamKind::ignored_in;
  s.head.clear();
  return 0;
}

// Handles every complete frame in head and leaves a partial one for the next call.
int Connection::on_control_bytes(Stream& s) {
  for (;;) {
    auto f = wire::parse_frame(wire::Bytes(reinterpret_cast<const std::uint8_t*>(s.head.data()), s.head.size()), max_head);
    if (!f) {
      if (f.error() == wire::ParseError::incomplete) return 0;
      fail_h3(wire::h3_frame_error, "bad control frame");
      return -1;
    }
    // HTTP/3 requires SETTINGS first, since the other frames may depend on it.
    if (!peer_settings && f->type != wire::frame_settings) {
      fail_h3(wire::h3_missing_settings, "first control frame is not SETTINGS");
      return -1;
    }
    switch (f->type) {
      case wire::frame_settings: {
        if (peer_settings) {
          fail_h3(wire::h3_frame_unexpected, "second SETTINGS");
          return -1;
        }
        auto list = wire::parse_settings(f->payload);
        if (!list) {
          fail_h3(wire::h3_settings_error, "malformed SETTINGS");
          return -1;
        }
        peer_settings = true;
        bool connect_protocol = false;
        for (auto [id, value] : *list) {
          if (id == wire::setting_enable_connect_protocol && value == 1) connect_protocol = true;
        }
        state_signal->notify();
        // The client has waited for this: only now is it known whether the server accepts extended
        // CONNECT. A negative connect_id_ means that the request has not been sent.
        if (role == Role::client && session_state == SessionState::establishing && connect_id_ < 0) {
          if (!connect_protocol) {
            end_session(make_error(ErrorKind::handshake_failed, "server does not offer extended CONNECT"));
          } else {
            send_request();
          }
        }
        break;
      }
      case wire::frame_goaway:
        goaway_received_ = true;
        break;
      case wire::frame_data:
      case wire::frame_headers:
      case wire::frame_push_promise:
        fail_h3(wire::h3_frame_unexpected, "frame not allowed on the control stream");
        return -1;
      // Unknown frame types are skipped, as HTTP/3 reserves them for extensions.
      default:
        break;
    }
    s.head.erase(0, f->size);
  }
}

// Reads the session stream: HEADERS for the request or the response, then DATA frames whose
// payloads joined together form a run of capsules.
int Connection::on_connect_bytes(Stream& s) {
  for (;;) {
    auto f = wire::parse_frame(wire::Bytes(reinterpret_cast<const std::uint8_t*>(s.head.data()), s.head.size()), max_head);
    if (!f) {
      if (f.error() != wire::ParseError::incomplete) {
        fail_h3(wire::h3_frame_error, "bad frame on the session stream");
        return -1;
      }
      break;
    }
    std::size_t size = f->size;
    // A server sets connect_id_ when it accepts a request, so later HEADERS on that stream are
    // passed over. A client takes HEADERS until a final response ends the establishing state.
    bool first_headers = f->type == wire::frame_headers &&
                         ((role == Role::server && (s.id != connect_id_)) ||
                          (role == Role::client && session_state == SessionState::establishing));
    if (first_headers) {
      int rv = role == Role::server ? on_request_headers(s, f->payload) : on_response_headers(s, f->payload);
      if (rv != 0) return rv;
    } else if (f->type == wire::frame_data) {
      // A capsule may be split over several DATA frames or share one with others, so payloads are
      // joined before they are parsed and the unfinished rest is kept.
      capsule_buf_.append(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
      for (;;) {
        auto c = wire::parse_capsule(
            wire::Bytes(reinterpret_cast<const std::uint8_t*>(capsule_buf_.data()), capsule_buf_.size()), max_head);
        if (!c) {
          if (c.error() != wire::ParseError::incomplete) {
            fail_h3(wire::h3_message_error, "bad capsule");
            return -1;
          }
          break;
        }
        on_capsule(c->type, c->payload);
        capsule_buf_.erase(0, c->size);
      }
    } else if (f->type == wire::capsule_close_session) {
      // Some peers write capsules straight onto the stream.
      on_capsule(f->type, f->payload);
    }
    // A refused request has already emptied head; erase from position 0 is still valid on an empty
    // string.
    s.head.erase(0, size);
  }
  // The FIN counts only when all frames before it are handled, so a close capsule that came with
  // it supplies the code and reason. A FIN alone is a close with code 0.
  if (s.fin_received && s.head.empty() && s.id == connect_id_ && !session_end) {
    if (session_state == SessionState::establishing) {
      end_session(make_error(ErrorKind::handshake_failed, "request stream ended without a response"));
    } else {
      end_session(Error{ErrorKind::session_closed, "session closed by peer", 0, {}});
    }
  }
  return 0;
}

// Checks a CONNECT request and leaves the answer to the application through answer(). A request
// that does not qualify gets its status here and the connection goes on, hence the zero result.
int Connection::on_request_headers(Stream& s, wire::Bytes block) {
  auto headers = qpack_.decode(s.id, block, max_head);
  if (!headers) {
    fail_h3(0x200, "QPACK decompression failed");
    return -1;
  }
  auto get = [&](std::string_view name) {
    const std::string* v = find_header(*headers, name);
    return v ? *v : std::string();
  };
  // Answers and finishes the stream in one go. As ignored_in, whatever the client still sends on
  // it is discarded and credited.
  auto respond = [&](std::string_view status) {
    std::string block_out = qpack_.encode(s.id, {{":status", std::string(status)}});
    std::string frame;
    wire::append_varint(frame, wire::frame_headers);
    wire::append_varint(frame, block_out.size());
    frame += block_out;
    queue_send(s, frame);
    s.fin_pending = true;
    s.kind = StreamKind::ignored_in;
    s.head.clear();
  };
  if (get(":method") != "CONNECT" || get(":protocol") != "webtransport") {
    // CONNECT for another protocol is known but not offered, so 501; other methods get 405.
    respond(get(":method") == "CONNECT" ? "501" : "405");
    return 0;
  }
  if (get(":scheme") != "https" || get(":path").empty() || get(":authority").empty()) {
    respond("400");
    return 0;
  }
  // One connection carries one session, so any request after an accepted one is turned away.
  if (session_state != SessionState::none) {
    respond("429");
    return 0;
  }
  // Set only after all checks, as this makes the stream the session; a refused request must not
  // take that place.
  connect_id_ = s.id;
  path = get(":path");
  authority = get(":authority");
  request_headers = std::move(*headers);
  session_state = SessionState::requested;
  state_signal->notify();
  return 0;
}

// Ends the client's wait: a 2xx status establishes the session, any other final status ends it as
// refused. A missing status counts as 0 and is refused too.
int Connection::on_response_headers(Stream& s, wire::Bytes block) {
  auto headers = qpack_.decode(s.id, block, max_head);
  if (!headers) {
    fail_h3(0x200, "QPACK decompression failed");
    return -1;
  }
  const std::string* status = find_header(*headers, ":status");
  int code = 0;
  if (status) {
    // Anything but a digit sets 1000, where the value then stays, so "2x0" cannot pass for a
    // number. "200" goes through 2 and 20 to 200.
    for (char c : *status) code = (c >= '0' && c <= '9' && code < 1000) ? code * 10 + (c - '0') : 1000;
  }
  // The state stays establishing after an interim response, so the next HEADERS frame is again
  // taken as the response.
  if (code >= 100 && code < 200) return 0;  // interim
  response_status = static_cast<std::uint16_t>(code > 999 ? 0 : code);
  response_headers = std::move(*headers);
  if (code >= 200 && code < 300) {
    session_state = SessionState::established;
    deliver_buffered();
  } else {
    session_state = SessionState::refused;
    end_session(Error{ErrorKind::refused, "server answered " + std::to_string(code), static_cast<std::uint32_t>(code), {}});
  }
  state_signal->notify();
  return 0;
}

// Acts only on the close capsule and only while the session is open; other types are skipped. The
// peer's code and reason then reach callers through terminal().
void Connection::on_capsule(std::uint64_t type, wire::Bytes payload) {
  if (type != wire::capsule_close_session || session_end) return;
  auto close = wire::parse_close_session(payload);
  if (!close) {
    fail_h3(wire::h3_message_error, "malformed close capsule");
    return;
  }
  end_session(Error{ErrorKind::session_closed, "session closed by peer", close->code, close->reason});
}

// ---- session operations ---------------------------------------------------------------------

Expected<void> Connection::answer(std::uint16_t status, bool end_stream, Timestamp now) {
  if (auto t = terminal()) return std::unexpected(*t);
  // A request is answered once: both outcomes below move the state away from requested.
  if (session_state != SessionState::requested) return std::unexpected(make_error(ErrorKind::invalid_state, "request already answered"));
  Stream* s = stream(connect_id_);
  if (!s) return std::unexpected(make_error(ErrorKind::connection_lost, "request stream gone"));
  HeaderList headers = {{":status", std::to_string(status)}};
  // A client that speaks draft 02 announces it in the request and expects it to be confirmed in a
  // positive answer.
  const std::string* draft = find_header(request_headers, "sec-webtransport-http3-draft02");
  if (status >= 200 && status < 300 && draft && *draft == "1") headers.emplace_back("sec-webtransport-http3-draft", "draft02");
  std::string block = qpack_.encode(s->id, headers);
  std::string frame;
  wire::append_varint(frame, wire::frame_headers);
  wire::append_varint(frame, block.size());
  frame += block;
  queue_send(*s, frame);
  if (status >= 200 && status < 300) {
    session_state = SessionState::established;
    // Comes after the state change, so that whoever the signals wake finds the session
    // established.
    deliver_buffered();
  } else {
    session_state = SessionState::refused;
    if (end_stream) s->fin_pending = true;
    end_session(make_error(ErrorKind::locally_closed, "request refused"));
  }
  flush(now);
  return {};
}

// Closes the session but leaves the connection up. The code and reason go to the peer in a
// capsule, while detail stays here as the local error text.
void Connection::close_session(std::uint32_t code, std::string_view reason, Timestamp now, std::string_view detail) {
  if (session_end || conn_closed) return;
  if (Stream* s = stream(connect_id_); s && session_state == SessionState::established && !s->write_closed) {
    queue_send(*s, wire::encode_close_session_data_frame(code, reason));
    s->fin_pending = true;
    // From here all_acked() is false, so a released connection waits for the peer's close or for
    // the linger deadline.
    close_sent_ = true;
    // The capsule and the FIN leave before the session's streams are reset. Sent after those
    // resets in one packet, Chromium now and then reported a lost connection instead of the close.
    flush(now);
  }
  end_session(make_error(ErrorKind::locally_closed, std::string(detail)));
  // Sends the stream resets that end_session has asked for.
  flush(now);
}

// Lifts both the byte budget and the deadline. A client counts as authenticated from construction,
// so these limits bind servers only.
void Connection::mark_authenticated() {
  authenticated_ = true;
  authentication_deadline_ = 0;
  authentication_held_since_ = 0;
}

// Stops the authentication clock while held and moves the deadline by the time spent. With a
// deadline at 10 s, held at 7 and let go at 12, it becomes 15, so the 3 s left are kept. Holding
// twice keeps the first start.
void Connection::hold_authentication_deadline(bool held, Timestamp now) {
  now = mono(now);
  if (authenticated_ || authentication_deadline_ == 0) return;
  if (held) {
    if (authentication_held_since_ == 0) authentication_held_since_ = now;
    return;
  }
  if (authentication_held_since_ == 0) return;
  authentication_deadline_ += now - authentication_held_since_;
  authentication_held_since_ = 0;
}

// Counts stream payload and datagrams against one budget, where 0 means no limit. With 1000
// allowed, 600 pass and another 500 bring the total to 1100 and are refused. The total never
// falls, so later payload is refused as well.
bool Connection::charge_unauthenticated(std::size_t len) {
  if (authenticated_ || options_.limits.unauthenticated_bytes == 0) return true;
  unauthenticated_bytes_ += len;
  if (unauthenticated_bytes_ <= options_.limits.unauthenticated_bytes) return true;
  over_budget_ = true;
  return false;
}

// Ends a peer that took too long or sent too much. Deadline and flag are cleared first, so that
// the same cause does not fire again while the close is under way.
void Connection::refuse_unauthenticated(std::string_view detail, Timestamp now) {
  authentication_deadline_ = 0;
  authentication_held_since_ = 0;
  over_budget_ = false;
  if (conn_closed) return;
  // What it sent goes at once, not when the application lets go of the session.
  for (auto& [id, st] : streams_) {
    // Only streams that carry or may carry payload are emptied; the control and session streams
    // keep their partial frames.
    if (!is_wt(*st) && st->kind != StreamKind::pending_uni && st->kind != StreamKind::pending_bidi) continue;
    std::string().swap(st->rx);
    std::string().swap(st->head);
    st->rx_pos = 0;
    st->credited = 0;
  }
  // The storage and both positions go together: a count left above zero would make pop_datagram
  // read from an empty ring.
  std::vector<std::vector<std::uint8_t>>().swap(dgram_ring_);
  dgram_head_ = 0;
  dgram_count_ = 0;
  const std::string why = "session refused: " + std::string(detail);
  if (session_state == SessionState::established) {
    close_session(options_.limits.close_code, options_.limits.close_reason, now, why);
    // The close capsule has its moment; then the connection ends whoever still holds it.
    hard_close_deadline_ = now + linger_ns;
  } else {
    // Without an established session there is no capsule to send, so the whole connection closes.
    close_connection(wire::h3_request_rejected, options_.limits.close_reason, make_error(ErrorKind::locally_closed, why),
                     now);
  }
}

// Largest payload that fits one datagram now, or 0 if none can be sent. It depends on the path and
// on the peer's id length, so it must be asked again rather than stored.
std::size_t Connection::max_datagram_size() const {
  if (!conn_ || connect_id_ < 0) return 0;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  std::size_t qlen = wire::varint_size(static_cast<std::uint64_t>(connect_id_) / 4);
  // What the path is known to carry now (1200 until a path-MTU probe succeeds), not the
  // configured ceiling: the stack never sends a datagram larger than the current path.
  std::size_t udp = std::min({ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_),
                              ngtcp2_conn_get_max_tx_udp_payload_size(conn_),
                              static_cast<std::size_t>(std::min<std::uint64_t>(rp->max_udp_payload_size, SIZE_MAX))});
  std::size_t dcid = ngtcp2_conn_get_dcid(conn_)->datalen;
  // With a destination id of 8 bytes and session stream 0, qlen is 1 and the sum is 33, so a path
  // of 1200 bytes takes a payload of 1167.
  std::size_t overhead = 1 + dcid + 4 + 16 + 1 + 2 + qlen;
  std::size_t by_path = udp > overhead ? udp - overhead : 0;
  std::size_t frame = rp->max_datagram_frame_size;
  // The sizes are unsigned; the comparison keeps a very small frame limit from wrapping round to a
  // huge one.
  std::size_t by_frame = frame > 3 + qlen ? frame - 3 - qlen : 0;
  return std::min(by_path, by_frame);
}

Expected<void> Connection::send_datagram(std::span<const std::uint8_t> payload, Timestamp now) {
  auto queued = queue_datagram(payload, now);
  if (!queued) return std::unexpected(queued.error());
  return {};  // a full queue drops it: datagrams are droppable
}

bool Connection::datagram_room() const { return dgram_out_count_ <= datagram_slots / 2; }

// Leaves a request behind when there is no room, which flush answers through datagram_room_signal.
// A caller that gets false should wait for that signal.
bool Connection::want_datagram_room() {
  if (datagram_room()) return true;
  dgram_room_wanted_ = true;
  return false;
}

// Copies the payload into the queue. False is no error but means that the queue is full, in which
// case a wake-up is requested too.
Expected<bool> Connection::queue_datagram(std::span<const std::uint8_t> payload, Timestamp now) {
  auto taken = check_datagram(payload, now);
  if (!taken) return std::unexpected(taken.error());
  if (dgram_out_count_ >= datagram_slots) {
    dgram_room_wanted_ = true;
    return false;
  }
  push_datagram(payload, false);
  return true;
}

// May fill the ring up to ring_slots, beyond the limit that queue_datagram keeps to, so control
// traffic gets through when ordinary datagrams are held back.
Expected<void> Connection::queue_control_datagram(std::span<const std::uint8_t> payload, bool ahead, Timestamp now) {
  auto taken = check_datagram(payload, now);
  if (!taken) return std::unexpected(taken.error());
  // The reserve is full too: the window has stayed shut through many of them; dropped like a lost one.
  if (dgram_out_count_ < ring_slots) push_datagram(payload, ahead);
  return {};
}

// The conditions shared by the ways to queue a datagram. The size is checked again in flush, as
// the path may shrink in between.
Expected<void> Connection::check_datagram(std::span<const std::uint8_t> payload, Timestamp now) {
  now = mono(now);
  if (auto t = terminal()) return std::unexpected(*t);
  if (session_state != SessionState::established) return std::unexpected(make_error(ErrorKind::invalid_state, "session not established"));
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size == 0) {
    return std::unexpected(make_error(ErrorKind::datagrams_unsupported, "peer takes no datagrams"));
  }
  if (payload.size() > max_datagram_size()) {
    return std::unexpected(Error{ErrorKind::datagram_too_large,
                                 "datagram of " + std::to_string(payload.size()) + " bytes, path allows " +
                                     std::to_string(max_datagram_size()),
                                 0,
                                 {}});
  }
  return {};
}

// Reserves a slot at the back or, with ahead, at the front. The caller must have made sure that
// fewer than ring_slots are in use, or a queued datagram would be overwritten.
Connection::OutDatagram& Connection::take_datagram_slot(bool ahead) {
  if (!dgram_out_) {
    dgram_out_ = std::make_unique<DatagramRing>();
    // Written once, because the session id no longer changes after the session is established,
    // which check_datagram has ensured. Stream 4 gives the prefix 1.
    dgram_prefix_len_ = wire::write_varint(dgram_prefix_.data(), static_cast<std::uint64_t>(connect_id_) / 4);
  }
  // Adding ring_slots - 1 steps back by one without going below zero: from 0 to the last slot. Of
  // two datagrams put ahead, the later one leaves first.
  if (ahead) dgram_out_head_ = (dgram_out_head_ + ring_slots - 1) % ring_slots;
  auto& slot = (*dgram_out_)[ahead ? dgram_out_head_ : (dgram_out_head_ + dgram_out_count_) % ring_slots];
  ++dgram_out_count_;
  // One flush is asked for however many datagrams follow, so they can share packets.
  if (!flush_pending) {
    flush_pending = true;
    host_.flush_soon(shared_from_this());
  }
  return slot;
}

void Connection::push_datagram(std::span<const std::uint8_t> payload, bool ahead) {
  take_datagram_slot(ahead).owned.assign(payload.begin(), payload.end());
}

// Keeps a share in the payload instead of copying it, so one datagram can go to many connections.
// flush drops the share once the stack has taken the bytes.
void Connection::push_shared_datagram(const SharedDatagram& payload) {
  take_datagram_slot(false).shared = payload;
}

// Queues from the front and stops at the first that cannot go, returning how many went: five
// payloads with room for three give 3. Only a full queue leaves a request for a wake-up.
std::size_t Connection::queue_shared_datagrams(std::span<const SharedDatagram> payloads, Timestamp now) {
  if (payloads.empty()) return 0;
  // What may fail is the same for every datagram of the call but the size: checked once.
  if (!check_datagram({}, now)) return 0;
  const std::size_t limit = max_datagram_size();
  std::size_t taken = 0;
  for (const auto& payload : payloads) {
    if (!payload || payload->size() > limit) break;
    if (dgram_out_count_ >= datagram_slots) {
      dgram_room_wanted_ = true;
      break;
    }
    push_shared_datagram(payload);
    ++taken;
  }
  return taken;
}

// The datagram is removed even if it does not fit, and the rest is lost. One of 1200 bytes read
// into 1000 returns 1000 with full_size at 1200.
std::optional<std::size_t> Connection::pop_datagram_into(std::span<std::uint8_t> out, std::size_t& full_size) {
  if (dgram_count_ == 0) return std::nullopt;
  const auto& d = dgram_ring_[dgram_head_];
  full_size = d.size();
  std::size_t n = std::min(out.size(), d.size());
  std::memcpy(out.data(), d.data(), n);
  dgram_head_ = (dgram_head_ + 1) % dgram_ring_.size();
  --dgram_count_;
  return n;
}

std::optional<std::vector<std::uint8_t>> Connection::pop_datagram() {
  if (dgram_count_ == 0) return std::nullopt;
  // Copied rather than moved, so the slot keeps its memory for the next datagram.
  std::vector<std::uint8_t> out = dgram_ring_[dgram_head_];
  dgram_head_ = (dgram_head_ + 1) % dgram_ring_.size();
  --dgram_count_;
  return out;
}

// Has three outcomes: an id, an empty optional when the peer's stream limit is reached, or an
// error. After an empty result the caller waits for credit_signal and tries again.
Expected<std::optional<std::int64_t>> Connection::open_stream(bool bidirectional, Timestamp now) {
  if (auto t = terminal()) return std::unexpected(*t);
  if (session_state != SessionState::established) return std::unexpected(make_error(ErrorKind::invalid_state, "session not established"));
  std::int64_t id = -1;
  int rv = bidirectional ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::optional<std::int64_t>{};
  if (rv != 0) return std::unexpected(make_error(ErrorKind::connection_lost, ngtcp2_strerror(rv)));
  Stream& s = new_stream(id, bidirectional ? StreamKind::wt_bidi : StreamKind::wt_uni_out);
  s.tx_signal = std::make_shared<Signal>(host_.executor());
  s.user_send = true;
  if (bidirectional) {
    s.rx_signal = std::make_shared<Signal>(host_.executor());
    s.user_recv = true;
  } else {
    // A one-way stream opened here has nothing to read, so its reading half starts closed.
    s.read_closed = true;
  }
  std::string preamble;
  wire::append_varint(preamble, bidirectional ? wire::frame_webtransport_stream : wire::stream_webtransport);
  wire::append_varint(preamble, static_cast<std::uint64_t>(connect_id_));
  // The type and session id must be the first bytes. They are sent at once, so the peer learns of
  // the stream before there is any data.
  queue_send(s, preamble);
  flush(now);
  return std::optional<std::int64_t>{id};
}

std::optional<std::int64_t> Connection::pop_incoming(bool bidirectional) {
  auto& q = bidirectional ? incoming_bidi_ : incoming_uni_;
  if (q.empty()) return std::nullopt;
  std::int64_t id = q.front();
  q.erase(q.begin());
  return id;
}

// Tells why sending can no longer go on, the most precise cause first: the peer's code, then a
// stop noticed by a refused write, then a stream that closed before it was finished.
std::optional<Error> Connection::stopped_error(const Stream& s) const {
  if (s.stop_code) {
    // A code outside the range that HTTP/3 sets aside for WebTransport has no application value
    // and is reported as 0.
    auto wt = wire::h3_to_webtransport_code(*s.stop_code);
    return Error{ErrorKind::stream_stopped, "stopped by peer", wt.value_or(0), {}};
  }
  if (s.peer_stopped) return Error{ErrorKind::stream_stopped, "stopped by peer (code not reported yet)", 0, {}};
  if (s.quic_closed && !s.write_closed && !s.fin_pending) return make_error(ErrorKind::connection_lost, "stream closed");
  return std::nullopt;
}

bool Connection::stop_pending(std::int64_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return false;
  const Stream& s = *it->second;
  // A one-way stream closes as soon as the reset is acknowledged, and the close reports the
  // peer's code: worth waiting for.
  return s.peer_stopped && !s.stop_code && !s.quic_closed && s.kind == StreamKind::wt_uni_out;
}

Expected<void> Connection::write(std::int64_t id, std::span<const std::uint8_t> data, Timestamp now) {
  const std::span<const std::uint8_t> one[] = {data};
  return write(id, one, now);
}

// Takes all parts or none and never waits; callers that want to limit memory ask write_would_block
// first. The stream's own error is checked before the session's, as it says more.
Expected<void> Connection::write(std::int64_t id, std::span<const std::span<const std::uint8_t>> parts, Timestamp now) {
  Stream* s = stream(id);
  if (!s) return std::unexpected(make_error(ErrorKind::invalid_state, "stream gone"));
  if (auto e = stopped_error(*s)) return std::unexpected(*e);
  if (auto t = terminal()) return std::unexpected(*t);
  if (s->write_closed || s->fin_pending) return std::unexpected(make_error(ErrorKind::invalid_state, "stream already finished"));
  // The parts are appended before the single flush, so small ones can share a packet.
  for (const auto& part : parts) s->tx.append(part.data(), part.size());
  send_order_.push_back(id);
  flush(now);
  return {};
}

// True while more than 1 MiB is unacknowledged, or while the peer's stop code is still on its way.
// A missing stream gives false, so the caller goes on to write() and gets the error there.
bool Connection::write_would_block(std::int64_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return false;
  const Stream& s = *it->second;
  if (stop_pending(id)) return true;
  return !s.quic_closed && !s.stop_code && !s.peer_stopped && s.tx.end() - s.tx.acked() > write_high_water;
}

// Queues the FIN behind whatever is still unsent. Finishing twice, or after a reset, succeeds and
// does nothing.
Expected<void> Connection::finish(std::int64_t id, Timestamp now) {
  Stream* s = stream(id);
  if (!s) return std::unexpected(make_error(ErrorKind::invalid_state, "stream gone"));
  if (auto e = stopped_error(*s)) return std::unexpected(*e);
  if (s->write_closed || s->fin_pending) return {};
  s->fin_pending = true;
  send_order_.push_back(id);
  flush(now);
  return {};
}

Expected<void> Connection::reset(std::int64_t id, std::uint32_t code, Timestamp now) {
  Stream* s = stream(id);
  if (!s) return std::unexpected(make_error(ErrorKind::invalid_state, "stream gone"));
  if (s->write_closed) return {};
  // Set before the stack is told, so that when the stream closes, its code is not mistaken for a
  // stop by the peer.
  s->write_closed = true;
  if (!s->quic_closed) ngtcp2_conn_shutdown_stream_write(conn_, id, wire::webtransport_code_to_h3(code));
  flush(now);
  return {};
}

// Buffered bytes come first, then the end, a reset, the end of the session and a local stop, so
// data that arrived is not lost to a later error. Zero bytes with would_block false means the end
// of the stream; a missing stream reads the same way.
Expected<std::size_t> Connection::read(std::int64_t id, std::span<std::uint8_t> out, bool& would_block, Timestamp now) {
  would_block = false;
  Stream* s = stream(id);
  if (!s) return std::size_t{0};
  if (s->rx_pos < s->rx.size()) {
    std::size_t n = std::min(out.size(), s->rx.size() - s->rx_pos);
    std::memcpy(out.data(), s->rx.data() + s->rx_pos, n);
    s->rx_pos += n;
    if (s->rx_pos == s->rx.size()) {
      s->rx.clear();
      s->rx_pos = 0;
    }
    // Bytes that came with the preamble were credited on arrival and must not be credited twice.
    // With credited at 1198, a read of 1500 hands back 302.
    std::size_t owed = std::min(n, s->credited);
    s->credited -= owed;
    consume(id, n - owed);
    // Sends the window update now; a sender that has run out of credit would otherwise wait for
    // the next packet from here.
    flush(now);
    return n;
  }
  if (s->fin_received) {
    s->read_closed = true;
    return std::size_t{0};
  }
  if (s->reset_code) {
    auto wt = wire::h3_to_webtransport_code(*s->reset_code);
    return std::unexpected(Error{ErrorKind::stream_reset, "reset by peer", wt.value_or(0), {}});
  }
  if (auto t = terminal()) return std::unexpected(*t);
  if (s->read_closed) return std::unexpected(make_error(ErrorKind::invalid_state, "stream stopped"));
  would_block = true;
  return std::size_t{0};
}

// Gives up reading: the buffer is dropped and the peer is told to stop, unless its FIN is already
// here and nothing more can come.
Expected<void> Connection::stop(std::int64_t id, std::uint32_t code, Timestamp now) {
  Stream* s = stream(id);
  if (!s) return std::unexpected(make_error(ErrorKind::invalid_state, "stream gone"));
  if (s->read_closed) return {};
  s->read_closed = true;
  std::size_t unread = s->rx.size() - s->rx_pos;
  // What is thrown away must still be credited, except for bytes credited on arrival: 500 unread
  // with 200 of them credited hand back 300.
  unread -= std::min(unread, s->credited);
  s->credited = 0;
  s->rx.clear();
  s->rx_pos = 0;
  consume(id, unread);
  if (!s->quic_closed && !s->fin_received) ngtcp2_conn_shutdown_stream_read(conn_, id, wire::webtransport_code_to_h3(code));
  flush(now);
  return {};
}

// The application drops the sending half. Unless sending has already ended, the stream is finished
// with a FIN, so queued data still arrives.
void Connection::release_send(std::int64_t id, Timestamp now) {
  Stream* s = stream(id);
  if (!s) return;
  s->user_send = false;
  if (!s->write_closed && !s->fin_pending && !s->stop_code && !s->peer_stopped && !s->quic_closed && !conn_closed) {
    s->fin_pending = true;
    send_order_.push_back(id);
    flush(now);
  }
  // Looked up again because flush calls into the stack and the earlier pointer may be stale by
  // now.
  if (Stream* again = stream(id)) maybe_forget_stream(*again);
}

// The application drops the receiving half. If reading was still open, the peer is stopped with
// code 0 and the unread bytes are credited; the stream is erased once its other conditions are
// met.
void Connection::release_recv(std::int64_t id, Timestamp now) {
  Stream* s = stream(id);
  if (!s) return;
  s->user_recv = false;
  if (!s->read_closed && !conn_closed) {
    (void)stop(id, 0, now);
  }
  if (Stream* again = stream(id)) maybe_forget_stream(*again);
}

}  // namespace vostrel_net::webtransport::detail
