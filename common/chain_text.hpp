#pragma once
// An error chain as one log line: each message, outermost first, joined by ": ".

#include <string>

#include "common/error_chain.hpp"

namespace vostrel_common {

inline std::string one_line(const ErrorChain& error) {
  std::string out;
  for (const auto& m : error.messages()) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace vostrel_common
