// The fixture served over TLS and driven by libcurl over HTTP/1.1 and HTTP/2.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "net/http/tests/fixture.hpp"

namespace {

using vostrel_net::testing::RunningFixture;

enum class Proto { http1, http2 };

// A refusal logs one line at `level` (a client's fault is no server error) with its status and
// what was refused, and nothing as an unmapped error.
void expect_refusal_logged(vostrel_common::log::Capture& log, const std::string& level, unsigned status,
                           const std::string& reason) {
  const auto lines = log.matching("request refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(level + " vostrel_net::rest::request request refused ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("status=\"" + std::to_string(status) + " "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" reason=\"" + reason), std::string::npos) << lines[0];
  EXPECT_TRUE(log.matching("unmapped").empty());
  log.clear();
}

struct Reply {
  long status = 0;
  long version = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct Call {
  std::string method = "GET";
  std::string path;
  std::vector<std::string> headers;
  std::string body;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

Reply fetch(const RunningFixture& fixture, Proto proto, const Call& call) {
  Reply reply;
  CURL* curl = curl_easy_init();
  std::string url = fixture.base_url() + call.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   proto == Proto::http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  CURLcode rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &reply.version);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

std::string envelope(int status, const std::string& code, const std::string& message) {
  return "{\"status\":" + std::to_string(status) + ",\"code\":\"" + code + "\",\"message\":\"" + message +
         "\"}";
}

const char* name(Proto proto) { return proto == Proto::http2 ? "HTTP/2" : "HTTP/1.1"; }

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    fixture_ = new RunningFixture();
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  static RunningFixture* fixture_;
};
RunningFixture* ServerTest::fixture_ = nullptr;

constexpr Proto kProtos[] = {Proto::http1, Proto::http2};

TEST_F(ServerTest, NegotiatesBothProtocols) {
  for (Proto proto : kProtos) {
    SCOPED_TRACE(name(proto));
    Reply reply = fetch(*fixture_, proto, {.path = "/api/v1/widgets/1"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.version, proto == Proto::http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(reply.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, R"({"count":3,"id":1,"name":"first"})");
  }
}

TEST_F(ServerTest, NotFoundEnvelopeIsExact) {
  for (Proto proto : kProtos) {
    SCOPED_TRACE(name(proto));
    Reply reply = fetch(*fixture_, proto, {.path = "/no/such/path"});
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_EQ(
        reply.body,
        R"({"status":404,"code":"vostrel.resource.not_found","message":"The requested resource was not found."})");
  }
}

// Every answered request, served or failed, logs one INFO line with what was asked, the status
// and the time taken in milliseconds to the microsecond.
TEST_F(ServerTest, EachAnswerLogsItsResponseLine) {
  const struct {
    std::string path;
    long status;
  } cases[] = {{"/api/v1/widgets/1", 200}, {"/no/such/path", 404}};
  for (Proto proto : kProtos) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name(proto)) + " " + c.path);
      vostrel_common::log::Capture log;
      Reply reply = fetch(*fixture_, proto, {.path = c.path});
      EXPECT_EQ(reply.status, c.status);
      const auto lines = log.matching("vostrel_net::rest::request response ");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("info vostrel_net::rest::request response remote_addr=127.0.0.1:", 0), 0u) << lines[0];
      const std::string fields = std::string(" version=") + (proto == Proto::http2 ? "HTTP/2.0" : "HTTP/1.1") +
                                 " method=GET uri=" + c.path + " status=" + std::to_string(c.status) + " duration=";
      EXPECT_NE(lines[0].find(fields), std::string::npos) << lines[0];
      EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"( duration=\d+\.\d{3}ms$)"))) << lines[0];
    }
  }
}

