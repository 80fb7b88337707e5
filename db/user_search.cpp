// Needs no database: the fuzz target compiles this source alone.
#include "common/utf8.hpp"
#include "db/user.hpp"

namespace vostrel_db::user {

namespace {

bool is_kept(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '@' || c == '_';
}

}  // namespace

std::optional<std::string> user_search_tsquery(std::string_view text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += " & ";
    out += word;
    out += ":*";
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t len = vostrel_common::utf8::decode(text, i, c);
    // An ill-formed byte reads as itself: neither white space nor a kept character.
    if (len == 0) {
      c = static_cast<unsigned char>(text[i]);
      len = 1;
    }
    i += len;
    if (vostrel_common::utf8::is_white_space(c))
      flush();
    else if (is_kept(c))
      word.push_back(static_cast<char>(c));
  }
  flush();
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace vostrel_db::user
