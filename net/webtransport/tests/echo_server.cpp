// Test server for browser interoperability: a fresh certificate, one WebTransport endpoint on
// an ephemeral port, and a first stdout line {"port":N,"digest":"<hex>"} for the driver.
//   /echo   echoes bidirectional streams, unidirectional streams (on a new stream) and datagrams;
//           so does every path under /streaming/ (a backend behind the router)
//   /close  closes the session with code 1 once the client has opened a stream
//   other   refused with 404
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/webtransport/tests/test_cert.hpp"
#include "net/webtransport/webtransport.hpp"

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;

namespace {

// Serves one endpoint on a single-threaded io_context and answers sessions by path. accept_loop
// hands each connection to a detached serve coroutine, which refuses or accepts the request; for
// the echo paths it then spawns further coroutines for datagrams, unidirectional streams and
// single bidirectional streams. Only main runs the context, so the coroutines take turns and share
// state without locks. Their loops end when an accept, receive, read or write reports an error.
const char* const close_reason = "server closed the session";

asio::awaitable<void> echo_bi(wt::BiStream bi) {
  std::array<std::uint8_t, 8192> buf;
  for (;;) {
    auto n = co_await bi.recv.read(buf);
    // Zero bytes mark the end of the client's half. An error leaves the loop too, so both cases
    // reach finish() below.
    if (!n || *n == 0) break;
    if (!co_await bi.send.write(std::span<const std::uint8_t>(buf.data(), *n))) break;
  }
  (void)bi.send.finish();
}

asio::awaitable<void> echo_uni(wt::Session session, wt::RecvStream in) {
  // The input is collected whole, with 1 << 20 = 1,048,576 bytes as the limit, because the
  // outgoing stream is opened only after the incoming one has ended.
  auto all = co_await in.read_all(1 << 20);
  if (!all) co_return;
  auto out = co_await session.open_uni();
  if (!out) co_return;
  (void)co_await out->write(*all);
  (void)out->finish();
}

asio::awaitable<void> echo_datagrams(wt::Session session) {
  for (;;) {
    auto d = co_await session.receive_datagram();
    if (!d) co_return;
    (void)session.send_datagram(*d);
  }
}

asio::awaitable<void> accept_unis(wt::Session session) {
  for (;;) {
    auto in = co_await session.accept_uni();
    if (!in) co_return;
    // Detached, so a long stream does not hold up the next accept. The coroutine's own frame holds
    // the session and the stream.
    asio::co_spawn(co_await asio::this_coro::executor, echo_uni(session, std::move(*in)), asio::detached);
  }
}

asio::awaitable<void> serve(wt::IncomingSession incoming) {
  auto request = co_await incoming.request();
  if (!request) co_return;
  std::string path = request->path();
  // Exact matches: "/echo/" and "/streaming" without the closing slash get the 404.
  if (path != "/echo" && path != "/close" && !path.starts_with("/streaming/")) {
    (void)co_await request->refuse(404);
    co_return;
  }
  auto session = co_await request->accept();
  if (!session) co_return;
  auto ex = co_await asio::this_coro::executor;
  if (path == "/close") {
    // The result is not looked at: the accept only waits for the client's first stream, and close
    // follows in either case.
    auto bi = co_await session->accept_bi();
    session->close(1, close_reason);
    co_await session->closed();
    co_return;
  }
  asio::co_spawn(ex, echo_datagrams(*session), asio::detached);
  asio::co_spawn(ex, accept_unis(*session), asio::detached);
  for (;;) {
    auto bi = co_await session->accept_bi();
    if (!bi) break;
    asio::co_spawn(ex, echo_bi(std::move(*bi)), asio::detached);
  }
}

asio::awaitable<void> accept_loop(wt::ServerEndpoint& server) {
  for (;;) {
    auto incoming = co_await server.accept();
    if (!incoming) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(*incoming)), asio::detached);
  }
}

}  // namespace

int main() {
  asio::io_context ctx;
  auto cert = wt::testing::make_test_certificate();
  wt::ServerConfig config;
  config.identity = wt::TlsIdentity{cert.certificate_pem, cert.private_key_pem};
  config.transport.keep_alive = std::chrono::milliseconds(3000);
  auto server = wt::ServerEndpoint::create(ctx.get_executor(), config);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().message().c_str());
    return 1;
  }
  auto digest = config.identity.leaf_digest();
  std::string hex;
  // One byte becomes two digits and a terminator, so 0x0a gives "0a".
  for (auto b : *digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  // close_reason enters the JSON unescaped, so it must stay free of quotes and backslashes.
  std::printf("{\"port\":%u,\"digest\":\"%s\",\"reason\":\"%s\"}\n", server->port(), hex.c_str(), close_reason);
  // stdout to a pipe is block buffered and ctx.run() keeps the process busy, so without the flush
  // the driver would wait for this line.
  std::fflush(stdout);
  asio::co_spawn(ctx, accept_loop(*server), asio::detached);
  ctx.run();
  return 0;
}
