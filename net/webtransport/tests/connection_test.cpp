// The connection core without sockets: two cores joined by an in-memory link that can lose
// packets, driven by literal timestamps.

#include "net/webtransport/connection.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <numeric>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "net/webtransport/tests/test_cert.hpp"

namespace wt = vostrel_net::webtransport;
using wt::detail::Connection;
using wt::detail::Timestamp;

namespace {

class MemoryHost final : public wt::detail::ConnectionHost {
 public:
  MemoryHost(boost::asio::io_context& ctx, std::uint16_t port) : ex_(ctx.get_executor()) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    std::memcpy(&local_.storage, &a, sizeof a);
    local_.len = sizeof a;
  }
  void send_packets(const wt::detail::Address&, const wt::detail::Address&, wt::detail::TxPacket* packets,
                    std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(packets[i].data.begin(), packets[i].data.begin() + packets[i].len);
  }
  void add_cid(const ngtcp2_cid&, const std::shared_ptr<Connection>&) override {}
  void remove_cid(const ngtcp2_cid&) override {}
  void forget(Connection&) override { ++forgotten; }
  void schedule(const std::shared_ptr<Connection>&) override {}
  void flush_soon(const std::shared_ptr<Connection>&) override {}
  const wt::detail::Address& local_address() const override { return local_; }
  boost::asio::any_io_executor executor() const override { return ex_; }
  const std::array<std::uint8_t, 32>& reset_secret() const override { return secret_; }

  std::deque<std::vector<std::uint8_t>> out;
  int forgotten = 0;

 private:
  boost::asio::any_io_executor ex_;
  wt::detail::Address local_;
  std::array<std::uint8_t, 32> secret_{};
};

struct Credentials {
  gnutls_certificate_credentials_t server = nullptr;
  gnutls_certificate_credentials_t client = nullptr;
  Credentials() {
    auto cert = wt::testing::make_test_certificate();
    gnutls_certificate_allocate_credentials(&server);
    gnutls_certificate_allocate_credentials(&client);
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert.certificate_pem.data()), static_cast<unsigned>(cert.certificate_pem.size())};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(cert.private_key_pem.data()), static_cast<unsigned>(cert.private_key_pem.size())};
    gnutls_certificate_set_x509_key_mem2(server, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
  }
  ~Credentials() {
    gnutls_certificate_free_credentials(server);
    gnutls_certificate_free_credentials(client);
  }
};

// Client and server cores on a link that drops one packet in `drop_every` (0: none).
class Link {
 public:
  Link(Credentials& cred, unsigned drop_every, wt::TransportSettings transport = {}) : drop_every_(drop_every) {
    Connection::Options co{};
    co.transport = transport;
    co.role = wt::detail::Role::client;
    co.credentials = cred.client;
    co.server_name = "localhost";
    client = std::make_shared<Connection>(client_host, co);
    client->init_client(server_host.local_address(), "localhost:4443", "/streaming/v1/voice/x", now);
    client->flush(now);
    server_options.role = wt::detail::Role::server;
    server_options.transport = transport;
    server_options.credentials = cred.server;
  }

  // Moves packets and fires timers until `done` holds or simulated time runs out.
  bool run_until(const std::function<bool()>& done, Timestamp limit_ns = 20'000'000'000ULL) {
    Timestamp end = now + limit_ns;
    while (now < end) {
      if (done()) return true;
      // Both directions every round, so no short-circuit.
      bool to_server = deliver(client_host.out, /*to_server=*/true);
      bool to_client = deliver(server_host.out, /*to_server=*/false);
      bool moved = to_server || to_client;
      if (moved) {
        now += 1'000'000;  // 1 ms per exchange
        continue;
      }
      Timestamp next = client->expiry();
      if (server) next = std::min(next, server->expiry());
      if (next == UINT64_MAX) return done();
      now = std::max(now + 1, next);
      client->on_expiry(now);
      if (server) server->on_expiry(now);
    }
    return done();
  }

  // The handshake and the session's CONNECT, up to its 200 answer at the client.
  bool open_session() {
    return run_until([&] { return server && server->session_state == wt::detail::SessionState::requested; }) &&
           server->answer(200, false, now).has_value() && run_until([&] { return client->response_status.has_value(); });
  }

