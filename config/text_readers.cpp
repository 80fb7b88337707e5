// Readers of our own for RON and JSON5 (no Debian C++ library reads them), written to the formats'
// published grammars. Both produce the loader's value tree.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/text.hpp"
#include "config/loader.hpp"
#include "config/text_readers.hpp"

namespace vostrel_config::detail {

namespace {

using vostrel_common::ErrorChain;
using vostrel_common::Result;

constexpr int kMaxDepth = 128;

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

// Cursor over the text with positions for error messages and the comment rules both formats share.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : s_(text) {}

  bool at_end() const { return i_ >= s_.size(); }
  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  char take() { return s_[i_++]; }
  bool starts_with(std::string_view w) const { return s_.substr(i_).starts_with(w); }
  void advance(size_t n) { i_ += n; }
  size_t pos() const { return i_; }
  std::string_view slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

  std::unexpected<ErrorChain> error(std::string_view what) const {
    size_t line = 1, col = 1;
    for (size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return vostrel_common::fail(fmt::format("{} at line {} column {}", what, line, col));
  }

  // Skips white space and comments; `nested_blocks` lets block comments nest (RON).
  Result<void> skip_space(bool nested_blocks) {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++i_;
      } else if (starts_with("\xC2\xA0") || starts_with("\xE2\x80\xA8") || starts_with("\xE2\x80\xA9") ||
                 starts_with("\xEF\xBB\xBF")) {
        i_ += static_cast<unsigned char>(c) == 0xC2 ? 2 : 3;
      } else if (starts_with("//")) {
        while (!at_end() && peek() != '\n') ++i_;
      } else if (starts_with("/*")) {
        i_ += 2;
        int depth = 1;
        while (depth > 0) {
          if (at_end()) return error("unterminated block comment");
          if (starts_with("*/")) {
            --depth;
            i_ += 2;
          } else if (nested_blocks && starts_with("/*")) {
            ++depth;
            i_ += 2;
          } else {
            ++i_;
          }
        }
      } else {
        break;
      }
    }
    return {};
  }

  std::string_view identifier() {
    size_t start = i_;
    if (!at_end() && is_ident_start(peek())) {
      ++i_;
      while (!at_end() && is_ident_char(peek())) ++i_;
    }
    return s_.substr(start, i_ - start);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Integer or float text (sign already consumed into `negative`); digits may carry '_' in RON.
Result<Value> number_value(Cursor& c, bool negative, bool allow_underscore) {
  if (c.peek() == '0' && (c.peek(1) == 'x' || c.peek(1) == 'X' || c.peek(1) == 'b' || c.peek(1) == 'o')) {
    char kind = c.peek(1);
    int base = (kind == 'x' || kind == 'X') ? 16 : kind == 'b' ? 2 : 8;
    c.advance(2);
    std::string digits;
    while (!c.at_end() && (is_hex(c.peek()) || (allow_underscore && c.peek() == '_'))) {
      char d = c.take();
      if (d != '_') digits += d;
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      return c.error("invalid number");
    }
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      auto s = static_cast<std::int64_t>(v);
      return Value{negative ? -s : s};
    }
    double d = static_cast<double>(v);
    return Value{negative ? -d : d};
  }
  std::string text;
  bool is_float = false;
  auto digits = [&] {
    while (!c.at_end() && ((c.peek() >= '0' && c.peek() <= '9') || (allow_underscore && c.peek() == '_'))) {
      char d = c.take();
      if (d != '_') text += d;
    }
  };
  digits();
  if (c.peek() == '.' && !(c.peek(1) == '.')) {
    is_float = true;
    text += c.take();
    digits();
  }
  if (c.peek() == 'e' || c.peek() == 'E') {
    is_float = true;
    text += c.take();
    if (c.peek() == '+' || c.peek() == '-') text += c.take();
    size_t before = text.size();
    digits();
    if (text.size() == before) return c.error("invalid number exponent");
  }
  if (text.empty() || text == ".") return c.error("invalid number");
  if (text.front() == '.') text.insert(text.begin(), '0');
  if (text.back() == '.') text += '0';
  if (!is_float) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && p == text.data() + text.size()) return Value{negative ? -v : v};
  }
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (p != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return c.error("invalid number");
  }
  return Value{negative ? -d : d};
}

