// The reader of ordinary request heads: what it takes, it reads as Beast would (the fuzz target
// holds it to that on arbitrary bytes); what it declines goes to Beast's parser, so declining
// must cover every head with a body or a framing question.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http/request_head.hpp"

namespace {

using vostrel_net::http::Request;
using vostrel_net::http::detail::parse_bodyless_head;

constexpr std::size_t kLimit = 8192;

TEST(BodylessHead, ReadsAnOrdinaryGetUpToItsBlankLine) {
  const std::string head =
      "GET /api/v1/users/me?fields=a,b HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nUser-Agent: wrk\r\n"
      "Authorization: Bearer eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJl\r\n"
      "X-Padded:\t  spaced value \t\r\nX-Empty:\r\n\r\n";
  Request req;
  auto read = parse_bodyless_head(head + "GET /next HTTP/1.1\r\n", kLimit, req);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size, head.size());
  EXPECT_EQ(read->version, 11u);
  EXPECT_TRUE(read->keep_alive);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/v1/users/me?fields=a,b");
  EXPECT_EQ(req.path, "/api/v1/users/me");
  EXPECT_EQ(req.query, "fields=a,b");
  EXPECT_EQ(req.version, "HTTP/1.1");
  EXPECT_EQ(req.authority, "127.0.0.1:8443");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& h : req.headers) fields.emplace_back(h.name, h.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"host", "127.0.0.1:8443"},
                        {"user-agent", "wrk"},
                        {"authorization", "Bearer eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJl"},
                        {"x-padded", "spaced value"},
                        {"x-empty", ""}}));
}

TEST(BodylessHead, KeepsTheConnectionAsItsVersionAndConnectionFieldSay) {
  struct Case {
    const char* head;
    bool keep_alive;
  };
  for (const auto& c : std::vector<Case>{
           {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
           {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n", false},
           {"GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade, close\r\n\r\n", false},
           {"GET / HTTP/1.0\r\n\r\n", false},
           {"HEAD / HTTP/1.0\r\nConnection: TE, Keep-Alive\r\n\r\n", true},
       }) {
    Request req;
    auto read = parse_bodyless_head(c.head, kLimit, req);
    ASSERT_TRUE(read) << c.head;
    EXPECT_EQ(read->keep_alive, c.keep_alive) << c.head;
  }
}

TEST(BodylessHead, LeavesEveryOtherHeadToTheGeneralParser) {
  const std::string fields_33 = [] {
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 32; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  }();
  struct Case {
    const char* what;
    std::string head;
  };
  for (const auto& c : std::vector<Case>{
           {"a body by length", "POST /m HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}"},
           {"a chunked body", "POST /m HTTP/1.1\r\nHost: a\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n"},
           {"a zero length", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"},
           {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n"},
           {"two Host fields", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n"},
           {"a head not yet whole", "GET / HTTP/1.1\r\nHost: a\r\n"},
           {"a folded line", "GET / HTTP/1.1\r\nHost: a\r\nX-Long: one\r\n two\r\n\r\n"},
           {"a bare line feed", "GET / HTTP/1.1\nHost: a\n\n"},
           {"a byte outside ASCII in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-Name: caf\xc3\xa9\r\n\r\n"},
           {"a control byte in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-Name: a\x01z\r\n\r\n"},
           {"a space in the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n"},
           {"a byte outside ASCII in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n"},
           {"another version", "GET / HTTP/1.2\r\nHost: a\r\n\r\n"},
           {"HTTP/2 text", "GET / HTTP/2.0\r\nHost: a\r\n\r\n"},
           {"a lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n"},
           {"a space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"},
           {"a Connection that is no list",
            "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive close\r\n\r\n"},
           {"a Proxy-Connection that is no list",
            "GET / HTTP/1.1\r\nHost: a\r\nProxy-Connection: a;b\r\n\r\n"},
           {"a blank line first", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"},
           {"no method", " / HTTP/1.1\r\nHost: a\r\n\r\n"},
           {"more fields than it keeps", fields_33},
       }) {
    Request req;
    EXPECT_FALSE(parse_bodyless_head(c.head, kLimit, req)) << c.what;
    EXPECT_TRUE(req.method.empty() && req.headers.empty()) << c.what;
  }
}

TEST(BodylessHead, TakesOnlyAHeadShorterThanTheLimit) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  Request req;
  EXPECT_FALSE(parse_bodyless_head(head, head.size(), req));
  EXPECT_FALSE(parse_bodyless_head(head, 0, req));
  EXPECT_TRUE(parse_bodyless_head(head, head.size() + 1, req));
}

}  // namespace
