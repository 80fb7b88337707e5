#pragma once
// The edge's own answers: the static web UI under "webui" in the working directory (with the
// single-page fallback to its index.html), the client configuration document that tells the
// browser which certificate hash to pin for WebTransport, and plain-text answers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http/message.hpp"
#include "edge/state.hpp"

namespace vostrel_server::http {

// Every byte visible ASCII (0x20 to 0x7E) or a tab: a header value the edge takes as text.
bool is_visible_ascii(std::string_view value);

// The file a request path names under cwd/"webui", looked up afresh on every call: "/" names
// index.html; "..", a leading "." component and a second leading "/" refuse the path; only an
// existing regular file (after symbolic links) counts. The path is taken as received.
std::optional<std::filesystem::path> resolve_static_path(std::string_view path);

// By the file's extension, compared in ASCII lower case; "application/octet-stream" otherwise.
std::string_view guess_content_type(const std::filesystem::path& file);

// The status with the text as its body and no header of its own.
vostrel_net::http::Response simple_response(unsigned status, std::string_view text);

// The file, or the single-page fallback when the path names none; whatever the method.
// Files are read on a small pool of their own so that the I/O threads never wait on the disk.
boost::asio::awaitable<vostrel_net::http::Response> serve_static_path(std::string path);
// The page answered (404, text/html) when the web root has no index.html.
inline constexpr std::string_view kWebUiNotInstalledPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vostrel</title></head>\n"
    "<body><h1>Vostrel</h1><p>The web UI is not installed: place its files in the \"webui\" directory "
    "of the server's working directory.</p>\n<p>The API and its documentation: "
    "<a href=\"/api/docs\">/api/docs</a></p></body></html>\n";

// index.html as text/html; when there is none, 404 with kWebUiNotInstalledPage; 404 "not found"
// when it cannot be read.
boost::asio::awaitable<vostrel_net::http::Response> serve_spa_index_fallback();

// "/client-config.json": 204 to OPTIONS, otherwise the document; CORS headers on both.
vostrel_net::http::Response serve_client_config(const vostrel_net::http::Request& request,
                                                const state::AppState& state);

}  // namespace vostrel_server::http

namespace vostrel_server::cors {

// Sets the four CORS headers of the client configuration document, replacing any already there:
// the request's Origin echoed when it is visible ASCII (or tab), "*" otherwise.
void apply_cors(vostrel_net::http::Response& response, const vostrel_net::http::Request& request);

}  // namespace vostrel_server::cors
