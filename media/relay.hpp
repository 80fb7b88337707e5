#pragma once
// The relay of one media frame to the members of its session on this process, whatever worker
// serves them: the frame cut into chunks that fit each receiver's datagram limit (the envelope's
// own overhead taken into account, the sender's user reference included), each chunk encoded
// once per distinct limit and queued for every receiver with that limit, and charged to the
// sender's byte budget. Runs in the sender's task; it reads the members without a lock and never
// waits. A receiver's chunks go to its worker's inbox together, through the sender's worker when
// the sender has a port (see common/relay_inbox.hpp).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/media_session.hpp"
#include "common/relay_inbox.hpp"
#include "models/proto/messages.hpp"

namespace vostrel_media {

// The datagram size of a path before it is probed, and the most a receiver is assumed to take
// when its driver has not said.
inline constexpr std::size_t kDefaultDatagramLimit = 1200;

struct MediaChunk {
  std::string_view data;  // a slice of the payload, not a copy
  std::uint32_t index;
  std::uint32_t count;
};

// Consecutive slices of at most `chunk_bytes` (at least 1) bytes; an empty payload gives none.
std::vector<MediaChunk> media_chunks(std::string_view payload, std::size_t chunk_bytes);

// What one sender's relay keeps, in its own task: the bytes it may have relayed (a token bucket
// of what one member may send, whatever the size of its session: full at the start, `burst`
// deep, refilled at `bytes_per_second`) and the chunks refused since the last WARN.
struct SenderRelay {
  using Clock = std::chrono::steady_clock;
  explicit SenderRelay(std::uint64_t bytes_per_second = vostrel_common::ByteBudget::kCapacity,
                       std::uint64_t burst = vostrel_common::ByteBudget::kCapacity, Clock::time_point now = Clock::now())
      : rate(static_cast<double>(bytes_per_second)), capacity(static_cast<double>(burst)), tokens(capacity), refilled(now) {}

  // Takes `n` bytes when they are there; never waits.
  bool try_take(std::size_t n, Clock::time_point now = Clock::now()) {
    if (now > refilled) {
      tokens = std::min(capacity, tokens + std::chrono::duration<double>(now - refilled).count() * rate);
      refilled = now;
    }
    if (static_cast<double>(n) > tokens) return false;
    tokens -= static_cast<double>(n);
    return true;
  }

  double rate;
  double capacity;
  double tokens;
  Clock::time_point refilled;
  std::uint64_t dropped_chunks = 0;
  std::uint64_t dropped_bytes = 0;
  Clock::time_point last_warning{};
};

struct RelayTexts {
  std::string_view kind;    // "voice", "video", "screenshare": the log texts
  std::string_view target;  // the log module
  std::string_view session_id;
  std::string_view sender_id;
};

struct RelayOutcome {
  bool encoded = true;             // false: an envelope could not be encoded (nothing more was sent)
  bool refused_by_budget = false;  // some chunk went to nobody: the sender is over its budget
  std::uint32_t chunks = 0;        // chunks of the frame at the first receiver's limit
};

namespace relay_detail {

inline std::size_t limit_of(const vostrel_common::MediaMember& member) {
  const std::size_t limit = member.datagram_limit ? member.datagram_limit->load(std::memory_order_relaxed) : 0;
  return limit == 0 ? kDefaultDatagramLimit : limit;
}

// A WARN with the counts at most once a second per sender.
void note_budget_drop(SenderRelay& relay, std::size_t bytes, const RelayTexts& texts);
void note_peer_drop(bool full, const std::string& peer, const RelayTexts& texts);
void warn_oversized(std::size_t encoded, std::size_t limit, const RelayTexts& texts);

}  // namespace relay_detail

// Relays `frame` to every member but `texts.sender_id`. `make(data, index, count)` gives the
// server envelope of one chunk; it must encode to the same length for the same data whatever the
// index and count, up to their own varints.
template <class Make>
RelayOutcome relay_frame(const vostrel_common::MediaMembers& members, std::string_view frame, Make make,
                         vostrel_models::proto::Buffer& buffer, SenderRelay& relay, const RelayTexts& texts) {
  RelayOutcome outcome;
  if (frame.empty()) return outcome;
  // Each receiver's limit read once (0: the sender): its driver may change it while a large frame
  // is cut, and a receiver read again with a new limit would belong to no group and miss the rest.
  thread_local std::vector<std::size_t> member_limits;
  member_limits.clear();
  // Distinct limits in order of first sight; a call's receivers nearly always share one.
  thread_local std::vector<std::size_t> limits;
  limits.clear();
  // The sender's own worker, where its relays wait for the work queued there (the other senders
  // of a burst) and leave with it.
  vostrel_common::RelayInbox* from = nullptr;
  for (const auto& member : members) {
    const bool sender = member.connection_id == texts.sender_id;
    if (sender && member.port) from = &member.port->inbox();
    const std::size_t limit = sender ? 0 : relay_detail::limit_of(member);
    member_limits.push_back(limit);
    if (limit != 0 && std::find(limits.begin(), limits.end(), limit) == limits.end()) limits.push_back(limit);
  }
  if (limits.empty()) return outcome;
  // The envelope without data and with the widest index and count, plus the data field's tag and
  // length and what the two enclosing lengths may grow by.
  buffer.clear();
  constexpr auto kWidest = std::numeric_limits<std::uint32_t>::max();
  if (!make(std::string_view{}, kWidest, kWidest).encode_length_delimited(buffer)) {
    outcome.encoded = false;
    return outcome;
  }
  const std::size_t overhead = buffer.size() + 1 + 3 + 2 + 2;
  bool first_group = true;
  for (const std::size_t limit : limits) {
    if (limit <= overhead) {
      relay_detail::warn_oversized(overhead + 1, limit, texts);
      continue;
    }
    const auto chunks = media_chunks(frame, limit - overhead);
    if (first_group) outcome.chunks = static_cast<std::uint32_t>(chunks.size());
    first_group = false;
    auto parcel = std::make_shared<vostrel_common::RelayParcel>();
    parcel->reserve(chunks.size());
    for (const auto& chunk : chunks) {
      buffer.clear();
      if (!make(chunk.data, chunk.index, chunk.count).encode_length_delimited(buffer)) {
        outcome.encoded = false;
        return outcome;
      }
      if (buffer.size() > limit) relay_detail::warn_oversized(buffer.size(), limit, texts);
      if (!relay.try_take(buffer.size())) {
        outcome.refused_by_budget = true;
        relay_detail::note_budget_drop(relay, buffer.size(), texts);
        continue;
      }
      parcel->push_back(std::make_shared<const std::vector<std::uint8_t>>(buffer.begin(), buffer.end()));
    }
    if (parcel->empty()) continue;
    // Receivers with a port get the whole parcel through their worker; the others chunk by chunk.
    thread_local std::vector<vostrel_common::RelayPort*> ports;
    ports.clear();
    for (std::size_t m = 0; m < members.size(); ++m) {
      const auto& member = members[m];
      if (member_limits[m] != limit || !member.outbound) continue;
      if (member.port) {
        ports.push_back(member.port.get());
        continue;
      }
      for (const auto& shared : *parcel) {
        auto sent = member.outbound.try_send(shared);
        if (!sent) relay_detail::note_peer_drop(sent.error() == vostrel_common::TrySendError::full, member.connection_id, texts);
      }
    }
    if (!ports.empty()) vostrel_common::hand_over(ports, parcel, from);
  }
  return outcome;
}

}  // namespace vostrel_media
