// The router's WebTransport relay over loopback UDP: a client of this project's stack talks
// through the relay to a backend endpoint of the same stack.

#include "edge/wt_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.hpp"
#include "net/webtransport/tests/test_cert.hpp"

namespace {

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using vostrel_server::SocketAddress;
using vostrel_server::state::AppState;
using vostrel_server::wt_relay::RelayBackend;

// The span points into the caller's text without copying, so the text has to stay alive as long as
// the span is used.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A UDP port that was free a moment ago: the relay takes its port from the edge's bind address.
std::uint16_t free_udp_port() {
  // Port 0 lets the system choose. The socket closes on return, so the port is merely likely to be
  // free afterwards. Tests also use such a port as an address where nobody answers.
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));
  return socket.local_endpoint().port();
}

// Mostly used as the losing or winning side of ||: when the other side finishes first, the wait is
// cancelled along with its timer.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Two steps: a connection arrives, then its session request is read. The request comes back
// undecided, and the caller goes on to accept() or refuse() it.
asio::awaitable<wt::Expected<wt::SessionRequest>> next_request(wt::ServerEndpoint& server) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return std::unexpected(incoming.error());
  co_return co_await incoming->request();
}

// Returns fewer than n bytes when the stream ends or fails, which the callers notice by comparing
// the text.
asio::awaitable<std::string> read_exact(wt::RecvStream& recv, std::size_t n) {
  std::string out;
  std::array<std::uint8_t, 256> buf;
  while (out.size() < n) {
    // The read is capped at what is still missing, so later bytes stay in the stream for the next
    // reader. With n = 5 and nothing read yet, the cap is 5 and not 256.
    auto got = co_await recv.read(std::span(buf.data(), std::min(buf.size(), n - out.size())));
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  co_return out;
}

// Datagrams may be lost: sends until one arrives at `to`, at most 50 times.
asio::awaitable<std::string> datagram_across(wt::Session& from, wt::Session& to, std::string payload) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    EXPECT_TRUE(from.send_datagram(bytes(payload)));
    // Index 0 means a datagram or an error arrived; index 1 means 100 ms passed and the payload is
    // sent again. Fifty rounds make about 5 s. A late duplicate does no harm, as each direction of
    // a session carries a single payload.
    auto r = co_await (to.receive_datagram() || sleep_for(100ms));
    if (r.index() == 0) {
      auto& got = std::get<0>(r);
      if (!got) co_return "receive failed: " + got.error().message();
      co_return std::string(got->begin(), got->end());
    }
  }
  co_return "no datagram arrived";
}

// Holds references to objects that live in the fixture and in run(), so it is valid just while the
// test body runs.
struct Env {
  wt::ServerEndpoint& backend;
  wt::ClientEndpoint& client;
  std::uint16_t relay_port;
  vostrel_common::log::Capture& logs;

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(relay_port) + std::string(path);
  }

  // Waits up to 5 s for a log line that holds every one of `parts`. (A plain function that
  // builds the list: g++ 12 miscompiles a braced list inside a co_await expression.)
  template <class... S>
  asio::awaitable<bool> logged(S... parts) {
    return logged_all(std::vector<std::string>{std::string(parts)...});
  }
  // All parts have to occur in one line, in any order. Each round scans the whole capture, so a
  // line from an earlier case can match too; tests that repeat a message clear the capture first.
  // 250 rounds of 20 ms make the 5 s.
  asio::awaitable<bool> logged_all(std::vector<std::string> parts) {
    for (int i = 0; i < 250; ++i) {
      for (const auto& line : logs.lines()) {
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) co_return true;
      }
      co_await sleep_for(20ms);
    }
    co_return false;
  }
};

class WtRelay : public ::testing::Test {
 protected:
  using Tweak = std::function<void(AppState&, asio::any_io_executor)>;

  // One identity serves both the backend and the relay, so a single certificate digest is enough
  // for the test client.
  void SetUp() override {
    auto cert = wt::testing::make_test_certificate();
    identity_ = wt::TlsIdentity{cert.certificate_pem, cert.private_key_pem};
  }

