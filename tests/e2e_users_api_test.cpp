// The account operations of /api/v1/users against `vostrel-server api` on a fresh database:
// listing, reading, creating, e-mail and password changes, deletion and the caller's
// communities, with their refusals.
#include <argon2.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/api_harness.hpp"

using namespace vostrel_e2e;

namespace {

const std::string kBase = "/api/v1/users";

// Pairs the shared server process with one caller's token, so a request differs only in who sends
// it. The reference means a Client must not outlive that process object.
struct Client {
  ApiProcess& api;
  std::string token;

  HttpResponse call(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt) const {
    std::vector<std::string> headers;
    // An empty token leaves the Authorization header out altogether instead of sending "Bearer "
    // with nothing after it. The refusal rows with no user depend on this to reach their 401.
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return request(method, api.url(path), headers, body);
  }
};

// Each call asks the harness for the token anew, so a test that sends many requests as one account
// keeps the Client, as Create does with `admin`.
Client as(const std::string& username) { return Client{shared_api(), shared_api().bearer_token(username)}; }

std::string one(const std::string& statement) {
  const auto rows = shared_api().sql(statement);
  return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
}

// Takes a table name with an optional WHERE clause. The result is text, so expectations compare it
// with "0" or "1" and not with a number.
std::string count(const std::string& from_where) { return one("SELECT COUNT(*) FROM " + from_where); }

// The stored creation time as the answers write it: UTC, the fraction in 0, 3 or 6 digits as the
// value needs, "+00:00".
std::string stored_date_created(const std::string& user_ref) {
  // Seconds and microseconds are fetched as two columns because the fraction varies in length and
  // is put together below. Both are converted to UTC first, otherwise the fixed "+00:00" suffix
  // would be wrong under another session time zone. 'US' is padded to six digits, which the
  // comparison and the substr rely on.
  const auto rows = shared_api().sql(
      "SELECT to_char(date_created AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS'), "
      "to_char(date_created AT TIME ZONE 'UTC', 'US') FROM users WHERE user_ref = '" +
      user_ref + "'");
  if (rows.empty()) return "<none>";
  const std::string& micros = rows[0][1];
  std::string fraction;
  // "000000" gives no fraction, "120000" ends in three zeros and gives ".120", and "123456" gives
  // ".123456". A value such as "000500" keeps all six digits, because only the last three decide.
  if (micros != "000000") fraction = "." + (micros.ends_with("000") ? micros.substr(0, 3) : micros);
  return rows[0][0] + fraction + "+00:00";
}

// Writes a session row directly, without a login. `hash_hex` is an even number of hex digits that
// becomes a PostgreSQL bytea literal: "01" is stored as the single byte 01. The row expires in
// seven days, so a count that falls to zero during a test comes from the operation under test and
// not from expiry.
void add_refresh_token(const std::string& user_ref, const std::string& hash_hex) {
  shared_api().sql(
      "INSERT INTO refresh_tokens (id, user_ref, token_hash, created_at, expires_at) VALUES "
      "(gen_random_uuid(), '" +
      user_ref + "', '\\x" + hash_hex + "', NOW(), NOW() + INTERVAL '7 days')");
}

void add_federated_user(const std::string& username, const std::string& home_server) {
  shared_api().sql("INSERT INTO users (username, home_server, date_created) VALUES ('" + username + "', '" +
                   home_server + "', NOW())");
  shared_api().sql("INSERT INTO user_profiles (user_ref) VALUES ('" + username + "@" + home_server + "')");
}

// Returns the whole response without checking it, so the same helper serves accepted, duplicate
// and invalid accounts. The default address is shared by the accounts that don't pass their own,
// which works because addresses may repeat.
HttpResponse create(const Client& client, const std::string& username,
                    const std::string& password = "password1",
                    const std::string& email = "someone@e2e.example") {
  // Building the body as a JSON object lets the serializer escape awkward values, such as the tab
  // at the end of "carol\t".
  boost::json::object body{{"username", username}, {"password", password}, {"email", email}};
  return client.call("POST", kBase, boost::json::serialize(body));
}

// POST /auth/login: the status and the refresh token it hands out.
std::pair<long, std::string> login(const std::string& username, const std::string& password) {
  boost::json::object body{{"username", username}, {"password", password}};
  const auto r = request("POST", shared_api().url("/auth/login"), {}, boost::json::serialize(body));
  // Returns before parsing, since a refused login has no "token" member to read. The caller sees
  // the status with an empty token.
  if (r.status != 200) return {r.status, ""};
  return {r.status, std::string(boost::json::parse(r.body).at("token").as_string())};
}

// Reports only the status, which is enough to tell whether a refresh token is still accepted.
long refresh(const std::string& token) {
  boost::json::object body{{"token", token}};
  return request("POST", shared_api().url("/auth/refresh"), {}, boost::json::serialize(body)).status;
}

bool password_matches(const std::string& user_ref, const std::string& password) {
  const std::string phc = one("SELECT password_hash FROM users WHERE user_ref = '" + user_ref + "'");
  return argon2id_verify(phc.c_str(), password.data(), password.size()) == ARGON2_OK;
}

// Keeps the order of the answer, so comparing the result with a vector checks the sorting as well
// as the contents. A body without the expected list makes at() throw, which fails the test.
std::vector<std::string> names_of(const HttpResponse& response, const char* list, const char* member) {
  std::vector<std::string> out;
  const auto value = boost::json::parse(response.body);
  for (const auto& item : value.at(list).as_array()) out.emplace_back(item.at(member).as_string());
  return out;
}

// One request that must be refused, with the expected answer. An empty `user` sends no token, an
// unset `body` sends none, and an empty `message` means that only the status and the code are
// compared.
struct Refusal {
  const char* name;
  std::string user;
  std::string method;
  std::string path;
  std::optional<std::string> body;
  long status;
  std::string code;
  std::string message;
};

void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    // The anonymous case builds its Client by hand, because as() would ask for a token for an
    // account with an empty name.
    const auto r = (c.user.empty() ? Client{shared_api(), ""} : as(c.user)).call(c.method, c.path, c.body);
    // These are EXPECT checks, so one wrong row doesn't hide the results of the rows after it. The
    // case name in the output tells which row failed.
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(code_of(r), c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(r), c.message) << c.name;
    }
  }
}

