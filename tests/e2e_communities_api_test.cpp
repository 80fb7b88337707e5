// Communities and their members over HTTPS against `vostrel-server api`: answers and their
// schema objects, refusals with their envelopes, the icon in the S3 store, the rows left behind
// and the events on the community exchange.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <functional>
#include <tuple>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "models/proto/messages.hpp"
#include "models/uuid7.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/broker_queue.hpp"
#include "tests/support/community_fixture.hpp"
#include "tests/support/schema_check.hpp"

using namespace vostrel_e2e;
namespace json = boost::json;
namespace proto = vostrel_models::proto;
using vostrel_models::uuid7::Uuid7;

namespace {

// The stored object, or none when the store does not have it.
class CommunitiesApi : public ServerLogOnFailure {};

TEST_F(CommunitiesApi, RefusesBeforeTheOperationRuns) {
  const std::string owner = make_user("cq");
  const std::string id = create_community("Gate " + run_tag(), owner, false);
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  const std::string member_path = "/api/v1/communities/" + id + "/members/" + ref(owner);
  const std::vector<Case> cases = {
      {"GET", "/api/v1/communities", {}},
      {"POST", "/api/v1/communities", community_body("x", owner, false)},
      {"GET", "/api/v1/communities/" + id, {}},
      {"PUT", "/api/v1/communities/" + id, community_body("x", owner, false)},
      {"DELETE", "/api/v1/communities/" + id, {}},
      {"GET", "/api/v1/communities/" + id + "/members", {}},
      {"GET", member_path + "/roles", {}},
      {"PUT", member_path + "/roles", R"({"roleIds":[]})"},
      {"PUT", member_path, {}},
      {"DELETE", member_path, {}},
  };
  for (const auto& c : cases) {
    auto r = call("", c.method, c.path, c.body);
    EXPECT_EQ(r.status, 401) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(code_of(r), kUnauthorized.code) << c.method << " " << c.path;
  }
  // A malformed id stops at the path, also for a caller holding every grant.
  auto bad_id = call("admin", "GET", "/api/v1/communities/not-an-id");
  EXPECT_EQ(bad_id.status, 400) << bad_id.body;
  EXPECT_EQ(code_of(bad_id), "vostrel.request.parse_path_param");
  auto bad_member = call("admin", "DELETE", "/api/v1/communities/%%%/members/" + ref(owner));
  EXPECT_EQ(bad_member.status, 400) << bad_member.body;
  // Methods a path does not list.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/communities/" + id}, {"POST", "/api/v1/communities/" + id + "/members"}}) {
    auto r = call("admin", method, path, std::string("{}"));
    EXPECT_EQ(r.status, 405) << method << " " << path << ": " << r.body;
  }
}