  // Starts a backend endpoint, the relay in front of it (subscribe, voice and video upstreams are
  // three spellings of the backend's address, so the backend sees which one was used) and a test
  // client, then runs `body`. A hang fails after 20 s.
  void run(std::function<asio::awaitable<void>(Env&)> body, Tweak tweak = {}) {
    // Declared first so that it is destroyed last: the endpoints and the relay's state below all
    // use its executor.
    asio::io_context ctx;
    wt::ServerConfig backend_config;
    backend_config.identity = identity_;
    auto backend = wt::ServerEndpoint::create(ctx.get_executor(), backend_config);
    wt::ClientConfig client_config;
    // The client trusts exactly this leaf digest. The relay presents the same identity, so
    // connecting to the relay passes without any certificate authority.
    client_config.verification = wt::CertificateVerification::sha256_pins({*identity_.leaf_digest()});
    auto client = wt::ClientEndpoint::create(ctx.get_executor(), client_config);
    ASSERT_TRUE(backend && client);
    std::string port = std::to_string(backend->port());
    AppState st;
    // The port has to be known before the relay starts, because the client's URL is built from it.
    st.edge_args.https_bind = SocketAddress{"127.0.0.1", free_udp_port(), false};
    st.subscribe_upstream = "127.0.0.1:" + port;
    st.voice_upstream = "[::1]:" + port;
    st.video_upstream = "localhost:" + port;
    auto wt_client = vostrel_server::state::create_wt_client(ctx.get_executor(),
                                                             vostrel_server::state::build_wt_client_config());
    ASSERT_TRUE(wt_client) << wt_client.error().report();
    st.wt_client = *wt_client;
    // Runs after the defaults are in place and before the state becomes const, so a test can
    // replace any upstream or the client endpoint.
    if (tweak) tweak(st, ctx.get_executor());
    auto state = std::make_shared<const AppState>(std::move(st));
    Env env{*backend, *client, state->edge_args.https_bind.port, logs_};

    bool done = false;
    std::exception_ptr error;
    // The body must not connect before the relay listens, and the log line is the signal for that.
    // If it does not come, the body is skipped and the expectation fails.
    auto after_start = [&]() -> asio::awaitable<void> {
      bool started = co_await env.logged("info vostrel_server::wt_relay WebTransport listener started bind=127.0.0.1:" +
                                          std::to_string(env.relay_port));
      EXPECT_TRUE(started);
      if (started) co_await body(env);
    };
    // A named argument: GCC 12 frees a braced temporary in a co_await expression twice.
    const vostrel_net::webtransport::SessionLimits no_limits;
    // Two threads run the context, so the strand keeps the branches of the || expression from
    // running at the same time and touching shared state together.
    asio::co_spawn(
        asio::make_strand(ctx),
        [&]() -> asio::awaitable<void> {
          // The first branch to finish decides. Index 0 is the test body; index 1 is the relay
          // returning by itself, which counts as a failure and is reported; index 2 is the 20 s
          // limit, which leaves done false. The other branches are cancelled.
          auto r = co_await (after_start() || vostrel_server::wt_relay::run_wt_proxy(identity_, state, no_limits) ||
                             sleep_for(20s));
          done = r.index() == 0;
          if (r.index() == 1) ADD_FAILURE() << std::get<1>(r).error().report();
        },
        [&](std::exception_ptr e) {
          // The exception is kept and rethrown on the test's own thread after the join. Thrown out
          // of run() on the second thread, it would terminate the process.
          error = e;
          // The relay's session tasks run until their sessions end: stop them here.
          ctx.stop();
        });
    std::thread second([&] { ctx.run(); });
    ctx.run();
    // After the join no other thread runs the context, so done and error can be read without a
    // lock.
    second.join();
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(done) << "test body did not finish";
  }

  wt::TlsIdentity identity_;
  // Belongs to the fixture and not to one run(), so a test that calls run() several times sees the
  // lines of earlier runs unless it clears them.
  vostrel_common::log::Capture logs_;
};

