// `vostrel-server api` over HTTPS: the discovery documents, server information and settings, and
// the three searches, on a database seeded per test process.
#include <boost/json.hpp>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/oidc.hpp"
#include "auth/jose.hpp"
#include "tests/support/api_harness.hpp"

using namespace vostrel_e2e;
namespace jose = vostrel_auth::jose;

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";

// Sends the GET with a bearer token issued for `user`. The path goes into the URL as written, so
// callers percent-encode query text themselves, as in "zed%20far".
HttpResponse get_as(const std::string& user, const std::string& path) {
  auto& api = shared_api();
  return request("GET", api.url(path), {"Authorization: Bearer " + api.bearer_token(user)});
}

// The error_code overload turns a malformed body into a recorded test failure that shows the text,
// instead of an exception. On failure the result is a JSON null: `column` answers that with an
// empty list, while tests that call `at` on it directly end with an exception.
boost::json::value parse(const HttpResponse& r) {
  boost::system::error_code ec;
  auto value = boost::json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  return value;
}

// The texts at `member` (a path of object keys) of each element of the array `list`.
std::vector<std::string> column(const HttpResponse& r, const char* list, std::vector<const char*> member) {
  std::vector<std::string> out;
  auto body = parse(r);
  // An error envelope or an answer without the list gives an empty vector, so the caller's
  // comparison fails and prints both sides instead of throwing here.
  if (!body.is_object() || !body.as_object().contains(list)) return out;
  for (const auto& element : body.at(list).as_array()) {
    // The pointer descends one key at a time: with {"user", "username"} it moves from the element
    // to its "user" object and then to the name inside. A missing key throws.
    const boost::json::value* v = &element;
    for (const char* key : member) v = &v->at(key);
    // Values that are not strings are written as JSON, so a null becomes the text "null". The
    // e-mail and avatar checks below compare against that text.
    out.emplace_back(v->is_string() ? std::string(v->as_string()) : boost::json::serialize(*v));
  }
  return out;
}

// A user of this server without any role: signed in, granted nothing.
void add_local_user(const std::string& name) {
  // The conflict clause makes the call repeatable: two tests ask for "norole" and may share a
  // database, in which case the second insert does nothing.
  shared_api().sql("INSERT INTO users (username, home_server, date_created) VALUES ('" + name +
                   "', 'e2e.example', now()) ON CONFLICT DO NOTHING");
}

// ---- discovery ------------------------------------------------------------------------------

TEST(Oidc, ConfigurationNamesTheOriginTheClientAddressed) {
  auto& api = shared_api();
  struct Case {
    std::vector<std::string> headers;
    const char* origin;
  } cases[] = {
      {{"X-Forwarded-Proto: https", "X-Forwarded-Host: chat.example", "X-Forwarded-Port: 443"},
       "https://chat.example"},
      {{"X-Forwarded-Proto: https", "X-Forwarded-Host: chat.example", "X-Forwarded-Port: 8443"},
       "https://chat.example:8443"},
      // A port inside the forwarded host wins over the forwarded port.
      {{"X-Forwarded-Proto: https", "X-Forwarded-Host: chat.example:9000", "X-Forwarded-Port: 8443"},
       "https://chat.example:9000"},
      // Without a forwarded scheme the default port of "http" is 80, so 443 stays.
      {{"X-Forwarded-Host: chat.example", "X-Forwarded-Port: 443"}, "http://chat.example:443"},
  };
  for (const auto& c : cases) {
    const auto r = request("GET", api.url("/.well-known/openid-configuration"), c.headers);
    const std::string o = c.origin;
    EXPECT_EQ(r.status, 200) << o;
    EXPECT_EQ(r.content_type, kJson);
    // The whole body is compared as text, so an extra member, a missing one or a change in the
    // alphabetical key order fails too. The origin must show up in three places: the authorization
    // endpoint, the issuer and the key set address.
    EXPECT_EQ(
        r.body,
        R"({"authorization_endpoint":")" + o +
            R"(/auth/dpop","id_token_signing_alg_values_supported":["ES256"],"issuer":")" + o +
            R"(","jwks_uri":")" + o +
            R"(/.well-known/jwks.json","response_types_supported":["code"],"subject_types_supported":["public"]})")
        << o;
  }
}

