// A community's roles over HTTPS against `vostrel-server api`: grants rewritten onto the
// community, the default role and its view grant, assignment, refusals and the events on the
// community exchange.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/proto/messages.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/broker_queue.hpp"
#include "tests/support/community_fixture.hpp"
#include "tests/support/schema_check.hpp"

using namespace vostrel_e2e;
namespace json = boost::json;
namespace proto = vostrel_models::proto;

namespace {

// Drives the role endpoints as an owner and as accounts with fewer rights, and checks the outcome
// in the HTTP answer, in rows read back by SQL and in events taken from a broker queue. Small
// helpers build the request paths and bodies, and stored permissions are flattened to text so that
// whole lists compare at once. The tests make their own users and communities but share one server
// and database, so names carry a run tag. Steps inside a test build on each other: role ids,
// renamed roles and unread events carry over, so their order matters.
std::string roles_path(const std::string& community_id) { return "/api/v1/communities/" + community_id + "/roles"; }

std::string grant(const std::string& entity, const std::string& action, const std::string& instance) {
  return R"({"entity":")" + entity + R"(","action":")" + action + R"(","instance":")" + instance + R"("})";
}

// The grants must already be JSON objects, as grant() returns them; the name alone goes through
// quoted(). No grants gives "permissions":[], an empty list and not a missing field.
std::string role_body(const std::string& name, const std::vector<std::string>& grants) {
  std::string list;
  // The comma depends on what is already in the list, so the first grant gets none and the array
  // has no stray separator.
  for (const auto& g : grants) list += (list.empty() ? "" : ",") + g;
  return R"({"name":)" + quoted(name) + R"(,"permissions":[)" + list + "]}";
}

// The stored permissions as "entity:action:instance" texts, in order.
std::vector<std::string> triples(const json::value& role) {
  // Order is kept, so comparing the result also checks the order of the grants. A missing field or
  // one of another type throws and fails the test.
  std::vector<std::string> out;
  for (const auto& p : role.at("permissions").as_array()) {
    out.push_back(std::string(p.at("entity").as_string()) + ":" + std::string(p.at("action").as_string()) + ":" +
                  std::string(p.at("instance").as_string()));
  }
  return out;
}

class CommunityRolesApi : public ServerLogOnFailure {};

}  // namespace

