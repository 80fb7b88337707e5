// Envelope rendering, extractors and multipart parsing, without the network.
#include <gtest/gtest.h>

#include "net/rest/error.hpp"
#include "net/rest/extract.hpp"

namespace {

using namespace vostrel_net;

TEST(Envelope, StatusOutsideTheRangeIsAnsweredAs500) {
  struct Case {
    std::uint16_t status;
    unsigned answered;
  };
  for (auto [status, answered] : {Case{409, 409}, Case{1000, 500}, Case{99, 500}, Case{999, 999}}) {
    auto res = rest::map_framework_error_to_envelope_response(
        rest::api_error(status, "vostrel.x", "a \"quoted\" text"));
    EXPECT_EQ(res.status, answered);
    EXPECT_EQ(res.body, "{\"status\":" + std::to_string(status) +
                            R"(,"code":"vostrel.x","message":"a \"quoted\" text"})");
    EXPECT_EQ(*res.header("content-type"), "application/json");
  }
}

http::Request with_query(std::string query) {
  http::Request req;
  req.query = std::move(query);
  return req;
}

TEST(Extract, QueryParameters) {
  struct Case {
    const char* query;
    std::optional<std::string> value;  // nullopt: absent
  };
  const std::vector<Case> cases = {
      {"q=a+b%21", "a b!"}, {"x=1&q=", ""}, {"x=1", std::nullopt},
      {"", std::nullopt},   {"q", ""},      {"%71=v", "v"},
  };
  for (const auto& c : cases) {
    auto value = rest::query_param(with_query(c.query), "q");
    ASSERT_TRUE(value) << c.query;
    EXPECT_EQ(*value, c.value) << c.query;
  }
  auto broken = rest::query_param(with_query("q=%4"), "q");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "failed to parse parameter `q`: invalid percent-encoding");
  auto range = rest::query_param_as<std::uint16_t>(with_query("q=70000"), "q");
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().text, "failed to parse parameter `q`: number out of range");
}

TEST(Extract, JsonMediaTypes) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"application/json", true},           {"application/json; charset=utf-8", true},
      {"Application/JSON", true},           {"application/problem+json", true},
      {"application/vnd.x+json;v=1", true}, {"text/plain", false},
      {"application/jsonx", false},         {"+json", false},
  };
  for (auto [type, json] : cases) EXPECT_EQ(rest::is_json_media_type(type), json) << type;
}

http::Request multipart(std::string content_type, std::string body) {
  http::Request req;
  req.headers.push_back({"content-type", std::move(content_type)});
  req.body = std::move(body);
  return req;
}

TEST(Extract, MultipartBodies) {
  auto parts = rest::multipart_body(
      multipart("multipart/form-data; boundary=\"b;1\"",
                "preamble\r\n--b;1\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nhello\r\n"
                "--b;1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a "
                "b.png\"\r\nContent-Type: image/png\r\n\r\n"
                "\x89PNG\r\n--b;1--\r\n"));
  ASSERT_TRUE(parts) << parts.error().text;
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "text");
  EXPECT_EQ((*parts)[0].data, "hello");
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[1].filename, "a b.png");
  EXPECT_EQ((*parts)[1].content_type, "image/png");
  EXPECT_EQ((*parts)[1].data, "\x89PNG");

  struct Bad {
    std::string content_type;
    std::string body;
    std::string text;
  };
  const std::string type = "multipart/form-data; boundary=X";
  const std::vector<Bad> bad = {
      {"multipart/form-data", "", "parse multipart error: missing or invalid boundary"},
      {type, "nothing", "parse multipart error: boundary not found"},
      {type, "--X\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
       "parse multipart error: unexpected end of body"},
      {type, "--X\r\nContent-Type: text/plain\r\n\r\nx\r\n--X--",
       "parse multipart error: part without content-disposition"},
      {"text/plain", "", "the `Content-Type` requested by the client is not supported: text/plain"},
  };
  for (const auto& b : bad) {
    auto failed = rest::multipart_body(multipart(b.content_type, b.body));
    ASSERT_FALSE(failed) << b.body;
    EXPECT_EQ(failed.error().text, b.text);
  }
  // A part without a name is kept with an empty name; the form's reader skips it.
  auto unnamed = rest::multipart_body(multipart(type, "--X\r\nContent-Disposition: form-data\r\n\r\nx\r\n--X--"));
  ASSERT_TRUE(unnamed);
  ASSERT_EQ(unnamed->size(), 1u);
  EXPECT_EQ((*unnamed)[0].name, "");
  EXPECT_EQ((*unnamed)[0].data, "x");
}

}  // namespace