TEST(WtRelayBackend, ChosenByPathPrefix) {
  struct Case {
    std::string_view path;
    std::optional<RelayBackend> backend;
  };
  // Screenshare has no backend of its own and goes to Video. Voice needs its trailing slash,
  // events does not, and the match is case-sensitive. A path without a backend gives nullopt,
  // which the relay refuses.
  const Case cases[] = {
      {"/streaming/v1/events", RelayBackend::Subscribe},
      {"/streaming/v1/events/x?y=1", RelayBackend::Subscribe},
      {"/streaming/v1/voice/communities/1/channels/2", RelayBackend::Voice},
      {"/streaming/v1/video/communities/1/channels/2", RelayBackend::Video},
      {"/streaming/v1/screenshare/communities/1/channels/2", RelayBackend::Video},
      {"/streaming/v1/voice", std::nullopt},
      {"/streaming/v1/Voice/x", std::nullopt},
      {"/streaming/v1/chat", std::nullopt},
      {"/api/v1/users", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vostrel_server::wt_relay::relay_backend_for(c.path), c.backend) << c.path;
  }
  EXPECT_EQ(to_string(RelayBackend::Voice), "Voice");
  EXPECT_EQ(to_string(RelayBackend::Video), "Video");
  EXPECT_EQ(to_string(RelayBackend::Subscribe), "Subscribe");
}

TEST(WtClient, CreatedOnAnEphemeralPortOrFailsWithItsLabel) {
  asio::io_context ctx;
  auto made = vostrel_server::state::create_wt_client(ctx.get_executor(), vostrel_server::state::build_wt_client_config());
  ASSERT_TRUE(made) << made.error().report();
  // The bind port is 0 in the default configuration's sense of "any", so a nonzero value here is
  // the one the system assigned.
  EXPECT_NE((*made)->endpoint.port(), 0);

  vostrel_server::state::WtClientConfig unbindable;
  unbindable.bind = SocketAddress{"192.0.2.1", 0, false};  // not an address of this host
  auto failed = vostrel_server::state::create_wt_client(ctx.get_executor(), unbindable);
  ASSERT_FALSE(failed);
  // The message is just the outer label; the reason from the system is kept among the causes.
  EXPECT_EQ(failed.error().message(), "create webtransport client endpoint");
  EXPECT_FALSE(failed.error().causes().empty());
}

