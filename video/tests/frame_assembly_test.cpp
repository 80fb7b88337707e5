// Fragment reassembly (order, duplicates, resets, range) with the caps that keep a client from
// sizing our memory, and the cutting of frames into relayed chunks.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "common/log.hpp"
#include "video/frame_assembly.hpp"

using namespace vostrel_video;
using Outcome = FrameAssemblies::Outcome;

namespace {

std::string bytes(std::size_t n, char fill) { return std::string(n, fill); }

struct DebugLog {
  spdlog::level::level_enum level = spdlog::get_level();
  DebugLog() { spdlog::set_level(spdlog::level::debug); }
  ~DebugLog() { spdlog::set_level(level); }
};

bool logged(const vostrel_common::log::Capture& capture, std::string_view text) {
  for (const auto& line : capture.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(FrameAssembly, OutOfOrderFragmentsMakeOneFrameInIndexOrder) {
  FrameAssemblies assemblies("video", "test");
  const std::string a = bytes(1000, 'a'), b = bytes(1000, 'b'), c = bytes(500, 'c');
  EXPECT_EQ(assemblies.accumulate(7, 2, 3, c).outcome, Outcome::pending);
  EXPECT_EQ(assemblies.accumulate(7, 0, 3, a).outcome, Outcome::pending);
  EXPECT_EQ(assemblies.accumulate(7, 0, 3, a).outcome, Outcome::pending);  // a repeat replaces
  auto done = assemblies.accumulate(7, 1, 3, b);
  ASSERT_EQ(done.outcome, Outcome::complete);
  EXPECT_EQ(done.frame, a + b + c);
  EXPECT_EQ(assemblies.pending_frames(), 0u);
  // The same fragment again starts a new frame rather than relaying the old one twice.
  EXPECT_EQ(assemblies.accumulate(7, 1, 3, b).outcome, Outcome::pending);
}

TEST(FrameAssembly, RangeAndPartCountChanges) {
  DebugLog debug;
  vostrel_common::log::Capture capture;
  FrameAssemblies assemblies("video", "test");
  EXPECT_EQ(assemblies.accumulate(1, 3, 3, "x").outcome, Outcome::dropped);
  EXPECT_TRUE(logged(capture, "video tx fragment index out of range"));
  EXPECT_EQ(assemblies.pending_frames(), 0u);

  EXPECT_EQ(assemblies.accumulate(1, 0, 3, "p").outcome, Outcome::pending);
  EXPECT_EQ(assemblies.accumulate(1, 1, 3, "q").outcome, Outcome::pending);
  // A new part count restarts the frame with only the new fragment held.
  EXPECT_EQ(assemblies.accumulate(1, 1, 2, "B").outcome, Outcome::pending);
  EXPECT_TRUE(logged(capture, "video tx fragment part_count mismatch; resetting assembly"));
  auto done = assemblies.accumulate(1, 0, 2, "A");
  ASSERT_EQ(done.outcome, Outcome::complete);
  EXPECT_EQ(done.frame, "AB");
  EXPECT_EQ(assemblies.pending_bytes(), 0u);

  // Screenshare restarts the same way without a line.
  vostrel_common::log::Capture quiet;
  FrameAssemblies screen("screenshare", "test", {}, false);
  EXPECT_EQ(screen.accumulate(1, 0, 3, "p").outcome, Outcome::pending);
  EXPECT_EQ(screen.accumulate(1, 0, 2, "A").outcome, Outcome::pending);
  EXPECT_EQ(screen.accumulate(1, 1, 2, "B").frame, "AB");
  EXPECT_TRUE(quiet.matching("part_count mismatch").empty());
}

TEST(FrameAssembly, HugePartCountIsRefusedWithoutReservingMemory) {
  DebugLog debug;
  vostrel_common::log::Capture capture;
  FrameLimits limits;
  limits.max_strikes = 3;
  FrameAssemblies assemblies("screenshare", "test", limits);
  EXPECT_EQ(assemblies.accumulate(9, 0, 4'294'967'295u, "x").outcome, Outcome::dropped);
  EXPECT_EQ(assemblies.reserved_slots(), 0u);
  EXPECT_TRUE(logged(capture, "screenshare tx frame dropped: too many parts"));
  EXPECT_EQ(assemblies.accumulate(9, 1, 4'294'967'295u, "x").outcome, Outcome::dropped);
  // A connection that keeps breaking the cap is to be hung up.
  EXPECT_EQ(assemblies.accumulate(9, 2, 4'294'967'295u, "x").outcome, Outcome::hang_up);
  EXPECT_EQ(assemblies.reserved_slots(), 0u);
}

// Loss never costs a strike: frames whose parts were lost make room for newer ones, the oldest
// first, however many there are and however long it goes on.
TEST(FrameAssembly, LostPartsAreOvertakenWithoutStrikes) {
  FrameLimits limits;
  limits.max_pending_frames = 2;
  limits.max_strikes = 2;
  FrameAssemblies assemblies("video", "test", limits);
  const auto t0 = FrameAssemblies::Clock::now();
  for (std::uint64_t frame = 1; frame <= 1000; ++frame) {
    const auto at = t0 + std::chrono::milliseconds(frame);
    // Every third frame loses its last part.
    ASSERT_EQ(assemblies.accumulate(frame, 0, 2, "a", at).outcome, Outcome::pending);
    if (frame % 3 == 0) continue;
    ASSERT_EQ(assemblies.accumulate(frame, 1, 2, "b", at).outcome, Outcome::complete) << frame;
  }
  EXPECT_LE(assemblies.pending_frames(), 2u);
  // The oldest goes first: of frames 3, 6 and 9 waiting, 3 was dropped for 9.
  FrameAssemblies order("video", "test", limits);
  EXPECT_EQ(order.accumulate(3, 0, 2, "x", t0).outcome, Outcome::pending);
  EXPECT_EQ(order.accumulate(6, 0, 2, "y", t0 + std::chrono::milliseconds(1)).outcome, Outcome::pending);
  EXPECT_EQ(order.accumulate(9, 0, 2, "z", t0 + std::chrono::milliseconds(2)).outcome, Outcome::pending);
  EXPECT_EQ(order.accumulate(6, 1, 2, "Y", t0 + std::chrono::milliseconds(3)).frame, "yY");
  EXPECT_EQ(order.accumulate(3, 1, 2, "X", t0 + std::chrono::milliseconds(3)).outcome, Outcome::pending)
      << "frame 3 was dropped and starts afresh";
}

TEST(FrameAssembly, FrameAndPendingBytesAreCapped) {
  FrameLimits limits;
  limits.max_frame_bytes = 10;
  limits.max_pending_bytes = 12;
  limits.max_strikes = 2;
  FrameAssemblies assemblies("video", "test", limits);
  // Two frames of 6 bytes held, a third makes room by dropping the oldest.
  EXPECT_EQ(assemblies.accumulate(1, 0, 2, "aaaaaa").outcome, Outcome::pending);
  EXPECT_EQ(assemblies.accumulate(2, 0, 2, "bbbbbb").outcome, Outcome::pending);
  EXPECT_EQ(assemblies.accumulate(3, 0, 2, "cc").outcome, Outcome::pending);
  EXPECT_EQ(assemblies.pending_frames(), 2u);
  EXPECT_LE(assemblies.pending_bytes(), 12u);
  // A frame above its byte cap is dropped and is a strike; the second one hangs up.
  EXPECT_EQ(assemblies.accumulate(4, 0, 2, "dddddd").outcome, Outcome::pending);
  EXPECT_EQ(assemblies.accumulate(4, 1, 2, "ddddd").outcome, Outcome::dropped);
  EXPECT_EQ(assemblies.accumulate(5, 0, 2, "eeeeeeeeeee").outcome, Outcome::hang_up);
}

TEST(FrameAssembly, StrikesAreForgivenAfterTheirWindow) {
  FrameLimits limits;
  limits.max_strikes = 2;
  FrameAssemblies assemblies("video", "test", limits);
  const auto t0 = FrameAssemblies::Clock::now();
  EXPECT_EQ(assemblies.accumulate(1, 5, 2, "x", t0).outcome, Outcome::dropped);
  EXPECT_FALSE(assemblies.strike(t0 + limits.strike_window));
  EXPECT_TRUE(assemblies.strike(t0 + limits.strike_window + std::chrono::seconds(1)));
}

TEST(FrameAssembly, StaleAssembliesAreFreed) {
  FrameLimits limits;
  limits.max_pending_frames = 1;
  FrameAssemblies assemblies("video", "test", limits);
  const auto t0 = FrameAssemblies::Clock::now();
  EXPECT_EQ(assemblies.accumulate(1, 0, 2, "a", t0).outcome, Outcome::pending);
  // Past the age limit the old frame is freed.
  EXPECT_EQ(assemblies.accumulate(2, 0, 2, "b", t0 + limits.max_age).outcome, Outcome::pending);
  EXPECT_EQ(assemblies.pending_frames(), 1u);
  EXPECT_EQ(assemblies.accumulate(2, 1, 2, "B", t0 + limits.max_age).frame, "bB");
  // The freed frame's late fragment starts afresh instead of completing with the stale part.
  EXPECT_EQ(assemblies.accumulate(1, 1, 2, "A", t0 + limits.max_age).outcome, Outcome::pending);
}

TEST(RxChunks, SlicesOfAtMost1024Bytes) {
  DebugLog debug;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
    bool logs;
  };
  const std::vector<Case> cases = {
      {0, {}, false}, {1, {1}, false}, {1024, {1024}, false}, {1025, {1024, 1}, true}, {2500, {1024, 1024, 452}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    vostrel_common::log::Capture capture;
    std::string payload;
    for (std::size_t i = 0; i < c.size; ++i) payload.push_back(static_cast<char>(i % 251));
    const auto chunks = vostrel_media::media_chunks(payload, 1024);
    log_chunking(payload.size(), static_cast<std::uint32_t>(chunks.size()));
    ASSERT_EQ(chunks.size(), c.chunks.size());
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].data.size(), c.chunks[i]);
      EXPECT_EQ(chunks[i].index, i);
      EXPECT_EQ(chunks[i].count, c.chunks.size());
      joined += chunks[i].data;
    }
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(logged(capture, "chunking video rx payload (" + std::to_string(c.size) + " bytes -> " +
                                  std::to_string(c.chunks.size()) + " chunks)"),
              c.logs);
  }
}