const std::string kForbidden = "You do not have permission for this operation.";
const std::string kNotFound = "The requested user was not found.";

}  // namespace

// Compares the complete list of accounts, so it needs a database that holds the three starting
// accounts (admin, moderator, user) and nothing left by another test.
TEST(UsersAccounts, ListGetAndMe) {
  add_federated_user("bob", "peer.example");
  // A fresh account holds no server role, so not even user:view:*.
  ASSERT_EQ(create(as("admin"), "plain").status, 201);

  const auto list = as("user").call("GET", kBase);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.content_type, "application/json; charset=utf-8");
  // The list is ordered by username and includes the federated account. The indexes below follow
  // from this order: 1 is bob and 4 is user.
  EXPECT_EQ(names_of(list, "users", "username"),
            (std::vector<std::string>{"admin", "bob", "moderator", "plain", "user"}));
  const auto users = boost::json::parse(list.body).at("users").as_array();
  EXPECT_TRUE(users[1].at("email").is_null());
  EXPECT_EQ(users[1].at("homeServer").as_string(), "peer.example");
  EXPECT_EQ(users[4].at("email").as_string(), "user@e2e.example");

  // The answers are compared byte for byte, so this text fixes the member order (alphabetical) and
  // the absence of white space. Only the creation time has to come from the database.
  const std::string user_json =
      R"({"dateCreated":")" + stored_date_created("user@e2e.example") +
      R"(","email":"user@e2e.example","homeServer":"e2e.example","username":"user"})";
  // An empty `body` checks the status alone, as for the federated account. The other three rows
  // must give the same record, so the encoded and padded reference and /me all resolve to the same
  // account.
  struct Read {
    const char* name;
    std::string path;
    std::string body;
  } reads[] = {
      {"plain reference", kBase + "/user@e2e.example", user_json},
      {"encoded @ and white space around it", kBase + "/%20user%40e2e.example%20", user_json},
      {"federated account", kBase + "/bob@peer.example", ""},
      {"own record", kBase + "/me", user_json},
  };
  for (const auto& c : reads) {
    const auto r = as("user").call("GET", c.path);
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }

  // The order of checks shows in pairs of rows: for the same malformed reference, `plain` gets 403
  // and `user`, who holds the grant, gets 400. Being the owner of the record doesn't replace the
  // grant on this path; `plain` is refused its own reference too.
  expect_refusals({
      {"list without a token", "", "GET", kBase, std::nullopt, 401, "vostrel.auth.unauthorized", ""},
      {"list without user:view:*", "plain", "GET", kBase, std::nullopt, 403, "vostrel.auth.forbidden",
       kForbidden},
      {"get without user:view:*, own reference", "plain", "GET", kBase + "/plain@e2e.example", std::nullopt,
       403, "vostrel.auth.forbidden", kForbidden},
      {"grant is checked before the reference", "plain", "GET", kBase + "/no-at-sign", std::nullopt, 403,
       "vostrel.auth.forbidden", kForbidden},
      {"reference without @", "user", "GET", kBase + "/no-at-sign", std::nullopt, 400,
       "vostrel.user_ref.invalid", "Invalid user reference format."},
      {"second @", "user", "GET", kBase + "/a@b@c", std::nullopt, 400, "vostrel.user_ref.invalid",
       "Invalid user reference format."},
      {"no such account", "user", "GET", kBase + "/nobody@e2e.example", std::nullopt, 404,
       "vostrel.resource.not_found", kNotFound},
      {"exact comparison", "user", "GET", kBase + "/USER@e2e.example", std::nullopt, 404,
       "vostrel.resource.not_found", kNotFound},
  });
}