TEST_F(CommunitiesApi, CreationStoresMembersAndAnnouncesInOrder) {
  BrokerQueue events(kCommunityExchange);
  const std::string owner = make_user("co");

  // A private community for another owner.
  auto r = call("admin", "POST", "/api/v1/communities", community_body("Private " + run_tag(), owner, true));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(schema_mismatch("Community", r.body), "");
  const auto body = json::parse(r.body).as_object();
  const std::string id(body.at("id").as_string());
  EXPECT_EQ(body.at("homeServer").as_string(), kDomain);
  EXPECT_EQ(body.at("isPrivate").as_bool(), true);
  EXPECT_EQ(body.at("owner").at("username").as_string(), owner);
  EXPECT_EQ(body.at("owner").at("homeServer").as_string(), kDomain);
  EXPECT_TRUE(!body.contains("icon") || body.at("icon").is_null()) << r.body;
  EXPECT_EQ(count("SELECT count(*) FROM community_members WHERE community_id = " + sql_uuid(id)), "2");
  EXPECT_EQ(count("SELECT count(*) FROM user_community_roles WHERE role_id = '00000000-0000-0000-0000-000000000000' "
                  "AND community_id = " + sql_uuid(id)),
            "2");

  struct Want {
    std::string type, user_ref;
  };
  for (const Want& want : {Want{"CommunityMemberAdded", ref("admin")}, Want{"CommunityMemberAdded", ref(owner)},
                           Want{"CommunityCreated", ref(owner)}}) {
    auto event = next_event(events, id);
    ASSERT_TRUE(event) << want.type;
    EXPECT_EQ(event->type, want.type);
    EXPECT_EQ(event->user_ref, want.user_ref) << want.type;
    const proto::CommunityRef* community = nullptr;
    if (const auto* added = std::get_if<proto::CommunityMemberAdded>(&event->envelope.payload)) {
      ASSERT_TRUE(added->community && added->user);
      EXPECT_EQ(added->user->username + "@" + added->user->home_server, want.user_ref);
      community = &*added->community;
    } else if (const auto* created = std::get_if<proto::CommunityCreated>(&event->envelope.payload)) {
      ASSERT_TRUE(created->community && created->owner);
      EXPECT_EQ(created->owner->username, owner);
      community = &*created->community;
    }
    ASSERT_NE(community, nullptr) << want.type;
    EXPECT_EQ(community->id, id);
    EXPECT_EQ(community->home_server, kDomain);
  }

  // The caller as owner: one membership and one member event before the creation event.
  auto own = call("admin", "POST", "/api/v1/communities", community_body("Own " + run_tag(), "admin", false));
  ASSERT_EQ(own.status, 201) << own.body;
  const std::string own_id(json::parse(own.body).at("id").as_string());
  EXPECT_EQ(count("SELECT count(*) FROM community_members WHERE community_id = " + sql_uuid(own_id)), "1");
  for (const char* type : {"CommunityMemberAdded", "CommunityCreated"}) {
    auto event = next_event(events, own_id);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, type);
  }
  expect_no_event(events, own_id);

  // An owner who is no user: 404 and nothing stored.
  const std::string ghost_name = "Ghost " + run_tag();
  auto ghost = call("admin", "POST", "/api/v1/communities", community_body(ghost_name, "nobody" + run_tag(), false));
  expect_refusal(ghost, kNotFound, "unknown owner");
  EXPECT_EQ(count("SELECT count(*) FROM communities WHERE name = '" + ghost_name + "'"), "0");
}

TEST_F(CommunitiesApi, GrantDecidesBeforeTheBody) {
  const std::string plain = make_user("cg");
  struct Case {
    std::string name, body;
    long admin_status;
    std::string admin_code;
  };
  const std::vector<Case> cases = {
      {"empty name", community_body("", plain, false), 422, "vostrel.validation.failed"},
      {"long name", community_body(std::string(257, 'n'), plain, false), 422, "vostrel.validation.failed"},
      {"owner without server", R"({"name":"x","isPrivate":false,"allowsJoinRequests":false,"owner":{"username":"a@b","homeServer":""}})",
       422, "vostrel.validation.failed"},
      {"not a body", R"({"name":"x"})", 400, "vostrel.request.invalid_payload"},
  };
  for (const auto& c : cases) {
    auto as_admin = call("admin", "POST", "/api/v1/communities", c.body);
    EXPECT_EQ(as_admin.status, c.admin_status) << c.name << ": " << as_admin.body;
    EXPECT_EQ(code_of(as_admin), c.admin_code) << c.name;
    auto as_plain = call(plain, "POST", "/api/v1/communities", c.body);
    // The body's shape is read first; its rules only after the grant.
    if (c.admin_status == 422) {
      expect_refusal(as_plain, kForbidden, c.name);
    } else {
      EXPECT_EQ(as_plain.status, c.admin_status) << c.name;
    }
  }
  expect_refusal(call(plain, "POST", "/api/v1/communities", community_body("Mine", plain, false)), kForbidden,
                 "plain create");
}

