// The Asio shell: UDP sockets, batched receive and send, one timer per connection, and the
// coroutine API over the connection core.

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/heap.hpp"
#include "net/webtransport/connection.hpp"

namespace asio = boost::asio;

namespace vostrel_net::webtransport {

namespace detail {
namespace {
constexpr std::size_t rx_batch = 32;
constexpr std::size_t rx_slot = 2048;

std::string key_of(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

// A connection id as a key to look up: our ids are longer than a short string holds, and a copy
// would allocate for every packet received.
std::string_view key_view(const std::uint8_t* data, std::size_t len) {
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

using Credentials = std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>>;

Credentials make_credentials() {
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) != 0) return nullptr;
  return Credentials(cred, gnutls_certificate_free_credentials);
}

Expected<Credentials> server_credentials(const TlsIdentity& id) {
  Credentials cred = make_credentials();
  if (!cred) return std::unexpected(make_error(ErrorKind::tls_identity, "cannot allocate credentials"));
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(id.certificate_chain_pem.data())),
                      static_cast<unsigned>(id.certificate_chain_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(id.private_key_pem.data())),
                     static_cast<unsigned>(id.private_key_pem.size())};
  int rv = gnutls_certificate_set_x509_key_mem2(cred.get(), &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rv < 0) return std::unexpected(make_error(ErrorKind::tls_identity, gnutls_strerror(rv)));
  return cred;
}
}  // namespace

struct IncomingQueue {
  static constexpr std::size_t capacity = 128;
  explicit IncomingQueue(asio::any_io_executor ex) : channel(ex, capacity) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<UserRef>)> channel;
  std::atomic<std::size_t> queued{0};  // connections not yet taken by `accept`
};

class EndpointCore;

namespace {

// Opens the socket family `address` asks for: the IPv6 wildcard takes IPv4 as well, or falls back
// to the IPv4 wildcard on a host without IPv6.
Expected<asio::ip::udp::endpoint> open_udp(asio::ip::udp::socket& socket, const std::string& address,
                                           std::uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(make_error(ErrorKind::bind_failed, "bad bind address " + address));
  asio::ip::udp::endpoint ep(ip, port);
  socket.open(ep.protocol(), ec);
  if (ec && ip.is_v6() && ip.to_v6().is_unspecified()) {
    ep = asio::ip::udp::endpoint(asio::ip::address_v4::any(), port);
    socket.open(ep.protocol(), ec);
  }
  if (ec) return std::unexpected(make_error(ErrorKind::bind_failed, "open UDP socket: " + ec.message()));
  if (ep.protocol() == asio::ip::udp::v6()) socket.set_option(asio::ip::v6_only(false), ec);
  return ep;
}

Error bind_error(const std::string& address, std::uint16_t port, const boost::system::error_code& ec) {
  return make_error(ErrorKind::bind_failed,
                    "bind " + address + ":" + std::to_string(port) + ": " + ec.message());
}

// Before a SO_REUSEPORT group is built on the port: a socket without that option proves that no
// other socket holds it (this server started twice included), where the group would take the
// newcomer in and share the peers with it. Returns the port, the one the kernel chose for port 0.
Expected<std::uint16_t> claim_udp_port(const asio::any_io_executor& executor, const std::string& address,
                                       std::uint16_t port) {
  asio::ip::udp::socket probe(executor);
  auto ep = open_udp(probe, address, port);
  if (!ep) return std::unexpected(ep.error());
  boost::system::error_code ec;
  probe.bind(*ep, ec);
  if (ec) return std::unexpected(bind_error(address, port, ec));
  return probe.local_endpoint(ec).port();
}

}  // namespace

// The sockets of one server endpoint. A peer whose address changes (NAT rebinding, another
// network) hashes to another socket of the group; that socket passes its packets to the
// connection's own core instead of answering with a stateless reset.
struct CoreGroup {
  std::vector<std::weak_ptr<EndpointCore>> cores;  // set before any core starts
  std::array<std::uint8_t, 32> reset_secret{};     // one for the endpoint: any socket may answer
  std::atomic<std::size_t> handovers{0};           // datagrams on their way to another core
  std::mutex sources_mu;
  std::unordered_map<std::string, std::size_t> sources;  // connections per peer address
  std::atomic<bool> trim_scheduled{false};
};

// After connections end, their memory is returned to the system: the allocator keeps what was
// freed in each thread's arena for reuse, and a burst of sessions leaves hundreds of MB resident
// for good. Once within this time of an ending, so a steady churn costs one trim per period.
constexpr auto trim_delay = std::chrono::seconds(2);

namespace {
// The allocator keeps up to seven freed blocks of each small size per thread, out of the trim's
// reach. After a burst they lie scattered over pages that are otherwise free, and keep each of
// those pages resident. Taken out here, on the thread whose cache it is, and freed by a thread
// that then ends (an ending thread's cache goes back to the arenas), they leave the cache empty.
std::vector<void*> take_small_block_cache() {
  constexpr std::size_t kPerSize = 7;     // blocks cached per size
  constexpr std::size_t kLargest = 1032;  // the largest size cached
  std::vector<void*> blocks;
  blocks.reserve((kLargest / 16 + 1) * kPerSize);
  for (std::size_t size = 8; size <= kLargest; size += 16) {
    for (std::size_t i = 0; i < kPerSize; ++i) blocks.push_back(std::malloc(size));
  }
  return blocks;
}

void free_from_ending_thread(const std::vector<void*>& blocks) {
  try {
    std::thread([&blocks] {
      for (void* p : blocks) std::free(p);
    }).join();
  } catch (const std::system_error&) {  // no thread to be had: they go back to this one's cache
    for (void* p : blocks) std::free(p);
  }
}
}  // namespace

// One connection counted against its peer's address, until the connection is gone.
class SourceTicket {
 public:
  SourceTicket(std::shared_ptr<CoreGroup> group, std::string address)
      : group_(std::move(group)), address_(std::move(address)) {}
  SourceTicket(const SourceTicket&) = delete;
  SourceTicket& operator=(const SourceTicket&) = delete;
  ~SourceTicket() {
    std::lock_guard lk(group_->sources_mu);
    auto it = group_->sources.find(address_);
    if (it != group_->sources.end() && --it->second == 0) group_->sources.erase(it);
  }

 private:
  std::shared_ptr<CoreGroup> group_;
  std::string address_;
};

