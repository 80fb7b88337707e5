/*
 * Decodes percent escapes in one pass over the text, strictly or leniently. Both decoders read two
 * hex digits after a "%" and differ in what they do when these are missing or wrong. Decoded bytes
 * are not scanned again, so "%2541" gives "%41".
 */
#include "common/percent.hpp"
#include "common/text.hpp"

namespace vostrel_common {

std::string_view message(PercentDecodeError error) {
  switch (error) {
    case PercentDecodeError::InvalidEscape:
      return "invalid percent-encoding";
  }
  return "invalid percent-encoding";
}

std::expected<std::string, PercentDecodeError> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails here before anything past its end is
      // read.
      if (i + 2 >= text.size()) {
        return std::unexpected(PercentDecodeError::InvalidEscape);
      }
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(PercentDecodeError::InvalidEscape);
      // The first digit is the high half: "%2F" gives 2 << 4 | 15 = 47, a "/".
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    // Only the "%" itself is copied after a bad escape, and the scan goes on at the next
    // character: "%%41" gives "%A".
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace vostrel_common
