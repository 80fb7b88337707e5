/*
 * Pins down when a granted permission covers a required one. Entity and action must be equal, and
 * then the instance text is compared by rules that depend on the entity: wildcard only, one id, or
 * a community and channel pair. Ids may be written as base62, hyphenated or plain hex, so the
 * constants give one id in several spellings for the tables to mix.
 */
#include "auth/rbac.hpp"

#include <gtest/gtest.h>

#include "common/uuid.hpp"

using namespace vostrel_auth::rbac;
using E = PermissionEntity;

namespace {

const Uuid7 kA = Uuid7::from_u64_pair(0x0190f1e2d3c4b5a6ULL, 0x0123456789abcdefULL);
const Uuid7 kB = Uuid7::from_u64_pair(0x0190f1e2d3c4b5a7ULL, 0x1111222233334444ULL);
// These strings are computed at start-up from kA and kB, which works because objects in one source
// file are initialised from top to bottom; keep the ids above them.
const std::string A = kA.to_base62();
const std::string B = kB.to_base62();
const std::string A_hyph = vostrel_common::Uuid{kA.bytes()}.to_hyphenated();
const std::string A_HEX = [] {
  std::string s = vostrel_common::Uuid{kA.bytes()}.to_simple();
  for (char& c : s) c = char(std::toupper(c));
  return s;
}();

// User and ServerRole grants count only as "*" against "*", so even equal ids are refused. A
// community wildcard covers any text, but a single id never covers a required "*". Channel
// instances need exactly two segments, each matched on its own: "*" alone or a third segment
// covers nothing.
TEST(Rbac, OutcomeTable) {
  struct Case {
    E entity;
    std::string grant;
    std::string required;
    bool covered;
  } cases[] = {
      {E::User, "*", "*", true},
      {E::User, "*", A, false},
      {E::User, A, A, false},
      {E::ServerRole, A, "*", false},
      {E::Community, "*", A, true},
      {E::Community, "*", "not an id!", true},
      {E::Community, "*", "*", true},
      {E::Community, A_hyph, A, true},
      {E::Community, A, A_hyph, true},
      {E::Community, A_HEX, A, true},
      {E::Community, A, B, false},
      {E::Community, A, "*", false},
      {E::Community, "same-text", "same-text", true},
      {E::Channel, "*/*", A + "/" + B, true},
      {E::Channel, A + "/*", A + "/" + B, true},
      {E::Channel, "*/" + B, A + "/" + B, true},
      {E::Channel, A_hyph + "/" + B, A + "/" + B, true},
      {E::Channel, A + "/*", B + "/" + B, false},
      {E::Channel, "*", A + "/" + B, false},
      {E::Channel, A + "/" + B + "/x", A + "/" + B, false},
      {E::Channel, "*/*", A + "/" + B + "/x", false},
      {E::Channel, A + "/", A + "/" + B, false},
      {E::Channel, "*/*", "*/*", true},
      {E::Channel, A + "/" + B, "*/" + B, false},
  };
  for (const auto& c : cases) {
    // Entity and action are the same on both sides, so only the instance text decides the outcome.
    Permission grant{c.entity, "view", c.grant};
    EXPECT_EQ(grant_covers_required(grant, c.entity, "view", c.required), c.covered)
        << "grant " << c.grant << " required " << c.required;
  }
}

// Neither letter case nor a trailing space is forgiven in an action, and a voice grant says
// nothing about video.
TEST(Rbac, EntityAndActionMustMatchExactly) {
  Permission grant{E::Community, "view", A};
  EXPECT_FALSE(grant_covers_required(grant, E::Community, "update", A));
  EXPECT_FALSE(grant_covers_required(grant, E::Community, "View", A));
  EXPECT_FALSE(grant_covers_required(grant, E::Community, "view ", A));
  Permission voice{E::ChannelVoice, "connect", A + "/" + B};
  EXPECT_FALSE(grant_covers_required(voice, E::ChannelVideo, "connect", A + "/" + B));
}

TEST(Rbac, SatisfiedWalksTheGrants) {
  std::vector<Permission> grants = {{E::User, "view", "*"}, {E::Channel, "view", A + "/*"}};
  // Without grants the answer is no, even for a wildcard requirement.
  EXPECT_FALSE(permission_satisfied(E::User, "view", "*", {}));
  EXPECT_TRUE(permission_satisfied(E::User, "view", "*", grants));
  EXPECT_TRUE(channel_view_granted_by_permissions(kA, kB, grants));
  EXPECT_FALSE(channel_view_granted_by_permissions(kB, kB, grants));
  // The grant that just allowed viewing the channel does not reach its chat, which is an entity of
  // its own.
  EXPECT_FALSE(channel_family_permission_satisfied_ids(E::ChannelChat, "view", kA, kB, grants));
  EXPECT_EQ(channel_path_instance_ids(kA, kB), A + "/" + B);
}

TEST(Rbac, IdsInEitherForm) {
  EXPECT_EQ(parse_uuid_id_wire(A_hyph), kA);
  EXPECT_EQ(parse_uuid_id_wire(A), kA);
  EXPECT_FALSE(parse_uuid_id_wire("*"));
  // A hyphen belongs to no base62 id, and this text is no UUID either.
  EXPECT_FALSE(parse_uuid_id_wire("a-b"));
  // Braces are dropped and the result is the base62 form. A wildcard has no canonical id, so
  // callers must handle "*" before they ask.
  EXPECT_EQ(canonical_id_segment("{" + A_hyph + "}"), A);
  EXPECT_FALSE(canonical_id_segment("*"));
  // 32 hex digits read as a UUID, never as base62.
  std::string hex32(32, '1');
  // The version digit here is 1, so reading an id does not insist on version 7.
  EXPECT_EQ(parse_uuid_id_wire(hex32), Uuid7(vostrel_common::parse_uuid(hex32)->bytes));
}

TEST(Rbac, DedupeKeepsFirstOccurrencesInOrder) {
  Permission a{E::User, "view", "*"}, b{E::Community, "view", A}, c{E::Community, "view", A_hyph};
  // The repeats of a and b go and the first ones keep their places, giving a, b, c. Comparison is
  // by text, although c would cover the same community as b.
  auto out = dedupe_permissions({a, b, a, c, b});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], a);
  EXPECT_EQ(out[1], b);
  EXPECT_EQ(out[2], c);  // the same id in another form is another grant
}

}  // namespace