// Reads the hexadecimal digits of a \u escape in the JSON form (four digits, surrogate pairs joined).
Result<void> json_unicode_escape(Cursor& c, std::string& out) {
  auto four = [&]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (!is_hex(c.peek())) return c.error("invalid unicode escape");
      v = v * 16 + static_cast<std::uint32_t>(vostrel_common::hex_digit_value(c.take()));
    }
    return v;
  };
  auto hi = four();
  if (!hi) return std::unexpected(hi.error());
  std::uint32_t cp = *hi;
  if (cp >= 0xD800 && cp <= 0xDBFF && c.peek() == '\\' && c.peek(1) == 'u') {
    c.advance(2);
    auto lo = four();
    if (!lo) return std::unexpected(lo.error());
    if (*lo >= 0xDC00 && *lo <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
    } else {
      append_utf8(out, 0xFFFD);
      cp = *lo;
    }
  }
  append_utf8(out, cp);
  return {};
}

class Json5Reader {
 public:
  explicit Json5Reader(std::string_view text) : c_(text) {}

  Result<Value> document() {
    if (auto r = c_.skip_space(false); !r) return std::unexpected(r.error());
    auto v = value(0);
    if (!v) return v;
    if (auto r = c_.skip_space(false); !r) return std::unexpected(r.error());
    if (!c_.at_end()) return c_.error("trailing characters after the value");
    return v;
  }

 private:
  Result<Value> value(int depth) {
    if (depth > kMaxDepth) return c_.error("nesting too deep");
    char ch = c_.peek();
    if (ch == '{') return object(depth);
    if (ch == '[') return array(depth);
    if (ch == '"' || ch == '\'') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return Value{std::move(*s)};
    }
    bool negative = false;
    if (ch == '+' || ch == '-') {
      negative = ch == '-';
      c_.advance(1);
      ch = c_.peek();
    }
    if (c_.starts_with("Infinity")) {
      c_.advance(8);
      return Value{negative ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity()};
    }
    if (c_.starts_with("NaN")) {
      c_.advance(3);
      return Value{std::numeric_limits<double>::quiet_NaN()};
    }
    if ((ch >= '0' && ch <= '9') || ch == '.') {
      if (ch == '0' && c_.peek(1) >= '0' && c_.peek(1) <= '9') return c_.error("leading zero in number");
      if (ch == '0' && (c_.peek(1) == 'b' || c_.peek(1) == 'o')) return c_.error("invalid number");
      return number_value(c_, negative, false);
    }
    if (negative || ch == '+') return c_.error("invalid number");
    std::string_view word = c_.identifier();
    if (word == "null") return Value{};
    if (word == "true") return Value{true};
    if (word == "false") return Value{false};
    return c_.error("unexpected character");
  }

  Result<std::string> string() {
    char quote = c_.take();
    std::string out;
    while (true) {
      if (c_.at_end()) return c_.error("unterminated string");
      char ch = c_.take();
      if (ch == quote) return out;
      if (ch == '\n' || ch == '\r') return c_.error("line break in string");
      if (ch != '\\') {
        out += ch;
        continue;
      }
      if (c_.at_end()) return c_.error("unterminated string");
      char e = c_.take();
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case '0':
          if (c_.peek() >= '0' && c_.peek() <= '9') return c_.error("invalid escape");
          out += '\0';
          break;
        case 'x': {
          if (!is_hex(c_.peek()) || !is_hex(c_.peek(1))) return c_.error("invalid hex escape");
          int v = vostrel_common::hex_digit_value(c_.take()) * 16;
          v += vostrel_common::hex_digit_value(c_.take());
          append_utf8(out, static_cast<std::uint32_t>(v));
          break;
        }
        case 'u':
          if (auto r = json_unicode_escape(c_, out); !r) return std::unexpected(r.error());
          break;
        case '\n':
          break;  // line continuation
        case '\r':
          if (c_.peek() == '\n') c_.advance(1);
          break;
        default:
          if (e >= '1' && e <= '9') return c_.error("invalid escape");
          if (static_cast<unsigned char>(e) == 0xE2 &&
              (c_.starts_with("\x80\xA8") || c_.starts_with("\x80\xA9"))) {
            c_.advance(2);  // U+2028 / U+2029 continue the line as well
            break;
          }
          out += e;
      }
    }
  }

  Result<std::string> key() {
    char ch = c_.peek();
    if (ch == '"' || ch == '\'') return string();
    std::string out;
    // Identifier names, with \uXXXX escapes allowed as in ECMAScript.
    while (!c_.at_end()) {
      char k = c_.peek();
      if (k == '\\' && c_.peek(1) == 'u') {
        c_.advance(2);
        if (auto r = json_unicode_escape(c_, out); !r) return std::unexpected(r.error());
      } else if (out.empty() ? is_ident_start(k) : is_ident_char(k)) {
        out += c_.take();
      } else {
        break;
      }
    }
    if (out.empty()) return c_.error("expected a property name");
    return out;
  }

  Result<Value> object(int depth) {
    c_.advance(1);
    Table t;
    while (true) {
      if (auto r = c_.skip_space(false); !r) return std::unexpected(r.error());
      if (c_.peek() == '}') {
        c_.advance(1);
        return Value{std::move(t)};
      }
      auto k = key();
      if (!k) return std::unexpected(k.error());
      if (auto r = c_.skip_space(false); !r) return std::unexpected(r.error());
      if (c_.peek() != ':') return c_.error("expected ':'");
      c_.advance(1);
      if (auto r = c_.skip_space(false); !r) return std::unexpected(r.error());
      auto v = value(depth + 1);
      if (!v) return v;
      t.insert_or_assign(std::move(*k), std::move(*v));
      if (auto r = c_.skip_space(false); !r) return std::unexpected(r.error());
      if (c_.peek() == ',') {
        c_.advance(1);
      } else if (c_.peek() != '}') {
        return c_.error("expected ',' or '}'");
      }
    }
  }

  Result<Value> array(int depth) {
    c_.advance(1);
    List l;
    while (true) {
      if (auto r = c_.skip_space(false); !r) return std::unexpected(r.error());
      if (c_.peek() == ']') {
        c_.advance(1);
        return Value{std::move(l)};
      }
      auto v = value(depth + 1);
      if (!v) return v;
      l.push_back(std::move(*v));
      if (auto r = c_.skip_space(false); !r) return std::unexpected(r.error());
      if (c_.peek() == ',') {
        c_.advance(1);
      } else if (c_.peek() != ']') {
        return c_.error("expected ',' or ']'");
      }
    }
  }

  Cursor c_;
};