TEST(Oidc, KeySetVerifiesTheServersTokens) {
  auto& api = shared_api();
  const auto r = request("GET", api.url("/.well-known/jwks.json"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, kJson);
  const auto body = parse(r);
  EXPECT_EQ(body.at("keys").as_array().size(), 1u);
  const auto& key = body.at("keys").at(0).as_object();
  // The coordinates are taken from the answer because the test does not know the server's key in
  // advance. Their lengths are checked first, then they are put back into the expected text.
  const std::string x(key.at("x").as_string()), y(key.at("y").as_string());
  // A P-256 coordinate has 32 bytes, or 256 bits. Base64url without padding carries 6 bits per
  // character, so it takes 43 characters; a shorter text would mean that leading zero bytes were
  // dropped.
  EXPECT_EQ(x.size(), 43u);
  EXPECT_EQ(y.size(), 43u);
  // Rebuilding the complete document around x and y pins all the other members, so a private part
  // such as "d" could not appear in the answer unnoticed.
  EXPECT_EQ(r.body, R"({"keys":[{"alg":"ES256","crv":"P-256","kid":"primary","kty":"EC","use":"sig","x":")" +
                        x + R"(","y":")" + y + R"("}]})");

  // The published key is the one the server's tokens verify with.
  auto set = jose::parse_jwk_set(r.body);
  // The assertions stop the test before the set or the key is dereferenced when the published text
  // cannot be parsed back.
  ASSERT_TRUE(set) << r.body;
  auto published = jose::Key::from_jwk(set->at(0));
  ASSERT_TRUE(published);
  EXPECT_TRUE(jose::verify_es256(api.bearer_token("admin"), *published));
  // The same token must fail against a freshly generated key. Without this check a verifier that
  // accepts everything would pass the line above.
  EXPECT_FALSE(jose::verify_es256(api.bearer_token("admin"), jose::Key::generate_p256()));
}

TEST(Oidc, OnlyIdentifiedEllipticCurveKeysArePublished) {
  // Calls the conversion directly, without a request. It starts from a real P-256 public key and
  // then sets members that the published form must ignore or replace.
  jose::Jwk ec = jose::Key::generate_p256().public_jwk();
  ec.kid = "k1";
  ec.crv = "P-384";  // not read: every key here is ES256
  ec.alg = "none";
  ec.x5u = "https://elsewhere.example/cert";
  // Copied after the changes above, so it differs from `ec` in the missing kid alone, and its
  // refusal below can have no other cause.
  jose::Jwk unnamed = ec;
  unnamed.kid.reset();
  // The RSA key has a kid and both of its own parameters, so what sets it apart from the accepted
  // key is its type and not a missing name.
  jose::Jwk rsa{};
  rsa.kty = "RSA";
  rsa.kid = "r1";
  rsa.n = "AQAB";
  rsa.e = "AQAB";

  auto published = vostrel_api::oidc::jwk_to_public_key(ec);
  ASSERT_TRUE(published);
  // The published form states ES256 and P-256 although the input said "none" and "P-384", and x5u
  // is gone. Only the kid and the coordinates come through from the input.
  EXPECT_EQ(boost::json::serialize(to_json(*published)),
            R"({"alg":"ES256","crv":"P-256","kid":"k1","kty":"EC","use":"sig","x":")" + *ec.x + R"(","y":")" +
                *ec.y + R"("})");
  EXPECT_FALSE(vostrel_api::oidc::jwk_to_public_key(unnamed));
  EXPECT_FALSE(vostrel_api::oidc::jwk_to_public_key(rsa));
}