// Every failure the framework raises, one case each, with the envelope it answers.
TEST_F(ServerTest, FrameworkFailuresBecomeEnvelopes) {
  std::string parser_reason;
  {
    boost::system::error_code ec;
    boost::json::parse("{\"name\":", ec);
    parser_reason = ec.message();
  }
  const std::string json = "Content-Type: application/json";
  const std::string auth = "Authorization: Bearer x";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=XYZ";
  struct Case {
    const char* what;
    Call call;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"body that does not parse",
       {"POST", "/api/v1/widgets", {json, auth}, "{\"name\":"},
       400,
       envelope(400, "vostrel.request.invalid_payload", parser_reason)},
      {"body of the wrong shape",
       {"POST", "/api/v1/widgets", {json, auth}, "[1]"},
       400,
       envelope(400, "vostrel.request.invalid_payload", "expected an object")},
      {"query parameter",
       {"GET", "/api/v1/widgets/search?limit=abc", {}, ""},
       400,
       envelope(400, "vostrel.request.parse_param",
                "failed to parse parameter `limit`: invalid digit found in string")},
      {"typed path parameter",
       {"GET", "/api/v1/widgets/abc", {}, ""},
       400,
       envelope(400, "vostrel.request.parse_path_param",
                "failed to parse path `widgetId`: invalid digit found in string")},
      {"content type refused",
       {"POST", "/api/v1/widgets", {"Content-Type: text/plain", auth}, "{}"},
       415,
       envelope(415, "vostrel.request.unsupported_media_type",
                "the `Content-Type` requested by the client is not supported: text/plain")},
      {"content type missing",
       {"POST", "/api/v1/widgets", {"Content-Type:", auth}, "{}"},
       415,
       envelope(415, "vostrel.request.unsupported_media_type",
                "the client request does not include the `Content-Type` header")},
      {"security scheme missing",
       {"POST", "/api/v1/widgets", {json}, "{\"name\":\"a\"}"},
       401,
       envelope(401, "vostrel.auth.unauthorized", "authorization error")},
      {"CORS refusal",
       {"OPTIONS", "/api/v1/widgets", {"Origin: https://app.example"}, ""},
       403,
       envelope(403, "vostrel.cors.forbidden", "request-method not allowed")},
      {"multipart that does not parse",
       {"POST", "/api/v1/widgets/1/attachments", {multipart}, "--XYZ\r\nbroken"},
       400,
       envelope(400, "vostrel.request.bad_request", "parse multipart error: unexpected end of part headers")},
      {"no route",
       {"GET", "/api/v1/gadgets", {}, ""},
       404,
       envelope(404, "vostrel.resource.not_found", "The requested resource was not found.")},
      {"wrong method",
       {"DELETE", "/api/v1/widgets", {}, ""},
       405,
       envelope(405, "vostrel.request.method_not_allowed", "This HTTP method is not allowed for this path.")},
      {"router's path parameters",
       {"GET", "/api/v1/widgets/1/misnamed", {}, ""},
       400,
       envelope(400, "vostrel.request.parse_path_param", "Invalid path parameters.")},
      {"unmapped, 503",
       {"GET", "/api/v1/widgets/failing/503", {}, ""},
       503,
       envelope(503, "vostrel.request.error", "An error occurred processing this request.")},
      {"unmapped, 500",
       {"GET", "/api/v1/widgets/failing/500", {}, ""},
       500,
       envelope(500, "vostrel.request.error", "An internal error occurred.")},
      {"handler that throws",
       {"GET", "/api/v1/widgets/throwing", {}, ""},
       500,
       envelope(500, "vostrel.request.error", "An internal error occurred.")},
      {"handler that throws when called",
       {"GET", "/api/v1/widgets/throwing-at-once", {}, ""},
       500,
       envelope(500, "vostrel.request.error", "An internal error occurred.")},
      {"the program's own failure",
       {"GET", "/api/v1/widgets/conflict", {}, ""},
       409,
       envelope(409, "vostrel.resource.conflict", "This operation conflicts with existing data.")},
      {"declarative validation",
       {"POST", "/api/v1/widgets", {json, auth}, "{\"name\":\"\"}"},
       422,
       envelope(422, "vostrel.validation.failed", "name: length must be at least 1")},
      // Extractors run in the order authentication, path, query, body.
      {"auth before body",
       {"PUT", "/api/v1/widgets/1", {"Content-Type: text/plain"}, "x"},
       401,
       envelope(401, "vostrel.auth.unauthorized", "authorization error")},
      {"path before body",
       {"PUT", "/api/v1/widgets/x", {auth, "Content-Type: text/plain"}, "x"},
       400,
       envelope(400, "vostrel.request.parse_path_param",
                "failed to parse path `widgetId`: invalid digit found in string")},
  };
  for (Proto proto : kProtos) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name(proto)) + ": " + c.what);
      Reply reply = fetch(*fixture_, proto, c.call);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.headers["content-type"], "application/json");
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(ServerTest, RoutesPreferFixedSegmentsAndExactRoutes) {
  struct Case {
    Call call;
    int status;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {{"GET", "/api/v1/widgets/search?limit=1", {}, ""}, 200, "application/json; charset=utf-8"},
      {{"GET", "/api/v1/widgets/2", {}, ""}, 404, "application/json"},
      {{"GET", "/api/v1/widgets/", {}, ""}, 404, "application/json"},  // no normalisation
      {{"GET", "/api/v1//widgets", {}, ""}, 404, "application/json"},
      {{"GET", "/API/v1/widgets", {}, ""}, 404, "application/json"},  // case-sensitive
      {{"GET", "/api/docs", {}, ""}, 200, "text/html; charset=utf-8"},
      {{"POST", "/api/docs", {}, ""}, 200, "text/html; charset=utf-8"},  // every method
      {{"GET", "/api/docs/openapi.json", {}, ""}, 200, "application/json"},
      {{"DELETE", "/api/docs/openapi.json", {}, ""}, 200, "application/json"},
      {{"GET", "/api/docs/other", {}, ""}, 404, "application/json"},
  };
  for (Proto proto : kProtos) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name(proto)) + ": " + c.call.method + " " + c.call.path);
      Reply reply = fetch(*fixture_, proto, c.call);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.headers["content-type"], c.content_type);
    }
  }
}