// The peer's address without its port, in the bytes of its family.
std::string address_key(const Address& a) {
  if (a.storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr;
    return std::string(reinterpret_cast<const char*>(&in6), sizeof in6);
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr;
  return std::string(reinterpret_cast<const char*>(&in4), sizeof in4);
}

// Bounds the copies waiting for their core; beyond it they are dropped like lost packets.
constexpr std::size_t max_handovers = 1024;

// Counts one copy on its way, until the handler that carries it has run or been dropped.
struct HandoverTicket {
  std::shared_ptr<CoreGroup> group;
  explicit HandoverTicket(std::shared_ptr<CoreGroup> g) : group(std::move(g)) {}
  HandoverTicket(HandoverTicket&&) noexcept = default;
  ~HandoverTicket() {
    if (group) group->handovers.fetch_sub(1, std::memory_order_relaxed);
  }
};

class EndpointCore final : public ConnectionHost, public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor ex, Role role, TransportSettings transport, std::vector<Digest> pins,
               Credentials credentials, std::shared_ptr<IncomingQueue> incoming, SessionLimits limits = {})
      : ex_(ex),
        strand_(asio::make_strand(ex)),
        socket_(strand_),
        role_(role),
        transport_(transport),
        limits_(std::move(limits)),
        pins_(std::move(pins)),
        credentials_(std::move(credentials)),
        incoming_(std::move(incoming)),
        rx_(std::make_unique<RxBuffers>()) {
    gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size());
  }

  Expected<void> bind(const std::string& address, std::uint16_t port, bool reuse_port) {
    auto opened = open_udp(socket_, address, port);
    if (!opened) return std::unexpected(opened.error());
    const asio::ip::udp::endpoint ep = *opened;
    boost::system::error_code ec;
    int one = 1;
    int buffer = 4 * 1024 * 1024;  // bursts of datagrams; the kernel caps it at its maximum
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (reuse_port) ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    socket_.bind(ep, ec);
    if (ec) return std::unexpected(bind_error(address, port, ec));
    socket_.non_blocking(true, ec);
    fd_ = socket_.native_handle();
    auto local = socket_.local_endpoint(ec);
    std::memcpy(&local_.storage, local.data(), local.size());
    local_.len = static_cast<socklen_t>(local.size());
    v6_ = local.protocol() == asio::ip::udp::v6();
    // On the wildcard the kernel would answer from the address of its route to the client,
    // which on a host with several is not always the one the client sent to: each datagram's
    // destination is read, and the answers leave from it.
    if (role_ == Role::server && ep.address().is_unspecified()) {
      int level = v6_ ? IPPROTO_IPV6 : IPPROTO_IP;
      int option = v6_ ? IPV6_RECVPKTINFO : IP_PKTINFO;
      if (::setsockopt(fd_, level, option, &one, sizeof one) != 0) {
        return std::unexpected(make_error(ErrorKind::bind_failed, std::string("receive packet addresses: ") +
                                                                      std::strerror(errno)));
      }
      pktinfo_ = true;
    }
    return {};
  }

  // Before `start`: the endpoint's reset secret and the sibling sockets.
  void join(std::shared_ptr<CoreGroup> group) {
    secret_ = group->reset_secret;
    group_ = std::move(group);
  }

  void start() {
    asio::co_spawn(strand_, receive_loop(shared_from_this()), asio::detached);
  }

  std::uint16_t port() const {
    if (local_.storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&local_.storage)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&local_.storage)->sin6_port);
  }
  bool v6() const { return v6_; }

  void shutdown() {
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lk(map_mu_);
      stopped_ = true;
      for (auto& [k, c] : by_cid_) all.push_back(c);
    }
    Timestamp now = now_ns();
    for (auto& c : all) {
      std::lock_guard lk(c->mu);
      c->shutdown(now);
    }
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->fd_ = -1;  // senders on other threads stop using the descriptor first
      self->socket_.close(ec);
      self->timers_.clear();
    });
  }

  std::shared_ptr<Connection> new_connection(Connection::Options options) {
    options.credentials = credentials_.get();
    options.pins = pins_;
    options.transport = transport_;
    options.limits = limits_;
    return std::make_shared<Connection>(*this, std::move(options));
  }

  bool stopped() {
    std::lock_guard lk(map_mu_);
    return stopped_;
  }

  // ConnectionHost
  void send_packets(const Address& from, const Address& to, TxPacket* packets, std::size_t count) override {
    int fd = fd_.load();
    if (count == 0 || fd < 0) return;
    bool uniform = false;
    if (gso_ && count > 1) {
      uniform = true;
      for (std::size_t i = 0; i + 1 < count; ++i) uniform = uniform && packets[i].len == packets[0].len;
      uniform = uniform && packets[count - 1].len <= packets[0].len;
    }
    if (batching_core == this) {
      for (std::size_t first = 0; first < count;) {
        const std::size_t run = gso_ ? segment_run(packets + first, count - first) : 1;
        batch_packets(fd, from, to, packets + first, run);
        first += run;
      }
      return;
    }
    alignas(cmsghdr) char source[kPacketInfoSpace];
    std::size_t source_len = pktinfo_ ? source_control(source, from) : 0;
    if (uniform) {
      iovec iov[16];
      for (std::size_t i = 0; i < count; ++i) iov[i] = {packets[i].data.data(), packets[i].len};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t)) + kPacketInfoSpace] = {};
      msghdr msg{};
      msg.msg_name = const_cast<sockaddr*>(to.sa());
      msg.msg_namelen = to.len;
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t)) + source_len;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t seg = static_cast<std::uint16_t>(packets[0].len);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      std::memcpy(control + CMSG_SPACE(sizeof(std::uint16_t)), source, source_len);
      if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      gso_ = false;  // the kernel or the device does not segment: fall back for good
    }
    mmsghdr msgs[16];
    iovec iov[16];
    std::size_t n = std::min<std::size_t>(count, 16);
    for (std::size_t i = 0; i < n; ++i) {
      iov[i] = {packets[i].data.data(), packets[i].len};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.sa());
      msgs[i].msg_hdr.msg_namelen = to.len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (source_len > 0) {
        msgs[i].msg_hdr.msg_control = source;
        msgs[i].msg_hdr.msg_controllen = source_len;
      }
    }
    std::size_t sent = 0;
    while (sent < n) {
      int r = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(n - sent), MSG_DONTWAIT);
      if (r <= 0) break;  // a full socket buffer drops the rest; QUIC recovers
      sent += static_cast<std::size_t>(r);
    }
  }

  void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<Connection>& conn) override {
    std::lock_guard lk(map_mu_);
    by_cid_[key_of(cid.data, cid.datalen)] = conn;
  }

  void remove_cid(const ngtcp2_cid& cid) override {
    std::shared_ptr<Connection> keep;
    std::lock_guard lk(map_mu_);
    auto it = by_cid_.find(key_view(cid.data, cid.datalen));
    if (it == by_cid_.end()) return;
    keep = std::move(it->second);
    by_cid_.erase(it);
    // Destroyed later: the caller runs inside the connection.
    asio::post(strand_, [keep = std::move(keep)] {});
  }

  void forget(Connection& conn) override {
    std::vector<std::shared_ptr<Connection>> dead;
    {
      std::lock_guard lk(map_mu_);
      for (const auto& k : conn.scids) {
        auto it = by_cid_.find(k);
        if (it != by_cid_.end() && it->second.get() == &conn) {
          dead.push_back(std::move(it->second));
          by_cid_.erase(it);
        }
      }
      // Ids handed out earlier and retired are gone already; sweep any leftovers.
      for (auto it = by_cid_.begin(); it != by_cid_.end();) {
        if (it->second.get() == &conn) {
          dead.push_back(std::move(it->second));
          it = by_cid_.erase(it);
        } else {
          ++it;
        }
      }
    }
    asio::post(strand_, [self = shared_from_this(), key = &conn, dead = std::move(dead)] { self->timers_.erase(key); });
    if (group_ && !group_->trim_scheduled.exchange(true)) {
      auto timer = std::make_shared<asio::steady_timer>(strand_, trim_delay);
      timer->async_wait([group = group_, timer](boost::system::error_code) {
        group->trim_scheduled = false;
        // A core left without connections first gives back what it and its thread keep for
        // reuse (tables grown to the peak, spare send chunks, cached small blocks); the last one
        // to look frees the blocks and trims.
        struct Pass {
          std::atomic<std::size_t> left;
          std::mutex mu;
          std::vector<void*> blocks;
        };
        auto pass = std::make_shared<Pass>();
        pass->left = group->cores.size();
        auto each_core = [group](auto work) {
          for (const auto& weak : group->cores) {
            if (auto core = weak.lock()) {
              asio::post(core->strand_, [core, work] { work(core.get()); });
            } else {
              work(nullptr);
            }
          }
        };
        // Then each idle core's thread cuts its arena's top, which malloc_trim() leaves.
        auto cut_top = [](EndpointCore* core) {
          if (core != nullptr && core->timers_.empty()) vostrel_common::heap::return_arena_top();
        };
        auto step = [pass, each_core, cut_top](EndpointCore* core) {
          if (core != nullptr && core->timers_.empty()) {
            core->release_tables();
            SendBuffer::release_spares();
            auto blocks = take_small_block_cache();
            std::lock_guard lk(pass->mu);
            pass->blocks.insert(pass->blocks.end(), blocks.begin(), blocks.end());
          }
          if (pass->left.fetch_sub(1) == 1) {
            free_from_ending_thread(pass->blocks);
            ::malloc_trim(0);
            each_core(cut_top);
          }
        };
        each_core(step);
      });
    }
  }

  void schedule(const std::shared_ptr<Connection>& conn) override {
    asio::post(strand_, [self = shared_from_this(), weak = std::weak_ptr<Connection>(conn)] {
      if (auto c = weak.lock()) self->arm(c);
    });
  }

  // Connections whose flush was asked for wait in one list, and one pass on the strand flushes
  // them all: the packets of many connections (a datagram relayed to every member of a call)
  // leave in one sendmmsg instead of a system call each.
  void flush_soon(const std::shared_ptr<Connection>& conn) override {
    bool post;
    {
      std::lock_guard lk(flush_mu_);
      post = flush_waiting_.empty();
      flush_waiting_.push_back(conn);
    }
    if (post) asio::post(strand_, [self = shared_from_this()] { self->flush_pass(); });
  }

  const Address& local_address() const override { return local_; }
  asio::any_io_executor executor() const override { return ex_; }
  const std::array<std::uint8_t, 32>& reset_secret() const override { return secret_; }

  Address map_remote(const asio::ip::udp::endpoint& ep) const {
    Address a;
    asio::ip::udp::endpoint target = ep;
    if (v6_ && ep.address().is_v4()) {
      target = asio::ip::udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port());
    }
    std::memcpy(&a.storage, target.data(), target.size());
    a.len = static_cast<socklen_t>(target.size());
    return a;
  }

  Role role() const { return role_; }

 private:
  // Strand only, once no connection is left: hash tables keep the buckets of their peak.
  void release_tables() {
    decltype(timers_)().swap(timers_);
    tx_batch_.reset();  // ~112 KiB, made again by the next flush pass
    std::lock_guard lk(map_mu_);
    if (by_cid_.empty()) decltype(by_cid_)().swap(by_cid_);
  }

  // One packet-information message, of either family.
  static constexpr std::size_t kPacketInfoSpace = CMSG_SPACE(sizeof(in6_pktinfo));

  void flush_pass() {
    {
      std::lock_guard lk(flush_mu_);
      flush_taken_.swap(flush_waiting_);
    }
    batching_core = this;
    for (auto& weak : flush_taken_) {
      auto c = weak.lock();
      if (!c) continue;
      Timestamp expiry;
      bool closed;
      {
        std::lock_guard lk(c->mu);
        c->flush_pending = false;
        c->flush(now_ns());
        closed = c->closed();
        expiry = c->expiry();
      }
      arm_at(c, closed, expiry);
    }
    batching_core = nullptr;
    flush_taken_.clear();
    int fd = fd_.load();
    if (fd >= 0) {
      send_batch(fd);
    } else if (tx_batch_) {
      tx_batch_->count = 0;  // the socket is closing
      tx_batch_->messages = 0;
    }
  }

  // Packets of a flush pass, to any peer, sent together (strand only): one message per peer's
  // run of same-sized packets, which the kernel cuts into datagrams (GSO).
  struct TxBatch {
    static constexpr std::size_t capacity = 64;  // packets, and so messages
    struct alignas(cmsghdr) Control {
      char bytes[CMSG_SPACE(sizeof(std::uint16_t)) + kPacketInfoSpace];
    };
    std::array<TxPacket, capacity> packets;
    std::array<iovec, capacity> iov;
    std::array<Address, capacity> to;
    std::array<Control, capacity> control;
    std::array<mmsghdr, capacity> msgs;
    std::array<bool, capacity> segmented;
    std::size_t count = 0;  // packets
    std::size_t messages = 0;
  };

  // How many of `packets` (at least one) leave as one segmented message: those of the first one's
  // size, and a shorter one after them.
  static std::size_t segment_run(const TxPacket* packets, std::size_t count) {
    std::size_t n = 1;
    while (n < count && packets[n].len == packets[0].len) ++n;
    if (n < count && packets[n].len < packets[0].len) ++n;
    return n;
  }

  // `count` packets to `to` as one message, segmented by the kernel when more than one (then all
  // but the last of the same size).
  void batch_packets(int fd, const Address& from, const Address& to, const TxPacket* packets,
                     std::size_t count) {
    if (!tx_batch_) tx_batch_ = std::make_unique<TxBatch>();
    auto& b = *tx_batch_;
    if (b.count + count > TxBatch::capacity) send_batch(fd);
    const std::size_t first = b.count;
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(b.packets[first + i].data.data(), packets[i].data.data(), packets[i].len);
      b.iov[first + i] = {b.packets[first + i].data.data(), packets[i].len};
    }
    b.count += count;
    const std::size_t m = b.messages++;
    b.to[m] = to;
    b.msgs[m] = {};
    auto& hdr = b.msgs[m].msg_hdr;
    hdr.msg_name = const_cast<sockaddr*>(b.to[m].sa());
    hdr.msg_namelen = b.to[m].len;
    hdr.msg_iov = &b.iov[first];
    hdr.msg_iovlen = count;
    char* control = b.control[m].bytes;
    std::size_t control_len = 0;
    if (count > 1) {
      auto* cm = reinterpret_cast<cmsghdr*>(control);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(packets[0].len);
      std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
      control_len = CMSG_SPACE(sizeof(std::uint16_t));
    }
    if (pktinfo_) control_len += source_control(control + control_len, from);
    if (control_len > 0) {
      hdr.msg_control = control;
      hdr.msg_controllen = control_len;
    }
    b.segmented[m] = count > 1;
    if (b.count == TxBatch::capacity) send_batch(fd);
  }

  void send_batch(int fd) {
    if (!tx_batch_ || tx_batch_->messages == 0) return;
    auto& b = *tx_batch_;
    std::size_t sent = 0;
    while (sent < b.messages) {
      int r = ::sendmmsg(fd, b.msgs.data() + sent, static_cast<unsigned>(b.messages - sent), MSG_DONTWAIT);
      if (r > 0) {
        sent += static_cast<std::size_t>(r);
        continue;
      }
      if (r == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        break;  // a full socket buffer drops the rest; QUIC recovers
      // The message at `sent` failed alone: it is lost, as the network may lose it, and the rest go on.
      if (b.segmented[sent]) gso_ = false;  // the kernel or the device does not segment: not again
      ++sent;
    }
    b.count = 0;
    b.messages = 0;
  }

  // The core whose flush pass runs on this thread: its sends join the pass's batch.
  static thread_local EndpointCore* batching_core;

  // The address a datagram was sent to, from its packet information (with the socket's port).
  // A dual-stack socket reports IPv4 destinations as mapped IPv6 addresses.
  Address destination(msghdr& msg) const {
    Address a = local_;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (v6_ && cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_addr = info.ipi6_addr;
        break;
      }
      if (!v6_ && cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        reinterpret_cast<sockaddr_in*>(&a.storage)->sin_addr = info.ipi_addr;
        break;
      }
    }
    return a;
  }

  // Writes the control message that sends from `from` into `control` (kPacketInfoSpace bytes);
  // returns its length, 0 when `from` is the wildcard and the kernel is left to choose.
  static std::size_t source_control(char* control, const Address& from) {
    auto* cm = reinterpret_cast<cmsghdr*>(control);
    if (from.storage.ss_family == AF_INET6) {
      in6_pktinfo info{};
      info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&from.storage)->sin6_addr;
      if (IN6_IS_ADDR_UNSPECIFIED(&info.ipi6_addr)) return 0;
      cm->cmsg_level = IPPROTO_IPV6;
      cm->cmsg_type = IPV6_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(cm), &info, sizeof info);
      return CMSG_SPACE(sizeof info);
    }
    if (from.storage.ss_family != AF_INET) return 0;
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&from.storage)->sin_addr;
    if (info.ipi_spec_dst.s_addr == htonl(INADDR_ANY)) return 0;
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }

  struct RxBuffers {
    std::array<std::array<std::uint8_t, rx_slot>, rx_batch> data;
    std::array<sockaddr_storage, rx_batch> addrs;
    struct alignas(cmsghdr) Control {
      char bytes[kPacketInfoSpace];
    };
    std::array<Control, rx_batch> control;
    std::array<iovec, rx_batch> iov;
    std::array<mmsghdr, rx_batch> msgs;
  };

  // Runs on the strand only. A timer that is due no later than the new expiry is left alone:
  // it fires early, finds nothing due and rearms; rearming on every packet costs a system call.
  void arm(const std::shared_ptr<Connection>& c) {
    Timestamp t;
    bool closed;
    {
      std::lock_guard lk(c->mu);
      closed = c->closed();
      t = c->expiry();
    }
    arm_at(c, closed, t);
  }

  // The same with the connection's state read already: `closed`, and its expiry `t`.
  void arm_at(const std::shared_ptr<Connection>& c, bool closed, Timestamp t) {
    if (closed) {
      timers_.erase(c.get());
      return;
    }
    auto& entry = timers_[c.get()];
    if (!entry.timer) entry.timer = std::make_unique<asio::steady_timer>(strand_);
    if (t == UINT64_MAX) return;  // a pending wait fires harmlessly
    if (entry.armed != 0 && entry.armed <= t) return;
    entry.armed = t;
    Timestamp now = now_ns();
    entry.timer->expires_after(std::chrono::nanoseconds(t > now ? t - now : 0));
    entry.timer->async_wait(asio::bind_executor(
        strand_, [self = shared_from_this(), weak = std::weak_ptr<Connection>(c)](boost::system::error_code ec) {
          if (ec) return;
          auto conn = weak.lock();
          if (!conn) return;
          if (auto it = self->timers_.find(conn.get()); it != self->timers_.end()) it->second.armed = 0;
          {
            std::lock_guard lk(conn->mu);
            conn->on_expiry(now_ns());
          }
          self->arm(conn);
        }));
  }

  static asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self) {
    RxBuffers& rx = *self->rx_;
    for (;;) {
      auto [ec] = co_await self->socket_.async_wait(asio::ip::udp::socket::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
      if (ec || !self->socket_.is_open()) co_return;
      int fd = self->socket_.native_handle();
      for (;;) {
        for (std::size_t i = 0; i < rx_batch; ++i) {
          rx.iov[i] = {rx.data[i].data(), rx_slot};
          rx.msgs[i] = {};
          rx.msgs[i].msg_hdr.msg_name = &rx.addrs[i];
          rx.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
          rx.msgs[i].msg_hdr.msg_iov = &rx.iov[i];
          rx.msgs[i].msg_hdr.msg_iovlen = 1;
          if (self->pktinfo_) {
            rx.msgs[i].msg_hdr.msg_control = rx.control[i].bytes;
            rx.msgs[i].msg_hdr.msg_controllen = sizeof rx.control[i].bytes;
          }
        }
        int n = ::recvmmsg(fd, rx.msgs.data(), rx_batch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        Timestamp now = now_ns();
        for (int i = 0; i < n; ++i) {
          if (rx.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
          Address from;
          std::memcpy(&from.storage, &rx.addrs[i], rx.msgs[i].msg_hdr.msg_namelen);
          from.len = rx.msgs[i].msg_hdr.msg_namelen;
          if (self->pktinfo_) {
            self->on_datagram(self->destination(rx.msgs[i].msg_hdr), from, rx.data[i].data(), rx.msgs[i].msg_len, now);
          } else {
            self->on_datagram(self->local_, from, rx.data[i].data(), rx.msgs[i].msg_len, now);
          }
        }
        self->flush_received();
        if (static_cast<std::size_t>(n) < rx_batch) break;
        // More is waiting: the sessions served on this thread read what this batch gave them
        // first, so that a sender faster than they are does not overrun their receive rings
        // while the socket keeps this loop busy.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (!self->socket_.is_open()) co_return;  // closed meanwhile: its descriptor is not ours now
      }
    }
  }

  void on_datagram(const Address& local, const Address& from, const std::uint8_t* data, std::size_t len,
                   Timestamp now) {
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, cid_len);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      if (role_ == Role::server) send_version_negotiation(local, from, vc);
      return;
    }
    if (rv != 0) return;
    std::shared_ptr<Connection> conn;
    const std::string_view key = key_view(vc.dcid, vc.dcidlen);
    {
      std::lock_guard lk(map_mu_);
      if (stopped_) return;
      auto it = by_cid_.find(key);
      if (it != by_cid_.end()) conn = it->second;
    }
    if (conn) {
      {
        std::lock_guard lk(conn->mu);
        conn->on_packet(local, from, data, len, now);
      }
      mark_received(std::move(conn));
      return;
    }
    if (role_ != Role::server) return;
    if (hand_over(key, local, from, data, len)) return;
    if (!(data[0] & 0x80)) {
      send_stateless_reset(local, from, vc, len);
      return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    // A full queue drops the attempt before it holds any state, as a full listen backlog drops
    // a SYN: the client sends its Initial again once the application has caught up. The place is
    // taken in the same step as the check, since every socket feeds the one queue: a place found
    // free and then taken by another socket closed a connection that had already answered.
    if (incoming_->queued.fetch_add(1, std::memory_order_relaxed) >= IncomingQueue::capacity) {
      incoming_->queued.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    struct Place {
      IncomingQueue& queue;
      bool kept = false;
      ~Place() {
        if (!kept) queue.queued.fetch_sub(1, std::memory_order_relaxed);
      }
    } place{*incoming_};
    std::shared_ptr<SourceTicket> ticket;
    if (limits_.sessions_per_source != 0) {
      ticket = admit_source(from);
      if (!ticket) {
        refuse_connection(local, from, hd);
        return;
      }
    }
    Connection::Options options{};
    options.role = Role::server;
    conn = new_connection(std::move(options));
    {
      std::lock_guard lk(conn->mu);
      if (!conn->init_server(hd, local, from, now)) return;
      conn->source_ticket = std::move(ticket);
      conn->on_packet(local, from, data, len, now);
    }
    mark_received(conn);
    auto ref = std::make_shared<UserRef>();
    ref->conn = conn;
    ref->core = shared_from_this();
    // Fails only once the endpoint closes: dropping the reference then closes the connection.
    place.kept = incoming_->channel.try_send(boost::system::error_code{}, std::move(ref));
  }

  // Counts a new connection from `from`'s address: none when that address holds the most
  // connections it may.
  std::shared_ptr<SourceTicket> admit_source(const Address& from) {
    if (!group_) return nullptr;
    std::string key = address_key(from);
    {
      std::lock_guard lk(group_->sources_mu);
      auto& count = group_->sources[key];
      if (count >= limits_.sessions_per_source) return nullptr;
      ++count;
    }
    return std::make_shared<SourceTicket>(group_, std::move(key));
  }

  // Answers a connection attempt with CONNECTION_REFUSED in an Initial packet, keeping no state.
  void refuse_connection(const Address& local, const Address& to, const ngtcp2_pkt_hd& hd) {
    static constexpr std::string_view reason = "too many sessions from this address";
    TxPacket pkt;
    ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
        pkt.data.data(), pkt.data.size(), hd.version, &hd.scid, &hd.dcid, NGTCP2_CONNECTION_REFUSED,
        reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    if (n <= 0) return;
    pkt.len = static_cast<std::size_t>(n);
    send_packets(local, to, &pkt, 1);
  }

  // Finds the connection among the other sockets of the endpoint and queues a copy of the
  // datagram to its core, where it is read and answered like one of its own.
  bool hand_over(std::string_view key, const Address& local, const Address& from, const std::uint8_t* data,
                 std::size_t len) {
    if (!group_) return false;
    for (const auto& weak : group_->cores) {
      auto owner = weak.lock();
      if (!owner || owner.get() == this) continue;
      std::shared_ptr<Connection> conn;
      {
        std::lock_guard lk(owner->map_mu_);
        if (owner->stopped_) continue;
        auto it = owner->by_cid_.find(key);
        if (it == owner->by_cid_.end()) continue;
        conn = it->second;
      }
      if (group_->handovers.fetch_add(1, std::memory_order_relaxed) >= max_handovers) {
        group_->handovers.fetch_sub(1, std::memory_order_relaxed);
        return true;
      }
      asio::post(owner->strand_, [owner, conn = std::move(conn), local, from, ticket = HandoverTicket(group_),
                                  bytes = std::vector<std::uint8_t>(data, data + len)] {
        {
          std::lock_guard lk(conn->mu);
          conn->on_packet(local, from, bytes.data(), bytes.size(), now_ns());
        }
        owner->mark_received(conn);
        owner->flush_received();
      });
      return true;
    }
    return false;
  }

  // A connection that took packets from the batch being read; most batches hold one connection's.
  void mark_received(std::shared_ptr<Connection> conn) {
    if (received_.empty() || received_.back() != conn) received_.push_back(std::move(conn));
  }

  // Answers what the batch brought once per connection, after the handlers the batch woke
  // have run: what the application answers right away (a response, a datagram) leaves in the
  // same packets as the acknowledgements. The flush rearms the timer.
  void flush_received() {
    std::sort(received_.begin(), received_.end());
    received_.erase(std::unique(received_.begin(), received_.end()), received_.end());
    for (auto& c : received_) {
      bool post;
      {
        std::lock_guard lk(c->mu);
        post = !c->flush_pending;
        c->flush_pending = true;
      }
      if (post) flush_soon(c);
    }
    received_.clear();
  }

  void send_version_negotiation(const Address& local, const Address& to, const ngtcp2_version_cid& vc) {
    TxPacket pkt;
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(pkt.data.data(), pkt.data.size(), unused, vc.scid,
                                                          vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n <= 0) return;
    pkt.len = static_cast<std::size_t>(n);
    send_packets(local, to, &pkt, 1);
  }

  void send_stateless_reset(const Address& local, const Address& to, const ngtcp2_version_cid& vc, std::size_t len) {
    // Smaller than a minimal short packet: answering could start a reset loop.
    if (len < 43 || vc.dcidlen != cid_len) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret_.data(), secret_.size(), &cid) != 0) return;
    TxPacket pkt;
    std::uint8_t rand[64];
    std::size_t randlen = std::min<std::size_t>(len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN, sizeof rand);
    gnutls_rnd(GNUTLS_RND_NONCE, rand, randlen);
    ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(pkt.data.data(), pkt.data.size(), token, rand, randlen);
    if (n <= 0) return;
    pkt.len = static_cast<std::size_t>(n);
    send_packets(local, to, &pkt, 1);
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket socket_;
  Role role_;
  TransportSettings transport_;
  SessionLimits limits_;
  std::vector<Digest> pins_;
  Credentials credentials_;
  std::shared_ptr<IncomingQueue> incoming_;
  std::shared_ptr<CoreGroup> group_;  // server only
  std::unique_ptr<RxBuffers> rx_;
  std::array<std::uint8_t, 32> secret_{};
  Address local_;
  bool v6_ = false;
  bool pktinfo_ = false;  // wildcard server socket: datagrams carry their destination
  std::atomic<bool> gso_{true};
  std::atomic<int> fd_{-1};
  std::mutex map_mu_;
  bool stopped_ = false;
  std::unordered_map<std::string, std::shared_ptr<Connection>, CidHash, std::equal_to<>> by_cid_;
  struct Timer {
    std::unique_ptr<asio::steady_timer> timer;
    Timestamp armed = 0;  // expiry the pending wait is set for; 0 when none
  };
  std::unordered_map<Connection*, Timer> timers_;  // strand only
  std::vector<std::shared_ptr<Connection>> received_;  // strand only: the batch's connections
  std::mutex flush_mu_;
  std::vector<std::weak_ptr<Connection>> flush_waiting_;  // under flush_mu_: flushes asked for
  std::vector<std::weak_ptr<Connection>> flush_taken_;    // strand only: those of the running pass
  std::unique_ptr<TxBatch> tx_batch_;                     // strand only, made on first use
};

thread_local EndpointCore* EndpointCore::batching_core = nullptr;

UserRef::~UserRef() {
  if (!conn) return;
  {
    std::lock_guard lk(conn->mu);
    conn->release(now_ns());
  }
  if (core) core->schedule(conn);
}

}  // namespace detail