TEST(UsersAccounts, Create) {
  ApiProcess& api = shared_api();
  const Client admin = as("admin");

  // Members beyond the three are ignored: the account is always this server's.
  const auto created = admin.call(
      "POST", kBase,
      R"({"username":"alice","password":"12345678","email":"alice@e2e.example","homeServer":"elsewhere.example"})");
  // Stops the test here on failure, because the checks on the stored row and the later duplicate
  // case need alice to exist.
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(created.body,
            R"({"dateCreated":")" + stored_date_created("alice@e2e.example") +
                R"(","email":"alice@e2e.example","homeServer":"e2e.example","username":"alice"})");
  EXPECT_TRUE(password_matches("alice@e2e.example", "12345678"));
  // In SQL, joining text with NULL gives NULL, so the result is "|" only when both columns hold
  // empty strings and neither is NULL.
  EXPECT_EQ(
      one("SELECT description || '|' || avatar_url FROM user_profiles WHERE user_ref = 'alice@e2e.example'"),
      "|");
  EXPECT_EQ(count("user_server_roles WHERE user_ref = 'alice@e2e.example'"), "0");

  // Case matters, e-mail addresses may repeat, and the limits count characters.
  struct Accepted {
    const char* name;
    std::string username;
    std::string password;
  } accepted[] = {
      {"name differing only in case", "Alice", "12345678"},
      {"64 characters", std::string(64, 'x'), "12345678"},
      {"64 two-byte characters",
       [] {
         std::string s;
         // The bytes C3 A9 are one character in UTF-8, so the loop gives 64 characters in 128
         // bytes. A limit of 64 that counted bytes would refuse this name.
         for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "12345678"},
      {"1024-character password", "longpw", std::string(1024, 'p')},
  };
  for (const auto& c : accepted) {
    // All of these accounts use alice's address, so their success also shows that addresses
    // needn't be unique.
    const auto r = create(admin, c.username, c.password, "alice@e2e.example");
    EXPECT_EQ(r.status, 201) << c.name << ": " << r.body;
  }

  // The password and the address differ from alice's on purpose. The password check below would
  // then notice a refused request that had still overwritten the existing row.
  const auto duplicate = create(admin, "alice", "another-password", "other@e2e.example");
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_EQ(code_of(duplicate), "vostrel.resource.conflict");
  EXPECT_EQ(message_of(duplicate), "A user with this identity already exists.");
  EXPECT_EQ(count("users WHERE username = 'alice'"), "1");
  EXPECT_EQ(count("user_profiles WHERE user_ref = 'alice@e2e.example'"), "1");
  EXPECT_TRUE(password_matches("alice@e2e.example", "12345678"));

  // Refused passwords and addresses are secrets: the report names the rule, never the text.
  struct Invalid {
    const char* name;
    std::string username;
    std::string password;
    std::string email;
    std::string message;
  } invalid[] = {
      {"empty username", "", "12345678", "a@e2e.example",
       R"(username: Validation error: length [min: 1, max: 64, value: ""])"},
      {"65 characters", std::string(65, 'y'), "12345678", "a@e2e.example",
       "username: Validation error: length [min: 1, max: 64, value: \"" + std::string(65, 'y') + "\"]"},
      {"@ in the username", "carol@home", "12345678", "a@e2e.example",
       "username: username must not contain '@'"},
      {"leading white space", " carol", "12345678", "a@e2e.example",
       "username: username must not begin or end with white space"},
      {"trailing white space", "carol\t", "12345678", "a@e2e.example",
       "username: username must not begin or end with white space"},
      {"7-character password", "carol", "secret7", "a@e2e.example",
       "password: Validation error: length [min: 8, max: 1024]"},
      {"1025-character password", "carol", std::string(1025, 'p'), "a@e2e.example",
       "password: Validation error: length [min: 8, max: 1024]"},
      {"not an e-mail address", "carol", "12345678", "carol-at-home", "email: Validation error: email []"},
      {"every rule at once", "", "short", "nope",
       "email: Validation error: email []\npassword: Validation error: length [min: 8, max: 1024]\n"
       R"(username: Validation error: length [min: 1, max: 64, value: ""])"},
  };
  // The lengths sit just outside the limits: 65 for the name, 7 and 1025 for the password. When
  // several rules fail, the message has one line for each field in alphabetical order, so email
  // comes before password and username.
  for (const auto& c : invalid) {
    const auto r = create(admin, c.username, c.password, c.email);
    EXPECT_EQ(r.status, 422) << c.name << ": " << r.body;
    EXPECT_EQ(code_of(r), "vostrel.validation.failed") << c.name;
    EXPECT_EQ(message_of(r), c.message) << c.name;
  }
  // The name 'carol' stands for the rows whose password or address is at fault; the other two are
  // names that were refused themselves.
  EXPECT_EQ(count("users WHERE username IN ('carol', 'carol@home', ' carol')"), "0");
  // Both texts occur only in the request bodies above, so finding either in the log would mean
  // that a refused value had been written out.
  EXPECT_EQ(api.log().find("secret7"), std::string::npos);
  EXPECT_EQ(api.log().find("carol-at-home"), std::string::npos);
  // The refusal is still logged, with the field and the broken rule but without the limits'
  // offending value.
  EXPECT_TRUE(api.wait_for("invalid user create request: password: Validation error: length"));

  // Together with the table above, these rows fix the order of checks: an unreadable body gives
  // 400 even to a caller without the grant, a missing grant gives 403 even when the password is
  // too short, and only then do the rules give 422.
  expect_refusals({
      {"no token", "", "POST", kBase, R"({"username":"dave","password":"12345678","email":"d@e2e.example"})",
       401, "vostrel.auth.unauthorized", ""},
      {"grant is checked before the rules", "user", "POST", kBase,
       R"({"username":"dave","password":"short","email":"d@e2e.example"})", 403, "vostrel.auth.forbidden",
       kForbidden},
      {"body is read before the grant", "user", "POST", kBase, "not json", 400,
       "vostrel.request.invalid_payload", ""},
      {"member missing", "admin", "POST", kBase, R"({"username":"dave","password":"12345678"})", 400,
       "vostrel.request.invalid_payload", ""},
  });
  EXPECT_EQ(count("users WHERE username = 'dave'"), "0");
}

