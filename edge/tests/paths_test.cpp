/*
 * Pins the string rules that sort request paths into API paths and the streaming services. The
 * predicates look at the raw path, so case and percent escapes count as they are written. The
 * tables hold near misses next to the matches, because a looser or stricter prefix would send
 * requests elsewhere.
 */
#include "edge/paths.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vostrel_server::paths;

TEST(Paths, ApiPathsAreExactPrefixes) {
  for (const char* path : {"/api", "/api/", "/api/v1/users", "/auth", "/auth/login", "/.well-known/openid-configuration"})
    EXPECT_TRUE(is_api_path(path)) << path;
  // A prefix has to end at a segment boundary, so /apix fails although /api matches. /.well-known
  // needs something after it, unlike /api and /auth.
  for (const char* path : {"/", "/.well-known", "/apix", "/authx", "/API/v1/users", "/ap", "/client-config.json",
                           "/%61pi/v1"})
    EXPECT_FALSE(is_api_path(path)) << path;
}

TEST(Paths, WebTransportServicesByPrefix) {
  struct Case {
    const char* path;
    bool subscribe, voice, video, screenshare;
  };
  // Events is a bare prefix, so eventsx and a query string match too. The other services include
  // the trailing slash in their prefix, which is why /streaming/v1/voice belongs to none.
  const Case cases[] = {
      {"/streaming/v1/events", true, false, false, false},
      {"/streaming/v1/events/", true, false, false, false},
      {"/streaming/v1/eventsx", true, false, false, false},
      {"/streaming/v1/events?x=1", true, false, false, false},
      {"/streaming/v1/event", false, false, false, false},
      {"/streaming/v1/voice/communities/a/channels/b", false, true, false, false},
      {"/streaming/v1/voice", false, false, false, false},
      {"/streaming/v1/video/x", false, false, true, false},
      {"/streaming/v1/screenshare/x", false, false, false, true},
      {"/streaming/v1/Video/x", false, false, false, false},
      {"/streaming/v1/chat", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_subscribe_path(c.path), c.subscribe) << c.path;
    EXPECT_EQ(is_voice_path(c.path), c.voice) << c.path;
    EXPECT_EQ(is_video_path(c.path), c.video) << c.path;
    EXPECT_EQ(is_screenshare_path(c.path), c.screenshare) << c.path;
  }
}

}  // namespace