TEST_F(ServerTest, CorsPreflightAndCrossOriginAnswers) {
  for (Proto proto : kProtos) {
    SCOPED_TRACE(name(proto));
    Reply preflight = fetch(*fixture_, proto,
                            {"OPTIONS",
                             "/api/v1/anything",
                             {"Origin: https://app.example", "Access-Control-Request-Method: DELETE"},
                             ""});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.headers["access-control-allow-origin"], "https://app.example");
    EXPECT_EQ(preflight.headers["access-control-allow-methods"], "*");
    EXPECT_EQ(preflight.headers["access-control-allow-headers"], "*");
    EXPECT_EQ(preflight.headers["access-control-max-age"], "86400");

    Reply named = fetch(*fixture_, proto,
                        {"OPTIONS",
                         "/api/v1/widgets",
                         {"Origin: https://app.example", "Access-Control-Request-Method: POST",
                          "Access-Control-Request-Headers: authorization"},
                         ""});
    EXPECT_EQ(named.headers["access-control-allow-headers"], "authorization");

    Reply refused =
        fetch(*fixture_, proto, {"OPTIONS", "/api/v1/widgets", {"Origin: https://app.example"}, ""});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.headers.count("access-control-allow-origin"), 0u);

    Reply bad_body =
        fetch(*fixture_, proto,
              {"POST",
               "/api/v1/widgets",
               {"Origin: https://app.example", "Content-Type: application/json", "Authorization: x"},
               "{"});
    EXPECT_EQ(bad_body.status, 400);
    EXPECT_NE(bad_body.body.find("\"vostrel.request.invalid_payload\""), std::string::npos);
    EXPECT_EQ(bad_body.headers["access-control-allow-origin"], "https://app.example");
    EXPECT_EQ(bad_body.headers["vary"], "Origin");
    EXPECT_EQ(bad_body.headers.count("access-control-allow-credentials"), 0u);

    Reply same_origin = fetch(*fixture_, proto, {.path = "/api/v1/widgets"});
    EXPECT_EQ(same_origin.headers.count("access-control-allow-origin"), 0u);
  }
}

TEST_F(ServerTest, LargeBodiesAreRefusedBeforeBeingRead) {
  const std::string big_json = "{\"name\":\"" + std::string(3'000'000, 'a') + "\"}";
  const std::string under_limit = "{\"name\":\"" + std::string(1'000'000, 'a') + "\"}";
  for (Proto proto : kProtos) {
    SCOPED_TRACE(name(proto));
    vostrel_common::log::Capture log;
    Reply refused =
        fetch(*fixture_, proto,
              {"POST", "/api/v1/widgets", {"Content-Type: application/json", "Authorization: x"}, big_json});
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body,
              envelope(413, "vostrel.request.error", "An error occurred processing this request."));
    expect_refusal_logged(log, "info", 413, "body larger than ");

    Reply accepted = fetch(
        *fixture_, proto,
        {"POST", "/api/v1/widgets", {"Content-Type: application/json", "Authorization: x"}, under_limit});
    EXPECT_EQ(accepted.status, 200);

    // Multipart bodies have a larger allowance than JSON ones.
    std::string file(3'000'000, 'b');
    std::string body =
        "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        file + "\r\n--XYZ--\r\n";
    Reply upload = fetch(
        *fixture_, proto,
        {"POST", "/api/v1/widgets/1/attachments", {"Content-Type: multipart/form-data; boundary=XYZ"}, body});
    EXPECT_EQ(upload.status, 200);
    EXPECT_EQ(upload.body, R"({"bytes":3000000,"parts":["file"]})");
  }
}

