// The video process's path grammars: which paths reach which driver, and the user segment.

#include <gtest/gtest.h>

#include "video/path.hpp"

using namespace vostrel_video;

namespace {

// The two ids differ only in their last digit, so a parser that swapped community and channel
// would fail the comparisons below.
const std::string kCommunity = Uuid7::from_u64_pair(0x0190'0000'0000'7000, 0x8000'0000'0000'0001).to_base62();
const std::string kChannel = Uuid7::from_u64_pair(0x0190'0000'0000'7000, 0x8000'0000'0000'0002).to_base62();
// The same id as kChannel in its hyphenated spelling; a path that uses it must still give a
// channel that prints as kChannel.
constexpr std::string_view kHyphenated = "01900000-0000-7000-8000-000000000002";

std::string tail() { return "/communities/" + kCommunity + "/channels/" + kChannel; }

// broadcast and view both come from parse_screenshare_path, as different alternatives of its
// result; none means that both parsers refuse the path.
enum class Want { none, video, broadcast, view };

// user_ref is compared only for view rows, so the other rows leave it empty.
struct Case {
  std::string path;
  Want want;
  std::string user_ref = {};
};

}  // namespace

// Each path goes to both parsers, so a row also shows that the other grammar refuses it. The
// refused rows vary one thing at a time: a trailing slash, the case of a letter, a lacking first
// slash, a malformed id or a wrong segment name.
TEST(VideoPath, RoutesEachPathToOneGrammar) {
  const std::vector<Case> cases = {
      {"/streaming/v1/video" + tail(), Want::video},
      {"/streaming/v1/video/communities/" + kCommunity + "/channels/" + std::string(kHyphenated), Want::video},
      {"/streaming/v1/video" + tail() + "/", Want::none},
      {"/streaming/v1/video" + tail() + "/users/alice", Want::none},
      {"/Streaming/v1/video" + tail(), Want::none},
      {"streaming/v1/video" + tail(), Want::none},
      {"/streaming/v1/video/communities/" + kCommunity + "/channels/not-an-id!", Want::none},
      {"/streaming/v1/voice" + tail(), Want::none},
      {"/streaming/v1/screenshare" + tail(), Want::broadcast},
      {"/streaming/v1/screenshare" + tail() + "/", Want::none},
      {"/streaming/v1/screenshare" + tail() + "/users/alice%40example.org", Want::view, "alice@example.org"},
      {"/streaming/v1/screenshare" + tail() + "/users/alice%2540example.org", Want::view, "alice%2540example.org"},
      {"/streaming/v1/screenshare" + tail() + "/users/a%40%40b", Want::view, "a@@b"},
      {"/streaming/v1/screenshare" + tail() + "/users/a%20b%40c", Want::view, "a%20b@c"},
      {"/streaming/v1/screenshare" + tail() + "/viewers/alice", Want::none},
      {"/streaming/v1/screenshare" + tail() + "/users/alice/", Want::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto video = parse_video_path(c.path);
    const auto share = parse_screenshare_path(c.path);
    EXPECT_EQ(video.has_value(), c.want == Want::video);
    EXPECT_EQ(share.has_value(), c.want == Want::broadcast || c.want == Want::view);
    if (video) {
      EXPECT_EQ(video->first.to_base62(), kCommunity);
      EXPECT_EQ(video->second.to_base62(), kChannel);
    }
    if (c.want == Want::broadcast) {
      // The assertion leaves the test at once, which keeps std::get below from running on an empty
      // result or the wrong alternative. The rows after a failing one are then not run.
      ASSERT_TRUE(share && std::holds_alternative<ScreenshareBroadcastPath>(*share));
      EXPECT_EQ(std::get<ScreenshareBroadcastPath>(*share).channel_id.to_base62(), kChannel);
    }
    if (c.want == Want::view) {
      ASSERT_TRUE(share && std::holds_alternative<ScreenshareViewPath>(*share));
      const auto& view = std::get<ScreenshareViewPath>(*share);
      EXPECT_EQ(view.user_ref, c.user_ref);
      EXPECT_EQ(view.community_id.to_base62(), kCommunity);
      EXPECT_EQ(view.channel_id.to_base62(), kChannel);
    }
  }
}

// Only the exact text %40 is replaced. In %2540 no three characters in a row spell it, so the
// segment stays as it is, where a general percent-decoder would give %40. A cut-off escape such as
// %4 is also kept, and an empty segment stays empty.
TEST(VideoPath, UserSegmentDecodesOnlyTheAtSign) {
  EXPECT_EQ(decode_user_ref_segment("bob%40x.org"), "bob@x.org");
  EXPECT_EQ(decode_user_ref_segment("%2540"), "%2540");
  EXPECT_EQ(decode_user_ref_segment("%4"), "%4");
  EXPECT_EQ(decode_user_ref_segment("%40%40"), "@@");
  EXPECT_EQ(decode_user_ref_segment(""), "");
}
