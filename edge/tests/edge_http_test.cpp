// The edge's two TCP listeners and its request routing: redirect rules, the protocol choice on
// the HTTPS port over real loopback sockets, and where each path is answered.
#include "edge/edge_http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "common/log.hpp"
#include "net/http/server.hpp"
#include "edge/edge_static.hpp"
#include "common/tests/runtime.hpp"
#include "launch/tests/test_util.hpp"

namespace {

using namespace vostrel_server;
using namespace vostrel_server::testing;
using vostrel_common::testing::run_task;
using vostrel_net::http::Request;
using vostrel_net::http::Response;
namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

// Splits the target at its first '?': "/a/b?x=1&y=2" gives the path "/a/b" and the query
// "x=1&y=2", while the target itself stays whole. Without a '?', find returns npos, substr takes
// the whole target as the path and the query is not touched. "/a?" still assigns a query, an empty
// one. There is no parameter for a body, so a test that needs one sets it on the result.
Request make_request(std::string method, std::string target,
                     std::vector<vostrel_net::http::Header> headers = {}, std::string version = "HTTP/1.1") {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.version = std::move(version);
  req.headers = std::move(headers);
  return req;
}

// Calls the redirect handler directly, with no socket. The cases that name port 8080 count on that
// being the redirect port of a default-built AppState, because no line here sets it. A change of
// that default breaks them.
TEST(HttpsRedirect, RulesOfTheLocation) {
  state::AppState st;
  struct Case {
    const char* what;
    Request request;
    std::uint16_t https_port;
    const char* location;
  };
  const Case cases[] = {
      {"host without port", make_request("GET", "/", {{"host", "192.0.2.7"}}), 8443,
       "https://192.0.2.7:8443/"},
      {"path and query", make_request("GET", "/a/b?x=1&y=2", {{"host", "192.0.2.7"}}), 8443,
       "https://192.0.2.7:8443/a/b?x=1&y=2"},
      {"port of the host kept", make_request("GET", "/a", {{"host", "192.0.2.7:9000"}}), 8443,
       "https://192.0.2.7:9000/a"},
      {"redirect port becomes the HTTPS port", make_request("GET", "/x", {{"host", "127.0.0.1:8080"}}), 8443,
       "https://127.0.0.1:8443/x"},
      {"redirect port dropped for 443", make_request("GET", "/x", {{"host", "example.org:8080"}}), 443,
       "https://example.org/x"},
      {"IPv6 redirect port", make_request("GET", "/x", {{"host", "[::1]:8080"}}), 8443, "https://[::1]:8443/x"},
      {"port only sharing digits kept", make_request("GET", "/x", {{"host", "h:18080"}}), 8443,
       "https://h:18080/x"},
      {"IPv6 without port", make_request("GET", "/a", {{"host", "[::1]"}}), 8443, "https://[::1]:8443/a"},
      {"IPv6 with port", make_request("GET", "/a", {{"host", "[::1]:9000"}}), 8443, "https://[::1]:9000/a"},
      {"HTTP/1.0 without host", make_request("GET", "/a", {}, "HTTP/1.0"), 8443, "https://localhost:8443/a"},
      {"host not visible ASCII", make_request("GET", "/a", {{"host", "h\xc3\xa9st"}}), 8443,
       "https://localhost:8443/a"},
      {"POST with a body",
       [] {
         // The body has to be added after make_request. The row shows that a POST with a body gets
         // the same 308 and location as a GET.
         auto r = make_request("POST", "/a", {{"host", "192.0.2.7"}});
         r.body = "ignored";
         return r;
       }(),
       8443, "https://192.0.2.7:8443/a"},
      {"HTTPS port 443", make_request("GET", "/a", {{"host", "192.0.2.7"}}), 443, "https://192.0.2.7/a"},
      {"empty query kept", make_request("GET", "/a?", {{"host", "h"}}), 443, "https://h/a?"},
      {"query not re-encoded", make_request("GET", "/s?q=a%20b", {{"host", "h"}}), 443,
       "https://h/s?q=a%20b"},
      {"empty target", make_request("GET", "", {{"host", "h"}}), 443, "https://h/"},
      {"absolute-form target", make_request("GET", "http://other/p?q", {{"host", "h"}}), 443,
       "https://h/p?q"},
      {"location not a header value", make_request("GET", "/a\x01", {{"host", "h"}}), 8443,
       "https://localhost/"},
  };
  for (const auto& c : cases) {
    Response res = http::https_redirect_handler(c.request, st, c.https_port);
    EXPECT_EQ(res.status, 308u) << c.what;
    // Location must be the only header the handler sets, so a header added to redirects later has
    // to be allowed for here.
    ASSERT_EQ(res.headers.size(), 1u) << c.what;
    // Asserted before the next line dereferences the pointer, since a missing header comes back as
    // null.
    ASSERT_NE(res.header("location"), nullptr) << c.what;
    EXPECT_EQ(*res.header("location"), c.location) << c.what;
    EXPECT_TRUE(res.body.empty()) << c.what;
  }
}

// The client configuration is the one path the redirect handler answers itself, whatever the query
// and for GET as well as POST. The body is "{}" because the default state holds no leaf
// certificate digest; TlsClientsGetTheVersionTheyNegotiate sets one and finds it in the same
// document.
TEST(HttpsRedirect, ClientConfigIsServedNotRedirected) {
  state::AppState st;
  for (const char* target : {"/client-config.json", "/client-config.json?x=1"}) {
    for (const char* method : {"GET", "POST"}) {
      Response res = http::https_redirect_handler(make_request(method, target, {{"host", "h"}}), st, 8443);
      EXPECT_EQ(res.status, 200u) << method << " " << target;
      EXPECT_EQ(res.body, "{}") << method << " " << target;
      ASSERT_NE(res.header("access-control-allow-origin"), nullptr);
      EXPECT_EQ(*res.header("access-control-allow-origin"), "*");
    }
  }
  // A preflight that names its origin gets that origin back, not the "*" a request without an
  // origin header gets, and a 204 instead of the document.
  Response res = http::https_redirect_handler(
      make_request("OPTIONS", "/client-config.json", {{"origin", "https://o"}}), st, 8443);
  EXPECT_EQ(res.status, 204u);
  EXPECT_EQ(*res.header("access-control-allow-origin"), "https://o");
}

// Binding port 0 makes the kernel pick an unused port. The acceptor closes on return, which is
// what lets a listener bind that port afterwards, or leaves it with nobody listening when a test
// wants a refused connection.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Both listeners on loopback with a web root of their own, on a runtime thread of their own.
class Edge : public ::testing::Test {
 protected:
  // The order matters: the web root must exist before a page is asked for, and the certificate
  // files must be written before the TLS configuration is built from them. No test passes the edge
  // a path to its pages, so the change of directory is what makes webui/index.html the one served.
  // The current directory belongs to the whole process, not to this fixture.
  void SetUp() override {
    fs::create_directories(dir_.path / "webui");
    spit((dir_.path / "webui" / "index.html").string(), "<html>index</html>");
    fs::current_path(dir_.path);
    openssl_cert(dir_ / "cert.pem", dir_ / "key.pem", "ec -pkeyopt ec_paramgen_curve:P-256", 5);
    vostrel_config::VostrelConfig cfg;
    cfg.tls.set_resolved_paths(dir_ / "cert.pem", dir_ / "key.pem");
    auto tls = config::build_tls_server_config(cfg);
    ASSERT_TRUE(tls) << tls.error().message();
    tls_ = *tls;
    // Tests look for lines below warning too, such as the info line of the API hop, so the level
    // has to let them through to the capture.
    spdlog::set_level(spdlog::level::debug);
  }

