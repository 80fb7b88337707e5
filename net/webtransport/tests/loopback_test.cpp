// The project's own client against its own server over loopback UDP.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "net/webtransport/tests/test_cert.hpp"
#include "net/webtransport/webtransport.hpp"

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using namespace asio::experimental::awaitable_operators;

namespace {

// Runs client and server endpoints in one process and checks sessions, streams, datagrams, limits,
// pins and address changes. The fixture supplies matching configurations, and run() drives a
// coroutine body on a strand under a time limit. Bodies mostly join accept and connect with `&&`,
// since neither completes alone, then play both sides as coroutines joined by `&&`, or raced by
// `||` when one side loops without end. Inside coroutines, failures are recorded with EXPECT or
// ADD_FAILURE and co_return, because ASSERT macros contain a plain return.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    // A linear congruential step that relies on unsigned wraparound. The top byte is used because
    // the low bits of such a generator repeat quickly. Seed 0 starts at x = 1, the first step
    // gives 0x41c67ea6, and so the first byte is 0x41. The same length and seed give the same
    // bytes.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Returns a view, so the string must outlive the span. A temporary string lasts to the end of the
// full expression, which is enough for the direct send_datagram calls here but not for a span that
// is stored.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// GoogleTest builds a new fixture object for each test, so SetUp gives each test its own identity
// and no endpoint state carries over from one test to the next.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = wt::testing::make_test_certificate();
    identity_ = wt::TlsIdentity{cert.certificate_pem, cert.private_key_pem};
  }

  // Port 0 lets the kernel pick a free port, so tests can run side by side; url() reads the real
  // one back from the endpoint. Tests that need other limits, workers or timeouts change the
  // returned copy.
  wt::ServerConfig server_config() const {
    wt::ServerConfig c;
    c.bind_address = "::";
    c.port = 0;
    c.identity = identity_;
    return c;
  }

  // Trust rests on the SHA-256 digest of the server's own leaf certificate, so the client connects
  // without a certificate authority. Both configurations must come from the same identity_, or the
  // handshake fails as in the wrong-pin case below.
  wt::ClientConfig client_config() const {
    wt::ClientConfig c;
    c.verification = wt::CertificateVerification::sha256_pins({*identity_.leaf_digest()});
    return c;
  }

  // Runs `body` on a fresh io_context (two threads, as the runtime has several); a hang is
  // reported as a failure after `limit` instead of blocking the suite.
  void run(std::function<asio::awaitable<void>(asio::io_context&)> body, unsigned threads = 2,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
    asio::io_context ctx;
    // done and error are written on whichever thread runs the coroutine and read below only after
    // the pool has been joined, which makes plain variables enough.
    bool done = false;
    std::exception_ptr error;
    // A strand: the awaitable operators run their branches on the coroutine's executor.
    asio::co_spawn(
        asio::make_strand(ctx),
        [&]() -> asio::awaitable<void> {
          asio::steady_timer guard(ctx, limit);
          // Index 0 means the body ended first, index 1 that the guard expired; the loser is
          // cancelled. A body that is a capturing lambda reads its captures from the closure and
          // not from the coroutine frame, so `body` has to live until this wait is over, which it
          // does as a parameter of run().
          auto r = co_await (body(ctx) || guard.async_wait(asio::use_awaitable));
          done = r.index() == 0;
        },
        [&](std::exception_ptr e) {
          error = e;
          // Endpoints and detached coroutines may still have work pending, which would keep the
          // run() calls from returning. stop() releases all the threads, and what is left is
          // destroyed with ctx.
          ctx.stop();
        });
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread runs the context too: threads = 2 adds one
    // thread, threads = 1 adds none.
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
    ctx.run();
    for (auto& t : pool) t.join();
    // Rethrown only after the joins: leaving the scope with a joinable std::thread in the pool
    // would call std::terminate.
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(done) << "test body did not finish";
  }

  wt::TlsIdentity identity_;
};

// Accepts one session request at the server.
asio::awaitable<wt::Expected<wt::SessionRequest>> next_request(wt::ServerEndpoint& server) {
  auto incoming = co_await server.accept();
  // A connection can fail before it has a request, so there are two places to fail; the error of
  // whichever step failed is passed on unchanged.
  if (!incoming) co_return std::unexpected(incoming.error());
  co_return co_await incoming->request();
}

asio::awaitable<wt::Expected<wt::Session>> accept_session(wt::ServerEndpoint& server) {
  auto request = co_await next_request(server);
  if (!request) co_return std::unexpected(request.error());
  co_return co_await request->accept();
}

std::string url(const wt::ServerEndpoint& server, std::string_view path, std::string_view host = "127.0.0.1") {
  return "https://" + std::string(host) + ":" + std::to_string(server.port()) + std::string(path);
}

// Serves one stream and returns. The session is taken by value so that the coroutine frame holds
// its own handle, which matters where the echo is spawned detached. Failures end it quietly; the
// side that waits for the echo reports them.
asio::awaitable<void> echo_bi(wt::Session session) {
  auto bi = co_await session.accept_bi();
  if (!bi) co_return;
  std::array<std::uint8_t, 8192> buf;
  for (;;) {
    auto n = co_await bi->recv.read(buf);
    if (!n || *n == 0) break;
    if (!co_await bi->send.write(std::span<const std::uint8_t>(buf.data(), *n))) break;
  }
  (void)bi->send.finish();
}

