#include "net/http/request_head.hpp"

#include <array>
#include <boost/beast/http/rfc7230.hpp>
#include <cstddef>
#include <cstring>

#include "common/ascii.hpp"

namespace vostrel_net::http::detail {

namespace {

// Where the line that starts at `p` ends (its CR), or nullptr when no CR follows or a byte before
// it is other than visible ASCII, space and tab.
const char* line_end(const char* p, const char* end) {
  const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
  if (cr == nullptr) return nullptr;
  return vostrel_common::no_control_bytes(std::string_view(p, static_cast<std::size_t>(cr - p)), true)
             ? cr
             : nullptr;
}

// Fields a head may carry and still be read here; one with more takes the general parser.
constexpr std::size_t kMaxFields = 32;

// Trivial, so that the array of them below is not cleared for each head.
struct Field {
  const char* name;
  const char* value;
  std::size_t name_size;
  std::size_t value_size;
};

std::string_view field_value(const Field& field) { return {field.value, field.value_size}; }

}  // namespace

void set_request_line(Request& req, std::string_view method, std::string_view target, unsigned version) {
  req.method.assign(method);
  req.target.assign(target);
  const auto q = target.find('?');
  req.path.assign(target.substr(0, q));
  if (q != std::string_view::npos) req.query.assign(target.substr(q + 1));
  req.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

std::optional<BodylessHead> parse_bodyless_head(std::string_view data, std::size_t header_limit,
                                                Request& req) {
  if (header_limit == 0) return std::nullopt;
  // The whole head, blank line included, within the limit less one byte.
  if (data.size() >= header_limit) data = data.substr(0, header_limit - 1);
  const char* p = data.data();
  const char* const end = p + data.size();

  const char* const line = line_end(p, end);
  if (line == nullptr) return std::nullopt;
  const char* const method = p;
  while (p < line && vostrel_common::is_token_char(*p)) ++p;
  const std::size_t method_size = static_cast<std::size_t>(p - method);
  if (method_size == 0 || p == line || *p != ' ') return std::nullopt;
  const char* const target = ++p;
  while (p < line && *p != ' ' && *p != '\t') ++p;
  const std::size_t target_size = static_cast<std::size_t>(p - target);
  if (target_size == 0 || p == line || *p != ' ') return std::nullopt;
  ++p;
  constexpr std::string_view kHttp1 = "HTTP/1.";
  if (line - p != static_cast<std::ptrdiff_t>(kHttp1.size() + 1) ||
      std::string_view(p, kHttp1.size()) != kHttp1)
    return std::nullopt;
  p += kHttp1.size();
  if ((*p != '0' && *p != '1') || end - line < 2 || line[1] != '\n') return std::nullopt;
  BodylessHead head;
  head.version = *p == '1' ? 11 : 10;
  p += 3;

  std::array<Field, kMaxFields> fields;
  std::size_t count = 0;
  std::size_t hosts = 0;
  const Field* host = nullptr;
  const Field* connection = nullptr;
  for (;;) {
    if (end - p < 2) return std::nullopt;
    if (p[0] == '\r' && p[1] == '\n') {
      p += 2;
      break;
    }
    if (count == kMaxFields) return std::nullopt;
    const char* const name = p;
    while (p < end && vostrel_common::is_token_char(*p)) ++p;
    if (p == name || p == end || *p != ':') return std::nullopt;
    const std::string_view field_name(name, static_cast<std::size_t>(p - name));
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* const value = p;
    p = line_end(p, end);
    if (p == nullptr || end - p < 2 || p[1] != '\n') return std::nullopt;
    const char* value_end = p;
    // A folded line starts with a blank, which no field name does: the loop above declines it.
    p += 2;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    Field& field = fields[count++];
    field = {name, value, field_name.size(), static_cast<std::size_t>(value_end - value)};
    if (iequals(field_name, "content-length") || iequals(field_name, "transfer-encoding"))
      return std::nullopt;
    if (iequals(field_name, "host")) {
      ++hosts;
      host = &field;
    } else if (const bool plain = iequals(field_name, "connection");
               plain || iequals(field_name, "proxy-connection")) {
      // Beast refuses either when it is not a list of tokens.
      namespace bhttp = boost::beast::http;
      if (!bhttp::validate_list(bhttp::opt_token_list(field_value(field)))) return std::nullopt;
      if (plain && connection == nullptr) connection = &field;
    }
  }
  if (hosts > 1 || (hosts == 0 && head.version == 11)) return std::nullopt;
  head.size = static_cast<std::size_t>(p - data.data());
  if (head.version == 11) {
    head.keep_alive =
        connection == nullptr || !boost::beast::http::token_list(field_value(*connection)).exists("close");
  } else {
    head.keep_alive = connection != nullptr &&
                      boost::beast::http::token_list(field_value(*connection)).exists("keep-alive");
  }

  set_request_line(req, std::string_view(method, method_size), std::string_view(target, target_size),
                   head.version);
  req.headers.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    req.headers.push_back(Header{to_lower(std::string_view(fields[i].name, fields[i].name_size)),
                                 std::string(field_value(fields[i]))});
  if (host != nullptr) req.authority.assign(field_value(*host));
  return head;
}

}  // namespace vostrel_net::http::detail
