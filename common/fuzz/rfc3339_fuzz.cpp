// The RFC 3339 reader takes date-times from request bodies and peer documents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/time_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = vostrel_common::parse_rfc3339(text);
  if (!parsed) return 0;
  // Whatever was accepted must survive our own writer and reader unchanged.
  const auto again = vostrel_common::parse_rfc3339(vostrel_common::to_rfc3339(*parsed));
  if (!again || *again != *parsed) {
    // Instants pushed outside the years 0 to 9999 by their offset are clamped by the writer.
    const auto year = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(*parsed)}.year();
    if (year >= std::chrono::year{0} && year <= std::chrono::year{9999}) std::abort();
  }
  return 0;
}
