// Requests whose HTTP/1.1 framing is wrong, and bodies refused on their head alone, sent as raw
// bytes over TLS: each is answered before the server closes, never dropped without an answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.hpp"
#include "net/http/tests/fixture.hpp"

namespace {

using vostrel_net::testing::read_until_closed;
using vostrel_net::testing::RunningFixture;

const std::string kJsonPost =
    "POST /api/v1/widgets HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer x\r\nContent-Type: application/json\r\n";

class Framing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vostrel_net::http::ServerSettings settings;
    // A request the server wrongly keeps alive ends the read soon, and fails the test.
    settings.idle_timeout = std::chrono::milliseconds(1500);
    // After a refusal the server drops what the client still sends for this long, then closes.
    settings.body_timeout = std::chrono::milliseconds(1500);
    running_ = new RunningFixture(settings);
  }
  static void TearDownTestSuite() {
    delete running_;
    running_ = nullptr;
  }
  static RunningFixture& fixture() { return *running_; }
  static RunningFixture* running_;
};
RunningFixture* Framing::running_ = nullptr;

TEST_F(Framing, MalformedRequestsAreAnsweredBeforeTheConnectionCloses) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* status_line;
    const char* logged;  // the refusal's line, at INFO: a client's mistake
  };
  const std::string chunked = kJsonPost + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string body_framing = "status=\"400 Bad Request\" reason=\"malformed body framing: ";
  const std::vector<Case> cases = {
      {"chunk size that is not hex", chunked + "zz\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request",
       body_framing.c_str()},
      {"chunk data without its CRLF", chunked + "2\r\n{}XX0\r\n\r\n", "HTTP/1.1 400 Bad Request",
       body_framing.c_str()},
      {"chunk size that overflows", chunked + "1000000000000000000000\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", body_framing.c_str()},
      {"100 KB chunk extension", chunked + "2;" + std::string(100'000, 'e') + "\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", body_framing.c_str()},
      {"unknown transfer coding before chunked",
       kJsonPost + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 501 Not Implemented",
       "status=\"501 Not Implemented\" reason=\"transfer coding other than chunked: gzip\""},
      {"transfer coding list not ending in chunked", kJsonPost + "Transfer-Encoding: chunked, gzip\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", "reason=\"transfer coding does not end in chunked\""},
      {"no Host in HTTP/1.1", "GET /api/v1/widgets HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "method=GET uri=/api/v1/widgets status=\"400 Bad Request\" reason=\"Host header missing\""},
      {"two Host fields", "GET /api/v1/widgets HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "reason=\"Host header repeated\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vostrel_common::log::Capture log;
    auto got = read_until_closed(fixture().port(), "http/1.1", c.bytes, std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->substr(0, got->find("\r\n")), c.status_line) << *got;
    EXPECT_NE(got->find("Connection: close"), std::string::npos);
    const auto refused = log.matching("info vostrel_net::rest::request request refused ");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find(c.logged), std::string::npos) << refused[0];
    EXPECT_TRUE(log.matching("unmapped").empty());
  }

  // A well-framed chunked body, and HTTP/1.0 without Host, are served.
  auto good = read_until_closed(fixture().port(), "http/1.1",
                                chunked + "c\r\n{\"name\":\"a\"}\r\n0\r\n\r\n" +
                                    "GET /api/v1/widgets/1 HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(good->find("HTTP/1.0 200 OK"), std::string::npos) << *good;
}

// The head of an answer as written for each version and keep-alive choice: fields in the order
// the endpoint set them, then Connection where the version needs it, then Content-Length; HEAD
// gets the length of the body it does not get.
TEST_F(Framing, AnswerHeadsCarryTheirFramingFieldsLast) {
  const std::string body = "{\"count\":3,\"id\":1,\"name\":\"first\"}";
  const std::string cors = "access-control-allow-origin: https://o.example\r\nvary: Origin\r\n";
  const std::string fields = "content-type: application/json; charset=utf-8\r\n" + cors;
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
  };
  const std::string get = "GET /api/v1/widgets/1 HTTP/1.1\r\nHost: x\r\nOrigin: https://o.example\r\n";
  const std::vector<Case> cases = {
      {"HTTP/1.1 kept alive, then closed", get + "\r\n" + get + "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 33\r\n\r\n" + body + "HTTP/1.1 200 OK\r\n" + fields +
           "Connection: close\r\nContent-Length: 33\r\n\r\n" + body},
      {"HTTP/1.0 kept alive, then closed",
       "GET /api/v1/widgets/1 HTTP/1.0\r\nConnection: keep-alive\r\nOrigin: https://o.example\r\n\r\n"
       "GET /api/v1/widgets/1 HTTP/1.0\r\nOrigin: https://o.example\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + fields + "Connection: keep-alive\r\nContent-Length: 33\r\n\r\n" + body +
           "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: 33\r\n\r\n" + body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_until_closed(fixture().port(), "http/1.1", c.request, std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.answer);
  }
  // HEAD (refused here: the route has no HEAD) gets the head alone, with the length of its body.
  auto head = read_until_closed(fixture().port(), "http/1.1",
                                "HEAD /api/v1/widgets/1 HTTP/1.1\r\nHost: x\r\nOrigin: https://o.example\r\n"
                                "Connection: close\r\n\r\n",
                                std::chrono::seconds(10));
  ASSERT_TRUE(head.has_value());
  const std::string start = "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: application/json\r\n" + cors +
                            "Connection: close\r\nContent-Length: ";
  EXPECT_EQ(head->substr(0, start.size()), start) << *head;
  ASSERT_GE(head->size(), 4u);
  EXPECT_EQ(head->find("\r\n\r\n"), head->size() - 4) << *head;
  EXPECT_GT(std::stoul(head->substr(start.size())), 0u);
}

// Answers of every size on one kept-alive connection, large ones leaving apart from their head:
// each arrives whole, framed by its Content-Length, and the next one follows it.
TEST_F(Framing, LargeAnswersArriveWholeOnAKeptAliveConnection) {
  std::string request;
  std::vector<std::string> names;
  for (std::size_t size : {40'000u, 10u, 200'000u, 16'300u}) {
    names.push_back(std::string(size, static_cast<char>('a' + names.size())));
    const std::string body = "{\"name\":\"" + names.back() + "\"}";
    request += kJsonPost + (names.size() == 4 ? "Connection: close\r\n" : "") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  auto got = read_until_closed(fixture().port(), "http/1.1", request, std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  std::string_view rest = *got;
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_EQ(rest.substr(0, 15), "HTTP/1.1 200 OK");
    const auto length_at = rest.find("Content-Length: ");
    const auto body_at = rest.find("\r\n\r\n");
    ASSERT_LT(length_at, body_at);
    const std::size_t length = std::stoul(std::string(rest.substr(length_at + 16)));
    ASSERT_GE(rest.size(), body_at + 4 + length);
    const auto body = rest.substr(body_at + 4, length);
    EXPECT_NE(body.find("\"name\":\"" + name + "\""), std::string_view::npos);
    rest.remove_prefix(body_at + 4 + length);
  }
  EXPECT_TRUE(rest.empty());
}

// A 25 MiB multipart head for a route that takes JSON: the answer comes without any of the body
// having been sent (the server would otherwise wait for it until the guard runs out).
TEST_F(Framing, MultipartHeadForAJsonRouteIsRefusedUnread) {
  const std::string head =
      "POST /api/v1/widgets HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XYZ\r\n"
      "Content-Length: 26214400\r\n\r\n";
  auto got = read_until_closed(fixture().port(), "http/1.1", head, std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->substr(0, got->find("\r\n")), "HTTP/1.1 415 Unsupported Media Type");
  EXPECT_NE(got->find("the `Content-Type` requested by the client is not supported: multipart/form-data; "
                      "boundary=XYZ"),
            std::string::npos)
      << *got;

  // The route that takes multipart still reads its body.
  const std::string body = "--XYZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc\r\n--XYZ--\r\n";
  auto upload = read_until_closed(
      fixture().port(), "http/1.1",
      "POST /api/v1/widgets/1/attachments HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Type: multipart/form-data; boundary=XYZ\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(upload.has_value());
  EXPECT_EQ(upload->substr(0, 15), "HTTP/1.1 200 OK");
}

}  // namespace
