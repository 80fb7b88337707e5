// The edge's own answers: static web UI files with the single-page fallback, content types and
// the client configuration document with its CORS headers.
#include "edge/edge_static.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/log.hpp"
#include "common/tests/runtime.hpp"
#include "launch/tests/test_util.hpp"

namespace {

using namespace vostrel_server;
using namespace vostrel_server::testing;
using vostrel_common::testing::run_task;
using vostrel_net::http::Request;
using vostrel_net::http::Response;
namespace fs = std::filesystem;


// A web root under a fresh working directory; the test process stays there (one process per test).
class WebRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The nested path creates webui and its assets subdirectory in one call, so tests can write
    // into either without further setup.
    fs::create_directories(dir_.path / "webui" / "assets");
    // The functions under test receive only a URL path, so they find the web root through the
    // working directory. That setting belongs to the whole process, which is why tests sharing one
    // process and running at the same time would disturb each other.
    fs::current_path(dir_.path);
  }
  // A name may carry a subdirectory, as in assets/logo.PNG. SetUp has made assets; another
  // directory has to be created by the test first.
  void write(const std::string& name, const std::string& text) {
    spit((dir_.path / "webui" / name).string(), text);
  }
  fs::path root() const { return dir_.path / "webui"; }

  TempDir dir_;
};

TEST_F(WebRoot, FilesAndSinglePageFallback) {
  write("index.html", "<html>app</html>");
  write("app.js", "console.log(1)");
  write("assets/logo.PNG", "PNG");
  // An empty directory makes /settings a path that exists without being a regular file, so it has
  // to take the same fallback as a path that does not exist at all.
  fs::create_directories(root() / "settings");
  fs::create_symlink(root() / "app.js", root() / "linked.js");

  struct Case {
    const char* path;
    const char* body;
    const char* content_type;
  };
  const char* index = "<html>app</html>";
  const char* html = "text/html; charset=utf-8";
  // Dot and empty segments are tolerated after a normal first segment (/assets/./logo.PNG,
  // /assets//logo.PNG) but not at the start (/./app.js, //etc/passwd), and a parent segment is
  // refused even where the result would stay inside the root (/assets/../app.js). Percent escapes
  // are not decoded, so /app%2Ejs names no file, and /APP.JS relies on a case-sensitive file
  // system. A refused path is not an error: it gets the index with status 200.
  const Case cases[] = {
      {"/", index, html},
      {"/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets/logo.PNG", "PNG", "image/png"},
      {"/assets/./logo.PNG", "PNG", "image/png"},
      {"/assets//logo.PNG", "PNG", "image/png"},
      {"/linked.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets", index, html},
      {"/assets/", index, html},
      {"/settings", index, html},
      {"/settings/profile", index, html},
      {"/missing.png", index, html},
      {"/../etc/passwd", index, html},
      {"//etc/passwd", index, html},
      {"/./app.js", index, html},
      {"/assets/../app.js", index, html},
      {"/app%2Ejs", index, html},
      {"/APP.JS", index, html},
  };
  for (const auto& c : cases) {
    Response res = run_task(http::serve_static_path(c.path));
    EXPECT_EQ(res.status, 200u) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    // This has to be an ASSERT, because the next line dereferences the pointer and a missing
    // header gives null.
    ASSERT_NE(res.header("content-type"), nullptr) << c.path;
    EXPECT_EQ(*res.header("content-type"), c.content_type) << c.path;
    // Content-type is the sole header set here, for real files and for the fallback alike; a new
    // header on static answers has to be reflected in this count.
    EXPECT_EQ(res.headers.size(), 1u) << c.path;
  }
}

// Files are read whole whatever their size, including one whose size the file system does not
// report (procfs gives 0) and bytes no text would hold.
TEST_F(WebRoot, FilesOfEverySizeAreReadWhole) {
  write("index.html", "index");
  // 300 * 1024 + 7 is 307207 bytes, an odd size that leaves a short last piece for a reader
  // working in power-of-two chunks.
  std::string binary(300 * 1024 + 7, '\0');
  // The pattern runs 0, 131, 11, 142 and so on and repeats every 251 bytes. Since 251 is prime, a
  // repeated or skipped 64 KiB block shifts it by 25 places (65536 % 251) and shows up in the
  // comparison. The values include zero bytes and bytes above 127.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 % 251);
  write("empty.bin", "");
  write("one.bin", "x");
  write("large.bin", binary);
  fs::create_symlink("/proc/version", root() / "version.txt");
  // The text depends on the running kernel, so the expected value is read directly here instead of
  // being written into the test.
  std::ifstream in("/proc/version", std::ios::binary);
  const std::string version{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(version.empty());
  // A null pointer marks the two tiny files, whose expected bodies are spelled out at the
  // comparison below.
  const std::pair<const char*, const std::string*> cases[] = {
      {"/empty.bin", nullptr}, {"/one.bin", nullptr}, {"/large.bin", &binary}, {"/version.txt", &version}};
  for (const auto& [path, expected] : cases) {
    Response res = run_task(http::serve_static_path(path));
    EXPECT_EQ(res.status, 200u) << path;
    if (expected) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing 300 KiB of binary; the two
      // sizes are reported instead.
      EXPECT_TRUE(res.body == *expected) << path << ": " << res.body.size() << " bytes of " << expected->size();
    } else {
      // The string_view makes this a comparison of text; two const char pointers would be compared
      // by address.
      EXPECT_EQ(res.body, std::string_view(path) == "/one.bin" ? "x" : "") << path;
    }
  }
}