TEST(UsersAccounts, EmailUpdate) {
  ApiProcess& api = shared_api();
  add_federated_user("bob", "peer.example");
  // Gives the account one session, so that the count of "1" after the update shows the row was
  // kept.
  add_refresh_token("user@e2e.example", "01");
  const std::string hash_before = one("SELECT password_hash FROM users WHERE user_ref = 'user@e2e.example'");

  const auto me = as("user").call("PUT", kBase + "/me", R"({"email":"new@e2e.example"})");
  ASSERT_EQ(me.status, 200) << me.body;
  // The answer already carries the new address, while the creation time, home server and username
  // are unchanged.
  EXPECT_EQ(me.body, R"({"dateCreated":")" + stored_date_created("user@e2e.example") +
                         R"(","email":"new@e2e.example","homeServer":"e2e.example","username":"user"})");
  EXPECT_EQ(one("SELECT email FROM users WHERE user_ref = 'user@e2e.example'"), "new@e2e.example");
  // The password and the sessions stay.
  EXPECT_EQ(one("SELECT password_hash FROM users WHERE user_ref = 'user@e2e.example'"), hash_before);
  EXPECT_EQ(count("refresh_tokens WHERE user_ref = 'user@e2e.example'"), "1");

  // The same update through a reference, with the @ percent-encoded, made by a caller who holds
  // the grant for other accounts.
  const auto admin =
      as("admin").call("PUT", kBase + "/moderator%40e2e.example", R"({"email":"mod@e2e.example"})");
  ASSERT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(boost::json::parse(admin.body).at("email").as_string(), "mod@e2e.example");
  EXPECT_EQ(one("SELECT email FROM users WHERE user_ref = 'moderator@e2e.example'"), "mod@e2e.example");

  expect_refusals({
      {"no token", "", "PUT", kBase + "/me", R"({"email":"x@e2e.example"})", 401, "vostrel.auth.unauthorized",
       ""},
      {"invalid address of the caller", "user", "PUT", kBase + "/me", R"({"email":"hidden-address"})", 422,
       "vostrel.validation.failed", "email: Validation error: email []"},
      {"member missing", "user", "PUT", kBase + "/me", "{}", 400, "vostrel.request.invalid_payload", ""},
      {"without user:update:*", "user", "PUT", kBase + "/admin@e2e.example", R"({"email":"x@e2e.example"})",
       403, "vostrel.auth.forbidden", kForbidden},
      {"grant before the reference", "user", "PUT", kBase + "/no-at-sign", R"({"email":"x@e2e.example"})",
       403, "vostrel.auth.forbidden", kForbidden},
      {"reference without @", "admin", "PUT", kBase + "/no-at-sign", R"({"email":"x@e2e.example"})", 400,
       "vostrel.user_ref.invalid", "Invalid user reference format."},
      {"no such account", "admin", "PUT", kBase + "/nobody@e2e.example", R"({"email":"x@e2e.example"})", 404,
       "vostrel.resource.not_found", kNotFound},
      {"invalid address for another account", "admin", "PUT", kBase + "/user@e2e.example",
       R"({"email":"hidden-address"})", 422, "vostrel.validation.failed",
       "email: Validation error: email []"},
      // A federated account has no credentials here: a conflict with the account, not a fault.
      {"federated account", "admin", "PUT", kBase + "/bob@peer.example", R"({"email":"bob@peer.example"})",
       409, "vostrel.resource.conflict", "This account belongs to another server: its e-mail address and password are kept there."},
  });
  // Two of the refused rows aimed an invalid address at this account, once by its owner and once
  // by the admin. The address from the successful update must still be there.
  EXPECT_EQ(one("SELECT email FROM users WHERE user_ref = 'user@e2e.example'"), "new@e2e.example");
  // COALESCE turns NULL into the text 'null', so the check can tell an address that is still unset
  // from an empty one.
  EXPECT_EQ(one("SELECT COALESCE(email, 'null') FROM users WHERE user_ref = 'bob@peer.example'"), "null");
  EXPECT_EQ(api.log().find("hidden-address"), std::string::npos);
  // A refusal of the caller's doing, not a database fault.
  EXPECT_EQ(api.log().find("update_user_profile: postgres:"), std::string::npos);
}

