// The server-role operations of /api/v1/roles against `vostrel-server api` on a fresh database:
// creating, reading, listing, changing, deleting and assigning roles, with their refusals.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/community_fixture.hpp"
#include "tests/support/schema_check.hpp"

using namespace vostrel_e2e;
namespace json = boost::json;

namespace {

const std::string kRoles = "/api/v1/roles";

std::string role_body(const std::string& name, const std::string& permissions = "[]",
                      const std::optional<std::string>& description = std::nullopt) {
  std::string body = R"({"name":)" + quoted(name) + R"(,"permissions":)" + permissions;
  if (description) body += R"(,"description":)" + quoted(*description);
  return body + "}";
}

// Creates the role as admin; its id.
std::string create_role(const std::string& name, const std::string& permissions = "[]") {
  auto r = call("admin", "POST", kRoles, role_body(name, permissions));
  EXPECT_EQ(r.status, 201) << r.body;
  if (r.status != 201) return {};
  return std::string(json::parse(r.body).at("id").as_string());
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

TEST(ServerRolesApi, CreateReadAndList) {
  auto created = call("admin", "POST", kRoles, role_body("Mods", R"([{"entity":"user","action":"view","instance":"*"},)"
                                                                 R"({"entity":"user","action":"view","instance":"*"}])",
                                                         "moderators"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(schema_mismatch("ServerRole", created.body), "");
  const auto role = json::parse(created.body).as_object();
  EXPECT_EQ(role.at("type").as_string(), "server");
  EXPECT_EQ(role.at("name").as_string(), "Mods");
  EXPECT_EQ(role.at("description").as_string(), "moderators");
  // Repeated grants stay, in order.
  EXPECT_EQ(role.at("permissions").as_array().size(), 2u);
  const std::string id(role.at("id").as_string());

  auto again = call("admin", "POST", kRoles, role_body("Mods"));
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(code_of(again), "vostrel.resource.conflict");
  EXPECT_EQ(message_of(again), "A server role with this name already exists.");

  // Names count characters, not bytes; they are never trimmed; letter case makes a new name.
  struct NameCase {
    std::string name;
    long status;
  };
  for (const auto& c : std::vector<NameCase>{{repeat("é", 256), 201},
                                             {repeat("a", 257), 422},
                                             {"", 422},
                                             {"   ", 201},
                                             {"mods", 201}}) {
    auto r = call("admin", "POST", kRoles, role_body(c.name));
    EXPECT_EQ(r.status, c.status) << c.name.size() << " bytes: " << r.body;
    if (c.status == 201) {
      EXPECT_EQ(json::parse(r.body).at("name").as_string(), c.name);
    }
    if (c.status == 422) {
      EXPECT_EQ(code_of(r), "vostrel.validation.failed");
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM server_roles WHERE name = '   ' AND permissions = '[]'::jsonb"), "1");
  // A grant with an action its entity does not have.
  auto bad = call("admin", "POST", kRoles,
                  role_body("Bad", R"([{"entity":"user","action":"fly","instance":"*"}])"));
  EXPECT_EQ(bad.status, 422) << bad.body;

  auto read = call("admin", "GET", kRoles + "/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(json::parse(read.body), json::parse(created.body));
  auto missing = call("admin", "GET", kRoles + "/" + create_role("Gone"));
  ASSERT_EQ(missing.status, 200);
  auto gone_id = std::string(json::parse(missing.body).at("id").as_string());
  ASSERT_EQ(call("admin", "DELETE", kRoles + "/" + gone_id).status, 200);
  auto absent = call("admin", "GET", kRoles + "/" + gone_id);
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(message_of(absent), "The requested server role was not found.");

  auto list = call("admin", "GET", kRoles);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(schema_mismatch("ServerRoleListResponse", list.body), "");
  std::vector<std::string> names;
  const auto listed = json::parse(list.body);
  for (const auto& r : listed.at("roles").as_array()) names.emplace_back(r.at("name").as_string());
  std::vector<std::string> stored;
  for (const auto& row : shared_api().sql("SELECT name FROM server_roles ORDER BY name ASC")) stored.push_back(row[0]);
  EXPECT_EQ(names, stored);
  EXPECT_NE(std::find(names.begin(), names.end(), "Mods"), names.end());
}

TEST(ServerRolesApi, Update) {
  const std::string id = create_role("Editors");
  const std::string other = create_role("Others");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(call("admin", "PUT", kRoles + "/" + id, role_body("Editors", "[]", "kept?")).status, 200);

  // Every field is replaced: no description clears the stored one.
  auto r = call("admin", "PUT", kRoles + "/" + id,
                role_body("Editors", R"([{"entity":"user","action":"view","instance":"*"}])"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(schema_mismatch("ServerRole", r.body), "");
  const auto body = json::parse(r.body).as_object();
  EXPECT_TRUE(!body.contains("description") || body.at("description").is_null()) << r.body;
  EXPECT_EQ(body.at("permissions").as_array().size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM server_roles WHERE name = 'Editors' AND description IS NULL"), "1");

  const std::string unknown = "/" + std::string(json::parse(call("admin", "POST", kRoles, role_body("Tmp")).body)
                                                    .at("id").as_string());
  ASSERT_EQ(call("admin", "DELETE", kRoles + unknown).status, 200);
  struct Case {
    std::string name;
    std::string user;
    std::string path;
    std::string body;
    long status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"another role's name", "admin", "/" + id, role_body("Others"), 409,
            "A server role with this name already exists."},
           {"unknown id with a taken name", "admin", unknown, role_body("Others"), 404,
            "The requested server role was not found."},
           {"invalid body on an unknown id", "admin", unknown, role_body(""), 422, ""},
           {"no permission before validation", "user", "/" + id, role_body(""), 403,
            "You do not have permission for this operation."},
           {"malformed body", "admin", "/" + id, "{\"name\":", 400, ""},
       }) {
    auto answer = call(c.user, "PUT", kRoles + c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(answer), c.message) << c.name;
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM server_roles WHERE name IN ('Editors', 'Others')"), "2");
  EXPECT_FALSE(other.empty());
}

TEST(ServerRolesApi, AssignDeleteAndRefusals) {
  const std::string id = create_role("Viewers", R"([{"entity":"serverRole","action":"view","instance":"*"}])");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(call("user", "GET", kRoles).status, 403);

  // Twice, through an encoded separator: one row.
  for (int i = 0; i < 2; ++i) {
    auto r = call("admin", "PUT", kRoles + "/" + id + "/users/user%40" + kDomain);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(count("SELECT count(*) FROM user_server_roles WHERE user_ref = '" + ref("user") +
                  "' AND role_id = " + sql_uuid(id)),
            "1");
  EXPECT_EQ(call("user", "GET", kRoles).status, 200);

  const std::string gone = create_role("Gone");
  ASSERT_EQ(call("admin", "DELETE", kRoles + "/" + gone).status, 200);
  struct Case {
    std::string name;
    std::string user;
    std::string method;
    std::string path;
    long status;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{
           {"unknown role", "admin", "PUT", "/" + gone + "/users/" + ref("user"), 404, "vostrel.resource.not_found"},
           {"unknown user", "admin", "PUT", "/" + id + "/users/" + ref("nobody"), 404, "vostrel.resource.not_found"},
           {"no token", "", "GET", "", 401, "vostrel.auth.unauthorized"},
           {"malformed role id before the permission", "user", "DELETE", "/not-an-id", 400,
            "vostrel.request.parse_path_param"},
           {"malformed user after the permission", "user", "PUT", "/" + id + "/users/nobody", 403,
            "vostrel.auth.forbidden"},
           {"malformed user", "admin", "PUT", "/" + id + "/users/nobody", 400, "vostrel.user_ref.invalid"},
           {"no delete permission", "user", "DELETE", "/" + id, 403, "vostrel.auth.forbidden"},
           {"no create permission", "user", "POST", "", 403, "vostrel.auth.forbidden"},
       }) {
    auto r = call(c.user, c.method, kRoles + c.path, c.method == "POST" ? std::optional(role_body("X")) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(code_of(r), c.code) << c.name;
    if (c.status == 404) {
      EXPECT_EQ(message_of(r), "The server role or user was not found.") << c.name;
    }
  }

  // A federated server's default role stays, with its holders.
  shared_api().sql(
      "INSERT INTO federated_servers (domain, default_role_id, inbound_state, outbound_state, date_created, "
      "date_updated) VALUES ('peer.example', " + sql_uuid(id) + ", 'INACTIVE', 'INACTIVE', now(), now())");
  auto refused = call("admin", "DELETE", kRoles + "/" + id);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(code_of(refused), "vostrel.resource.conflict");
  EXPECT_EQ(message_of(refused), "This operation conflicts with existing data.");
  EXPECT_EQ(count("SELECT count(*) FROM user_server_roles WHERE role_id = " + sql_uuid(id)), "1");
  shared_api().sql("DELETE FROM federated_servers WHERE domain = 'peer.example'");

  // The delete takes the grant from its holder at once; a second delete finds nothing.
  auto deleted = call("admin", "DELETE", kRoles + "/" + id);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(count("SELECT count(*) FROM user_server_roles WHERE role_id = " + sql_uuid(id)), "0");
  EXPECT_EQ(call("user", "GET", kRoles).status, 403);
  auto twice = call("admin", "DELETE", kRoles + "/" + id);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(message_of(twice), "The requested server role was not found.");
}
