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

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of `key` among the ";"-separated parameters of a header value, unquoted.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = trim(value.substr(i, eq - i));
    std::size_t j = eq + 1;
    while (j < value.size() && value[j] == ' ') ++j;
    std::string result;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        result.push_back(value[j]);
      }
      i = value.find(';', j);
    } else {
      std::size_t semi = value.find(';', j);
      result = std::string(
          trim(value.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j)));
      i = semi;
    }
    if (http::iequals(name, key)) return result;
  }
  return std::nullopt;
}

}  // namespace

std::string media_type_of(std::string_view value) {
  return http::to_lower(trim(value.substr(0, value.find(';'))));
}

Outcome<std::string> path_param(const http::Request& request, std::string_view name) {
  for (const auto& [key, value] : request.path_params) {
    if (key == name) return value;
  }
  return std::unexpected(path_params_failure());
}

Outcome<std::optional<std::string>> query_param(const http::Request& request, std::string_view name) {
  std::string_view query = request.query;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = form_decode(pair.substr(0, eq));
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
  if (!is_json_media_type(*type)) return std::unexpected(media_type_failure(*type));
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(request.body, ec);
  if (ec) return std::unexpected(payload_failure(ec.message()));
  return value;
}

Outcome<std::vector<MultipartPart>> multipart_body(const http::Request& request) {
  const auto* type = request.header("content-type");
  if (type == nullptr) return std::unexpected(media_type_failure(std::nullopt));
  if (media_type_of(*type) != "multipart/form-data") return std::unexpected(media_type_failure(*type));
  auto boundary = header_param(*type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    return std::unexpected(multipart_failure("missing or invalid boundary"));
  }
  const std::string delimiter = "--" + *boundary;
  std::string_view body = request.body;
  std::vector<MultipartPart> parts;

  auto start = body.find(delimiter);
  if (start == std::string_view::npos) return std::unexpected(multipart_failure("boundary not found"));
  body.remove_prefix(start + delimiter.size());
  for (;;) {
    if (body.starts_with("--")) break;  // closing delimiter
    if (!body.starts_with("\r\n")) return std::unexpected(multipart_failure("malformed boundary line"));
    body.remove_prefix(2);
    auto head_end = body.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
      return std::unexpected(multipart_failure("unexpected end of part headers"));
    }
    std::string_view head = body.substr(0, head_end);
    body.remove_prefix(head_end + 4);
    MultipartPart part;
    bool has_disposition = false;
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected(multipart_failure("malformed part header"));
      std::string_view name = trim(line.substr(0, colon));
      std::string_view value = trim(line.substr(colon + 1));
      if (http::iequals(name, "content-disposition")) {
        if (media_type_of(value) != "form-data") {
          return std::unexpected(multipart_failure("part is not form-data"));
        }
        // A part without a name keeps "" and is left to the reader to skip.
        part.name = header_param(value, "name").value_or("");
        part.filename = header_param(value, "filename");
        has_disposition = true;
      } else if (http::iequals(name, "content-type")) {
        part.content_type = std::string(value);
      }
    }
    if (!has_disposition) return std::unexpected(multipart_failure("part without content-disposition"));
    auto end = body.find("\r\n" + delimiter);
    if (end == std::string_view::npos) return std::unexpected(multipart_failure("unexpected end of body"));
    part.data = std::string(body.substr(0, end));
    parts.push_back(std::move(part));
    body.remove_prefix(end + 2 + delimiter.size());
  }
  return parts;
}

}  // namespace vostrel_net::rest