TEST_F(CommunitiesApi, ListingAndReadingFollowVisibility) {
  const std::string owner = make_user("cv");
  const std::string member = make_user("cm");
  const std::string stranger = make_user("cs");
  const std::string viewer = make_user("cw");
  const std::string stem = "Vis " + run_tag();
  const std::string open = create_community(stem + " b-open", owner, false);
  const std::string closed = create_community(stem + " a-closed", owner, true);
  const std::string other = create_community(stem + " c-closed", owner, true);
  ASSERT_EQ(call(owner, "PUT", "/api/v1/communities/" + closed + "/members/" + ref(member)).status, 200);
  // A view grant written with the id in standard UUID text counts as the base62 form.
  grant_server_role(viewer, R"([{"entity":"community","action":"view","instance":")" +
                                vostrel_common::Uuid{Uuid7::parse_base62(other)->bytes()}.to_hyphenated() + R"("}])");

  auto listed = [&](const std::string& user) {
    auto r = call(user, "GET", "/api/v1/communities");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(schema_mismatch("CommunityListResponse", r.body), "");
    std::vector<std::string> ids;
    const json::value parsed_communities = json::parse(r.body);
    for (const auto& c : parsed_communities.at("communities").as_array())
      if (std::string(c.at("name").as_string()).starts_with(stem)) ids.push_back(std::string(c.at("id").as_string()));
    return ids;
  };
  EXPECT_EQ(listed(stranger), (std::vector<std::string>{open}));
  EXPECT_EQ(listed(member), (std::vector<std::string>{closed, open}));
  EXPECT_EQ(listed(owner), (std::vector<std::string>{closed, open, other}));
  EXPECT_EQ(listed(viewer), (std::vector<std::string>{open, other}));
  EXPECT_EQ(listed("admin"), (std::vector<std::string>{closed, open, other}));

  auto read = call(member, "GET", "/api/v1/communities/" + closed);
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(schema_mismatch("Community", read.body), "");
  EXPECT_EQ(call(stranger, "GET", "/api/v1/communities/" + open).status, 200);
  expect_refusal(call(stranger, "GET", "/api/v1/communities/" + closed), kForbidden, "private");
  expect_refusal(call(stranger, "GET", "/api/v1/communities/" + Uuid7::generate().to_base62()), kNotFound, "missing");
}

