// The voice service's pieces that need no network: the path grammar, the connection registry,
// the instance queue's message reader and the flag effects.

#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "common/wake.hpp"
#include "common/tests/runtime.hpp"
#include "voice/handlers.hpp"
#include "voice/server.hpp"
#include "voice/voicehost.hpp"

namespace vostrel_voice {
namespace {

using namespace std::chrono_literals;

TEST(VoicePath, AcceptsOnlyTheExactVoiceSessionPath) {
  const Uuid7 community = Uuid7::generate();
  const Uuid7 channel = Uuid7::generate();
  const std::string b62 = community.to_base62(), ch62 = channel.to_base62();
  const std::string hyph = vostrel_common::Uuid{community.bytes()}.to_hyphenated();
  struct Case {
    std::string path;
    bool ok;
  };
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
    if (parsed && c.ok) {
      EXPECT_EQ(parsed->first, community) << c.path;
      EXPECT_EQ(parsed->second, channel) << c.path;
    }
  }
}

TEST(ConnectionRegistry, SendBytesReportsUnknownFullAndGoneAndCloseSignalsOnce) {
  vostrel_common::testing::Runtime runtime{1};
  auto wake = std::make_shared<vostrel_common::Wake>(runtime.io().get_executor());
  ConnectionRegistry registry;
  EXPECT_EQ(registry.send_bytes("x", Bytes{1}).error(), SendBytesError::no_connection);

  auto [out_tx, out_rx] = vostrel_common::make_bounded_queue<Bytes>(kOutboundQueueCapacity, wake);
  auto [close_tx, close_rx] = vostrel_common::make_bounded_queue<CloseSignal>(1, wake);
  registry.register_connection("c", std::move(out_tx), std::move(close_tx));
  for (std::size_t i = 0; i < kOutboundQueueCapacity; ++i) ASSERT_TRUE(registry.send_bytes("c", Bytes{1}));
  EXPECT_EQ(registry.send_bytes("c", Bytes{2}).error(), SendBytesError::queue_full);
  EXPECT_TRUE(out_rx.try_receive().item);
  EXPECT_TRUE(registry.send_bytes("c", Bytes{3}));

  registry.close_connection("c");
  registry.close_connection("c");  // the second is dropped: one signal waits
  EXPECT_TRUE(close_rx.try_receive().item);
  EXPECT_FALSE(close_rx.try_receive().item);
  registry.close_connection("unknown");

  out_rx.close();
  EXPECT_EQ(registry.send_bytes("c", Bytes{4}).error(), SendBytesError::queue_closed);
  registry.remove("c");
  EXPECT_EQ(registry.send_bytes("c", Bytes{5}).error(), SendBytesError::no_connection);
}

TEST(Voicehost, CloseRequestMustBeAJsonObjectOfStrings) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"closeConnectionId":"abc"})", true, "abc"},
      {R"({"closeConnectionId":"abc","other":"x"})", true, "abc"},
      {R"({})", true, std::nullopt},
      {R"({"closeConnectionId":1})", false, std::nullopt},
      {R"(["abc"])", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_close_request(c.body);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.body;
    if (parsed) {
      EXPECT_EQ(*parsed, c.id) << c.body;
    }
  }
}

TEST(ParticipantFlags, EffectsStoreTheFlagThenPublishTheChange) {
  ConnectionState state;
  const Uuid7 community = Uuid7::generate(), channel = Uuid7::generate();
  EXPECT_FALSE(participant_flag_effects(community, channel, "h", state, ParticipantFlag::muted, true));
  state.user_ref = vostrel_models::proto::UserRef{"u", "h"};
  state.muted = true;
  auto effects = participant_flag_effects(community, channel, "h", state, ParticipantFlag::muted, true);
  ASSERT_TRUE(effects);
  ASSERT_EQ(effects->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ConnectionEffect::Mute>((*effects)[0].value));
  const auto& publish = std::get<ConnectionEffect::PublishChannelEvent>((*effects)[1].value);
  EXPECT_EQ(publish.community_id, community.to_base62());
  const auto& changed = std::get<vostrel_models::proto::VoiceSessionParticipantChanged>(publish.envelope.payload);
  EXPECT_TRUE(changed.muted);
  EXPECT_FALSE(changed.deafened);
  EXPECT_EQ(changed.user->username, "u");
  auto undeafen = participant_flag_effects(community, channel, "h", state, ParticipantFlag::deafened, false);
  ASSERT_TRUE(undeafen);
  EXPECT_TRUE(std::holds_alternative<ConnectionEffect::Undeafen>((*undeafen)[0].value));
}

}  // namespace
}  // namespace vostrel_voice
