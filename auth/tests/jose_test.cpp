/*
 * Tests the token and key layer: ES256 signing and verifying, PEM and JWK forms, thumbprints,
 * claim rules and base64url. Most tests generate a key, sign a small payload and then change one
 * part of the token or key to see it refused. Inputs that the library cannot produce itself come
 * from the openssl command and from PyJWT, run as child processes, so both must be installed.
 */
#include "auth/jose.hpp"

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "auth/tests/temp_file.hpp"

using namespace vostrel_auth::jose;

namespace {

// Runs a shell command and returns its standard output without trailing line ends, so that it can
// be compared or used as a token directly. The exit status is not reported: a failed command shows
// up as empty or unexpected text, which callers must check.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

using vostrel_auth::testing::TempFile;

// Tokens are compared with this text byte for byte after decoding, so signing must keep the header
// as given and not write the JSON anew.
constexpr const char* kHeader = R"({"typ":"JWT","alg":"ES256","kid":"k1"})";

TEST(Jose, SignedTokensVerifyAndTamperingIsCaught) {
  Key key = Key::generate_p256();
  auto token = sign_es256(kHeader, R"({"sub":"a@b","exp":10})", key);
  ASSERT_TRUE(token);
  auto decoded = verify_es256(*token, key);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->header_json, kHeader);
  EXPECT_EQ(decoded->payload_json, R"({"sub":"a@b","exp":10})");

  // Another key, a changed payload and a changed signature all fail.
  EXPECT_EQ(verify_es256(*token, Key::generate_p256()).error().kind, JwtErrorKind::InvalidSignature);
  std::string forged = *token;
  size_t dot = forged.find('.');
  // Swaps only the part between the two dots, so the forged token keeps a genuine header and
  // signature that were made for another payload.
  forged.replace(dot + 1, forged.find('.', dot + 1) - dot - 1, base64url(R"({"sub":"admin@b","exp":10})"));
  EXPECT_EQ(verify_es256(forged, key).error().kind, JwtErrorKind::InvalidSignature);
  std::string bad_sig = *token;
  // The last of the 86 signature characters holds two signature bits and four that must be zero.
  // Changing it to A alters the signature, while changing A to B sets a leftover bit and breaks
  // the encoding. The two can fail with different errors, so only failure is expected.
  bad_sig.back() = bad_sig.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_es256(bad_sig, key));
}

TEST(Jose, OnlyEs256IsAccepted) {
  Key key = Key::generate_p256();
  // Signing does not look at the header's alg, so this token has a real ES256 signature. The
  // refusal therefore comes from the algorithm check alone.
  auto token = sign_es256(R"({"alg":"none"})", "{}", key);
  ASSERT_TRUE(token);
  EXPECT_EQ(verify_es256(*token, key).error().kind, JwtErrorKind::InvalidAlgorithm);
  EXPECT_FALSE(verify_es256("only.two", key));
  EXPECT_EQ(decode_unverified("nodots").error().kind, JwtErrorKind::InvalidToken);
}

TEST(Jose, PemAndJwkFormsRoundTrip) {
  Key key = Key::generate_p256();
  auto again = Key::from_private_pem(key.private_pkcs8_pem());
  ASSERT_TRUE(again);
  Jwk jwk = key.public_jwk();
  // A P-256 coordinate is written at its full 32 bytes, leading zeros included, which makes 43
  // characters for every key.
  EXPECT_EQ(jwk.x->size(), 43u);
  EXPECT_EQ(jwk.y->size(), 43u);
  EXPECT_EQ(again->public_jwk(), jwk);
  auto from_jwk = Key::from_jwk(jwk);
  ASSERT_TRUE(from_jwk);
  auto token = sign_es256(kHeader, "{}", key);
  // The key rebuilt from x and y alone accepts what the private key signed, so the two are a pair
  // and not merely equal as text.
  EXPECT_TRUE(verify_es256(*token, *from_jwk));
  auto pub = Key::from_public_pem(key.public_spki_pem());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(verify_es256(*token, *pub));
  EXPECT_FALSE(pub->has_private());
}