// A NAT in front of a client, on its own thread: relays between the client and the server over
// loopback, and on `rebind` sends from a fresh source port and drops the old mapping, as a NAT
// does that forgot the client or a phone that moved to another network.
class Rebinder {
 public:
  // Both sockets are bound before the thread starts, because relay() uses them at once.
  // front_port_ does not change after that, so port() can read it without the lock.
  explicit Rebinder(std::uint16_t server_port) {
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(server_port);
    front_ = bound_socket(front_port_);
    back_ = bound_socket(back_port_);
    thread_ = std::thread([this] { relay(); });
  }
  // The thread is joined before any descriptor is closed, since relay() could otherwise poll a
  // number the system has already given to something else. Its 10 ms poll timeout keeps the join
  // short.
  ~Rebinder() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
    // Sockets retired after the relay's last round are still open here. With the thread gone, the
    // list needs no lock.
    for (int fd : retired_) ::close(fd);
  }
  // The port the client talks to.
  std::uint16_t port() const { return front_port_; }
  // The port the server sees the client's packets come from.
  std::uint16_t source_port() {
    std::lock_guard lk(mu_);
    return back_port_;
  }
  void rebind() {
    std::uint16_t port = 0;
    // The new socket is bound while the old one is still open, so the kernel cannot hand out the
    // same port again and the server is sure to see a different source address.
    int fd = bound_socket(port);
    std::lock_guard lk(mu_);
    // The old socket is only put on the list, since the relay thread may be polling or reading it
    // at this moment. That thread closes it at the start of its next round.
    retired_.push_back(back_);
    back_ = fd;
    back_port_ = port;
  }

 private:
  static int bound_socket(std::uint16_t& port) {
    // Non-blocking, because relay() empties each socket in a loop that ends when a receive returns
    // -1; a blocking socket would hold the thread there and starve the other direction.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel choose the port, and getsockname writes the choice back
    // into `a`, from where it is converted to host byte order.
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "relay socket";
    }
    port = ntohs(a.sin_port);
    return fd;
  }

  void relay() {
    std::array<std::uint8_t, 2048> buf;
    sockaddr_storage client{};
    // Zero means that no client packet has been seen yet, so there is no address to send server
    // packets to.
    socklen_t client_len = 0;
    while (!stop_) {
      int back;
      {
        std::lock_guard lk(mu_);
        for (int fd : retired_) ::close(fd);  // the old mapping is gone: answers to it are lost
        retired_.clear();
        // The copy is used without the lock for the rest of the round. It stays open that long
        // because, while the relay runs, this thread alone closes retired sockets.
        back = back_;
      }
      pollfd fds[2] = {{front_, POLLIN, 0}, {back, POLLIN, 0}};
      // The 10 ms timeout bounds how long a quiet relay takes to notice stop_ or a new back_
      // socket. A timeout and an error are handled alike, by starting the next round.
      if (::poll(fds, 2, 10) <= 0) continue;
      for (;;) {
        socklen_t len = sizeof client;
        ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
        // Only a negative result ends the loop: zero is a valid empty datagram and is relayed like
        // the others.
        if (n < 0) break;
        client_len = len;
        ::sendto(back, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&server_), sizeof server_);
      }
      for (;;) {
        ssize_t n = ::recv(back, buf.data(), buf.size(), 0);
        if (n < 0) break;
        if (client_len > 0) ::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), client_len);
      }
    }
  }

  sockaddr_in server_{};
  int front_ = -1;
  std::uint16_t front_port_ = 0;
  // Guards back_, back_port_ and retired_, which the test changes through rebind() while the relay
  // thread reads them. The front socket is fixed before the thread starts and needs no lock.
  std::mutex mu_;
  int back_ = -1;
  std::uint16_t back_port_ = 0;
  std::vector<int> retired_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST_F(Loopback, RequestCarriesPathAuthorityAndDraftHeader) {
  run([this](asio::io_context& ctx) -> asio::awaitable<void> {
    auto server = wt::ServerEndpoint::create(ctx.get_executor(), server_config());
    auto client = wt::ClientEndpoint::create(ctx.get_executor(), client_config());
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    // The closure captures by reference and its coroutine reads those captures through the closure
    // object, so both must stay in place while it runs. Here they are locals of the frame that
    // awaits it.
    auto serve = [&]() -> asio::awaitable<void> {
      auto request = co_await next_request(*server);
      EXPECT_TRUE(request);
      if (!request) co_return;
      // The path is expected with its query string, so a server that routes on path() has to allow
      // for the part after the question mark.
      EXPECT_EQ(request->path(), "/streaming/v1/events?x=1");
      EXPECT_EQ(request->authority(), "127.0.0.1:" + std::to_string(server->port()));
      bool draft = false;
      // The name and the value must match in the same header. With |= a match is kept when later
      // headers differ.
      for (const auto& [name, value] : request->headers()) draft |= name == "sec-webtransport-http3-draft02" && value == "1";
      EXPECT_TRUE(draft);
      auto accepted = co_await request->accept();
      EXPECT_TRUE(accepted);
      if (accepted) {
        EXPECT_EQ(accepted->path(), "/streaming/v1/events?x=1");
      }
    };
    // serve() returns nothing, so the joined wait yields only the result of connect.
    auto session = co_await (serve() && client->connect(url(*server, "/streaming/v1/events?x=1")));
    EXPECT_TRUE(session);

    // The dual-stack socket takes IPv6 as well.
    auto v6 = [&]() -> asio::awaitable<void> {
      auto s = co_await accept_session(*server);
      EXPECT_TRUE(s);
    };
    auto over_v6 = co_await (v6() && client->connect(url(*server, "/v6", "[::1]")));
    EXPECT_TRUE(over_v6) << (over_v6 ? "" : over_v6.error().message());
  });
}

