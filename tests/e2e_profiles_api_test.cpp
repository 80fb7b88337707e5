// Public profiles, server-role assignment and effective permissions over HTTPS against
// `vostrel-server api`: answers, refusals, the avatar object in the S3 store and the profile event
// on the presence exchange.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "models/proto/messages.hpp"
#include "models/uuid7.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/presence_queue.hpp"
#include "common/tests/runtime.hpp"

using namespace vostrel_e2e;
namespace json = boost::json;

namespace {

using vostrel_common::testing::run_task;

// Broker and object store are shared by every test run at once: names carry this run's tag.
const std::string kRun = [] {
  // The process id separates runs that overlap, and the time separates runs that get the same id
  // later. The remainder keeps the last eight digits of the milliseconds, which repeat after about
  // 27.8 hours.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "r" + std::to_string(::getpid()) + "t" + std::to_string(ms % 100000000);
}();

// A 16x16 grey baseline JPEG; libjpeg decodes it to 16 rows of value 128.
const std::string kJpeg16 = grey_jpeg(16);
// These constants build on each other and rely on being initialized in the order in which they are
// written. The API takes an avatar in either form, bare base64 or data URL, and answers with the
// data URL.
const std::string kJpegBase64 = vostrel_common::base64::encode(kJpeg16);
const std::string kDataUrl = "data:image/jpeg;base64," + kJpegBase64;

// Returns the complete header line, ready for the header list of `request`.
std::string bearer(const std::string& username) {
  return "Authorization: Bearer " + shared_api().bearer_token(username);
}

// Quotes and escapes the text as the server's JSON would, so that the expected bodies can be
// compared byte by byte.
std::string json_text(const std::string& text) { return json::serialize(json::value(text)); }

// A local account of this server with an empty profile row (or none).
std::string make_user(const std::string& stem, bool with_profile = true) {
  const std::string name = "p" + kRun + stem;
  shared_api().sql(
      "INSERT INTO users (username, password_hash, password_salt, home_server, email, date_created) "
      "VALUES ('" +
      name + "', 'x', 'x', '" + kDomain + "', '" + name + "@mail.example', NOW())");
  // Passing false leaves an account that can sign in but has no profile. The tests use it to show
  // that such a user gets the same "not found" as an unknown one.
  if (with_profile)
    shared_api().sql("INSERT INTO user_profiles (user_ref) VALUES ('" + name + "@" + kDomain + "')");
  return name;
}

std::string ref_of(const std::string& username) { return username + "@" + kDomain; }

std::string profile_json(const std::string& username, const std::string& description, const char* status,
                         const std::optional<std::string>& avatar) {
  // The members are in alphabetical order because answers are compared as text. An absent avatar
  // has to appear as null and may not be left out. The description is escaped; the status and
  // names are inserted as they are, so they must not need escaping.
  return R"({"avatar":)" + (avatar ? json_text(*avatar) : std::string("null")) + R"(,"description":)" +
         json_text(description) + R"(,"status":")" + status + R"(","user":{"homeServer":")" + kDomain +
         R"(","username":")" + username + R"("}})";
}

std::string stored_description(const std::string& username) {
  // Reads the first row directly, so the user must have a profile row.
  return shared_api().sql("SELECT description FROM user_profiles WHERE user_ref = '" + ref_of(username) +
                          "'")[0][0];
}

// The key of the avatar the user's profile row names (each upload has a key of its own).
std::string stored_avatar_key(const std::string& username) {
  const std::string url =
      shared_api().sql("SELECT avatar_url FROM user_profiles WHERE user_ref = '" + ref_of(username) + "'")[0][0];
  // Takes what follows the last slash of the stored URL as the object's name and puts it under the
  // user's own prefix: a URL ending in "/abc.jpg" gives "users/<reference>/profile/abc.jpg".
  return "users/" + ref_of(username) + "/profile/" + url.substr(url.rfind('/') + 1);
}