  // Stopping io_ makes run() return although work_ still holds it open, so the join cannot hang on
  // an idle loop. Only after the join is no handler running that could use the state. A test that
  // calls the handlers directly never starts the thread, hence the joinable() check.
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // The API client's pooled connections belong to io_: they go before it does.
    state_.reset();
  }

  // Returns a state that can still be changed: a test sets its limits, digest or upstream on it
  // before start(), which takes it as const and shares it with the runtime thread. The API client
  // gets NoVerifier because ApiService presents the fixture's own test certificate.
  std::shared_ptr<state::AppState> make_state() {
    auto st = std::make_shared<state::AppState>();
    st->http_client = state::build_http_client(std::make_shared<state::NoVerifier>());
    st->api_upstream = "127.0.0.1:" + std::to_string(free_port());  // nothing listens there
    st->edge_args.http_bind = SocketAddress{"127.0.0.1", free_port(), false};
    st->edge_args.https_bind = SocketAddress{"127.0.0.1", free_port(), false};
    return st;
  }

  // Starts both listeners and waits until both have logged their start.
  void start(std::shared_ptr<const state::AppState> st) {
    // http_port() and https_port() read through state_, so they can be used only after this
    // assignment.
    state_ = st;
    asio::co_spawn(io_, http::run_http_redirect(st),
                   [this](std::exception_ptr, vostrel_common::Result<void> r) {
                     if (!r) redirect_error_ = r.error().message();
                   });
    asio::co_spawn(io_, http::run_https_proxy(st, tls_), asio::detached);
    // co_spawn only queues the two listeners; they begin to run on this thread. A connection made
    // before they are bound would be refused, which is why the log lines are awaited next, each
    // picked out by its bind address.
    thread_ = std::thread([this] { io_.run(); });
    ASSERT_TRUE(wait_for_log("HTTP redirect listener started bind=" + st->edge_args.http_bind.to_string()));
    ASSERT_TRUE(wait_for_log("HTTPS proxy listener started bind=" + st->edge_args.https_bind.to_string()));
  }