class RonReader {
 public:
  explicit RonReader(std::string_view text) : c_(text) {}

  Result<Value> document() {
    if (auto r = space(); !r) return std::unexpected(r.error());
    // Extension attributes such as #![enable(implicit_some)] change nothing for an untyped tree.
    while (c_.starts_with("#![")) {
      while (!c_.at_end() && c_.peek() != ']') c_.advance(1);
      if (c_.at_end()) return c_.error("unterminated attribute");
      c_.advance(1);
      if (auto r = space(); !r) return std::unexpected(r.error());
    }
    auto v = value(0);
    if (!v) return v;
    if (auto r = space(); !r) return std::unexpected(r.error());
    if (!c_.at_end()) return c_.error("trailing characters after the value");
    return v;
  }

 private:
  Result<void> space() { return c_.skip_space(true); }

  Result<Value> value(int depth) {
    if (depth > kMaxDepth) return c_.error("nesting too deep");
    char ch = c_.peek();
    if (ch == '(') return parens(depth);
    if (ch == '[') return list(depth);
    if (ch == '{') return map(depth);
    if (ch == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return Value{std::move(*s)};
    }
    if ((ch == 'r' || ch == 'b') &&
        (c_.peek(1) == '"' || c_.peek(1) == '#' ||
         (ch == 'b' && c_.peek(1) == 'r' && (c_.peek(2) == '"' || c_.peek(2) == '#')))) {
      if (ch == 'b') c_.advance(1);
      if (c_.peek() == '"') {
        auto s = string();
        if (!s) return std::unexpected(s.error());
        return Value{std::move(*s)};
      }
      return raw_string();
    }
    if (ch == '\'') return character();
    if (ch == '+' || ch == '-' || (ch >= '0' && ch <= '9') || ch == '.') {
      bool negative = false;
      if (ch == '+' || ch == '-') {
        negative = ch == '-';
        c_.advance(1);
      }
      if (c_.starts_with("inf")) {
        c_.advance(3);
        return Value{negative ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity()};
      }
      if (c_.starts_with("NaN")) {
        c_.advance(3);
        return Value{std::numeric_limits<double>::quiet_NaN()};
      }
      return number_value(c_, negative, true);
    }
    if (c_.starts_with("r#") && is_ident_start(c_.peek(2))) c_.advance(2);  // raw identifier
    std::string_view word = c_.identifier();
    if (word.empty()) return c_.error("unexpected character");
    if (word == "true") return Value{true};
    if (word == "false") return Value{false};
    if (word == "inf") return Value{std::numeric_limits<double>::infinity()};
    if (word == "NaN") return Value{std::numeric_limits<double>::quiet_NaN()};
    if (word == "None") return Value{};
    if (auto r = space(); !r) return std::unexpected(r.error());
    if (word == "Some") {
      if (c_.peek() != '(') return c_.error("expected '(' after Some");
      c_.advance(1);
      if (auto r = space(); !r) return std::unexpected(r.error());
      auto v = value(depth + 1);
      if (!v) return v;
      if (auto r = space(); !r) return std::unexpected(r.error());
      if (c_.peek() == ',') {
        c_.advance(1);
        if (auto r = space(); !r) return std::unexpected(r.error());
      }
      if (c_.peek() != ')') return c_.error("expected ')'");
      c_.advance(1);
      return v;
    }
    // A named struct or tuple reads as its body; a bare enum variant as its name.
    if (c_.peek() == '(') return parens(depth);
    return Value{std::string(word)};
  }