// The stored object, or none when the store does not have it.
// The validation report of a 513-character description.
std::string too_long_report(char c) {
  // The report repeats the rejected value in full, so the expected message needs the same 513
  // characters as the request. The character is a parameter because the tests use different ones.
  return "description: Validation error: length [max: 512, value: \"" + std::string(513, c) + "\"]";
}

// An answer: for 200 the exact body in `message`, otherwise the envelope's code and message.
struct Expect {
  // The HTTP status also decides how the other two members are read: with 200 the code stays empty
  // and `message` holds the whole body.
  long status;
  std::string code;
  std::string message;
};
Expect ok(std::string body) { return {200, "", std::move(body)}; }

// Compares the status first and prints the body with it, so that an unexpected refusal explains
// itself. A success carries no error envelope, so the function returns before reading a code or
// message.
void expect_answer(const HttpResponse& r, const Expect& e, const std::string& name) {
  EXPECT_EQ(r.status, e.status) << name << ": " << r.body;
  if (e.status == 200) {
    EXPECT_EQ(r.body, e.message) << name;
    return;
  }
  EXPECT_EQ(code_of(r), e.code) << name;
  EXPECT_EQ(message_of(r), e.message) << name;
}

// An unknown account and an account without a profile row share this answer, so a caller cannot
// tell the two apart by it.
const Expect kProfileNotFound{404, "vostrel.resource.not_found", "The requested user profile was not found."};
const Expect kForbidden{403, "vostrel.auth.forbidden", "You do not have permission for this operation."};
// Given for references that do not have exactly one at sign, such as "nobody" or "a@b@c", and for
// "me" on the roles address.
const Expect kBadFormat{400, "vostrel.user_ref.invalid", "Invalid user reference format."};

// On failure the server's own account of the requests is the first thing to read.
class ProfilesApi : public ::testing::Test {
 protected:
  // Runs after each test of the fixture and stays silent unless that test failed.
  void TearDown() override {
    if (!HasFailure()) return;
    const std::string log = shared_api().log();
    std::cerr << "--- server log (end) ---\n"
              << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << '\n';
  }
};

TEST_F(ProfilesApi, EveryOperationNeedsAToken) {
  // Routes with a reference use "a@b", which is well formed but names no account made here: the
  // missing token has to be noticed before the user is looked up.
  const char* routes[][2] = {{"GET", "/api/v1/users/me/profile"},  {"PUT", "/api/v1/users/me/profile"},
                             {"GET", "/api/v1/users/a@b/profile"}, {"PUT", "/api/v1/users/a@b/profile"},
                             {"GET", "/api/v1/users/profiles"},    {"GET", "/api/v1/users/me/permissions"},
                             {"GET", "/api/v1/users/a@b/roles"},   {"PUT", "/api/v1/users/a@b/roles"}};
  for (const auto& [method, path] : routes) {
    // One body serves both kinds of PUT: `description` satisfies the profile update and `roleIds`
    // the role assignment. The refusal can therefore be blamed on the missing token and not on the
    // payload.
    auto r = request(method, shared_api().url(path), {}, std::string(R"({"description":"x","roleIds":[]})"));
    expect_answer(r, {401, "vostrel.auth.unauthorized", "A valid Bearer or DPoP access token is required."},
                  std::string(method) + " " + path);
  }
}