// A socket bound to the wildcard answers from the address the client sent to, not from the one
// the kernel would pick for the reply: 127.0.0.2 is reached from, and routed back to, 127.0.0.1.
TEST_F(Loopback, WildcardServerAnswersFromTheAddressTheClientReached) {
  // The two wildcards give an IPv6 socket that also takes IPv4 and a plain IPv4 socket, so the
  // reply address is checked for both kinds.
  for (std::string bind : {"::", "0.0.0.0"}) {
    SCOPED_TRACE(bind);
    run([this, bind](asio::io_context& ctx) -> asio::awaitable<void> {
      auto config = server_config();
      config.bind_address = bind;
      auto server = wt::ServerEndpoint::create(ctx.get_executor(), config);
      auto client = wt::ClientEndpoint::create(ctx.get_executor(), client_config());
      EXPECT_TRUE(server && client);
      if (!server || !client) co_return;
      auto serve = [&]() -> asio::awaitable<void> {
        auto s = co_await accept_session(*server);
        EXPECT_TRUE(s);
        if (s) co_await echo_bi(*s);
      };
      auto talk = [&]() -> asio::awaitable<void> {
        auto session = co_await client->connect(url(*server, "/second", "127.0.0.2"));
        EXPECT_TRUE(session) << (session ? "" : session.error().message());
        if (!session) co_return;
        auto bi = co_await session->open_bi();
        EXPECT_TRUE(bi);
        if (!bi) co_return;
        std::string sent = pattern(3000, 7);
        EXPECT_TRUE(co_await bi->send.write(as_bytes(sent)));
        // Must come before the read loop: echo_bi ends its half only after reading the end of this
        // one, and the loop below ends only when the echo does.
        EXPECT_TRUE(bi->send.finish());
        std::string got;
        std::array<std::uint8_t, 4096> buf;
        for (;;) {
          auto n = co_await bi->recv.read(buf);
          if (!n || *n == 0) break;
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        EXPECT_EQ(got, sent);
      };
      co_await (serve() && talk());
    });
  }
}

TEST_F(Loopback, LargeTransfersOnStreamsBothWays) {
  run([this](asio::io_context& ctx) -> asio::awaitable<void> {
    auto server = wt::ServerEndpoint::create(ctx.get_executor(), server_config());
    auto client = wt::ClientEndpoint::create(ctx.get_executor(), client_config());
    if (!server || !client) {
      ADD_FAILURE() << "endpoints";
      co_return;
    }
    // The results come in operand order, the server's session first and the client's second.
    auto [srv, cli] = co_await (accept_session(*server) && client->connect(url(*server, "/echo")));
    if (!srv || !cli) {
      ADD_FAILURE() << (srv ? cli.error().message() : srv.error().message());
      co_return;
    }
    // The odd tails keep both sizes off round chunk boundaries: 6,291,473 bytes are 768 blocks of
    // 8,192 and 17 more, so a lost or repeated tail changes the result.
    const std::string up = pattern(6 * 1024 * 1024 + 17, 1);
    const std::string down = pattern(3 * 1024 * 1024 + 5, 2);

    // Client-opened bidirectional stream echoed by the server; a server-opened
    // unidirectional stream and a client-opened one carry data at the same time.
    auto client_side = [&]() -> asio::awaitable<void> {
      auto bi = co_await cli->open_bi();
      EXPECT_TRUE(bi);
      if (!bi) co_return;
      // Up in one gathered write of uneven parts, some across the send buffer's chunk edges.
      auto writer = [&]() -> asio::awaitable<void> {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(up.data());
        std::vector<std::span<const std::uint8_t>> parts;
        std::size_t at = 0;
        // The parts start at 0, 1, 16384, 16384 and 32769, the third one being empty. The loop
        // leaves `at` at 32776, and the last part takes the remaining 6,258,697 bytes.
        for (std::size_t len : {std::size_t{1}, std::size_t{16383}, std::size_t{0}, std::size_t{16385}, std::size_t{7}}) {
          parts.emplace_back(bytes + at, len);
          at += len;
        }
        parts.emplace_back(bytes + at, up.size() - at);
        EXPECT_TRUE(co_await bi->send.write(std::span<const std::span<const std::uint8_t>>(parts)));
        EXPECT_TRUE(bi->send.finish());
      };
      // Writing and reading have to overlap. The server echoes as it reads, so if the client sent
      // all 6 MiB before reading, buffers and flow-control windows could fill in both directions
      // and stop both sides.
      auto echoed = co_await (writer() && bi->recv.read_all(up.size() + 1));
      EXPECT_TRUE(echoed);
      if (echoed) {
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of
        // binary data.
        EXPECT_TRUE(*echoed == up) << "echo differs, " << echoed->size() << " bytes";
      }
      auto uni = co_await cli->accept_uni();
      EXPECT_TRUE(uni);
      if (!uni) co_return;
      // The limit equals the length of the data, so read_all must accept a stream that reaches its
      // limit exactly.
      auto got = co_await uni->read_all(down.size());
      EXPECT_TRUE(got && *got == down);
      auto out = co_await cli->open_uni();
      EXPECT_TRUE(out);
      if (!out) co_return;
      EXPECT_TRUE(co_await out->write(down));
      EXPECT_TRUE(out->finish());
    };
    auto server_side = [&]() -> asio::awaitable<void> {
      auto uni = co_await srv->open_uni();
      EXPECT_TRUE(uni);
      if (uni) {
        // The client accepts this stream only after its echo is complete, and the echo starts only
        // after this write returns. The 3,145,733 bytes therefore have to be taken up by buffers
        // and flow-control windows while no one reads them; a much larger `down` could stall the
        // test.
        EXPECT_TRUE(co_await uni->write(down));
        EXPECT_TRUE(uni->finish());
      }
      co_await echo_bi(*srv);
      auto in = co_await srv->accept_uni();
      EXPECT_TRUE(in);
      if (!in) co_return;
      auto got = co_await in->read_all(down.size());
      EXPECT_TRUE(got && *got == down);
    };
    co_await (client_side() && server_side());
  });
}

TEST_F(Loopback, DatagramsEchoAndTooLargeIsReported) {
  run([this](asio::io_context& ctx) -> asio::awaitable<void> {
    auto server = wt::ServerEndpoint::create(ctx.get_executor(), server_config());
    auto client = wt::ClientEndpoint::create(ctx.get_executor(), client_config());
    if (!server || !client) {
      ADD_FAILURE() << "endpoints";
      co_return;
    }
    auto [srv, cli] = co_await (accept_session(*server) && client->connect(url(*server, "/dgram")));
    if (!srv || !cli) {
      ADD_FAILURE() << "session";
      co_return;
    }
    // The limit grows once path probing confirms larger packets, which may happen between reading
    // it and sending: then the datagram went out (and may come back) and the check is made again.
    std::size_t max = 0;
    bool raced = false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      max = cli->max_datagram_size();
      // One byte above the limit just read, filled with 7 so that its echo can be told from the
      // other payloads later on.
      std::vector<std::uint8_t> too_big(max + 1, 7);
      auto big = cli->send_datagram(too_big);
      // Suppose the limit was read as 1200 and a probe then raised it to 1400: the 1201 bytes were
      // sent rightly. The attempt is repeated with the new limit, and the flag records that such a
      // datagram is on its way.
      if (big && cli->max_datagram_size() > max) {
        raced = true;
        continue;
      }
      EXPECT_FALSE(big);
      if (!big) {
        EXPECT_EQ(big.error().kind, wt::ErrorKind::datagram_too_large);
      }
      break;
    }
    EXPECT_GT(max, 1000u);
    // Recognises the echo of an oversized attempt by its fill. The text and the 0xab payload can't
    // match, and without a raced send nothing is excused.
    auto is_raced = [&](const std::vector<std::uint8_t>& d) {
      return raced && !d.empty() && std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 7; });
    };

    auto echo = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto d = co_await srv->receive_datagram();
        if (!d) co_return;
        (void)srv->send_datagram(*d);
      }
    };
    auto ping = [&]() -> asio::awaitable<void> {
      // Exactly max bytes, so the largest permitted size has to be accepted, next to the refusal
      // of max + 1 above.
      std::vector<std::uint8_t> full(max, 0xab);
      std::string small = "hello datagram";
      // Datagrams are unreliable: resend until an echo comes back.
      for (int attempt = 0; attempt < 50; ++attempt) {
        EXPECT_TRUE(cli->send_datagram(as_bytes(small)));
        EXPECT_TRUE(cli->send_datagram(full));
        asio::steady_timer pause(ctx, std::chrono::milliseconds(100));
        auto r = co_await (cli->receive_datagram() || pause.async_wait(asio::use_awaitable));
        if (r.index() == 0) {
          auto& got = std::get<0>(r);
          EXPECT_TRUE(got);
          // The stray echo is skipped at the cost of one attempt; the next round sends both
          // payloads again.
          if (got && is_raced(*got)) continue;
          if (got) {
            // Either payload will do, since the first echo to arrive ends the test and the other
            // may have been lost.
            EXPECT_TRUE(*got == std::vector<std::uint8_t>(small.begin(), small.end()) || *got == full);
          }
          co_return;
        }
      }
      ADD_FAILURE() << "no datagram echoed";
    };
    // echo() loops until the session fails, so the two are raced: when ping() returns, the echo is
    // cancelled.
    co_await (ping() || echo());
  });
}

// A receive raced against a timer (a read with a timeout) that loses the race takes no datagram:
// one arriving in the instant the timer fires is left for the next receive.
TEST_F(Loopback, AReceiveThatLosesARaceTakesNoDatagram) {
  run([this](asio::io_context& ctx) -> asio::awaitable<void> {
    auto server = wt::ServerEndpoint::create(ctx.get_executor(), server_config());
    auto client = wt::ClientEndpoint::create(ctx.get_executor(), client_config());
    if (!server || !client) {
      ADD_FAILURE() << "endpoints";
      co_return;
    }
    auto [srv, cli] = co_await (accept_session(*server) && client->connect(url(*server, "/race")));
    if (!srv || !cli) {
      ADD_FAILURE() << "session";
      co_return;
    }
    constexpr std::uint32_t kCount = 2000;
    std::uint32_t next = 0;  // the next datagram expected; both branches run on the strand
    // Paced, and never more than a few ahead of the reader, so that loopback and the session's
    // receive ring lose nothing however slowly the reader runs.
    auto send = [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(ctx);
      for (std::uint32_t i = 0; i < kCount; ++i) {
        EXPECT_TRUE(srv->send_datagram(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&i), sizeof i)));
        // The pause comes at least once per datagram and repeats while the reader is too far
        // behind. With next = 0, datagrams 0 to 16 go out, and then the sender waits until
        // datagram 0 has been read.
        do {
          pause.expires_after(std::chrono::microseconds(100));
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        } while (i >= next + 16);
      }
    };
    auto receive = [&]() -> asio::awaitable<void> {
      // The fixed seed repeats the same row of timeouts, 0 to 199 microseconds, in each run; only
      // the scheduling around them varies.
      std::minstd_rand rng(7);
      asio::steady_timer timeout(ctx);
      while (next < kCount) {
        // Timeouts about as long as the gaps between datagrams, so that many fire as one arrives.
        timeout.expires_after(std::chrono::microseconds(rng() % 200));
        auto r =
            co_await (cli->receive_datagram() || timeout.async_wait(asio::as_tuple(asio::use_awaitable)));
        // The timer won and the receive was cancelled. Had it taken a datagram all the same, say
        // number 5, the next successful receive would return 6 while `next` is still 5, and the
        // check below would fail.
        if (r.index() == 1) continue;
        auto& d = std::get<0>(r);
        if (!d) {
          ADD_FAILURE() << d.error().message();
          co_return;
        }
        std::uint32_t got = 0;
        // Copies no more than the payload holds, so a short datagram leaves zero bytes in `got`
        // instead of being read past its end. Both sides run in one process and share a byte
        // order.
        std::memcpy(&got, d->data(), std::min(d->size(), sizeof got));
        EXPECT_EQ(got, next) << "datagrams lost between " << next << " and " << got;
        // Continues from what arrived and not from next + 1, so one gap is reported once and not
        // again for each later datagram.
        next = got + 1;
      }
    };
    co_await (receive() && send());
  });
}