using detail::Connection;
using detail::make_error;
using detail::now_ns;
using detail::UserRef;

namespace {

// Runs `op` under the connection lock, then rearms the connection's timer if `op` moved its
// expiry. Most calls only look (a waiter checking its condition) and leave the timer alone, so
// they cost no trip through the endpoint's strand. A closed connection's timer goes with `forget`.
template <class F>
auto locked(const std::shared_ptr<UserRef>& ref, F&& op) {
  struct Rearm {
    const std::shared_ptr<UserRef>& r;
    bool due = false;
    ~Rearm() {
      if (due) r->core->schedule(r->conn);
    }
  } rearm{ref};
  std::lock_guard lk(ref->conn->mu);
  // Destroyed before the lock is released.
  struct Compare {
    Connection& c;
    bool& due;
    detail::Timestamp before;
    ~Compare() { due = c.expiry() != before; }
  } compare{*ref->conn, rearm.due, ref->conn->expiry()};
  return op(*ref->conn);
}

Error no_handle() { return make_error(ErrorKind::invalid_state, "empty handle"); }

// After a wait on a signal: a caller cancelled meanwhile (a timeout racing the operation) stops
// here as a cancelled operation, before it takes the datagram, stream or bytes just arrived,
// which its canceller would drop; they stay for the next call.
void stop_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}
}  // namespace

