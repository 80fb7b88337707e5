// Feeds arbitrary bytes to the request-head reader that bypasses Beast's parser, and holds it to
// Beast: a head it takes must parse there too, to the same length, method, target, version,
// persistence and fields, with no body. The first byte sets the head size limit, so that heads
// near the limit are tried as well.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http/request_head.hpp"

namespace bhttp = boost::beast::http;
using namespace vostrel_net;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = 16 + std::size_t{data[0]} * 4;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::Request req;
  const auto head = http::detail::parse_bodyless_head(in, limit, req);
  if (!head) {
    check(req.method.empty() && req.target.empty() && req.headers.empty());
    return 0;
  }
  check(head->size < limit && head->size <= in.size());

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limit));
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
  check(!ec && parser.is_done() && used == head->size);
  const auto& msg = parser.get();
  check(msg.method_string() == req.method && msg.target() == req.target);
  check(msg.version() == head->version && msg.keep_alive() == head->keep_alive);
  check(req.version == (head->version == 10 ? "HTTP/1.0" : "HTTP/1.1"));
  check(msg.body().empty());
  const auto q = req.target.find('?');
  check(req.path == req.target.substr(0, q));
  check(req.query == (q == std::string::npos ? std::string() : req.target.substr(q + 1)));
  // Beast keeps fields of one name together; the reader keeps the arrival order. Either way the
  // values of one name keep theirs.
  std::vector<std::pair<std::string, std::string>> beast_fields;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t hosts = 0;
  for (const auto& field : msg) {
    beast_fields.emplace_back(http::to_lower(field.name_string()), std::string(field.value()));
    if (beast_fields.back().first == "host") {
      ++hosts;
      check(req.authority == field.value());
    }
  }
  for (const auto& h : req.headers) fields.emplace_back(h.name, h.value);
  const auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(beast_fields.begin(), beast_fields.end(), by_name);
  std::stable_sort(fields.begin(), fields.end(), by_name);
  check(fields == beast_fields);
  check(hosts == 1 || (hosts == 0 && head->version == 10 && req.authority.empty()));
  check(!msg.has_content_length() && !msg.chunked());
  return 0;
}
