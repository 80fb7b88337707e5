// Envelope rendering, extractors and multipart parsing, without the network.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "net/rest/error.hpp"
#include "net/rest/extract.hpp"
#include "net/rest/multipart.hpp"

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

std::string spooled_content(const rest::MultipartPart& part) {
  if (!part.file) return "<not spooled>";
  std::string out(part.file->size(), '\0');
  auto got = part.file->read_at(0, out.data(), out.size());
  if (!got) return "<" + got.error().message() + ">";
  out.resize(*got);
  return out;
}

// The same form fed whole and in pieces of every awkward size: named parts go to a nameless
// temporary file in TMPDIR, the others stay in memory, and content that looks like the start of a
// delimiter stays content.
TEST(MultipartReader, ReadsAFormInPiecesAndSpoolsNamedParts) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "vostrel-rest-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  ::setenv("TMPDIR", dir.c_str(), 1);
  std::string file;
  for (int i = 0; i < 5000; ++i) file += "line " + std::to_string(i) + "\r\n--XY\r\n-\r--XYZ\n--XYZ" + char('a' + i % 26);
  const std::string body = "--XYZ\r\nContent-Disposition: form-data; name=\"payload\"\r\n\r\n{\"a\":1}\r\n"
                           "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n" +
                           file + "\r\n--XYZ--\r\nepilogue";
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{4096}, body.size()}) {
    SCOPED_TRACE(piece);
    rest::MultipartReader reader("multipart/form-data; boundary=XYZ", rest::MultipartRules{{"file"}, 1024});
    for (std::size_t at = 0; at < body.size(); at += piece) {
      ASSERT_EQ(reader.write(std::string_view(body).substr(at, piece)), 0u);
    }
    auto parts = reader.finish();
    ASSERT_TRUE(parts) << parts.error().text;
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].data, "{\"a\":1}");
    EXPECT_FALSE((*parts)[0].file);
    EXPECT_EQ((*parts)[1].filename, "x.bin");
    EXPECT_EQ((*parts)[1].data, "");
    EXPECT_EQ((*parts)[1].size(), file.size());
    EXPECT_TRUE(spooled_content((*parts)[1]) == file);
    // The file is held open without a name: nothing is left to remove on any path.
    EXPECT_TRUE(fs::is_empty(dir));
  }
  ::unsetenv("TMPDIR");
  fs::remove_all(dir);
}

// Bounds: in-memory content beyond its limit is refused at once (413); too many parts or an
// overlong part head is a form error; a spool that cannot be made is the part's error, not the
// form's.
TEST(MultipartReader, LimitsAndSpoolFailures) {
  const std::string type = "multipart/form-data; boundary=XYZ";
  auto field = [](const std::string& name, const std::string& data) {
    return "--XYZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + data + "\r\n";
  };
  {
    rest::MultipartReader reader(type, rest::MultipartRules{{"file"}, 100});
    EXPECT_EQ(reader.write(field("payload", std::string(60, 'a'))), 0u);
    EXPECT_EQ(reader.write(field("note", std::string(60, 'b'))), 413u);
  }
  {
    rest::MultipartReader reader(type, rest::MultipartRules{{}, 1024, 2});
    std::string body = field("a", "1") + field("b", "2") + field("c", "3") + "--XYZ--";
    EXPECT_EQ(reader.write(body), 0u);
    auto parts = reader.finish();
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().text, "parse multipart error: too many parts");
  }
  {
    rest::MultipartReader reader(type, rest::MultipartRules{{}, 1024, 8, 64});
    EXPECT_EQ(reader.write("--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Filler: " + std::string(100, 'f')),
              0u);
    auto parts = reader.finish();
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().text, "parse multipart error: part headers too large");
  }
  {
    ::setenv("TMPDIR", "/nonexistent/vostrel", 1);
    rest::MultipartReader reader(type, rest::MultipartRules{{"file"}, 1024});
    EXPECT_EQ(reader.write(field("file", "content") + "--XYZ--"), 0u);
    ::unsetenv("TMPDIR");
    auto parts = reader.finish();
    ASSERT_TRUE(parts) << parts.error().text;
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_FALSE((*parts)[0].file);
    ASSERT_TRUE((*parts)[0].file_error);
    EXPECT_NE((*parts)[0].file_error->find("temporary"), std::string::npos) << *(*parts)[0].file_error;
  }
}

}  // namespace
