#pragma once
// Putting fragmented camera and screen frames back together, and cutting a frame into the chunks
// that are relayed. One FrameAssemblies per connection, used only by that connection's task.
//
// A client never sizes our memory: a frame's bytes, the part count a fragment may announce, the
// frames held at once and their bytes together are capped. Datagrams are never resent, so an
// incomplete frame is normal: it is dropped, the oldest first, when a newer frame needs its room
// or when it is older than its window, and costs the sender nothing. Strikes count only what no
// honest sender does (a part index at or above its count, a count that changes within a frame, a
// frame above the byte cap, a flood above the sender's byte budget); a connection that gathers
// too many within the strike window is to be hung up.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error_chain.hpp"
#include "media/connection_registry.hpp"
#include "media/relay.hpp"

namespace vostrel_video {

struct FrameLimits {
  std::size_t max_frame_bytes = 8u << 20;         // a 4K screen key frame
  std::uint32_t max_part_count = 8192;             // the byte cap in fragments of 1 KiB
  std::size_t max_pending_frames = 8;              // frames being put together at once
  std::size_t max_pending_bytes = 16u << 20;       // their bytes together
  std::chrono::milliseconds max_age{5000};         // an assembly older than this is dropped
  std::uint32_t max_strikes = 64;                  // strikes within the window before a hang-up
  std::chrono::milliseconds strike_window{10000};  // strikes older than this are forgiven
};

// The outbound messages a video or screenshare receiver's queue holds: the chunks of a frame at the
// byte cap beside the usual backlog, so that a whole key frame waits there while the receiver's
// congestion window lets it out (a receiver that falls further behind misses chunks).
inline constexpr std::size_t kFrameQueueCapacity =
    FrameLimits{}.max_frame_bytes / 1024 + vostrel_media::kOutboundQueueCapacity;

class FrameAssemblies {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Outcome {
    pending,   // stored; the frame is not complete yet
    complete,  // `frame` holds the whole frame
    dropped,   // the fragment was refused and not stored
    hang_up,   // refused, and the connection broke the caps too often
  };
  struct Result {
    Outcome outcome;
    std::string frame;
  };

  // `kind` ("video" or "screenshare") goes into the log texts; `log_target` is the writer's module.
  // `warn_on_reset`: a part count that changes within a frame is also a WARN line.
  FrameAssemblies(std::string_view kind, std::string_view log_target, FrameLimits limits = {},
                  bool warn_on_reset = true);

  // One fragment `part_index` of frame `msg_id` announced with `part_count` (2 or more) parts.
  Result accumulate(std::uint64_t msg_id, std::uint32_t part_index, std::uint32_t part_count,
                    std::string_view data, Clock::time_point now = Clock::now());

  // A strike from outside (a flood above the byte budget); true when the connection is to be hung up.
  bool strike(Clock::time_point now = Clock::now());

  std::size_t pending_frames() const { return assemblies_.size(); }
  std::size_t pending_bytes() const { return pending_bytes_; }
  // Slots reserved by all pending assemblies (what the caps bound).
  std::size_t reserved_slots() const;

 private:
  struct Assembly {
    std::vector<std::string> parts;  // empty: not arrived (empty fragments are never stored)
    std::size_t filled = 0;
    std::size_t bytes = 0;
    Clock::time_point started;
  };
  using Map = std::unordered_map<std::uint64_t, Assembly>;

  Result refuse(Clock::time_point now);
  void erase(Map::iterator it);
  void free_expired(Clock::time_point now);
  // Drops the oldest assemblies but `keep` until `frames` more frames and `bytes` more bytes fit.
  void make_room(std::size_t frames, std::size_t bytes, std::uint64_t keep);

  std::string kind_;
  std::string log_target_;
  FrameLimits limits_;
  bool warn_on_reset_;
  std::uint32_t strikes_ = 0;
  Clock::time_point strikes_since_{};
  std::size_t pending_bytes_ = 0;
  Map assemblies_;
};

// DEBUG "chunking video rx payload (...)" when a frame of `bytes` went out in more than one chunk;
// both relays write it.
void log_chunking(std::size_t bytes, std::uint32_t chunks);

// What a sent packet leads to: nothing more, or the sender hung up for its strikes.
enum class TxOutcome { handled, hang_up };

// Adds the packet (a camera or screen frame, or one part of it) to the connection's frames and, once
// its frame is whole, relays it from `sender_id` to `members` as `Rx` envelopes of `Envelope`. An
// error when an envelope cannot be encoded (`encode_failure`).
template <class Envelope, class Rx, class State, class Packet>
vostrel_common::Result<TxOutcome> relay_packet(State& state, const Packet& packet, const std::string& sender_id,
                                               const vostrel_common::MediaMembers& members,
                                               const vostrel_media::RelayTexts& texts, std::string_view encode_failure) {
  std::string assembled;
  std::string_view frame = packet.data;
  if (packet.part_count > 1) {
    auto result = state.assemblies.accumulate(packet.msg_id, packet.part_index, packet.part_count, packet.data);
    if (result.outcome == FrameAssemblies::Outcome::hang_up) return TxOutcome::hang_up;
    if (result.outcome != FrameAssemblies::Outcome::complete) return TxOutcome::handled;
    assembled = std::move(result.frame);
    frame = assembled;
  }
  const std::uint64_t sequence = state.message_counter;
  auto relayed = vostrel_media::relay_frame(
      members, frame,
      [&](std::string_view chunk, std::uint32_t index, std::uint32_t count) {
        Envelope envelope;
        envelope.payload = Rx{sender_id, sequence, state.user_ref, std::string(chunk), packet.key_frame, index, count};
        return envelope;
      },
      state.send_buffer, state.relay, texts);
  if (!relayed.encoded) return vostrel_common::fail(std::string(encode_failure));
  log_chunking(frame.size(), relayed.chunks);
  // A frame over the sender's budget is a flood no camera or screen makes.
  if (relayed.refused_by_budget && state.assemblies.strike()) return TxOutcome::hang_up;
  return TxOutcome::handled;
}

}  // namespace vostrel_video