std::string Error::message() const {
  static constexpr const char* names[] = {"TLS identity",        "bind failed",       "invalid URL",
                                          "resolve failed",      "handshake failed",  "refused",
                                          "session closed",      "locally closed",    "connection lost",
                                          "timed out",           "stream reset",      "stream stopped",
                                          "datagram too large",  "datagrams unsupported", "invalid state",
                                          "endpoint closed"};
  std::string out = names[static_cast<int>(kind)];
  if (kind == ErrorKind::session_closed || kind == ErrorKind::stream_reset || kind == ErrorKind::stream_stopped ||
      kind == ErrorKind::refused) {
    out += " (code " + std::to_string(code);
    if (!reason.empty()) out += ", reason \"" + reason + "\"";
    out += ")";
  }
  if (!detail.empty()) out += ": " + detail;
  return out;
}

// ---- TLS identity ---------------------------------------------------------------------------

Expected<TlsIdentity> TlsIdentity::load_pem_files(const std::filesystem::path& certificate_chain,
                                                  const std::filesystem::path& private_key) {
  auto read = [](const std::filesystem::path& p) -> std::optional<std::string> {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto cert = read(certificate_chain);
  if (!cert) return std::unexpected(make_error(ErrorKind::tls_identity, "cannot read " + certificate_chain.string()));
  auto key = read(private_key);
  if (!key) return std::unexpected(make_error(ErrorKind::tls_identity, "cannot read " + private_key.string()));
  TlsIdentity id{std::move(*cert), std::move(*key)};
  if (auto c = detail::server_credentials(id); !c) return std::unexpected(c.error());
  return id;
}

Expected<Digest> TlsIdentity::leaf_digest() const {
  gnutls_x509_crt_t* certs = nullptr;
  unsigned int n = 0;
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(certificate_chain_pem.data())),
                     static_cast<unsigned>(certificate_chain_pem.size())};
  if (gnutls_x509_crt_list_import2(&certs, &n, &pem, GNUTLS_X509_FMT_PEM, 0) < 0 || n == 0) {
    return std::unexpected(make_error(ErrorKind::tls_identity, "no certificate in the chain"));
  }
  gnutls_datum_t der{};
  int rv = gnutls_x509_crt_export2(certs[0], GNUTLS_X509_FMT_DER, &der);
  for (unsigned i = 0; i < n; ++i) gnutls_x509_crt_deinit(certs[i]);
  gnutls_free(certs);
  if (rv < 0) return std::unexpected(make_error(ErrorKind::tls_identity, gnutls_strerror(rv)));
  Digest d{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data, der.size, d.data());
  gnutls_free(der.data);
  return d;
}