TEST_F(Loopback, CloseCarriesCodeAndReasonBothWays) {
  for (bool server_closes : {true, false}) {
    SCOPED_TRACE(server_closes ? "server closes" : "client closes");
    run([&](asio::io_context& ctx) -> asio::awaitable<void> {
      auto server = wt::ServerEndpoint::create(ctx.get_executor(), server_config());
      auto client = wt::ClientEndpoint::create(ctx.get_executor(), client_config());
      if (!server || !client) {
        ADD_FAILURE() << "endpoints";
        co_return;
      }
      auto [srv, cli] = co_await (accept_session(*server) && client->connect(url(*server, "/close")));
      if (!srv || !cli) {
        ADD_FAILURE() << "session";
        co_return;
      }
      // References let the same checks cover both directions: whichever side closes, the other one
      // is the peer.
      wt::Session& closer = server_closes ? *srv : *cli;
      wt::Session& peer = server_closes ? *cli : *srv;
      auto pending_accept = [&]() -> asio::awaitable<wt::Expected<wt::BiStream>> { co_return co_await peer.accept_bi(); };
      auto closing = [&]() -> asio::awaitable<void> {
        closer.close(4242, "going away");
        co_return;
      };
      // The accept is awaited together with the close, which must end it with an error; if it
      // stayed pending, the joined wait would not return.
      auto accepted = co_await (pending_accept() && closing());
      EXPECT_FALSE(accepted);
      // The two ends report the same close differently: the peer gets session_closed with code and
      // reason, the closer gets locally_closed.
      wt::Error seen = co_await peer.closed();
      EXPECT_EQ(seen.kind, wt::ErrorKind::session_closed) << seen.message();
      EXPECT_EQ(seen.code, 4242u);
      EXPECT_EQ(seen.reason, "going away");
      EXPECT_EQ((co_await closer.closed()).kind, wt::ErrorKind::locally_closed);
      EXPECT_FALSE(closer.send_datagram(as_bytes("late")));
    });
  }
}

TEST_F(Loopback, RefusedAndReleasedRequestsFailTheClient) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> status;  // nullopt: released unanswered
    wt::ErrorKind expected;
  };
  const Case cases[] = {{"refused 404", 404, wt::ErrorKind::refused},
                        {"refused 429", 429, wt::ErrorKind::refused},
                        {"released", std::nullopt, wt::ErrorKind::handshake_failed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](asio::io_context& ctx) -> asio::awaitable<void> {
      auto server = wt::ServerEndpoint::create(ctx.get_executor(), server_config());
      auto client = wt::ClientEndpoint::create(ctx.get_executor(), client_config());
      if (!server || !client) {
        ADD_FAILURE() << "endpoints";
        co_return;
      }
      auto answer = [&]() -> asio::awaitable<void> {
        auto request = co_await next_request(*server);
        EXPECT_TRUE(request);
        // Without a status this block is skipped, and the coroutine ends with the request
        // unanswered.
        if (request && c.status) {
          EXPECT_TRUE(co_await request->refuse(*c.status));
        }
        // Leaving scope releases the request (and with it the connection).
      };
      auto session = co_await (answer() && client->connect(url(*server, "/nowhere")));
      EXPECT_FALSE(session);
      if (session) co_return;
      EXPECT_EQ(session.error().kind, c.expected) << session.error().message();
      // For a refusal the error code is the HTTP status, 404 or 429. The released case has no
      // status to compare, so its error kind is the whole check.
      if (c.status) {
        EXPECT_EQ(session.error().code, *c.status);
      }
    });
  }
}

TEST_F(Loopback, CertificatePinDecidesTheHandshake) {
  struct Case {
    const char* name;
    bool right_pin;
    bool pinned;
  };
  for (const Case& c : {Case{"right pin", true, true}, Case{"wrong pin", false, true}, Case{"no verification", false, false}}) {
    SCOPED_TRACE(c.name);
    run([&](asio::io_context& ctx) -> asio::awaitable<void> {
      auto server = wt::ServerEndpoint::create(ctx.get_executor(), server_config());
      wt::ClientConfig config;
      wt::Digest pin = *identity_.leaf_digest();
      // Flipping one bit keeps the digest well formed but makes it wrong, so the failure comes
      // from the comparison and not from a malformed pin.
      if (!c.right_pin) pin[0] ^= 1;
      config.verification = c.pinned ? wt::CertificateVerification::sha256_pins({pin}) : wt::CertificateVerification::none();
      auto client = wt::ClientEndpoint::create(ctx.get_executor(), config);
      if (!server || !client) {
        ADD_FAILURE() << "endpoints";
        co_return;
      }
      // False for the wrong pin alone. Without verification the value is true although right_pin
      // is false, because no pin is compared.
      bool should_connect = !c.pinned || c.right_pin;
      auto serve = [&]() -> asio::awaitable<void> {
        auto session = co_await accept_session(*server);
        // The server must agree with the client: when the client rejects the certificate,
        // accept_session returns an error, which also lets the joined wait finish.
        EXPECT_EQ(session.has_value(), should_connect);
      };
      auto session = co_await (serve() && client->connect(url(*server, "/pin")));
      EXPECT_EQ(session.has_value(), should_connect);
      if (!session) {
        EXPECT_EQ(session.error().kind, wt::ErrorKind::handshake_failed);
      }
    });
  }
}

TEST_F(Loopback, IdleTimeoutEndsTheSession) {
  run([this](asio::io_context& ctx) -> asio::awaitable<void> {
    auto sc = server_config();
    sc.transport.idle_timeout = std::chrono::milliseconds(400);
    auto cc = client_config();
    cc.transport.idle_timeout = std::chrono::milliseconds(400);
    auto server = wt::ServerEndpoint::create(ctx.get_executor(), sc);
    auto client = wt::ClientEndpoint::create(ctx.get_executor(), cc);
    if (!server || !client) {
      ADD_FAILURE() << "endpoints";
      co_return;
    }
    auto [srv, cli] = co_await (accept_session(*server) && client->connect(url(*server, "/idle")));
    if (!srv || !cli) {
      ADD_FAILURE() << "session";
      co_return;
    }
    // Neither side sends application data or sets a keep-alive here, and both have the 400 ms
    // limit. Each is expected to report timed_out itself, not a close received from the other.
    auto [a, b] = co_await (cli->closed() && srv->closed());
    EXPECT_EQ(a.kind, wt::ErrorKind::timed_out) << a.message();
    EXPECT_EQ(b.kind, wt::ErrorKind::timed_out) << b.message();
  });
}