TEST(OpenApi, DiscoveryServerAndSearchOperationsAreDescribed) {
  const auto doc = parse(request("GET", shared_api().url("/api/docs/openapi.json")));
  // The three flags say whether the operation must declare a security requirement, a query
  // parameter and a request body. They are compared in both directions, so a public operation that
  // declares security fails as well.
  struct Case {
    const char* path;
    const char* method;
    const char* id;
    const char* tag;
    bool secured;
    bool query;
    bool body;
  } cases[] = {
      {"/.well-known/openid-configuration", "get", "openid_configuration", "Oidc", false, false, false},
      {"/.well-known/jwks.json", "get", "jwks", "Oidc", false, false, false},
      {"/api/v1/server/info", "get", "server_info", "Server", true, false, false},
      {"/api/v1/server/settings", "get", "server_settings_get", "Server", true, false, false},
      {"/api/v1/server/settings", "patch", "server_settings_patch", "Server", true, false, true},
      {"/api/v1/search/users", "get", "search_users", "Search", true, true, false},
      {"/api/v1/search/communities", "get", "search_communities", "Search", true, true, false},
      {"/api/v1/search/profiles", "get", "search_profiles", "Search", true, true, false},
  };
  for (const auto& c : cases) {
    const auto* op = doc.at("paths").as_object().if_contains(c.path);
    // `if_contains` gives a null pointer for an unknown path. This must stay an ASSERT, because
    // the next line dereferences `op`.
    ASSERT_TRUE(op && op->as_object().contains(c.method)) << c.path << " " << c.method;
    const auto& o = op->at(c.method).as_object();
    EXPECT_EQ(o.at("operationId"), c.id);
    EXPECT_EQ(o.at("tags"), boost::json::array({c.tag})) << c.id;
    EXPECT_EQ(o.contains("security"), c.secured) << c.id;
    EXPECT_EQ(o.contains("requestBody"), c.body) << c.id;
    // Exactly one response is documented per operation, so adding an error response to the
    // description means changing this number.
    EXPECT_EQ(o.at("responses").as_object().size(), 1u) << c.id;
    if (c.query) {
      // The parameter is looked up by position, so "query" has to be the first one the operation
      // lists.
      EXPECT_EQ(o.at("parameters").at(0).at("name"), "query") << c.id;
      EXPECT_EQ(o.at("parameters").at(0).at("in"), "query") << c.id;
      EXPECT_EQ(o.at("parameters").at(0).at("required"), true) << c.id;
    }
  }
  const auto& schemas = doc.at("components").at("schemas").as_object();
  for (const char* name : {"OpenIdConfigurationResponse", "JwksResponse", "JwkPublicKey",
                           "ServerInfoResponse", "ServerSettingsResponse", "PatchServerSettingsRequest"}) {
    EXPECT_TRUE(schemas.contains(name)) << name;
  }
}

// ---- server information and settings -------------------------------------------------------

TEST(Server, InfoForAnySignedInCaller) {
  auto& api = shared_api();
  add_local_user("norole");
  api.sql("UPDATE server_settings SET server_name = 'Test Server', server_description = 'for tests'");
  const auto r = get_as("norole", "/api/v1/server/info");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"description":"for tests","domain":"e2e.example","name":"Test Server",)"
                    R"("version":"2026.612.24275-alpha"})");
  // Without a token the same address is refused: the caller needs no role, but has to be signed
  // in.
  EXPECT_EQ(request("GET", api.url("/api/v1/server/info")).status, 401);

  // Without the row both operations read empty settings; the read writes nothing back.
  api.sql("DELETE FROM server_settings");
  EXPECT_EQ(get_as("norole", "/api/v1/server/info").body,
            R"({"description":"","domain":"e2e.example","name":"","version":"2026.612.24275-alpha"})");
  EXPECT_EQ(get_as("admin", "/api/v1/server/settings").body, R"({"description":"","name":""})");
  // Both reads above ran against an empty table. A server that created the row while reading would
  // leave one for this query to find.
  EXPECT_TRUE(api.sql("SELECT 1 FROM server_settings").empty());
  // Puts the row back. The settings test starts with an UPDATE, which would match nothing in an
  // empty table and leave its starting values unset.
  api.sql("INSERT INTO server_settings (id) VALUES (1)");
}

