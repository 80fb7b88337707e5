// Idle connections and slow request heads are closed by the server; a request body that stops
// coming is answered 408, one that keeps coming is not cut.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include "net/http/tests/fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace http = vostrel_net::http;
using vostrel_net::testing::read_until_closed;
using vostrel_net::testing::RunningFixture;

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

// A connection that never begins its TLS handshake is closed at the handshake deadline.
TEST(Timeouts, ASilentConnectionIsClosedAtTheHandshakeDeadline) {
  vostrel_net::http::ServerSettings settings;
  settings.handshake_timeout = std::chrono::milliseconds(300);
  vostrel_net::testing::RunningFixture fixture(settings);

  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), fixture.port()});
  timeval patience{5, 0};  // a server that never closes: the read gives up and the check below fails
  ASSERT_EQ(setsockopt(silent.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  const auto start = std::chrono::steady_clock::now();
  char byte = 0;
  boost::system::error_code ec;
  asio::read(silent, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// A keep-alive connection that answers nothing through a whole period of the watchdog lets its
// TLS record buffers go; the next request on it is answered as the first was.
TEST(Timeouts, AConnectionIdleThroughAWatchdogPeriodAnswersTheNextRequest) {
  vostrel_net::http::ServerSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(5000);
  settings.header_timeout = std::chrono::milliseconds(150);  // the watchdog's period, with the next
  settings.body_timeout = std::chrono::milliseconds(150);
  vostrel_net::testing::RunningFixture fixture(settings);
  const std::string url = fixture.base_url() + "/api/v1/widgets/1";
  for (const long version : {CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2TLS}) {
    SCOPED_TRACE(version == CURL_HTTP_VERSION_1_1 ? "HTTP/1.1" : "HTTP/2");
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    for (int i = 0; i < 2; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      body.clear();
      const CURLcode rc = curl_easy_perform(curl);
      ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
      long status = 0, connects = -1;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body, R"({"count":3,"id":1,"name":"first"})");
      if (i > 0) {
        EXPECT_EQ(connects, 0) << "the second request came on a new connection";
      }
    }
    curl_easy_cleanup(curl);
  }
}

}  // namespace

namespace {

// Takes its body as it arrives and answers how much came, or the status its body failed with
// (as the edge answers a client whose body failed on the way).
class CountingReader final : public http::Service {
 public:
  asio::awaitable<http::Response> handle(http::Request request) const override {
    if (request.refused_status != 0) co_return http::Response{request.refused_status, {}, {}};
    std::size_t bytes = 0;
    for (;;) {
      auto piece = co_await request.body_source->read();
      if (!piece) co_return http::Response{request.body_source->refusal(), {}, piece.error().message()};
      if (piece->empty()) break;
      bytes += piece->size();
    }
    co_return http::Response{200, {}, "bytes=" + std::to_string(bytes)};
  }
  std::size_t body_limit(const http::Request&) const override { return 1 << 20; }
  bool streams_body(const http::Request&) const override { return true; }
};

// Sends `head`, then `body` in pieces of `piece` bytes with `gap` between them, and reads until
// the server closes.
std::string send_paced(std::uint16_t port, const std::string& head, const std::string& body,
                       std::size_t piece, std::chrono::milliseconds gap) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
  stream.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  boost::system::error_code ec;
  asio::write(stream, asio::buffer(head), ec);
  // A server that cut the body answered and closed: what it answered is read below.
  for (std::size_t at = 0; at < body.size() && !ec; at += piece) {
    std::this_thread::sleep_for(gap);
    asio::write(stream, asio::buffer(body.data() + at, std::min(piece, body.size() - at)), ec);
  }
  std::string got;
  asio::read(stream, asio::dynamic_buffer(got), ec);
  return got;
}

struct BodyCase {
  const char* what;
  bool streamed;  // served by CountingReader, else by the fixture's routes
  std::string path;
  std::vector<std::string> headers;
  std::string body;
  std::string answered;  // the status line and a piece of the answer once the body came whole
};

std::vector<BodyCase> body_cases() {
  const std::string file(96 * 1024, 'f');
  return {
      {"body read whole (JSON)",
       false,
       "/api/v1/widgets",
       {"Content-Type: application/json", "Authorization: key"},
       "{\"name\":\"" + file + "\"}",
       "HTTP/1.1 200 OK"},
      {"body spooled (multipart)",
       false,
       "/api/v1/widgets/1/attachments",
       {"Content-Type: multipart/form-data; boundary=XYZ"},
       "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n" +
           file + "\r\n--XYZ--\r\n",
       "\"bytes\":98304"},
      {"body streamed to the handler",
       true,
       "/upload",
       {"Content-Type: application/octet-stream"},
       file,
       "bytes=98304"},
  };
}

std::string head_of(const BodyCase& c, std::size_t length) {
  std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (const auto& h : c.headers) head += h + "\r\n";
  return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The fixture's routes and a streamed reader, both with a 300 ms body timeout.
struct BodyServers {
  static http::ServerSettings settings() {
    http::ServerSettings settings;
    settings.body_timeout = std::chrono::milliseconds(300);
    return settings;
  }
  std::uint16_t port(const BodyCase& c) const { return (c.streamed ? streamed : routes).port(); }
  RunningFixture routes{settings()};
  RunningFixture streamed{settings(), 2, std::make_shared<CountingReader>()};
};

}  // namespace

// A body that stops coming gets an answer, not a closed connection: in front of an upstream, a
// close with no answer is what turns into a 502.
TEST(BodyDeadline, ABodyThatStopsComingIsAnswered408) {
  const BodyServers servers;
  for (const auto& c : body_cases()) {
    SCOPED_TRACE(c.what);
    auto got =
        read_until_closed(servers.port(c), "http/1.1", head_of(c, c.body.size()) + c.body.substr(0, 1000));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->substr(0, 12), "HTTP/1.1 408") << *got;
  }
}