TEST_F(Loopback, BadConfigurationIsReported) {
  // The context is never run: create() reports these errors directly in its result. With no
  // coroutine involved, the ASSERT macros can be used here.
  asio::io_context ctx;
  auto bad_key = server_config();
  bad_key.identity.private_key_pem = "not a key";
  auto r = wt::ServerEndpoint::create(ctx.get_executor(), bad_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, wt::ErrorKind::tls_identity);

  auto bad_address = server_config();
  bad_address.bind_address = "not an address";
  auto b = wt::ServerEndpoint::create(ctx.get_executor(), bad_address);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, wt::ErrorKind::bind_failed);

  // A port in use is refused whether either side has one socket or a group of them: a group
  // never takes in the sockets of another endpoint (another process).
  for (auto [held, joining] : {std::pair{1u, 1u}, std::pair{4u, 4u}, std::pair{1u, 4u}, std::pair{4u, 1u}}) {
    SCOPED_TRACE(std::to_string(held) + " then " + std::to_string(joining) + " sockets");
    auto holding = server_config();
    holding.workers = held;
    auto first = wt::ServerEndpoint::create(ctx.get_executor(), holding);
    ASSERT_TRUE(first);
    auto taken = server_config();
    // `first` stays alive to the end of the iteration, so its port is still held when the second
    // endpoint asks for it.
    taken.port = first->port();
    taken.workers = joining;
    auto second = wt::ServerEndpoint::create(ctx.get_executor(), taken);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, wt::ErrorKind::bind_failed);
    // The system's text for EADDRINUSE, which shows that the bind failed over the port and not for
    // some other reason such as the address.
    EXPECT_NE(second.error().message().find("Address already in use"), std::string::npos)
        << second.error().message();
  }
}

TEST_F(Loopback, ResetAndStopCarryWebTransportCodes) {
  run([this](asio::io_context& ctx) -> asio::awaitable<void> {
    auto server = wt::ServerEndpoint::create(ctx.get_executor(), server_config());
    auto client = wt::ClientEndpoint::create(ctx.get_executor(), client_config());
    if (!server || !client) {
      ADD_FAILURE() << "endpoints";
      co_return;
    }
    auto [srv, cli] = co_await (accept_session(*server) && client->connect(url(*server, "/codes")));
    if (!srv || !cli) {
      ADD_FAILURE() << "session";
      co_return;
    }
    // Server resets its half with 9: the client's read reports code 9.
    auto reset_side = [&]() -> asio::awaitable<void> {
      auto bi = co_await srv->open_bi();
      EXPECT_TRUE(bi);
      if (!bi) co_return;
      EXPECT_TRUE(co_await bi->send.write("partial"));
      EXPECT_TRUE(bi->send.reset(9));
    };
    auto reader = [&]() -> asio::awaitable<void> {
      auto bi = co_await cli->accept_bi();
      EXPECT_TRUE(bi);
      if (!bi) co_return;
      auto all = co_await bi->recv.read_all(1 << 20);
      // The bytes of "partial" may have arrived before the reset, but read_all must report the
      // reset and not pass off a cut stream as complete.
      EXPECT_FALSE(all);
      if (!all) {
        EXPECT_EQ(all.error().kind, wt::ErrorKind::stream_reset) << all.error().message();
        EXPECT_EQ(all.error().code, 9u);
      }
    };
    co_await (reset_side() && reader());

    // Server stops reading with 1000: the client's writes end with stream_stopped and 1000.
    auto stopper = [&]() -> asio::awaitable<void> {
      auto in = co_await srv->accept_uni();
      EXPECT_TRUE(in);
      if (!in) co_return;
      std::array<std::uint8_t, 4> first;
      // Reading something first makes sure that the stream is under way when it is stopped.
      EXPECT_TRUE(co_await in->read(first));
      EXPECT_TRUE(in->stop(1000));
    };
    auto writer = [&]() -> asio::awaitable<void> {
      auto out = co_await cli->open_uni();
      EXPECT_TRUE(out);
      if (!out) co_return;
      std::string chunk(64 * 1024, 'w');
      // A write can succeed before the stop has reached the client, so one write proves nothing.
      // The loop may offer up to 2000 x 65,536 = 131,072,000 bytes, and leaves at the first error.
      for (int i = 0; i < 2000; ++i) {
        auto w = co_await out->write(chunk);
        if (!w) {
          EXPECT_EQ(w.error().kind, wt::ErrorKind::stream_stopped) << w.error().message();
          EXPECT_EQ(w.error().code, 1000u);
          co_return;
        }
      }
      ADD_FAILURE() << "writes never saw the stop";
    };
    co_await (stopper() && writer());
  });
}

TEST_F(Loopback, SessionsSpreadOverWorkerSocketsAndEndWithTheEndpoint) {
  run([this](asio::io_context& ctx) -> asio::awaitable<void> {
    auto config = server_config();
    config.workers = 4;
    auto server = wt::ServerEndpoint::create(ctx.get_executor(), config);
    if (!server) {
      ADD_FAILURE() << server.error().message();
      co_return;
    }
    constexpr int sessions = 8;
    // One endpoint per session, so that the connections come from different source ports and the
    // kernel has something to spread over the four worker sockets.
    std::vector<wt::ClientEndpoint> clients;
    for (int i = 0; i < sessions; ++i) {
      auto c = wt::ClientEndpoint::create(ctx.get_executor(), client_config());
      if (!c) {
        ADD_FAILURE() << "client";
        co_return;
      }
      clients.push_back(std::move(*c));
    }
    std::vector<wt::Session> server_sessions;
    auto serve = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < sessions; ++i) {
        auto s = co_await accept_session(*server);
        EXPECT_TRUE(s);
        if (!s) co_return;
        // Keeps a server-side handle after the detached echo has finished and dropped its own, so
        // the sessions are still held when the endpoint is closed below.
        server_sessions.push_back(*s);
        asio::co_spawn(co_await asio::this_coro::executor, echo_bi(*s), asio::detached);
      }
    };
    auto use = [&](int i) -> asio::awaitable<std::optional<wt::Session>> {
      // connect() is called on an element of `clients`, which is filled completely beforehand;
      // growing the vector while these coroutines run would move the endpoints under them.
      auto s = co_await clients[i].connect(url(*server, "/worker"));
      EXPECT_TRUE(s);
      if (!s) co_return std::nullopt;
      auto bi = co_await s->open_bi();
      EXPECT_TRUE(bi);
      if (!bi) co_return std::nullopt;
      std::string msg = "session " + std::to_string(i);
      EXPECT_TRUE(co_await bi->send.write(msg));
      EXPECT_TRUE(bi->send.finish());
      auto back = co_await bi->recv.read_all(100);
      EXPECT_TRUE(back && *back == msg);
      co_return *s;
    };
    auto all_clients = [&]() -> asio::awaitable<std::vector<wt::Session>> {
      std::vector<wt::Session> out;
      // The operators join a number of coroutines fixed in the source, so the sessions go in
      // groups of four: 0 to 3, then 4 to 7. The session count must stay a multiple of four, or
      // the last group would index past `clients`.
      for (int i = 0; i < sessions; i += 4) {
        auto [a, b, c, d] = co_await (use(i) && use(i + 1) && use(i + 2) && use(i + 3));
        for (auto* s : {&a, &b, &c, &d}) {
          // A failed client returns nullopt and is left out; the count checked after the wait then
          // comes up short.
          if (*s) out.push_back(**s);
        }
      }
      co_return out;
    };
    auto client_sessions = co_await (serve() && all_clients());
    EXPECT_EQ(client_sessions.size(), static_cast<std::size_t>(sessions));
    // Shutting the endpoint down (GOAWAY, then close) ends every client session.
    server->close();
    for (auto& s : client_sessions) {
      wt::Error e = co_await s.closed();
      EXPECT_EQ(e.kind, wt::ErrorKind::connection_lost) << e.message();
    }
  });
}

