/*
 * Cuts a frame into numbered chunks and writes the log lines for what a relay could not deliver.
 * Budget drops are counted in the sender's SenderRelay between warnings, while peer drops and
 * oversized envelopes are logged one by one.
 */
#include "media/relay.hpp"

namespace vostrel_media {

std::vector<MediaChunk> media_chunks(std::string_view payload, std::size_t chunk_bytes) {
  std::vector<MediaChunk> chunks;
  if (payload.empty()) return chunks;
  // A size of 0 would divide by zero below.
  chunk_bytes = std::max<std::size_t>(chunk_bytes, 1);
  // Rounds up: 2500 bytes at 1200 give 3699 / 1200 = 3 chunks of 1200, 1200 and 100 bytes, as
  // substr shortens the last one.
  const auto count = static_cast<std::uint32_t>((payload.size() + chunk_bytes - 1) / chunk_bytes);
  chunks.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    chunks.push_back({payload.substr(std::size_t{i} * chunk_bytes, chunk_bytes), i, count});
  }
  return chunks;
}

namespace relay_detail {

void note_budget_drop(SenderRelay& relay, std::size_t bytes, const RelayTexts& texts) {
  ++relay.dropped_chunks;
  relay.dropped_bytes += bytes;
  const auto now = SenderRelay::Clock::now();
  // Returns with the counts kept, so the next warning covers the drops that were passed over in
  // silence.
  if (now - relay.last_warning < std::chrono::seconds(1)) return;
  vostrel_common::log::warn(texts.target, fmt::format("{} fan-out dropped: sender rate limit exceeded", texts.kind),
                            {{"session_id", texts.session_id},
                             {"connection_id", texts.sender_id},
                             {"dropped_chunks", std::to_string(relay.dropped_chunks)},
                             {"dropped_bytes", std::to_string(relay.dropped_bytes)}});
  relay.dropped_chunks = 0;
  relay.dropped_bytes = 0;
  relay.last_warning = now;
}

void note_peer_drop(bool full, const std::string& peer, const RelayTexts& texts) {
  vostrel_common::log::debug(texts.target,
                             full ? fmt::format("{} fan-out dropped: {}queue full", texts.kind,
                                                texts.kind == "screenshare" ? "" : "peer ")
                                  : fmt::format("{} fan-out skipped: peer gone", texts.kind),
                             {{"peer_id", peer}});
}

void warn_oversized(std::size_t encoded, std::size_t limit, const RelayTexts& texts) {
  vostrel_common::log::warn(texts.target, fmt::format("{} rx envelope exceeds datagram cap", texts.kind),
                            {{"encoded_len", std::to_string(encoded)}, {"cap", std::to_string(limit)}});
}

}  // namespace relay_detail

}  // namespace vostrel_media