TEST_F(ProfilesApi, ReadsOwnAndOthersProfiles) {
  auto& api = shared_api();
  const std::string online = make_user("on");
  const std::string expired = make_user("old");
  const std::string bare = make_user("bare", false);
  // One live row ends in ten minutes and the other ended a second ago. Both exist, so a server
  // that looked merely for a row, without its expiry, would report the second user as online.
  api.sql("INSERT INTO live_users (user_ref, username, home_server, expires_on) VALUES ('" + ref_of(online) +
          "', '" + online + "', '" + kDomain + "', NOW() + INTERVAL '10 minutes'), ('" + ref_of(expired) +
          "', '" + expired + "', '" + kDomain + "', NOW() - INTERVAL '1 second')");
  api.sql("UPDATE user_profiles SET description = 'hi there' WHERE user_ref = '" + ref_of(online) + "'");

  auto own = request("GET", api.url("/api/v1/users/me/profile"), {bearer(online)});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, profile_json(online, "hi there", "online", std::nullopt));
  // The e-mail address and the creation time never reach the profile.
  EXPECT_EQ(own.body.find("mail"), std::string::npos);

  // `path_ref` goes into the URL unencoded, which lets a case choose its own encoding: "%40" must
  // work like a plain at sign, and "%FF" decodes to a byte that is not valid UTF-8. Names made by
  // `make_user` start with a small "p", so the "P" case differs from an existing account in one
  // letter's case and must not find it.
  struct Case {
    const char* name;
    std::string path_ref;
    std::string caller;
    Expect expect;
  } cases[] = {
      // clang-format off
      {"online user", ref_of(online), "user", ok(profile_json(online, "hi there", "online", std::nullopt))},
      {"expired live row", ref_of(expired), "user", ok(profile_json(expired, "", "offline", std::nullopt))},
      {"percent-encoded at sign", expired + "%40" + kDomain, "user", ok(profile_json(expired, "", "offline", std::nullopt))},
      {"own profile by reference", ref_of(online), online, ok(profile_json(online, "hi there", "online", std::nullopt))},
      {"letter case differs", "P" + ref_of(online).substr(1), "user", kProfileNotFound},
      {"account without profile row", ref_of(bare), "user", kProfileNotFound},
      {"no such account", "ghost@" + std::string(kDomain), "user", kProfileNotFound},
      {"no at sign", "nobody", "user", kBadFormat},
      {"two at signs", "a@b@c", "user", kBadFormat},
      {"not UTF-8", "%FF@x", "user", {400, "vostrel.user_ref.invalid", "Invalid user reference encoding."}},
      // clang-format on
  };
  for (const auto& c : cases) {
    expect_answer(request("GET", api.url("/api/v1/users/" + c.path_ref + "/profile"), {bearer(c.caller)}),
                  c.expect, c.name);
  }

  // The short form "me" resolves to the caller, but gives no profile to an account without the row
  // either.
  expect_answer(request("GET", api.url("/api/v1/users/me/profile"), {bearer(bare)}), kProfileNotFound,
                "own, no profile row");
}