// ---- streams --------------------------------------------------------------------------------

struct StreamFactory {
  static SendStream send(std::shared_ptr<UserRef> ref, std::int64_t id) {
    SendStream s;
    s.ref_ = std::move(ref);
    s.id_ = id;
    return s;
  }
  static RecvStream recv(std::shared_ptr<UserRef> ref, std::int64_t id) {
    RecvStream r;
    r.ref_ = std::move(ref);
    r.id_ = id;
    return r;
  }
};

void SendStream::release() {
  if (!ref_) return;
  locked(ref_, [&](Connection& c) { c.release_send(id_, now_ns()); });
  ref_.reset();
}
SendStream::~SendStream() { release(); }
SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    release();
    ref_ = std::move(other.ref_);
    id_ = other.id_;
  }
  return *this;
}

asio::awaitable<Expected<void>> SendStream::write(std::span<const std::uint8_t> data) {
  const std::span<const std::uint8_t> one[] = {data};
  co_return co_await write(std::span<const std::span<const std::uint8_t>>(one));
}

asio::awaitable<Expected<void>> SendStream::write(std::span<const std::span<const std::uint8_t>> data) {
  if (!ref_) co_return std::unexpected(no_handle());
  for (;;) {
    std::shared_ptr<detail::Signal> sig;
    std::uint64_t seen = 0;
    {
      auto r = locked(ref_, [&](Connection& c) -> std::optional<Expected<void>> {
        if (!c.write_would_block(id_)) return c.write(id_, data, now_ns());
        if (auto t = c.terminal()) return std::unexpected(*t);
        detail::Stream* s = c.stream(id_);
        if (!s || !s->tx_signal) return std::unexpected(make_error(ErrorKind::invalid_state, "stream gone"));
        sig = s->tx_signal;
        seen = sig->epoch();  // rings are made under the lock held here
        return std::nullopt;
      });
      if (r) co_return *r;
    }
    co_await sig->wait(seen);
    stop_if_cancelled(co_await asio::this_coro::cancellation_state);
  }
}