  Result<std::string> string() {
    c_.advance(1);
    std::string out;
    while (true) {
      if (c_.at_end()) return c_.error("unterminated string");
      char ch = c_.take();
      if (ch == '"') return out;
      if (ch != '\\') {
        out += ch;
        continue;
      }
      if (auto r = escape(out); !r) return std::unexpected(r.error());
    }
  }

  Result<void> escape(std::string& out) {
    if (c_.at_end()) return c_.error("unterminated escape");
    char e = c_.take();
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\'':
        out += '\'';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        if (!is_hex(c_.peek()) || !is_hex(c_.peek(1))) return c_.error("invalid hex escape");
        int v = vostrel_common::hex_digit_value(c_.take()) * 16;
        v += vostrel_common::hex_digit_value(c_.take());
        append_utf8(out, static_cast<std::uint32_t>(v));
        break;
      }
      case 'u':
        if (c_.peek() == '{') {
          c_.advance(1);
          std::uint32_t v = 0;
          int n = 0;
          while (is_hex(c_.peek()) && n < 6) {
            v = v * 16 + static_cast<std::uint32_t>(vostrel_common::hex_digit_value(c_.take()));
            ++n;
          }
          if (n == 0 || c_.peek() != '}') return c_.error("invalid unicode escape");
          c_.advance(1);
          append_utf8(out, v);
        } else {
          return json_unicode_escape(c_, out);
        }
        break;
      case '\n':  // line continuation: the break and the leading blanks of the next line vanish
        while (c_.peek() == ' ' || c_.peek() == '\t' || c_.peek() == '\n' || c_.peek() == '\r') c_.advance(1);
        break;
      default:
        return c_.error("invalid escape");
    }
    return {};
  }

  Result<Value> raw_string() {
    c_.advance(1);  // 'r'
    size_t hashes = 0;
    while (c_.peek() == '#') {
      ++hashes;
      c_.advance(1);
    }
    if (c_.peek() != '"') return c_.error("expected '\"' in raw string");
    c_.advance(1);
    std::string closing = "\"" + std::string(hashes, '#');
    size_t start = c_.pos();
    while (!c_.at_end() && !c_.starts_with(closing)) c_.advance(1);
    if (c_.at_end()) return c_.error("unterminated raw string");
    std::string out(c_.slice(start, c_.pos()));
    c_.advance(closing.size());
    return Value{std::move(out)};
  }

  Result<Value> character() {
    c_.advance(1);
    std::string out;
    if (c_.peek() == '\\') {
      c_.advance(1);
      if (auto r = escape(out); !r) return std::unexpected(r.error());
    } else {
      while (!c_.at_end() && c_.peek() != '\'') out += c_.take();
    }
    if (c_.peek() != '\'') return c_.error("unterminated character");
    c_.advance(1);
    return Value{std::move(out)};
  }

  // "(" starts a struct (named fields), a tuple, or the unit "()".
  Result<Value> parens(int depth) {
    c_.advance(1);
    if (auto r = space(); !r) return std::unexpected(r.error());
    if (c_.peek() == ')') {
      c_.advance(1);
      return Value{Table{}};
    }
    if (looks_like_field()) {
      Table t;
      while (true) {
        if (auto r = space(); !r) return std::unexpected(r.error());
        if (c_.peek() == ')') {
          c_.advance(1);
          return Value{std::move(t)};
        }
        if (c_.starts_with("r#")) c_.advance(2);
        std::string name(c_.identifier());
        if (name.empty()) return c_.error("expected a field name");
        if (auto r = space(); !r) return std::unexpected(r.error());
        if (c_.peek() != ':') return c_.error("expected ':'");
        c_.advance(1);
        if (auto r = space(); !r) return std::unexpected(r.error());
        auto v = value(depth + 1);
        if (!v) return v;
        if (t.contains(name)) return c_.error(fmt::format("duplicate field `{}`", name));
        t.emplace(std::move(name), std::move(*v));
        if (auto r = separator(')'); !r) return std::unexpected(r.error());
      }
    }
    List l;
    while (true) {
      if (auto r = space(); !r) return std::unexpected(r.error());
      if (c_.peek() == ')') {
        c_.advance(1);
        return Value{std::move(l)};
      }
      auto v = value(depth + 1);
      if (!v) return v;
      l.push_back(std::move(*v));
      if (auto r = separator(')'); !r) return std::unexpected(r.error());
    }
  }

  bool looks_like_field() {
    Cursor probe = c_;
    if (probe.starts_with("r#")) probe.advance(2);
    if (probe.identifier().empty()) return false;
    if (!probe.skip_space(true)) return false;
    return probe.peek() == ':';
  }

  Result<void> separator(char close) {
    if (auto r = space(); !r) return r;
    if (c_.peek() == ',') {
      c_.advance(1);
      return {};
    }
    if (c_.peek() != close) return c_.error(fmt::format("expected ',' or '{}'", close));
    return {};
  }

  Result<Value> list(int depth) {
    c_.advance(1);
    List l;
    while (true) {
      if (auto r = space(); !r) return std::unexpected(r.error());
      if (c_.peek() == ']') {
        c_.advance(1);
        return Value{std::move(l)};
      }
      auto v = value(depth + 1);
      if (!v) return v;
      l.push_back(std::move(*v));
      if (auto r = separator(']'); !r) return std::unexpected(r.error());
    }
  }

  Result<Value> map(int depth) {
    c_.advance(1);
    Table t;
    while (true) {
      if (auto r = space(); !r) return std::unexpected(r.error());
      if (c_.peek() == '}') {
        c_.advance(1);
        return Value{std::move(t)};
      }
      auto k = value(depth + 1);
      if (!k) return k;
      auto key = key_text(*k);
      if (!key) return c_.error("map key must be a simple value");
      if (auto r = space(); !r) return std::unexpected(r.error());
      if (c_.peek() != ':') return c_.error("expected ':'");
      c_.advance(1);
      if (auto r = space(); !r) return std::unexpected(r.error());
      auto v = value(depth + 1);
      if (!v) return v;
      t.insert_or_assign(std::move(*key), std::move(*v));
      if (auto r = separator('}'); !r) return std::unexpected(r.error());
    }
  }

  static std::optional<std::string> key_text(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v.v)) return *s;
    if (auto* b = std::get_if<bool>(&v.v)) return *b ? "true" : "false";
    if (auto* i = std::get_if<std::int64_t>(&v.v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v.v)) return fmt::format("{}", *d);
    return std::nullopt;
  }

  Cursor c_;
};

Result<Table> top_table(Result<Value> v) {
  if (!v) return std::unexpected(v.error());
  if (auto* t = std::get_if<Table>(&v->v)) return std::move(*t);
  return vostrel_common::fail("the top level must be a table");
}

}  // namespace

Result<Table> parse_json5(std::string_view text) { return top_table(Json5Reader(text).document()); }

Result<Table> parse_ron(std::string_view text) { return top_table(RonReader(text).document()); }

}  // namespace vostrel_config::detail
