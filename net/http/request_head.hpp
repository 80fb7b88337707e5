#pragma once
// Most HTTP/1.1 requests are a GET with a handful of fields, its head whole in the first read.
// Those are read here straight into the request, without the general parser's state machine and
// field storage; anything less ordinary is left to that parser, which then decides as before.

#include <cstddef>
#include <optional>
#include <string_view>

#include "net/http/message.hpp"

namespace vostrel_net::http::detail {

struct BodylessHead {
  std::size_t size = 0;   // bytes of the head, its closing blank line included
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;
};

// Sets the method, target, path (the target up to its '?'), query (after it) and version text
// ("HTTP/1.0" for 10, else "HTTP/1.1") of `req`.
void set_request_line(Request& req, std::string_view method, std::string_view target, unsigned version);

// Reads a request head from the start of `data` when it is whole there, shorter than
// `header_limit`, strictly well-formed (token method and field names, a target of visible ASCII,
// HTTP/1.0 or HTTP/1.1, CRLF line ends, field values of visible ASCII, spaces and tabs, no folded
// lines), declares no body (neither Content-Length nor Transfer-Encoding) and has the Host fields
// its version asks for. Then fills the method, target, path, query, version, headers (names in
// lower case, values trimmed) and authority of `req`, and says how long the head was. Otherwise
// returns nothing and leaves `req` alone.
std::optional<BodylessHead> parse_bodyless_head(std::string_view data, std::size_t header_limit,
                                                Request& req);

}  // namespace vostrel_net::http::detail
