#pragma once
// The outcome of parsing a request body as the tests compare it: "ok", or the error's message.

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

namespace vostrel_models::testing {

template <class T>
std::string parse_message(std::string_view text) {
  auto result = T::parse(boost::json::parse(text));
  return result ? std::string("ok") : result.error().message;
}

}  // namespace vostrel_models::testing
