// The token endpoints under /auth against `vostrel-server api`: login, the cap of ten refresh
// tokens, single-use rotation, DPoP-bound tokens for proofs made by an independent JOSE library,
// logout, and the answers to refused credentials and bad bodies.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "auth/jose.hpp"
#include "tests/support/api_harness.hpp"

using namespace vostrel_e2e;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The admin's reference as username@domain, the form the sub claim of an access token carries.
const std::string kAdminRef = std::string("admin@") + kDomain;

// Building the body through the JSON library rather than by joining strings escapes special
// characters, so the very long and multi-byte passwords still arrive as valid JSON.
std::string credentials(const std::string& username, const std::string& password) {
  return json::serialize(json::object{{"username", username}, {"password", password}});
}

// Refresh, DPoP and logout take this same body; of the four endpoints only login takes
// credentials.
std::string token_body(const std::string& token) { return json::serialize(json::object{{"token", token}}); }

// Parses with an error code, so a malformed body records a failure with its text and gives an
// empty object instead of throwing. Valid JSON that is no object also gives an empty one, without
// a failure here; the caller's own checks then trip over the missing members.
json::object object_of(const HttpResponse& r) {
  boost::system::error_code ec;
  auto value = json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  return !ec && value.is_object() ? value.as_object() : json::object{};
}

// Boost.JSON iterates a parsed object in the order its members were read, so comparing this list
// with a literal checks the order on the wire as well as the names.
std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& member : o) keys.emplace_back(member.key());
  return keys;
}