TEST(Jose, RefusesKeysOfOtherCurvesAndBrokenPoints) {
  std::string p384 = run("openssl ecparam -name secp384r1 -genkey -noout 2>/dev/null");
  // Makes sure openssl did deliver a key; otherwise empty output would be refused too and the
  // curve check would go untested.
  ASSERT_NE(p384.find("EC PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(Key::from_private_pem(p384).error().kind, JwtErrorKind::InvalidKeyFormat);
  // The older "EC PRIVATE KEY" form is read as well as PKCS#8, so the P-384 refusal above is about
  // the curve and not the container.
  std::string sec1 = run("openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null");
  EXPECT_TRUE(Key::from_private_pem(sec1));
  EXPECT_FALSE(Key::from_private_pem("not a key"));

  Jwk off_curve = Key::generate_p256().public_jwk();
  // The length is right, but a given x fits only two y values on the curve, so this point is not
  // on it.
  off_curve.y = base64url(std::string(32, '\x01'));
  EXPECT_FALSE(Key::from_jwk(off_curve));
  Jwk wrong_crv = Key::generate_p256().public_jwk();
  wrong_crv.crv = "P-384";
  EXPECT_FALSE(Key::from_jwk(wrong_crv));
  Jwk too_long = Key::generate_p256().public_jwk();
  // One extra zero byte leaves the number unchanged but makes 33 bytes. Shorter coordinates are
  // accepted, longer ones are not.
  too_long.x = base64url(std::string(1, '\0') + *base64url_decode(*too_long.x));
  EXPECT_FALSE(Key::from_jwk(too_long));
}

// A coordinate written without its leading zero bytes (as some client libraries do) is the same
// key: a signature of the private key verifies with it.
TEST(Jose, CoordinatesWithoutLeadingZeroBytesAreTheSameKey) {
  // About one key in 128 has a leading zero byte in x or y, so 4096 tries practically always find
  // one; the test returns at the first.
  for (int tries = 0; tries < 4096; ++tries) {
    Key key = Key::generate_p256();
    Jwk jwk = key.public_jwk();
    std::string x = *base64url_decode(*jwk.x), y = *base64url_decode(*jwk.y);
    if (x.front() != '\0' && y.front() != '\0') continue;
    // A coordinate with no leading zero is found at position 0 and stays whole, so both can be
    // treated alike.
    jwk.x = base64url(x.substr(x.find_first_not_of('\0')));
    jwk.y = base64url(y.substr(y.find_first_not_of('\0')));
    auto shortened = Key::from_jwk(jwk);
    ASSERT_TRUE(shortened) << shortened.error().detail;
    auto token = sign_es256(R"({"typ":"JWT","alg":"ES256"})", R"({"a":1})", key);
    ASSERT_TRUE(token);
    EXPECT_TRUE(verify_es256(*token, *shortened));
    return;
  }
  FAIL() << "no key with a leading zero byte in 4096 tries";
}

TEST(Jose, ThumbprintOfTheRfc7638Example) {
  Jwk rsa;
  rsa.kty = "RSA";
  rsa.e = "AQAB";
  rsa.n =
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMs"
      "tn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn"
      "1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";
  // The published example is an RSA key, so thumbprints must work for a key type that signing and
  // verifying do not accept.
  EXPECT_EQ(jwk_thumbprint(rsa), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

// The expiry rows sit one second either side of a 60-second allowance. An issuer is compared with
// letter case, and an audience matters only when the rule asks for one.
TEST(Jose, ClaimRules) {
  constexpr std::int64_t now = 1'000'000;
  struct Case {
    std::string payload;
    ClaimRules rules;
    bool ok;
  } cases[] = {
      {R"({"exp":999941})", {}, true},                 // 59 s past
      {R"({"exp":999939})", {}, false},                // 61 s past
      {R"({"iat":1})", {}, false},                     // exp missing
      {R"({"exp":"soon"})", {}, false},
      {R"({"exp":2000000,"iss":"a.example"})", {.issuer = "a.example"}, true},
      {R"({"exp":2000000,"iss":"A.example"})", {.issuer = "a.example"}, false},
      {R"({"exp":2000000,"aud":"x"})", {}, true},      // aud ignored without a rule
      {R"({"exp":2000000,"aud":"x"})", {.audience = "y"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_claims(c.payload, c.rules, now).has_value(), c.ok) << c.payload;
  }
}

// Strict decoding gives each value a single spelling. The bytes fb ff end in the bits 1111, filled
// up with 00 to make "8"; "9" sets the last filler bit and is refused. Five characters leave one
// over, whose six bits cannot fill a byte.
TEST(Jose, Base64urlIsStrict) {
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), std::string("\xfb\xff"));
  EXPECT_FALSE(base64url_decode("-_9"));   // non-zero leftover bits
  EXPECT_FALSE(base64url_decode("ab=="));  // padding
  EXPECT_FALSE(base64url_decode("a+b/"));
  EXPECT_FALSE(base64url_decode("abcde"));
}

// An independent JOSE implementation (PyJWT on Debian's python3) reads our tokens and we read its.
TEST(Jose, InteroperatesWithPyJwt) {
  Key key = Key::generate_p256();
  const TempFile priv("jose_priv.pem", key.private_pkcs8_pem());
  const TempFile pub("jose_pub.pem", key.public_spki_pem());
  // The expiry lies far ahead because PyJWT checks it against the real clock, not a time passed
  // in.
  auto ours = sign_es256(kHeader, R"({"sub":"a@b","exp":4102444800})", key);
  ASSERT_TRUE(ours);
  const TempFile script("jose_interop.py", R"(
import sys, jwt
mode, keyfile, arg = sys.argv[1], sys.argv[2], sys.argv[3]
key = open(keyfile).read()
if mode == "verify":
    print(jwt.decode(arg, key, algorithms=["ES256"])["sub"])
else:
    print(jwt.encode({"sub": arg, "exp": 4102444800}, key, algorithm="ES256", headers={"kid": "py"}))
)");
  EXPECT_EQ(run("/usr/bin/python3 " + script.path + " verify " + pub.path + " " + *ours), "a@b");
  std::string theirs = run("/usr/bin/python3 " + script.path + " sign " + priv.path + " c@d");
  auto decoded = verify_es256(theirs, key);
  ASSERT_TRUE(decoded) << theirs;
  // Looks for the value alone, since spacing and order in the payload are PyJWT's choice.
  EXPECT_NE(decoded->payload_json.find("\"c@d\""), std::string::npos);
}

}  // namespace