// The kernel spreads the server's sockets by the 4-tuple, so after each move the client's packets
// most likely land on another worker's socket than the one that owns the connection (all six
// stay on it once in 4,096 runs). The session goes on: its packets reach their connection, the
// answers follow the new path, and the server reports the address the client has proven.
TEST_F(Loopback, SessionSurvivesTheClientsAddressChanges) {
  run([this](asio::io_context& ctx) -> asio::awaitable<void> {
    auto config = server_config();
    config.workers = 4;
    auto server = wt::ServerEndpoint::create(ctx.get_executor(), config);
    auto client = wt::ClientEndpoint::create(ctx.get_executor(), client_config());
    if (!server || !client) {
      ADD_FAILURE() << "endpoints";
      co_return;
    }
    // The client connects to the relay's port instead of the server's, so its packets pass through
    // here and a rebind changes their source without the client taking part.
    Rebinder nat(server->port());
    std::optional<wt::IncomingSession> incoming;
    auto serve = [&]() -> asio::awaitable<wt::Expected<wt::Session>> {
      auto in = co_await server->accept();
      if (!in) co_return std::unexpected(in.error());
      // Kept outside the coroutine because remote_address() is asked again after each move, long
      // after the request has been accepted.
      incoming = *in;
      auto request = co_await in->request();
      if (!request) co_return std::unexpected(request.error());
      co_return co_await request->accept();
    };
    auto [srv, cli] =
        co_await (serve() && client->connect("https://127.0.0.1:" + std::to_string(nat.port()) + "/move"));
    if (!srv || !cli) {
      ADD_FAILURE() << (srv ? cli.error().message() : srv.error().message());
      co_return;
    }
    // The session is a parameter and not a capture: a parameter is copied into the coroutine
    // frame, while a captured local could be gone before the detached coroutine ends.
    auto echo_datagrams = [](wt::Session s) -> asio::awaitable<void> {
      for (;;) {
        auto d = co_await s.receive_datagram();
        if (!d) co_return;
        (void)s.send_datagram(*d);
      }
    };
    auto echo_streams = [](wt::Session s) -> asio::awaitable<void> {
      for (;;) {
        auto bi = co_await s.accept_bi();
        if (!bi) co_return;
        auto all = co_await bi->recv.read_all(1024);
        if (all) (void)co_await bi->send.write(*all);
        (void)bi->send.finish();
      }
    };
    // Spawned on ctx and not on the body's strand, so the echoes can run on the other thread at
    // the same time as the loop below. They work on their own session handles and touch none of
    // its locals.
    asio::co_spawn(ctx, echo_datagrams(*srv), asio::detached);
    asio::co_spawn(ctx, echo_streams(*srv), asio::detached);

    constexpr int moves = 6;
    // Round 0 has no rebind and shows that the path works before anything moves; rounds 1 to 6
    // each follow a move.
    for (int move = 0; move <= moves; ++move) {
      // No SCOPED_TRACE: the coroutine resumes on either thread.
      const std::string at = "after move " + std::to_string(move);
      if (move > 0) nat.rebind();
      // Read after the rebind, so it names the new port that the server should come to report.
      const std::string expected_remote = "127.0.0.1:" + std::to_string(nat.source_port());
      const std::string msg = "datagram " + std::to_string(move);
      // A datagram caught in flight by the move is lost, as it may be on a real network: sent
      // again until its echo is back. Late echoes of earlier rounds are skipped.
      bool echoed = false;
      // Up to 40 sends with 20 waits of 10 ms each, about 8 seconds for one move. Both loops stop
      // as soon as the echo is seen.
      for (int attempt = 0; attempt < 40 && !echoed; ++attempt) {
        EXPECT_TRUE(cli->send_datagram(as_bytes(msg))) << at;
        for (int wait = 0; wait < 20 && !echoed; ++wait) {
          asio::steady_timer pause(ctx, std::chrono::milliseconds(10));
          co_await pause.async_wait(asio::use_awaitable);
          std::array<std::uint8_t, 64> buf;
          // There are two layers: an empty outer value means that nothing is queued and ends the
          // loop, while the inner one holds either an error or the number of bytes written to buf.
          while (auto got = cli->try_receive_datagram(buf)) {
            if (!*got) {
              ADD_FAILURE() << at << ", datagram: " << got->error().message();
              co_return;
            }
            // The text carries the round number, so a late "datagram 2" does not count as the echo
            // for round 3.
            if (std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**got)) == msg) echoed = true;
          }
        }
      }
      if (!echoed) {
        ADD_FAILURE() << at << ": no datagram echoed";
        co_return;
      }
      auto bi = co_await cli->open_bi();
      if (!bi) {
        ADD_FAILURE() << at << ", open: " << bi.error().message();
        co_return;
      }
      const std::string line = "stream " + std::to_string(move);
      EXPECT_TRUE(co_await bi->send.write(line)) << at;
      EXPECT_TRUE(bi->send.finish()) << at;
      // A new stream in each round shows that streams, and not just datagrams, get through on the
      // changed path in both directions.
      auto answer = co_await bi->recv.read_all(1024);
      if (!answer) {
        ADD_FAILURE() << at << ", stream: " << answer.error().message();
        co_return;
      }
      EXPECT_EQ(*answer, line) << at;
      // The new path is validated by a round trip of its own; give it a moment.
      std::string remote = incoming->remote_address();
      // Polls for at most 200 x 10 ms = 2 seconds; if the address has not changed by then, the
      // comparison after the loop reports it.
      for (int i = 0; i < 200 && remote != expected_remote; ++i) {
        asio::steady_timer pause(ctx, std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::use_awaitable);
        remote = incoming->remote_address();
      }
      EXPECT_EQ(remote, expected_remote) << at;
    }
    cli->close(0, "done");
    wt::Error end = co_await srv->closed();
    EXPECT_EQ(end.kind, wt::ErrorKind::session_closed) << end.message();
    client->close();
    server->close();
  });
}

// With several sockets, an id none of them knows is still answered with a reset.
TEST_F(Loopback, AnswersUnknownVersionsAndUnknownConnections) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::function<bool(const std::vector<std::uint8_t>&)> expected_reply;
  };
  // A long header with four version bytes, then two ids, each after its length of 8: the bytes 1
  // to 8, then eight nines. A version negotiation reply swaps the ids, which is why the check
  // below looks for length 8 followed by a 9.
  std::vector<std::uint8_t> unknown_version = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  // QUIC has clients pad their first datagrams to 1200 bytes, and servers may ignore shorter ones,
  // so the 23 header bytes are filled up with zeros.
  unknown_version.resize(1200, 0);
  std::vector<std::uint8_t> unknown_connection = {0x40};
  for (int i = 0; i < 18; ++i) unknown_connection.push_back(static_cast<std::uint8_t>(0xa0 + i));
  // The 19 bytes so far grow to 100. A stateless reset has to be shorter than the packet that
  // provoked it, so the packet must leave room for a reply of at least 21 bytes.
  unknown_connection.resize(100, 0x55);
  const std::vector<Case> cases = {
      {"version negotiation", unknown_version,
       [](const std::vector<std::uint8_t>& r) {
         // Long header, version 0, our client's connection ids echoed back swapped, version 1 offered.
         return r.size() > 7 && (r[0] & 0x80) && r[1] == 0 && r[2] == 0 && r[3] == 0 && r[4] == 0 && r[5] == 8 &&
                r[6] == 9 && r.back() == 1;
       }},
      {"stateless reset", unknown_connection,
       [](const std::vector<std::uint8_t>& r) {
         // Short header, shorter than what provoked it, ending in a 16-byte token.
         return r.size() >= 21 && r.size() < 100 && (r[0] & 0x80) == 0 && (r[0] & 0x40);
       }},
  };
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(workers) + " sockets");
    asio::io_context ctx;
    auto config = server_config();
    config.workers = workers;
    auto server = wt::ServerEndpoint::create(ctx.get_executor(), config);
    ASSERT_TRUE(server);
    // The server runs on its own thread because the test thread blocks in recv. The 10 second
    // bound ends the runner even if work remains.
    std::thread runner([&] { ctx.run_for(std::chrono::seconds(10)); });
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // EXPECT and not ASSERT from here to the join: an early return would destroy a joinable thread
    // and end the whole test program.
    EXPECT_GE(fd, 0);
    timeval tv{5, 0};  // a hang guard only
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server->port());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(::sendto(fd, c.packet.data(), c.packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(c.packet.size()));
      std::vector<std::uint8_t> reply(2048);
      ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      EXPECT_GT(n, 0);
      // A failed receive returns -1, which becomes length 0. Both checks test the size first, so
      // an empty reply fails without being indexed.
      reply.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      EXPECT_TRUE(c.expected_reply(reply)) << "reply of " << n << " bytes";
    }
    ::close(fd);
    // Posted so that close() runs on the runner's thread in turn with the server's other handlers,
    // and not beside them. With its work gone, the context can return before the 10 seconds are
    // up.
    asio::post(ctx, [&] { server->close(); });
    runner.join();
  }
}