// A missing member and one that is not a string both come back as an empty string, which lets
// callers compare directly without the exception that at() would throw.
std::string text_at(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The refresh token of a fresh login.
std::string login(ApiProcess& api, const std::string& username) {
  // The status check is non-fatal because a fatal one cannot return from a function with a result;
  // after a failed login the caller goes on with an empty token.
  const auto r = request("POST", api.url("/auth/login"), {}, credentials(username, kBootstrapPassword));
  EXPECT_EQ(r.status, 200) << r.body;
  return text_at(object_of(r), "token");
}

// Counts expired rows too, since the cap on tokens is a cap on stored rows. The number comes back
// as text, so callers compare strings.
std::string count_tokens(ApiProcess& api, const std::string& user_ref) {
  return api.sql("SELECT count(*) FROM refresh_tokens WHERE user_ref = '" + user_ref + "'")[0][0];
}

// DPoP proofs written by PyJWT with `cryptography`, Debian's interpreter and packages.
class PyProofs {
 public:
  // Both members are initialised before the body runs, so the key exists when its PEM is written.
  // The process id in the directory name keeps test processes that run side by side from
  // overwriting each other's key. Each temporary stream is closed at the end of its statement, so
  // the files are complete before Python reads them.
  PyProofs() : dir_(fs::temp_directory_path() / ("vostrel_e2e_dpop_" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "key.pem") << key_.private_pkcs8_pem();
    // Arguments are the key file, then either "thumbprint" or method, URI, age and an optional
    // access token. The thumbprint is hashed over just four public members with sorted names and
    // no spaces, because one different byte would change the digest. Each proof gets a new jti, so
    // two proofs for the same request are never the same one replayed.
    std::ofstream(dir_ / "proof.py") << R"(import base64, hashlib, json, sys, time, uuid
import jwt
from cryptography.hazmat.primitives.serialization import load_pem_private_key
from jwt.algorithms import ECAlgorithm
key = load_pem_private_key(open(sys.argv[1], "rb").read(), password=None)
public = ECAlgorithm.to_jwk(key.public_key())
public = json.loads(public) if isinstance(public, str) else public
jwk = {k: public[k] for k in ("crv", "kty", "x", "y")}
if sys.argv[2] == "thumbprint":
    canonical = json.dumps(jwk, sort_keys=True, separators=(",", ":")).encode()
    print(base64.urlsafe_b64encode(hashlib.sha256(canonical).digest()).rstrip(b"=").decode())
    sys.exit(0)
claims = {"jti": str(uuid.uuid4()), "htm": sys.argv[2], "htu": sys.argv[3],
          "iat": int(time.time()) - int(sys.argv[4])}
if len(sys.argv) > 5:
    digest = hashlib.sha256(sys.argv[5].encode()).digest()
    claims["ath"] = base64.urlsafe_b64encode(digest).rstrip(b"=").decode()
print(jwt.encode(claims, key, algorithm="ES256", headers={"typ": "dpop+jwt", "jwk": jwk}))
)";
  }
  ~PyProofs() {
    // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A proof of `htm` on `htu` issued `age` seconds ago, bound to `access_token` when given.
  std::string proof(const std::string& htm, const std::string& htu, int age = 0,
                    const std::string& access_token = "") {
    // Single quotes keep the shell from acting on characters in the URI. The age is subtracted
    // from the current time, so 61 gives an iat of 61 seconds ago. The token goes in unquoted,
    // which suits the dots, dashes and base64url letters of a JWT but not text with spaces.
    std::string args = "'" + htm + "' '" + htu + "' " + std::to_string(age);
    if (!access_token.empty()) args += " " + access_token;
    return run(args);
  }
  // Computed by the script from the same key file, so it is independent of the library the server
  // uses for its own digest.
  std::string thumbprint() { return run("thumbprint"); }

 private:
  // Runs the script and returns its output without the newline that print adds; left in place, it
  // would end up inside a request header.
  std::string run(const std::string& args) {
    const std::string command =
        "/usr/bin/python3 " + (dir_ / "proof.py").string() + " " + (dir_ / "key.pem").string() + " " + args;
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    // The expectation above only records the failure, so this return is what keeps a null pipe
    // from being read.
    if (!pipe) return out;
    // A proof longer than 511 characters arrives in several pieces, which the loop joins.
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    // pclose waits for the interpreter and gives its exit status, so a Python exception fails the
    // test here with the command shown, not later as an odd refusal.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  fs::path dir_;
  // Made anew for each object, so all proofs and the thumbprint of one object share a key, while
  // another object would have a different one.
  vostrel_auth::jose::Key key_ = vostrel_auth::jose::Key::generate_p256();
};

TEST(AuthApi, LoginAnswersTheRefreshTokenAndTheDocumentListsTheGroup) {
  auto& api = shared_api();
  const auto r = request("POST", api.url("/auth/login"), {}, credentials("admin", kBootstrapPassword));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  const auto body = object_of(r);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"expiresOn", "token", "user"}));
  const auto token = text_at(body, "token");
  // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 bits a
  // character is 42.7, rounded up.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Comparing the serialised text pins both the members and their order, and fails if the answer
  // ever gains another user field.
  EXPECT_EQ(json::serialize(body.at("user")), R"({"homeServer":"e2e.example","username":"admin"})");
  // One stored row, by digest only, expiring a week after it was made, as the answer says.
  const auto rows = api.sql(
      "SELECT expires_at - created_at = interval '7 days', "
      "to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS') FROM refresh_tokens "
      "WHERE token_hash = sha256('" +
      token + "'::bytea)");
  // The digest is taken over the token's text as sent, not over decoded bytes. The check is fatal
  // because the next lines index the first row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "t");
  // The first 19 characters run from the year to the seconds, as in 2000-01-02T03:04:05; fraction
  // and zone are cut off because the SQL format has neither.
  EXPECT_EQ(text_at(body, "expiresOn").substr(0, 19), rows[0][1]);

  // The four operations, tagged Auth, open to anyone, each with a required JSON body.
  const auto document = object_of(request("GET", api.url("/api/docs/openapi.json")));
  // A reference into the document, which is why that is kept in a named variable for the whole
  // loop.
  const auto& paths = document.at("paths").as_object();
  for (const char* path : {"/auth/login", "/auth/refresh", "/auth/dpop", "/auth/logout"}) {
    ASSERT_TRUE(paths.contains(path)) << path;
    const auto& op = paths.at(path).as_object().at("post").as_object();
    EXPECT_EQ(json::serialize(op.at("tags")), R"(["Auth"])") << path;
    EXPECT_FALSE(op.contains("security")) << path;
    EXPECT_EQ(op.at("requestBody").at("required"), true) << path;
    // Each operation describes a single response, so documenting a further status means changing
    // this count.
    EXPECT_EQ(op.at("responses").as_object().size(), 1u) << path;
  }
}

