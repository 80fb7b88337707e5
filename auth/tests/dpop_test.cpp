/*
 * Checks DPoP proofs and the access tokens bound to them, from URI normalisation up to whole
 * requests. Client keys are generated afresh, proofs are assembled as raw JSON and signed here,
 * and then handed to the validators together with a context that holds the server key, issuer,
 * clock and optional replay set. Refusals are mostly compared by error kind or text, so that a
 * proof failing for another reason does not count as a pass. The last test takes its proof from a
 * Python process and needs python3 with PyJWT installed.
 */
#include "auth/dpop.hpp"

#include <array>
#include <cstdio>

#include <gtest/gtest.h>

#include "auth/tests/temp_file.hpp"
#include "common/base64.hpp"

using namespace vostrel_auth;
using namespace vostrel_auth::dpop;
using vostrel_auth::testing::TempFile;

namespace {

// The clock is fixed and passed in through the context, so the freshness limits can be tested to
// the second whatever the real time is.
constexpr std::int64_t kNow = 1'800'000'000;
const TimePoint kNowTp{std::chrono::seconds(kNow)};
constexpr const char* kUri = "https://chat.example/api/v1/users/me";

// Builds a proof whose header carries the public half of the key that signs it, so its signature
// fits unless a test changes the key. The arguments go into the JSON without escaping, so they
// must not contain quotes or backslashes. The defaults give a well-formed proof, and each test
// bends one argument. All proofs share jti-1 unless told otherwise, which matters as soon as a
// replay set is attached.
std::string proof(const jose::Key& client, std::string_view htm, std::string_view htu, std::int64_t iat,
                  std::optional<std::string> ath = std::nullopt, std::string typ = "dpop+jwt",
                  std::string jti = "jti-1") {
  std::string header = "{\"typ\":\"" + typ + "\",\"alg\":\"ES256\",\"jwk\":" + jose::jwk_to_json(client.public_jwk()) + "}";
  std::string payload = "{\"jti\":\"" + jti + "\",\"htm\":\"" + std::string(htm) + "\",\"htu\":\"" +
                        std::string(htu) + "\",\"iat\":" + std::to_string(iat);
  // Without a value the claim is left out altogether, not written as an empty string: a proof with
  // no access token has no ath.
  if (ath) payload += ",\"ath\":\"" + *ath + "\"";
  payload += "}";
  return *jose::sign_es256(header, payload, client);
}

// The keys come before ctx because members are initialised in declaration order and ctx is built
// from server. Replay detection is off at first; a test that wants it points ctx.replay_set at a
// set that lives as long as the calls.
struct Fixture {
  jose::Key server = jose::Key::generate_p256();
  jose::Key client = jose::Key::generate_p256();
  ReplaySet replay;
  DpopCheckContext ctx{server, "chat.example", std::nullopt, nullptr, kNowTp};

  // Issues a token signed by the server key and bound to the client key. Changing iss gives what a
  // peer would issue, and changing sub alone gives a subject that disagrees with the username and
  // issuer.
  std::string token(std::string iss = "chat.example", std::string sub = "alice@chat.example") {
    return generate_dpop_access_token_with_key("k1", server, iss, kNowTp, sub, "alice", client.public_jwk(),
                                               std::nullopt)
        ->first;
  }
};

// The first row shows most steps at once: scheme and host go to lower case, the default port 443
// goes, "/./" collapses, "b/.." cancels out, and query and fragment are cut, leaving /a/c. In the
// row with the backslash, it counts as a slash and %2E%2e as "..", so /a/b/../c also becomes /a/c.
TEST(Dpop, NormalizesTargetUris) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"HTTPS://Chat.Example:443/a/./b/../c?x=1#frag", "https://chat.example/a/c"},
      {"https://chat.example:8443/a", "https://chat.example:8443/a"},
      {"http://chat.example:80", "http://chat.example/"},
      {"https://user:pw@chat.example/p", "https://chat.example/p"},
      {"https://[::1]:4443/x", "https://[::1]:4443/x"},
      {"  https://chat.example/a\\b/%2E%2e/c\t ", "https://chat.example/a/c"},
      {"https://b\u00fccher.example/", "https://xn--bcher-kva.example/"},
      // Escapes stay as written, in upper-case hex, except those of unreserved characters.
      {"https://chat.example/users/alice%40peer.example/profile", "https://chat.example/users/alice%40peer.example/profile"},
      {"https://chat.example/a%2bb/c%2Fd/%7e%7Ex/%41%2D", "https://chat.example/a%2Bb/c%2Fd/~~x/A-"},
      {"https://chat.example/a/%2e%2E/c", "https://chat.example/c"},
      {"https://chat.example/a/b/..", "https://chat.example/a/"},
      {"https://chat.example/../../x", "https://chat.example/x"},
      {"/relative/path", nullptr},
      {"not a uri", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalize_htu(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      // The message quotes the input as it was given, not a half-normalised form.
      EXPECT_EQ(r.error().text(), std::string("invalid HTU: ") + c.in);
    }
  }
}