// Follows sessions through a refused change, a change by the owner and a change by the admin. The
// order matters: the counts build on the rows added here and on the logins made along the way.
TEST(UsersAccounts, PasswordChange) {
  ApiProcess& api = shared_api();
  add_federated_user("bob", "peer.example");
  // Two sessions for the account under test and one each for two others. This lets the test tell
  // ending the sessions of one account from emptying the table, and check that a refused change
  // leaves bob's session in place.
  add_refresh_token("user@e2e.example", "01");
  add_refresh_token("user@e2e.example", "02");
  add_refresh_token("moderator@e2e.example", "03");
  add_refresh_token("bob@peer.example", "04");
  const Client user = as("user");
  // The rows added above hold made-up hashes that no known token belongs to. A real login supplies
  // a refresh token that can be tried after the password change.
  const auto session = login("user", kBootstrapPassword);
  ASSERT_EQ(session.first, 200);

  // A refused password changes nothing.
  const auto short_pw = user.call("PUT", kBase + "/me/password", R"({"password":"hunter7"})");
  EXPECT_EQ(short_pw.status, 422);
  EXPECT_EQ(message_of(short_pw), "password: Validation error: length [min: 8, max: 1024]");
  EXPECT_TRUE(password_matches("user@e2e.example", kBootstrapPassword));
  // Three sessions are the rows 01 and 02 plus the login above. The count also relies on as()
  // leaving no session row of its own for this account.
  EXPECT_EQ(count("refresh_tokens WHERE user_ref = 'user@e2e.example'"), "3");
  EXPECT_EQ(api.log().find("hunter7"), std::string::npos);
  EXPECT_TRUE(
      api.wait_for("invalid user password update request: password: Validation error: length [min: 8, "
                   "max: 1024]"));

  // Read before the change so that the check further down can show that a password update leaves
  // the address alone.
  const std::string email_before = one("SELECT email FROM users WHERE user_ref = 'user@e2e.example'");
  // "hunter22" has exactly 8 characters, the shortest length allowed, while the refused "hunter7"
  // has 7.
  const auto changed = user.call("PUT", kBase + "/me/password", R"({"password":"hunter22"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body,
            R"({"dateCreated":")" + stored_date_created("user@e2e.example") +
                R"(","email":"user@e2e.example","homeServer":"e2e.example","username":"user"})");
  EXPECT_TRUE(password_matches("user@e2e.example", "hunter22"));
  EXPECT_FALSE(password_matches("user@e2e.example", kBootstrapPassword));
  EXPECT_EQ(one("SELECT email FROM users WHERE user_ref = 'user@e2e.example'"), email_before);
  // Every session of the account ends; other accounts keep theirs.
  EXPECT_EQ(count("refresh_tokens WHERE user_ref = 'user@e2e.example'"), "0");
  EXPECT_EQ(count("refresh_tokens WHERE user_ref = 'moderator@e2e.example'"), "1");
  // The access token that made the change still works; the session's refresh token does not, and
  // only the new password logs in.
  EXPECT_EQ(user.call("GET", kBase + "/me").status, 200);
  EXPECT_EQ(refresh(session.second), 401);
  EXPECT_EQ(login("user", kBootstrapPassword).first, 401);
  // This login also has a side effect the next part needs: it opens the one session that the
  // admin's change must end.
  EXPECT_EQ(login("user", "hunter22").first, 200);

  // The same password again: a new salt and hash, and the sessions end again.
  const std::string salt_before = one("SELECT password_salt FROM users WHERE user_ref = 'user@e2e.example'");
  ASSERT_EQ(count("refresh_tokens WHERE user_ref = 'user@e2e.example'"), "1");  // the login above
  // The admin sets the password of another account to the value it already has. An unchanged
  // password must still be hashed afresh and must not be skipped as having no effect.
  const auto again =
      as("admin").call("PUT", kBase + "/user%40e2e.example/password", R"({"password":"hunter22"})");
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string salt_after = one("SELECT password_salt FROM users WHERE user_ref = 'user@e2e.example'");
  EXPECT_NE(salt_after, salt_before);
  // Argon2 text uses base64 without padding, in which 16 bytes of salt take 22 characters.
  EXPECT_EQ(salt_after.size(), 22u);
  // The salt column must hold the very salt that is embedded in the hash text. The prefix also
  // pins the cost parameters: 19456 KiB of memory, 2 passes and 1 lane, so changing them in the
  // server means changing this line.
  EXPECT_NE(one("SELECT password_hash FROM users WHERE user_ref = 'user@e2e.example'")
                .find("$argon2id$v=19$m=19456,t=2,p=1$" + salt_after + "$"),
            std::string::npos);
  EXPECT_TRUE(password_matches("user@e2e.example", "hunter22"));
  EXPECT_EQ(count("refresh_tokens WHERE user_ref = 'user@e2e.example'"), "0");

  // The upper limit is inclusive. Verifying the stored hash against all 1024 characters shows that
  // the password wasn't cut short before hashing; one character more is refused in the table
  // below.
  const auto longest =
      as("moderator")
          .call("PUT", kBase + "/me/password", R"({"password":")" + std::string(1024, 'm') + R"("})");
  EXPECT_EQ(longest.status, 200) << longest.body;
  EXPECT_TRUE(password_matches("moderator@e2e.example", std::string(1024, 'm')));

  expect_refusals({
      {"no token", "", "PUT", kBase + "/me/password", R"({"password":"12345678"})", 401,
       "vostrel.auth.unauthorized", ""},
      {"1025 characters", "user", "PUT", kBase + "/me/password",
       R"({"password":")" + std::string(1025, 'p') + R"("})", 422, "vostrel.validation.failed",
       "password: Validation error: length [min: 8, max: 1024]"},
      {"without user:setPassword:*", "user", "PUT", kBase + "/admin@e2e.example/password",
       R"({"password":"12345678"})", 403, "vostrel.auth.forbidden", kForbidden},
      {"grant before the reference", "user", "PUT", kBase + "/no-at-sign/password",
       R"({"password":"12345678"})", 403, "vostrel.auth.forbidden", kForbidden},
      {"reference without @", "admin", "PUT", kBase + "/no-at-sign/password", R"({"password":"12345678"})",
       400, "vostrel.user_ref.invalid", "Invalid user reference format."},
      {"no such account", "admin", "PUT", kBase + "/nobody@e2e.example/password",
       R"({"password":"12345678"})", 404, "vostrel.resource.not_found", kNotFound},
      {"federated account", "admin", "PUT", kBase + "/bob@peer.example/password",
       R"({"password":"12345678"})", 409, "vostrel.resource.conflict", "This account belongs to another server: its e-mail address and password are kept there."},
  });
  // The failed transaction keeps the federated account's sessions.
  EXPECT_EQ(count("refresh_tokens WHERE user_ref = 'bob@peer.example'"), "1");
  // COALESCE makes an unset hash readable as 'null', which shows that the refused change stored no
  // credentials for the federated account.
  EXPECT_EQ(one("SELECT COALESCE(password_hash, 'null') FROM users WHERE user_ref = 'bob@peer.example'"),
            "null");
  // A refusal of the caller's doing, not a database fault.
  EXPECT_EQ(api.log().find("update_user_password: postgres:"), std::string::npos);
}

