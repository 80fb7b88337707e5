#include "config/vostrel_config.hpp"

#include <gtest/gtest.h>

namespace {

using vostrel_config::Auth;
using vostrel_config::AuthConfigError;
using K = AuthConfigError::Kind;

TEST(SigningKeys, FirstBrokenRuleWins) {
  struct Case {
    const char* name;
    std::string active;
    std::map<std::string, std::string> keys;
    std::optional<AuthConfigError> expected;
  };
  const Case cases[] = {
      {"valid", "primary", {{"primary", "pem"}}, std::nullopt},
      {"blank pem is not empty", "primary", {{"primary", " "}}, std::nullopt},
      {"empty map before empty id", "", {}, AuthConfigError{K::EmptySigningKeys, ""}},
      {"empty active id", "", {{"primary", "pem"}}, AuthConfigError{K::EmptyActiveSigningKeyId, ""}},
      {"missing active before empty material",
       "primary",
       {{"other", ""}},
       AuthConfigError{K::ActiveKeyNotFound, "primary"}},
      {"case matters", "Primary", {{"primary", "pem"}}, AuthConfigError{K::ActiveKeyNotFound, "Primary"}},
      {"other entry empty",
       "primary",
       {{"primary", "pem"}, {"old", ""}},
       AuthConfigError{K::EmptyKeyMaterial, "old"}},
  };
  for (const auto& c : cases) {
    Auth auth;
    auth.active_signing_key_id = c.active;
    auth.jwt_signing_keys = c.keys;
    EXPECT_EQ(auth.validate_signing_keys(), c.expected) << c.name;
  }
}

TEST(SigningKeys, DisplayAndDebugQuoteTheKeyId) {
  AuthConfigError missing{K::ActiveKeyNotFound, "a\"b\\c\n"};
  EXPECT_EQ(missing.display(), R"(active_signing_key_id "a\"b\\c\n" is not present in jwt_signing_keys)");
  EXPECT_EQ(missing.debug(), R"(ActiveKeyNotFound("a\"b\\c\n"))");
  AuthConfigError empty{K::EmptyKeyMaterial, "old"};
  EXPECT_EQ(empty.display(), R"(jwt_signing_keys["old"] must not be empty)");
  EXPECT_EQ(AuthConfigError{K::EmptySigningKeys}.display(), "jwt_signing_keys must not be empty");
  EXPECT_EQ(AuthConfigError{K::EmptyActiveSigningKeyId}.debug(), "EmptyActiveSigningKeyId");
  EXPECT_EQ(vostrel_config::quoted(std::string("\x01", 1)), "\"\\u{1}\"");
}

TEST(TlsSection, EmptyPathsCountAsAbsent) {
  vostrel_config::TLS tls;
  tls.cert_path_setting = "";
  tls.key_path_setting = "keys/k.pem";
  EXPECT_FALSE(tls.configured_cert_path());
  EXPECT_EQ(tls.configured_key_path(), "keys/k.pem");
  EXPECT_EQ(tls.key_path(), "keys/k.pem");  // configured, before any bootstrap
  tls.set_resolved_paths("a.pem", "b.pem");
  EXPECT_EQ(tls.cert_path(), "a.pem");
  EXPECT_EQ(tls.key_path(), "b.pem");
}

TEST(TlsSection, UnresolvedPathStopsTheProcess) {
  vostrel_config::TLS tls;
  EXPECT_DEATH((void)tls.cert_path(), "TLS cert_path not resolved; call ensure_tls before use");
  EXPECT_DEATH((void)tls.key_path(), "TLS key_path not resolved; call ensure_tls before use");
}

TEST(WebTransportSection, PublicAuthority) {
  vostrel_config::WebTransport wt;
  EXPECT_FALSE(wt.public_authority());
  wt.public_authority_setting = "";
  EXPECT_FALSE(wt.public_authority());
  wt.public_authority_setting = " ";
  EXPECT_EQ(wt.public_authority(), " ");
}

}  // namespace
