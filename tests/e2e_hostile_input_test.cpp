// `vostrel-server api` fed input a hostile client sends: text holding a NUL character (which
// PostgreSQL cannot store) and JSON members of the wrong type. Each is refused as bad input and
// nothing reaches the database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/api_harness.hpp"

using namespace vostrel_e2e;

namespace {

// One request together with the refusal it must get. The tables fill it by position, so the order
// of the fields matters. `body` is empty for requests that send none.
struct Case {
  const char* name;
  std::string method;
  std::string path;
  std::optional<std::string> body;
  bool signed_in;
  long status;
  std::string code;
  std::string message_part;  // "" when any message will do
};

// Sends the rows in order, all with one admin token fetched up front. The checks are EXPECTs, so a
// failing row does not hide the ones after it, and each failure prints the row's name and the
// server's answer.
void expect_cases(const std::vector<Case>& cases) {
  ApiProcess& api = shared_api();
  const std::string token = api.bearer_token("admin");
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    // Rows that are not signed in carry no Authorization header; in these tables those are the
    // login attempts.
    if (c.signed_in) headers.push_back("Authorization: Bearer " + token);
    const auto r = request(c.method, api.url(c.path), headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(code_of(r), c.code) << c.name << ": " << r.body;
    if (!c.message_part.empty()) {
      EXPECT_NE(message_of(r).find(c.message_part), std::string::npos) << c.name << ": " << r.body;
    }
  }
}

const std::string kValidation = "vostrel.validation.failed";
const std::string kPayload = "vostrel.request.invalid_payload";
const std::string kUserRef = "vostrel.user_ref.invalid";
const std::string kUnauthorized = "vostrel.auth.unauthorized";

}  // namespace

TEST(HostileInput, TextWithANulCharacterIsRefusedBeforeTheDatabase) {
  ApiProcess& api = shared_api();
  // The doubled backslash makes this the six characters of a JSON escape, not a raw NUL. The
  // request body stays valid JSON, and the NUL appears only when the server decodes the string.
  const std::string nul = "\\u0000";
  // Read before any request is sent, so the end of the test can tell whether one of the writes got
  // through. Indexing [0][0] needs the admin's profile row to exist.
  const std::string before_description = api.sql("SELECT description FROM user_profiles WHERE user_ref = "
                                                 "'admin@" + std::string(kDomain) + "'")[0][0];
  // Not const, because the path rows are appended below. A NUL at login answers 401 with the
  // wording for a wrong name or password, while the same character in an account, profile or
  // settings field is a 422 naming the field. In the query string it is written as %00 and gives
  // 400.
  std::vector<Case> cases = {
      {"login name", "POST", "/auth/login", R"({"username":"ad)" + nul + R"(min","password":"x"})", false, 401,
       kUnauthorized, "Invalid username or password."},
      {"login password", "POST", "/auth/login", R"({"username":"admin","password":"vo)" + nul + R"(strel"})",
       false, 401, kUnauthorized, "Invalid username or password."},
      {"new account name", "POST", "/api/v1/users",
       R"({"username":"n)" + nul + R"(ul","password":"password1","email":"a@b.example"})", true, 422, kValidation,
       "username"},
      {"new account e-mail", "POST", "/api/v1/users",
       R"({"username":"nul1","password":"password1","email":"a)" + nul + R"(@b.example"})", true, 422,
       kValidation, "email"},
      {"new account password", "POST", "/api/v1/users",
       R"({"username":"nul2","password":"pass)" + nul + R"(word1","email":"a@b.example"})", true, 422,
       kValidation, "password"},
      {"profile description", "PUT", "/api/v1/users/me/profile", R"({"description":"a)" + nul + R"(b"})", true,
       422, kValidation, "description"},
      {"e-mail change", "PUT", "/api/v1/users/me", R"({"email":"a)" + nul + R"(@b.example"})", true, 422,
       kValidation, "email"},
      {"server name", "PATCH", "/api/v1/server/settings", R"({"name":"x)" + nul + R"("})", true, 422, kValidation,
       "name"},
      {"search query", "GET", "/api/v1/search/users?query=a%00b", std::nullopt, true, 400,
       "vostrel.request.parse_param", "query"},
  };
  // Every operation with a user reference in its path.
  const std::vector<std::pair<std::string, std::string>> ref_paths = {
      {"GET", ""}, {"PUT", ""}, {"DELETE", ""}, {"GET", "/profile"}, {"PUT", "/profile"},
      {"GET", "/roles"}, {"PUT", "/roles"}, {"PUT", "/password"},
  };
  // Each PUT gets a body with the member its operation takes, so the refusal can be put down to
  // the reference in the path. GET and DELETE send no body.
  for (const auto& [method, suffix] : ref_paths) {
    std::optional<std::string> body;
    if (method == "PUT") {
      body = suffix == "/profile"    ? R"({"description":"d"})"
             : suffix == "/roles"    ? R"({"roleIds":[]})"
             : suffix == "/password" ? R"({"password":"password1"})"
                                     : R"({"email":"a@b.example"})";
    }
    // %00 decodes to NUL and %40 to @, so the reference differs from the real admin's only by the
    // NUL between "ad" and "min".
    cases.push_back({"user reference in the path", method, "/api/v1/users/ad%00min%40" + std::string(kDomain) + suffix,
                     body, true, 400, kUserRef, ""});
  }
  expect_cases(cases);
  // Nothing was stored, and the server never reported a database failure.
  EXPECT_EQ(api.sql("SELECT COUNT(*) FROM users WHERE username LIKE 'nul%'")[0][0], "0");
  // Covers the profile writes: both the one with a NUL in its text and the one with a NUL in its
  // path would have changed this value.
  EXPECT_EQ(api.sql("SELECT description FROM user_profiles WHERE user_ref = 'admin@" + std::string(kDomain) +
                    "'")[0][0],
            before_description);
  // "invalid byte sequence" is how PostgreSQL words its complaint about text it cannot encode.
  // Finding it in the log would mean a NUL had travelled as far as a query, even if the client saw
  // a tidy refusal.
  EXPECT_EQ(api.log().find("invalid byte sequence"), std::string::npos) << api.log();
  EXPECT_EQ(api.log().find("status=500"), std::string::npos);
}