TEST(AuthApi, LoginKeepsAtMostTenRefreshTokens) {
  auto& api = shared_api();
  struct Case {
    const char* username;
    // 9 is the largest count that leaves room for the new token: 9 + 1 = 10 and nothing goes. With
    // 14, login makes 15 and the five oldest, rows 10 to 14, must go.
    int stored;  // seeded rows, one day apart, the older half expired
  } cases[] = {{"moderator", 9}, {"user", 14}};
  for (const auto& c : cases) {
    const std::string ref = std::string(c.username) + "@" + kDomain;
    // Row i was made i days ago and expires in 7 - i days: row 1 has six days left, row 7 runs out
    // on insertion and row 14 ran out a week ago. Hashing the reference with i lets the test work
    // out later which rows survived.
    api.sql(
        "INSERT INTO refresh_tokens (id, user_ref, token_hash, created_at, expires_at) "
        "SELECT gen_random_uuid(), '" +
        ref + "', sha256(('" + ref +
        "' || i)::bytea), "
        "now() - i * interval '1 day', now() + (7 - i) * interval '1 day' "
        "FROM generate_series(1, " +
        std::to_string(c.stored) + ") AS i");
    // Holds only if the user had no tokens before the seeding, which the arithmetic of the cap
    // depends on.
    ASSERT_EQ(count_tokens(api, ref), std::to_string(c.stored));
    const auto token = login(api, c.username);
    EXPECT_EQ(count_tokens(api, ref), "10") << c.username;
    // The oldest went; the nine newest seeded rows and the new token stay.
    const auto kept = api.sql("SELECT count(*) FROM refresh_tokens WHERE user_ref = '" + ref +
                              "' AND token_hash IN "
                              "(SELECT sha256(('" +
                              ref + "' || i)::bytea) FROM generate_series(1, 9) AS i)");
    // Nine in both cases. Rows 7 to 9 have expired and still count, so the cap goes by age of
    // creation and does not clear expired rows first.
    EXPECT_EQ(kept[0][0], std::to_string(std::min(c.stored, 9))) << c.username;
    // The total of ten could also be reached by dropping the token just issued, so its own row is
    // looked up by digest.
    EXPECT_EQ(api.sql("SELECT count(*) FROM refresh_tokens WHERE token_hash = sha256('" + token +
                      "'::bytea)")[0][0],
              "1");
  }
}

