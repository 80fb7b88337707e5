#pragma once
// Putting fragmented camera and screen frames back together, and cutting a frame into the chunks
// that are relayed. One FrameAssemblies per connection, used only by that connection's task.
//
// A client never sizes our memory: the part count a fragment may announce and the number of frames
// held at once are capped, an assembly that does not complete in time is freed, and a connection
// that keeps breaking the caps is to be hung up.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vostrel_video {

struct FrameLimits {
  std::uint32_t max_part_count = 512;          // ~560 KiB at 1,100-byte fragments: any 720p key frame
  std::size_t max_pending_frames = 8;          // frames being put together at once
  std::chrono::milliseconds max_age{5000};     // an assembly older than this is freed
  std::uint32_t max_strikes = 64;              // refusals in a row before the connection is hung up
};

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
  FrameAssemblies(std::string_view kind, std::string_view log_target, FrameLimits limits = {});

  // One fragment `part_index` of frame `msg_id` announced with `part_count` (2 or more) parts.
  Result accumulate(std::uint64_t msg_id, std::uint32_t part_index, std::uint32_t part_count,
                    std::string_view data, Clock::time_point now = Clock::now());

  std::size_t pending_frames() const { return assemblies_.size(); }
  // Slots reserved by all pending assemblies (what the caps bound).
  std::size_t reserved_slots() const;

 private:
  struct Assembly {
    std::vector<std::optional<std::string>> parts;
    std::size_t filled = 0;
    Clock::time_point started;
  };

  Result refuse();
  void free_expired(Clock::time_point now);

  std::string kind_;
  std::string log_target_;
  FrameLimits limits_;
  std::uint32_t strikes_ = 0;
  std::unordered_map<std::uint64_t, Assembly> assemblies_;
};

struct RxChunk {
  std::string_view data;  // a slice of the payload, not a copy
  std::uint32_t index;
  std::uint32_t count;
};

inline constexpr std::size_t kRxChunkBytes = 1024;

// Consecutive slices of at most 1,024 bytes; an empty payload gives none. Serves both relays.
std::vector<RxChunk> rx_chunk_parts(std::string_view payload);

}  // namespace vostrel_video