TEST_F(CommunitiesApi, UpdateStoresTheIconAndGuardsOwnership) {
  BrokerQueue events(kCommunityExchange);
  const std::string owner = make_user("cu");
  const std::string editor = make_user("ce");
  const std::string heir = make_user("ch");
  const std::string id = create_community("Upd " + run_tag(), owner, false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_event(events, id));  // two members added, created
  const std::string path = "/api/v1/communities/" + id;
  auto update_body = [&](const std::string& name, const std::string& new_owner, const std::string& extra) {
    return R"({"name":)" + quoted(name) + R"(,"isPrivate":false,"allowsJoinRequests":true,"owner":)" +
           owner_json(new_owner) + extra + "}";
  };

  // A 1x1 JPEG: stored under the community's key with the same bytes, answered as a data URL.
  const std::string jpeg = grey_jpeg(1);
  const std::string data_url = "data:image/jpeg;base64," + vostrel_common::base64::encode(jpeg);
  auto r = call(owner, "PUT", path,
                update_body("Renamed", owner, R"(,"description":"d","icon":")" + vostrel_common::base64::encode(jpeg) + "\""));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(schema_mismatch("Community", r.body), "");
  auto body = json::parse(r.body).as_object();
  EXPECT_EQ(body.at("icon").as_string(), data_url);
  EXPECT_EQ(body.at("name").as_string(), "Renamed");
  EXPECT_EQ(body.at("allowsJoinRequests").as_bool(), true);
  // Each upload has a key of its own, which the row's marker names.
  const std::string marker = shared_api().sql("SELECT icon_url FROM communities WHERE id = " + sql_uuid(id))[0][0];
  EXPECT_EQ(stored_object("communities/" + id + "/" + marker.substr(marker.rfind('/') + 1)), jpeg);
  auto updated = next_event(events, id);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->type, "CommunityUpdated");
  EXPECT_EQ(updated->user_ref, ref(owner));
  const auto* payload = std::get_if<proto::CommunityUpdated>(&updated->envelope.payload);
  ASSERT_TRUE(payload && payload->community);
  EXPECT_EQ(payload->community->icon, data_url);
  expect_no_event(events, id);

  // Without `icon` the icon stays; without `description` it is cleared.
  auto kept = call(owner, "GET", path);
  EXPECT_EQ(json::parse(kept.body).at("icon").as_string(), data_url);
  auto plain = call(owner, "PUT", path, update_body("Renamed", owner, ""));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(json::parse(plain.body).at("icon").as_string(), data_url);
  EXPECT_EQ(shared_api().sql("SELECT description IS NULL FROM communities WHERE id = " + sql_uuid(id))[0][0], "t");
  ASSERT_TRUE(next_event(events, id));

  struct Refusal {
    std::string name, user, body;
    Expect expect;
  };
  grant_community_role(id, editor, R"([{"entity":"community","action":"update","instance":")" + id + R"("}])");
  const std::vector<Refusal> refusals = {
      {"empty icon", owner, update_body("n", owner, R"(,"icon":"")"),
       {400, "vostrel.request.bad_request", "Icon field must not be empty when provided."}},
      {"blank icon", owner, update_body("n", owner, R"(,"icon":"   ")"),
       {400, "vostrel.community.icon.invalid", "empty avatar payload"}},
      {"not a JPEG", owner, update_body("n", owner, R"(,"icon":"aGVsbG8=")"),
       {400, "vostrel.community.icon.invalid", "avatar must be a JPEG image"}},
      {"empty name", owner, update_body("", owner, ""), {422, "vostrel.validation.failed", ""}},
      {"no grant", heir, update_body("", owner, ""), kForbidden},
      {"unknown owner", owner, update_body("n", "nobody" + run_tag(), ""), kNotFound},
      {"role takes ownership", editor, update_body("n", editor, ""), kForbidden},
  };
  for (const auto& c : refusals) expect_refusal(call(c.user, "PUT", path, c.body), c.expect, c.name);
  expect_refusal(call("admin", "PUT", "/api/v1/communities/" + Uuid7::generate().to_base62(),
                      update_body("n", owner, "")),
                 kNotFound, "missing community");
  EXPECT_EQ(shared_api().sql("SELECT name, owner_ref FROM communities WHERE id = " + sql_uuid(id))[0],
            (std::vector<std::string>{"Renamed", ref(owner)}));
  expect_no_event(events, id);

  // The community role may change the other fields.
  auto edited = call(editor, "PUT", path, update_body("Edited", owner, ""));
  EXPECT_EQ(edited.status, 200) << edited.body;
  ASSERT_TRUE(next_event(events, id));

  // The owner hands the community to a non-member: the heir joins first, then the update.
  auto handed = call(owner, "PUT", path, update_body("Edited", heir, ""));
  ASSERT_EQ(handed.status, 200) << handed.body;
  EXPECT_EQ(json::parse(handed.body).at("owner").at("username").as_string(), heir);
  for (const auto& [type, user] : std::vector<std::pair<std::string, std::string>>{
           {"CommunityMemberAdded", ref(heir)}, {"CommunityUpdated", ref(heir)}}) {
    auto event = next_event(events, id);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, type);
    EXPECT_EQ(event->user_ref, user);
  }
  // A server-role grant may move it back; the old owner, now a member, joins no second time.
  ASSERT_EQ(call("admin", "PUT", path, update_body("Edited", owner, "")).status, 200);
  auto back = next_event(events, id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, "CommunityUpdated");

  // An icon whose object went missing reads as no icon, in the read and in the listing.
  shared_api().sql("UPDATE communities SET icon_url = 'http://gone.example/x' WHERE id = " +
                   sql_uuid(create_community("Gone " + run_tag(), owner, false)));
  auto listing = call(owner, "GET", "/api/v1/communities");
  ASSERT_EQ(listing.status, 200) << listing.body;
  const json::value parsed_communities = json::parse(listing.body);
  for (const auto& c : parsed_communities.at("communities").as_array()) {
    if (c.at("name").as_string() == "Gone " + run_tag()) {
      EXPECT_TRUE(c.at("icon").is_null()) << json::serialize(c);
      auto one = call(owner, "GET", "/api/v1/communities/" + std::string(c.at("id").as_string()));
      EXPECT_EQ(one.status, 200) << one.body;
      EXPECT_TRUE(json::parse(one.body).at("icon").is_null());
    }
  }
}

