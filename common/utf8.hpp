#pragma once
// UTF-8 helpers: validation, counting Unicode scalar values, trimming Unicode White_Space.
// Pure functions on byte views; thread-safe.

#include <cstddef>
#include <string_view>

namespace vostrel_common::utf8 {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view text);

// The number of Unicode scalar values of a valid text. An ill-formed sequence counts as one
// per byte that cannot start a scalar, so the count never exceeds the byte length.
std::size_t scalar_count(std::string_view text);

// Decodes one scalar at `pos` (< text.size()); returns its byte length, or 0 when the bytes there
// are ill-formed (Unicode's table of well-formed byte sequences).
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out);

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The view without leading and/or trailing White_Space characters. Ill-formed bytes are not
// White_Space and stop the trimming.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace vostrel_common::utf8