  // Polls every 10 ms, at most 500 times, so it gives up with false after about five seconds. The
  // count covers every matching line since the last clear(), not only new ones: to wait for a
  // second warning without clearing, pass 2.
  bool wait_for_log(const std::string& part, std::size_t count = 1) {
    for (int i = 0; i < 500; ++i) {
      if (logs_.matching(part).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::uint16_t http_port() const { return state_->edge_args.http_bind.port; }
  std::uint16_t https_port() const { return state_->edge_args.https_bind.port; }

  TempDir dir_;
  vostrel_common::log::Capture logs_;
  config::SslContext tls_;
  std::shared_ptr<const state::AppState> state_;
  // The order of these members matters. work_ is built from io_ and so must follow it, and it
  // keeps run() from returning while no connection is pending. logs_, tls_ and state_ are declared
  // earlier and so are destroyed after io_, which may still hold suspended tasks that use them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::string redirect_error_;
};

// Sends raw bytes, ends its side, and reads until the server closes (bounded by a receive timeout).
std::string plain_exchange(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{5, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(socket, asio::buffer(bytes));
  // Ends only the sending side, so the answer can still be read. The server sees end-of-file after
  // the last byte, which the test of a ClientHello cut in the middle depends on.
  socket.shutdown(tcp::socket::shutdown_send);
  std::string out;
  boost::system::error_code ec;
  // Reads to the end of the stream, so the server has to close first: requests sent through here
  // carry "Connection: close" or use HTTP/1.0. The error is dropped and whatever arrived is
  // returned, so a connection closed without an answer gives an empty string.
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return out;
}

// Version holds one of curl's CURL_HTTP_VERSION_ constants, not a number such as 2 or 11. Status
// stays 0 when no response came, so check code first to tell a transport failure from an HTTP one.
struct CurlAnswer {
  long status = 0;
  long version = 0;
  std::string body;
  std::string headers;
  CURLcode code = CURLE_OK;
};

// Write and header callback for curl; out is the string to grow. It must return the full size * n,
// because libcurl takes a smaller number as a failed write and aborts the transfer.
std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// With alpn the client offers h2 and the server may choose it; without, the ALPN extension is left
// out and HTTP/1.1 is used. CUSTOMREQUEST changes only the method word, so a "POST" or "DELETE"
// sent through here has no body. Peer checks are off because the certificate is the fixture's own.
CurlAnswer curl_get(const std::string& url, bool alpn, const char* method = "GET") {
  CurlAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, alpn ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, alpn ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  answer.code = curl_easy_perform(curl);
  // Status and version are kept inside the handle, so they must be read before the cleanup frees
  // it.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &answer.version);
  curl_easy_cleanup(curl);
  return answer;
}

TEST_F(Edge, CleartextOnEitherPortIsRedirected) {
  auto st = make_state();
  start(st);
  std::string https = std::to_string(https_port());
  struct Case {
    const char* what;
    std::uint16_t port;
    std::string request;
    std::string location;
  };
  // The ports are chosen at run time, so the requests and locations are put together from them.
  // The second row names the redirect port in its host and must come back with the HTTPS port,
  // while the third already names the HTTPS port and keeps it.
  const Case cases[] = {
      {"redirect port", http_port(), "GET /a?x=1 HTTP/1.1\r\nHost: 192.0.2.7\r\nConnection: close\r\n\r\n",
       "https://192.0.2.7:" + https + "/a?x=1"},
      {"redirect port, host naming it", http_port(),
       "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_port()) + "\r\nConnection: close\r\n\r\n",
       "https://127.0.0.1:" + https + "/x"},
      {"HTTPS port, host naming it", https_port(),
       "GET /a HTTP/1.1\r\nHost: 127.0.0.1:" + https + "\r\nConnection: close\r\n\r\n",
       "https://127.0.0.1:" + https + "/a"},
      {"HTTPS port, HTTP/1.0 without host", https_port(), "GET /b HTTP/1.0\r\n\r\n",
       "https://localhost:" + https + "/b"},
  };
  for (const auto& c : cases) {
    std::string answer = plain_exchange(c.port, c.request);
    // rfind with position 0 can match only at the start, so this is a prefix test. It leaves the
    // minor version open, as one of the requests is HTTP/1.0.
    EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << c.what << answer;
    EXPECT_NE(answer.find(" 308 "), std::string::npos) << c.what << answer;
    EXPECT_NE(answer.find("location: " + c.location + "\r\n"), std::string::npos) << c.what << answer;
  }
  // Two of the four cases go to the HTTPS port, and only those log this line; a redirect on the
  // redirect port does not.
  EXPECT_EQ(logs_.matching("cleartext HTTP on HTTPS port, redirecting to HTTPS").size(), 2u);

  // Persistent connections: two requests on one cleartext connection, each redirected.
  std::string two = plain_exchange(
      http_port(),
      "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Both requests went out in one write and only the second asks for a close, so finding both
  // locations shows that the server kept the connection open after the first answer and read on
  // from what it had already received.
  EXPECT_NE(two.find("location: https://h:" + https + "/1\r\n"), std::string::npos) << two;
  EXPECT_NE(two.find("location: https://h:" + https + "/2\r\n"), std::string::npos) << two;
  EXPECT_TRUE(logs_.matching("redirect connection error").empty());
}

TEST_F(Edge, TlsClientsGetTheVersionTheyNegotiate) {
  auto st = make_state();
  std::array<std::uint8_t, 32> digest{};
  // Three bytes of 0xAB are the bits 101010 111010 101110 101011, that is 42, 58, 46 and 43, which
  // base64 writes as "q6ur". The check of the document below looks for that beginning of the
  // value.
  digest.fill(0xAB);
  st->leaf_cert_digest = digest;
  start(st);
  std::string base = "https://127.0.0.1:" + std::to_string(https_port());
  struct Case {
    const char* what;
    bool alpn;
    long version;
  };
  const Case cases[] = {{"ALPN h2", true, CURL_HTTP_VERSION_2_0}, {"no ALPN", false, CURL_HTTP_VERSION_1_1}};
  for (const auto& c : cases) {
    auto config = curl_get(base + "/client-config.json", c.alpn);
    ASSERT_EQ(config.code, CURLE_OK) << c.what << curl_easy_strerror(config.code);
    EXPECT_EQ(config.version, c.version) << c.what;
    EXPECT_EQ(config.status, 200) << c.what;
    EXPECT_NE(config.body.find(R"("algorithm":"sha-256","value":"q6ur)"), std::string::npos) << config.body;

    // No file exists at this path and the method is POST, yet the answer is the index page with
    // 200: a path that is neither a file nor the API's falls back to it.
    auto page = curl_get(base + "/settings/profile", c.alpn, "POST");
    ASSERT_EQ(page.code, CURLE_OK) << c.what;
    EXPECT_EQ(page.version, c.version) << c.what;
    EXPECT_EQ(page.status, 200) << c.what;
    EXPECT_EQ(page.body, "<html>index</html>") << c.what;
  }
  EXPECT_TRUE(logs_.matching("HTTPS connection failed").empty());
  EXPECT_TRUE(logs_.matching("TLS handshake failed").empty());
}

TEST_F(Edge, SilentCloseLeavesNoLogAndBadHandshakeOneWarning) {
  auto st = make_state();
  start(st);
  // Drops the start-up lines, so that the exact line counts below cover only what these
  // connections cause.
  logs_.clear();
  {
    // The socket closes at the end of this block without having sent a byte.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), https_port()));
  }
  // A TLS record type followed by bytes that are no handshake.
  plain_exchange(https_port(), std::string("\x16\x03\x01\x00\x05hello", 10));
  ASSERT_TRUE(wait_for_log("TLS handshake failed"));
  auto lines = logs_.lines();
  // The bad handshake accounts for this one line, so the connection closed in silence before it
  // must have logged nothing.
  ASSERT_EQ(lines.size(), 1u) << lines.front();
  EXPECT_EQ(lines[0],
            "warning vostrel_server::http TLS handshake failed error=\"unexpected message (SSL routines)\"");

  // A client that goes away in the middle of its ClientHello: a failed handshake all the same.
  plain_exchange(https_port(), std::string("\x16\x03\x01\x02\x00\x01", 6));
  // The first warning is still in the capture, so this waits for two. The six bytes sent are a
  // record header announcing 0x0200, or 512, bytes and a single byte of them, after which the
  // client ends its side.
  ASSERT_TRUE(wait_for_log("TLS handshake failed", 2));
  lines = logs_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("warning vostrel_server::http TLS handshake failed error=", 0), 0u) << lines[1];
}

// Over TLS without ALPN: the handshake, the bytes, and the answer's head.
std::string tls_exchange(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  // A fresh context does not verify the peer, so the fixture's certificate is accepted without
  // being loaded here.
  asio::ssl::context context(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> stream(io, context);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{5, 0};
  setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  stream.handshake(asio::ssl::stream_base::client);
  asio::write(stream, asio::buffer(bytes));
  std::string out;
  boost::system::error_code ec;
  // Stops at the blank line after the headers and does not wait for a close, so requests sent
  // through here may leave the connection open. The string can hold bytes beyond the blank line if
  // they came in the same read, so search for it instead of assuming it is at the end.
  asio::read_until(stream, asio::dynamic_buffer(out), "\r\n\r\n", ec);
  return out;
}

TEST_F(Edge, MalformedRequestsFailTheirConnectionWithOneWarning) {
  auto st = make_state();
  start(st);
  struct Case {
    const char* what;
    bool tls;
    std::uint16_t port;
    const char* warning;
  };
  const Case cases[] = {
      {"redirect port", false, http_port(),
       "warning vostrel_server::http redirect connection error error=\"bad version\""},
      {"HTTPS port, cleartext", false, https_port(),
       "warning vostrel_server::http redirect connection error error=\"bad version\""},
      {"HTTPS port, TLS", true, https_port(),
       "warning vostrel_server::http HTTPS connection failed error=\"bad version\""},
  };
  for (const auto& c : cases) {
    // Cleared for each case, because the count below must be exactly one warning per connection
    // and the first two cases expect the same text.
    logs_.clear();
    std::string garbage = "NOT HTTP AT ALL\r\n\r\n";
    std::string answer = c.tls ? tls_exchange(c.port, garbage) : plain_exchange(c.port, garbage);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << c.what << answer;
    // The client can have its 400 before the server's task has logged the failure, so the line is
    // awaited rather than looked up once.
    ASSERT_TRUE(wait_for_log(c.warning)) << c.what;
    EXPECT_EQ(logs_.matching("warning ").size(), 1u) << c.what;
  }
}

// Holds a port open and points the redirect listener at it. start() cannot be used, as it waits
// for a start line that must never come; the listener is spawned with a future instead, so that
// the error it ends with can be read.
TEST_F(Edge, BusyRedirectPortEndsTheListener) {
  auto st = make_state();
  tcp::acceptor busy(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  st->edge_args.http_bind.port = busy.local_endpoint().port();
  auto ended = asio::co_spawn(io_, http::run_http_redirect(st), asio::use_future);
  thread_ = std::thread([this] { io_.run(); });
  // A listener that did bind would serve on without end, and get() would then block the whole test
  // run. The bounded wait turns that into a failure.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto result = ended.get();
  ASSERT_FALSE(result);
  // The number is the Linux value of EADDRINUSE, so this expectation is tied to that platform.
  EXPECT_EQ(result.error().message(), "Address already in use (os error 98)");
  EXPECT_TRUE(logs_.matching("HTTP redirect listener started").empty());
}

// Calls the router directly, without listeners or the runtime thread. "/apix", "/authx" and
// "/API/v1/users" look like API paths but are not: the prefix must end at a segment and match in
// case. Nothing listens at the API address, so a path sent there by mistake would give 502 instead
// of the page.
TEST_F(Edge, RoutingOfPathsThatStayAtTheEdge) {
  auto st = make_state();
  spit((dir_.path / "webui" / "app.js").string(), "js");
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/client-config.json", 200, "{}"},          {"GET", "/client-config.json?v=2", 200, "{}"},
      {"POST", "/index.html", 200, "<html>index</html>"}, {"GET", "/app.js?x=1", 200, "js"},
      {"GET", "/.well-known", 200, "<html>index</html>"}, {"GET", "/apix", 200, "<html>index</html>"},
      {"GET", "/authx", 200, "<html>index</html>"},       {"GET", "/API/v1/users", 200, "<html>index</html>"},
  };
  for (const auto& c : cases) {
    Response r = run_task(http::proxy_http_request(make_request(c.method, c.target), st));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

// Answers with what it received, for checking what the edge forwarded.
class EchoApi final : public vostrel_net::http::Service {
 public:
  // Status 418 is one the edge does not give in these tests, so seeing it proves that the answer
  // came from the API. A header that is absent is written as "-", which keeps it apart from one
  // that is present but empty.
  boost::asio::awaitable<Response> handle(Request request) const override {
    auto value = [&](const char* name) {
      return request.header(name) ? *request.header(name) : std::string("-");
    };
    Response res;
    res.status = 418;
    res.set_header("content-type", "text/plain");
    res.body = request.method + " " + request.target + " host=" + value("host") +
               " proto=" + value("x-forwarded-proto") + " fhost=" + value("x-forwarded-host") +
               " fport=" + value("x-forwarded-port") + " body=" + request.body;
    co_return res;
  }
  std::size_t body_limit(const Request&) const override { return 1 << 20; }
};

// An API service on loopback, served on the fixture's runtime until the test ends.
class ApiService {
 public:
  // Uses the same certificate files as the edge. The socket is bound here, so authority() already
  // gives the real port in place of the 0 asked for. serve() is only queued, though, and no
  // request is answered until the fixture's start() runs io_. A failure throws, since a
  // constructor has no result to return.
  ApiService(asio::io_context& io, const fs::path& dir, std::shared_ptr<const vostrel_net::http::Service> service) {
    auto pem = vostrel_net::http::read_tls_files(dir / "cert.pem", dir / "key.pem");
    if (!pem) throw std::runtime_error(pem.error().report());
    auto bound = vostrel_net::http::HttpServer::bind(io.get_executor(), "127.0.0.1:0", *pem, std::move(service));
    if (!bound) throw std::runtime_error(bound.error().report());
    server_ = std::move(*bound);
    asio::co_spawn(io, server_->serve(), asio::detached);
  }
  // A test declares its service as a local, so this runs when the test body ends, before TearDown
  // stops the runtime.
  ~ApiService() { server_->stop(); }
  std::string authority() const { return server_->local_address(); }

 private:
  std::unique_ptr<vostrel_net::http::HttpServer> server_;
};

TEST_F(Edge, ApiPathsReachTheApiService) {
  ApiService api(io_, dir_.path, std::make_shared<EchoApi>());
  auto st = make_state();
  // Replaces the dead address from make_state(), and has to do so before start() hands the state
  // to the listeners.
  st->api_upstream = api.authority();
  start(st);

  std::string edge = "127.0.0.1:" + std::to_string(https_port());
  for (bool alpn : {true, false}) {
    auto answer = curl_get("https://" + edge + "/api/v1/search?q=a%20b", alpn, "DELETE");
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, 418);
    // Host is rewritten to the API's authority, while the name and port the client used travel in
    // the forwarded headers, the name without its port. The query arrives with its "%20"
    // unchanged.
    EXPECT_EQ(answer.body, "DELETE /api/v1/search?q=a%20b host=" + st->api_upstream +
                               " proto=https fhost=127.0.0.1 fport=" + std::to_string(https_port()) +
                               " body=");
  }
  // One line for each pass of the loop above, and the path in it is logged without the query.
  EXPECT_EQ(
      logs_
          .matching("info vostrel_server::http api upstream (TCP/TLS) method=DELETE path=/api/v1/search "
                    "status=418")
          .size(),
      2u);

  // The API's own Content-Length is passed on once, last, as every answer's is written.
  std::string head = tls_exchange(https_port(), "GET /api/v1/search HTTP/1.1\r\nHost: " + edge + "\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 418 ", 0), 0u) << head;
  std::string lower = vostrel_net::http::to_lower(head);
  // Positions found in the lower-cased copy are used on head as well, so lower-casing must not
  // change the length. The leading line break makes sure that a header name is matched and not
  // some text inside a value.
  const auto length_at = lower.find("\r\ncontent-length: ");
  ASSERT_NE(length_at, std::string::npos) << head;
  // length_at is the position of the '\r', so adding 3 starts the search one letter into the name
  // just found, and only a second content-length header could match.
  EXPECT_EQ(lower.find("content-length", length_at + 3), std::string::npos) << head;
  // The first line break after this header is also the start of the blank line, so no header
  // follows it.
  EXPECT_EQ(head.find("\r\n", length_at + 2), head.find("\r\n\r\n")) << head;
}

// A refused connection to the API becomes a plain 502 with a fixed body and no headers, and the
// cause goes to the log only. The request for "/" afterwards shows that pages do not depend on the
// API being up.
TEST_F(Edge, ApiDownAnswersBadGatewayWithOneWarning) {
  auto st = make_state();  // nothing listens at the API authority
  logs_.clear();
  Response res = run_task(http::proxy_http_request(make_request("POST", "/auth/login"), st));
  EXPECT_EQ(res.status, 502u);
  EXPECT_EQ(res.body, "upstream failure");
  EXPECT_TRUE(res.headers.empty());
  auto warnings = logs_.matching("warning ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("warning vostrel_server::http upstream API request failed error=", 0), 0u)
      << warnings[0];

  Response page = run_task(http::proxy_http_request(make_request("GET", "/"), st));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "<html>index</html>");
}

// Whether the server ends the connection while the client reads (bounded by 20 s of silence):
// the read ends in end-of-file, a reset or a cut TLS stream rather than the receive timeout.
template <class Stream>
bool closed_by_server(Stream& stream, tcp::socket& socket) {
  timeval tv{20, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  // Whatever the server sends before it closes, such as its HTTP/2 SETTINGS, is read and thrown
  // away; only an error ends the loop.
  for (;;) {
    boost::system::error_code ec;
    stream.read_some(asio::buffer(buf), ec);
    if (ec) return ec != asio::error::would_block && ec != asio::error::try_again;
  }
}

// A TLS connection to the HTTPS port offering "h2", handshake done.
struct H2Client {
  explicit H2Client(std::uint16_t port) : stream(io, context) {
    // Must come before the handshake, whose ClientHello carries the list. Each protocol name is
    // preceded by its length, so "h2" takes three bytes: 2, 'h', '2'.
    SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream.handshake(asio::ssl::stream_base::client);
  }
  void send(const std::string& bytes) { asio::write(stream, asio::buffer(bytes)); }
  // io and context must stay declared before stream, which is constructed from both.
  asio::io_context io;
  asio::ssl::context context{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> stream;
};

// Builds one HTTP/2 frame: a nine-byte header, then the payload. The header is a 24-bit length,
// the type, the flags and a 32-bit stream number, highest byte first. A payload of 300 bytes has
// the length bytes 00 01 2c. The length field limits a payload to less than 16 MiB.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     const std::string& payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & 0xff));
  return f + payload;
}

// What an HTTP/2 client has to send first: the fixed preface, then a SETTINGS frame, which is type
// 4 on stream 0 and may be empty.
const std::string kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, "");

// Connections that stay quiet are let go: no first byte, an HTTP/2 connection that opened and
// then asks nothing, an HTTP/1.1 connection after its handshake.
TEST_F(Edge, QuietConnectionsAreClosed) {
  auto st = make_state();
  // Two separate limits are shortened: this one covers the wait for the first byte, and the idle
  // timeout below covers connections that are past their handshake.
  st->limits.first_byte = std::chrono::milliseconds(200);
  st->limits.http.idle_timeout = std::chrono::milliseconds(300);
  start(st);
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), https_port()));
    EXPECT_TRUE(closed_by_server(socket, socket)) << "no first byte";
  }
  {
    H2Client h2(https_port());
    h2.send(kH2Preface);
    EXPECT_TRUE(closed_by_server(h2.stream, h2.stream.next_layer())) << "HTTP/2 preface and SETTINGS only";
  }
  {
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket> stream(io, context);
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), https_port()));
    stream.handshake(asio::ssl::stream_base::client);
    EXPECT_TRUE(closed_by_server(stream, stream.next_layer())) << "HTTP/1.1, no request";
  }
  // Giving up on a client that never sent a byte must not be reported as a failed handshake.
  EXPECT_TRUE(logs_.matching("TLS handshake failed").empty());
}

