#pragma once
// Header blocks through nghttp3's QPACK encoder and decoder, with a zero-capacity dynamic
// table on both sides: blocks never depend on the encoder stream, so the encoder and decoder
// streams carry nothing but their type byte.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vostrel_net::webtransport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Qpack {
 public:
  // The encoded field section (prefix and fields) for `stream_id`; empty on failure.
  std::string encode(std::int64_t stream_id, const HeaderList& headers);
  // Decodes a complete field section; an error for a malformed block, one that refers to a
  // dynamic table, or one whose decoded size exceeds `max_size` bytes.
  std::expected<HeaderList, int> decode(std::int64_t stream_id, std::span<const std::uint8_t> block,
                                        std::size_t max_size);
};

// The value of the first header called `name`, or nullptr.
const std::string* find_header(const HeaderList& headers, std::string_view name);

}  // namespace vostrel_net::webtransport