TEST_F(CommunityRolesApi, CreateRewritesGrantsOntoTheCommunity) {
  const std::string owner = make_user("cr");
  const std::string id = create_community("Roles " + run_tag(), owner, false);
  // A real community of the same owner: its id is well formed and exists, so a grant naming it can
  // be seen to be rewritten, not refused.
  const std::string other = create_community("Other " + run_tag(), owner, false);
  // No channel with this id is created here; the 201 below shows that a grant may name a channel
  // without one being there.
  const std::string channel = "3oCYtPPZXXWpGbfb0qmqVm";
  // Opened before the POST, because an exchange keeps nothing for a queue that is bound later.
  BrokerQueue events(kCommunityExchange);

  auto r = call(owner, "POST", roles_path(id),
                role_body("Helpers", {grant("community", "view", "*"), grant("community", "update", other),
                                      grant("communityRole", "assign", other), grant("channel", "view", "*/" + channel),
                                      grant("channel", "view", "*/*")}));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(schema_mismatch("CommunityRole", r.body), "");
  const auto role = json::parse(r.body);
  EXPECT_EQ(role.at("type").as_string(), "community");
  EXPECT_EQ(triples(role), (std::vector<std::string>{"community:view:" + id, "community:update:" + id,
                                                     "communityRole:assign:" + id, "channel:view:" + id + "/" + channel,
                                                     "channel:view:" + id + "/*"}));
  const std::string role_id(role.at("id").as_string());
  // Looks at the first grant in the table itself: it was sent as "*", so finding the id there
  // shows that the rewritten form is stored and not just answered.
  EXPECT_EQ(count("SELECT count(*) FROM community_roles WHERE community_id = " + sql_uuid(id) +
                  " AND id = " + sql_uuid(role_id) + " AND permissions->0->>'instance' = '" + id + "'"),
            "1");
  auto added = next_event_of<proto::CommunityRoleAdded>(events, id);
  ASSERT_TRUE(added && added->role);
  EXPECT_EQ(added->role->id, role_id);
  EXPECT_EQ(added->role->name.value_or(""), "Helpers");

  // Grants a community role may not carry, each with its text.
  struct Case {
    std::string grant;
    std::string message;
  };
  // The wildcard is judged by entity: "*" passed for community above but is refused for
  // communityRole, and a channel grant needs the two-part form. The message names the field at
  // fault after "permissions".
  for (const auto& c : std::vector<Case>{
           {grant("communityRole", "assign", "*"),
            "permissions: instance: instance is not valid for this entity on community roles"},
           {grant("channel", "view", "*"), "permissions: instance: instance is not valid for this entity on community roles"},
           {grant("community", "create", id), "permissions: action: action is not valid for this entity on community roles"},
           {grant("communityRole", "view", id), "permissions: action: action is not valid for this entity"},
           {grant("serverRole", "view", "*"), "permissions: entity: entity is not valid for community roles"},
       }) {
    // The name "Bad" is kept for refused bodies, so the count over the whole table further down
    // can expect zero.
    auto refused = call(owner, "POST", roles_path(id), role_body("Bad", {c.grant}));
    EXPECT_EQ(refused.status, 422) << c.grant << ": " << refused.body;
    EXPECT_EQ(message_of(refused), c.message) << c.grant;
  }

  // Names: unique per community, case counts, 256 characters at most.
  auto again = call(owner, "POST", roles_path(id), role_body("Helpers", {}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(message_of(again), "This operation conflicts with existing data.");
  EXPECT_EQ(call(owner, "POST", roles_path(other), role_body("Helpers", {})).status, 201);
  EXPECT_EQ(call(owner, "POST", roles_path(id), role_body("helpers", {})).status, 201);
  // 257 is one past the longest name allowed.
  EXPECT_EQ(call(owner, "POST", roles_path(id), role_body(std::string(257, 'n'), {})).status, 422);
  EXPECT_EQ(count("SELECT count(*) FROM community_roles WHERE name = 'Bad'"), "0");

  // Read and list, and who may see them.
  auto read = call("user", "GET", roles_path(id) + "/" + role_id);
  ASSERT_EQ(read.status, 200) << read.body;
  // Compares the whole parsed role with the answer to its creation; the order of keys in the
  // objects does not matter.
  EXPECT_EQ(json::parse(read.body), role);
  // The role exists, but under another community, so the path must match both ids.
  EXPECT_EQ(call("user", "GET", roles_path(other) + "/" + role_id).status, 404);
  auto list = call("user", "GET", roles_path(id));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(schema_mismatch("CommunityRoleListResponse", list.body), "");
  std::vector<std::string> names;
  const auto listed = json::parse(list.body);
  for (const auto& x : listed.at("roles").as_array()) names.emplace_back(x.at("name").as_string());
  // Creation order and byte order of the names give the same list here, so this does not tell
  // which one the server uses.
  EXPECT_EQ(names, (std::vector<std::string>{"Default Role", "Helpers", "helpers"}));
  const std::string hidden = create_community("Hidden " + run_tag(), owner, true);
  const std::string viewer = make_user("cv");
  expect_refusal(call(viewer, "GET", roles_path(hidden)), kForbidden, "private list");
  // The same viewer is refused before this grant and served after it, so the grant alone makes the
  // difference.
  grant_server_role(viewer, "[" + grant("community", "view", "*") + "]");
  EXPECT_EQ(call(viewer, "GET", roles_path(hidden)).status, 200);
  expect_refusal(call(viewer, "GET", roles_path("3oCYtPPZXXWpGbfb0qmqVm")), kNotFound, "unknown community");
  expect_refusal(call(viewer, "POST", roles_path(id), role_body("X", {})), kForbidden, "create without the grant");
}

TEST_F(CommunityRolesApi, DefaultRoleUpdateAndDelete) {
  const std::string owner = make_user("cd");
  const std::string id = create_community("Default " + run_tag(), owner, false);
  BrokerQueue events(kCommunityExchange);

  auto first = call("user", "GET", roles_path(id) + "/_default");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body).at("id").as_string(), "0");
  EXPECT_EQ(json::parse(first.body).at("name").as_string(), "Default Role");
  // Read before any change, so this is what a new community starts with.
  EXPECT_EQ(triples(json::parse(first.body)), std::vector<std::string>{"community:view:" + id});

  // The view grant always stays, exactly once.
  auto emptied = call(owner, "PUT", roles_path(id) + "/_default", role_body("Everyone", {}));
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(schema_mismatch("CommunityRole", emptied.body), "");
  EXPECT_EQ(triples(json::parse(emptied.body)), std::vector<std::string>{"community:view:" + id});
  auto updated = next_event_of<proto::CommunityRoleUpdated>(events, id);
  ASSERT_TRUE(updated && updated->role);
  // The default role is written through "_default" but published under its id, "0".
  EXPECT_EQ(updated->role->id, "0");
  auto by_id = call(owner, "PUT", roles_path(id) + "/0",
                    role_body("Everyone", {grant("community", "update", id), grant("community", "view", "*")}));
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  // The view grant was sent as "*" and comes back once, with the community's id: the server does
  // not add a second one beside it.
  EXPECT_EQ(triples(json::parse(by_id.body)),
            (std::vector<std::string>{"community:update:" + id, "community:view:" + id}));

  const std::string helper =
      std::string(json::parse(call(owner, "POST", roles_path(id), role_body("Helpers", {})).body).at("id").as_string());
  // An empty user sends no token, path is appended to the roles path, and an empty message leaves
  // the text unchecked.
  struct Case {
    std::string name;
    std::string user;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    long status;
    std::string message;
  };
  // The statuses pin the order of checks: a malformed role id is refused before the grant is
  // looked at, the missing grant before the rule on the default role, and a bad body before the
  // unknown role. The rename conflicts because the default role became "Everyone" above.
  for (const auto& c : std::vector<Case>{
           {"delete the default role", owner, "DELETE", "/0", {}, 400, "The default community role cannot be deleted."},
           {"delete the default role without the grant", "user", "DELETE", "/0", {}, 403, ""},
           {"rename onto another role", owner, "PUT", "/" + helper, role_body("Everyone", {}), 409,
            "This operation conflicts with existing data."},
           {"invalid body on an unknown role", owner, "PUT", "/3oCYtPPZXXWpGbfb0qmqVm", role_body("", {}), 422, ""},
           {"unknown role", owner, "PUT", "/3oCYtPPZXXWpGbfb0qmqVm", role_body("Z", {}), 404, ""},
           {"malformed role id", "user", "DELETE", "/not-an-id", {}, 400, ""},
           {"no token", "", "GET", "", {}, 401, ""},
       }) {
    auto r = call(c.user, c.method, roles_path(id) + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(r), c.message) << c.name;
    }
  }

  auto deleted = call(owner, "DELETE", roles_path(id) + "/" + helper);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  // The second update and the creation of the helper role also published events that were not
  // read, so the wait has to pass over them to reach the removal.
  auto removed = next_event_of<proto::CommunityRoleRemoved>(events, id);
  ASSERT_TRUE(removed && removed->role);
  EXPECT_EQ(removed->role->id, helper);
  EXPECT_EQ(call(owner, "DELETE", roles_path(id) + "/" + helper).status, 404);
}

