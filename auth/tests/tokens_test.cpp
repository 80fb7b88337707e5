#include <gtest/gtest.h>

#include "auth/jwt_service.hpp"
#include "auth/signing_keys.hpp"

using namespace vostrel_auth;

namespace {

vostrel_config::Auth auth_with(std::map<std::string, std::string> keys, std::string active) {
  vostrel_config::Auth auth;
  auth.server_domain = "chat.example";
  auth.active_signing_key_id = std::move(active);
  auth.jwt_signing_keys = std::move(keys);
  return auth;
}

std::string sec1_pem() {
  FILE* p = popen("openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null", "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

jwt_service::TimePoint at(std::int64_t s) { return jwt_service::TimePoint{std::chrono::seconds(s)}; }

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(SigningKeys, Sec1AndPkcs8KeysBothSignAndVerify) {
  std::string pkcs8 = jose::Key::generate_p256().private_pkcs8_pem();
  auto auth = auth_with({{"a", sec1_pem()}, {"b", pkcs8}}, "a");
  auto keys = signing_keys::parse_signing_keys(auth);
  ASSERT_TRUE(keys) << keys.error().text();
  for (const char* kid : {"a", "b"}) {
    auto token = jose::sign_es256("{\"alg\":\"ES256\"}", "{}", keys->signing_keys.at(kid));
    EXPECT_TRUE(jose::verify_es256(*token, keys->verification_keys.at(kid))) << kid;
  }
}

TEST(SigningKeys, AMalformedInactiveKeyFailsEverything) {
  auto auth = auth_with({{"good", jose::Key::generate_p256().private_pkcs8_pem()}, {"bad\"id", "garbage"}}, "good");
  auto r = signing_keys::parse_signing_keys(auth);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, signing_keys::SigningKeysError::Kind::InvalidKey);
  EXPECT_TRUE(r.error().text().starts_with("invalid signing key \"bad\\\"id\": ")) << r.error().text();
  EXPECT_FALSE(signing_keys::active_encoding_key(auth));
  EXPECT_FALSE(signing_keys::jwks(auth));

  auto empty = auth_with({}, "a");
  EXPECT_EQ(signing_keys::validate_config(empty).error().kind, signing_keys::SigningKeysError::Kind::AuthConfig);
  EXPECT_TRUE(signing_keys::validate_config(empty).error().text().starts_with("auth config: "));
}

TEST(SigningKeys, CacheFollowsTheKeyConfiguration) {
  std::string k1 = jose::Key::generate_p256().private_pkcs8_pem();
  std::string k2 = jose::Key::generate_p256().private_pkcs8_pem();
  auto auth = auth_with({{"a", k1}, {"b", k2}}, "a");
  auto first = signing_keys::active_encoding_key(auth);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second.public_jwk(), jose::Key::from_private_pem(k1)->public_jwk());
  // A new active id or new material takes effect; the domain alone does not change the digest.
  auth.active_signing_key_id = "b";
  EXPECT_EQ(signing_keys::active_encoding_key(auth)->second.public_jwk(), jose::Key::from_private_pem(k2)->public_jwk());
  std::string digest = signing_keys::key_configuration_digest(auth);
  auth.server_domain = "other.example";
  EXPECT_EQ(signing_keys::key_configuration_digest(auth), digest);
  auth.jwt_signing_keys["b"] = k1;
  EXPECT_NE(signing_keys::key_configuration_digest(auth), digest);
  EXPECT_EQ(signing_keys::active_encoding_key(auth)->second.public_jwk(), jose::Key::from_private_pem(k1)->public_jwk());

  auto unknown = signing_keys::decoding_key_for_kid(auth, "zzz");
  EXPECT_EQ(unknown.error().text(), "token could not be verified with any configured signing key");
}

TEST(SigningKeys, PublishedKeysInKeyIdOrder) {
  std::map<std::string, std::string> keys;
  for (const char* kid : {"k2", "b", "k10", "a"}) keys[kid] = jose::Key::generate_p256().private_pkcs8_pem();
  auto set = signing_keys::jwks(auth_with(keys, "a"));
  ASSERT_TRUE(set);
  std::vector<std::string> order;
  for (const auto& k : *set) {
    order.push_back(*k.kid);
    EXPECT_EQ(k.x->size(), 43u);
    EXPECT_EQ(k.y->size(), 43u);
    EXPECT_EQ(k.use, "sig");
    EXPECT_EQ(k.alg, "ES256");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "k10", "k2"}));
}