TEST_F(WebRoot, ResolvesOnlyRegularFilesInsideTheRoot) {
  write("index.html", "i");
  write("app.js", "a");
  // Resolving has no fallback of its own: a directory or a refused path gives nullopt, and
  // serve_static_path turns that into the index. One leading slash is optional, so app.js and
  // /app.js agree, yet the empty string gives nullopt while a lone slash names index.html.
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"/", root() / "index.html"},
      {"/app.js", root() / "app.js"},
      {"app.js", root() / "app.js"},
      {"/assets", std::nullopt},
      {"", std::nullopt},
      {"//app.js", std::nullopt},
      {"/./app.js", std::nullopt},
      {"/.", std::nullopt},
      {"/assets/../app.js", std::nullopt},
      {"/..", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(http::resolve_static_path(path), expected) << path;

  // Nothing is cached: a file written now is found now.
  EXPECT_EQ(http::resolve_static_path("/late.txt"), std::nullopt);
  write("late.txt", "late");
  EXPECT_EQ(http::resolve_static_path("/late.txt"), root() / "late.txt");
}

// No web UI installed: a path without a file gets a page that says so and links to the API docs.
TEST_F(WebRoot, WithoutIndexAPathWithoutFileAnswersTheNotInstalledPage) {
  write("app.js", "a");
  // Both ways of needing the index are covered: a path without a file falls back to it, and the
  // root path asks for it directly.
  for (const char* path : {"/settings/profile", "/"}) {
    Response res = run_task(http::serve_static_path(path));
    EXPECT_EQ(res.status, 404u) << path;
    ASSERT_NE(res.header("content-type"), nullptr) << path;
    EXPECT_EQ(*res.header("content-type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(res.body.find("web UI is not installed"), std::string::npos) << path;
    EXPECT_NE(res.body.find("<a href=\"/api/docs\">"), std::string::npos) << path;
  }
  // The missing index matters just for the fallback; a file that does exist is still served with
  // 200.
  EXPECT_EQ(run_task(http::serve_static_path("/app.js")).status, 200u);
}

TEST_F(WebRoot, UnreadableFilesAnswerNotFoundWithoutFallback) {
  // The expected line is logged at debug, below spdlog's default level of info, so the level is
  // lowered before the request is made.
  spdlog::set_level(spdlog::level::debug);
  vostrel_common::log::Capture logs;
  // A regular file whose first read fails (EIO), for the file itself and for the index.
  write("index.html", "index");
  fs::create_symlink("/proc/self/mem", root() / "broken.bin");
  Response res = run_task(http::serve_static_path("/broken.bin"));
  EXPECT_EQ(res.status, 404u);
  // A readable index.html exists at this point, so this body shows that a file which resolves but
  // cannot be read is answered with a plain 404, while a path without a file would get the index.
  EXPECT_EQ(res.body, "not found");
  auto lines = logs.matching("static file read failed");
  ASSERT_EQ(lines.size(), 1u);
  // The match stops at error= because the wording after it comes from the failed read and is not
  // fixed by this test.
  EXPECT_NE(lines[0].find("debug vostrel_server::http static file read failed path=" +
                          (root() / "broken.bin").string() + " error="),
            std::string::npos)
      << lines[0];

  // The old index has to go first, since create_symlink throws when the name is already taken.
  // From here on the fallback file itself is the unreadable one.
  fs::remove(root() / "index.html");
  fs::create_symlink("/proc/self/mem", root() / "index.html");
  res = run_task(http::serve_static_path("/settings"));
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.body, "not found");
  // The fallback read has its own log text, which tells it apart from the failed read of a
  // directly requested file above.
  EXPECT_EQ(logs.matching("spa fallback index read failed path=" + (root() / "index.html").string()).size(),
            1u);
}

TEST(ContentType, ByLowerCasedExtension) {
  // Just the last extension counts, so a.js.map is typed by map and not by js. A leading dot
  // starts a hidden name, not an extension (.png), and a dot in a directory name is ignored
  // (dir.png/file). The 0xff byte checks that lower-casing copes with bytes outside ASCII.
  // Whatever is not recognised becomes application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.HTM", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.js.map", "application/json"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"m.wasm", "application/wasm"},
      {"r.txt", "text/plain; charset=utf-8"},
      {"doc.pdf", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(http::guess_content_type(name), type) << name;
}

// Target and path are equal because these requests have no query. Header names are passed in lower
// case, the form the tests also use for lookups.
Request request(const std::string& method, std::vector<vostrel_net::http::Header> headers = {}) {
  Request req;
  req.method = method;
  req.target = req.path = "/client-config.json";
  req.headers = std::move(headers);
  return req;
}

TEST(ClientConfig, DocumentWithAndWithoutDigest) {
  state::AppState with;
  std::array<std::uint8_t, 32> digest{};
  // The cast wraps: indexes 0 to 15 give 0xF0 to 0xFF and indexes 16 to 31 give 0x00 to 0x0F. The
  // encoded text then contains both + and / as well as padding, which pins the standard base64
  // alphabet; the first three bytes, F0 F1 F2, become 8PHy.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xF0 + i);
  with.leaf_cert_digest = digest;
  state::AppState without;

  Response res = http::serve_client_config(request("GET"), with);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"webTransport":{"serverCertificateHashes":[{"algorithm":"sha-256","value":")"
                      R"(8PHy8/T19vf4+fr7/P3+/wABAgMEBQYHCAkKCwwNDg8="}]}})");
  ASSERT_NE(res.header("content-type"), nullptr);
  EXPECT_EQ(*res.header("content-type"), "application/json");

  // Without a digest the document is an empty object and not an empty hash list. Using POST here
  // also shows that the method does not have to be GET to receive the document.
  res = http::serve_client_config(request("POST"), without);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "{}");
}

