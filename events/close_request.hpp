#pragma once
// The body of an instance-queue close request, {"closeConnectionId": "<id>"}: the connection to
// close, if named; an error when the body is not a JSON object of strings.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "common/error_chain.hpp"

namespace vostrel_events {

inline vostrel_common::Result<std::optional<std::string>> parse_close_request(std::string_view body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec) return vostrel_common::fail("close request is not JSON: " + ec.message());
  const auto* object = value.if_object();
  if (!object) return vostrel_common::fail("close request is not a JSON object");
  std::optional<std::string> id;
  for (const auto& [key, member] : *object) {
    const auto* text = member.if_string();
    if (!text) return vostrel_common::fail("close request member " + std::string(key) + " is not a string");
    if (key == "closeConnectionId") id = std::string(*text);
  }
  return id;
}

}  // namespace vostrel_events