TEST(Dpop, ProofForARequest) {
  Fixture f;
  // The request's method may come in lower case, but the proof's htm must be upper case: "post"
  // passes here as the request method and is refused in the first row below as the claim.
  EXPECT_TRUE(validate_dpop_proof_for_request(f.ctx, "post", kUri, proof(f.client, "POST", kUri, kNow)));

  struct Case {
    std::string proof;
    DpopErrorKind kind;
  } cases[] = {
      {proof(f.client, "post", kUri, kNow), DpopErrorKind::HtmMismatch},
      {proof(f.client, "POST", "https://chat.example/api/v1/users/you", kNow), DpopErrorKind::HtuMismatch},
      {proof(f.client, "POST", "https://chat.example:8443/api/v1/users/me", kNow), DpopErrorKind::HtuMismatch},
      {proof(f.client, "POST", "not a uri", kNow), DpopErrorKind::HtuMismatch},
      {proof(f.client, "POST", kUri, kNow, "abc"), DpopErrorKind::AthMismatch},
      {proof(f.client, "POST", kUri, kNow - 61), DpopErrorKind::StaleProof},
      {proof(f.client, "POST", kUri, kNow + 61), DpopErrorKind::StaleProof},
      {proof(f.client, "POST", kUri, kNow, std::nullopt, "JWT"), DpopErrorKind::InvalidProofTyp},
  };
  // Each proof is validly signed and differs from a good one in a single claim or header field, so
  // the expected kind names the check that caught it. The "abc" row shows that a proof sent
  // without an access token may not carry an ath.
  for (const auto& c : cases) {
    auto r = validate_dpop_proof_for_request(f.ctx, "POST", kUri, c.proof);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
  }
  // The window is 60 seconds either way with both ends included: 60 passes here, 61 was stale in
  // the table.
  EXPECT_TRUE(validate_dpop_proof_for_request(f.ctx, "POST", kUri, proof(f.client, "POST", kUri, kNow - 60)));
  EXPECT_TRUE(validate_dpop_proof_for_request(f.ctx, "POST", kUri, proof(f.client, "POST", kUri, kNow + 60)));
}

// An escape is undone only where the character is unreserved. So %61lice and alice are one
// resource, while %40 against @ and %2B against + stay different. An escaped slash does not split
// a segment: a%2Fb is one segment, a/b is two.
TEST(Dpop, ProofsAndRequestsMatchInAnySpellingOfTheSameUri) {
  Fixture f;
  // Request target (as the server forms it), the proof's htu, whether they name one resource.
  struct Case {
    const char* request;
    const char* htu;
    bool matches;
  } cases[] = {
      {"https://chat.example/api/v1/users/admin%40chat.example/profile",
       "https://chat.example/api/v1/users/admin%40chat.example/profile", true},
      {"https://chat.example/api/v1/users/admin%40chat.example/profile",
       "https://Chat.Example:443/api/v1/users/admin%40chat.example/./profile?x=1#f", true},
      {"https://chat.example/u/a%2bb%7Ec", "https://chat.example/u/a%2Bb~c", true},
      {"https://chat.example/u/a%2Bb~c", "https://chat.example/u/a%2bb%7ec", true},
      {"https://chat.example/u/%61lice", "https://chat.example/u/alice", true},
      // Different resources never match.
      {"https://chat.example/api/v1/users/admin%40chat.example/profile",
       "https://chat.example/api/v1/users/admin@chat.example/profile", false},
      {"https://chat.example/u/a%2Fb", "https://chat.example/u/a/b", false},
      {"https://chat.example/u/a%2Bb", "https://chat.example/u/a+b", false},
      {"https://chat.example/api/v1/users/admin%40chat.example/profile",
       "https://chat.example/api/v1/users/user%40chat.example/profile", false},
  };
  for (const auto& c : cases) {
    auto r = validate_dpop_proof_for_request(f.ctx, "GET", c.request, proof(f.client, "GET", c.htu, kNow));
    EXPECT_EQ(r.has_value(), c.matches) << c.request << " " << c.htu;
    if (!r) {
      // The kind is checked too, so a row expected not to match cannot pass because of a bad
      // signature or a stale time.
      EXPECT_EQ(r.error().kind, DpopErrorKind::HtuMismatch) << c.htu;
    }
  }
}