TEST(ClientConfig, PreflightAndOriginEcho) {
  state::AppState st;
  const std::vector<std::pair<std::string, std::string>> expected_common = {
      {"access-control-allow-methods", "GET, OPTIONS"},
      {"access-control-allow-headers", "Content-Type, Accept"},
      {"access-control-max-age", "86400"},
  };
  struct Case {
    const char* what;
    std::string method;
    std::vector<vostrel_net::http::Header> headers;
    std::string allow_origin;
  };
  // An origin is echoed without normalising it: upper case and a trailing tab survive, and an
  // empty value stays empty instead of becoming a star. A value with the control byte 0x01 or with
  // non-ASCII bytes is replaced by the star, the same answer as for no origin.
  const Case cases[] = {
      {"preflight with origin", "OPTIONS", {{"origin", "https://app.example"}}, "https://app.example"},
      {"no origin", "GET", {}, "*"},
      {"origin echoed byte for byte", "GET", {{"origin", "HTTP://X.example:8\t"}}, "HTTP://X.example:8\t"},
      {"empty origin", "GET", {{"origin", ""}}, ""},
      {"control byte", "GET", {{"origin", "https://a\x01"}}, "*"},
      {"non-ASCII byte", "GET", {{"origin", "https://\xc3\xa9.example"}}, "*"},
  };
  for (const auto& c : cases) {
    Response res = http::serve_client_config(request(c.method, c.headers), st);
    EXPECT_EQ(res.status, c.method == "OPTIONS" ? 204u : 200u) << c.what;
    if (c.method == "OPTIONS") {
      EXPECT_TRUE(res.body.empty()) << c.what;
      EXPECT_EQ(res.header("content-type"), nullptr) << c.what;
      // The four are the three common headers plus allow-origin, so a preflight answer carries
      // nothing else.
      EXPECT_EQ(res.headers.size(), 4u) << c.what;
    }
    ASSERT_NE(res.header("access-control-allow-origin"), nullptr) << c.what;
    EXPECT_EQ(*res.header("access-control-allow-origin"), c.allow_origin) << c.what;
    for (const auto& [name, value] : expected_common) {
      ASSERT_NE(res.header(name), nullptr) << c.what << " " << name;
      EXPECT_EQ(*res.header(name), value) << c.what << " " << name;
    }
    EXPECT_EQ(res.header("vary"), nullptr) << c.what;
    EXPECT_EQ(res.header("access-control-allow-credentials"), nullptr) << c.what;
  }
}

TEST(Cors, ReplacesHeadersAlreadyThere) {
  Response res;
  res.headers = {{"access-control-allow-origin", "https://old"}, {"access-control-max-age", "5"}};
  cors::apply_cors(res, request("GET", {{"origin", "https://new"}}));
  // Two of the CORS headers were there before and two are new, which makes four. Appending without
  // replacing would give six, with the stale values found first or last depending on the lookup.
  EXPECT_EQ(res.headers.size(), 4u);
  EXPECT_EQ(*res.header("access-control-allow-origin"), "https://new");
  EXPECT_EQ(*res.header("access-control-max-age"), "86400");
}

TEST(SimpleResponse, StatusAndTextOnly) {
  Response res = http::simple_response(502, "upstream failure");
  EXPECT_EQ(res.status, 502u);
  EXPECT_EQ(res.body, "upstream failure");
  // No content type is added for the text, so an answer built this way has no headers until
  // something else sets them.
  EXPECT_TRUE(res.headers.empty());
}

}  // namespace