// Read callback for curl that hands over one byte every 100 ms. Returning 0 tells curl that the
// body is over. The counter behind left is the test's own variable, which it reads afterwards to
// see how much was never asked for.
std::size_t trickle(char* out, std::size_t, std::size_t, void* left) {
  auto* n = static_cast<int*>(left);
  if (*n == 0) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  --*n;
  out[0] = 'x';
  return 1;
}

// A body that comes a byte at a time is cut off at the whole-request deadline, over either version:
// let through whole, the API service would have answered it (418).
TEST_F(Edge, TrickledBodiesAreCutOff) {
  ApiService api(io_, dir_.path, std::make_shared<EchoApi>());
  auto st = make_state();
  st->api_upstream = api.authority();
  st->limits.http.body_timeout = std::chrono::milliseconds(1000);
  start(st);
  for (bool h2 : {false, true}) {
    // One hundred bytes at 100 ms each take ten seconds, against a body timeout of one second, so
    // about ten bytes should go out before the cut.
    int left = 100;  // ten seconds of body
    CURL* curl = curl_easy_init();
    std::string url = "https://127.0.0.1:" + std::to_string(https_port()) + "/api/v1/things";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Declares a Content-Length of 100. No POSTFIELDS are set, so curl takes the bytes from the
    // read callback.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 100L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, trickle);
    curl_easy_setopt(curl, CURLOPT_READDATA, &left);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    std::string body;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_NE(status, 418) << (h2 ? "h2" : "http/1.1") << ": the whole body was taken";
    EXPECT_GT(left, 0) << (h2 ? "h2" : "http/1.1") << ": the whole body was sent";
    (void)code;
  }
  EXPECT_TRUE(logs_.matching("upstream API request failed").empty());
}