// The P-384 key has coordinates far too short for any curve, yet the error names the curve: type
// and curve are judged before the coordinates.
TEST(Dpop, RsaClientKeyIsRefused) {
  jose::Jwk rsa{.kty = "RSA", .n = "AQAB", .e = "AQAB"};
  EXPECT_EQ(validate_client_jwk(rsa).error().text(), "invalid client JWK: expected EC key");
  jose::Jwk p384{.kty = "EC", .crv = "P-384", .x = "a", .y = "b"};
  EXPECT_EQ(validate_client_jwk(p384).error().text(), "invalid client JWK: expected EC P-256");
}

TEST(Dpop, ReplayedProofsAreRefusedAndOldEntriesPruned) {
  Fixture f;
  // From here on the context remembers each accepted jti, so sending the very same text twice is a
  // replay.
  f.ctx.replay_set = &f.replay;
  std::string p = proof(f.client, "GET", kUri, kNow);
  EXPECT_TRUE(validate_dpop_proof_for_request(f.ctx, "GET", kUri, p));
  auto again = validate_dpop_proof_for_request(f.ctx, "GET", kUri, p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "proof replay detected (jti already seen)");
  // Without a set the same proof passes again within its window.
  f.ctx.replay_set = nullptr;
  EXPECT_TRUE(validate_dpop_proof_for_request(f.ctx, "GET", kUri, p));

  using Insert = ReplaySet::Insert;
  ReplaySet set;
  EXPECT_EQ(set.insert("a", kNow, kNow), Insert::Added);
  // At 60 seconds the proof could still pass the freshness check, so its jti must still be
  // remembered. One second later it could not, and the next insert drops it.
  EXPECT_EQ(set.insert("a", kNow, kNow + 60), Insert::Replayed);
  EXPECT_EQ(set.insert("b", kNow + 61, kNow + 61), Insert::Added);
  EXPECT_EQ(set.size(), 1u);  // "a" can no longer pass the freshness check, so it is gone
}

TEST(Dpop, ProofIdentifiersAreBoundedInLengthAndNumber) {
  Fixture f;
  f.ctx.replay_set = &f.replay;
  // The limit itself is allowed: kMaxJtiBytes characters pass and one more is refused. An empty
  // jti is refused as well, since it could not tell one proof from another.
  const std::string longest(kMaxJtiBytes, 'j');
  struct Case {
    std::string jti;
    bool accepted;
  } cases[] = {{"", false}, {longest + "x", false}, {std::string(8192, 'j'), false}, {longest, true}, {"j", true}};
  for (const auto& c : cases) {
    auto r = validate_dpop_proof_for_request(f.ctx, "GET", kUri,
                                             proof(f.client, "GET", kUri, kNow, std::nullopt, "dpop+jwt", c.jti));
    EXPECT_EQ(r.has_value(), c.accepted) << c.jti.size();
    if (!r) {
      EXPECT_EQ(r.error().kind, DpopErrorKind::Jwt) << r.error().text();
    }
  }

  // Full of proofs still inside their window: new ones are refused, none is forgotten early.
  using Insert = ReplaySet::Insert;
  ReplaySet set;
  // Fills the set to its limit with the distinct ids "0", "1", "2" and so on, all with the same
  // time, so none can be pruned to make room yet.
  for (size_t i = 0; i < ReplaySet::kMaxEntries; ++i) ASSERT_EQ(set.insert(std::to_string(i), kNow, kNow), Insert::Added);
  EXPECT_EQ(set.insert("new", kNow, kNow), Insert::Full);
  // A known id is reported as replayed even when the set is full, so the lookup has to come before
  // the capacity check.
  EXPECT_EQ(set.insert("0", kNow, kNow), Insert::Replayed);
  EXPECT_EQ(set.size(), ReplaySet::kMaxEntries);
  // The proof's jti-1 is not among the decimal ids, so the refusal comes from the full set and not
  // from a replay.
  f.ctx.replay_set = &set;
  auto full = validate_dpop_proof_for_request(f.ctx, "GET", kUri, proof(f.client, "GET", kUri, kNow));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "proof replay set full");
  // Once their window has passed they go, and room is made.
  EXPECT_EQ(set.insert("new", kNow + 61, kNow + 61), Insert::Added);
  EXPECT_EQ(set.size(), 1u);
}

