// Feeds arbitrary bytes to the request-body and parameter parsers: the first line is taken as
// the content type, the rest as the body and as a query string.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/rest/extract.hpp"

using namespace vostrel_net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto eol = in.find('\n');
  http::Request req;
  req.headers.push_back({"content-type", std::string(in.substr(0, eol))});
  req.body = eol == std::string_view::npos ? std::string() : std::string(in.substr(eol + 1));
  req.query = req.body;
  (void)rest::multipart_body(req);
  (void)rest::json_body(req);
  (void)rest::query_param_as<std::int64_t>(req, "limit");
  (void)rest::is_json_media_type(req.headers.front().value);
  return 0;
}
