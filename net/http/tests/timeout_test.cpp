// Idle connections and slow request heads are closed by the server.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "net/http/tests/fixture.hpp"

namespace {

using vostrel_net::testing::read_until_closed;

TEST(Timeouts, IdleAndSlowConnectionsAreClosed) {
  vostrel_net::http::ServerSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(200);
  settings.header_timeout = std::chrono::milliseconds(200);
  settings.body_timeout = std::chrono::milliseconds(200);
  settings.max_concurrent_streams = 7;
  vostrel_net::testing::RunningFixture fixture(settings);

  const std::string preface =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  struct Case {
    const char* what;
    std::string_view alpn;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 connection that sends nothing", "http/1.1", ""},
      {"HTTP/1.1 request head that never ends", "http/1.1", "GET /api/v1/widgets HTTP/1.1\r\nHost: x\r\n"},
      {"HTTP/1.1 body that never comes", "http/1.1",
       "POST /api/v1/widgets HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
       "10\r\n\r\n{"},
      {"HTTP/2 connection without requests", "h2", preface},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_until_closed(fixture.port(), c.alpn, c.bytes);
    EXPECT_TRUE(got.has_value());
  }

  // The HTTP/2 server's first frame is its SETTINGS, with the stream cap and the header limit.
  auto h2 = read_until_closed(fixture.port(), "h2", preface);
  ASSERT_TRUE(h2.has_value());
  ASSERT_GE(h2->size(), 9u);
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*h2)[i])); };
  std::uint32_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
  ASSERT_EQ(byte(3), 4u);  // SETTINGS
  ASSERT_GE(h2->size(), 9u + length);
  std::map<std::uint32_t, std::uint32_t> values;
  for (std::size_t i = 9; i + 6 <= 9 + length; i += 6) {
    values[byte(i) << 8 | byte(i + 1)] =
        byte(i + 2) << 24 | byte(i + 3) << 16 | byte(i + 4) << 8 | byte(i + 5);
  }
  EXPECT_EQ(values[3], 7u);                                                 // MAX_CONCURRENT_STREAMS
  EXPECT_EQ(values[6], static_cast<std::uint32_t>(settings.header_limit));  // MAX_HEADER_LIST_SIZE

  // A finished request leaves an HTTP/1.1 connection open for the next, until it idles out.
  auto kept =
      read_until_closed(fixture.port(), "http/1.1", "GET /api/v1/widgets/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(kept->find("Connection: close"), std::string::npos);
}

}  // namespace