// Follows one token through issue and use, then spoils one thing at a time: the proof's key, its
// ath, the expected issuer and the token's subject.
TEST(Dpop, TokensOfThisServer) {
  Fixture f;
  auto issued = generate_dpop_access_token_with_key("k1", f.server, "chat.example", kNowTp, "alice@chat.example",
                                                    "alice", f.client.public_jwk(), std::nullopt);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->second.exp - issued->second.iat, 300);
  // This thumbprint is what ties the token to the client: a later proof must be signed by the key
  // that hashes to it.
  EXPECT_EQ(issued->second.cnf_jkt, jose::jwk_thumbprint(f.client.public_jwk()));
  EXPECT_EQ(issued->first.find("aud"), std::string::npos);
  std::string tok = issued->first;
  std::string ath = access_token_hash(tok);
  // A 32-byte SHA-256 digest takes 43 base64url characters without padding.
  EXPECT_EQ(ath.size(), 43u);

  auto ok = validate_dpop_access_token_matches_request(f.ctx, "GET", kUri, tok, proof(f.client, "GET", kUri, kNow, ath));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->username, "alice");

  jose::Key other = jose::Key::generate_p256();
  // This proof is sound in itself and carries the right ath; only its key differs from the one the
  // token is bound to.
  auto wrong_key = validate_dpop_access_token_matches_request(f.ctx, "GET", kUri, tok, proof(other, "GET", kUri, kNow, ath));
  EXPECT_EQ(wrong_key.error().kind, DpopErrorKind::ProofKeyMismatch);
  // With an access token the ath is required, the reverse of the plain proof check, where it must
  // be absent.
  auto no_ath = validate_dpop_access_token_matches_request(f.ctx, "GET", kUri, tok, proof(f.client, "GET", kUri, kNow));
  EXPECT_EQ(no_ath.error().kind, DpopErrorKind::AthMismatch);

  // Issuer compared byte for byte for our own tokens; subject must be username@iss.
  f.ctx.issuer = "Chat.example";
  EXPECT_EQ(validate_dpop_access_token_matches_request(f.ctx, "GET", kUri, tok, proof(f.client, "GET", kUri, kNow, ath))
                .error().kind,
            DpopErrorKind::Jwt);
  // The issuer is put back first, since otherwise the next token would fail on its issuer and
  // never reach the subject check.
  f.ctx.issuer = "chat.example";
  std::string bad_sub = f.token("chat.example", "alice@elsewhere");
  // The hash is taken from the new token, because an ath left over from the earlier one would not
  // match it.
  EXPECT_EQ(validate_dpop_access_token_matches_request(f.ctx, "GET", kUri, bad_sub,
                                                       proof(f.client, "GET", kUri, kNow, access_token_hash(bad_sub)))
                .error().kind,
            DpopErrorKind::SubjectMismatch);
}