TEST_F(WtRelay, RelaysDatagramsAndStreamsBothWaysUntilTheClientLeaves) {
  run([](Env& env) -> asio::awaitable<void> {
    const std::string port = std::to_string(env.backend.port());
    struct Case {
      std::string path;
      std::string backend;
      std::string authority;
    };
    // Each upstream spells the same backend differently, so the authority the backend sees proves
    // which upstream was chosen. The voice path also carries a query, which has to arrive
    // unchanged.
    const Case cases[] = {
        {"/streaming/v1/events", "Subscribe", "127.0.0.1:" + port},
        {"/streaming/v1/screenshare/communities/7/channels/9", "Video", "localhost:" + port},
        {"/streaming/v1/voice/communities/7/channels/9?x=1", "Voice", "[::1]:" + port},
    };
    for (const auto& c : cases) {
      // No SCOPED_TRACE here: gtest keeps it per thread, and this coroutine changes threads.
      std::cout << "case " << c.path << std::endl;
      // The messages repeat between cases, so old lines would satisfy the waits below at once.
      env.logs.clear();
      // Both have to run side by side: the backend gets no request until a client connects, so
      // awaiting next_request alone first would wait forever.
      auto [request, cli] = co_await (next_request(env.backend) && env.client.connect(env.url(c.path)));
      if (!request || !cli) {
        ADD_FAILURE() << (request ? cli.error().message() : request.error().message());
        co_return;
      }
      // The upstream request names the backend's own authority and the client's path as sent.
      EXPECT_EQ(request->path(), c.path);
      EXPECT_EQ(request->authority(), c.authority);
      auto srv = co_await request->accept();
      if (!srv) {
        ADD_FAILURE() << srv.error().message();
        co_return;
      }
      EXPECT_TRUE(co_await env.logged("info vostrel_server::wt_relay WebTransport session opened",
                                       "backend=" + c.backend, "target=" + c.authority, c.path));

      // Different texts for the two directions would expose a datagram sent back to its own
      // sender.
      EXPECT_EQ(co_await datagram_across(*cli, *srv, "up " + c.backend), "up " + c.backend);
      EXPECT_EQ(co_await datagram_across(*srv, *cli, "down " + c.backend), "down " + c.backend);

      // A stream opened by the client.
      auto cbi = co_await cli->open_bi();
      if (!cbi) {
        ADD_FAILURE() << cbi.error().message();
        co_return;
      }
      // The write comes before accept_bi because a QUIC peer learns of a new stream when its first
      // frame arrives, not when it is opened.
      EXPECT_TRUE(co_await cbi->send.write("hello"));
      auto sbi = co_await srv->accept_bi();
      if (!sbi) {
        ADD_FAILURE() << sbi.error().message();
        co_return;
      }
      EXPECT_EQ(co_await read_exact(sbi->recv, 5), "hello");
      EXPECT_TRUE(co_await sbi->send.write("world"));
      EXPECT_EQ(co_await read_exact(cbi->recv, 5), "world");
      // The client's end of its side reaches the backend while the backend still sends.
      EXPECT_TRUE(cbi->send.finish());
      auto srv_rest = co_await sbi->recv.read_all(64);
      // Empty because read_exact took exactly the five bytes of "hello" and the finish added none.
      EXPECT_TRUE(srv_rest && srv_rest->empty());
      EXPECT_TRUE(co_await sbi->send.write("answer"));
      EXPECT_TRUE(sbi->send.finish());
      auto cli_rest = co_await cbi->recv.read_all(64);
      EXPECT_TRUE(cli_rest && *cli_rest == "answer");

      // A stream opened by the backend.
      auto sbi2 = co_await srv->open_bi();
      if (!sbi2) {
        ADD_FAILURE() << sbi2.error().message();
        co_return;
      }
      // Writing first matters here too, this time so that the client's accept_bi can complete.
      EXPECT_TRUE(co_await sbi2->send.write("from backend"));
      auto cbi2 = co_await cli->accept_bi();
      if (!cbi2) {
        ADD_FAILURE() << cbi2.error().message();
        co_return;
      }
      EXPECT_EQ(co_await read_exact(cbi2->recv, 12), "from backend");
      EXPECT_TRUE(co_await cbi2->send.write("from client"));
      EXPECT_EQ(co_await read_exact(sbi2->recv, 11), "from client");
      // A reset is passed on with its code, never as a clean end of a cut-off stream.
      EXPECT_TRUE(sbi2->send.reset(7));
      auto cut = co_await cbi2->recv.read_all(64);
      EXPECT_TRUE(!cut && cut.error().kind == wt::ErrorKind::stream_reset && cut.error().code == 7)
          << (cut ? "clean end" : cut.error().message());
      // The reset ended one direction of the stream. The other is still open, and its clean finish
      // has to reach the backend.
      EXPECT_TRUE(cbi2->send.finish());
      srv_rest = co_await sbi2->recv.read_all(64);
      EXPECT_TRUE(srv_rest && srv_rest->empty());

      // The client leaves: the backend is told with code 0, whatever the client said.
      cli->close(4000, "bye");
      // The 5 s limit is below the 20 s of run(), so a missing close is reported with its own
      // message and not as a hung test.
      auto seen = co_await (srv->closed() || sleep_for(5s));
      if (seen.index() != 0) {
        ADD_FAILURE() << "backend session did not end";
        co_return;
      }
      const wt::Error& end = std::get<0>(seen);
      EXPECT_EQ(end.kind, wt::ErrorKind::session_closed) << end.message();
      EXPECT_EQ(end.code, 0u);
      EXPECT_EQ(end.reason, "client disconnected");
      // The client's reason is not forwarded, but it is kept in the relay's log line, here "bye".
      EXPECT_TRUE(co_await env.logged("info vostrel_server::wt_relay WebTransport closed from client side: ", "bye"));
      EXPECT_TRUE(env.logs.matching("WebTransport connection failed").empty());
    }
  });
}