TEST(BearerTokens, IssueAndVerify) {
  std::string k1 = jose::Key::generate_p256().private_pkcs8_pem();
  std::string k2 = jose::Key::generate_p256().private_pkcs8_pem();
  auto auth = auth_with({{"k1", k1}, {"k2", k2}}, "k1");
  std::int64_t now = now_seconds();
  auto issued = jwt_service::encode_bearer_token(auth, at(now), "alice", "chat.example");
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->second.exp - issued->second.iat, 3600);
  EXPECT_EQ(issued->second.sub, "alice@chat.example");
  auto header = jose::decode_unverified(issued->first);
  EXPECT_NE(header->header_json.find("\"kid\":\"k1\""), std::string::npos);
  auto claims = jwt_service::decode_bearer_token(auth, issued->first);
  ASSERT_TRUE(claims) << claims.error().text();
  EXPECT_EQ(*claims, issued->second);

  // Signed by the non-active key: still verifies, until that key leaves the configuration.
  auth.active_signing_key_id = "k2";
  auto by_k2 = jwt_service::encode_bearer_token(auth, at(now), "alice", "chat.example");
  auth.active_signing_key_id = "k1";
  EXPECT_TRUE(jwt_service::decode_bearer_token(auth, by_k2->first));
  auth.jwt_signing_keys.erase("k2");
  EXPECT_FALSE(jwt_service::decode_bearer_token(auth, by_k2->first));
}

TEST(BearerTokens, Refusals) {
  auto auth = auth_with({{"k1", jose::Key::generate_p256().private_pkcs8_pem()}}, "k1");
  std::int64_t now = now_seconds();
  auto expired59 = jwt_service::encode_bearer_token(auth, at(now - 3659), "alice", "chat.example");
  auto expired61 = jwt_service::encode_bearer_token(auth, at(now - 3661), "alice", "chat.example");
  EXPECT_TRUE(jwt_service::decode_bearer_token(auth, expired59->first, now));
  EXPECT_EQ(jwt_service::decode_bearer_token(auth, expired61->first, now).error().kind,
            jose::JwtErrorKind::ExpiredSignature);

  auto key = signing_keys::active_encoding_key(auth)->second;
  auto make = [&](std::string payload) {
    return *jose::sign_es256(R"({"typ":"JWT","alg":"ES256","kid":"k1"})", payload, key);
  };
  std::string exp = std::to_string(now + 100);
  // A DPoP token's use, an issuer differing in case, and a missing claim are refused; aud is ignored.
  EXPECT_FALSE(jwt_service::decode_bearer_token(auth, make(R"({"sub":"a@chat.example","iss":"chat.example","username":"a","token_use":"dpop","exp":)" + exp + R"(,"iat":1})")));
  EXPECT_FALSE(jwt_service::decode_bearer_token(auth, make(R"({"sub":"a@chat.example","iss":"Chat.example","username":"a","token_use":"bearer","exp":)" + exp + R"(,"iat":1})")));
  EXPECT_FALSE(jwt_service::decode_bearer_token(auth, make(R"({"sub":"a@chat.example","iss":"chat.example","token_use":"bearer","exp":)" + exp + R"(,"iat":1})")));
  EXPECT_TRUE(jwt_service::decode_bearer_token(auth, make(R"({"sub":"a@chat.example","iss":"chat.example","username":"a","token_use":"bearer","exp":)" + exp + R"(,"iat":1,"aud":"x"})")));
}

}  // namespace