TEST_F(CommunitiesApi, DeletionNeedsAServerGrantAndCascades) {
  BrokerQueue events(kCommunityExchange);
  const std::string owner = make_user("cd");
  const std::string id = create_community("Del " + run_tag(), owner, false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_event(events, id));
  auto channel = call(owner, "POST", "/api/v1/communities/" + id + "/channels",
                      std::string(R"({"name":"general","public":true,"capabilities":[]})"));
  ASSERT_EQ(channel.status, 201) << channel.body;
  auto channel_added = next_event(events, id);
  ASSERT_TRUE(channel_added);
  EXPECT_EQ(channel_added->type, "CommunityChannelAdded");
  // Its icon object is missing: the deletion does not read it.
  shared_api().sql("UPDATE communities SET icon_url = 'http://gone.example/x' WHERE id = " + sql_uuid(id));

  const std::string path = "/api/v1/communities/" + id;
  expect_refusal(call(owner, "DELETE", path), kForbidden, "owner");
  expect_refusal(call(owner, "DELETE", "/api/v1/communities/" + Uuid7::generate().to_base62()), kForbidden,
                 "owner, missing");
  auto removed = call("admin", "DELETE", path);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "");
  for (const char* table : {"communities WHERE id", "channels WHERE community_id", "community_members WHERE community_id",
                            "community_roles WHERE community_id", "user_community_roles WHERE community_id"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " = " + sql_uuid(id)), "0") << table;
  }
  auto event = next_event(events, id);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "CommunityDeleted");
  EXPECT_EQ(event->user_ref, ref(owner));
  // A second deletion finds nothing and announces nothing.
  expect_refusal(call("admin", "DELETE", path), kNotFound, "second delete");
  expect_no_event(events, id);
}

TEST_F(CommunitiesApi, MembersAreAddedListedAndRemoved) {
  BrokerQueue events(kCommunityExchange);
  const std::string owner = make_user("mo");
  const std::string bob = make_user("mb");
  const std::string stranger = make_user("ms");
  const std::string remover = make_user("mr");
  const std::string id = create_community("Mem " + run_tag(), owner, false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_event(events, id));
  const std::string members = "/api/v1/communities/" + id + "/members";

  // Twice: 200 both times, one member and one event. The "@" may come percent-encoded.
  auto first = call(owner, "PUT", members + "/" + bob + "%40" + kDomain);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(call(owner, "PUT", members + "/" + ref(bob)).status, 200);
  auto added = next_event(events, id);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->type, "CommunityMemberAdded");
  EXPECT_EQ(added->user_ref, ref(bob));
  expect_no_event(events, id);

  const std::vector<std::pair<std::string, Expect>> refusals = {
      {members + "/" + bob, kBadFormat},
      {members + "/%C3%28@" + kDomain, {400, "vostrel.user_ref.invalid", "Invalid user reference encoding."}},
      {members + "/" + std::string(257, 'u') + "@" + kDomain, {422, "vostrel.validation.failed", ""}},
      {members + "/nobody" + run_tag() + "@" + kDomain, kNotFound},
      {"/api/v1/communities/" + Uuid7::generate().to_base62() + "/members/" + ref(bob), kNotFound},
  };
  for (const auto& [path, expect] : refusals) expect_refusal(call(owner, "PUT", path), expect, path);
  expect_refusal(call(bob, "PUT", members + "/" + ref(stranger)), kForbidden, "member adds");

  // Members and grant holders list; others do not, also for a public community.
  auto listed = call(bob, "GET", members);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(schema_mismatch("UserProfileListResponse", listed.body), "");
  std::vector<std::string> names;
  const json::value parsed_profiles = json::parse(listed.body);
  for (const auto& p : parsed_profiles.at("profiles").as_array())
    names.push_back(std::string(p.at("user").at("username").as_string()));
  std::vector<std::string> want = {"admin", bob, owner};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  expect_refusal(call(stranger, "GET", members), kForbidden, "stranger lists");
  grant_server_role(remover, R"([{"entity":"communityMember","action":"delete","instance":"*"}])");
  EXPECT_EQ(call(remover, "GET", members).status, 200);

  // Removal: members cannot leave without the grant; the grant holder removes, once.
  expect_refusal(call(bob, "DELETE", members + "/" + ref(bob)), kForbidden, "self removal");
  auto gone = call(remover, "DELETE", members + "/" + ref(bob));
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, "");
  auto removed = next_event(events, id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->type, "CommunityMemberRemoved");
  EXPECT_EQ(removed->user_ref, ref(bob));
  EXPECT_EQ(count("SELECT count(*) FROM user_community_roles WHERE user_ref = '" + ref(bob) + "' AND community_id = " +
                  sql_uuid(id)),
            "0");
  expect_refusal(call(remover, "DELETE", members + "/" + ref(bob)), kNotFound, "not a member");
  expect_refusal(call(remover, "DELETE", members + "/nobody" + run_tag() + "@" + kDomain), kNotFound, "no user");
  expect_no_event(events, id);
}

