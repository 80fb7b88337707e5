// `vostrel-server api` on the local services: start-up log, the authentication answers over
// HTTPS, and the start-up failure when the broker cannot be reached.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "auth/dpop.hpp"
#include "auth/jose.hpp"
#include "auth/jwt_service.hpp"
#include "common/time_text.hpp"
#include "tests/support/api_harness.hpp"

using namespace vostrel_auth;
using namespace vostrel_e2e;

namespace {

std::string proof(const jose::Key& client, std::string_view htu, const std::string& token, const std::string& jti) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string header = "{\"typ\":\"dpop+jwt\",\"alg\":\"ES256\",\"jwk\":" + jose::jwk_to_json(client.public_jwk()) + "}";
  std::string payload = "{\"jti\":\"" + jti + "\",\"htm\":\"GET\",\"htu\":\"" + std::string(htu) +
                        "\",\"iat\":" + std::to_string(now) + ",\"ath\":\"" + dpop::access_token_hash(token) + "\"}";
  return *jose::sign_es256(header, payload, client);
}

TEST(ApiService, StartsAndAuthenticates) {
  ApiProcess api("ok");
  ASSERT_TRUE(api.wait_for("server started")) << api.log();
  for (const char* line : {"postgres migrations ready (applied or already up-to-date)", "postgres pool ready",
                           "created default admin user", "listening"}) {
    EXPECT_NE(api.log().find(line), std::string::npos) << line;
  }

  const std::string path = "/api/v1/users/me";
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const std::string admin = jwt_service::encode_bearer_token(api.auth(), now, "admin", kDomain)->first;
  const std::string stranger = jwt_service::encode_bearer_token(api.auth(), now, "nobody", kDomain)->first;
  const auto client = jose::Key::generate_p256();
  const std::string dpop_token =
      dpop::generate_dpop_access_token(api.auth(), now, "admin", kDomain, client.public_jwk(), std::nullopt)->first;
  // Every request names the origin the client saw through the forwarding headers; the proof names
  // it without the default port and without the query.
  const std::vector<std::string> forwarded = {"X-Forwarded-Proto: https", "X-Forwarded-Host: chat.example:443"};
  const std::string htu = "https://chat.example" + path;
  const std::string first_proof = proof(client, htu, dpop_token, "e2e-proof-1");

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    const char* message;  // nullptr: answered by the operation with the caller's record
  } cases[] = {
      {"no token", {}, 401, "A valid Bearer or DPoP access token is required."},
      {"bearer token of the configured key", {"Authorization: Bearer " + admin}, 200, nullptr},
      {"bearer token of an unknown user", {"Authorization: Bearer " + stranger}, 401,
       "Invalid or expired access token."},
      {"DPoP token as Bearer", {"Authorization: Bearer " + dpop_token}, 401, "Invalid or expired Bearer token."},
      {"DPoP token without proof", {"Authorization: DPoP " + dpop_token}, 401,
       "A DPoP proof header is required for DPoP access tokens."},
      {"DPoP token with proof", {"Authorization: DPoP " + dpop_token, "DPoP: " + first_proof}, 200, nullptr},
      {"reused proof", {"Authorization: DPoP " + dpop_token, "DPoP: " + first_proof}, 401,
       "Invalid or expired DPoP access token."},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.insert(headers.end(), forwarded.begin(), forwarded.end());
    const auto r = request("GET", api.url(path + "?x=1"), headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.message != nullptr) {
      EXPECT_EQ(message_of(r), c.message) << c.name;
    } else {
      // The caller's record; the creation time is the stored instant in any RFC 3339 form.
      const auto user = boost::json::parse(r.body).as_object();
      EXPECT_EQ(user.at("username"), "admin") << c.name;
      EXPECT_EQ(user.at("homeServer"), kDomain) << c.name;
      EXPECT_EQ(user.at("email"), "admin@e2e.example") << c.name;
      const auto created = vostrel_common::parse_rfc3339(std::string(user.at("dateCreated").as_string()));
      ASSERT_TRUE(created) << r.body;
      EXPECT_EQ(std::to_string(created->time_since_epoch().count()),
                api.sql("SELECT (extract(epoch FROM date_created) * 1000000)::bigint FROM users "
                        "WHERE username = 'admin'")[0][0]);
    }
  }
  // A user reference in the path, escaped as encodeURIComponent writes it: a proof naming the same
  // URI in any spelling passes, one naming another resource does not.
  const std::string at = std::string("admin%40") + kDomain;
  const std::string profile = "/api/v1/users/" + at + "/profile";
  struct Spelling {
    std::string path, htu;
    long status;
  } spellings[] = {
      {profile, "https://chat.example" + profile, 200},
      {profile, "https://CHAT.example:443/api/v1/users/./" + at + "/profile?x#y", 200},
      {"/api/v1/users/%61dmin%40e2e%2eexample/profile", "https://chat.example" + profile, 200},
      {profile, "https://chat.example/api/v1/users/%61dmin%40e2e%2Eexample/profile", 200},
      {profile, std::string("https://chat.example/api/v1/users/admin@") + kDomain + "/profile", 401},
      {profile, "https://chat.example/api/v1/users/me", 401},
  };
  int n = 0;
  for (const auto& c : spellings) {
    const auto r = request("GET", api.url(c.path),
                           {"Authorization: DPoP " + dpop_token,
                            "DPoP: " + proof(client, c.htu, dpop_token, "e2e-escaped-" + std::to_string(n++)),
                            forwarded[0], forwarded[1]});
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.htu << ": " << r.body;
  }

  // Outside /api/ and /streaming/ nothing is asked of the caller.
  EXPECT_EQ(request("GET", api.url("/api/docs/openapi.json")).status, 200);
}

TEST(ApiService, UnreachableBrokerStopsStartUp) {
  const std::string closed = "amqp://guest:guest@127.0.0.1:" + std::to_string(free_port()) + "/%2f";
  ApiProcess api("nobroker", closed);
  EXPECT_TRUE(api.wait_for("events producer for purge")) << api.log();
  EXPECT_TRUE(api.wait_exit()) << api.log();
  EXPECT_NE(api.log().find("postgres migrations ready"), std::string::npos);
  EXPECT_EQ(api.log().find("created default admin user"), std::string::npos);
}

}  // namespace