// Bodies that together would pass the process's body memory are refused before they are read,
// with a hint to try again; what fits is served.
TEST(BodyMemory, BodiesBeyondTheProcessBudgetAreRefusedUnread) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  vostrel_net::http::ServerSettings settings;
  settings.body_memory_limit = 1'000'000;
  RunningFixture small(settings);
  const std::string too_big = "{\"name\":\"" + std::string(1'500'000, 'a') + "\"}";
  const std::string fits = "{\"name\":\"" + std::string(500'000, 'a') + "\"}";
  for (Proto proto : kProtos) {
    SCOPED_TRACE(name(proto));
    vostrel_common::log::Capture log;
    Reply refused = fetch(small, proto,
                          {"POST", "/api/v1/widgets", {"Content-Type: application/json", "Authorization: x"}, too_big});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.headers["retry-after"], "1");
    expect_refusal_logged(log, "warning", 503, "request bodies in flight exceed the memory budget");
    // Given back once answered: the next one that fits is served, again and again.
    for (int i = 0; i < 3; ++i) {
      Reply served = fetch(small, proto,
                           {"POST", "/api/v1/widgets", {"Content-Type: application/json", "Authorization: x"}, fits});
      EXPECT_EQ(served.status, 200);
    }
  }
}

// Takes its body as it arrives, but only after a pause (a slow upstream, say).
class LateReader final : public vostrel_net::http::Service {
 public:
  boost::asio::awaitable<vostrel_net::http::Response> handle(vostrel_net::http::Request request) const override {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1500));
    co_await pause.async_wait(boost::asio::use_awaitable);
    std::size_t bytes = 0;
    for (;;) {
      auto piece = co_await request.body_source->read();
      if (!piece) co_return vostrel_net::http::Response{400, {}, piece.error().message()};
      if (piece->empty()) break;
      bytes += piece->size();
    }
    co_return vostrel_net::http::Response{200, {}, "bytes=" + std::to_string(bytes)};
  }
  std::size_t body_limit(const vostrel_net::http::Request&) const override { return 1 << 20; }
  bool streams_body(const vostrel_net::http::Request&) const override { return true; }
};

// The body deadline is the client's: the time a handler takes before it reads a streamed body, or
// between its reads, does not count against it, however long it is.
TEST(StreamedBody, TimeTheHandlerTakesIsNotCountedAgainstTheClient) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  vostrel_net::http::ServerSettings settings;
  settings.body_timeout = std::chrono::milliseconds(1000);
  RunningFixture late(settings, 2, std::make_shared<LateReader>());
  for (Proto proto : kProtos) {
    SCOPED_TRACE(name(proto));
    Reply reply =
        fetch(late, proto, {"POST", "/upload", {"Content-Type: application/octet-stream"}, std::string(300'000, 'a')});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "bytes=300000");
  }
}

TEST_F(ServerTest, MultipartBodiesAreRefusedOnJsonRoutes) {
  const std::string body = "--XYZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc\r\n--XYZ--\r\n";
  for (Proto proto : kProtos) {
    SCOPED_TRACE(name(proto));
    Reply reply = fetch(*fixture_, proto,
                        {"POST", "/api/v1/widgets", {"Content-Type: multipart/form-data; boundary=XYZ"}, body});
    EXPECT_EQ(reply.status, 415);
    EXPECT_EQ(reply.body, envelope(415, "vostrel.request.unsupported_media_type",
                                   "the `Content-Type` requested by the client is not supported: "
                                   "multipart/form-data; boundary=XYZ"));
  }
}

TEST_F(ServerTest, OversizedHeadersAreRefused) {
  for (Proto proto : kProtos) {
    SCOPED_TRACE(name(proto));
    vostrel_common::log::Capture log;
    Reply reply =
        fetch(*fixture_, proto, {"GET", "/api/v1/widgets", {"X-Filler: " + std::string(20'000, 'f')}, ""});
    EXPECT_EQ(reply.status, 431);
    expect_refusal_logged(log, "info", 431, proto == Proto::http1 ? "request head larger than " : "header block larger than ");
  }
}

}  // namespace