TEST_F(CommunityRolesApi, AssignGivesTheRoleAndPublishesTheUsersRoles) {
  const std::string owner = make_user("ca");
  const std::string outsider = make_user("co");
  const std::string id = create_community("Assign " + run_tag(), owner, false);
  const std::string other = create_community("Elsewhere " + run_tag(), owner, false);
  const auto created = json::parse(
      call(owner, "POST", roles_path(id), role_body("Assigners", {grant("communityRole", "assign", id)})).body);
  const std::string role_id(created.at("id").as_string());
  BrokerQueue events(kCommunityExchange);

  // Not a member, twice, with an encoded separator and white space around it: one row, two events.
  const std::string path = roles_path(id) + "/" + role_id + "/users/%20" + outsider + "%40" + kDomain;
  // %20 and %40 decode to a space and "@". The second round changes no row, yet must publish
  // again.
  for (int i = 0; i < 2; ++i) {
    auto r = call(owner, "PUT", path);
    EXPECT_EQ(r.status, 200) << r.body;
    auto event = next_event_of<proto::CommunityMemberRolesUpdated>(events, id);
    ASSERT_TRUE(event && event->user);
    EXPECT_EQ(event->user->username, outsider);
    // The outsider never joined, so the default role is not among the roles; it appears below once
    // it is assigned.
    ASSERT_EQ(event->roles.size(), 1u);
    EXPECT_EQ(event->roles[0].id, role_id);
  }
  // Must run before the default role is assigned, as it counts the user's rows across roles.
  EXPECT_EQ(count("SELECT count(*) FROM user_community_roles WHERE user_ref = '" + ref(outsider) + "'"), "1");
  // The grant works on the holder's next request.
  EXPECT_EQ(call(outsider, "PUT", roles_path(id) + "/0/users/" + ref(outsider)).status, 200);
  // The outsider assigned role 0 to itself, using the assign grant it had just received.
  auto both = next_event_of<proto::CommunityMemberRolesUpdated>(events, id);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->roles.size(), 2u);

  // Here the grant is checked before the user's format: "nobody" without a domain gives forbidden
  // to a plain user and a format error to the owner. %FF is not valid UTF-8 and fails at decoding,
  // while the 257-character name decodes and fails validation.
  for (const auto& [name, user, p, expect] : std::vector<std::tuple<std::string, std::string, std::string, Expect>>{
           {"unknown user", owner, "/" + role_id + "/users/" + ref("nobody"), kNotFound},
           {"role of another community", owner,
            "/" + std::string(json::parse(call(owner, "POST", roles_path(other), role_body("X", {})).body)
                                  .at("id").as_string()) + "/users/" + ref(outsider),
            kNotFound},
           {"malformed user without the grant", "user", "/" + role_id + "/users/nobody", kForbidden},
           {"malformed user", owner, "/" + role_id + "/users/nobody", kBadFormat},
           {"encoding", owner, "/" + role_id + "/users/%FF", Expect{400, "vostrel.user_ref.invalid",
                                                                    "Invalid user reference encoding."}},
           {"long name", owner, "/" + role_id + "/users/" + std::string(257, 'u') + "%40" + kDomain,
            Expect{422, "vostrel.validation.failed", ""}},
       }) {
    expect_refusal(call(user, "PUT", roles_path(id) + p), expect, name);
  }
  // Role 0 is the default role's id in the communities above, so the unknown community is what
  // causes the refusal.
  expect_refusal(call(owner, "PUT", roles_path("3oCYtPPZXXWpGbfb0qmqVm") + "/0/users/" + ref(owner)), kNotFound,
                 "unknown community");
}