TEST_F(Loopback, StreamCreditIsReturnedAsStreamsEnd) {
  run([this](asio::io_context& ctx) -> asio::awaitable<void> {
    auto server = wt::ServerEndpoint::create(ctx.get_executor(), server_config());
    auto client = wt::ClientEndpoint::create(ctx.get_executor(), client_config());
    if (!server || !client) {
      ADD_FAILURE() << "endpoints";
      co_return;
    }
    auto [srv, cli] = co_await (accept_session(*server) && client->connect(url(*server, "/many")));
    if (!srv || !cli) {
      ADD_FAILURE() << "session";
      co_return;
    }
    auto serve = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto bi = co_await srv->accept_bi();
        if (!bi) co_return;
        auto all = co_await bi->recv.read_all(64);
        if (all) {
          (void)co_await bi->send.write(*all);
        }
        (void)bi->send.finish();
      }
    };
    // More streams, one after another, than the 100 the peer allows at first.
    auto use = [&]() -> asio::awaitable<void> {
      // Stream 100 is the first beyond the initial allowance and can open only if credit from
      // ended streams has come back; otherwise open_bi would wait until the time limit of run().
      for (int i = 0; i < 250; ++i) {
        auto bi = co_await cli->open_bi();
        if (!bi) {
          ADD_FAILURE() << "stream " << i << ": " << bi.error().message();
          co_return;
        }
        std::string msg = std::to_string(i);
        EXPECT_TRUE(co_await bi->send.write(msg));
        EXPECT_TRUE(bi->send.finish());
        // Reads to the end of the echo, so both halves of the stream are finished before the next
        // one is opened.
        auto back = co_await bi->recv.read_all(64);
        if (!back || *back != msg) {
          ADD_FAILURE() << "stream " << i;
          co_return;
        }
      }
    };
    co_await (use() || serve());
  });
}

namespace {

// The cases below depend on these values. 600 ms lies below the 1000 ms credential check and below
// the two 400 ms pauses together, and 4096 bytes lie below what either flood sends. Change one of
// them only together with the waits and sizes there.
wt::SessionLimits test_limits() {
  wt::SessionLimits limits;
  limits.authentication_timeout = std::chrono::milliseconds(600);
  limits.unauthenticated_bytes = 4096;
  limits.close_code = 1;
  limits.close_reason = "auth.required";
  return limits;
}

}  // namespace

// Until the server marks a session authenticated, the session has a deadline and a byte budget
// over its streams and datagrams; past either it is closed with the configured code and reason.
TEST_F(Loopback, UnauthenticatedSessionsAreHeldToTheirLimits) {
  // checked_*: the server holds the deadline past its end while it checks credentials, then
  // accepts them or lets the deadline run on.
  enum class Client { silent, stream_flood, datagram_flood, echo_twice, checked_then_accepted, checked_then_refused };
  struct Case {
    const char* name;
    Client client;
    bool authenticated;          // the server marks the session authenticated once accepted
    const char* server_sees;     // part of the server's end, empty: the session goes on
  };
  const Case cases[] = {
      {"silent", Client::silent, false, "session refused: not authenticated in time"},
      {"a stream beyond the budget", Client::stream_flood, false, "session refused: sent more than 4096 bytes"},
      {"datagrams beyond the budget", Client::datagram_flood, false, "session refused: sent more than 4096 bytes"},
      {"authenticated: no deadline, no budget", Client::echo_twice, true, ""},
      {"credentials checked past the deadline, then accepted", Client::checked_then_accepted, false, ""},
      {"credentials checked past the deadline, then refused", Client::checked_then_refused, false,
       "session refused: not authenticated in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](asio::io_context& ctx) -> asio::awaitable<void> {
      auto sc = server_config();
      sc.limits = test_limits();
      auto server = wt::ServerEndpoint::create(ctx.get_executor(), sc);
      auto client = wt::ClientEndpoint::create(ctx.get_executor(), client_config());
      if (!server || !client) {
        ADD_FAILURE() << "endpoints";
        co_return;
      }
      auto [srv, cli] = co_await (accept_session(*server) && client->connect(url(*server, "/limits")));
      if (!srv || !cli) {
        ADD_FAILURE() << "session";
        co_return;
      }
      // Done before the client sends anything, so none of its traffic falls under the budget.
      if (c.authenticated) srv->mark_authenticated();
      const std::string big = pattern(64 * 1024, 7);
      switch (c.client) {
        case Client::silent:
          break;
        case Client::stream_flood: {
          auto bi = co_await cli->open_bi();
          // 65,536 bytes against a budget of 4096. The result is dropped because the server may
          // close the session while the write is still in progress.
          if (bi) (void)co_await bi->send.write(as_bytes(big));
          break;
        }
        case Client::datagram_flood:
          // Ten datagrams of 1000 bytes: the fifth brings the total to 5000 and past the budget,
          // so some can be lost without changing the outcome.
          for (int i = 0; i < 10; ++i) (void)cli->send_datagram(as_bytes(big.substr(0, 1000)));
          break;
        case Client::echo_twice: {
          // Past the deadline and well past the budget, both ways.
          auto rounds = [&]() -> asio::awaitable<void> {
            auto bi = co_await cli->open_bi();
            if (!bi) {
              ADD_FAILURE() << "open_bi";
              co_return;
            }
            // Two rounds with a 400 ms pause after each last at least 800 ms, which is past the
            // 600 ms deadline, and each round moves 65,536 bytes in each direction.
            for (int round = 0; round < 2; ++round) {
              EXPECT_TRUE(co_await bi->send.write(as_bytes(big)));
              std::string back(big.size(), '\0');
              std::size_t got = 0;
              while (got < back.size()) {
                auto n = co_await bi->recv.read(
                    std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(back.data()) + got, back.size() - got));
                // If the stream ends early, the rest of `back` stays zero and the comparison below
                // fails, so no separate error is needed here.
                if (!n || *n == 0) break;
                got += *n;
              }
              EXPECT_EQ(back, big);
              asio::steady_timer pause(ctx, std::chrono::milliseconds(400));
              co_await pause.async_wait(asio::use_awaitable);
            }
            (void)bi->send.finish();
          };
          co_await (echo_bi(*srv) && rounds());
          cli->close(0, "done");
          break;
        }
        case Client::checked_then_accepted:
        case Client::checked_then_refused: {
          // Held before the 600 ms have passed, so the 1000 ms wait crosses the deadline without
          // ending the session.
          srv->hold_authentication_deadline(true);
          asio::steady_timer checking(ctx, std::chrono::milliseconds(1000));
          co_await checking.async_wait(asio::use_awaitable);
          if (c.client == Client::checked_then_refused) {
            // The deadline has already passed by now, so releasing the hold must end the session
            // as if the time had just run out.
            srv->hold_authentication_deadline(false);
            break;
          }
          srv->mark_authenticated();
          cli->close(0, "done");
          break;
        }
      }
      wt::Error seen = co_await cli->closed();
      wt::Error ended = co_await srv->closed();
      // An empty text marks the cases in which the client closes the session itself: it sees
      // locally_closed and the server session_closed. In the refused cases the roles are reversed.
      if (*c.server_sees == '\0') {
        EXPECT_EQ(seen.kind, wt::ErrorKind::locally_closed) << seen.message();
        EXPECT_EQ(ended.kind, wt::ErrorKind::session_closed) << ended.message();
        co_return;
      }
      EXPECT_EQ(seen.kind, wt::ErrorKind::session_closed) << seen.message();
      EXPECT_EQ(seen.code, 1u);
      EXPECT_EQ(seen.reason, "auth.required");
      EXPECT_EQ(ended.kind, wt::ErrorKind::locally_closed);
      // The exact cause appears in the server's own error detail; the client receives only the
      // configured code and reason.
      EXPECT_NE(ended.detail.find(c.server_sees), std::string::npos) << ended.message();
    });
  }
}

