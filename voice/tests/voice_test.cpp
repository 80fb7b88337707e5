// The voice service's pieces that need no network: the path grammar and the flag effects.

#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "voice/handlers.hpp"
#include "voice/server.hpp"

namespace vostrel_voice {
namespace {

// Builds paths from freshly generated ids and checks both halves of the parser's job: which
// spellings it accepts, and that an accepted path gives back the ids it was built from, community
// first and channel second.
TEST(VoicePath, AcceptsOnlyTheExactVoiceSessionPath) {
  const Uuid7 community = Uuid7::generate();
  const Uuid7 channel = Uuid7::generate();
  const std::string b62 = community.to_base62(), ch62 = channel.to_base62();
  // The hyphenated spelling is made from the same bytes as the base62 one, so both accepted rows
  // must parse to an equal community id.
  const std::string hyph = vostrel_common::Uuid{community.bytes()}.to_hyphenated();
  struct Case {
    std::string path;
    bool ok;
  };
  // Each rejected row departs from the first row in one place: a trailing slash, no channel id, no
  // leading slash, a capital S, a query string, a doubled slash, or a malformed id.
  const Case cases[] = {
      {"/streaming/v1/voice/communities/" + b62 + "/channels/" + ch62, true},
      {"/streaming/v1/voice/communities/" + hyph + "/channels/" + ch62, true},
      {"/streaming/v1/voice/communities/" + b62 + "/channels/" + ch62 + "/", false},
      {"/streaming/v1/voice/communities/" + b62 + "/channels", false},
      {"streaming/v1/voice/communities/" + b62 + "/channels/" + ch62, false},
      {"/Streaming/v1/voice/communities/" + b62 + "/channels/" + ch62, false},
      {"/streaming/v1/voice/communities/" + b62 + "/channels/" + ch62 + "?x=1", false},
      {"/streaming/v1/voice/communities/" + b62 + "//channels/" + ch62, false},
      {"/streaming/v1/voice/communities/not-an-id!/channels/" + ch62, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_voice_path(c.path);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.path;
    // EXPECT_EQ doesn't stop the test, so the ids are read only once a result is known to exist.
    if (parsed && c.ok) {
      EXPECT_EQ(parsed->first, community) << c.path;
      EXPECT_EQ(parsed->second, channel) << c.path;
    }
  }
}

TEST(ParticipantFlags, EffectsStoreTheFlagThenPublishTheChange) {
  ConnectionState state;
  const Uuid7 community = Uuid7::generate(), channel = Uuid7::generate();
  // A fresh state has no user_ref yet, and the result must then test false.
  EXPECT_FALSE(participant_flag_effects(community, channel, "h", state, ParticipantFlag::muted, true));
  state.user_ref = vostrel_models::proto::UserRef{"u", "h"};
  state.muted = true;
  auto effects = participant_flag_effects(community, channel, "h", state, ParticipantFlag::muted, true);
  ASSERT_TRUE(effects);
  // ASSERT rather than EXPECT, because the lines below index elements 0 and 1. Position matters
  // too: SetFlag comes first, the publish second.
  ASSERT_EQ(effects->size(), 2u);
  const auto& mute = std::get<SetFlag>((*effects)[0].value);
  EXPECT_EQ(mute.flag, ParticipantFlag::muted);
  EXPECT_TRUE(mute.value);
  const auto& publish = std::get<ConnectionEffect::PublishChannelEvent>((*effects)[1].value);
  EXPECT_EQ(publish.community_id, community.to_base62());
  const auto& changed = std::get<vostrel_models::proto::VoiceSessionParticipantChanged>(publish.envelope.payload);
  EXPECT_TRUE(changed.muted);
  EXPECT_FALSE(changed.deafened);
  EXPECT_EQ(changed.user->username, "u");
  auto undeafen = participant_flag_effects(community, channel, "h", state, ParticipantFlag::deafened, false);
  ASSERT_TRUE(undeafen);
  const auto& flag = std::get<SetFlag>((*undeafen)[0].value);
  EXPECT_EQ(flag.flag, ParticipantFlag::deafened);
  EXPECT_FALSE(flag.value);
}

}  // namespace
}  // namespace vostrel_voice