// A body the API service would refuse for its size or type is refused on its head, before any of
// it is read (the client here sends none), and the API hop is never tried; a body the route takes
// goes on to the API (absent here: 502).
TEST_F(Edge, BodiesTheApiWouldRefuseAreRefusedOnTheirHead) {
  auto st = make_state();
  // The braces stand for one path segment: "/api/v1/directmessages/r1/messages" matches,
  // "/api/v1/directmessages/r1" does not.
  st->multipart_routes = {{"POST", "/api/v1/directmessages/{roomId}/messages"}};
  start(st);
  struct Case {
    const char* target;
    const char* type;
    const char* length;
    const char* status;
  };
  // 62914560 is 60 MiB and 2097153 is one byte over 2 MiB, both too large for a body that is not
  // multipart. Multipart on a route not listed gives 415 whatever its size, and the type is
  // compared without regard to case. On the listed route 27000000 is refused and 26000000 goes on,
  // so the multipart limit lies between them.
  const Case cases[] = {
      {"/auth/login", "application/json", "62914560", " 413 "},
      {"/auth/login", "text/plain", "2097153", " 413 "},
      {"/auth/login", "multipart/form-data; boundary=x", "27000000", " 415 "},
      {"/auth/login", "multipart/form-data; boundary=x", "26000000", " 415 "},
      {"/api/v1/directmessages/r1", "Multipart/Form-Data; boundary=x", "10", " 415 "},
      {"/api/v1/directmessages/r1/messages", "multipart/form-data; boundary=x", "27000000", " 413 "},
      {"/api/v1/directmessages/r1/messages", "multipart/form-data; boundary=x", "26000000", " 502 "},
  };
  for (const auto& c : cases) {
    std::string head = std::string("POST ") + c.target + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + c.type +
                       "\r\nContent-Length: " + c.length + "\r\n\r\n";
    std::string answer = tls_exchange(https_port(), head);
    EXPECT_EQ(answer.rfind("HTTP/1.1", 0), 0u) << c.target << " " << c.type << answer;
    EXPECT_NE(answer.find(c.status), std::string::npos) << c.target << " " << c.type << answer;
  }
  // Only the last case gets as far as the API; any refused case that tried it would add a line.
  EXPECT_EQ(logs_.matching("upstream API request failed").size(), 1u);
}