TEST_F(ProfilesApi, OwnUpdateStoresAvatarAndPublishesEvent) {
  auto& api = shared_api();
  // Created before the first update, since an exchange does not keep messages for a queue that is
  // bound later.
  PresenceQueue events;
  const std::string name = make_user("me");
  const std::string key = "users/" + ref_of(name) + "/profile/avatar.jpg";
  // The header list is taken by value so that the token can be appended. A refusal case can thus
  // bring its own Content-Type and still be signed in.
  const auto put = [&](const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back(bearer(name));
    return request("PUT", api.url("/api/v1/users/me/profile"), headers, body);
  };

  // Refusals write nothing: no row change, no object, no event (the first event seen below is
  // the one of the first accepted update).
  const std::string big_jpeg = [] {
    std::string j = kJpeg16;
    // FF C0 starts the baseline frame header. After the marker come two length bytes and one
    // precision byte, so the height is at offsets 5 and 6 and the width at 7 and 8.
    const auto sof = j.find("\xFF\xC0");
    // 0x012C is 300, above the limit of 256 in both directions. The image data still describes
    // 16x16 pixels, so the refusal must come from the size the header declares.
    j[sof + 5] = 0x01, j[sof + 6] = 0x2C, j[sof + 7] = 0x01, j[sof + 8] = 0x2C;  // 300x300
    return vostrel_common::base64::encode(j);
  }();
  // The first case joins a valid avatar with a description that is one character too long, so a
  // good image does not rescue a bad text. An empty avatar and one of spaces are told apart: the
  // first is refused as a field, the second as a payload. `headers` has a default because one case
  // alone needs it.
  struct Refusal {
    const char* name;
    std::string body;
    Expect expect;
    std::vector<std::string> headers = {};
  } refusals[] = {
      {"description of 513 characters with a valid avatar",
       R"({"description":")" + std::string(513, 'd') + R"(","avatar":")" + kJpegBase64 + R"("})",
       {422, "vostrel.validation.failed", too_long_report('d')}},
      {"empty avatar",
       R"({"description":"x","avatar":""})",
       {400, "vostrel.request.bad_request", "Avatar field must not be empty when provided."}},
      {"avatar of spaces",
       R"({"description":"x","avatar":"   "})",
       {400, "vostrel.profile.avatar.invalid", "empty avatar payload"}},
      {"avatar not base64",
       R"({"description":"x","avatar":"!!!!"})",
       {400, "vostrel.profile.avatar.invalid", "invalid base64"}},
      {"avatar too large in pixels",
       R"({"description":"x","avatar":")" + big_jpeg + R"("})",
       {400, "vostrel.profile.avatar.invalid", "avatar JPEG dimensions exceed maximum of 256x256"}},
      {"avatar of another image type",
       R"({"description":"x","avatar":"data:image/png;base64,AAAA"})",
       {400, "vostrel.profile.avatar.invalid", "avatar data URL must be data:image/jpeg;base64,..."}},
      {"description missing",
       R"({"avatar":null})",
       {400, "vostrel.request.invalid_payload",
        R"(Expected input type "string", found null. (occurred while parsing "UserProfileUpdateRequest"))"}},
      {"body not JSON", "{", {400, "vostrel.request.invalid_payload", "incomplete JSON"}},
      {"body not declared JSON",
       R"({"description":"x"})",
       {415, "vostrel.request.unsupported_media_type",
        "the `Content-Type` requested by the client is not supported: text/plain"},
       {"Content-Type: text/plain"}},
  };
  for (const auto& c : refusals) expect_answer(put(c.body, c.headers), c.expect, c.name);
  // Several refused bodies carried the description "x" and one carried 513 characters; none of
  // them may have reached the row.
  EXPECT_EQ(stored_description(name), "");
  EXPECT_EQ(api.sql("SELECT avatar_url FROM user_profiles WHERE user_ref = '" + ref_of(name) + "'")[0][0],
            "");
  EXPECT_FALSE(stored_object(key));

  // Avatar as a data URL: stored under the user's key, answered and published as a data URL.
  auto first = put(R"({"description":"first","avatar":")" + kDataUrl + R"("})");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, profile_json(name, "first", "offline", kDataUrl));
  // The object holds the decoded image, byte for byte what was encoded above, without the data URL
  // prefix. Its name is read from the row because it is not known beforehand.
  EXPECT_EQ(stored_object(stored_avatar_key(name)), kJpeg16);
  EXPECT_NE(api.sql("SELECT avatar_url FROM user_profiles WHERE user_ref = '" + ref_of(name) + "'")[0][0],
            "");
  // Filtered by this user's reference, because other test runs publish to the same broker at the
  // same time.
  auto event = events.next_for(ref_of(name));
  // Stops the test if no event came, since the following lines dereference it.
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, "UserProfileUpdated");
  auto payload = decode_profile_event(*event);
  ASSERT_TRUE(payload.user);
  EXPECT_EQ(payload.user->username, name);
  EXPECT_EQ(payload.user->home_server, kDomain);
  EXPECT_EQ(payload.description, "first");
  EXPECT_EQ(payload.avatar, kDataUrl);
  // The event carries the status as a number: 0 here stands beside "offline" in the answer to the
  // same update.
  EXPECT_EQ(payload.status, 0);

  // Without an avatar (absent or null) the description changes and the stored avatar stays.
  for (const char* body : {R"({"description":"second"})", R"({"description":"third","avatar":null})"}) {
    // Taken from the request body itself, so the two cases need no separate list of expected
    // texts.
    const std::string description = json::parse(body).at("description").as_string().c_str();
    auto r = put(body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    EXPECT_EQ(r.body, profile_json(name, description, "offline", kDataUrl)) << body;
    // An event is taken after each update, which keeps the queue in step: if one were left unread,
    // the next round would compare its description with the wrong update.
    auto next = events.next_for(ref_of(name));
    ASSERT_TRUE(next) << body;
    EXPECT_EQ(decode_profile_event(*next).description, description) << body;
  }

  // Bare base64 is accepted as well; 512 characters of a two-byte script fit.
  const std::string wide = [] {
    // The character takes two bytes, so the text has 512 characters in 1024 bytes. It fits because
    // the limit counts characters; counted in bytes it would be twice too long.
    std::string s;
    for (int i = 0; i < 512; ++i) s += "\xD0\xB6";
    return s;
  }();
  auto bare = put(R"({"description":")" + wide + R"(","avatar":")" + kJpegBase64 + R"("})");
  EXPECT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.body, profile_json(name, wide, "offline", kDataUrl));
  EXPECT_EQ(stored_description(name), wide);
}

