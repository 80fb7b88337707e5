// The screenshare viewer registry: viewer sets, the entry's life while viewers and the
// broadcaster come and go, and the broadcaster's end that a take-over by a newer connection must
// not trigger. Also the user reference of the view path as a message's UserRef.

#include <gtest/gtest.h>

#include "video/screenshare/handlers.hpp"
#include "video/screenshare/session_registry.hpp"

using vostrel_video::screenshare::ScreenshareViewerRegistry;

TEST(ScreenshareViewerRegistry, ViewersJoinOnceAndTheLastLeaveRemovesTheEntry) {
  ScreenshareViewerRegistry registry;
  EXPECT_FALSE(registry.leave("s", "v1")) << "no entry";
  auto state = registry.join_viewer("s", "v1");
  registry.join_viewer("s", "v1");
  registry.join_viewer("s", "v2");
  EXPECT_EQ(state->viewer_ids(), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_FALSE(registry.leave("s", "stranger"));
  EXPECT_FALSE(registry.leave("s", "v1"));
  EXPECT_TRUE(registry.leave("s", "v2"));
  EXPECT_EQ(registry.find("s"), nullptr);
  EXPECT_EQ(registry.session_count(), 0u);

  // A viewer of a broadcast held elsewhere starts a new entry.
  EXPECT_NE(registry.join_viewer("s", "v3"), state);
}

TEST(ScreenshareViewerRegistry, OnlyTheCurrentBroadcasterEndsTheBroadcast) {
  ScreenshareViewerRegistry registry;
  auto state = registry.ensure_session("s", "old");
  registry.join_viewer("s", "v1");
  registry.join_viewer("s", "v2");
  // A take-over by a newer connection keeps the entry: its viewers and its bucket.
  EXPECT_EQ(registry.ensure_session("s", "new"), state);
  EXPECT_EQ(state->broadcaster_connection_id(), "new");
  EXPECT_FALSE(registry.end_broadcast("s", "old"));
  EXPECT_EQ(state->viewer_count(), 2u);
  auto ended = registry.end_broadcast("s", "new");
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(registry.find("s"), nullptr);
  EXPECT_FALSE(registry.end_broadcast("s", "new")) << "ended twice";
}

TEST(ScreenshareViewerRegistry, TheBroadcasterOutlivesItsViewers) {
  ScreenshareViewerRegistry registry;
  auto state = registry.ensure_session("s", "b");
  registry.join_viewer("s", "v1");
  // The last viewer leaves: the broadcast goes on, and so does its entry.
  EXPECT_FALSE(registry.leave("s", "v1"));
  ASSERT_EQ(registry.find("s"), state);
  EXPECT_EQ(state->broadcaster_connection_id(), "b");
  // A viewer arriving later joins the broadcaster's entry and is told when it ends.
  EXPECT_EQ(registry.join_viewer("s", "v2"), state);
  auto ended = registry.end_broadcast("s", "b");
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, std::vector<std::string>{"v2"});
  EXPECT_EQ(registry.find("s"), nullptr);
}

TEST(ScreenshareUserRef, SplitsAtTheFirstAt) {
  using vostrel_models::proto::UserRef;
  const struct {
    std::string text;
    std::optional<UserRef> expected;
  } cases[] = {
      {"alice@example.org", UserRef{"alice", "example.org"}},
      {"alice@example.org@x", UserRef{"alice", "example.org@x"}},
      {"@example.org", UserRef{"", "example.org"}},
      {"alice@", UserRef{"alice", ""}},
      {"alice", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vostrel_video::screenshare::user_ref_to_proto(c.text), c.expected) << c.text;
  }
}
