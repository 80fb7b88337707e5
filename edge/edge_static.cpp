/*
 * Answers requests for the web UI and for the client configuration document. A static path is
 * resolved under "webui" in the process's current directory and read whole into memory on a small
 * file pool, after which the waiting coroutine builds the response. A path that names no file gets
 * the index page instead, while a file that is found but cannot be read gets a 404. The
 * configuration document touches no disk: it is built from the shared state and goes out with CORS
 * headers that depend on the request's Origin.
 */
#include "edge/edge_static.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "net/http/server.hpp"

namespace vostrel_server::http {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vostrel_net::http::Request;
using vostrel_net::http::Response;

namespace {

constexpr std::string_view kStaticTarget = "vostrel_server::http";

// Disk reads wait here, not on the I/O threads.
asio::thread_pool& file_pool() {
  // Created on the first load and shared by later ones. With two threads, at most two loads run at
  // once and further ones queue.
  static asio::thread_pool pool(2);
  return pool;
}

std::string os_error(int e) {
  return vostrel_net::http::io_error_text(boost::system::error_code(e, boost::system::system_category()));
}

std::expected<std::string, std::string> read_whole_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  // Read straight into the answer's buffer, sized for the whole file and one byte more, so the
  // read that finds the end needs no growth; a file that grows meanwhile is read to its end.
  struct stat st {};
  // A 10000-byte file gets room for 10001: one read can take it all, and the next has one byte of
  // space in which to find the end. A size of zero or a failed fstat starts at 4096 instead.
  std::size_t room = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  std::string bytes;
  std::size_t have = 0;
  int failure = 0;
  for (;;) {
    // Full, or not yet allocated: the first pass takes `room`, later ones double what has been
    // read, so 4096 grows to 8192. Without free space read() would be asked for zero bytes, and
    // its 0 would pass for the end of the file.
    if (have == bytes.size())
      bytes.resize_and_overwrite(std::max(room, 2 * have), [](char*, std::size_t n) { return n; });
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may change errno; leaving by break lets both outcomes reach
      // that close().
      failure = errno;
      break;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failure != 0) return std::unexpected(os_error(failure));
  // Cuts off the spare room, so the body's length is exactly what was read.
  bytes.resize(have);
  return bytes;
}

struct Loaded {
  std::optional<fs::path> file;  // none: the path names no file
  // Means something only when `file` is set: its default is a successful empty read, so callers
  // test `file` first.
  std::expected<std::string, std::string> bytes = std::string();
};

// The path is taken by value because the coroutine runs later on another thread and needs its own
// copy.
asio::awaitable<Loaded> load_blocking(std::string path) {
  Loaded loaded;
  loaded.file = resolve_static_path(path);
  if (loaded.file) loaded.bytes = read_whole_file(*loaded.file);
  co_return loaded;
}

// The lookup and the read, both on the file pool.
asio::awaitable<Loaded> load(std::string path) {
  co_return co_await asio::co_spawn(file_pool(), load_blocking(std::move(path)), asio::use_awaitable);
}

Response file_response(std::string_view content_type, std::string bytes) {
  Response response;
  response.status = 200;
  response.set_header("content-type", std::string(content_type));
  response.body = std::move(bytes);
  return response;
}

}  // namespace

// Tab and 0x20 to 0x7E pass, as does an empty value. The unsigned char matters: bytes from 0x80 up
// would be negative in a signed char.
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Maps a request path to an existing regular file, or to none. "/assets//app.js" gives
// webui/assets/app.js, while "/a/../b" gives none although it would stay inside the root.
std::optional<fs::path> resolve_static_path(std::string_view path) {
  std::error_code ec;
  fs::path root = fs::current_path(ec);
  if (ec) return std::nullopt;
  root /= "webui";

  fs::path candidate;
  if (path == "/") {
    candidate = root / "index.html";
  } else {
    std::string_view rest = path;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    // An absolute remainder (the path "//etc") or a leading "." component would leave the root.
    if (rest.front() == '/') return std::nullopt;
    candidate = root;
    bool first = true;
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (part == "." && first) return std::nullopt;
      first = false;
      if (part.empty() || part == ".") continue;
      if (part == "..") return std::nullopt;
      candidate /= std::string(part);
    }
  }
  auto status = fs::status(candidate, ec);
  // A directory or a missing entry counts as no file, which leads serve_static_path to the index
  // page.
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  return candidate;
}