TEST_F(WtRelay, BackendCloseEndsTheClientWithItsCodeAndReason) {
  run([](Env& env) -> asio::awaitable<void> {
    auto [request, cli] = co_await (next_request(env.backend) && env.client.connect(env.url("/streaming/v1/events")));
    if (!request || !cli) {
      ADD_FAILURE() << "session";
      co_return;
    }
    auto srv = co_await request->accept();
    if (!srv) {
      ADD_FAILURE() << srv.error().message();
      co_return;
    }
    // This direction differs from a client leaving: the backend's code and reason are handed to
    // the client unchanged, 4001 staying 4001.
    srv->close(4001, "connection.timeout");
    auto ended = co_await (cli->closed() || sleep_for(5s));
    if (ended.index() != 0) {
      ADD_FAILURE() << "the client's session outlived the backend's";
      co_return;
    }
    const wt::Error& end = std::get<0>(ended);
    EXPECT_EQ(end.kind, wt::ErrorKind::session_closed) << end.message();
    EXPECT_EQ(end.code, 4001u);
    EXPECT_EQ(end.reason, "connection.timeout");
    EXPECT_TRUE(co_await env.logged("info vostrel_server::wt_relay WebTransport closed from server-side normally"));
    // An orderly close, even with a nonzero code, is not to be logged as a failed connection.
    EXPECT_TRUE(env.logs.matching("WebTransport connection failed").empty());
  });
}

// An unreachable backend holds up only the sessions bound for it: a session for another backend
// opens while the first connect still waits for its handshake.
TEST_F(WtRelay, UnreachableBackendDoesNotHoldUpOtherSessions) {
  run(
      [](Env& env) -> asio::awaitable<void> {
        // The edge accepts the client's session, then connects upstream.
        auto voice = co_await env.client.connect(env.url("/streaming/v1/voice/communities/1/channels/2"));
        // This succeeds although nothing answers at the voice upstream, because the relay accepts
        // the client before it connects onward.
        EXPECT_TRUE(voice) << voice.error().message();
        // Gives the relay time to start the voice connect, so that it is really pending when the
        // second session arrives.
        co_await sleep_for(200ms);
        auto [request, cli] =
            co_await (next_request(env.backend) && env.client.connect(env.url("/streaming/v1/events")));
        EXPECT_TRUE(request && cli);
        if (request) {
          auto srv = co_await request->accept();
          EXPECT_TRUE(srv);
          EXPECT_TRUE(co_await env.logged("WebTransport session opened", "backend=Subscribe"));
        }
        // The voice connect is still waiting for its handshake: its failure has not come yet.
        EXPECT_TRUE(env.logs.matching("connect upstream WebTransport").empty());
      },
      [](AppState& st, asio::any_io_executor ex) {
        st.voice_upstream = "127.0.0.1:" + std::to_string(free_udp_port());
        wt::ClientConfig config;
        config.verification = wt::CertificateVerification::none();
        // Longer than the body needs, so the voice connect is still waiting at the final check,
        // and a relay handling sessions one after another would hold up the second one for this
        // long.
        config.transport.handshake_timeout = 15s;
        auto endpoint = wt::ClientEndpoint::create(ex, config);
        ASSERT_TRUE(endpoint);
        st.wt_client = std::make_shared<vostrel_server::state::WtClient>(std::move(*endpoint));
      });
}

TEST_F(WtRelay, UnknownPathIsNeverAccepted) {
  run([](Env& env) -> asio::awaitable<void> {
    for (std::string path : {"/streaming/v1/chat", "/streaming/v1/voice"}) {
      std::cout << "case " << path << std::endl;
      auto cli = co_await (env.client.connect(env.url(path)) || sleep_for(5s));
      // Index 0 means the connect ended, which it must do with an error; the 5 s branch would mean
      // the client was left waiting.
      EXPECT_EQ(cli.index(), 0u) << "connect did not end";
      if (cli.index() == 0) {
        EXPECT_FALSE(std::get<0>(cli));
      }
      // The closing quote in the pattern marks the end of the logged path, so a longer path
      // starting the same way does not match.
      EXPECT_TRUE(co_await env.logged("warning vostrel_server::wt_relay WebTransport connection failed",
                                       "unknown WebTransport request path: " + path + "\""));
      EXPECT_TRUE(env.logs.matching("WebTransport session opened").empty());
    }
    // Nothing reached the backend.
    auto reached = co_await (env.backend.accept() || sleep_for(200ms));
    // Index 1 means the 200 ms passed without a connection to the backend.
    EXPECT_EQ(reached.index(), 1u);
  });
}