// Follows one chain of tokens: the first is spent by a refresh, its successor is revoked by a
// logout, and a third is made to expire.
TEST(AuthApi, RefreshSpendsTheTokenOnceAndLogoutRevokesIt) {
  auto& api = shared_api();
  const auto first = login(api, "admin");
  const auto r = request("POST", api.url("/auth/refresh"), {}, token_body(first));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = object_of(r);
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"expiresOn", "refreshExpiresOn", "refreshToken", "token", "user"}));
  const auto second = text_at(body, "refreshToken");
  EXPECT_EQ(second.size(), 43u);
  EXPECT_NE(second, first);
  EXPECT_EQ(json::serialize(body.at("user")), R"({"homeServer":"e2e.example","username":"admin"})");
  // The access token opens the API.
  const auto me =
      request("GET", api.url("/api/v1/users/me"), {"Authorization: Bearer " + text_at(body, "token")});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(text_at(object_of(me), "username"), "admin");

  // Replays the token that the refresh above consumed; the message does not tell a spent token
  // from an expired one.
  const auto again = request("POST", api.url("/auth/refresh"), {}, token_body(first));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(code_of(again), "vostrel.auth.unauthorized");
  EXPECT_EQ(message_of(again), "Invalid or expired refresh token.");

  // The second token has not been used yet, so the refusal that follows can only come from the
  // logout.
  const auto out = request("POST", api.url("/auth/logout"), {}, token_body(second));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "");
  const auto after = request("POST", api.url("/auth/refresh"), {}, token_body(second));
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(message_of(after), "Invalid or expired refresh token.");
  // Unknown or already revoked: still 200.
  EXPECT_EQ(request("POST", api.url("/auth/logout"), {}, token_body(second)).status, 200);

  // An expired token no longer refreshes but logout still deletes its row.
  const auto expired = login(api, "admin");
  // Selecting by digest ages this one row and leaves the admin's other tokens alone.
  api.sql("UPDATE refresh_tokens SET expires_at = now() - interval '1 second' WHERE token_hash = sha256('" +
          expired + "'::bytea)");
  EXPECT_EQ(request("POST", api.url("/auth/refresh"), {}, token_body(expired)).status, 401);
  EXPECT_EQ(request("POST", api.url("/auth/logout"), {}, token_body(expired)).status, 200);
  EXPECT_EQ(api.sql("SELECT count(*) FROM refresh_tokens WHERE token_hash = sha256('" + expired +
                    "'::bytea)")[0][0],
            "0");
}

TEST(AuthApi, DpopTokenIsBoundToTheProofKey) {
  auto& api = shared_api();
  PyProofs keys;
  // Stand in for a proxy that ends TLS, so the server has to build the URI of a proof from these
  // headers and not from the address the test connects to.
  const std::vector<std::string> forwarded = {"X-Forwarded-Proto: https",
                                              "X-Forwarded-Host: chat.example:443"};
  // Carries no port although the forwarded host says 443: the default port of https has to be
  // dropped before the two are compared.
  const std::string htu = "https://chat.example/auth/dpop";
  // Takes its list by value, so the headers stored in the table stay as written.
  auto with = [&](std::vector<std::string> headers) {
    headers.insert(headers.end(), forwarded.begin(), forwarded.end());
    return headers;
  };
  // One token serves all the refusals. If any of them spent it, the accepted request further down
  // would fail.
  const auto refresh_token = login(api, "admin");

  // Refused proofs leave the refresh token as it was.
  struct Refusal {
    // The proofs are made while the table is built, so a row may be sent slightly later than its
    // age says. That only makes the 61-second proof older and cannot bring it back within the
    // limit.
    const char* name;
    std::vector<std::string> headers;
    const char* message;
  } refusals[] = {
      {"no proof", {}, "A DPoP proof header is required."},
      {"empty proof", {"DPoP;"}, "A DPoP proof header is required."},
      {"61 s old", {"DPoP: " + keys.proof("POST", htu, 61)}, "Invalid DPoP proof."},
      {"other method", {"DPoP: " + keys.proof("GET", htu)}, "Invalid DPoP proof."},
      {"other path",
       {"DPoP: " + keys.proof("POST", "https://chat.example/auth/refresh")},
       "Invalid DPoP proof."},
      {"bound to a token", {"DPoP: " + keys.proof("POST", htu, 0, "some-token")}, "Invalid DPoP proof."},
  };
  for (const auto& c : refusals) {
    const auto r = request("POST", api.url("/auth/dpop"), with(c.headers), token_body(refresh_token));
    EXPECT_EQ(r.status, 401) << c.name << ": " << r.body;
    EXPECT_EQ(message_of(r), c.message) << c.name;
  }
  EXPECT_EQ(api.sql("SELECT count(*) FROM refresh_tokens WHERE token_hash = sha256('" + refresh_token +
                    "'::bytea)")[0][0],
            "1");

  // The query string is not part of the URI a proof names.
  const auto r = request("POST", api.url("/auth/dpop?from=test"), with({"DPoP: " + keys.proof("POST", htu)}),
                         token_body(refresh_token));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = object_of(r);
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"expiresOn", "refreshExpiresOn", "refreshToken", "token", "user"}));
  const auto access = text_at(body, "token");
  // Checks the signature with the server's configured key, so the claims below are read from a
  // token that was really signed by it.
  auto signer = vostrel_auth::jose::Key::from_private_pem(api.auth().jwt_signing_keys.at("primary"));
  ASSERT_TRUE(signer);
  auto verified = vostrel_auth::jose::verify_es256(access, *signer);
  ASSERT_TRUE(verified) << access;
  const auto claims = json::parse(verified->payload_json).as_object();
  // The binding itself: the jkt in the token must equal the thumbprint that Python computed for
  // the proof key.
  EXPECT_EQ(text_at(claims.at("cnf").as_object(), "jkt"), keys.thumbprint());
  EXPECT_EQ(text_at(claims, "token_use"), "dpop");
  EXPECT_EQ(text_at(claims, "sub"), kAdminRef);
  // A bound token lives five minutes, counted from its own iat so that the clock of the test plays
  // no part.
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 300);

  // The presented token is spent; its successor and the bound token work.
  const auto reuse = request("POST", api.url("/auth/dpop"), with({"DPoP: " + keys.proof("POST", htu)}),
                             token_body(refresh_token));
  // The proof sent here is newly made and valid, so the refusal is about the spent refresh token
  // and not about a repeated proof.
  EXPECT_EQ(reuse.status, 401);
  EXPECT_EQ(message_of(reuse), "Invalid or expired refresh token.");
  // Using a bound token takes the DPoP scheme and a proof for this very method and URI that also
  // carries the token's hash.
  const auto me =
      request("GET", api.url("/api/v1/users/me"),
              with({"Authorization: DPoP " + access,
                    "DPoP: " + keys.proof("GET", "https://chat.example/api/v1/users/me", 0, access)}));
  EXPECT_EQ(me.status, 200) << me.body;
  // The successor is accepted by the plain refresh endpoint without a proof, so the key binds the
  // access token and not the refresh token.
  EXPECT_EQ(request("POST", api.url("/auth/refresh"), {}, token_body(text_at(body, "refreshToken"))).status,
            200);
}

