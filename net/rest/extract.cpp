/*
 * Reads single values out of a request: path and query parameters, an API-key header and a JSON
 * body. Each extractor returns either the value or a Failure that already names its kind, so
 * callers only pass the error on. The typed variants in the header build on these and add the
 * conversion. The functions keep no state and leave the request unchanged.
 */
#include "net/rest/extract.hpp"

#include <boost/json/parse.hpp>

#include "common/percent.hpp"

namespace vostrel_net::rest {

namespace {

// Form decoding of a query component; nullopt on a broken escape.
std::optional<std::string> form_decode(std::string_view text) {
  auto decoded = vostrel_common::percent_decode(text, /*plus_as_space=*/true);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

// The result is a view into the caller's characters and lives no longer than they do. Text made
// only of blanks becomes empty.
std::string_view detail::trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string media_type_of(std::string_view value) {
  // "Text/HTML; charset=utf-8" gives "text/html". Without a semicolon, find returns npos and
  // substr takes the whole value.
  return http::to_lower(detail::trim_ows(value.substr(0, value.find(';'))));
}

Outcome<std::string> path_param(const http::Request& request, std::string_view name) {
  for (const auto& [key, value] : request.path_params) {
    if (key == name) return value;
  }
  return std::unexpected(path_params_failure());
}

// The first pair with the name wins: "limit=5&limit=9" yields "5". Success with an empty optional
// means the parameter was not given, while "limit" or "limit=" yields an empty string.
Outcome<std::optional<std::string>> query_param(const http::Request& request, std::string_view name) {
  std::string_view query = request.query;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = form_decode(pair.substr(0, eq));
    // A broken escape in some other key only skips that pair; in the requested value it fails the
    // request.
    if (!key || *key != name) continue;
    auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return std::unexpected(parse_param_failure(name, "invalid percent-encoding"));
    // PostgreSQL cannot store a NUL character, and no parameter has a use for one.
    if (value->find('\0') != std::string::npos) {
      return std::unexpected(parse_param_failure(name, "NUL character in the value"));
    }
    return std::optional<std::string>(std::move(*value));
  }
  return std::optional<std::string>{};
}

Outcome<std::string> api_key_header(const http::Request& request, std::string_view header) {
  const auto* value = request.header(header);
  // Only presence is tested here; the value is returned as it came.
  if (value == nullptr) return std::unexpected(security_scheme_failure());
  return *value;
}

bool is_json_media_type(std::string_view content_type) {
  std::string type = media_type_of(content_type);
  if (type == "application/json") return true;
  auto slash = type.find('/');
  return slash != std::string::npos && type.size() > slash + 5 && type.ends_with("+json");
}

Outcome<boost::json::value> json_body(const http::Request& request) {
  const auto* type = request.header("content-type");
  if (type == nullptr) return std::unexpected(media_type_failure(std::nullopt));
  // The type is checked before parsing, so a body of another type gives 415 even when it is
  // malformed too.
  if (!is_json_media_type(*type)) return std::unexpected(media_type_failure(*type));
  boost::system::error_code ec;
  // The error_code overload reports bad input through ec instead of throwing. An empty body is an
  // error as well.
  boost::json::value value = boost::json::parse(request.body, ec);
  if (ec) return std::unexpected(payload_failure(ec.message()));
  return value;
}

}  // namespace vostrel_net::rest
