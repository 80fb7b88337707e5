// parse_host_port on arbitrary text: an accepted authority is the trimmed input and parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launch/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = vostrel_server::config::parse_host_port(text);
  if (r) {
    if (text.find(*r) == std::string_view::npos) std::abort();
    auto again = vostrel_server::config::parse_host_port(*r);
    if (!again || *again != *r) std::abort();
  }
  return 0;
}