// The API service counts what reached it, so that a test can tell a body that arrived whole.
class CountingApi final : public vostrel_net::http::Service {
 public:
  // Answers with size and hash instead of the body itself. std::hash gives equal results for equal
  // strings within one run of a program, so the test can compute the same value on its side.
  boost::asio::awaitable<Response> handle(Request request) const override {
    Response res;
    res.status = 200;
    res.body = "bytes=" + std::to_string(request.body.size()) +
               " hash=" + std::to_string(std::hash<std::string>{}(request.body));
    co_return res;
  }
  // 64 MiB, far above the 3 MiB the test sends, so a 413 can come only from the edge.
  std::size_t body_limit(const Request&) const override { return 64 << 20; }
};

// Left and offset move in opposite directions and always add up to the size of the upload. The
// body is borrowed and must outlive the transfer.
struct Upload {
  std::size_t left;
  std::size_t offset = 0;
  const std::string* body;
};

std::size_t upload_piece(char* out, std::size_t size, std::size_t n, void* data) {
  auto* up = static_cast<Upload*>(data);
  // Takes the smallest of curl's buffer, the bytes left and 50,000, so a body of 2 MiB needs at
  // least 42 calls and leaves in many pieces. Once nothing is left it returns 0, which ends the
  // body.
  std::size_t take = std::min({size * n, up->left, std::size_t{50'000}});
  std::memcpy(out, up->body->data() + up->offset, take);
  up->offset += take;
  up->left -= take;
  return take;
}

// Bodies pass the edge as they arrive, with their declared length or without one (chunked in
// HTTP/1.1, no content-length in HTTP/2), and reach the API whole; one that grows past the limit
// of its type on the way is answered 413 by the edge.
TEST_F(Edge, BodiesAreStreamedToTheApi) {
  ApiService api(io_, dir_.path, std::make_shared<CountingApi>());
  auto st = make_state();
  st->api_upstream = api.authority();
  start(st);

  std::string body(3 << 20, '\0');
  // Fills the body with varying bytes (0, 247, 238 and so on), so that a piece lost, repeated or
  // out of order changes the hash and not just the size.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
  struct Case {
    bool h2;
    bool declared;
    std::size_t size;
    long status;
  };
  // 2 << 20 is 2097152, exactly the limit and still accepted. The 3 MiB rows declare no length, so
  // the edge can find out only by counting while the body arrives.
  const Case cases[] = {
      {false, true, 2 << 20, 200}, {false, false, 2 << 20, 200}, {true, true, 2 << 20, 200},
      {true, false, 2 << 20, 200}, {false, false, 3 << 20, 413}, {true, false, 3 << 20, 413},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.h2 ? "h2" : "http/1.1") + (c.declared ? " with length " : " without length ") +
                       std::to_string(c.size);
    Upload up{c.size, 0, &body};
    CURL* curl = curl_easy_init();
    std::string url = "https://127.0.0.1:" + std::to_string(https_port()) + "/api/v1/things";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (c.declared) curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.size));
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    // Chunked transfer coding exists only in HTTP/1.1; HTTP/2 marks the end of a body in its own
    // frames, so nothing is added there.
    if (!c.declared && !c.h2) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, upload_piece);
    curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, c.h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    // A refused upload can end before curl has sent everything, so the test compares the status
    // and not curl's own result code.
    curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // curl does not copy the header list, so it is freed only after the transfer is over and the
    // handle is gone.
    curl_slist_free_all(headers);
    EXPECT_EQ(status, c.status) << what << " " << answer;
    if (c.status == 200) {
      std::string sent = body.substr(0, c.size);
      EXPECT_EQ(answer, "bytes=" + std::to_string(c.size) + " hash=" + std::to_string(std::hash<std::string>{}(sent)))
          << what;
    }
  }
  EXPECT_TRUE(logs_.matching("upstream API request failed").empty());
}