TEST_F(ProfilesApi, UpdatingOthersNeedsTheGrant) {
  auto& api = shared_api();
  const std::string target = make_user("target");
  const std::string bare = make_user("bare", false);
  // Never inserted. The run's tag in the name keeps it from matching an account made elsewhere.
  const std::string ghost = "p" + kRun + "ghost";
  const std::string avatar_body = R"({"description":"set by admin","avatar":")" + kJpegBase64 + R"("})";
  // The table fixes the order of the checks. A body that is not JSON is refused before the grant
  // is looked at, and the grant before the format of the reference: the same "nobody" gives 403 to
  // the user and 400 to the admin. The accepted update stands last, and the checks after the loop
  // read what it stored.
  struct Case {
    const char* name;
    std::string caller;
    std::string path_ref;
    std::string body;
    Expect expect;
  } cases[] = {
      {"without the grant", "user", ref_of(target), avatar_body, kForbidden},
      {"without the grant, malformed reference", "user", "nobody", avatar_body, kForbidden},
      {"without the grant, malformed body",
       "user",
       ref_of(target),
       "{",
       {400, "vostrel.request.invalid_payload", "incomplete JSON"}},
      {"malformed reference", "admin", "nobody", avatar_body, kBadFormat},
      {"overlong username",
       "admin",
       std::string(257, 'u') + "@" + kDomain,
       avatar_body,
       {422, "vostrel.validation.failed", "username: username length invalid"}},
      {"account without profile row", "admin", ref_of(bare), R"({"description":"x"})", kProfileNotFound},
      {"unknown account with avatar", "admin", ref_of(ghost), avatar_body, kProfileNotFound},
      {"description over 512",
       "admin",
       ref_of(target),
       R"({"description":")" + std::string(513, 'x') + R"("})",
       {422, "vostrel.validation.failed", too_long_report('x')}},
      {"granted", "admin", ref_of(target), avatar_body,
       ok(profile_json(target, "set by admin", "offline", kDataUrl))},
  };
  for (const auto& c : cases) {
    auto r = request("PUT", api.url("/api/v1/users/" + c.path_ref + "/profile"), {bearer(c.caller)}, c.body);
    expect_answer(r, c.expect, c.name);
  }
  EXPECT_EQ(stored_description(target), "set by admin");
  // The admin's upload is filed under the target's reference, not under the caller's.
  EXPECT_EQ(stored_object(stored_avatar_key(target)), kJpeg16);

  // The list holds every profile by username, avatars inline; an account without a profile row
  // is not in it.
  auto list = request("GET", api.url("/api/v1/users/profiles"), {bearer("user")});
  ASSERT_EQ(list.status, 200) << list.body;
  const auto profiles = json::parse(list.body).at("profiles").as_array();
  std::vector<std::string> names;
  for (const auto& p : profiles) {
    const std::string username = p.at("user").at("username").as_string().c_str();
    names.push_back(username);
    if (username == target) {
      EXPECT_EQ(json::serialize(p), profile_json(target, "set by admin", "offline", kDataUrl));
    } else {
      EXPECT_TRUE(p.at("avatar").is_null()) << username;
    }
  }
  // The expected names come from the database and not from a fixed list, so accounts left by other
  // tests do no harm. Comparing whole vectors checks the order and the completeness of the list in
  // one step.
  std::vector<std::string> expected;
  for (const auto& row :
       api.sql("SELECT u.username FROM users u JOIN user_profiles p ON p.user_ref = u.user_ref "
               "ORDER BY u.username"))
    expected.push_back(row[0]);
  EXPECT_EQ(names, expected);
  // The comparison above would also hold if the database and the answer both lacked these users,
  // so their presence is checked on its own.
  for (const auto& n : {std::string("admin"), std::string("user"), target}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
  EXPECT_EQ(std::find(names.begin(), names.end(), bare), names.end());
}

// Writes the 16 bytes as hexadecimal with hyphens after bytes 4, 6, 8 and 10, the usual 8-4-4-4-12
// form. The tests need it for SQL and for one refusal, because the API itself takes ids in base62.
std::string uuid_text(const vostrel_models::uuid7::Uuid7& id) {
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) {
    // Two hexadecimal digits and the terminating zero.
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", id.bytes()[i]);
    hex += buf;
    if (i == 3 || i == 5 || i == 7 || i == 9) hex += '-';
  }
  return hex;
}

