/*
 * Looks up and replaces headers by name through one shared ASCII case fold, and maps status codes
 * to reason phrases.
 */
#include "net/http/message.hpp"

#include <boost/beast/http/status.hpp>

namespace vostrel_net::http {

namespace {
// Independent of locale: 'H' becomes 'h', while '-' and bytes above 127 pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals_bytes(const char* a, const char* b, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    // Points into the vector, so adding or removing headers can invalidate it.
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

void Response::set_header(std::string_view name, std::string value) {
  // Drops all duplicates first, so the header pushed next is the only one of its name, and last.
  std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
  headers.push_back(Header{to_lower(name), std::move(value)});
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string_view reason_phrase(unsigned status) {
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast's placeholder for a code it does not know becomes an empty view.
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

}  // namespace vostrel_net::http
