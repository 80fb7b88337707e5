/*
 * Picks the instance's name, repairing only the host name's UTF-8; configured text, even empty, is
 * returned unchecked.
 */
#include "common/instance_id.hpp"

#include <unistd.h>

#include <climits>
#include <string_view>

#include "common/utf8.hpp"

namespace vostrel_common {

namespace {
std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    std::size_t n = utf8::decode(text, pos, cp);
    // Advances one byte per failure, so two undecodable bytes give two replacement characters.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}
}  // namespace

std::string instance_identity(const std::optional<std::string>& configured) {
  if (configured) return *configured;
  char name[HOST_NAME_MAX + 1] = {};
  // The zeroed last byte is never offered, so even a truncated name ends in a terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return lossy_utf8(name);
}

}  // namespace vostrel_common