std::string_view guess_content_type(const fs::path& file) {
  constexpr std::string_view kDefault = "application/octet-stream";
  std::string name = file.filename().string();
  auto dot = name.rfind('.');
  // A name with no dot, or only a leading one such as ".json", has no extension; "app.min.js"
  // yields "js".
  if (dot == std::string::npos || dot == 0) return kDefault;
  std::string ext = name.substr(dot + 1);
  if (!vostrel_common::utf8::is_valid(ext)) return kDefault;
  // Folds ASCII letters only, independent of locale, so "LOGO.PNG" matches the lower-case "png"
  // entry.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& entry : kTypes) {
    if (entry.ext == ext) return entry.type;
  }
  return kDefault;
}

// Sets no content type; a caller that needs one adds it afterwards.
Response simple_response(unsigned status, std::string_view text) {
  Response response;
  response.status = status;
  response.body = std::string(text);
  return response;
}

asio::awaitable<Response> serve_static_path(std::string path) {
  Loaded loaded = co_await load(std::move(path));
  // Lets a client-side route such as "/settings" load the application. A missing asset takes the
  // same way and also gets the index with status 200.
  if (!loaded.file) co_return co_await serve_spa_index_fallback();
  if (!loaded.bytes) {
    vostrel_common::log::debug(kStaticTarget, "static file read failed",
                               {{"path", loaded.file->string()}, {"error", loaded.bytes.error()}});
    co_return simple_response(404, "not found");
  }
  co_return file_response(guess_content_type(*loaded.file), std::move(*loaded.bytes));
}

asio::awaitable<Response> serve_spa_index_fallback() {
  // "/" is the one path that resolve_static_path maps to index.html.
  Loaded loaded = co_await load("/");
  if (!loaded.file) {
    // No web UI placed yet (a fresh checkout): say so, and point at what does work.
    Response page = simple_response(404, kWebUiNotInstalledPage);
    page.set_header("content-type", "text/html; charset=utf-8");
    co_return page;
  }
  if (!loaded.bytes) {
    vostrel_common::log::debug(kStaticTarget, "spa fallback index read failed",
                               {{"path", loaded.file->string()}, {"error", loaded.bytes.error()}});
    co_return simple_response(404, "not found");
  }
  co_return file_response("text/html; charset=utf-8", std::move(*loaded.bytes));
}

Response serve_client_config(const Request& request, const state::AppState& state) {
  Response response;
  if (request.method == "OPTIONS") {
    response.status = 204;
  } else {
    response.status = 200;
    response.set_header("content-type", "application/json");
    // Without a digest the document is still valid JSON, an empty object with status 200.
    if (state.leaf_cert_digest) {
      const auto& digest = *state.leaf_cert_digest;
      response.body = R"({"webTransport":{"serverCertificateHashes":[{"algorithm":"sha-256","value":")" +
                      vostrel_common::base64::encode(std::span<const std::uint8_t>(digest)) + R"("}]}})";
    } else {
      response.body = "{}";
    }
  }
  // Applied after both branches, so the 204 to a preflight carries the same headers as the
  // document.
  cors::apply_cors(response, request);
  return response;
}

}  // namespace vostrel_server::http

namespace vostrel_server::cors {

// Echoes the request's Origin when it is visible ASCII, which keeps control characters out of the
// header; a missing or unfit one gets "*".
void apply_cors(vostrel_net::http::Response& response, const vostrel_net::http::Request& request) {
  const std::string* origin = request.header("origin");
  response.set_header("access-control-allow-origin",
                      origin != nullptr && http::is_visible_ascii(*origin) ? *origin : std::string("*"));
  response.set_header("access-control-allow-methods", "GET, OPTIONS");
  response.set_header("access-control-allow-headers", "Content-Type, Accept");
  response.set_header("access-control-max-age", "86400");
}

}  // namespace vostrel_server::cors
