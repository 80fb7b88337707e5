/*
 * Checks the "name@server" text form of a user reference, the errors for text that does not split,
 * and the separate length and "@" rules of validate(). Splitting does not apply the length rules,
 * so a reference can be read and still be invalid.
 */
#include "models/identity.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using vostrel_models::identity::UserRef;
using vostrel_models::identity::UserRefParseError;

TEST(UserRef, ReadsAtText) {
  const UserRef ref = UserRef::from_at_str("alice@server-a").value();
  EXPECT_EQ(ref.username, "alice");
  EXPECT_EQ(ref.home_server, "server-a");
  EXPECT_EQ(ref.to_at_string(), "alice@server-a");
  EXPECT_EQ(fmt::format("{}", ref), "alice@server-a");
  // Nothing but the "@" placement is checked.
  EXPECT_EQ(UserRef::from_at_str(" a b @ c ").value(), (UserRef{" a b ", " c "}));
}

TEST(UserRef, ParseErrors) {
  struct Case {
    std::string text;
    UserRefParseError error;
  };
  // Where several errors apply, the order of checks decides: "@@" is an empty username before it
  // is an extra "@", while "alice@@" is an extra "@" before it is an empty server.
  const Case cases[] = {
      {"@server-a", UserRefParseError::EmptyUsername}, {"@", UserRefParseError::EmptyUsername},
      {"@@", UserRefParseError::EmptyUsername},        {"alice@", UserRefParseError::EmptyHomeServer},
      {"alice", UserRefParseError::MissingAt},         {"", UserRefParseError::MissingAt},
      {"alice@b@c", UserRefParseError::ExtraAt},       {"alice@@", UserRefParseError::ExtraAt},
  };
  for (const auto& c : cases) {
    const auto parsed = UserRef::from_at_str(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(UserRef, Validation) {
  // 129 copies of a two-byte character make 258 bytes, over the limit of 256 that 129 characters
  // would meet.
  std::string two_byte_129;
  for (int i = 0; i < 129; ++i) two_byte_129 += "\xC3\xA9";
  struct Case {
    UserRef ref;
    std::string report;
  };
  // Keys come out sorted, so home_server precedes username. The "@" rule covers both members but
  // files its message under username, even when home_server is at fault, as with "b@c".
  const Case cases[] = {
      {{"alice", "server-a"}, ""},
      {{std::string(256, 'u'), std::string(256, 'h')}, ""},
      {{std::string(257, 'u'), "server-a"}, "username: username length invalid"},
      {{two_byte_129, "server-a"}, "username: username length invalid"},  // bytes, not characters
      {{"", ""}, "home_server: home_server length invalid\nusername: username length invalid"},
      {{"alice", std::string(257, 'h')}, "home_server: home_server length invalid"},
      {{"alice", "b@c"}, "username: username and home_server must not contain '@'"},
      {{std::string(299, 'u') + "@", "server-a"},
       "username: username length invalid, username and home_server must not contain '@'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ref.validate().report(), c.report) << c.ref.username.size();
  }
}

TEST(UserRef, NestedValidationKeys) {
  vostrel_models::validation::ValidationErrors errors;
  // The nested key gets its parent's name and a dot in front.
  errors.merge_nested("owner", UserRef{"alice", ""}.validate());
  EXPECT_EQ(errors.report(), "owner.home_server: home_server length invalid");
}

}  // namespace
