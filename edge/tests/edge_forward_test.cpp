// The edge's API hop: header rules, the client-facing authority, and forwarding to a recording
// HTTPS server on loopback.
#include "edge/edge_forward.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "edge/edge_http.hpp"
#include "net/http/tests/upstream.hpp"

namespace {

using namespace vostrel_server;
using vostrel_net::http::Header;
using vostrel_net::http::Request;
using vostrel_net::http::Response;
using vostrel_net::testing::ClientLoop;
using vostrel_net::testing::Upstream;

// A request as the HTTP/1.1 front end hands it over: authority copied from Host.
Request h1(std::string method, std::string target, std::vector<Header> headers, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // Without a '?' find gives npos and substr takes the whole target; "/api/v1/things?q=1" gives
  // "/api/v1/things".
  r.path = r.target.substr(0, r.target.find('?'));
  r.version = "HTTP/1.1";
  r.headers = std::move(headers);
  // With no Host among the headers the authority is left unset, which the cases without a Host
  // need.
  if (const auto* host = r.header("host")) r.authority = *host;
  r.body = std::move(body);
  return r;
}

// Gathers the values in field order, matching names without regard to case. An absent name gives
// an empty vector, so comparing with a one-element vector proves both that the field is there and
// that it is not doubled.
std::vector<std::string> values(const std::vector<Header>& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (vostrel_net::http::iequals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// Names are mixed in case to show that case does not matter, and near misses such as "connections"
// and "hostname" show that a whole name has to match, not a prefix. No name here is in both sets;
// "x-forwarded-for" is in neither, which is why the forwarding test below finds it unchanged at
// the API.
TEST(EdgeForward, HeaderNameSets) {
  struct Case {
    const char* name;
    bool hop_by_hop;
    bool edge_forwarded;
  };
  const Case cases[] = {
      {"connection", true, false},
      {"Keep-Alive", true, false},
      {"PROXY-AUTHENTICATE", true, false},
      {"Proxy-Authorization", true, false},
      {"TE", true, false},
      {"Trailers", true, false},
      {"Transfer-Encoding", true, false},
      {"UPGRADE", true, false},
      {"Host", false, true},
      {"x-forwarded-HOST", false, true},
      {"X-Forwarded-Port", false, true},
      {"X-FORWARDED-PROTO", false, true},
      {"x-forwarded-for", false, false},
      {"content-length", false, false},
      {"set-cookie", false, false},
      {"connections", false, false},
      {"", false, false},
      {"hostname", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::is_hop_by_hop(c.name), c.hop_by_hop) << c.name;
    EXPECT_EQ(http::is_edge_forwarded_header(c.name), c.edge_forwarded) << c.name;
  }
}

// A port is split off when the text after the colon is a number from 0 to 65535, with one leading
// '+' allowed. Otherwise the whole value stays the host and the port is 443, so malformed input is
// never an error here.
TEST(EdgeForward, AuthorityFromHostAndPort) {
  struct Case {
    std::string_view value;
    http::EdgeAuthority expected;
  };
  // "example.com:65535" splits, while "example.com:65536" is one too high and stays whole with
  // port 443. "2001:db8::1" is not cut at its last colon although "1" would be a valid port: an
  // IPv6 address needs its brackets for that, and they stay part of the host. ":8443" is not split
  // either, as no host would be left.
  const Case cases[] = {
      {"192.0.2.7:8443", {"192.0.2.7", 8443}},
      {"192.0.2.7", {"192.0.2.7", 443}},
      {"[2001:db8::1]:8443", {"[2001:db8::1]", 8443}},
      {"[2001:db8::1]", {"[2001:db8::1]", 443}},
      {"192.0.2.7:abc", {"192.0.2.7:abc", 443}},
      {"192.0.2.7:+8443", {"192.0.2.7", 8443}},
      {"example.com:0", {"example.com", 0}},
      {"example.com:65535", {"example.com", 65535}},
      {"example.com:65536", {"example.com:65536", 443}},
      {"example.com:99999999999999999999", {"example.com:99999999999999999999", 443}},
      {"example.com:-1", {"example.com:-1", 443}},
      {"example.com:+", {"example.com:+", 443}},
      {"example.com:++1", {"example.com:++1", 443}},
      {"example.com:", {"example.com:", 443}},
      {":8443", {":8443", 443}},
      {"2001:db8::1", {"2001:db8::1", 443}},
      {"[2001:db8::1", {"[2001:db8::1", 443}},
      {"[2001:db8::1]8443", {"[2001:db8::1]8443", 443}},
      {"[2001:db8::1]:x", {"[2001:db8::1]:x", 443}},
      {"[2001:db8::1]:", {"[2001:db8::1]:", 443}},
      {"", {"", 443}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::authority_from_host_and_port(c.value), c.expected) << c.value;
  }
}

TEST(EdgeForward, ForwardedEdgeAuthority) {
  EdgeArgs edge;
  edge.https_bind = *SocketAddress::parse("0.0.0.0:8443");
  EdgeArgs edge_v6;
  edge_v6.https_bind = *SocketAddress::parse("[::1]:8443");

  // Built by hand because h1 fills the authority from a Host field, and this request must have an
  // authority without one.
  Request h2;
  h2.method = "GET";
  h2.target = "/api";
  h2.version = "HTTP/2.0";
  h2.authority = "192.0.2.7:8443";

  struct Case {
    const char* what;
    Request request;
    // A reference, so both EdgeArgs are declared ahead of the table and outlive it.
    const EdgeArgs& edge;
    http::EdgeAuthority expected;
  };
  const Case cases[] = {
      {"host with port", h1("GET", "/api", {{"host", "192.0.2.7:8443"}}), edge, {"192.0.2.7", 8443}},
      {"host without port", h1("GET", "/api", {{"host", "192.0.2.7"}}), edge, {"192.0.2.7", 443}},
      {"two values in one field",
       h1("GET", "/api", {{"host", "192.0.2.7, 192.0.2.8"}}),
       edge,
       {"192.0.2.7", 443}},
      {"white space trimmed",
       h1("GET", "/api", {{"host", " \tedge.example:9443 "}}),
       edge,
       {"edge.example", 9443}},
      {"the first Host of two",
       h1("GET", "/api", {{"host", "a.example"}, {"host", "b.example"}}),
       edge,
       {"a.example", 443}},
      {"HTTP/2 without Host", h2, edge, {"192.0.2.7", 8443}},
      {"absolute-form target", h1("GET", "https://abs.example:7443/api", {}), edge, {"abs.example", 7443}},
      {"Host with a control byte, absolute-form target",
       h1("GET", "https://abs.example/api",
          {{"host",
            "bad\x01"
            "host"}}),
       edge,
       {"abs.example", 443}},
      {"Host with a byte above ASCII",
       h1("GET", "/api",
          {{"host",
            "b\xc3\xa4"
            "d.example"}}),
       edge,
       {"0.0.0.0", 443}},
      {"empty Host", h1("GET", "/api", {{"host", " , x"}}), edge, {"0.0.0.0", 443}},
      {"no Host and no authority", h1("GET", "/api", {}), edge, {"0.0.0.0", 443}},
      {"IPv6 bind address without brackets", h1("GET", "/api", {}), edge_v6, {"::1", 443}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::forwarded_edge_authority(c.request, c.edge), c.expected) << c.what;
  }
}

// Only the path and query of the target survive; scheme and authority are replaced by https and
// the API's. Percent sequences go through untouched, even the invalid "%zz", so the API judges
// them itself. An empty target becomes "/". A space or a DEL byte in the target, or a space in the
// authority, makes the URI fail to build.
TEST(EdgeForward, RewriteUri) {
  struct Case {
    std::string target;
    std::string authority;
    std::string expected;  // empty: fails
  };
  const Case cases[] = {
      {"/api/v1/search?q=a%20b", "127.0.0.1:4442", "https://127.0.0.1:4442/api/v1/search?q=a%20b"},
      {"/auth", "api.internal:4442", "https://api.internal:4442/auth"},
      {"/api?", "[::1]:4442", "https://[::1]:4442/api?"},
      {"", "127.0.0.1:4442", "https://127.0.0.1:4442/"},
      {"https://edge.example/api/v1/x?y=1", "127.0.0.1:4442", "https://127.0.0.1:4442/api/v1/x?y=1"},
      {"/api/v1/communities/%zz?query=%", "127.0.0.1:4442",
       "https://127.0.0.1:4442/api/v1/communities/%zz?query=%"},
      {"/api/a b", "127.0.0.1:4442", ""},
      {"/api/a\x7f", "127.0.0.1:4442", ""},
      {"/api", "bad host:4442", ""},
  };
  for (const auto& c : cases) {
    auto uri = http::rewrite_uri(h1("GET", c.target, {}), c.authority);
    // A bad target and a bad authority are reported under the same message, so one check covers
    // the failing cases.
    if (c.expected.empty()) {
      ASSERT_FALSE(uri) << c.target;
      EXPECT_EQ(uri.error().message(), "build upstream URI");
    } else {
      ASSERT_TRUE(uri) << c.target << ": " << uri.error().report();
      EXPECT_EQ(*uri, c.expected);
    }
  }
}

// The answer a real API service might give: several cookies, its own headers, hop-by-hop noise.
Response api_answer(const Request&) {
  Response res;
  // An error status on purpose: what the API answers is passed on as it is and does not count as a
  // failure of the hop.
  res.status = 409;
  // Keep-Alive, PROXY-AUTHENTICATE, upgrade and Trailers must be gone when the client gets the
  // answer, whatever their case. The two Set-Cookie fields must arrive as two, since cookies
  // cannot be joined into one comma-separated value.
  res.headers = {{"Content-Type", "application/json"}, {"Set-Cookie", "a=1; Secure"},
                 {"Keep-Alive", "timeout=5"},          {"Set-Cookie", "b=2; HttpOnly"},
                 {"PROXY-AUTHENTICATE", "Basic"},      {"upgrade", "h2c"},
                 {"Trailers", "x-checksum"},           {"X-Api", "yes"}};
  res.body = R"({"code":"vostrel.resource.conflict"})";
  return res;
}

// Every call builds its own HttpClient, so a test starts with an empty connection pool and can
// count idle connections from zero. NoVerifier lets the handshake succeed with whatever
// certificate the test server presents.
std::shared_ptr<state::AppState> edge_state(std::string api_authority) {
  auto st = std::make_shared<state::AppState>();
  st->http_client = state::build_http_client(std::make_shared<state::NoVerifier>());
  st->api_upstream = std::move(api_authority);
  st->edge_args.https_bind = *SocketAddress::parse("0.0.0.0:8443");
  return st;
}

// Sends one request with awkward headers through forward_to_api and checks the three places where
// it leaves a trace: what the API received, what the client gets back, and what was logged.
TEST(EdgeForward, ForwardsToTheApiAndPassesItsAnswerBack) {
  Upstream api(api_answer);
  ClientLoop loop(1);
  auto st = edge_state(api.authority());
  // Set up before the request runs, since the log line checked at the end is written during it.
  vostrel_common::log::Capture logs;

  // The first Host supplies the forwarded authority, so client.example and 9443 reach the API and
  // second.example does not. The client's own X-Forwarded-Host, -Proto and -Port give way to the
  // edge's values. The second x-custom value moves up beside the first, because fields are grouped
  // by name.
  Request request = h1("PUT", "/api/v1/things?q=a%20b&x=",
                       {{"Host", "client.example:9443"},
                        {"X-Custom", "1"},
                        {"Connection", "keep-alive, x-custom"},
                        {"X-Forwarded-Host", "evil.example"},
                        {"te", "trailers"},
                        {"x-custom", "2"},
                        {"X-Forwarded-For", "203.0.113.9"},
                        {"Upgrade", "websocket"},
                        {"KEEP-ALIVE", "timeout=5"},
                        {"Proxy-Authorization", "Basic eDp5"},
                        {"X-Forwarded-Proto", "http"},
                        {"x-forwarded-port", "1"},
                        {"Transfer-Encoding", "chunked"},
                        {"Content-Type", "application/json"},
                        {"Content-Length", "12"},
                        {"HOST", "second.example"}},
                       R"({"name":"x"})");
  auto answer = loop.run(http::forward_to_api(request, st));
  ASSERT_TRUE(answer) << answer.error().report();

  auto received = api.requests();
  // Must stop the test on failure: front() on an empty list is undefined. Exactly one entry also
  // shows that the request was sent once.
  ASSERT_EQ(received.size(), 1u);
  const Request& seen = received.front();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/api/v1/things?q=a%20b&x=");
  EXPECT_EQ(seen.body, R"({"name":"x"})");
  // Grouped by name in order of first appearance, the edge's four last, framing by the client.
  const std::vector<Header> expected = {{"x-custom", "1"},
                                        {"x-custom", "2"},
                                        {"x-forwarded-for", "203.0.113.9"},
                                        {"content-type", "application/json"},
                                        {"host", api.authority()},
                                        {"x-forwarded-proto", "https"},
                                        {"x-forwarded-host", "client.example"},
                                        {"x-forwarded-port", "9443"},
                                        {"content-length", "12"}};
  // The loop below indexes both lists by the expected length, so unequal sizes have to end the
  // test here. Order is compared too, not just presence.
  ASSERT_EQ(seen.headers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen.headers[i].name, expected[i].name) << i;
    EXPECT_EQ(seen.headers[i].value, expected[i].value) << i;
  }

  EXPECT_EQ(answer->status, 409u);
  EXPECT_EQ(answer->body, R"({"code":"vostrel.resource.conflict"})");
  EXPECT_EQ(values(answer->headers, "set-cookie"),
            (std::vector<std::string>{"a=1; Secure", "b=2; HttpOnly"}));
  EXPECT_EQ(values(answer->headers, "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(values(answer->headers, "x-api"), std::vector<std::string>{"yes"});
  // The API's answer set no length itself; 36 is the byte count of its JSON body.
  EXPECT_EQ(values(answer->headers, "content-length"), std::vector<std::string>{"36"});
  for (const auto& h : answer->headers) EXPECT_FALSE(http::is_hop_by_hop(h.name)) << h.name;

  // The logged path stops before the '?', so the query "q=a%20b&x=" does not reach the log.
  EXPECT_EQ(
      logs.matching("api upstream"),
      std::vector<std::string>{
          "info vostrel_server::http api upstream (TCP/TLS) method=PUT path=/api/v1/things status=409"});
}

// Covers the ways the hop fails before any answer exists: the result is an error named by its
// outermost step, and no "api upstream" line is logged.
TEST(EdgeForward, FailsWhenTheApiCannotBeReached) {
  // Held by pointer so that it can be destroyed in the middle of the test, after its port has been
  // noted. That yields an address with no listener.
  auto api = std::make_unique<Upstream>(api_answer);
  std::string authority = api->authority();
  api.reset();  // nothing listens there now
  ClientLoop loop(1);
  vostrel_common::log::Capture logs;

  struct Case {
    const char* what;
    std::string api_authority;
    std::string target;
    std::string message;
    std::vector<Header> extra = {};
  };
  // Nothing listens at the address in these cases, so an error other than "connect to ..." shows
  // that the request was turned down before a connection was tried. The value "1\r\nx-b: 2" would
  // put a second field, x-b, on the wire if it were written as it stands.
  const Case cases[] = {
      {"API service down", authority, "/api/v1/users", "connect to " + authority},
      {"unparsable upstream URI", authority, "/api/a b", "build upstream URI"},
      {"a field name that cannot be written", authority, "/api/v1/users", "build request", {{"x:y", "1"}}},
      {"a field value that would end the line",
       authority,
       "/api/v1/users",
       "build request",
       {{"x-a", "1\r\nx-b: 2"}}},
  };
  for (const auto& c : cases) {
    std::vector<Header> headers = {{"host", "edge.example"}};
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    auto answer = loop.run(http::forward_to_api(h1("GET", c.target, headers), edge_state(c.api_authority)));
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().message(), c.message) << c.what;
  }
  EXPECT_TRUE(logs.matching("api upstream").empty());
}

// A TLS server on loopback standing in for the API service: each connection it accepts goes to
// `serve` once its handshake is done. A subclass calls start() once it is built and stop() before its members go.
class LoopbackApi {
 public:
  // The acceptor is bound to port 0, so the system picks a free port and this reads back which
  // one. It works before start(), because the acceptor already listens once it is built.
  std::string authority() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 protected:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  // Does not start the thread: serve is pure virtual here, and a connection accepted before the
  // subclass is built would call it too early.
  LoopbackApi() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    auto pem = vostrel_net::testing::make_test_certificate();
    tls_.use_certificate_chain(boost::asio::buffer(pem.cert_pem));
    tls_.use_private_key(boost::asio::buffer(pem.key_pem), boost::asio::ssl::context::pem);
  }
  virtual ~LoopbackApi() = default;
  // The accept loop is queued before the thread runs the context; run() on a context without work
  // would return at once and the server would never accept.
  void start() {
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return with connections still open, and the join makes sure that no serve
  // is running afterwards. A subclass must do this in its own destructor: serve uses the
  // subclass's members, and a std::thread still joinable when destroyed ends the process.
  void stop() {
    io_.stop();
    thread_.join();
  }
  // Runs on the server's own thread, so whatever it shares with the test's thread needs a lock.
  virtual boost::asio::awaitable<void> serve(std::shared_ptr<Stream> stream) = 0;

  // Declared before the acceptor, which is built on it and has to be destroyed first. Subclasses
  // reach it for their timers.
  boost::asio::io_context io_;

 private:
  // Each connection gets a coroutine of its own, so one that is slow in its handshake or being
  // served does not hold up the next.
  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, handshake(std::make_shared<Stream>(std::move(socket), tls_)),
                            boost::asio::detached);
    }
  }
  // The shared pointer carries the stream from coroutine to coroutine. When the handshake fails,
  // the last reference goes with this frame and the connection closes without serve being called.
  boost::asio::awaitable<void> handshake(std::shared_ptr<Stream> stream) {
    boost::system::error_code ec;
    co_await stream->async_handshake(Stream::server,
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!ec) co_await serve(std::move(stream));
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  std::thread thread_;
};

// An API service that answers and keeps the connection, but reads some request whole and then
// closes without an answer: one with a body (a restart at the worst moment), or any after the
// connection's first (a restart between two requests). Records every request it read, on however
// many connections it was sent.
class ClosingUpstream final : public LoopbackApi {
 public:
  enum class Closes { on_a_body, after_the_first };
  // Starting in the constructor's body means that closes_, mutex_ and seen_ are all built before
  // the server's thread can touch them.
  explicit ClosingUpstream(Closes closes = Closes::on_a_body) : closes_(closes) { start(); }
  ~ClosingUpstream() override { stop(); }
  // Returns a copy taken under the lock, since the server's thread may still be adding to the
  // list.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  boost::asio::awaitable<void> serve(std::shared_ptr<Stream> stream) override {
    namespace bhttp = boost::beast::http;
    boost::system::error_code ec;
    // Outside the loop because a read may take in bytes beyond the current request; they belong to
    // the next one on this connection.
    boost::beast::flat_buffer buffer;
    for (bool first = true; !ec; first = false) {
      bhttp::request<bhttp::string_body> request;
      co_await bhttp::async_read(*stream, buffer, request,
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // Also the normal way out: the client closing a kept connection ends the read with an error,
      // and nothing is recorded for it.
      if (ec) break;
      {
        // Recorded before the choice to close, so a request that gets no answer still counts as
        // seen. The block releases the lock before the coroutine suspends in the write below.
        std::lock_guard lock(mutex_);
        seen_.push_back(std::string(request.method_string()) + " " + std::string(request.target()) + " " +
                        request.body());
      }
      // With on_a_body a GET is answered and a POST with content is not. With after_the_first the
      // body is irrelevant: the second request on any one connection goes unanswered, while a
      // fresh connection starts again with `first` true.
      if (closes_ == Closes::on_a_body ? !request.body().empty() : !first) {
        // Closes the TCP socket under the TLS stream with no TLS shutdown, as a process that dies
        // would.
        stream->next_layer().close(ec);
        break;
      }
      bhttp::response<bhttp::string_body> answer(bhttp::status::ok, 11, "{}");
      // Keep-alive and the length set by prepare_payload (2 for "{}") let the edge see where the
      // answer ends and put the connection back into its pool, which the tests need for their next
      // request.
      answer.keep_alive(true);
      answer.prepare_payload();
      co_await bhttp::async_write(*stream, answer,
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  const Closes closes_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Runs `body` with a way to proxy a request on a worker of the process's runtime (one thread per
// context, as the edge runs), then on a context that several threads share: the client waits for
// the answer differently on each.
void on_both_contexts(
    const std::function<
        void(const std::function<Response(Request, std::shared_ptr<const state::AppState>)>&)>& body) {
  // On the first pass the task runs on the installed worker's executor while the test's thread
  // blocks on the future. On the second no workers are installed and ClientLoop runs it. The body
  // is called once per pass and has to build its own state, or the passes would share a pool.
  for (bool on_worker : {true, false}) {
    SCOPED_TRACE(on_worker ? "on a worker" : "on a shared context");
    std::optional<vostrel_common::runtime::Workers> workers;
    if (on_worker) {
      workers.emplace(1);
      vostrel_common::runtime::install(&*workers);
    }
    ClientLoop loop(2);
    body([&](Request request, std::shared_ptr<const state::AppState> st) {
      auto task = http::proxy_http_request(std::move(request), std::move(st));
      if (!workers) return loop.run(std::move(task));
      return boost::asio::co_spawn(workers->executor(0), std::move(task), boost::asio::use_future).get();
    });
    // Takes the pointer back before `workers` is destroyed at the end of this pass; the second
    // pass must also find none installed.
    if (workers) vostrel_common::runtime::install(nullptr);
  }
}

TEST(EdgeForward, SafeRequestGoesAgainWhenItsPooledConnectionClosesUnanswered) {
  on_both_contexts([](const auto& run) {
    // Connection by connection: the first GET is answered on A. The second is read on A, which
    // closes, and is answered on a new connection B. The POST is the second request on B, so B
    // closes too, and the client gets 502. That makes four entries in seen(), with the settings
    // GET twice and the POST once.
    ClosingUpstream api(ClosingUpstream::Closes::after_the_first);
    auto st = edge_state(api.authority());
    EXPECT_EQ(run(h1("GET", "/api/v1/users/me", {{"host", "edge.example"}}), st).status, 200u);
    // The pooled connection closes under the next GET: it goes once more, on a fresh connection.
    auto again = run(h1("GET", "/api/v1/users/me/settings", {{"host", "edge.example"}}), st);
    EXPECT_EQ(again.status, 200u) << again.body;
    // Connection A is gone and its replacement is back in the pool, ready to carry the POST.
    EXPECT_EQ(st->http_client->pool.idle_connections(), 1u);
    // The same for a POST on the connection that carried it: it may have committed, and is not repeated.
    auto post =
        run(h1("POST", "/api/v1/channels/1/messages", {{"host", "edge.example"}}, R"({"text":"once"})"), st);
    EXPECT_EQ(post.status, 502u);
    EXPECT_EQ(api.seen(), (std::vector<std::string>{"GET /api/v1/users/me ", "GET /api/v1/users/me/settings ",
                                                    "GET /api/v1/users/me/settings ",
                                                    R"(POST /api/v1/channels/1/messages {"text":"once"})"}));
  });
}

// Answers read at once where the client waited for readiness, and awaited for what had not come yet.
TEST(EdgeForward, AnswersComeWholeWhateverTheirSize) {
  // The last path segment sets the size of the body: "/api/v1/blobs/100" is answered with 100
  // bytes.
  Upstream api([](const Request& request) {
    Response res;
    res.body = std::string(std::stoul(request.target.substr(request.target.rfind('/') + 1)), 'x');
    return res;
  });
  on_both_contexts([&api](const auto& run) {
    auto st = edge_state(api.authority());
    // Nothing, a little, then 307200 bytes, which need at least 19 TLS records of at most 16384
    // bytes and so cannot come in one read. The 5 bytes at the end show that nothing of the large
    // answer was left behind on the connection.
    for (std::size_t size : {0u, 100u, 300u * 1024u, 5u}) {
      Response answer =
          run(h1("GET", "/api/v1/blobs/" + std::to_string(size), {{"host", "edge.example"}}), st);
      EXPECT_EQ(answer.status, 200u) << size;
      EXPECT_EQ(answer.body, std::string(size, 'x')) << size;
    }
    // The requests ran one after another, so a single connection can carry them all; it is kept
    // only if the last answer was read to its end.
    EXPECT_EQ(st->http_client->pool.idle_connections(), 1u);
  });
}

// A body handed over in pieces, as a front end streams one.
class PiecesSource final : public vostrel_net::http::BodySource {
 public:
  // A declared length is the sum of the pieces: 8 bytes and 7 bytes make 15 in the test below.
  // Undeclared, length() stays empty and the body has to go chunked.
  PiecesSource(std::vector<std::string> pieces, bool declared) : pieces_(std::move(pieces)) {
    if (declared) {
      length_ = 0;
      for (const auto& p : pieces_) *length_ += p.size();
    }
  }
  std::optional<std::size_t> length() const override { return length_; }
  bool failed() const override { return false; }
  unsigned refusal() const override { return 0; }
  // An empty view marks the end. The others point into pieces_, which does not change after
  // construction, so they stay valid while the source lives.
  boost::asio::awaitable<vostrel_common::Result<std::string_view>> read() override {
    if (next_ == pieces_.size()) co_return std::string_view();
    co_return std::string_view(pieces_[next_++]);
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::optional<std::size_t> length_;
};

// Repeats one scene for three ways of carrying a body: a GET leaves a pooled connection, then a
// POST on it is read whole and cut off unanswered. The POST must reach the API once and the client
// must get a 502.
TEST(EdgeForward, RequestThatReachedTheApiIsNeverSentAgain) {
  ClosingUpstream api;
  ClientLoop loop(1);
  auto st = edge_state(api.authority());
  vostrel_common::log::Capture logs;

  enum class Body { whole, streamed_with_length, streamed_chunked };
  // Grows by two entries a round, because the same API server records all rounds: 2, 4, then 6.
  std::vector<std::string> expected;
  for (Body body : {Body::whole, Body::streamed_with_length, Body::streamed_chunked}) {
    auto first =
        loop.run(http::proxy_http_request(h1("GET", "/api/v1/users/me", {{"host", "edge.example"}}), st));
    ASSERT_EQ(first.status, 200u) << first.body;
    // Makes sure that the POST below finds a pooled connection to reuse, the situation in which a
    // client could be tempted to send again.
    ASSERT_EQ(st->http_client->pool.idle_connections(), 1u);

    // Written whole on the pooled connection, then the connection closes: the POST may have
    // committed, so the client learns of a failure and the API sees it once.
    Request post_request = h1("POST", "/api/v1/channels/1/messages", {{"host", "edge.example"}});
    if (body == Body::whole) {
      post_request.body = R"({"text":"once"})";
    } else {
      post_request.body_source =
          std::make_shared<PiecesSource>(std::vector<std::string>{R"({"text":)", R"("once"})"},
                                         body == Body::streamed_with_length);
    }
    auto post = loop.run(http::proxy_http_request(std::move(post_request), st));
    EXPECT_EQ(post.status, 502u);
    EXPECT_EQ(post.body, "upstream failure");
    expected.push_back("GET /api/v1/users/me ");
    expected.push_back(R"(POST /api/v1/channels/1/messages {"text":"once"})");
    // A repeated POST would show here as an extra entry, on whichever connection it came.
    EXPECT_EQ(api.seen(), expected);
  }
  // One failure line for each of the three POSTs; the GETs add none.
  EXPECT_EQ(logs.matching("upstream API request failed").size(), 3u);
}

// An API service that reads only the head of a request, answers at once (or not at all, when its
// status is 0) and soon closes with the body unread, as a service refusing a large upload does in
// the end: the unread data resets the connection under the edge's writing.
class RefusingUpstream final : public LoopbackApi {
 public:
  // The status is stored before the thread starts, and does not change afterwards, so serve can
  // read it without a lock.
  explicit RefusingUpstream(unsigned status) : status_(status) { start(); }
  ~RefusingUpstream() override { stop(); }

 private:
  boost::asio::awaitable<void> serve(std::shared_ptr<Stream> stream) override {
    namespace bhttp = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::empty_body> head;
    // Beast's default limit for a request body is 1 MB and a larger declared length can already
    // fail the reading of the head. The upload here declares 64 MiB, so the limit is lifted.
    head.body_limit(boost::none);
    if (!ec) {
      co_await bhttp::async_read_header(*stream, buffer, head,
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    // Status 0 skips the answer and the pause and goes straight to the close.
    if (!ec && status_ != 0) {
      bhttp::response<bhttp::string_body> answer(static_cast<bhttp::status>(status_), 11,
                                                 R"({"code":"refused on its head"})");
      answer.set(bhttp::field::content_type, "application/json");
      // Sends "Connection: close" with the answer, telling the edge not to count on this
      // connection again.
      answer.keep_alive(false);
      answer.prepare_payload();
      co_await bhttp::async_write(*stream, answer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // The answer leaves before the reset: a close right behind it could take it off the wire too.
      boost::asio::steady_timer pause(io_, std::chrono::milliseconds(200));
      co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    stream->next_layer().close(ec);
  }

  unsigned status_;
};

// The same piece over and over, far more than the connection buffers between edge and API hold.
class EndlessSource final : public vostrel_net::http::BodySource {
 public:
  // 1024 pieces of 64 KiB make 67108864 bytes, 64 MiB.
  static constexpr std::size_t kPieces = 1024;
  explicit EndlessSource(bool declared) : piece_(64 * 1024, 'a'), declared_(declared) {}
  std::optional<std::size_t> length() const override {
    return declared_ ? std::optional<std::size_t>(kPieces * piece_.size()) : std::nullopt;
  }
  bool failed() const override { return false; }
  unsigned refusal() const override { return 0; }
  boost::asio::awaitable<vostrel_common::Result<std::string_view>> read() override {
    // The source does end, so an edge that kept on sending would still finish and fail the test's
    // count instead of hanging it.
    if (read_ == kPieces) co_return std::string_view();
    // Counts pieces as they are handed out, whether or not their bytes ever reach the API.
    ++read_;
    co_return std::string_view(piece_);
  }
  std::size_t pieces_read() const { return read_; }

 private:
  std::string piece_;
  bool declared_;
  std::size_t read_ = 0;
};

// The API stops reading after the head while the edge is still sending. An answer it gave by then
// must reach the client with its own status and body; without one the client gets a 502. Both are
// tried with a declared length and with a chunked body.
TEST(EdgeForward, AnswerGivenBeforeTheWholeBodyIsPassedBack) {
  struct Case {
    unsigned status;  // 0: the API closes without answering
    bool declared;    // the body's length is declared, or it goes chunked
    unsigned client_status;
  };
  const Case cases[] = {{401, true, 401}, {413, false, 413}, {0, true, 502}, {0, false, 502}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "API answers " << c.status << (c.declared ? ", length" : ", chunked"));
    RefusingUpstream api(c.status);
    ClientLoop loop(1);
    auto st = edge_state(api.authority());
    vostrel_common::log::Capture logs;
    // The test keeps its own reference, so it can still ask how far the source was read after the
    // request is gone.
    auto source = std::make_shared<EndlessSource>(c.declared);
    Request post = h1("POST", "/api/v1/communities/a/channels/b/chat/messages",
                      {{"host", "edge.example"}, {"content-type", "multipart/form-data; boundary=XYZ"}});
    post.body_source = source;

    auto answer = loop.run(http::proxy_http_request(std::move(post), st));
    EXPECT_EQ(answer.status, c.client_status) << answer.body;
    if (c.status != 0) {
      EXPECT_EQ(answer.body, R"({"code":"refused on its head"})");
      EXPECT_EQ(values(answer.headers, "content-type"), std::vector<std::string>{"application/json"});
      // An early refusal is an answer like any other, so the edge logs no failure for it, even
      // though its own sending was cut short.
      EXPECT_TRUE(logs.matching("upstream API request failed").empty());
    } else {
      EXPECT_EQ(answer.body, "upstream failure");
      EXPECT_EQ(logs.matching("upstream API request failed").size(), 1u);
    }
    // The rest of the body was never sent, and the connection it was cut short on is not kept.
    EXPECT_LT(source->pieces_read(), EndlessSource::kPieces);
    // On a reused connection the next request's head would arrive where the API still expects the
    // rest of this body.
    EXPECT_EQ(st->http_client->pool.idle_connections(), 0u);
  }
}

}  // namespace