  boost::asio::io_context ctx;
  MemoryHost client_host{ctx, 50000};
  MemoryHost server_host{ctx, 4443};
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> server;
  Connection::Options server_options{};
  Timestamp now = 1'000'000'000;
  // The largest UDP payload the path carries; larger packets (such as path-MTU probes) vanish.
  std::size_t path_mtu = SIZE_MAX;

 private:
  // Feeds a whole queue, then lets the receiver answer once, as the endpoint does with a batch.
  bool deliver(std::deque<std::vector<std::uint8_t>>& queue, bool to_server) {
    bool any = !queue.empty();
    while (!queue.empty()) {
      auto pkt = std::move(queue.front());
      queue.pop_front();
      // A fixed pseudo-random pattern: a strictly periodic one can lock step with the
      // sender's probes and lose the same acknowledgement for ever.
      rng_ = rng_ * 6364136223846793005ULL + 1442695040888963407ULL;
      if (drop_every_ && (rng_ >> 33) % drop_every_ == 0) continue;
      if (pkt.size() > path_mtu) continue;
      if (to_server) {
        if (!server) {
          ngtcp2_pkt_hd hd;
          if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) continue;
          server = std::make_shared<Connection>(server_host, server_options);
          if (!server->init_server(hd, server_host.local_address(), client_host.local_address(), now)) return any;
        }
        server->on_packet(server_host.local_address(), client_host.local_address(), pkt.data(), pkt.size(), now);
      } else {
        client->on_packet(client_host.local_address(), server_host.local_address(), pkt.data(), pkt.size(), now);
      }
    }
    auto& receiver = to_server ? server : client;
    if (any && receiver) receiver->flush(now);
    return any;
  }
  unsigned drop_every_;
  std::uint64_t rng_ = 42;
};

}  // namespace