asio::awaitable<Expected<void>> SendStream::write(std::string_view data) {
  co_return co_await write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Expected<void> SendStream::finish() {
  if (!ref_) return std::unexpected(no_handle());
  return locked(ref_, [&](Connection& c) { return c.finish(id_, now_ns()); });
}

Expected<void> SendStream::reset(std::uint32_t code) {
  if (!ref_) return std::unexpected(no_handle());
  return locked(ref_, [&](Connection& c) { return c.reset(id_, code, now_ns()); });
}

void RecvStream::release() {
  if (!ref_) return;
  locked(ref_, [&](Connection& c) { c.release_recv(id_, now_ns()); });
  ref_.reset();
}
RecvStream::~RecvStream() { release(); }
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    ref_ = std::move(other.ref_);
    id_ = other.id_;
  }
  return *this;
}

asio::awaitable<Expected<std::size_t>> RecvStream::read(std::span<std::uint8_t> buffer) {
  if (!ref_) co_return std::unexpected(no_handle());
  for (;;) {
    std::shared_ptr<detail::Signal> sig;
    std::uint64_t seen = 0;
    auto r = locked(ref_, [&](Connection& c) -> std::optional<Expected<std::size_t>> {
      bool would_block = false;
      auto n = c.read(id_, buffer, would_block, now_ns());
      if (!would_block) return n;
      detail::Stream* s = c.stream(id_);
      if (!s || !s->rx_signal) return std::unexpected(make_error(ErrorKind::invalid_state, "stream gone"));
      sig = s->rx_signal;
      seen = sig->epoch();  // rings are made under the lock held here
      return std::nullopt;
    });
    if (r) co_return *r;
    co_await sig->wait(seen);
    stop_if_cancelled(co_await asio::this_coro::cancellation_state);
  }
}

asio::awaitable<Expected<std::string>> RecvStream::read_all(std::size_t limit) {
  std::string out;
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto n = co_await read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) co_return std::unexpected(make_error(ErrorKind::invalid_state, "stream longer than the limit"));
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Expected<void> RecvStream::stop(std::uint32_t code) {
  if (!ref_) return std::unexpected(no_handle());
  return locked(ref_, [&](Connection& c) { return c.stop(id_, code, now_ns()); });
}

// ---- session --------------------------------------------------------------------------------

namespace {
template <class T, class Try>
asio::awaitable<Expected<T>> wait_for(std::shared_ptr<UserRef> ref, std::shared_ptr<detail::Signal> sig, Try attempt) {
  for (;;) {
    std::uint64_t seen = 0;
    auto r = locked(ref, [&](Connection& c) -> std::optional<Expected<T>> {
      seen = sig->epoch();
      return attempt(c);
    });
    if (r) co_return std::move(*r);
    co_await sig->wait(seen);
    stop_if_cancelled(co_await asio::this_coro::cancellation_state);
  }
}
}  // namespace

asio::awaitable<Expected<BiStream>> Session::accept_bi() {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  co_return co_await wait_for<BiStream>(ref, ref->conn->accept_bi_signal, [&](Connection& c) -> std::optional<Expected<BiStream>> {
    if (auto id = c.pop_incoming(true)) return BiStream{StreamFactory::send(ref, *id), StreamFactory::recv(ref, *id)};
    if (auto t = c.terminal()) return std::unexpected(*t);
    return std::nullopt;
  });
}