namespace {
// Spawned detached, so the address and the shared counters are taken by value and live in the
// frame. The client is only referenced and has to stay in place while connect() uses it.
asio::awaitable<void> connect_and_count(wt::ClientEndpoint& client, std::string to,
                                        std::shared_ptr<std::atomic<int>> connected,
                                        std::shared_ptr<std::atomic<int>> ended) {
  auto session = co_await client.connect(std::move(to));
  // Counted before `ended`, so that once `ended` has reached the number of attempts, `connected`
  // is final.
  if (session) ++*connected;
  ++*ended;
  // Holds the session until it ends, so that the connection is not let go while later attempts are
  // still waiting.
  if (session) co_await session->closed();
}
}  // namespace

// More connection attempts at once than the accept queue holds, while the application takes
// none: those beyond it are dropped before they hold state and come in again with the client's
// retransmitted Initial, so every one connects once the application accepts.
// A dropped attempt's Initial comes again after 1, 3, 7, 15, 31 s (the handshake's backoff).
// With the usual 10 s handshake deadline a loaded machine, where two hundred handshakes take
// seconds of CPU and the queue drains late, leaves the last retry too little time: the deadline
// here, on both sides, is what such a machine needs, and an attempt that fails all the same does
// not stop the accepting.
TEST_F(Loopback, AttemptsBeyondTheAcceptQueueConnectOnceItDrains) {
  constexpr int kAttempts = 200;
  // Longer than the 30 seconds run() allows by default, which is why this test passes a limit of
  // 180 seconds of its own.
  constexpr auto kHandshake = std::chrono::seconds(90);
  run(
      [&](asio::io_context& ctx) -> asio::awaitable<void> {
        auto sc = server_config();
        sc.transport.handshake_timeout = kHandshake;
        auto cc = client_config();
        cc.transport.handshake_timeout = kHandshake;
        auto server = wt::ServerEndpoint::create(ctx.get_executor(), sc);
        auto client = wt::ClientEndpoint::create(ctx.get_executor(), cc);
        if (!server || !client) {
          ADD_FAILURE() << "endpoints";
          co_return;
        }
        // Counted from the runtime's threads.
        auto connected = std::make_shared<std::atomic<int>>(0), ended = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < kAttempts; ++i) {
          asio::co_spawn(ctx, connect_and_count(*client, url(*server, "/queue"), connected, ended), asio::detached);
        }
        // Nothing is accepted during these 1500 ms, so the attempts pile up and those beyond the
        // queue are dropped.
        asio::steady_timer pause(ctx, std::chrono::milliseconds(1500));
        co_await pause.async_wait(asio::use_awaitable);
        std::vector<wt::Session> held;
        auto accepting = [&]() -> asio::awaitable<void> {
          while (static_cast<int>(held.size()) < kAttempts) {
            auto incoming = co_await server->accept();
            if (!incoming) co_return;
            auto request = co_await incoming->request();
            // An attempt that failed on its way is skipped, while an error from accept() above
            // ends the loop, since then the endpoint itself gives no more connections.
            if (!request) continue;
            auto session = co_await request->accept();
            if (session) held.push_back(std::move(*session));
          }
        };
        auto all_ended = [&]() -> asio::awaitable<void> {
          // The counter cannot wake a coroutine, so it is looked at every 20 ms.
          while (*ended < kAttempts) {
            asio::steady_timer tick(ctx, std::chrono::milliseconds(20));
            co_await tick.async_wait(asio::use_awaitable);
          }
        };
        // If an attempt failed, `held` never reaches 200 and accepting() would wait for good; the
        // race ends it once all attempts have an outcome.
        co_await (accepting() || all_ended());
        // When accepting() wins the race, some clients may not have seen their acceptance yet, so
        // the count is read only after all of them have ended.
        co_await all_ended();
        EXPECT_EQ(connected->load(), kAttempts);
        for (auto& session : held) session.close(0, "done");
        client->close();
      },
      2, std::chrono::seconds(180));
}

// One address holds at most the configured number of connections: the next is refused in its
// first packet, and a place freed by a connection that ended is taken again.
TEST_F(Loopback, ConnectionsPerSourceAddressAreCapped) {
  run([&](asio::io_context& ctx) -> asio::awaitable<void> {
    auto sc = server_config();
    sc.limits.sessions_per_source = 2;
    auto server = wt::ServerEndpoint::create(ctx.get_executor(), sc);
    auto client = wt::ClientEndpoint::create(ctx.get_executor(), client_config());
    if (!server || !client) {
      ADD_FAILURE() << "endpoints";
      co_return;
    }
    std::vector<wt::Session> held;  // the server's sessions, in the order they came
    // Runs beside the body for the whole test, because connect() completes only when the server
    // accepts the request.
    auto acceptor = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto session = co_await accept_session(*server);
        if (!session) co_return;
        held.push_back(std::move(*session));
      }
    };
    auto body = [&]() -> asio::awaitable<void> {
      // The connects run one after another, so it is certain that the third attempt is the one
      // over the cap of two.
      auto c1 = co_await client->connect(url(*server, "/one"));
      auto c2 = co_await client->connect(url(*server, "/two"));
      if (!c1 || !c2) {
        ADD_FAILURE() << "the first two sessions";
        co_return;
      }
      auto third = co_await client->connect(url(*server, "/three"));
      if (third) {
        ADD_FAILURE() << "a third session from the address";
        co_return;
      }
      EXPECT_EQ(third.error().kind, wt::ErrorKind::handshake_failed) << third.error().message();
      // The text comes from the server's refusal, so it shows that the cap was the cause and not
      // some other handshake failure.
      EXPECT_NE(third.error().detail.find("too many sessions from this address"), std::string::npos)
          << third.error().message();
      // The first ends on both sides and lets go of its connection.
      c1->close(0, "bye");
      (void)co_await held.front().closed();
      // Assigning an empty Session drops the handle. The first entry belongs to c1 because
      // sessions are stored in the order they came.
      held.front() = wt::Session();
      *c1 = wt::Session();
      bool again = false;
      // The place need not be free the moment the handles are gone, so the connect is retried up
      // to 50 times with 100 ms in between, about 5 seconds of pauses.
      for (int attempt = 0; attempt < 50 && !again; ++attempt) {
        asio::steady_timer pause(ctx, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
        again = (co_await client->connect(url(*server, "/again"))).has_value();
      }
      EXPECT_TRUE(again);
    };
    // acceptor() ends only on an error, so it is raced and gets cancelled when the body returns.
    co_await (acceptor() || body());
  });
}
