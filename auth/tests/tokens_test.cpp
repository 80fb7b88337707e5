/*
 * Exercises the signing keys of a server's configuration and the tokens it issues: bearer, server
 * and DPoP tokens signed with ES256, plus refresh tokens, which use no key. The signed-token tests
 * build a configuration in memory, issue or hand-sign a token, then check it against that
 * configuration or an altered one, so a changed verdict comes from the alteration. Key pairs are
 * generated during the run, so keys are compared with one another, not with stored values. Where
 * an expiry limit is tested, the clock is read once and both issue time and checking time derive
 * from that reading.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "auth/jwt_service.hpp"
#include "auth/signing_keys.hpp"

using namespace vostrel_auth;

namespace {

// The active id is stored without checking that the map holds it, which lets a test build a
// configuration with an active id and no keys at all.
vostrel_config::Auth auth_with(std::map<std::string, std::string> keys, std::string active) {
  vostrel_config::Auth auth;
  auth.server_domain = "chat.example";
  auth.active_signing_key_id = std::move(active);
  auth.jwt_signing_keys = std::move(keys);
  return auth;
}

// Gets a key in the SEC1 form ("EC PRIVATE KEY") from the openssl command, since private_pkcs8_pem
// gives only the other form. The command must be on the PATH; its stderr is discarded, so if it is
// missing the string comes back empty.
std::string sec1_pem() {
  FILE* p = popen("openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null", "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

jwt_service::TimePoint at(std::int64_t s) { return jwt_service::TimePoint{std::chrono::seconds(s)}; }

// The cast drops fractions of a second, so times built from this value compare exactly with the
// whole-second iat and exp claims.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(SigningKeys, Sec1AndPkcs8KeysBothSignAndVerify) {
  std::string pkcs8 = jose::Key::generate_p256().private_pkcs8_pem();
  auto auth = auth_with({{"a", sec1_pem()}, {"b", pkcs8}}, "a");
  auto keys = signing_keys::parse_signing_keys(auth);
  ASSERT_TRUE(keys) << keys.error().text();
  for (const char* kid : {"a", "b"}) {
    // The payload has no claims and the header no kid: the test picks the key pair by id itself,
    // so only parsing and the signature are at stake.
    auto token = jose::sign_es256("{\"alg\":\"ES256\"}", "{}", keys->signing_keys.at(kid));
    EXPECT_TRUE(jose::verify_es256(*token, keys->verification_keys.at(kid))) << kid;
  }
}

// One unreadable key makes the whole configuration unusable, even when it is not the active one.
// Parsing, fetching the active key and publishing the set must all fail, so a bad entry cannot go
// unnoticed until the day it is activated.
TEST(SigningKeys, AMalformedInactiveKeyFailsEverything) {
  auto auth = auth_with({{"good", jose::Key::generate_p256().private_pkcs8_pem()}, {"bad\"id", "garbage"}}, "good");
  auto r = signing_keys::parse_signing_keys(auth);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, signing_keys::SigningKeysError::Kind::InvalidKey);
  // The key id is quoted and its own quote escaped, so bad"id appears as "bad\"id" in the message.
  // Only the prefix is compared, because the reason after the colon comes from the key parser.
  EXPECT_TRUE(r.error().text().starts_with("invalid signing key \"bad\\\"id\": ")) << r.error().text();
  EXPECT_FALSE(signing_keys::active_encoding_key(auth));
  EXPECT_FALSE(signing_keys::jwks(auth));

  // Having no keys is an error of the configuration as a whole, reported as AuthConfig and not as
  // InvalidKey.
  auto empty = auth_with({}, "a");
  EXPECT_EQ(signing_keys::validate_config(empty).error().kind, signing_keys::SigningKeysError::Kind::AuthConfig);
  EXPECT_TRUE(signing_keys::validate_config(empty).error().text().starts_with("auth config: "));
}

TEST(SigningKeys, CacheFollowsTheKeyConfiguration) {
  std::string k1 = jose::Key::generate_p256().private_pkcs8_pem();
  std::string k2 = jose::Key::generate_p256().private_pkcs8_pem();
  // The same object is changed in place throughout this test, so a result remembered by the
  // object's address instead of its contents would show up as a stale key.
  auto auth = auth_with({{"a", k1}, {"b", k2}}, "a");
  auto first = signing_keys::active_encoding_key(auth);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second.public_jwk(), jose::Key::from_private_pem(k1)->public_jwk());
  // A new active id or new material takes effect; the domain alone does not change the digest.
  auth.active_signing_key_id = "b";
  EXPECT_EQ(signing_keys::active_encoding_key(auth)->second.public_jwk(), jose::Key::from_private_pem(k2)->public_jwk());
  // Taken after the switch to "b", so the comparisons below isolate one change each: first the
  // domain, then the key material.
  std::string digest = signing_keys::key_configuration_digest(auth);
  auth.server_domain = "other.example";
  EXPECT_EQ(signing_keys::key_configuration_digest(auth), digest);
  // The id "b" stays active while its material becomes k1. A digest over ids alone would miss this
  // and keep signing with k2.
  auth.jwt_signing_keys["b"] = k1;
  EXPECT_NE(signing_keys::key_configuration_digest(auth), digest);
  EXPECT_EQ(signing_keys::active_encoding_key(auth)->second.public_jwk(), jose::Key::from_private_pem(k1)->public_jwk());

  auto unknown = signing_keys::decoding_key_for_kid(auth, "zzz");
  EXPECT_EQ(unknown.error().text(), "token could not be verified with any configured signing key");
}

TEST(SigningKeys, PublishedKeysInKeyIdOrder) {
  std::map<std::string, std::string> keys;
  // The ids are inserted out of order, but the map sorts them as strings, not as numbers: "k10"
  // comes before "k2" because '1' is less than '2'.
  for (const char* kid : {"k2", "b", "k10", "a"}) keys[kid] = jose::Key::generate_p256().private_pkcs8_pem();
  auto set = signing_keys::jwks(auth_with(keys, "a"));
  ASSERT_TRUE(set);
  std::vector<std::string> order;
  for (const auto& k : *set) {
    order.push_back(*k.kid);
    // A P-256 coordinate is 32 bytes, and 256 bits at 6 per character take 43 base64url characters
    // without padding. Leading zero bytes must be kept, or some keys would give a shorter string.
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
  // Searches the raw header text, so this also depends on the JSON being written without spaces.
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
  // The same token passed two lines earlier, so an earlier success must not outlive the removal of
  // its key.
  EXPECT_FALSE(jwt_service::decode_bearer_token(auth, by_k2->first));
}

// The header's kid picks the first key to check; the other configured keys follow, so a token
// outlives the renaming of its key.
TEST(SigningKeys, VerificationTriesTheNamedKeyFirstThenTheOthers) {
  auto auth = auth_with({{"k1", jose::Key::generate_p256().private_pkcs8_pem()},
                         {"k2", jose::Key::generate_p256().private_pkcs8_pem()}},
                        "k1");
  auto keys = signing_keys::parse_signing_keys(auth);
  ASSERT_TRUE(keys);
  // Holds only the issuer and an expiry a minute ahead, enough for the rules below, so the verdict
  // in each case turns on the keys.
  const std::string payload = "{\"iss\":\"chat.example\",\"exp\":" + std::to_string(now_seconds() + 60) + "}";
  struct Case {
    const char* header;
    const char* signer;
    bool verifies;
  };
  // The first four rows are signed by a configured key and differ only in what the header says
  // about it. In the last, the kid names a configured key that did not sign, which must not be
  // enough.
  const Case cases[] = {
      {"{\"alg\":\"ES256\",\"kid\":\"k2\"}", "k2", true},
      {"{\"alg\":\"ES256\",\"kid\":\"k1\"}", "k2", true},  // another key's name
      {"{\"alg\":\"ES256\",\"kid\":\"zzz\"}", "k2", true},
      {"{\"alg\":\"ES256\"}", "k2", true},
      {"{\"alg\":\"ES256\",\"kid\":\"k2\"}", "stranger", false},
  };
  // Added to the parsed copy only, after parsing. The test can sign with it, while verification
  // works from auth, which does not contain it.
  keys->signing_keys.emplace("stranger", jose::Key::generate_p256());
  const jose::ClaimRules rules{.issuer = "chat.example"};
  for (const auto& c : cases) {
    auto token = jose::sign_es256(c.header, payload, keys->signing_keys.at(c.signer));
    ASSERT_TRUE(token);
    auto verified = signing_keys::decode_with_any_key(auth, *token, rules, now_seconds());
    EXPECT_EQ(verified.has_value(), c.verifies) << c.header;
  }
  // A token signed before its key was renamed and retired from signing, as after a restart
  // with the new configuration.
  auto issued = jwt_service::encode_bearer_token(auth, at(now_seconds()), "alice", "chat.example");
  ASSERT_TRUE(issued);
  // The token's header still says k1, an id this configuration lacks; its material is now under
  // k1-2027. Verification has to reach it by trying the other keys.
  auto renamed = auth_with({{"k1-2027", auth.jwt_signing_keys.at("k1")},
                            {"k3", jose::Key::generate_p256().private_pkcs8_pem()}},
                           "k3");
  EXPECT_TRUE(jwt_service::decode_bearer_token(renamed, issued->first));

  // However many keys are configured, a token costs at most eight checks.
  std::map<std::string, std::string> many;
  for (int i = 0; i < 10; ++i) many["k" + std::to_string(i)] = jose::Key::generate_p256().private_pkcs8_pem();
  auto crowded = auth_with(many, "k9");
  auto last = jose::Key::from_private_pem(many.at("k9"));
  ASSERT_TRUE(last);
  // Both tokens are signed by k9, the last of ten ids in order. Naming k9 puts it first, so it
  // passes; naming "old" matches nothing, and k9 is not among the eight keys tried. Being the
  // active key earns it no place among them.
  for (const auto& [header, verifies] : {std::pair{"{\"alg\":\"ES256\",\"kid\":\"k9\"}", true},
                                         std::pair{"{\"alg\":\"ES256\",\"kid\":\"old\"}", false}}) {
    auto token = jose::sign_es256(header, payload, *last);
    EXPECT_EQ(signing_keys::decode_with_any_key(crowded, *token, rules, now_seconds()).has_value(), verifies)
        << header;
  }

  // The published set follows a change of material.
  auto before = signing_keys::jwks(auth);
  auth.jwt_signing_keys["k2"] = jose::Key::generate_p256().private_pkcs8_pem();
  auto after = signing_keys::jwks(auth);
  ASSERT_TRUE(before && after);
  // The set is in id order, so index 0 is k1, left alone, and index 1 is k2, just replaced.
  EXPECT_EQ((*before)[0], (*after)[0]);
  EXPECT_NE((*before)[1], (*after)[1]);
}

// A token verified once is not trusted beyond its signature: its expiry is checked at each use,
// and once its key's material changes it is refused. Its claims are its own at every use.
TEST(SigningKeys, AVerifiedTokenStaysBoundToItsClaimsAndKey) {
  auto auth = auth_with({{"k1", jose::Key::generate_p256().private_pkcs8_pem()}}, "k1");
  const std::int64_t now = now_seconds();
  auto token = jwt_service::encode_bearer_token(auth, at(now), "alice", "chat.example");
  auto bob = jwt_service::encode_bearer_token(auth, at(now), "bob", "chat.example");
  ASSERT_TRUE(token && bob);
  // Each use gives the claims of its own token, whichever was read before.
  for (int use = 0; use < 2; ++use) {
    for (const auto* issued : {&*token, &*bob}) {
      auto claims = jwt_service::decode_bearer_token(auth, issued->first, now);
      ASSERT_TRUE(claims) << use;
      EXPECT_EQ(*claims, issued->second) << use;
    }
  }
  // The token expired at now + 3600, so two hours on it is well past the limit, although the loop
  // above has just verified it twice.
  EXPECT_EQ(jwt_service::decode_bearer_token(auth, token->first, now + 7200).error().kind,
            jose::JwtErrorKind::ExpiredSignature);
  // The copy keeps the same keys, so the signature still verifies and the issuer alone is at odds
  // with the configuration.
  auto elsewhere = auth;
  elsewhere.server_domain = "other.example";
  EXPECT_EQ(jwt_service::decode_bearer_token(elsewhere, token->first, now).error().kind,
            jose::JwtErrorKind::InvalidIssuer);
  auto other = jose::Key::generate_p256().private_pkcs8_pem();
  // The id stays k1 and only its material changes, so an earlier result must not be found again by
  // kid alone.
  auth.jwt_signing_keys["k1"] = other;
  EXPECT_FALSE(jwt_service::decode_bearer_token(auth, token->first, now));
  // A forged signature on the same header and claims is refused although the genuine one passed.
  auto again = jwt_service::encode_bearer_token(auth, at(now), "alice", "chat.example");
  ASSERT_TRUE(again);
  EXPECT_TRUE(jwt_service::decode_bearer_token(auth, again->first, now));
  std::string forged = again->first;
  // An ES256 signature is 64 bytes, or 86 base64url characters, whose last one has 4 unused bits.
  // A change there might decode to the same bytes; the tenth character from the end carries only
  // signature bits.
  char& inside = forged[forged.size() - 10];  // within the signature, away from its padding bits
  inside = inside == 'A' ? 'B' : 'A';
  EXPECT_FALSE(jwt_service::decode_bearer_token(auth, forged, now));
}

TEST(BearerTokens, Refusals) {
  auto auth = auth_with({{"k1", jose::Key::generate_p256().private_pkcs8_pem()}}, "k1");
  std::int64_t now = now_seconds();
  // Bearer tokens last 3600 s, so these two expired 59 s and 61 s before now, one on each side of
  // the 60 s leeway.
  auto expired59 = jwt_service::encode_bearer_token(auth, at(now - 3659), "alice", "chat.example");
  auto expired61 = jwt_service::encode_bearer_token(auth, at(now - 3661), "alice", "chat.example");
  EXPECT_TRUE(jwt_service::decode_bearer_token(auth, expired59->first, now));
  EXPECT_EQ(jwt_service::decode_bearer_token(auth, expired61->first, now).error().kind,
            jose::JwtErrorKind::ExpiredSignature);

  auto key = signing_keys::active_encoding_key(auth)->second;
  // Signs any payload with the configured key under a matching kid, so a refusal below comes from
  // the claims and not from the signature.
  auto make = [&](std::string payload) {
    return *jose::sign_es256(R"({"typ":"JWT","alg":"ES256","kid":"k1"})", payload, key);
  };
  std::string exp = std::to_string(now + 100);
  // A DPoP token's use, an issuer differing in case, and a missing claim are refused; aud is ignored.
  EXPECT_FALSE(jwt_service::decode_bearer_token(auth, make(R"({"sub":"a@chat.example","iss":"chat.example","username":"a","token_use":"dpop","exp":)" + exp + R"(,"iat":1})")));
  EXPECT_FALSE(jwt_service::decode_bearer_token(auth, make(R"({"sub":"a@chat.example","iss":"Chat.example","username":"a","token_use":"bearer","exp":)" + exp + R"(,"iat":1})")));
  EXPECT_FALSE(jwt_service::decode_bearer_token(auth, make(R"({"sub":"a@chat.example","iss":"chat.example","token_use":"bearer","exp":)" + exp + R"(,"iat":1})")));
  // The accepted case shows that the payload shape itself is sound: each refused one above departs
  // from it in a single required claim.
  EXPECT_TRUE(jwt_service::decode_bearer_token(auth, make(R"({"sub":"a@chat.example","iss":"chat.example","username":"a","token_use":"bearer","exp":)" + exp + R"(,"iat":1,"aud":"x"})")));
}

}  // namespace

#include "auth/dpop.hpp"
#include "auth/federation_jwt.hpp"
#include "auth/refresh_token.hpp"

namespace {

TEST(ServerTokens, IssueAndVerifyAgainstAPeerKeySet) {
  auto auth = auth_with({{"k1", jose::Key::generate_p256().private_pkcs8_pem()}}, "k1");
  std::int64_t t = now_seconds();
  auto issued = federation_jwt::encode_server_token(auth, at(t));
  ASSERT_TRUE(issued) << issued.error().text();
  // The claims are compared whole, which fixes the lifetime of a server token at 300 s.
  EXPECT_EQ(issued->second, (federation_jwt::ServerClaims{"chat.example", "chat.example", "server", t + 300, t}));
  jose::Jwk ours = *signing_keys::jwks(auth)->begin();
  jose::Jwk other1 = jose::Key::generate_p256().public_jwk();
  jose::Jwk other2 = jose::Key::generate_p256().public_jwk();

  // The signer is last, so keys that do not match must be passed over. The expected issuer is
  // compared without regard to case, unlike the issuer of a bearer token.
  EXPECT_TRUE(federation_jwt::decode_server_token_with_jwks({other1, other2, ours}, issued->first, "CHAT.example"));
  using Kind = federation_jwt::FederationJwtError::Kind;
  // A set whose keys all fail reports Jwt, whereas an empty set, with nothing to try, reports
  // NoMatchingKey.
  EXPECT_EQ(federation_jwt::decode_server_token_with_jwks({other1, other2}, issued->first, "chat.example").error().kind,
            Kind::Jwt);
  EXPECT_EQ(federation_jwt::decode_server_token_with_jwks({}, issued->first, "chat.example").error().kind,
            Kind::NoMatchingKey);
  EXPECT_EQ(federation_jwt::decode_server_token_with_jwks({ours}, issued->first, "chat.example2").error().kind,
            Kind::IssuerMismatch);
  // "AA" decodes to a single byte, not a 32-byte coordinate. A malformed key ends the check with
  // an error even though the right key follows it, while a well-formed key that merely does not
  // match is skipped.
  jose::Jwk unusable{.kty = "EC", .crv = "P-256", .x = "AA", .y = "AA"};
  EXPECT_EQ(federation_jwt::decode_server_token_with_jwks({unusable, ours}, issued->first, "chat.example").error().kind,
            Kind::Jwt);
  // Expiry with 60 s of leeway.
  auto old = federation_jwt::encode_server_token(auth, at(t - 359));
  // With a 300 s lifetime, issue at t - 359 means expiry at t - 59, inside the leeway; issue at t
  // - 361 below means t - 61, outside it.
  EXPECT_TRUE(federation_jwt::decode_server_token_with_jwks({ours}, old->first, "chat.example", t));
  auto older = federation_jwt::encode_server_token(auth, at(t - 361));
  EXPECT_FALSE(federation_jwt::decode_server_token_with_jwks({ours}, older->first, "chat.example", t));
  // A bearer token is not a server token, even with a verifying key.
  auto bearer = jwt_service::encode_bearer_token(auth, at(t), "a", "chat.example");
  // Signature and issuer are both right here, so the error kind shows that the refusal comes from
  // the token_use claim.
  EXPECT_EQ(federation_jwt::decode_server_token_with_jwks({ours}, bearer->first, "chat.example").error().kind,
            Kind::InvalidTokenUse);
}

TEST(ServerTokens, KeySetDigest) {
  jose::Jwk a = jose::Key::generate_p256().public_jwk();
  jose::Jwk b = jose::Key::generate_p256().public_jwk();
  a.kid = "a";
  b.kid = "b";
  std::string ab = federation_jwt::jwks_hash({a, b});
  EXPECT_EQ(ab.size(), 64u);
  EXPECT_NE(ab, federation_jwt::jwks_hash({b, a}));  // part 2 follows list order
  // Members unknown to the key format never reach the digest.
  std::string with_extra = jose::jwk_to_json(a);
  // Position 1 is just after the opening brace, so the new member comes first and the text remains
  // valid JSON.
  with_extra.insert(1, "\"extra\":1,");
  EXPECT_EQ(federation_jwt::jwks_hash({*jose::parse_jwk(with_extra), b}), ab);
  // The concatenation is exactly: sorted kids, then each key's compact JSON.
  jose::Jwk no_kid = b;
  no_kid.kid.reset();
  // Without a kid the first part adds nothing, which leaves the SHA-256 of the key's JSON alone,
  // in lowercase hex.
  EXPECT_EQ(federation_jwt::jwks_hash({no_kid}), vostrel_common::hex_lower(jose::sha256(jose::jwk_to_json(no_kid))));
  // Unset members are left out, not written as null, and the order is fixed. The digest is taken
  // over this text, so a change to either would change it.
  EXPECT_EQ(jose::jwk_to_json(jose::Jwk{.kid = "k", .kty = "oct", .k = "AA"}), R"({"kid":"k","kty":"oct","k":"AA"})");
}

TEST(RefreshTokens, FormatAndDigest) {
  std::string t1 = refresh_token::generate_refresh_token();
  std::string t2 = refresh_token::generate_refresh_token();
  // 32 bytes in base64url without padding, hence 43 characters and none of '=', '+' or '/'.
  EXPECT_EQ(t1.size(), 43u);
  EXPECT_NE(t1, t2);
  EXPECT_EQ(t1.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(refresh_token::hash_refresh_token(t1).size(), 32u);
  // The digest is the raw 32 bytes of SHA-256 over the token's text as issued, not over the bytes
  // that text encodes.
  EXPECT_EQ(refresh_token::hash_refresh_token(t1), jose::sha256(t1));
}

TEST(DpopTokens, IssuedWithTheActiveKeyAndCheckedWithIt) {
  auto auth = auth_with({{"k1", jose::Key::generate_p256().private_pkcs8_pem()}}, "k1");
  // Two keys take part: the server's k1 signs the access token, which is issued for this client
  // key, and the client key signs the proof sent with it.
  jose::Key client = jose::Key::generate_p256();
  std::int64_t t = now_seconds();
  auto issued = dpop::generate_dpop_access_token(auth, at(t), "alice", "chat.example", client.public_jwk(), std::nullopt);
  ASSERT_TRUE(issued) << issued.error().text();
  EXPECT_EQ(issued->second.sub, "alice@chat.example");
  EXPECT_EQ(dpop::expires_on_from_dpop_claims(issued->second), at(t + 300));
  auto key = dpop::decoding_key_from_config(auth);
  ASSERT_TRUE(key);
  dpop::DpopCheckContext ctx{*key, "chat.example", std::nullopt, nullptr, at(t)};
  std::string uri = "https://chat.example/api/v1/users/me";
  // The proof carries the client's public key in its header and is tied to one request: htm and
  // htu repeat the method and URI passed to the check, ath is the hash of this access token, and
  // iat equals the context's time.
  std::string proof = *jose::sign_es256(
      "{\"typ\":\"dpop+jwt\",\"alg\":\"ES256\",\"jwk\":" + jose::jwk_to_json(client.public_jwk()) + "}",
      "{\"jti\":\"j\",\"htm\":\"GET\",\"htu\":\"" + uri + "\",\"iat\":" + std::to_string(t) + ",\"ath\":\"" +
          dpop::access_token_hash(issued->first) + "\"}",
      client);
  EXPECT_TRUE(dpop::validate_dpop_access_token_matches_request(ctx, "GET", uri, issued->first, proof));
  // A DPoP token is not a bearer token.
  EXPECT_FALSE(jwt_service::decode_bearer_token(auth, issued->first));
  // And a bearer token cannot be read as a DPoP token (it has no cnf).
  auto bearer = jwt_service::encode_bearer_token(auth, at(t), "alice", "chat.example");
  // The Jwt kind shows that reading fails at the claims themselves, before any key is involved.
  EXPECT_EQ(dpop::peek_dpop_access_token_issuer(bearer->first).error().kind, dpop::DpopErrorKind::Jwt);
}

}  // namespace