TEST(AuthApi, RefusedCredentials) {
  auto& api = shared_api();
  // A row without credentials on this server, and two accounts whose stored hash went wrong.
  api.sql("INSERT INTO users (username, home_server, date_created) VALUES ('ghost', 'e2e.example', now())");
  // With another salt the record can still be read, but the right password no longer matches it
  // and gives 401. The unreadable hash set next gives 500 instead. Both changes stay in the
  // database, so later logins as these users there would fail.
  api.sql("UPDATE users SET password_salt = 'AAAAAAAAAAAAAAAAAAAAAA' WHERE username = 'moderator'");
  api.sql("UPDATE users SET password_hash = 'not a phc string' WHERE username = 'user'");
  // Every 401 row expects the same text, so an answer does not reveal whether the account exists.
  // The Admin row shows that usernames are case-sensitive.
  struct Case {
    const char* username;
    std::string password;
    long status;
    const char* message;
  } cases[] = {
      {"admin", "wrong", 401, "Invalid username or password."},
      {"Admin", kBootstrapPassword, 401, "Invalid username or password."},
      {"nobody", kBootstrapPassword, 401, "Invalid username or password."},
      {"ghost", kBootstrapPassword, 401, "Invalid username or password."},
      {"moderator", kBootstrapPassword, 401, "Invalid username or password."},
      {"user", kBootstrapPassword, 500, "An internal error occurred."},
      // 1024 two-byte characters pass the length rule and fail as a wrong password.
      {"admin",
       [] {
         // Two bytes in UTF-8, so the password is 2048 bytes long; it passes because the limit of
         // 1024 counts characters.
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\u00e9";
         return s;
       }(),
       401, "Invalid username or password."},
  };
  for (const auto& c : cases) {
    const auto r = request("POST", api.url("/auth/login"), {}, credentials(c.username, c.password));
    EXPECT_EQ(r.status, c.status) << c.username << ": " << r.body;
    EXPECT_EQ(message_of(r), c.message) << c.username;
  }
  // Counts the whole table, not one user's rows, so it holds only while no successful login has
  // left a token in this database.
  EXPECT_EQ(api.sql("SELECT count(*) FROM refresh_tokens")[0][0], "0");
  // The 500 answer hides its cause from the client, so the log is where it must show. The test
  // waits because the line may arrive after the response.
  EXPECT_TRUE(api.wait_for("login verify failed: password hash: ")) << api.log();
}