TEST_F(CommunitiesApi, MemberRolesAreReplacedKeepingTheDefault) {
  BrokerQueue events(kCommunityExchange);
  const std::string owner = make_user("ro");
  const std::string bob = make_user("rb");
  const std::string stranger = make_user("rs");
  const std::string id = create_community("Roles " + run_tag(), owner, false);
  const std::string other = create_community("Other " + run_tag(), owner, false);
  ASSERT_EQ(call(owner, "PUT", "/api/v1/communities/" + id + "/members/" + ref(bob)).status, 200);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(next_event(events, id));
  const Uuid7 mod_uuid = Uuid7::generate();
  const std::string mod = vostrel_common::Uuid{mod_uuid.bytes()}.to_hyphenated();
  shared_api().sql("INSERT INTO community_roles (community_id, id, name, date_created, permissions) VALUES (" +
                   sql_uuid(id) + ", '" + mod + "', 'Moderator', now(), '[]'::jsonb)");
  const std::string mod_id = mod_uuid.to_base62();
  const std::string roles = "/api/v1/communities/" + id + "/members/" + ref(bob) + "/roles";

  auto role_names = [](const HttpResponse& r) {
    std::vector<std::string> names;
    const json::value parsed_roles = json::parse(r.body);
    for (const auto& role : parsed_roles.at("roles").as_array())
      names.push_back(std::string(role.at("name").as_string()));
    return names;
  };
  auto replaced = call(owner, "PUT", roles, R"({"roleIds":[")" + mod_id + R"(",")" + mod_id + R"("]})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(schema_mismatch("UserAssignedCommunityRolesResponse", replaced.body), "");
  EXPECT_EQ(role_names(replaced), (std::vector<std::string>{"Default Role", "Moderator"}));
  auto event = next_event(events, id);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "CommunityMemberRolesUpdated");
  EXPECT_FALSE(event->has_user_ref);
  const auto* payload = std::get_if<proto::CommunityMemberRolesUpdated>(&event->envelope.payload);
  ASSERT_NE(payload, nullptr);
  ASSERT_EQ(payload->roles.size(), 2u);
  EXPECT_EQ(payload->roles[1].id, mod_id);

  auto listed = call(bob, "GET", roles);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body, replaced.body);

  auto cleared = call(owner, "PUT", roles, R"({"roleIds":[]})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(role_names(cleared), (std::vector<std::string>{"Default Role"}));
  ASSERT_TRUE(next_event(events, id));

  const std::string foreign = Uuid7::generate().to_base62();
  const std::vector<std::tuple<std::string, std::string, std::string, std::string, Expect>> refusals = {
      {"unknown role", owner, "PUT", R"({"roleIds":[")" + foreign + R"("]})", kNotFound},
      {"no grant", bob, "PUT", R"({"roleIds":[]})", kForbidden},
      {"stranger reads", stranger, "GET", "", kForbidden},
      {"bad id", owner, "PUT", R"({"roleIds":["!"]})", {400, "vostrel.request.invalid_payload", ""}},
  };
  for (const auto& [name, user, method, body, expect] : refusals) {
    expect_refusal(call(user, method, roles, body.empty() ? std::nullopt : std::optional<std::string>(body)), expect,
                   name);
  }
  // A member of another community only: 404 for both reading and replacing.
  expect_refusal(call(owner, "GET", "/api/v1/communities/" + other + "/members/" + ref(bob) + "/roles"), kNotFound,
                 "read non-member");
  expect_refusal(call(owner, "PUT", "/api/v1/communities/" + other + "/members/" + ref(bob) + "/roles",
                      std::string(R"({"roleIds":[]})")),
                 kNotFound, "replace non-member");
  EXPECT_EQ(role_names(call(bob, "GET", roles)), (std::vector<std::string>{"Default Role"}));
}

}  // namespace
