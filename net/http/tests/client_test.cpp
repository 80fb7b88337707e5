// The pooled HTTPS client against the platform's own listener on loopback.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "net/http/client.hpp"
#include "net/http/tests/upstream.hpp"

namespace {

using namespace vostrel_net;
using vostrel_net::testing::ClientLoop;
using vostrel_net::testing::Upstream;

// Accepts any server certificate: the listener's is a throw-away self-signed one.
std::shared_ptr<ssl_ctx_st> any_server() {
  // The shared_ptr carries SSL_CTX_free as its deleter, so the context is released through OpenSSL
  // once the last holder lets go of it.
  std::shared_ptr<ssl_ctx_st> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // With SSL_VERIFY_NONE a client finishes the handshake whatever the certificate check says; the
  // refusal test below builds a second context with SSL_VERIFY_PEER for the opposite.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// Answers with what it received, so the test sees the request as it arrived.
http::Response echo_request(const http::Request& req) {
  http::Response res;
  const std::string* status = req.header("x-status");
  // The caller picks the answer's status through x-status, so "404" makes a 404. Tests must pass
  // digits there, as std::stoul throws on text that is not a number.
  res.status = status != nullptr ? static_cast<unsigned>(std::stoul(*status)) : 200;
  // Another name stands between the two Set-Cookie lines, which shows whether repeated headers
  // stay apart and in order.
  res.headers = {{"Set-Cookie", "a=1"}, {"X-Order", "first"}, {"Set-Cookie", "b=2"}};
  // Each received header goes back under a prefix, so x-custom returns as x-got-x-custom and
  // cannot be mixed up with the response's own headers.
  for (const auto& h : req.headers) res.headers.push_back({"x-got-" + h.name, h.value});
  // Both separators are written even when there is no body, which is why the expected texts of
  // such requests end in a space, as in "GET / ".
  res.body = req.method + " " + req.target + " " + req.body;
  return res;
}

// Compares names exactly, so callers pass them in lower case, the form the client hands back. A
// name that does not occur gives an empty vector, which the transfer-encoding check relies on.
std::vector<std::string> values(const http::Response& res, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : res.headers) {
    if (h.name == name) out.push_back(h.value);
  }
  return out;
}

http::ClientRequest get(const Upstream& upstream, std::string target) {
  return {"GET", upstream.url(target), {}, {}};
}

TEST(Client, RoundTripKeepsMethodTargetBodyAndEveryHeader) {
  Upstream upstream(echo_request);
  ClientLoop loop(1);
  http::Client client(any_server());

  // The caller's Content-Length of 999 and its chunked Transfer-Encoding contradict the real body,
  // {"k":1}, which is 7 bytes long. The checks below expect the listener to see 7 and no
  // transfer-encoding.
  http::ClientRequest post{
      "PATCH",
      upstream.url("/api/v1/things?q=a%20b&x=1"),
      {{"X-Custom", "one"}, {"x-custom", "two"}, {"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}},
      "{\"k\":1}"};
  // Starts at 0, which no answer here carries, so a 200 afterwards proves that the callback ran.
  unsigned head_status = 0;
  auto res = loop.run(client.send(post, [&](unsigned s) { head_status = s; }));
  ASSERT_TRUE(res) << res.error().report();
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(head_status, 200u);
  EXPECT_EQ(res->body, "PATCH /api/v1/things?q=a%20b&x=1 {\"k\":1}");
  // Repeated names come back in order, names in lower case.
  EXPECT_EQ(values(*res, "set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(values(*res, "x-order"), std::vector<std::string>{"first"});
  EXPECT_EQ(values(*res, "x-got-x-custom"), (std::vector<std::string>{"one", "two"}));
  // Host filled in from the URL; the framing is the client's own.
  EXPECT_EQ(values(*res, "x-got-host"), std::vector<std::string>{upstream.authority()});
  EXPECT_EQ(values(*res, "x-got-content-length"), std::vector<std::string>{"7"});
  EXPECT_TRUE(values(*res, "x-got-transfer-encoding").empty());

  struct Case {
    const char* what;
    http::ClientRequest request;
    unsigned status;
    std::string body;
  };
  // The Host case has to stay last: the check after the loop looks at the newest request the
  // listener recorded. The HEAD case expects an empty body although echo_request writes one for it
  // too.
  const std::vector<Case> cases = {
      {"error status passes as an answer",
       {"DELETE", upstream.url("/x"), {{"x-status", "404"}}, {}},
       404,
       "DELETE /x "},
      {"no path is sent as /", {"GET", "https://" + upstream.authority(), {}, {}}, 200, "GET / "},
      {"HEAD has no body", {"HEAD", upstream.url("/h"), {}, {}}, 200, ""},
      {"escapes go as written, for the server to judge",
       {"GET", upstream.url("/x/%zz?q=%"), {}, {}},
       200,
       "GET /x/%zz?q=% "},
      {"the caller's Host is kept",
       {"GET", upstream.url("/h"), {{"Host", "edge.example:8443"}}, {}},
       200,
       "GET /h "},
  };
  for (const auto& c : cases) {
    auto r = loop.run(client.send(c.request));
    ASSERT_TRUE(r) << c.what << ": " << r.error().report();
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, c.body) << c.what;
  }
  // Copies the request, so the pointers that header() returns below lead into an object that
  // outlives the checks.
  auto last = upstream.requests().back();
  ASSERT_NE(last.header("host"), nullptr);
  EXPECT_EQ(*last.header("host"), "edge.example:8443");
}

// Header lines the caller wrote itself go after the listed ones as they stand; a Host among them is
// the one sent. Written alone in a string with room to spare, the head is made in that string.
TEST(Client, WrittenFieldsFollowTheListedOnes) {
  Upstream upstream(echo_request);
  ClientLoop loop(1);
  http::Client client(any_server());

  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The listed headers go in through the request's header list and the written ones through
  // request.fields. The last member is what the listener must report, with names in lower case and
  // in this order.
  struct Case {
    const char* what;
    std::string method;
    std::string url;
    std::vector<http::Header> listed;
    Fields written;
    std::size_t room;  // capacity of the written string
    std::string target;
    Fields seen;
  };
  const std::vector<Case> cases = {
      {"listed, then written",
       "POST",
       upstream.url("/w"),
       {{"X-A", "1"}},
       {{"x-b", "2"}, {"host", "edge.example"}, {"x-a", "3"}},
       0,
       "/w",
       // The listener keeps the values of one name together.
       {{"x-a", "1"}, {"x-a", "3"}, {"x-b", "2"}, {"host", "edge.example"}, {"content-length", "4"}}},
      {"written alone, with room",
       "PATCH",
       upstream.url("/api/v1/things?q=1"),
       {},
       {{"x-b", "2"}, {"x-c", " 3\t"}},
       1024,
       "/api/v1/things?q=1",
       {{"x-b", "2"}, {"x-c", "3"}, {"host", upstream.authority()}, {"content-length", "4"}}},
      {"written alone, with room, no path in the URL",
       "POST",
       "https://" + upstream.authority() + "?q=2",
       {},
       {{"Host", "edge.example"}},
       1024,
       "/?q=2",
       {{"host", "edge.example"}, {"content-length", "4"}}},
  };
  for (const auto& c : cases) {
    http::ClientRequest request{c.method, c.url, c.listed, "body"};
    // Comes before the appends so that the string already has its room when the lines are written.
    // In the cases with 1024 the lines take only a few dozen bytes and leave most of it spare.
    request.fields.reserve(c.room);
    // A value may have blanks around it: " 3\t" is taken here and expected at the listener as "3".
    for (const auto& [name, value] : c.written) ASSERT_TRUE(request.fields.append(name, value)) << c.what;
    // Moved rather than copied, because a copied string need not keep its spare capacity and the
    // cases with room depend on it.
    auto res = loop.run(client.send(std::move(request)));
    ASSERT_TRUE(res) << c.what << ": " << res.error().report();
    // The third URL has a query but no path, so its expected target is "/?q=2", with the slash put
    // in before the question mark.
    EXPECT_EQ(res->body, c.method + " " + c.target + " body") << c.what;
    // Kept in a local because seen refers into it for the rest of the loop body.
    const auto received = upstream.requests();
    const auto& seen = received.back().headers;
    // Must hold before the loop indexes both lists. An equal count also shows that no second host
    // line or other extra header was sent.
    ASSERT_EQ(seen.size(), c.seen.size()) << c.what;
    for (std::size_t i = 0; i < c.seen.size(); ++i) {
      EXPECT_EQ(seen[i].name, c.seen[i].first) << c.what << " " << i;
      EXPECT_EQ(seen[i].value, c.seen[i].second) << c.what << " " << i;
    }
  }
}

// A long value with one byte changed anywhere: bytes from 0x80 up pass on (obs-text), control
// characters but tab do not; a name is a token, and not one of a body's framing.
TEST(Client, FieldLinesTakeOnlyValuesThatKeepTheirLine) {
  // The changed byte goes first, last and at two places between, so a check that looks at only
  // part of a long value would be caught.
  const std::string value(70, 'v');
  for (std::size_t at : {0u, 9u, 40u, 69u}) {
    for (char c : {'\0', '\n', '\r', '\x1F', '\x7F', '\t', '\x80', '\xFF', ' ', '~'}) {
      std::string changed = value;
      changed[at] = c;
      const bool kept = c == '\t' || c == '\x80' || c == '\xFF' || c == ' ' || c == '~';
      http::FieldLines fields;
      ASSERT_TRUE(fields.append("x-a", "1"));
      EXPECT_EQ(fields.append("x-b", changed), kept) << int(static_cast<unsigned char>(c)) << " at " << at;
      // The first line, "x-a: 1" with its CR LF, is 8 bytes long. A size still at 8 therefore
      // means that the refused append left nothing behind.
      EXPECT_EQ(fields.text().size() > 8, kept);
    }
  }
  // Pairs each name with whether append takes it. The last two are well-formed tokens and are
  // refused all the same, because they describe a body's framing.
  for (const auto& [name, token] : std::vector<std::pair<std::string, bool>>{{"x-forwarded-for", true},
                                                                             {"A!#$%&'*+-.^_`|~9", true},
                                                                             {"", false},
                                                                             {"x a", false},
                                                                             {"x:a", false},
                                                                             {"x\xC3\xA9", false},
                                                                             {"x(a)", false},
                                                                             {"Content-Length", false},
                                                                             {"transfer-encoding", false}}) {
    http::FieldLines fields;
    EXPECT_EQ(fields.append(name, "1"), token) << name;
    // A refused name must leave the text empty, not half a line.
    EXPECT_EQ(fields.text().empty(), !token) << name;
  }
  http::FieldLines fields;
  ASSERT_TRUE(fields.append("x-a", "1"));
  // An ordinary line does not count as a host, while HOST does in spite of its capitals. The final
  // text keeps the name as the caller wrote it.
  EXPECT_FALSE(fields.has_host());
  ASSERT_TRUE(fields.append("HOST", "edge.example"));
  EXPECT_TRUE(fields.has_host());
  EXPECT_EQ(fields.text(), "x-a: 1\r\nHOST: edge.example\r\n");
}

TEST(Client, RefusesWhatItCannotSendOrReach) {
  Upstream upstream(echo_request);
  ClientLoop loop(1);
  http::Client client(any_server());
  // No CA certificates are loaded into this context, so the listener's self-signed certificate has
  // nothing to be checked against and the handshake must fail.
  std::shared_ptr<ssl_ctx_st> strict(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(strict.get(), SSL_VERIFY_PEER, nullptr);
  http::Client verifying(strict);

  struct Case {
    const char* what;
    // A reference, so the table chooses between the two clients above without copying them; both
    // have to outlive it.
    const http::Client& client;
    http::ClientRequest request;
    std::string message;
  };
  // The message tells at which stage a request was turned down: building it, reading its URL or
  // the TLS handshake. For the port case, an authority ending in 40123 would become 4012399999,
  // far above 65535.
  const std::vector<Case> cases = {
      {"a value that would end the line",
       client,
       {"GET", upstream.url("/"), {{"x-a", "1\r\nx-b: 2"}}, {}},
       "build request"},
      {"a name that is not a token", client, {"GET", upstream.url("/"), {{"x a", "1"}}, {}}, "build request"},
      {"a method that is not a token", client, {"GE T", upstream.url("/"), {}, {}}, "build request"},
      {"not https", client, {"GET", "http://" + upstream.authority() + "/", {}, {}}, "invalid URL"},
      {"not a URL", client, {"GET", "https://[::1/", {}, {}}, "invalid URL"},
      {"a space in the path", client, {"GET", upstream.url("/a b"), {}, {}}, "invalid URL"},
      // After sound URLs of the same beginning.
      {"a port out of range",
       client,
       {"GET", "https://" + upstream.authority() + "99999/", {}, {}},
       "invalid URL"},
      {"a certificate the context rejects", verifying, get(upstream, "/"),
       "TLS handshake with " + upstream.authority()},
  };
  for (const auto& c : cases) {
    auto r = loop.run(c.client.send(c.request));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // No request may get through to the handler, not even in the handshake case, and neither pool
  // may keep a connection from a failed attempt.
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_EQ(client.idle_connections() + verifying.idle_connections(), 0u);
}

TEST(Client, ReusesIdleConnectionsPerAuthority) {
  Upstream first(echo_request);
  Upstream second(echo_request);
  ClientLoop loop(1);
  http::Client client(any_server());
  // Alternating between the servers means that from the second request on the pool also holds a
  // connection to the other authority. A pool that mixed them up would upset the counts of three
  // below.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(loop.run(client.send(get(first, "/a"))));
    ASSERT_TRUE(loop.run(client.send(get(second, "/b"))));
  }
  // One connection per authority carried all three of its requests.
  for (const Upstream* u : {&first, &second}) {
    auto seen = u->requests();
    // Checked with ASSERT because the next lines index the first three entries.
    ASSERT_EQ(seen.size(), 3u);
    // An equal remote_addr is how the test recognizes that requests came over the same connection.
    EXPECT_EQ(seen[0].remote_addr, seen[1].remote_addr);
    EXPECT_EQ(seen[1].remote_addr, seen[2].remote_addr);
  }
  EXPECT_EQ(client.idle_connections(), 2u);
}

// One task's requests, one after the other; the bodies or the errors in order.
boost::asio::awaitable<std::vector<std::string>> fetch_series(const http::Client& client,
                                                              const Upstream& upstream, int task, int count) {
  // The coroutine holds client and upstream by reference, so both must outlive it. The caller sees
  // to that by waiting on each future before its locals go out of scope.
  std::vector<std::string> bodies;
  for (int i = 0; i < count; ++i) {
    auto r = co_await client.send(get(upstream, "/t" + std::to_string(task) + "/" + std::to_string(i)));
    // A failure takes the place of the body, so entry i still belongs to request i and a mismatch
    // prints the error report.
    bodies.push_back(r ? r->body : r.error().report());
  }
  co_return bodies;
}

TEST(Client, ConcurrentRequestsShareThePool) {
  Upstream upstream(echo_request, 0, 4);
  ClientLoop loop(4);
  http::Client client(any_server());
  // 16 tasks of 5 requests make 80. Each task awaits one answer before it sends again, so at most
  // 16 requests are under way at a time, which gives the upper bound on connections below.
  constexpr int kTasks = 16;
  constexpr int kEach = 5;
  std::vector<std::future<std::vector<std::string>>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // use_future gives the test thread a std::future to block on while the loop runs the
    // coroutine.
    tasks.push_back(
        boost::asio::co_spawn(loop.io(), fetch_series(client, upstream, t, kEach), boost::asio::use_future));
  }
  for (int t = 0; t < kTasks; ++t) {
    auto bodies = tasks[t].get();
    for (int i = 0; i < kEach; ++i) {
      // The body names both task and index, so an answer handed to the wrong request shows: the
      // second one of task 3 must read "GET /t3/1 ".
      EXPECT_EQ(bodies[i], "GET /t" + std::to_string(t) + "/" + std::to_string(i) + " ");
    }
  }
  std::set<std::string> peers;
  for (const auto& r : upstream.requests()) peers.insert(r.remote_addr);
  EXPECT_EQ(upstream.requests().size(), static_cast<std::size_t>(kTasks * kEach));
  // Connections were reused, and never more were open than there were tasks.
  EXPECT_LE(peers.size(), static_cast<std::size_t>(kTasks));
  // Fewer than 80 peers for 80 requests means that at least one connection carried more than one.
  EXPECT_LT(peers.size(), static_cast<std::size_t>(kTasks * kEach));
  // All tasks are done by now, so each connection that was opened must be back in the pool.
  EXPECT_EQ(client.idle_connections(), peers.size());
}

TEST(Client, ServerGoneIsAnErrorAndItsConnectionsAreNotReused) {
  ClientLoop loop(1);
  http::Client client(any_server());
  auto upstream = std::make_unique<Upstream>(echo_request);
  // Port and authority are saved by value because upstream is destroyed before they are used
  // again.
  std::uint16_t port = upstream->port();
  std::string authority = upstream->authority();
  ASSERT_TRUE(loop.run(client.send(get(*upstream, "/before"))));
  ASSERT_EQ(client.idle_connections(), 1u);

  // The server closes the pooled connection; a new one on the same port still answers.
  upstream.reset();
  // Taking the same port keeps the authority the same, so the pool's entry for the old server
  // matches this request although its other end is gone.
  Upstream again(echo_request, port);
  auto r = loop.run(client.send(get(again, "/after")));
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->body, "GET /after ");
  // Dealing with the dead connection must not make /after arrive twice.
  ASSERT_EQ(again.requests().size(), 1u);

  // With the listener stopped, the expected message names the connect step. The idle connection
  // left over from /after must be dropped as well, hence the final count of 0.
  again.stop();
  auto gone = loop.run(client.send({"GET", "https://" + authority + "/gone", {}, {}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "connect to " + authority);
  EXPECT_EQ(client.idle_connections(), 0u);
}

}  // namespace
