/*
 * Collects the fragments of each frame by msg_id until all its slots are filled, then returns them
 * joined in index order. accumulate first refuses what breaks the caps, then frees expired frames,
 * finds or starts the assembly, makes room and stores the part. pending_bytes_ mirrors the summed
 * bytes of all assemblies, so removals go through erase. Refusals pass through strike, whose
 * answer tells the caller to hang up.
 */
#include "video/frame_assembly.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"

namespace vostrel_video {

namespace log = vostrel_common::log;

FrameAssemblies::FrameAssemblies(std::string_view kind, std::string_view log_target, FrameLimits limits,
                                 bool warn_on_reset)
    : kind_(kind), log_target_(log_target), limits_(limits), warn_on_reset_(warn_on_reset) {}

std::size_t FrameAssemblies::reserved_slots() const {
  std::size_t n = 0;
  for (const auto& [id, assembly] : assemblies_) n += assembly.parts.size();
  return n;
}

// The window is fixed and starts at its first strike. With the defaults, the 64th strike within 10
// s returns true, while one arriving 10 s or more after the first starts again at 1.
bool FrameAssemblies::strike(Clock::time_point now) {
  if (strikes_ == 0 || now - strikes_since_ >= limits_.strike_window) {
    strikes_ = 0;
    strikes_since_ = now;
  }
  return ++strikes_ >= limits_.max_strikes;
}

FrameAssemblies::Result FrameAssemblies::refuse(Clock::time_point now) {
  return {strike(now) ? Outcome::hang_up : Outcome::dropped, {}};
}

void FrameAssemblies::erase(Map::iterator it) {
  // Must come before the map erase, which destroys the assembly and its byte count.
  pending_bytes_ -= it->second.bytes;
  assemblies_.erase(it);
}

void FrameAssemblies::free_expired(Clock::time_point now) {
  for (auto it = assemblies_.begin(); it != assemblies_.end();) {
    // Taken before a possible erase, which invalidates only the erased iterator.
    auto next = std::next(it);
    // Age runs from the first fragment; later ones do not extend it.
    if (now - it->second.started >= limits_.max_age) {
      log::debug(log_target_, kind_ + " tx assembly expired", {{"msg_id", std::to_string(it->first)}});
      erase(it);
    }
    it = next;
  }
}

// With the defaults, 8 pending frames and `frames` = 1 give 9 > 8, so one is dropped. Growth of an
// existing frame passes 0 frames and only its extra bytes.
void FrameAssemblies::make_room(std::size_t frames, std::size_t bytes, std::uint64_t keep) {
  while (!assemblies_.empty() && (assemblies_.size() + frames > limits_.max_pending_frames ||
                                  pending_bytes_ + bytes > limits_.max_pending_bytes)) {
    // The oldest other frame: its missing parts were most likely lost.
    auto oldest = assemblies_.end();
    for (auto it = assemblies_.begin(); it != assemblies_.end(); ++it) {
      if (it->first == keep) continue;
      // Equal start times fall back to the lower id, so the choice does not depend on the map's
      // order.
      if (oldest == assemblies_.end() || it->second.started < oldest->second.started ||
          (it->second.started == oldest->second.started && it->first < oldest->first)) {
        oldest = it;
      }
    }
    // Only `keep` is left, so nothing more can be freed.
    if (oldest == assemblies_.end()) return;
    log::debug(log_target_, kind_ + " tx assembly overtaken", {{"msg_id", std::to_string(oldest->first)}});
    erase(oldest);
  }
}

FrameAssemblies::Result FrameAssemblies::accumulate(std::uint64_t msg_id, std::uint32_t part_index,
                                                    std::uint32_t part_count, std::string_view data,
                                                    Clock::time_point now) {
  // Also refuses a part_count of 0, as no index is below it.
  if (part_index >= part_count) {
    log::warn(log_target_, kind_ + " tx fragment index out of range",
              {{"msg_id", std::to_string(msg_id)},
               {"part_index", std::to_string(part_index)},
               {"part_count", std::to_string(part_count)}});
    return refuse(now);
  }
  // Checked before the slots are allocated, since the sender picks this number.
  if (part_count > limits_.max_part_count) {
    log::debug(log_target_, kind_ + " tx frame dropped: too many parts",
               {{"msg_id", std::to_string(msg_id)}, {"part_count", std::to_string(part_count)}});
    return refuse(now);
  }
  free_expired(now);
  auto it = assemblies_.find(msg_id);
  if (it != assemblies_.end() && it->second.parts.size() != part_count) {
    if (warn_on_reset_) {
      log::warn(log_target_, kind_ + " tx fragment part_count mismatch; resetting assembly",
                {{"msg_id", std::to_string(msg_id)}});
    }
    // The old parts are lost, but unless the strike hangs up, this fragment starts a new assembly
    // with the new count.
    erase(it);
    it = assemblies_.end();
    if (strike(now)) return {Outcome::hang_up, {}};
  }
  if (it == assemblies_.end()) {
    // Tested before make_room, so an oversized fragment does not push out other frames.
    if (data.size() > limits_.max_frame_bytes) {
      log::debug(log_target_, kind_ + " tx frame dropped: too many bytes",
                 {{"msg_id", std::to_string(msg_id)}, {"bytes", std::to_string(data.size())}});
      return refuse(now);
    }
    make_room(1, data.size(), msg_id);
    it = assemblies_.emplace(msg_id, Assembly{std::vector<std::string>(part_count), 0, 0, now}).first;
  }
  auto& assembly = it->second;
  auto& slot = assembly.parts[part_index];
  // A repeated part replaces the stored one: 3000 bytes held, with a 1000-byte slot replaced by
  // 1200, give 3200.
  const std::size_t bytes = assembly.bytes - slot.size() + data.size();
  if (bytes > limits_.max_frame_bytes) {
    log::debug(log_target_, kind_ + " tx frame dropped: too many bytes",
               {{"msg_id", std::to_string(msg_id)}, {"bytes", std::to_string(bytes)}});
    erase(it);
    return refuse(now);
  }
  // Keeping msg_id leaves `it`, `assembly` and `slot` valid, as erasing other entries does not
  // move this one.
  if (bytes > assembly.bytes) make_room(0, bytes - assembly.bytes, msg_id);
  if (slot.empty()) ++assembly.filled;
  pending_bytes_ = pending_bytes_ - assembly.bytes + bytes;
  assembly.bytes = bytes;
  slot.assign(data);
  if (assembly.filled < assembly.parts.size()) return {Outcome::pending, {}};

  std::string frame;
  frame.reserve(assembly.bytes);
  for (const auto& part : assembly.parts) frame += part;
  erase(it);
  return {Outcome::complete, std::move(frame)};
}

void log_chunking(std::size_t bytes, std::uint32_t chunks) {
  if (chunks <= 1) return;
  log::debug("vostrel_video::video::handlers::tx",
             fmt::format("chunking video rx payload ({} bytes -> {} chunks)", bytes, chunks));
}

}  // namespace vostrel_video
