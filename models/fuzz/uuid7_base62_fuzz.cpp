// Base62 ids arrive in paths, query parameters, bodies and broker headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/uuid7.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = vostrel_models::uuid7::Uuid7::parse_base62(text);
  if (!parsed) return 0;
  const std::string written = parsed->to_base62();
  // Reading then writing gives the text without its leading zeros.
  const std::size_t first = text.find_first_not_of('0');
  const std::string_view expected = first == std::string_view::npos ? "0" : text.substr(first);
  if (written != expected) std::abort();
  const auto again = vostrel_models::uuid7::Uuid7::parse_base62(written);
  if (!again || *again != *parsed) std::abort();
  return 0;
}
