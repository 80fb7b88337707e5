// The search text comes from clients: the query it becomes may hold only kept characters,
// prefix marks and the " & " joiner, never an empty term.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/user.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = vostrel_db::user::user_search_tsquery(text);
  if (!q) return 0;
  std::string_view rest = *q;
  for (;;) {
    auto end = rest.find(":*");
    if (end == 0 || end == std::string_view::npos) std::abort();
    for (char c : rest.substr(0, end)) {
      bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '@' || c == '_';
      if (!kept) std::abort();
    }
    rest.remove_prefix(end + 2);
    if (rest.empty()) return 0;
    if (rest.substr(0, 3) != " & ") std::abort();
    rest.remove_prefix(3);
  }
}