asio::awaitable<Expected<RecvStream>> Session::accept_uni() {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  co_return co_await wait_for<RecvStream>(ref, ref->conn->accept_uni_signal, [&](Connection& c) -> std::optional<Expected<RecvStream>> {
    if (auto id = c.pop_incoming(false)) return StreamFactory::recv(ref, *id);
    if (auto t = c.terminal()) return std::unexpected(*t);
    return std::nullopt;
  });
}

asio::awaitable<Expected<BiStream>> Session::open_bi() {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  co_return co_await wait_for<BiStream>(ref, ref->conn->credit_signal, [&](Connection& c) -> std::optional<Expected<BiStream>> {
    auto id = c.open_stream(true, now_ns());
    if (!id) return std::unexpected(id.error());
    if (*id) return BiStream{StreamFactory::send(ref, **id), StreamFactory::recv(ref, **id)};
    return std::nullopt;
  });
}

asio::awaitable<Expected<SendStream>> Session::open_uni() {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  co_return co_await wait_for<SendStream>(ref, ref->conn->credit_signal, [&](Connection& c) -> std::optional<Expected<SendStream>> {
    auto id = c.open_stream(false, now_ns());
    if (!id) return std::unexpected(id.error());
    if (*id) return StreamFactory::send(ref, **id);
    return std::nullopt;
  });
}

Expected<void> Session::send_datagram(std::span<const std::uint8_t> payload) {
  if (!ref_) return std::unexpected(no_handle());
  return locked(ref_, [&](Connection& c) { return c.send_datagram(payload, now_ns()); });
}

Expected<void> Session::send_control_datagram(std::span<const std::uint8_t> payload, bool ahead) {
  if (!ref_) return std::unexpected(no_handle());
  return locked(ref_, [&](Connection& c) { return c.queue_control_datagram(payload, ahead, now_ns()); });
}

// Queuing a datagram leaves the connection's timers as they are (the flush it asks for rearms
// them), so these skip the expiry comparison of `locked`: they run once per relayed datagram.
Expected<bool> Session::try_send_datagram(std::span<const std::uint8_t> payload) {
  if (!ref_) return std::unexpected(no_handle());
  std::lock_guard lk(ref_->conn->mu);
  return ref_->conn->queue_datagram(payload, now_ns());
}

std::size_t Session::try_send_datagrams(std::span<const SharedDatagram> payloads) {
  if (!ref_) return 0;
  const auto now = now_ns();
  std::lock_guard lk(ref_->conn->mu);
  return ref_->conn->queue_shared_datagrams(payloads, now);
}

asio::awaitable<Expected<void>> Session::datagram_room() {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  co_return co_await wait_for<void>(ref, ref->conn->datagram_room_signal, [&](Connection& c) -> std::optional<Expected<void>> {
    if (auto t = c.terminal()) return std::unexpected(*t);
    if (c.want_datagram_room()) return Expected<void>{};
    return std::nullopt;
  });
}

asio::awaitable<Expected<std::vector<std::uint8_t>>> Session::receive_datagram() {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  co_return co_await wait_for<std::vector<std::uint8_t>>(
      ref, ref->conn->datagram_signal, [&](Connection& c) -> std::optional<Expected<std::vector<std::uint8_t>>> {
        if (auto d = c.pop_datagram()) return std::move(*d);
        if (auto t = c.terminal()) return std::unexpected(*t);
        return std::nullopt;
      });
}

namespace {
// The oldest waiting datagram copied into `buffer`, how the session ended, or none yet.
std::optional<Expected<std::size_t>> pop_datagram(Connection& c, std::span<std::uint8_t> buffer) {
  std::size_t full = 0;
  if (auto n = c.pop_datagram_into(buffer, full)) {
    if (full > buffer.size()) {
      return std::unexpected(Error{ErrorKind::datagram_too_large,
                                   "datagram of " + std::to_string(full) + " bytes, buffer of " +
                                       std::to_string(buffer.size()),
                                   0,
                                   {}});
    }
    return *n;
  }
  if (auto t = c.terminal()) return std::unexpected(*t);
  return std::nullopt;
}
}  // namespace

asio::awaitable<Expected<std::size_t>> Session::receive_datagram(std::span<std::uint8_t> buffer) {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  co_return co_await wait_for<std::size_t>(ref, ref->conn->datagram_signal,
                                           [&](Connection& c) { return pop_datagram(c, buffer); });
}

std::optional<Expected<std::size_t>> Session::try_receive_datagram(std::span<std::uint8_t> buffer) {
  if (!ref_) return std::unexpected(no_handle());
  return locked(ref_, [&](Connection& c) { return pop_datagram(c, buffer); });
}

std::size_t Session::max_datagram_size() const {
  if (!ref_) return 0;
  std::lock_guard lk(ref_->conn->mu);
  return ref_->conn->max_datagram_size();
}

void Session::close(std::uint32_t code, std::string_view reason) {
  if (!ref_) return;
  locked(ref_, [&](Connection& c) { c.close_session(code, reason, now_ns()); });
}

void Session::mark_authenticated() {
  if (!ref_) return;
  locked(ref_, [&](Connection& c) { c.mark_authenticated(); });
}

void Session::hold_authentication_deadline(bool held) {
  if (!ref_) return;
  locked(ref_, [&](Connection& c) { c.hold_authentication_deadline(held, now_ns()); });
}

asio::awaitable<Error> Session::closed() {
  if (!ref_) co_return no_handle();
  auto ref = ref_;
  auto r = co_await wait_for<Error>(ref, ref->conn->closed_signal, [&](Connection& c) -> std::optional<Expected<Error>> {
    if (c.session_end) return *c.session_end;
    return std::nullopt;
  });
  co_return r ? *r : r.error();
}

const std::string& Session::path() const {
  static const std::string empty;
  return ref_ ? ref_->conn->path : empty;
}
const std::string& Session::authority() const {
  static const std::string empty;
  return ref_ ? ref_->conn->authority : empty;
}

// ---- server side ----------------------------------------------------------------------------

const std::string& SessionRequest::path() const { return ref_->conn->path; }
const std::string& SessionRequest::authority() const { return ref_->conn->authority; }
const HeaderFields& SessionRequest::headers() const { return ref_->conn->request_headers; }

asio::awaitable<Expected<Session>> SessionRequest::accept() {
  if (!ref_) co_return std::unexpected(no_handle());
  auto r = locked(ref_, [&](Connection& c) { return c.answer(200, false, now_ns()); });
  if (!r) co_return std::unexpected(r.error());
  co_return Session(ref_);
}

asio::awaitable<Expected<void>> SessionRequest::refuse(std::uint16_t status) {
  if (!ref_) co_return std::unexpected(no_handle());
  if (status >= 200 && status < 300) co_return std::unexpected(make_error(ErrorKind::invalid_state, "a refusal needs a non-2xx status"));
  co_return locked(ref_, [&](Connection& c) { return c.answer(status, true, now_ns()); });
}

asio::awaitable<Expected<SessionRequest>> IncomingSession::request() {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  auto r = co_await wait_for<bool>(ref, ref->conn->state_signal, [&](Connection& c) -> std::optional<Expected<bool>> {
    if (c.session_state == detail::SessionState::requested) return true;
    if (auto t = c.terminal()) {
      Error e = *t;
      if (e.kind != ErrorKind::handshake_failed) e = Error{ErrorKind::handshake_failed, e.message(), 0, {}};
      return std::unexpected(e);
    }
    if (c.session_state != detail::SessionState::none) return std::unexpected(make_error(ErrorKind::invalid_state, "request already taken"));
    return std::nullopt;
  });
  if (!r) co_return std::unexpected(r.error());
  co_return SessionRequest(ref);
}

