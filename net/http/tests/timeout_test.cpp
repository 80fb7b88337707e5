// Idle connections and slow request heads are closed by the server.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <optional>

#include "net/http/tests/fixture.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Opens a TLS connection (offering `alpn` when set), sends `bytes` and reads until the server
// closes. Returns what was read, or nullopt when the server had not closed after 20 s (a guard
// against hanging, far above the fixture's timeouts).
std::optional<std::string> read_until_closed(std::uint16_t port, std::string_view alpn, const std::string& bytes) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  if (!alpn.empty()) {
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  if (!bytes.empty()) asio::write(stream, asio::buffer(bytes));
  std::string got;
  bool closed = false;
  std::array<char, 4096> buffer{};
  std::function<void()> read = [&] {
    stream.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      got.append(buffer.data(), n);
      if (ec) {
        closed = true;
        return;
      }
      read();
    });
  };
  read();
  io.run_for(std::chrono::seconds(20));
  if (!closed) return std::nullopt;
  return got;
}

TEST(Timeouts, IdleAndSlowConnectionsAreClosed) {
  vostrel_net::http::ServerSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(200);
  settings.header_timeout = std::chrono::milliseconds(200);
  settings.body_timeout = std::chrono::milliseconds(200);
  vostrel_net::testing::RunningFixture fixture(settings);

  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  struct Case {
    const char* what;
    std::string_view alpn;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 connection that sends nothing", "http/1.1", ""},
      {"HTTP/1.1 request head that never ends", "http/1.1", "GET /api/v1/widgets HTTP/1.1\r\nHost: x\r\n"},
      {"HTTP/1.1 body that never comes",
       "http/1.1", "POST /api/v1/widgets HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{"},
      {"HTTP/2 connection without requests", "h2", preface},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_until_closed(fixture.port(), c.alpn, c.bytes);
    EXPECT_TRUE(got.has_value());
  }

  // A finished request leaves an HTTP/1.1 connection open for the next, until it idles out.
  auto kept = read_until_closed(fixture.port(), "http/1.1", "GET /api/v1/widgets/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(kept->find("Connection: close"), std::string::npos);
}

}  // namespace