TEST(Server, SettingsReadAndPatch) {
  auto& api = shared_api();
  // Sets both fields here so that the expected values do not depend on what an earlier test left
  // in the shared row.
  api.sql("UPDATE server_settings SET server_name = 'Before', server_description = 'kept'");
  const std::string url = api.url("/api/v1/server/settings");
  const std::string admin = "Authorization: Bearer " + api.bearer_token("admin");
  const std::string user = "Authorization: Bearer " + api.bearer_token("user");
  // Values on both sides of the limits: a name may have 256 characters and a description 512, so
  // `a257` and `d513` are one too long.
  std::string e256, a257(257, 'a'), d512(512, 'd'), d513(513, 'd');
  // The two-byte character shows that the name limit counts characters: a limit of 256 bytes would
  // refuse this text, which is accepted below.
  for (int i = 0; i < 256; ++i) e256 += "\xC3\xA9";  // 256 characters, 512 bytes

  EXPECT_EQ(request("GET", url, {user}).status, 403);
  EXPECT_EQ(request("GET", url, {admin}).body, R"({"description":"kept","name":"Before"})");

  // The cases run in order on one row and build on each other: "name only" leaves "Alpha", which
  // the next case expects beside its empty description. The refusals also fix the order of the
  // checks: content type and JSON syntax come before the grant, and the grant comes before the
  // rule that a field must be given.
  struct Case {
    const char* name;
    std::string auth;
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::string want;  // the body on success, else the error code
  } cases[] = {
      {"name only", admin, R"({"name":"Alpha"})", {}, 200, R"({"description":"kept","name":"Alpha"})"},
      {"empty description clears it",
       admin,
       R"({"description":""})",
       {},
       200,
       R"({"description":"","name":"Alpha"})"},
      {"longest values",
       admin,
       R"({"name":")" + e256 + R"(","description":")" + d512 + R"("})",
       {},
       200,
       R"({"description":")" + d512 + R"(","name":")" + e256 + R"("})"},
      {"name too long", admin, R"({"name":")" + a257 + R"("})", {}, 422, "vostrel.validation.failed"},
      {"description too long",
       admin,
       R"({"description":")" + d513 + R"("})",
       {},
       422,
       "vostrel.validation.failed"},
      {"empty name", admin, R"({"name":""})", {}, 422, "vostrel.validation.failed"},
      {"no field", admin, "{}", {}, 400, "vostrel.request.bad_request"},
      {"null fields", admin, R"({"name":null,"description":null})", {}, 400, "vostrel.request.bad_request"},
      {"without the grant", user, R"({"name":"x"})", {}, 403, "vostrel.auth.forbidden"},
      {"without the grant, no field", user, "{}", {}, 403, "vostrel.auth.forbidden"},
      {"not JSON, before the grant", user, "nope", {}, 400, "vostrel.request.invalid_payload"},
      {"not an object", admin, "[]", {}, 400, "vostrel.request.invalid_payload"},
      {"wrong content type",
       user,
       R"({"name":"x"})",
       {"Content-Type: text/plain"},
       415,
       "vostrel.request.unsupported_media_type"},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.push_back(c.auth);
    const auto r = request("PATCH", url, headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // One column serves both outcomes: a 200 is compared by its complete body, anything else by
    // the error code of the envelope.
    EXPECT_EQ(r.status == 200 ? r.body : code_of(r), c.want) << c.name;
  }
  EXPECT_EQ(message_of(request("PATCH", url, {admin}, "{}")), "At least one setting field must be provided.");
  // The refusals changed nothing.
  EXPECT_EQ(request("GET", url, {admin}).body,
            R"({"description":")" + d512 + R"(","name":")" + e256 + R"("})");
}

TEST(Server, ConcurrentPatchesOfDifferentFieldsAreBothKept) {
  auto& api = shared_api();
  const std::string url = api.url("/api/v1/server/settings");
  const std::string admin = "Authorization: Bearer " + api.bearer_token("admin");
  // Repeated because a race shows up only in some runs. The round number is part of both values,
  // so a patch that wrote back the other field as it had read it would be visible: in round 7 the
  // answer would still contain "name 6" or "description 6".
  for (int round = 0; round < 20; ++round) {
    const std::string name = "name " + std::to_string(round),
                      description = "description " + std::to_string(round);
    // Both threads wait until the other has arrived, so the two requests leave as close together
    // as possible.
    std::latch start(2);
    // Each thread writes its own element and the test reads them after the joins, so no lock is
    // needed.
    long status[2] = {0, 0};
    std::thread a([&] {
      start.arrive_and_wait();
      status[0] = request("PATCH", url, {admin}, R"({"name":")" + name + R"("})").status;
    });
    std::thread b([&] {
      start.arrive_and_wait();
      status[1] = request("PATCH", url, {admin}, R"({"description":")" + description + R"("})").status;
    });
    a.join();
    b.join();
    // Asserted after both joins. Leaving the test earlier would destroy a thread that is still
    // joinable, which ends the process.
    ASSERT_EQ(status[0], 200);
    ASSERT_EQ(status[1], 200);
    ASSERT_EQ(request("GET", url, {admin}).body,
              R"({"description":")" + description + R"(","name":")" + name + R"("})")
        << "round " << round;
  }
}

// ---- search ---------------------------------------------------------------------------------

// Users of another server "capuser00".."capuser29" with profiles, and three users that match
// "zed" in their username, e-mail address or home server.
void seed_users() {
  // Safe to repeat in one database, since each insert skips rows that exist. The 30 "capuser"
  // accounts exceed the 25 results a search returns. Of the two live rows, capuser03's lies an
  // hour ahead and capuser04's has already expired, so one must read as online and the other as
  // offline.
  shared_api().sql(
      "INSERT INTO users (username, home_server, date_created) SELECT 'capuser' || lpad(g::text, 2, '0'), "
      "'peer.example', now() FROM generate_series(0, 29) g ON CONFLICT DO NOTHING;"
      "INSERT INTO users (username, home_server, date_created) VALUES ('zedd', 'far.example', now()), "
      "('bob', 'zed.example', now()) ON CONFLICT DO NOTHING;"
      "INSERT INTO users (username, home_server, email, password_hash, password_salt, date_created) "
      "VALUES ('alice', 'e2e.example', 'zed@mail.example', 'x', 'x', now()) ON CONFLICT DO NOTHING;"
      "INSERT INTO user_profiles (user_ref) SELECT user_ref FROM users WHERE username LIKE 'capuser%' "
      "OR username IN ('zedd', 'bob', 'alice') ON CONFLICT DO NOTHING;"
      "INSERT INTO live_users (user_ref, username, home_server, expires_on) VALUES "
      "('capuser03@peer.example', 'capuser03', 'peer.example', now() + interval '1 hour'), "
      "('capuser04@peer.example', 'capuser04', 'peer.example', now() - interval '1 second') "
      "ON CONFLICT DO NOTHING;");
}

// The range excludes `to`: capusers(10, 20) gives "capuser10" to "capuser19". Numbers below 10 get
// a leading zero to match the names made with lpad in `seed_users`.
std::vector<std::string> capusers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back((i < 10 ? "capuser0" : "capuser") + std::to_string(i));
  return out;
}

