// Our own RON and JSON5 readers on arbitrary text, then the mapping onto the record. The first byte
// picks the format. (The library readers are left to their own fuzzing.)
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto format = data[0] % 2 == 0 ? vostrel_config::Format::Ron : vostrel_config::Format::Json5;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto tree = vostrel_config::parse_document(format, text);
  if (tree) (void)vostrel_config::map_config(*tree);
  return 0;
}
