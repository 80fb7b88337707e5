#include "video/frame_assembly.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace vostrel_video {

namespace log = vostrel_common::log;

FrameAssemblies::FrameAssemblies(std::string_view kind, std::string_view log_target, FrameLimits limits)
    : kind_(kind), log_target_(log_target), limits_(limits) {}

std::size_t FrameAssemblies::reserved_slots() const {
  std::size_t n = 0;
  for (const auto& [id, assembly] : assemblies_) n += assembly.parts.size();
  return n;
}

FrameAssemblies::Result FrameAssemblies::refuse() {
  if (++strikes_ >= limits_.max_strikes) return {Outcome::hang_up, {}};
  return {Outcome::dropped, {}};
}

void FrameAssemblies::free_expired(Clock::time_point now) {
  std::erase_if(assemblies_, [&](const auto& entry) {
    if (now - entry.second.started < limits_.max_age) return false;
    log::debug(log_target_, kind_ + " tx assembly expired", {{"msg_id", std::to_string(entry.first)}});
    return true;
  });
}

FrameAssemblies::Result FrameAssemblies::accumulate(std::uint64_t msg_id, std::uint32_t part_index,
                                                    std::uint32_t part_count, std::string_view data,
                                                    Clock::time_point now) {
  if (part_index >= part_count) {
    log::warn(log_target_, kind_ + " tx fragment index out of range",
              {{"msg_id", std::to_string(msg_id)},
               {"part_index", std::to_string(part_index)},
               {"part_count", std::to_string(part_count)}});
    return {Outcome::dropped, {}};
  }
  if (part_count > limits_.max_part_count) {
    log::debug(log_target_, kind_ + " tx frame dropped: too many parts",
               {{"msg_id", std::to_string(msg_id)}, {"part_count", std::to_string(part_count)}});
    return refuse();
  }
  free_expired(now);
  auto it = assemblies_.find(msg_id);
  if (it == assemblies_.end()) {
    if (assemblies_.size() >= limits_.max_pending_frames) {
      log::debug(log_target_, kind_ + " tx frame dropped: too many frames pending",
                 {{"msg_id", std::to_string(msg_id)}});
      return refuse();
    }
    it = assemblies_.emplace(msg_id, Assembly{std::vector<std::optional<std::string>>(part_count), 0, now}).first;
  } else if (it->second.parts.size() != part_count) {
    log::warn(log_target_, kind_ + " tx fragment part_count mismatch; resetting assembly",
              {{"msg_id", std::to_string(msg_id)}});
    it->second = Assembly{std::vector<std::optional<std::string>>(part_count), 0, now};
  }
  auto& assembly = it->second;
  auto& slot = assembly.parts[part_index];
  if (!slot) ++assembly.filled;
  slot.emplace(data);
  if (assembly.filled < assembly.parts.size()) return {Outcome::pending, {}};

  std::size_t total = 0;
  for (const auto& part : assembly.parts) total += part->size();
  std::string frame;
  frame.reserve(total);
  for (const auto& part : assembly.parts) frame += *part;
  assemblies_.erase(it);
  strikes_ = 0;
  return {Outcome::complete, std::move(frame)};
}

std::vector<RxChunk> rx_chunk_parts(std::string_view payload) {
  std::vector<RxChunk> chunks;
  if (payload.empty()) return chunks;
  const auto count = static_cast<std::uint32_t>((payload.size() + kRxChunkBytes - 1) / kRxChunkBytes);
  chunks.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    chunks.push_back({payload.substr(std::size_t{i} * kRxChunkBytes, kRxChunkBytes), i, count});
  }
  if (count > 1) {
    log::debug("vostrel_video::video::handlers::tx",
               fmt::format("chunking video rx payload ({} bytes -> {} chunks)", payload.size(), count));
  }
  return chunks;
}

}  // namespace vostrel_video