TEST(Search, UsersRankedAndCapped) {
  seed_users();
  add_local_user("norole");
  // The expected names are in ranking order and compared as such. Terms match from the start of a
  // word: "zed" finds "zedd", and "capuser1" finds capuser10 to capuser19 but not capuser01.
  // "capuser" matches all 30 accounts and returns the first 25.
  struct Case {
    const char* query;
    std::vector<std::string> usernames;
  } cases[] = {
      {"zed", {"zedd", "alice", "bob"}},  // username, then e-mail, then home server
      {"ZED", {"zedd", "alice", "bob"}},
      {"zed%20far", {"zedd"}},  // every term must match
      {"zed%40mail.example", {"alice"}},
      {"z%21e%3Fd%20far", {"zedd"}},  // punctuation inside a word is dropped
      {"capuser", capusers(0, 25)},
      {"capuser1", capusers(10, 20)},
  };
  for (const auto& c : cases) {
    const auto r = get_as("user", std::string("/api/v1/search/users?query=") + c.query);
    EXPECT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(column(r, "users", {"username"}), c.usernames) << c.query;
  }
  const auto r = get_as("user", "/api/v1/search/users?query=zed");
  // The addresses follow the order zedd, alice, bob. The two accounts of other servers were stored
  // without one and read as null.
  EXPECT_EQ(column(r, "users", {"email"}), (std::vector<std::string>{"null", "zed@mail.example", "null"}));

  EXPECT_EQ(code_of(get_as("norole", "/api/v1/search/users?query=zed")), "vostrel.auth.forbidden");
  // An empty query returns nothing to a caller with the grant, yet it is still refused here, so
  // the grant is checked before the query is looked at.
  EXPECT_EQ(code_of(get_as("norole", "/api/v1/search/users?query=")), "vostrel.auth.forbidden");
  // Leaving the parameter out altogether is answered with 400 even for a caller without the grant,
  // so reading the parameters comes before the permission check.
  const auto missing = get_as("norole", "/api/v1/search/users");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(code_of(missing), "vostrel.request.parse_param");
}