// Covers three accounts: `gone` has dependent rows that must disappear with it, while `owner` and
// `roomowner` each own something that blocks the deletion until it is removed.
TEST(UsersAccounts, Delete) {
  ApiProcess& api = shared_api();
  const Client admin = as("admin");
  ASSERT_EQ(create(admin, "gone").status, 201);
  ASSERT_EQ(create(admin, "owner").status, 201);
  ASSERT_EQ(create(admin, "roomowner").status, 201);
  const std::string main_id = one("SELECT id FROM communities WHERE name = 'Main'");
  // This insert and the next two give the account a row in each dependent table; creating it
  // already made the users and user_profiles rows. Without them, the zero counts after the
  // deletion would prove nothing.
  api.sql("INSERT INTO community_members (community_id, user_ref, date_joined) VALUES ('" + main_id +
          "', 'gone@e2e.example', NOW())");
  // Copies whatever roles `user` holds, so the test needs no role id of its own.
  api.sql(
      "INSERT INTO user_server_roles (user_ref, role_id) SELECT 'gone@e2e.example', role_id FROM "
      "user_server_roles WHERE user_ref = 'user@e2e.example'");
  add_refresh_token("gone@e2e.example", "0a");
  // One community for `owner` and, below, one room for `roomowner`. The refusal messages then read
  // "1 communities and 0" and "0 communities and 1", which shows that each kind is counted
  // separately.
  api.sql(
      "INSERT INTO communities (id, name, is_private, owner_ref, home_server) VALUES "
      "(gen_random_uuid(), 'Owned', false, 'owner@e2e.example', 'e2e.example')");
  api.sql(
      "INSERT INTO direct_message_rooms (id, name, owner_ref) VALUES "
      "(gen_random_uuid(), 'Room', 'roomowner@e2e.example')");

  // Runs before the successful deletion because the first two rows target `gone`, which must still
  // exist for the 401 and 403 to say something about the caller.
  expect_refusals({
      {"no token", "", "DELETE", kBase + "/gone@e2e.example", std::nullopt, 401, "vostrel.auth.unauthorized",
       ""},
      {"without user:delete:*", "user", "DELETE", kBase + "/gone@e2e.example", std::nullopt, 403,
       "vostrel.auth.forbidden", kForbidden},
      {"grant before the reference", "user", "DELETE", kBase + "/no-at-sign", std::nullopt, 403,
       "vostrel.auth.forbidden", kForbidden},
      {"reference without @", "admin", "DELETE", kBase + "/no-at-sign", std::nullopt, 400,
       "vostrel.user_ref.invalid", "Invalid user reference format."},
      // The database keeps an owner of a community or a room; the answer names what to hand over.
      {"owner of a community", "admin", "DELETE", kBase + "/owner@e2e.example", std::nullopt, 409,
       "vostrel.resource.conflict",
       "The user still owns 1 communities and 0 direct message rooms; transfer or delete them first."},
      {"owner of a room", "admin", "DELETE", kBase + "/roomowner@e2e.example", std::nullopt, 409,
       "vostrel.resource.conflict",
       "The user still owns 0 communities and 1 direct message rooms; transfer or delete them first."},
  });
  // A refused deletion must leave both the account and its profile, so neither may be removed
  // before the ownership check fails.
  EXPECT_EQ(count("users WHERE user_ref IN ('owner@e2e.example', 'roomowner@e2e.example')"), "2");
  EXPECT_EQ(count("user_profiles WHERE user_ref IN ('owner@e2e.example', 'roomowner@e2e.example')"), "2");
  // A refusal of the caller's doing, not a database fault.
  EXPECT_EQ(api.log().find("delete_user: postgres:"), std::string::npos);

  const auto deleted = admin.call("DELETE", kBase + "/gone%40e2e.example");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  // Success is a 200 with neither a body nor a content type, unlike the other operations, which
  // answer with JSON.
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(deleted.content_type, "");
  for (const char* table :
       {"users", "user_profiles", "community_members", "user_server_roles", "refresh_tokens"}) {
    EXPECT_EQ(count(std::string(table) + " WHERE user_ref = 'gone@e2e.example'"), "0") << table;
  }
  // Deleting isn't silently repeatable: the second request finds no account and gets 404.
  const auto repeat = admin.call("DELETE", kBase + "/gone@e2e.example");
  EXPECT_EQ(repeat.status, 404);
  EXPECT_EQ(message_of(repeat), kNotFound);

  // Removes just the owned rows. The same two requests that gave 409 now succeed, so ownership was
  // the only obstacle.
  api.sql("DELETE FROM communities WHERE owner_ref = 'owner@e2e.example'");
  api.sql("DELETE FROM direct_message_rooms WHERE owner_ref = 'roomowner@e2e.example'");
  EXPECT_EQ(admin.call("DELETE", kBase + "/owner@e2e.example").status, 200);
  EXPECT_EQ(admin.call("DELETE", kBase + "/roomowner@e2e.example").status, 200);
  EXPECT_EQ(count("users WHERE user_ref IN ('owner@e2e.example', 'roomowner@e2e.example')"), "0");
}