TEST(ConnectionCore, SessionSurvivesPacketLoss) {
  Credentials cred;
  for (unsigned drop_every : {0u, 3u, 5u, 10u}) {
    SCOPED_TRACE("dropping one packet in " + std::to_string(drop_every));
    Link link(cred, drop_every);
    ASSERT_TRUE(link.run_until([&] { return link.server && link.server->session_state == wt::detail::SessionState::requested; }));
    EXPECT_EQ(link.server->path, "/streaming/v1/voice/x");
    EXPECT_EQ(link.server->authority, "localhost:4443");

    ASSERT_TRUE(link.server->answer(200, false, link.now));
    ASSERT_TRUE(link.run_until([&] { return link.client->response_status.has_value(); }));
    EXPECT_EQ(*link.client->response_status, 200);
    const std::string* draft = wt::find_header(link.client->response_headers, "sec-webtransport-http3-draft");
    ASSERT_NE(draft, nullptr);
    EXPECT_EQ(*draft, "draft02");

    // A stream's bytes arrive whole and in order despite the loss.
    auto id = link.client->open_stream(true, link.now);
    ASSERT_TRUE(id && *id);
    std::string payload(200000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(link.client->write(**id, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, link.now));
    ASSERT_TRUE(link.client->finish(**id, link.now));
    std::string got;
    std::optional<std::int64_t> incoming;
    ASSERT_TRUE(link.run_until([&] {
      if (!incoming) incoming = link.server->pop_incoming(true);
      if (!incoming) return false;
      std::array<std::uint8_t, 4096> buf;
      for (;;) {
        bool would_block = false;
        auto n = link.server->read(*incoming, buf, would_block, link.now);
        if (!n || would_block) return false;
        if (*n == 0) return true;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    })) << "received " << got.size() << " of " << payload.size() << (incoming ? "" : ", no stream")
        << (link.server->conn_closed ? ", server closed: " + link.server->conn_closed->message() : "")
        << (link.client->conn_closed ? ", client closed: " + link.client->conn_closed->message() : "");
    EXPECT_TRUE(got == payload) << got.size() << " bytes";

    link.client->close_session(7, "bye", link.now);
    ASSERT_TRUE(link.run_until([&] { return link.server->session_end.has_value(); }));
    EXPECT_EQ(link.server->session_end->kind, wt::ErrorKind::session_closed);
    EXPECT_EQ(link.server->session_end->code, 7u);
    EXPECT_EQ(link.server->session_end->reason, "bye");
  }
}

// The server lets its TLS session go once the handshake completes: the session carries on through
// key updates started by either side, and CRYPTO data from the client afterwards ends the
// connection instead of reaching a session that is gone.
TEST(ConnectionCore, ServerWithoutItsTlsSessionCarriesOnThroughKeyUpdates) {
  Credentials cred;
  Link link(cred, 0);
  ASSERT_TRUE(link.open_session());
  EXPECT_EQ(ngtcp2_conn_get_tls_native_handle(link.server->quic()), nullptr);
  EXPECT_NE(ngtcp2_conn_get_tls_native_handle(link.client->quic()), nullptr);

  // A bidirectional stream from the client, echoed back whole by the server.
  auto echo = [&](const std::string& payload) {
    auto id = link.client->open_stream(true, link.now);
    if (!id || !*id) return false;
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    if (!link.client->write(**id, bytes, link.now) || !link.client->finish(**id, link.now)) return false;
    std::optional<std::int64_t> incoming;
    std::string at_server, at_client;
    bool answered = false;
    auto drain = [&](Connection& c, std::int64_t stream, std::string& into) {
      std::array<std::uint8_t, 4096> buf;
      for (;;) {
        bool would_block = false;
        auto n = c.read(stream, buf, would_block, link.now);
        if (!n || would_block) return false;
        if (*n == 0) return true;
        into.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    };
    return link.run_until([&] {
      if (!incoming) incoming = link.server->pop_incoming(true);
      if (!incoming) return false;
      if (!answered) {
        if (!drain(*link.server, *incoming, at_server)) return false;
        auto back = std::span(reinterpret_cast<const std::uint8_t*>(at_server.data()), at_server.size());
        answered = link.server->write(*incoming, back, link.now) && link.server->finish(*incoming, link.now);
        return false;
      }
      return drain(*link.client, **id, at_client);
    }) && at_client == payload;
  };

  ASSERT_TRUE(echo(std::string(5000, 'a')));
  for (auto side : {&link.server, &link.client}) {
    SCOPED_TRACE(side == &link.client ? "client's key update" : "server's key update");
    // Key updates are some round trips apart: the last one is confirmed by an exchange a while later,
    // and the next keys are made at a write a while after that.
    for (int i = 0; i < 2; ++i) {
      link.now += 1'000'000'000;
      ASSERT_TRUE(echo("x"));
    }
    ASSERT_EQ(ngtcp2_conn_initiate_key_update((*side)->quic(), link.now), 0);
    ASSERT_TRUE(echo(std::string(70000, 'k')));
  }
  EXPECT_FALSE(link.server->closed());

  const std::uint8_t stray[] = {0x04, 0x00, 0x00, 0x00};  // looks like a NewSessionTicket
  ASSERT_EQ(ngtcp2_conn_submit_crypto_data(link.client->quic(), NGTCP2_CRYPTO_LEVEL_APPLICATION, stray,
                                           sizeof stray),
            0);
  link.client->flush(link.now);
  ASSERT_TRUE(link.run_until([&] { return link.server->closed(); }));
}

TEST(ConnectionCore, IdleTimeoutAndRefusalEndTheSession) {
  Credentials cred;
  Link link(cred, 0);
  ASSERT_TRUE(link.run_until([&] { return link.server && link.server->session_state == wt::detail::SessionState::requested; }));
  ASSERT_TRUE(link.server->answer(403, true, link.now));
  ASSERT_TRUE(link.run_until([&] { return link.client->session_end.has_value(); }));
  EXPECT_EQ(link.client->session_end->kind, wt::ErrorKind::refused);
  EXPECT_EQ(link.client->session_end->code, 403u);
  // Nothing more is sent: both sides give up after the 30 s idle timeout of the defaults.
  ASSERT_TRUE(link.run_until([&] { return link.client->closed() && link.server->closed(); }, 60'000'000'000ULL));
  EXPECT_EQ(link.client->conn_closed->kind, wt::ErrorKind::timed_out);
  EXPECT_EQ(link.client_host.forgotten, 1);
}

TEST(ConnectionCore, KeepAliveHoldsAnIdleSessionOpen) {
  Credentials cred;
  struct Case {
    std::chrono::milliseconds keep_alive;
    bool stays_open;
  };
  for (const Case& c : {Case{std::chrono::milliseconds(3000), true}, Case{std::chrono::milliseconds(0), false}}) {
    SCOPED_TRACE(c.keep_alive.count());
    wt::TransportSettings transport;
    transport.idle_timeout = std::chrono::milliseconds(10000);
    transport.keep_alive = c.keep_alive;
    Link link(cred, 0, transport);
    ASSERT_TRUE(link.run_until([&] { return link.server && link.server->session_state == wt::detail::SessionState::requested; }));
    ASSERT_TRUE(link.server->answer(200, false, link.now));
    // A minute of simulated silence from both applications.
    link.run_until([&] { return link.client->closed() && link.server->closed(); }, 60'000'000'000ULL);
    EXPECT_EQ(!link.client->closed(), c.stays_open);
    EXPECT_EQ(!link.server->closed(), c.stays_open);
  }
}

// The datagram limit follows what the path has been shown to carry: before probing confirms a
// larger size (or when probes never get through) a datagram too large for the path is refused
// at the send call rather than accepted and lost; once a probe succeeds the limit grows.
TEST(ConnectionCore, DatagramLimitFollowsTheConfirmedPathSize) {
  Credentials cred;
  struct Case {
    std::size_t path_mtu;
    bool grows;
  };
  for (const Case& c : {Case{1200, false}, Case{1500, true}}) {
    SCOPED_TRACE("path carries " + std::to_string(c.path_mtu));
    // Keep-alives hold the session open while probing runs in simulated time.
    wt::TransportSettings transport;
    transport.keep_alive = std::chrono::milliseconds(1000);
    Link link(cred, 0, transport);
    link.path_mtu = c.path_mtu;
    ASSERT_TRUE(link.run_until([&] { return link.server && link.server->session_state == wt::detail::SessionState::requested; }));
    ASSERT_TRUE(link.server->answer(200, false, link.now));
    ASSERT_TRUE(link.run_until([&] { return link.client->response_status.has_value(); }));

    // Sends one datagram of `size` bytes and reports whether the server got it whole.
    std::uint8_t tag = 0;
    auto round_trip = [&](std::size_t size) -> wt::Expected<bool> {
      std::vector<std::uint8_t> payload(size, ++tag);
      auto sent = link.client->send_datagram(payload, link.now);
      if (!sent) return std::unexpected(sent.error());
      link.client->flush(link.now);
      bool got = false;
      link.run_until([&] {
        while (auto d = link.server->pop_datagram()) got = got || *d == payload;
        return got;
      }, 2'000'000'000ULL);
      return got;
    };

    // At any moment the limit is what the path carries now: a datagram of that size arrives,
    // anything larger is refused at the send call. Through the narrow path that is below what
    // the configured packet size would allow (where such datagrams used to vanish).
    const std::size_t first = link.client->max_datagram_size();
    ASSERT_GT(first, 1000u);
    if (!c.grows) {
      ASSERT_LT(first, 1200u);
    }
    auto fits = round_trip(first);
    ASSERT_TRUE(fits);
    EXPECT_TRUE(*fits) << "a datagram of " << first << " bytes was accepted but never arrived";
    for (std::size_t extra : {1, 150, 250}) {
      // The limit may have grown while the last datagram travelled.
      const std::size_t size = link.client->max_datagram_size() + extra;
      SCOPED_TRACE(size);
      auto over = round_trip(size);
      ASSERT_FALSE(over) << "accepted, arrived: " << *over;
      EXPECT_EQ(over.error().kind, wt::ErrorKind::datagram_too_large);
    }

    // Probing runs its course: through the wide path the limit grows to near the configured
    // packet size; through the narrow one it stays put.
    link.run_until([&] { return link.client->max_datagram_size() > 1300; }, 10'000'000'000ULL);
    const std::size_t later = link.client->max_datagram_size();
    if (c.grows) {
      EXPECT_GT(later, 1300u);
    } else {
      EXPECT_EQ(later, first);
    }
    auto top = round_trip(later);
    ASSERT_TRUE(top);
    EXPECT_TRUE(*top) << "a datagram of " << later << " bytes was accepted but never arrived";
    auto over = round_trip(later + 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, wt::ErrorKind::datagram_too_large);
    EXPECT_FALSE(link.client->closed());
    EXPECT_FALSE(link.server->closed());
  }
}

// A sender that waits for room in the send queue gets a burst many times the queue and the
// congestion window across whole and in order (a 2 MB screen frame in datagrams); the queue
// refuses rather than drops what it cannot hold, and has room again once half of it has gone.
TEST(ConnectionCore, PacedDatagramsBeyondTheSendQueueArriveWholeAndInOrder) {
  Credentials cred;
  Link link(cred, 0);
  ASSERT_TRUE(link.open_session());

  const std::size_t size = link.client->max_datagram_size();
  const std::uint32_t count = static_cast<std::uint32_t>((2u << 20) / size + 1);
  std::vector<std::uint32_t> got;
  auto take = [&] {
    while (auto d = link.server->pop_datagram()) {
      ASSERT_EQ(d->size(), size);
      std::uint32_t index = 0;
      std::memcpy(&index, d->data(), sizeof index);
      got.push_back(index);
    }
  };
  std::vector<std::uint8_t> payload(size, 0x5a);
  std::uint32_t next = 0, refusals = 0;
  while (next < count) {
    std::memcpy(payload.data(), &next, sizeof next);
    auto queued = link.client->queue_datagram(payload, link.now);
    ASSERT_TRUE(queued) << queued.error().message();
    if (*queued) {
      ++next;
      continue;
    }
    // Nothing was sent since the session began: the queue is full at exactly its size.
    if (refusals++ == 0) {
      EXPECT_EQ(next, 256u);
    }
    EXPECT_FALSE(link.client->want_datagram_room());
    link.client->flush(link.now);
    ASSERT_TRUE(link.run_until([&] {
      take();
      return link.client->datagram_room();
    })) << "no room after " << next << " datagrams";
  }
  link.client->flush(link.now);
  link.run_until([&] {
    take();
    return got.size() >= count;
  });
  EXPECT_GT(refusals, 1u);
  std::vector<std::uint32_t> all(count);
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(got, all);
}

// Control messages are not lost to a send queue that media keeps full: taken beyond it, a
// hang-up after what waits, a ping before it; only a reserve that is full too drops one.
TEST(ConnectionCore, ControlDatagramsPassAFullSendQueueInOrderOrAhead) {
  Credentials cred;
  Link link(cred, 0);
  ASSERT_TRUE(link.open_session());
  std::vector<std::uint8_t> media(100, 'm');
  std::uint32_t queued = 0;
  for (;; ++queued) {
    std::memcpy(media.data(), &queued, sizeof queued);
    auto taken = link.client->queue_datagram(media, link.now);
    ASSERT_TRUE(taken);
    if (!*taken) break;
  }
  ASSERT_EQ(queued, 256u);
  const std::vector<std::uint8_t> hangup{'h'}, ping{'p'};
  ASSERT_TRUE(link.client->queue_control_datagram(hangup, false, link.now));
  ASSERT_TRUE(link.client->queue_control_datagram(ping, true, link.now));
  std::vector<std::uint8_t> extra{'x'};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(link.client->queue_control_datagram(extra, false, link.now));
  EXPECT_FALSE(link.client->queue_datagram(media, link.now).value_or(true));

  link.client->flush(link.now);
  std::vector<std::vector<std::uint8_t>> got;
  ASSERT_TRUE(link.run_until([&] {
    while (auto d = link.server->pop_datagram()) got.push_back(std::move(*d));
    return got.size() >= 272;
  }));
  link.run_until([] { return false; }, 100'000'000ULL);
  while (auto d = link.server->pop_datagram()) got.push_back(std::move(*d));
  ASSERT_EQ(got.size(), 272u);  // the 256 places and the 16 of the reserve
  EXPECT_EQ(got.front(), ping);
  for (std::uint32_t i = 0; i < queued; ++i) {
    std::uint32_t index = 0;
    std::memcpy(&index, got[i + 1].data(), sizeof index);
    ASSERT_EQ(index, i);
  }
  EXPECT_EQ(got[queued + 1], hangup);
}

// Shared payloads are queued without a copy: they arrive whole and in order among copied ones,
// the queue lets go of each once it has left, and a call stops at a full queue or at a payload
// too large for the path.
TEST(ConnectionCore, SharedDatagramsLeaveWholeInOrderAndAreLetGoOnceSent) {
  Credentials cred;
  Link link(cred, 0);
  ASSERT_TRUE(link.open_session());
  const std::size_t size = link.client->max_datagram_size();
  std::vector<wt::SharedDatagram> shared;
  for (std::uint32_t i = 0; i < 300; ++i) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(i % 2 ? size : 40, static_cast<std::uint8_t>(i));
    std::memcpy(bytes->data(), &i, sizeof i);
    shared.push_back(std::move(bytes));
  }
  const std::vector<std::uint8_t> copied(60, 'c');
  ASSERT_EQ(link.client->queue_shared_datagrams(std::span(shared).first(10), link.now), 10u);
  ASSERT_TRUE(link.client->queue_datagram(copied, link.now).value_or(false));
  // The queue's 256 places: 10 and 1 taken, 245 left of the rest.
  ASSERT_EQ(link.client->queue_shared_datagrams(std::span(shared).subspan(10), link.now), 245u);
  EXPECT_FALSE(link.client->datagram_room());
  EXPECT_EQ(shared[20].use_count(), 2);

  link.client->flush(link.now);
  std::vector<std::vector<std::uint8_t>> got;
  ASSERT_TRUE(link.run_until([&] {
    link.client->flush(link.now);
    while (auto d = link.server->pop_datagram()) got.push_back(std::move(*d));
    return got.size() >= 256;
  }));
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got[10], copied);
  got.erase(got.begin() + 10);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], *shared[i]) << i;
  for (const auto& bytes : shared) EXPECT_EQ(bytes.use_count(), 1);

  // The path may carry more by now (its MTU probed): the limit is read afresh.
  auto too_large =
      std::make_shared<const std::vector<std::uint8_t>>(link.client->max_datagram_size() + 1, 'x');
  const wt::SharedDatagram mixed[] = {shared[0], too_large, shared[1]};
  EXPECT_EQ(link.client->queue_shared_datagrams(mixed, link.now), 1u);
}

// A reader that lags keeps the newest datagrams, as many as its transport settings hold.
TEST(ConnectionCore, ALaggingReaderKeepsTheNewestDatagramsItsRingHolds) {
  Credentials cred;
  constexpr std::uint32_t kSent = 600;
  for (std::size_t slots : {std::size_t{256}, std::size_t{1024}}) {
    SCOPED_TRACE(slots);
    wt::TransportSettings transport;
    transport.datagram_receive_slots = slots;
    Link link(cred, 0, transport);
    ASSERT_TRUE(link.open_session());
    std::vector<std::uint8_t> payload(100, 0);
    for (std::uint32_t next = 0; next < kSent;) {
      std::memcpy(payload.data(), &next, sizeof next);
      auto queued = link.client->queue_datagram(payload, link.now);
      ASSERT_TRUE(queued);
      if (*queued) {
        ++next;
        continue;
      }
      link.client->flush(link.now);
      ASSERT_TRUE(link.run_until([&] { return link.client->datagram_room(); }));
    }
    link.client->flush(link.now);
    link.run_until([] { return false; }, 1'000'000'000ULL);
    std::vector<std::uint32_t> got;
    while (auto d = link.server->pop_datagram()) {
      std::uint32_t index = 0;
      std::memcpy(&index, d->data(), sizeof index);
      got.push_back(index);
    }
    const std::uint32_t kept = static_cast<std::uint32_t>(std::min<std::size_t>(slots, kSent));
    std::vector<std::uint32_t> newest(kept);
    std::iota(newest.begin(), newest.end(), kSent - kept);
    EXPECT_EQ(got, newest);
  }
}