// The fixture's server key plays the peer here, and only its public half is handed over.
TEST(Dpop, TokensOfAPeerAreCheckedAgainstItsKeys) {
  Fixture f;
  std::string tok = f.token("peer.example", "alice@peer.example");
  // One proof serves all the calls below, which works because no replay set is attached.
  std::string p = proof(f.client, "CONNECT", kUri, kNow, access_token_hash(tok));
  jose::Jwk peer_key = f.server.public_jwk();
  jose::Jwk other_key = jose::Key::generate_p256().public_jwk();

  // The matching key is second in the list, so one that does not verify must not end the search.
  // The issuer differs from the token's only in letter case, which is accepted for peers though
  // not for this server's own tokens.
  auto ok = validate_dpop_access_token_with_jwks(f.ctx, {other_key, peer_key}, "PEER.example", "CONNECT", kUri, tok, p);
  ASSERT_TRUE(ok) << ok.error().text();
  // No keys and only wrong keys are told apart: an empty list gives NoMatchingKey, a failed
  // signature gives Jwt.
  EXPECT_EQ(validate_dpop_access_token_with_jwks(f.ctx, {}, "peer.example", "CONNECT", kUri, tok, p).error().kind,
            DpopErrorKind::NoMatchingKey);
  EXPECT_EQ(validate_dpop_access_token_with_jwks(f.ctx, {other_key}, "peer.example", "CONNECT", kUri, tok, p).error().kind,
            DpopErrorKind::Jwt);
  EXPECT_EQ(validate_dpop_access_token_with_jwks(f.ctx, {peer_key}, "other.example", "CONNECT", kUri, tok, p).error().kind,
            DpopErrorKind::IssuerMismatch);
  // No key is passed, so the issuer read here is only what the token claims. It can say whose keys
  // to use, but proves nothing until the token is verified.
  EXPECT_EQ(*peek_dpop_access_token_issuer(tok), "peer.example");
}

// Only letter case is forgiven. A trailing dot or a shared prefix makes another issuer.
TEST(Dpop, IssuersMatch) {
  EXPECT_TRUE(issuers_match("Chat.Example", "chat.example"));
  EXPECT_FALSE(issuers_match("chat.example", "chat.example."));
  EXPECT_FALSE(issuers_match("chat", "chat.example"));
}

// A proof made by PyJWT (an independent implementation) passes our checks.
TEST(Dpop, AcceptsAProofMadeByPyJwt) {
  Fixture f;
  // The files must outlive the Python process, so they are named locals that last to the end of
  // the test.
  const TempFile key("dpop_client.pem", f.client.private_pkcs8_pem());
  const TempFile script("dpop_proof.py", R"(
import sys, json, jwt
from jwt.algorithms import ECAlgorithm
from cryptography.hazmat.primitives.serialization import load_pem_private_key
key = load_pem_private_key(open(sys.argv[1], "rb").read(), None)
jwk = json.loads(ECAlgorithm.to_jwk(key.public_key()))
print(jwt.encode({"jti": "py-1", "htm": "POST", "htu": sys.argv[2], "iat": int(sys.argv[3])}, key,
                 algorithm="ES256", headers={"typ": "dpop+jwt", "jwk": jwk}))
)");
  // A shell splits this line at spaces, so paths and arguments must not contain any. The script
  // reads them in order: key file, URI, issue time.
  std::string cmd =
      "/usr/bin/python3 " + script.path + " " + key.path + " " + kUri + " " + std::to_string(kNow);
  std::string out;
  // Only standard output is captured. If Python or PyJWT is missing, out stays empty and the
  // assertion on the decoded proof fails.
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  auto decoded = validate_dpop_proof_for_request(f.ctx, "POST", kUri, out);
  ASSERT_TRUE(decoded) << decoded.error().text() << " " << out;
  // The same key, compared by value: this PyJWT drops a coordinate's leading zero bytes (about
  // one key in 130), which our reader takes, so the texts may differ where the numbers do not.
  const auto coordinate = [](const std::optional<std::string>& text) {
    auto bytes = vostrel_common::base64::decode_url(text.value_or(""));
    std::string value = bytes ? *bytes : "<not base64url>";
    // Pads on the left to 32 bytes, so a 31-byte coordinate gains one zero byte and equals the
    // full-width form. The number stays the same because the bytes are big-endian.
    return value.size() < 32 ? std::string(32 - value.size(), '\0') + value : value;
  };
  const auto expected = f.client.public_jwk();
  EXPECT_EQ(decoded->jwk.crv, expected.crv);
  EXPECT_EQ(coordinate(decoded->jwk.x), coordinate(expected.x));
  EXPECT_EQ(coordinate(decoded->jwk.y), coordinate(expected.y));
}

}  // namespace