TEST(Search, ProfilesRankedWithStatus) {
  seed_users();
  auto r = get_as("user", "/api/v1/search/profiles?query=capuser");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(column(r, "profiles", {"user", "username"}), capusers(0, 25));
  auto status = column(r, "profiles", {"status"});
  ASSERT_EQ(status.size(), 25u);
  // Index 3 is capuser03, whose live row is still valid. capuser04 has a row too, but an expired
  // one counts as offline.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(status[i], i == 3 ? "online" : "offline") << i;
  EXPECT_EQ(column(r, "profiles", {"avatar"}), std::vector<std::string>(25, "null"));

  // The e-mail address is not part of a profile's search column.
  r = get_as("user", "/api/v1/search/profiles?query=Zed");
  EXPECT_EQ(column(r, "profiles", {"user", "username"}), (std::vector<std::string>{"zedd", "bob"}));
}

// 110 private communities named "secretz 000".. and one public one matching only in its
// description, so every private match outranks it.
TEST(Search, CommunitiesVisibleToTheCallerBeforeTheCap) {
  auto& api = shared_api();
  // The ids are random and there is no conflict clause, so unlike `seed_users` this statement
  // cannot simply be repeated in the same database.
  api.sql(
      "INSERT INTO users (username, home_server, date_created) VALUES ('owner', 'peer.example', now()), "
      "('viewer', 'e2e.example', now());"
      "INSERT INTO communities (id, name, description, is_private, allows_join_requests, owner_ref, "
      "home_server) "
      "SELECT gen_random_uuid(), 'secretz ' || lpad(g::text, 3, '0'), NULL, true, false, "
      "'owner@peer.example', "
      "'e2e.example' FROM generate_series(0, 109) g;"
      "INSERT INTO communities (id, name, description, is_private, allows_join_requests, owner_ref, "
      "home_server) "
      "VALUES (gen_random_uuid(), 'Open Hall', 'secretz public', false, true, 'owner@peer.example', "
      "'e2e.example');");
  // By name, number 105 comes long after the first 25 matches. The viewer can find it only if
  // invisible communities are removed before the result is cut off.
  const std::string granted = api.sql("SELECT id FROM communities WHERE name = 'secretz 105'")[0][0];
  api.sql(
      "INSERT INTO server_roles (id, name, description, date_created, permissions) VALUES "
      "(gen_random_uuid(), "
      "'one community', NULL, now(), '[{\"entity\":\"community\",\"action\":\"view\",\"instance\":\"" +
      granted +
      "\"}]');"
      "INSERT INTO user_server_roles (user_ref, role_id) SELECT 'viewer@e2e.example', id FROM server_roles "
      "WHERE name = 'one community';");

  std::vector<std::string> first25;
  for (int i = 0; i < 25; ++i)
    first25.push_back("secretz " + std::string(i < 10 ? "00" : "0") + std::to_string(i));
  // The last case matches "secretz 100" to "secretz 109" by its second term, and the viewer's
  // grant leaves one of them. The admin sees all the private names, and these fill the 25 places
  // before the public match on a description.
  struct Case {
    const char* caller;
    const char* query;
    std::vector<std::string> names;
  } cases[] = {
      {"user", "secretz", {"Open Hall"}},                   // no grant: only the public match
      {"viewer", "SECRETZ", {"secretz 105", "Open Hall"}},  // a grant on one id; name outranks description
      {"admin", "secret", first25},                         // community:view:* sees all; equal ranks by name
      {"viewer", "secretz%2010", {"secretz 105"}},
  };
  for (const auto& c : cases) {
    const auto r = get_as(c.caller, std::string("/api/v1/search/communities?query=") + c.query);
    EXPECT_EQ(r.status, 200) << c.caller << " " << c.query << ": " << r.body;
    EXPECT_EQ(column(r, "communities", {"name"}), c.names) << c.caller << " " << c.query;
  }
  const auto r = get_as("user", "/api/v1/search/communities?query=secretz");
  // Searched for as fragments because the random community id makes the complete body
  // unpredictable.
  EXPECT_NE(r.body.find(R"("icon":null)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("owner":{"homeServer":"peer.example","username":"owner"})"), std::string::npos)
      << r.body;
}