// One source address holds at most its cap of connections on a listener; a connection over the
// cap is closed at once, and one that closes makes room again.
TEST_F(Edge, ConnectionsPerAddressAreCapped) {
  auto st = make_state();
  st->limits.connections_per_address = 2;
  start(st);
  asio::io_context io;
  // Sockets are returned through pointers so that each stays open for as long as the test holds
  // it; the cap counts open connections.
  auto connect = [&] {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), https_port()));
    return socket;
  };
  auto first = connect();
  auto second = connect();
  auto over = connect();
  EXPECT_TRUE(closed_by_server(*over, *over));
  // With the first closed, the second still takes one of the two places, so there is room for
  // exactly one more at a time.
  first->close();
  // The count of the closed connection is given back once its task has seen the close.
  std::string answer;
  // Tries up to 100 times with 50 ms between, about five seconds. An attempt that still meets the
  // cap is closed without an answer and so has no 308 in it. HTTP/1.0 makes the server close after
  // answering, which plain_exchange needs.
  for (int i = 0; i < 100 && answer.find(" 308 ") == std::string::npos; ++i) {
    answer = plain_exchange(https_port(), "GET /a HTTP/1.0\r\nHost: h\r\n\r\n");
    if (answer.find(" 308 ") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(answer.find(" 308 "), std::string::npos) << answer;
}

}  // namespace