std::string IncomingSession::remote_address() const {
  if (!ref_) return {};
  std::lock_guard lk(ref_->conn->mu);
  return ref_->conn->remote.text();
}

asio::any_io_executor IncomingSession::executor() const { return ref_->core->executor(); }

asio::any_io_executor Session::executor() const { return ref_->core->executor(); }

Expected<ServerEndpoint> ServerEndpoint::create(asio::any_io_executor executor, ServerConfig config) {
  std::vector<asio::any_io_executor> executors(std::max(1u, config.workers), executor);
  return create(executors, std::move(config));
}

Expected<ServerEndpoint> ServerEndpoint::create(const std::vector<asio::any_io_executor>& executors,
                                                ServerConfig config) {
  auto cred = detail::server_credentials(config.identity);
  if (!cred) return std::unexpected(cred.error());
  ServerEndpoint ep;
  ep.incoming_ = std::make_shared<detail::IncomingQueue>(executors.front());
  auto group = std::make_shared<detail::CoreGroup>();
  gnutls_rnd(GNUTLS_RND_KEY, group->reset_secret.data(), group->reset_secret.size());
  std::uint16_t port = config.port;
  if (executors.size() > 1) {
    auto claimed = detail::claim_udp_port(executors.front(), config.bind_address, port);
    if (!claimed) return std::unexpected(claimed.error());
    port = *claimed;
  }
  for (const auto& executor : executors) {
    auto core = std::make_shared<detail::EndpointCore>(executor, detail::Role::server, config.transport,
                                                       std::vector<Digest>{}, *cred, ep.incoming_, config.limits);
    if (auto r = core->bind(config.bind_address, port, executors.size() > 1); !r) {
      for (auto& c : ep.cores_) c->shutdown();
      ep.cores_.clear();
      return std::unexpected(r.error());
    }
    port = core->port();
    core->join(group);
    group->cores.push_back(core);
    ep.cores_.push_back(std::move(core));
  }
  // Every socket knows its siblings before the first packet is read.
  for (auto& core : ep.cores_) core->start();
  return ep;
}

ServerEndpoint::~ServerEndpoint() { close(); }

void ServerEndpoint::close() {
  if (incoming_) incoming_->channel.close();
  for (auto& c : cores_) c->shutdown();
  cores_.clear();
}

std::uint16_t ServerEndpoint::port() const { return cores_.empty() ? 0 : cores_.front()->port(); }

asio::awaitable<Expected<IncomingSession>> ServerEndpoint::accept() {
  if (!incoming_) co_return std::unexpected(make_error(ErrorKind::endpoint_closed, "endpoint closed"));
  auto queue = incoming_;
  auto [ec, ref] = co_await queue->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ref) queue->queued.fetch_sub(1, std::memory_order_relaxed);
  if (ec || !ref) co_return std::unexpected(make_error(ErrorKind::endpoint_closed, "endpoint closed"));
  co_return IncomingSession(std::move(ref));
}

// ---- client side ----------------------------------------------------------------------------

namespace {
struct ParsedUrl {
  std::string host;
  std::string port;
  std::string authority;
  std::string path;
};

std::optional<ParsedUrl> parse_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
  }
  url.remove_prefix(scheme.size());
  std::size_t end = url.find_first_of("/?#");
  ParsedUrl out;
  out.authority = std::string(url.substr(0, end));
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  out.path = rest.empty() ? "/" : (rest.front() == '?' ? "/" + std::string(rest) : std::string(rest));
  std::string_view auth = out.authority;
  if (auth.find('@') != std::string_view::npos || auth.empty()) return std::nullopt;
  if (auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(auth.substr(1, close - 1));
    auto tail = auth.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      out.port = std::string(tail.substr(1));
    }
  } else {
    auto colon = auth.rfind(':');
    out.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(auth.substr(colon + 1));
  }
  if (out.port.empty()) out.port = "443";
  if (out.host.empty() || out.port.find_first_not_of("0123456789") != std::string::npos || out.port.size() > 5) return std::nullopt;
  return out;
}
}  // namespace

Expected<ClientEndpoint> ClientEndpoint::create(asio::any_io_executor executor, ClientConfig config) {
  auto cred = detail::make_credentials();
  if (!cred) return std::unexpected(make_error(ErrorKind::tls_identity, "cannot allocate credentials"));
  ClientEndpoint ep;
  ep.core_ = std::make_shared<detail::EndpointCore>(executor, detail::Role::client, config.transport,
                                                    std::move(config.verification.pins), cred, nullptr);
  if (auto r = ep.core_->bind(config.bind_address, config.port, false); !r) {
    ep.core_.reset();
    return std::unexpected(r.error());
  }
  ep.core_->start();
  return ep;
}

ClientEndpoint::~ClientEndpoint() { close(); }

void ClientEndpoint::close() {
  if (core_) core_->shutdown();
  core_.reset();
}

std::uint16_t ClientEndpoint::port() const { return core_ ? core_->port() : 0; }

asio::awaitable<Expected<Session>> ClientEndpoint::connect(std::string url) {
  if (!core_) co_return std::unexpected(make_error(ErrorKind::endpoint_closed, "endpoint closed"));
  auto core = core_;
  auto parsed = parse_url(url);
  if (!parsed) co_return std::unexpected(make_error(ErrorKind::invalid_url, url));
  asio::ip::udp::resolver resolver(core->executor());
  auto [ec, results] = co_await resolver.async_resolve(parsed->host, parsed->port, asio::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) {
    co_return std::unexpected(make_error(ErrorKind::resolve_failed, parsed->host + ": " + ec.message()));
  }
  std::optional<asio::ip::udp::endpoint> target;
  for (const auto& r : results) {
    if (core->v6() || r.endpoint().address().is_v4()) {
      target = r.endpoint();
      break;
    }
  }
  if (!target) co_return std::unexpected(make_error(ErrorKind::resolve_failed, parsed->host + ": no usable address"));
  if (core->stopped()) co_return std::unexpected(make_error(ErrorKind::endpoint_closed, "endpoint closed"));
  detail::Connection::Options options{};
  options.role = detail::Role::client;
  options.server_name = parsed->host;
  auto conn = core->new_connection(std::move(options));
  {
    std::lock_guard lk(conn->mu);
    if (!conn->init_client(core->map_remote(*target), parsed->authority, parsed->path, now_ns())) {
      co_return std::unexpected(make_error(ErrorKind::handshake_failed, "cannot set up the QUIC connection"));
    }
    conn->flush(now_ns());
  }
  core->schedule(conn);
  auto ref = std::make_shared<UserRef>();
  ref->conn = conn;
  ref->core = core;
  auto r = co_await wait_for<bool>(ref, conn->state_signal, [&](Connection& c) -> std::optional<Expected<bool>> {
    // Established, even if it has ended since: the session then reports how it ended.
    if (c.response_status && *c.response_status >= 200 && *c.response_status < 300) return true;
    if (auto t = c.terminal()) {
      Error e = *t;
      if (e.kind != ErrorKind::refused && e.kind != ErrorKind::handshake_failed) {
        e = Error{ErrorKind::handshake_failed, e.message(), 0, {}};
      }
      return std::unexpected(e);
    }
    return std::nullopt;
  });
  if (!r) co_return std::unexpected(r.error());
  co_return Session(ref);
}

}  // namespace vostrel_net::webtransport