// With the search columns renamed every statement of the searches fails, so an answer of 200
// proves that no statement was sent.
TEST(Search, QueriesWithoutTermsReadNothing) {
  auto& api = shared_api();
  seed_users();
  // The renamed columns belong to the database the server is using, so they must be restored at
  // the end. The checks in between are EXPECTs for that reason: a failed ASSERT would return early
  // and leave the searches broken for the tests that follow.
  api.sql(
      "ALTER TABLE users RENAME COLUMN user_search_tsv TO user_search_off;"
      "ALTER TABLE users RENAME COLUMN user_profile_search_tsv TO user_profile_search_off;"
      "ALTER TABLE communities RENAME COLUMN community_search_tsv TO community_search_off;");
  struct Case {
    const char* path;
    const char* list;
  } kinds[] = {{"/api/v1/search/users", "users"},
               {"/api/v1/search/communities", "communities"},
               {"/api/v1/search/profiles", "profiles"}};
  for (const auto& kind : kinds) {
    // Decoded, these are an empty text, two spaces with a tab, "!?", an ideographic space, and two
    // characters outside ASCII. None of them yields a search term.
    for (const char* query : {"", "%20%20%09", "%21%3F", "%E3%80%80", "%C3%A9%E2%82%AC"}) {
      const auto r = get_as("admin", std::string(kind.path) + "?query=" + query);
      EXPECT_EQ(r.status, 200) << kind.path << " " << query << ": " << r.body;
      EXPECT_EQ(r.body, std::string(R"({")") + kind.list + R"(":[]})") << kind.path << " " << query;
    }
    // The counter-check: a query with a real term must fail while the columns are renamed.
    // Otherwise the 200 answers above would prove nothing.
    const auto failed = get_as("admin", std::string(kind.path) + "?query=capuser");
    EXPECT_EQ(failed.status, 500) << kind.path;
    EXPECT_EQ(message_of(failed), "An internal error occurred.");
  }
  // The client gets just the general message. The database error itself has to turn up on the
  // server's side, under the name of the search that failed.
  for (const char* line :
       {"search_users: postgres: ", "search_communities: postgres: ", "search_user_profiles: postgres: "}) {
    EXPECT_TRUE(api.wait_for(line)) << line;
  }
  api.sql(
      "ALTER TABLE users RENAME COLUMN user_search_off TO user_search_tsv;"
      "ALTER TABLE users RENAME COLUMN user_profile_search_off TO user_profile_search_tsv;"
      "ALTER TABLE communities RENAME COLUMN community_search_off TO community_search_tsv;");
}

}  // namespace
