// Feeds arbitrary bytes to the request-body and parameter parsers: the first line is taken as
// the content type, the rest as the body and as a query string. The multipart body is read once
// whole and once in pieces (sized by the last byte): both readings must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "net/rest/extract.hpp"
#include "net/rest/multipart.hpp"

using namespace vostrel_net;

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto eol = in.find('\n');
  http::Request req;
  req.headers.push_back({"content-type", std::string(in.substr(0, eol))});
  req.body = eol == std::string_view::npos ? std::string() : std::string(in.substr(eol + 1));
  req.query = req.body;
  auto whole = rest::multipart_body(req);
  if (whole) {
    rest::MultipartReader reader(req.headers.front().value, rest::MultipartRules{{}, kAll, kAll, kAll});
    const std::size_t piece = size == 0 ? 1 : data[size - 1] % 13 + 1;
    for (std::size_t at = 0; at < req.body.size(); at += piece) {
      if (reader.write(std::string_view(req.body).substr(at, piece)) != 0) std::abort();
    }
    auto pieces = reader.finish();
    if (!pieces || pieces->size() != whole->size()) std::abort();
    for (std::size_t i = 0; i < whole->size(); ++i) {
      if ((*pieces)[i].name != (*whole)[i].name || (*pieces)[i].data != (*whole)[i].data) std::abort();
    }
  }
  (void)rest::json_body(req);
  (void)rest::query_param_as<std::int64_t>(req, "limit");
  (void)rest::is_json_media_type(req.headers.front().value);
  return 0;
}