// The deadline is on the client's rate, not on the whole body: a body whose pieces keep coming
// is read to its end though its bytes take several body timeouts to arrive.
TEST(BodyDeadline, ABodyThatKeepsComingIsNotCut) {
  const BodyServers servers;
  for (const auto& c : body_cases()) {
    SCOPED_TRACE(c.what);
    // 12 pieces 100 ms apart: 8 KiB each is 80 KiB/s, twenty times the least rate kept.
    auto got = send_paced(servers.port(c), head_of(c, c.body.size()), c.body, 8 * 1024,
                          std::chrono::milliseconds(100));
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got.substr(0, 200);
    EXPECT_NE(got.find(c.answered), std::string::npos) << got.substr(0, 200);
  }
}

namespace {

// Answers a streamed request at once, none of its body read.
class AnswersUnread final : public http::Service {
 public:
  asio::awaitable<http::Response> handle(http::Request request) const override {
    if (request.refused_status != 0) co_return http::Response{request.refused_status, {}, {}};
    co_return http::Response{202, {}, "unread"};
  }
  std::size_t body_limit(const http::Request&) const override { return 1 << 30; }
  bool streams_body(const http::Request&) const override { return true; }
};

}  // namespace

// An answer given before the body ends is followed at once by the end of the server's side, so
// that the client sees it whole and stops; what the client still sends is read and dropped until
// it closes, never answered with a reset that would take the unread answer with it.
TEST(BodyRefused, TheAnswerEndsTheServersSideAndTheRestIsStillRead) {
  RunningFixture routes;
  RunningFixture unread({}, 2, std::make_shared<AnswersUnread>());
  const std::string widgets = "POST /api/v1/widgets HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* what;
    const RunningFixture& server;
    std::string head;
    std::string status;
  };
  const Case cases[] = {
      {"refused on its head by length", routes,
       widgets + "Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 413"},
      {"refused on its head by type", routes,
       widgets + "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.1 415"},
      {"answered by its handler unread", unread,
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 202"},
  };
  const std::string piece(64 * 1024, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server's side ends with the answer, long before a bounded read of the rest could.
    auto answered = read_until_closed(c.server.port(), "http/1.1", c.head + piece, std::chrono::seconds(3));
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->substr(0, 12), c.status) << *answered;

    // Behind the answer, the client's bytes are still taken until it stops.
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
    stream.next_layer().connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), c.server.port()));
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(c.head + piece));
    std::string got;
    boost::system::error_code ec;
    asio::read(stream, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(got.substr(0, 12), c.status) << got;
    auto& socket = stream.next_layer();
    const std::string rest(4 * 1024 * 1024, 'r');
    asio::write(socket, asio::buffer(rest), ec);
    EXPECT_FALSE(ec) << ec.message();
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    char byte = 0;
    socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }
}