TEST(AuthApi, BadBodies) {
  auto& api = shared_api();
  // One character over the limit of 1024, and a run of letters that would be easy to find if it
  // leaked into a response or the log.
  const std::string secret(1025, 's');
  // A body of the wrong shape gives 400, a field of the right type but outside its limits gives
  // 422, and a wrong media type gives 415 even with valid JSON. A null expiresOn is accepted, so
  // that row gets as far as the unknown token. An empty token is refused on refresh but is nothing
  // to revoke on logout, hence 200.
  struct Case {
    const char* path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    const char* code;
  } cases[] = {
      {"/auth/login", {}, R"({"username":"admin"})", 400, "vostrel.request.invalid_payload"},
      {"/auth/login", {}, "not json", 400, "vostrel.request.invalid_payload"},
      {"/auth/login", {}, "", 400, "vostrel.request.invalid_payload"},
      {"/auth/login",
       {"Content-Type: text/plain"},
       credentials("admin", "vostrel"),
       415,
       "vostrel.request.unsupported_media_type"},
      {"/auth/login", {}, credentials(std::string(257, 'a'), "vostrel"), 422, "vostrel.validation.failed"},
      {"/auth/login", {}, credentials("admin", ""), 422, "vostrel.validation.failed"},
      {"/auth/login", {}, credentials("admin", secret), 422, "vostrel.validation.failed"},
      {"/auth/refresh",
       {},
       R"({"token":"x","expiresOn":"yesterday"})",
       400,
       "vostrel.request.invalid_payload"},
      {"/auth/refresh", {}, R"({"token":"x","expiresOn":null})", 401, "vostrel.auth.unauthorized"},
      {"/auth/refresh", {}, R"({"token":""})", 401, "vostrel.auth.unauthorized"},
      {"/auth/refresh",
       {"Content-Type: text/plain"},
       R"({"token":"x"})",
       415,
       "vostrel.request.unsupported_media_type"},
      {"/auth/dpop", {}, R"({"tok":"x"})", 400, "vostrel.request.invalid_payload"},
      {"/auth/logout", {}, "{}", 400, "vostrel.request.invalid_payload"},
      {"/auth/logout", {}, R"({"token":""})", 200, ""},
  };
  for (const auto& c : cases) {
    const auto r = request("POST", api.url(c.path), c.headers, c.body);
    // The body is cut to 80 characters so that a failure does not print the long password in full.
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 80) << ": " << r.body;
    // An empty code marks the row that succeeds, whose answer has no error to read.
    if (*c.code) {
      EXPECT_EQ(code_of(r), c.code) << c.path << " " << c.body.substr(0, 80);
    }
    // A refused password names the rule, never the value.
    EXPECT_EQ(r.body.find(secret), std::string::npos) << c.path;
  }
  // Sent once more to read the message, which has to name the field even though it may not repeat
  // the value.
  const auto r = request("POST", api.url("/auth/login"), {}, credentials("admin", secret));
  EXPECT_NE(message_of(r).find("password"), std::string::npos) << r.body;
  // Checked last, so it covers the log lines of all the requests above.
  EXPECT_EQ(api.log().find(secret), std::string::npos);
}

}  // namespace