TEST_F(WtRelay, ClientSessionIsAcceptedThenReleasedWhenTheBackendFails) {
  // Each fault breaks the upstream side at a different point: no answer at all, an explicit
  // refusal, and no endpoint to connect with.
  enum class Fault { backend_down, backend_refuses, no_client_endpoint };
  struct Case {
    std::string name;
    Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {"backend down", Fault::backend_down, "connect upstream WebTransport"},
      {"backend refuses", Fault::backend_refuses, "connect upstream WebTransport"},
      {"no client endpoint", Fault::no_client_endpoint, "WebTransport client not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two cases expect the same error text, so the second would pass on the first one's
    // line without this.
    logs_.clear();
    Tweak tweak;
    // For a refusing backend the tweak stays empty and run() keeps its default upstream, since the
    // test body does the refusing.
    if (c.fault == Fault::backend_down) {
      tweak = [](AppState& st, asio::any_io_executor ex) {
        st.subscribe_upstream = "127.0.0.1:" + std::to_string(free_udp_port());
        // A short handshake limit: nothing answers there, and the client learns of it only by waiting.
        wt::ClientConfig config;
        config.verification = wt::CertificateVerification::none();
        config.transport.handshake_timeout = 500ms;
        auto endpoint = wt::ClientEndpoint::create(ex, config);
        ASSERT_TRUE(endpoint);
        st.wt_client = std::make_shared<vostrel_server::state::WtClient>(std::move(*endpoint));
      };
    } else if (c.fault == Fault::no_client_endpoint) {
      tweak = [](AppState& st, asio::any_io_executor) { st.wt_client = nullptr; };
    }
    run(
        [&](Env& env) -> asio::awaitable<void> {
          // Returns at once for the other faults, so that the && below completes without a request
          // that would not come.
          auto refuse = [&]() -> asio::awaitable<void> {
            if (c.fault != Fault::backend_refuses) co_return;
            auto request = co_await next_request(env.backend);
            EXPECT_TRUE(request);
            if (request) {
              EXPECT_TRUE(co_await request->refuse(404));
            }
          };
          auto cli = co_await (env.client.connect(env.url("/streaming/v1/events")) && refuse());
          if (!cli) {
            ADD_FAILURE() << "the relay did not accept the client's session: " << cli.error().message();
            co_return;
          }
          // The 8 s cover the 500 ms handshake limit of the backend_down case with room to spare.
          auto ended = co_await (cli->closed() || sleep_for(8s));
          EXPECT_EQ(ended.index(), 0u) << "the client's session was not released";
          if (ended.index() == 0) {
            EXPECT_EQ(std::get<0>(ended).kind, wt::ErrorKind::session_closed) << std::get<0>(ended).message();
            // The client gets the same reason for each of the three faults; what went wrong is
            // told just in the relay's log.
            EXPECT_EQ(std::get<0>(ended).reason, "backend unavailable");
          }
          // The quotes on both sides pin the whole error value, so it holds the outer label
          // without the causes behind it.
          EXPECT_TRUE(co_await env.logged("warning vostrel_server::wt_relay WebTransport connection failed",
                                           "error=\"" + c.error + "\""));
          EXPECT_TRUE(env.logs.matching("WebTransport session opened").empty());
        },
        tweak);
  }
}

// A backend that stops answering without a word (its process killed) is noticed by the relay's
// keep-alive within a few seconds, and the client's session is closed with a reason; by the
// transport's default idle timeout it would have taken 30 s, past this test's limit.
TEST_F(WtRelay, SilentBackendIsNoticedAndItsClientsClosed) {
  // This backend has a context and thread of its own, so it can be stopped while the relay and the
  // client keep running.
  asio::io_context backend_io;
  // Without the guard, run() on the backend thread could return before the accepting coroutine is
  // spawned.
  auto guard = asio::make_work_guard(backend_io);
  wt::ServerConfig config;
  config.identity = identity_;
  auto silent = wt::ServerEndpoint::create(backend_io.get_executor(), config);
  ASSERT_TRUE(silent);
  std::optional<wt::Session> held;  // the backend's side, which never closes
  std::thread backend_thread([&] { backend_io.run(); });
  const std::uint16_t port = silent->port();
  run(
      [&](Env& env) -> asio::awaitable<void> {
        // The coroutine runs on the backend's context while the body runs on the relay's; the
        // future carries its result across.
        auto accepted = asio::co_spawn(
            backend_io,
            [&]() -> asio::awaitable<bool> {
              auto request = co_await next_request(*silent);
              if (!request) co_return false;
              auto session = co_await request->accept();
              if (!session) co_return false;
              held.emplace(std::move(*session));
              co_return true;
            },
            asio::use_future);
        auto cli = co_await env.client.connect(env.url("/streaming/v1/events"));
        if (!cli) {
          ADD_FAILURE() << cli.error().message();
          co_return;
        }
        EXPECT_TRUE(co_await env.logged("WebTransport session opened", "backend=Subscribe"));
        // get() blocks the thread, which is acceptable because the session is already reported
        // open. It has to come before stop(), after which the coroutine could no longer finish.
        EXPECT_TRUE(accepted.get());
        backend_io.stop();  // the backend goes silent: no close, no acknowledgement
        // 15 s lies below both the 20 s limit of run() and the 30 s idle timeout, so an end within
        // it cannot come from that timeout.
        auto ended = co_await (cli->closed() || sleep_for(15s));
        EXPECT_EQ(ended.index(), 0u) << "the client's session outlived its backend";
        if (ended.index() == 0) {
          // A backend lost during a session has its own reason, distinct from "backend
          // unavailable" for one that was not reached.
          EXPECT_EQ(std::get<0>(ended).reason, "backend disconnected") << std::get<0>(ended).message();
        }
      },
      [port](AppState& st, asio::any_io_executor) {
        st.subscribe_upstream = "127.0.0.1:" + std::to_string(port);
      });
  backend_thread.join();
  // Wound down on a running context again.
  backend_io.restart();
  // A stopped context returns from run at once until it is restarted, hence the call above. The
  // session and endpoint are let go while the guard still stands; resetting it then lets run_for
  // return early once their remaining work is done, and after 1 s at the latest.
  held.reset();
  silent->close();
  guard.reset();
  backend_io.run_for(std::chrono::seconds(1));
}

TEST_F(WtRelay, TwoSessionsAtOnceBothRelay) {
  run([](Env& env) -> asio::awaitable<void> {
    // Takes the session by value, so the coroutine keeps its own handle while it runs.
    auto echo = [](wt::Session session) -> asio::awaitable<void> {
      auto bi = co_await session.accept_bi();
      if (!bi) co_return;
      std::array<std::uint8_t, 256> buf;
      for (;;) {
        auto n = co_await bi->recv.read(buf);
        // Leaves on an error as well as on the end of the stream, which is how the loop ends when
        // the client closes its session.
        if (!n || *n == 0) co_return;
        if (!co_await bi->send.write(std::span<const std::uint8_t>(buf.data(), *n))) co_return;
      }
    };
    auto serve_two = [&]() -> asio::awaitable<void> {
      // Both sessions are accepted before either is echoed, so the two are open at the same time
      // while their bytes are relayed.
      std::vector<wt::Session> sessions;
      for (int i = 0; i < 2; ++i) {
        auto request = co_await next_request(env.backend);
        if (!request) co_return;
        auto s = co_await request->accept();
        if (s) sessions.push_back(*s);
      }
      EXPECT_EQ(sessions.size(), 2u);
      if (sessions.size() == 2) co_await (echo(sessions[0]) && echo(sessions[1]));
    };
    // The two payloads differ in text and length, so bytes crossing from one session to the other
    // would show in the comparison.
    auto talk = [&](std::string payload) -> asio::awaitable<void> {
      auto cli = co_await env.client.connect(env.url("/streaming/v1/events"));
      if (!cli) {
        ADD_FAILURE() << cli.error().message();
        co_return;
      }
      auto bi = co_await cli->open_bi();
      if (!bi) {
        ADD_FAILURE() << bi.error().message();
        co_return;
      }
      EXPECT_TRUE(co_await bi->send.write(payload));
      EXPECT_EQ(co_await read_exact(bi->recv, payload.size()), payload);
      // Closing ends the matching echo, and without that serve_two, and with it the && below,
      // would not complete.
      cli->close(0, "");
    };
    co_await (serve_two() && talk("first session") && talk("second session, longer"));
    auto opened = env.logs.matching("WebTransport session opened");
    EXPECT_EQ(opened.size(), 2u);
  });
}

}  // namespace