TEST(HostileInput, MembersOfTheWrongTypeAreInvalidPayload) {
  ApiProcess& api = shared_api();
  const std::string admin = "admin@" + std::string(kDomain);
  const std::string before_description =
      api.sql("SELECT description FROM user_profiles WHERE user_ref = '" + admin + "'")[0][0];
  // The account and description rows also check that the message names the expected type and the
  // value found. 1e999999 is valid JSON grammar but far beyond what a double can hold, so it tests
  // the number parser as well as the type check. An empty last field leaves the wording open.
  const std::vector<Case> cases = {
      {"number as account name", "POST", "/api/v1/users",
       R"({"username":1,"password":"password1","email":"a@b.example"})", true, 400, kPayload,
       R"(Expected input type "string", found 1.)"},
      {"boolean as description", "PUT", "/api/v1/users/me/profile", R"({"description":true})", true, 400,
       kPayload, R"(Expected input type "string", found true.)"},
      {"overflowing number as description", "PUT", "/api/v1/users/me/profile", R"({"description":1e999999})",
       true, 400, kPayload, ""},
      {"number as login name", "POST", "/auth/login", R"({"username":7,"password":"vostrel"})", false, 400,
       kPayload, ""},
      {"object as server name", "PATCH", "/api/v1/server/settings", R"({"name":{}})", true, 400, kPayload, ""},
  };
  expect_cases(cases);
  // A server that turned the number 1 into text would have created an account named '1'.
  EXPECT_EQ(api.sql("SELECT COUNT(*) FROM users WHERE username = '1'")[0][0], "0");
  EXPECT_EQ(api.sql("SELECT description FROM user_profiles WHERE user_ref = '" + admin + "'")[0][0],
            before_description);
}
