#include "common/error_chain.hpp"

#include <fmt/format.h>

namespace vostrel_common {

namespace {

// Continuation lines of a multi-line cause are indented to line up under its first line.
void append_cause(std::string& out, std::string_view first_prefix, std::string_view rest_indent,
                  std::string_view cause) {
  out += first_prefix;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = cause.find('\n', start);
    std::string_view line = cause.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!first) out += rest_indent;
    out += line;
    out += '\n';
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string ErrorChain::report() const {
  std::string out = "Error: ";
  // The outermost message may span lines too; they follow as they are.
  out += messages_.front();
  out += '\n';
  if (messages_.size() == 1) return out;
  out += "\nCaused by:\n";
  if (messages_.size() == 2) {
    append_cause(out, "    ", "    ", messages_[1]);
    return out;
  }
  for (size_t i = 1; i < messages_.size(); ++i) {
    append_cause(out, fmt::format("{:>5}: ", i - 1), "       ", messages_[i]);
  }
  return out;
}

}  // namespace vostrel_common