TEST(UsersAccounts, MeCommunities) {
  ApiProcess& api = shared_api();
  // This account joins nothing, and the empty list at the end depends on that.
  ASSERT_EQ(create(as("admin"), "loner").status, 201);
  // Owning a community without being a member of it does not list it.
  api.sql(
      "INSERT INTO communities (id, name, is_private, owner_ref, home_server) VALUES "
      "(gen_random_uuid(), 'Aardvarks', false, 'user@e2e.example', 'e2e.example')");

  const auto mine = as("user").call("GET", kBase + "/me/communities");
  ASSERT_EQ(mine.status, 200) << mine.body;
  const auto main = boost::json::parse(mine.body).at("communities").as_array();
  // Exactly one entry means that 'Aardvarks' is absent. The test stops here otherwise, because the
  // comparison below reads the first entry.
  ASSERT_EQ(main.size(), 1u) << mine.body;
  // The stored id comes back as base62 text; everything else as stored, without icon.
  boost::json::object expected{
      {"allowsJoinRequests", false},
      {"description", "Default community for this server"},
      {"homeServer", "e2e.example"},
      {"icon", nullptr},
      {"id", main[0].at("id")},
      {"isPrivate", false},
      {"name", "Main"},
      {"owner", boost::json::object{{"homeServer", "e2e.example"}, {"username", "admin"}}}};
  // Compares the whole object, so an additional or missing member fails, while member order
  // doesn't matter. The id is copied from the answer, so its value isn't pinned here.
  EXPECT_EQ(main[0], boost::json::value(expected));

  // The caller's communities come back sorted by name, and names_of() keeps that order for the
  // comparison.
  EXPECT_EQ(names_of(as("admin").call("GET", kBase + "/me/communities"), "communities", "name"),
            (std::vector<std::string>{"Main", "Staff Lounge"}));
  const auto none = as("loner").call("GET", kBase + "/me/communities");
  EXPECT_EQ(none.status, 200);
  // Having no memberships is a normal result: an empty list with 200, not a 404.
  EXPECT_EQ(none.body, R"({"communities":[]})");
  expect_refusals({{"no token", "", "GET", kBase + "/me/communities", std::nullopt, 401,
                    "vostrel.auth.unauthorized", ""}});
}