TEST_F(ProfilesApi, ServerRolesReplaceInOneTransaction) {
  auto& api = shared_api();
  using vostrel_models::uuid7::Uuid7;
  const std::string target = make_user("roles");
  // `a` and `b` become rows below. `unknown` is a valid id that is never inserted, so a request
  // naming it passes the parsing and must fail at the lookup.
  const Uuid7 a = Uuid7::generate(), b = Uuid7::generate(), unknown = Uuid7::generate();
  // Role b's one grant is role a's first, so the merged list is the same whichever role comes first.
  api.sql(
      "INSERT INTO server_roles (id, name, description, date_created, permissions) VALUES "
      "('" +
      uuid_text(a) +
      "', 'role-a', 'first', NOW(), '[{\"entity\":\"user\",\"action\":\"view\",\"instance\":\"*\"},"
      "{\"entity\":\"events\",\"action\":\"connect\",\"instance\":\"*\"},{\"entity\":\"user\",\"action\":"
      "\"view\",\"instance\":\"*\"}]'), "
      "('" +
      uuid_text(b) +
      "', 'role-b', NULL, NOW(), '[{\"entity\":\"user\",\"action\":\"view\",\"instance\":\"*\"}]')");
  // Reads the assignment from the tables and not through the API, so that a wrong answer from the
  // server cannot hide a wrong change.
  const auto role_ids = [&](const std::string& ref) {
    std::vector<std::string> ids;
    for (const auto& row :
         api.sql("SELECT r.name FROM user_server_roles u JOIN server_roles r ON r.id = u.role_id "
                 "WHERE u.user_ref = '" +
                 ref + "' ORDER BY r.name"))
      ids.push_back(row[0]);
    return ids;
  };
  const auto roles_url = [&](const std::string& ref) { return api.url("/api/v1/users/" + ref + "/roles"); };
  const auto put_roles = [&](const std::string& caller, const std::string& ref, const std::string& body,
                             std::vector<std::string> headers = {}) {
    headers.push_back(bearer(caller));
    return request("PUT", roles_url(ref), headers, body);
  };
  // Role b stands before role a to show that the answer is ordered by name and not by request. The
  // third entry is a's id with two zeros in front: the same number in other characters, so
  // duplicates must be found by value and not by text.
  const std::string ids_ab =
      R"({"roleIds":[")" + b.to_base62() + R"(",")" + a.to_base62() + R"(","00)" + a.to_base62() + R"("]})";

  // Both roles, ordered by name; the repeated id (once with leading zeros) counts once.
  auto set = put_roles("admin", ref_of(target), ids_ab);
  EXPECT_EQ(set.status, 200) << set.body;
  const auto roles = json::parse(set.body).at("roles").as_array();
  // Asserted because the lines below index both elements.
  ASSERT_EQ(roles.size(), 2u) << set.body;
  EXPECT_EQ(roles[0].at("id").as_string(), a.to_base62());
  EXPECT_EQ(roles[0].at("name").as_string(), "role-a");
  EXPECT_EQ(roles[0].at("type").as_string(), "server");
  EXPECT_EQ(roles[1].at("name").as_string(), "role-b");
  EXPECT_TRUE(roles[1].at("description").is_null());
  // Reading the roles back must give exactly the body the update answered with.
  EXPECT_EQ(request("GET", roles_url(ref_of(target)), {bearer("admin")}).body, set.body);
  // The next request of the user carries the merged grants of both roles, each once.
  auto perms = request("GET", api.url("/api/v1/users/me/permissions"), {bearer(target)});
  EXPECT_EQ(perms.status, 200);
  // Four stored grants shrink to two: role a holds user:view:* twice and role b holds it once
  // more, which leaves that one and events:connect:*.
  EXPECT_EQ(perms.body, R"({"permissions":[{"action":"view","entity":"user","instance":"*"},)"
                        R"({"action":"connect","entity":"events","instance":"*"}]})");

  // Refusals change nothing.
  const Expect not_found{404, "vostrel.resource.not_found", "The server role or user was not found."};
  // `found` is the JSON text the server reports back. A missing `roleIds` and an explicit null
  // both read as "null", and an empty object reads as "{}".
  const auto expected_list = [](const std::string& found) {
    return Expect{400, "vostrel.request.invalid_payload",
                  R"(Expected input type "list_string_uuid7_base62", found )" + found +
                      R"(. (occurred while parsing "UserAssignedServerRolesUpdateRequest"))"};
  };
  // The first case is what tests the transaction: its list names role a and an unknown role. Had
  // the server removed the old roles before noticing, role-b would be missing in the check after
  // the loop. A malformed payload is answered with 400 even without the grant, so the body is
  // parsed before permissions are checked.
  struct Case {
    const char* name;
    std::string caller;
    std::string ref;
    std::string body;
    Expect expect;
    std::vector<std::string> headers = {};
  } cases[] = {
      {"one unknown role among known ones", "admin", ref_of(target),
       R"({"roleIds":[")" + a.to_base62() + R"(",")" + unknown.to_base62() + R"("]})", not_found},
      {"unknown user", "admin", "ghost@" + std::string(kDomain), R"({"roleIds":[]})", not_found},
      {"without the grant", "user", ref_of(target), R"({"roleIds":[]})", kForbidden},
      {"without the grant, roleIds null", "user", ref_of(target), R"({"roleIds":null})",
       expected_list("null")},
      {"without the grant, not JSON",
       "user",
       ref_of(target),
       R"({"roleIds":[]})",
       {415, "vostrel.request.unsupported_media_type",
        "the `Content-Type` requested by the client is not supported: text/plain"},
       {"Content-Type: text/plain"}},
      {"roleIds missing", "admin", ref_of(target), "{}", expected_list("null")},
      {"roleIds an object", "admin", ref_of(target), R"({"roleIds":{}})", expected_list("{}")},
      {"hyphenated id",
       "admin",
       ref_of(target),
       R"({"roleIds":[")" + uuid_text(a) + R"("]})",
       {400, "vostrel.request.invalid_payload",
        R"(failed to parse "string_uuid7_base62": base62 value does not fit in 128 bits (occurred while parsing )"
        R"("list_string_uuid7_base62") (occurred while parsing "UserAssignedServerRolesUpdateRequest"))"}},
      {"id as a number",
       "admin",
       ref_of(target),
       R"({"roleIds":[7]})",
       {400, "vostrel.request.invalid_payload",
        R"(Expected input type "string_uuid7_base62", found 7. (occurred while parsing "list_string_uuid7_base62") )"
        R"((occurred while parsing "UserAssignedServerRolesUpdateRequest"))"}},
      {"malformed reference", "admin", "me", R"({"roleIds":[]})", kBadFormat},
  };
  for (const auto& c : cases) expect_answer(put_roles(c.caller, c.ref, c.body, c.headers), c.expect, c.name);
  // Still both roles from the first update, although several refused requests carried an empty
  // list.
  EXPECT_EQ(role_ids(ref_of(target)), (std::vector<std::string>{"role-a", "role-b"}));

  // The empty list takes every role away.
  auto cleared = put_roles("admin", ref_of(target), R"({"roleIds":[]})");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"({"roles":[]})");
  EXPECT_TRUE(role_ids(ref_of(target)).empty());
  // The user can still sign in without any role and read the now empty list, so this address asks
  // for a token but for no grant.
  EXPECT_EQ(request("GET", api.url("/api/v1/users/me/permissions"), {bearer(target)}).body,
            R"({"permissions":[]})");

  // Reading needs user:view:*; "me" is no reference here.
  struct Read {
    // An unknown user gives an empty list here, whereas assigning roles to the same reference is
    // refused with 404. By now `target` has lost its roles and serves as the caller without the
    // grant; its malformed reference gives 403, so the grant is checked before the format.
    const char* name;
    std::string caller;
    std::string ref;
    Expect expect;
  } reads[] = {
      {"unknown user", "user", "ghost@" + std::string(kDomain), ok(R"({"roles":[]})")},
      {"user without roles", "user", ref_of(target), ok(R"({"roles":[]})")},
      {"me", "admin", "me", kBadFormat},
      {"without the grant", target, "admin@" + std::string(kDomain), kForbidden},
      {"without the grant, malformed reference", target, "me", kForbidden},
  };
  for (const auto& c : reads)
    expect_answer(request("GET", roles_url(c.ref), {bearer(c.caller)}), c.expect, c.name);
}

TEST_F(ProfilesApi, PermissionsAreTheMergedGrantsOfTheRequest) {
  auto& api = shared_api();
  auto r = request("GET", api.url("/api/v1/users/me/permissions"), {bearer("admin")});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto got = json::parse(r.body).at("permissions").as_array();
  // The admin role's grants come first and in their stored order; nothing appears twice.
  const auto stored =
      json::parse(api.sql("SELECT r.permissions::text FROM server_roles r JOIN user_server_roles u ON "
                          "u.role_id = r.id WHERE u.user_ref = 'admin@" +
                          std::string(kDomain) + "'")[0][0])
          .as_array();
  // The answer may hold more than this one role's grants, but not fewer. The assertion also keeps
  // the index in the next loop within `got`.
  ASSERT_GE(got.size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(got[i], stored[i]) << i;
  // Compares every pair once, as whole objects: two grants count as duplicates when entity, action
  // and instance all agree.
  for (std::size_t i = 0; i < got.size(); ++i)
    for (std::size_t j = i + 1; j < got.size(); ++j) EXPECT_NE(got[i], got[j]) << i << " " << j;
}

}  // namespace
