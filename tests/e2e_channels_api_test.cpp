// Channels over HTTPS against `vostrel-server api`: visibility, creation, update and deletion
// with their events and audiences, the members who may see a channel, and the live session
// views read from live rows written here with SQL.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// The name is quoted here, but capabilities and extra go in as raw JSON. That lets a test send any
// list, and means extra must begin with its own comma, as in ,"description":"d".
std::string channel_body(const std::string& name, bool is_public, const std::string& capabilities = "[]",
                         const std::string& extra = "") {
  return R"({"name":)" + quoted(name) + R"(,"public":)" + (is_public ? "true" : "false") + R"(,"capabilities":)" +
         capabilities + extra + "}";
}

// A channel created by the community's owner; its id.
std::string create_channel(const std::string& owner, const std::string& community, const std::string& name,
                           bool is_public, const std::string& capabilities = "[]") {
  // Creates the channel through the API rather than with SQL, so each call also publishes an event
  // that tests reading the queue have to account for.
  auto r = call(owner, "POST", "/api/v1/communities/" + community + "/channels", channel_body(name, is_public, capabilities));
  EXPECT_EQ(r.status, 201) << r.body;
  // After a failure the caller gets a well-formed id that belongs to no channel, so the test goes
  // on to further checks instead of throwing on an error body without an id.
  if (r.status != 201) return Uuid7::generate().to_base62();
  return std::string(json::parse(r.body).at("id").as_string());
}

// The owner adds the user directly. This publishes events as well, which tests with a queue must
// drain.
void add_member(const std::string& owner, const std::string& community, const std::string& user) {
  EXPECT_EQ(call(owner, "PUT", "/api/v1/communities/" + community + "/members/" + ref(user)).status, 200);
}

// A set, so neither order nor repeats in the message matter. An event without metadata gives an
// empty set, which fails against every audience expected here.
std::set<std::string> audience(const Event& event) {
  if (!event.metadata) return {};
  return {event.metadata->permitted_user_refs.begin(), event.metadata->permitted_user_refs.end()};
}

// Keeps the order of the answer, so a comparison with a list also checks how the server sorts.
std::vector<std::string> names_of(const json::value& list, const char* key) {
  std::vector<std::string> names;
  for (const auto& item : list.at(key).as_array()) names.push_back(std::string(item.at("name").as_string()));
  return names;
}

// Live rows as the real-time services write them, valid for a minute (or expired).
std::string hyphenated(const Uuid7& id) { return vostrel_common::Uuid{id.bytes()}.to_hyphenated(); }
// Returns the statement without running it, so that a caller can join it to another one and send
// both together. An expired row is dated one second back, the others run for a minute, which has
// to outlast the test.
std::string live_user_sql(const std::string& user, bool expired = false) {
  return "INSERT INTO live_users (user_ref, username, home_server, expires_on) VALUES ('" + ref(user) +
         "', '" + user + "', '" + kDomain + "', now() + interval '" + (expired ? "-1" : "60") + " seconds')";
}

class ChannelsApi : public ServerLogOnFailure {};

TEST_F(ChannelsApi, CreationValidatesAndAnnouncesToViewers) {
  // Opened before anything is created, because a queue receives only what is published while it is
  // bound.
  BrokerQueue events(kCommunityExchange);
  const std::string owner = make_user("ko");
  const std::string member = make_user("km");
  const std::string granted = make_user("kg");
  const std::string plain = make_user("kp");
  const std::string id = create_community("Chan " + run_tag(), owner, false);
  add_member(owner, id, member);
  add_member(owner, id, granted);
  grant_community_role(id, granted, R"([{"entity":"channel","action":"view","instance":")" + id + R"(/*"}])");
  // Drains the five events of the setup, so that the next one read belongs to the channel created
  // below. A changed setup needs a changed count.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(next_event(events, id));
  const std::string channels = "/api/v1/communities/" + id + "/channels";

  // 256 two-byte characters fit; 257 do not.
  std::string e256;
  // Each character is two bytes, so the name is 512 bytes long and is accepted only if the limit
  // of 256 counts characters.
  for (int i = 0; i < 256; ++i) e256 += "\xC3\xA9";
  auto wide = call(owner, "POST", channels, channel_body(e256, true, R"(["voice","screenshare"])"));
  ASSERT_EQ(wide.status, 201) << wide.body;
  // An empty string means that the body matches the named schema; anything else describes the
  // difference.
  EXPECT_EQ(schema_mismatch("Channel", wide.body), "");
  const auto created = json::parse(wide.body).as_object();
  EXPECT_EQ(created.at("communityId").as_string(), id);
  EXPECT_EQ(json::serialize(created.at("capabilities")), R"(["voice","screenshare"])");
  // A channel with nothing live still carries all three members: an empty list for screenshares
  // and null for voice and video.
  EXPECT_EQ(json::serialize(created.at("sessions")), R"({"screenshares":[],"video":null,"voice":null})");
  auto added = next_event(events, id);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->type, "CommunityChannelAdded");
  EXPECT_TRUE(added->broker_envelope);
  EXPECT_FALSE(added->has_user_ref);
  // The channel is public, so the plain member hears of it along with those who hold a grant.
  EXPECT_EQ(audience(*added), (std::set<std::string>{ref("admin"), ref(owner), ref(member), ref(granted)}));
  // get_if gives null when the payload is of another type, so a wrong event fails the check below
  // instead of throwing.
  const auto* payload = std::get_if<proto::CommunityChannelAdded>(&added->envelope.payload);
  ASSERT_TRUE(payload && payload->channel);
  EXPECT_EQ(payload->channel->id, std::string(created.at("id").as_string()));

  // A private channel reaches only the members who may view it: the owner, the role holder and
  // the admin (whose server role views every channel).
  create_channel(owner, id, "secret", false);
  auto secret = next_event(events, id);
  ASSERT_TRUE(secret);
  // The plain member is the one missing compared with the public channel.
  EXPECT_EQ(audience(*secret), (std::set<std::string>{ref("admin"), ref(owner), ref(granted)}));

  std::string e257 = e256 + "\xC3\xA9";
  // The rows also fix the order of the checks. A user without a grant gets 403 even with a bad
  // name or an unknown community, and the admin gets 404 for an unknown community despite the
  // empty name. So permission comes first, then the community, then the body.
  struct Case {
    std::string name, user, path, body;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"257 characters", owner, channels, channel_body(e257, true), {422, "vostrel.validation.failed", ""}},
      {"empty name", owner, channels, channel_body("", true), {422, "vostrel.validation.failed", ""}},
      {"duplicate", owner, channels, channel_body("secret", true),
       {409, "vostrel.resource.conflict", "This operation conflicts with existing data."}},
      {"missing public", owner, channels, R"({"name":"n","capabilities":[]})",
       {400, "vostrel.request.invalid_payload", ""}},
      {"public as text", owner, channels, R"({"name":"n","public":"true","capabilities":[]})",
       {400, "vostrel.request.invalid_payload", ""}},
      {"no grant, bad name", plain, channels, channel_body("", true), kForbidden},
      {"no grant, no community", plain, "/api/v1/communities/" + Uuid7::generate().to_base62() + "/channels",
       channel_body("n", true), kForbidden},
      {"missing community", "admin", "/api/v1/communities/" + Uuid7::generate().to_base62() + "/channels",
       channel_body("", true), kNotFound},
  };
  // Each refusal must also stay silent, which the queue check at the end of the test confirms for
  // all of them together.
  for (const auto& c : cases) expect_refusal(call(c.user, "POST", c.path, c.body), c.expect, c.name);
  // Case differs: no clash. The same name in another community: no clash.
  create_channel(owner, id, "Secret", true);
  // The other community has its own id, so its events are not counted among those of the first.
  create_channel(owner, create_community("Other " + run_tag(), owner, false), "secret", true);
  // Just one event is due, for the channel whose name differs by case. Had a refused request
  // published something, one more would be left and the next check would fail.
  ASSERT_TRUE(next_event(events, id));
  expect_no_event(events, id);
}

TEST_F(ChannelsApi, VisibilityDecidesListingAndReading) {
  const std::string owner = make_user("vo");
  const std::string member = make_user("vm");
  const std::string outsider = make_user("vx");
  const std::string wide = make_user("vw");
  const std::string lone_star = make_user("vl");
  const std::string id = create_community("Vis " + run_tag(), owner, true);
  add_member(owner, id, member);
  const std::string pub = create_channel(owner, id, "b-public", true);
  // Created second but named to sort first, so the expected lists show ordering by name and not by
  // time of creation.
  const std::string priv = create_channel(owner, id, "a-private", false);
  const std::string other = create_community("Else " + run_tag(), owner, false);
  const std::string foreign = create_channel(owner, other, "foreign", true);
  // Neither this user nor the next two are added to the community; each gets a server role whose
  // instance pattern differs: one community, everything, and a single star.
  grant_server_role(outsider, R"([{"entity":"channel","action":"view","instance":")" + id + R"(/*"}])");
  grant_server_role(wide, R"([{"entity":"channel","action":"view","instance":"*/*"}])");
  grant_server_role(lone_star, R"([{"entity":"channel","action":"view","instance":"*"}])");
  const std::string base = "/api/v1/communities/" + id + "/channels";

  struct Case {
    std::string user;
    std::vector<std::string> listed;
  };
  for (const auto& c : std::vector<Case>{{owner, {"a-private", "b-public"}},
                                         {member, {"b-public"}},
                                         {outsider, {"a-private"}},
                                         {wide, {"a-private"}},
                                         {lone_star, {}}}) {
    auto r = call(c.user, "GET", base);
    // Seeing no channel is not a refusal: the user with the single star gets 200 and an empty
    // list.
    ASSERT_EQ(r.status, 200) << c.user << ": " << r.body;
    EXPECT_EQ(schema_mismatch("ChannelListResponse", r.body), "");
    EXPECT_EQ(names_of(json::parse(r.body), "channels"), c.listed) << c.user;
  }
  auto one = call(member, "GET", base + "/" + pub);
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(schema_mismatch("Channel", one.body), "");
  // A non-member holding */* never sees a public channel; a member without a grant never a private one.
  expect_refusal(call(wide, "GET", base + "/" + pub), kForbidden, "public, */* non-member");
  expect_refusal(call(member, "GET", base + "/" + priv), kForbidden, "private, member");
  expect_refusal(call(lone_star, "GET", base + "/" + priv), kForbidden, "lone star");
  // The same grant that put the private channel in this user's list also opens it by id.
  EXPECT_EQ(call(outsider, "GET", base + "/" + priv).status, 200);
  // The owner owns that community too, so the 404 comes from the channel not belonging to the
  // community in the path and not from a lack of rights.
  expect_refusal(call(owner, "GET", base + "/" + foreign), kNotFound, "other community's channel");
  // The channel exists, but the community in the path does not; an id that is valid by itself is
  // not enough.
  expect_refusal(call(owner, "GET", "/api/v1/communities/" + Uuid7::generate().to_base62() + "/channels/" + foreign),
                 kNotFound, "missing community");
  expect_refusal(call(owner, "GET", "/api/v1/communities/" + Uuid7::generate().to_base62() + "/channels"), kNotFound,
                 "list of missing community");
  // The exclamation mark cannot occur in a base62 id, so this is a malformed request and not a
  // channel that was not found.
  auto bad = call(owner, "GET", base + "/nope!");
  EXPECT_EQ(bad.status, 400) << bad.body;
  // A single channel is changed with PUT, so POST on its path is a method error even for the
  // owner.
  EXPECT_EQ(call(owner, "POST", base + "/" + pub, std::string("{}")).status, 405);
}

TEST_F(ChannelsApi, UpdateAndDeleteReachOldAndNewViewers) {
  BrokerQueue events(kCommunityExchange);
  const std::string owner = make_user("uo");
  const std::string member = make_user("um");
  const std::string narrow = make_user("un");
  const std::string id = create_community("Upd " + run_tag(), owner, false);
  add_member(owner, id, member);
  add_member(owner, id, narrow);
  const std::string chan = create_channel(owner, id, "topic", true, R"(["voice"])");
  create_channel(owner, id, "taken", true);
  // The instance names one channel as community/channel. The role gives update and delete on it
  // but not view, which decides the audiences further down.
  grant_community_role(id, narrow, R"([{"entity":"channel","action":"delete","instance":")" + id + "/" + chan +
                                       R"("},{"entity":"channel","action":"update","instance":")" + id + "/" + chan +
                                       R"("}])");
  // Drains the seven events of the setup, two more than in the creation test because two channels
  // are made here as well.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(next_event(events, id));
  const std::string path = "/api/v1/communities/" + id + "/channels/" + chan;

  // Public to private: the members who lose sight still hear of it.
  auto r = call(owner, "PUT", path, channel_body("topic", false, R"(["video","voice"])", R"(,"description":"d")"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(schema_mismatch("Channel", r.body), "");
  auto body = json::parse(r.body).as_object();
  EXPECT_EQ(body.at("public").as_bool(), false);
  EXPECT_EQ(body.at("description").as_string(), "d");
  // The list sent replaces the stored one, which held voice alone.
  EXPECT_EQ(json::serialize(body.at("capabilities")), R"(["video","voice"])");
  auto updated = next_event(events, id);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->type, "CommunityChannelUpdated");
  EXPECT_TRUE(updated->broker_envelope);
  // Viewers are taken from before and after the change together. The member and the narrow role
  // holder could see the channel only while it was public, and without this event their clients
  // would go on showing it.
  EXPECT_EQ(audience(*updated), (std::set<std::string>{ref("admin"), ref(owner), ref(member), ref(narrow)}));

  // The grant on this one channel updates it; without `description` it is cleared.
  auto narrowed = call(narrow, "PUT", path, channel_body("topic", false, "[]"));
  // PUT replaces the whole channel, so a field left out is reset and not kept.
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  auto cleared = json::parse(narrowed.body).as_object();
  // Either form of an absent description is accepted.
  EXPECT_TRUE(!cleared.contains("description") || cleared.at("description").is_null()) << narrowed.body;
  auto private_update = next_event(events, id);
  ASSERT_TRUE(private_update);
  // The channel was private before and after, so only its viewers hear of it. The user who made
  // this change is not among them, since a grant to update does not include viewing.
  EXPECT_EQ(audience(*private_update), (std::set<std::string>{ref("admin"), ref(owner)}));

  struct Case {
    std::string name, user, method, path;
    // Left empty for the deletions, which are sent without a body.
    std::optional<std::string> body;
    Expect expect;
  };
  const std::string missing = "/api/v1/communities/" + id + "/channels/" + Uuid7::generate().to_base62();
  // The two methods check in a different order. For a missing channel, a member without a grant
  // gets 404 on PUT but 403 on DELETE, so an update looks for the channel first and a deletion
  // asks for permission first. Deletion also needs more than a grant on the one channel, which is
  // why the narrow role is refused.
  const std::vector<Case> cases = {
      {"rename onto another", owner, "PUT", path, channel_body("taken", true),
       {409, "vostrel.resource.conflict", "This operation conflicts with existing data."}},
      {"no grant", member, "PUT", path, channel_body("", true), kForbidden},
      {"no grant, missing channel", member, "PUT", missing, channel_body("x", true), kNotFound},
      {"bad name", owner, "PUT", path, channel_body(std::string(257, 'x'), true), {422, "vostrel.validation.failed", ""}},
      {"delete with the channel grant only", narrow, "DELETE", path, std::nullopt, kForbidden},
      {"delete missing", owner, "DELETE", missing, std::nullopt, kNotFound},
      {"delete without grant, missing", member, "DELETE", missing, std::nullopt, kForbidden},
  };
  for (const auto& c : cases) expect_refusal(call(c.user, c.method, c.path, c.body), c.expect, c.name);
  // Covers every refusal in the table: none of them may publish an update or a removal.
  expect_no_event(events, id);

  // A private channel's removal reaches only its viewers; its chat rows go with it.
  auto removed = call(owner, "DELETE", path);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "");
  auto event = next_event(events, id);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "CommunityChannelRemoved");
  // By now the channel is private, so the member who heard of the first update is not told of its
  // removal.
  EXPECT_EQ(audience(*event), (std::set<std::string>{ref("admin"), ref(owner)}));
  // Read straight from the table, so the answer does not depend on what the API chooses to show.
  EXPECT_EQ(count("SELECT count(*) FROM channels WHERE id = " + sql_uuid(chan)), "0");
  // The owner has the right to delete, so the answer is 404 and not 403, and the check below shows
  // that no second removal is announced.
  expect_refusal(call(owner, "DELETE", path), kNotFound, "second delete");
  expect_no_event(events, id);
}

TEST_F(ChannelsApi, MembersViewListsThoseWhoMaySee) {
  const std::string owner = make_user("wo");
  const std::string member = make_user("wm");
  const std::string granted = make_user("wg");
  const std::string outsider = make_user("wx");
  const std::string id = create_community("Who " + run_tag(), owner, false);
  add_member(owner, id, member);
  add_member(owner, id, granted);
  grant_community_role(id, granted, R"([{"entity":"channel","action":"view","instance":"*/*"}])");
  grant_server_role(outsider, R"([{"entity":"channel","action":"view","instance":"*/*"}])");
  const std::string pub = create_channel(owner, id, "all", true);
  const std::string priv = create_channel(owner, id, "few", false);
  // Keeps the order of the answer. The parsed value has a name because a loop over part of a
  // temporary would outlive it.
  auto users = [](const HttpResponse& r) {
    std::vector<std::string> names;
    const json::value parsed_profiles = json::parse(r.body);
    for (const auto& p : parsed_profiles.at("profiles").as_array())
      names.push_back(std::string(p.at("user").at("username").as_string()));
    return names;
  };
  // Only the expected names are sorted, never the answer, so the comparisons below also require
  // the server to list members by username. The names differ between runs, so the order cannot be
  // written out by hand.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto everyone = call(member, "GET", "/api/v1/communities/" + id + "/channels/" + pub + "/members");
  ASSERT_EQ(everyone.status, 200) << everyone.body;
  EXPECT_EQ(schema_mismatch("ChannelMembershipListResponse", everyone.body), "");
  EXPECT_EQ(json::parse(everyone.body).at("channelId").as_string(), pub);
  // The admin is listed although this test never adds them.
  EXPECT_EQ(users(everyone), sorted({"admin", owner, member, granted}));
  auto few = call(owner, "GET", "/api/v1/communities/" + id + "/channels/" + priv + "/members");
  ASSERT_EQ(few.status, 200) << few.body;
  // The plain member drops out, as membership alone does not open a private channel.
  EXPECT_EQ(users(few), sorted({"admin", owner, granted}));
  // The list can be read only by someone who may see the channel, so a member left out of it
  // cannot ask who is in it either.
  expect_refusal(call(member, "GET", "/api/v1/communities/" + id + "/channels/" + priv + "/members"), kForbidden,
                 "member without grant");
  // The outsider may see the private channel but is no member, so is not listed.
  auto seen = call(outsider, "GET", "/api/v1/communities/" + id + "/channels/" + priv + "/members");
  EXPECT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(users(seen), sorted({"admin", owner, granted}));
}

TEST_F(ChannelsApi, LiveSessionsAreEmbeddedAndViewed) {
  const std::string owner = make_user("lo");
  const std::string talker = make_user("lt");
  const std::string gone = make_user("lg");
  const std::string caster = make_user("lc");
  const std::string watcher = make_user("lw");
  const std::string stranger = make_user("ls");
  const std::string id = create_community("Live " + run_tag(), owner, false);
  // Only screenshare is listed, so finding voice and video in the answer later shows that any one
  // capability is enough to load all three.
  const std::string media = create_channel(owner, id, "media", true, R"(["screenshare"])");
  const std::string quiet = create_channel(owner, id, "quiet", true, "[]");
  // The API writes ids in base62 while the live tables are filled with the hyphenated form, so
  // each id is converted before it goes into SQL.
  const std::string cid = hyphenated(*Uuid7::parse_base62(id));
  // Both channels get a voice and a video session. The quiet one therefore has live rows too, and
  // its empty answer below comes from its missing capabilities and not from missing data.
  for (const auto& [channel, suffix] : std::vector<std::pair<std::string, std::string>>{{media, "m"}, {quiet, "q"}}) {
    const std::string chid = hyphenated(*Uuid7::parse_base62(channel));
    const std::string voice = hyphenated(Uuid7::generate());
    const std::string video = hyphenated(Uuid7::generate());
    // The statements on the session tables give no column names, so the values must follow the
    // order of the columns. A new or moved column has to be matched here.
    shared_api().sql("INSERT INTO live_voice_sessions VALUES ('" + voice + "', '" + cid + "', '" + chid +
                     "', 'i', now() + interval '60 seconds')");
    shared_api().sql("INSERT INTO live_video VALUES ('" + chid + "', '" + video + "', '" + cid +
                     "', 'i', now() + interval '60 seconds')");
    // Only the media channel gets people; the sessions of the quiet one stay without participants.
    if (suffix != "m") continue;
    // These three are live for a minute. The user who is gone is left out here and gets an expired
    // row below.
    for (const auto& user : {talker, caster, watcher}) shared_api().sql(live_user_sql(user));
    // The expired live user goes in with its participation in one transaction: the expiry purge of
    // another test's service, on the same database, may remove an expired row between two.
    for (const auto& user : {talker, gone}) {
      // The participation itself is valid for a minute even for the user whose live row has
      // expired, so leaving them out has to come from checking the live user as well.
      shared_api().sql((user == gone ? live_user_sql(gone, true) + "; " : std::string()) +
                       "INSERT INTO live_voice_session_participants VALUES ('" + ref(user) + "', '" + voice +
                       "', now(), true, false, 'conn-" + user + "', now() + interval '60 seconds')");
    }
    shared_api().sql("INSERT INTO live_video_session_participants VALUES ('" + ref(caster) + "', '" + video +
                     "', now(), 'vconn', true, now() + interval '60 seconds')");
    const std::string share = hyphenated(Uuid7::generate());
    shared_api().sql("INSERT INTO live_screenshare VALUES ('" + cid + "', '" + chid + "', '" + ref(caster) + "', '" +
                     share + "', 'i', 'sconn', now() + interval '60 seconds')");
    // A viewer's row names the share and also its channel and broadcaster, so these must agree
    // with the screenshare inserted just before.
    shared_api().sql("INSERT INTO live_screenshare_session_participants VALUES ('" + ref(watcher) + "', '" + share +
                     "', '" + cid + "', '" + chid + "', '" + ref(caster) + "', 'viewer', now(), 'wconn', now() + interval '60 seconds')");
  }
  const std::string base = "/api/v1/communities/" + id + "/channels/";

  // Without capabilities nothing live is read; with any, voice and video are read as well.
  auto q = call(owner, "GET", base + quiet);
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(json::serialize(json::parse(q.body).at("sessions")), R"({"screenshares":[],"video":null,"voice":null})");
  auto m = call(owner, "GET", base + media);
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(schema_mismatch("Channel", m.body), "");
  const auto sessions = json::parse(m.body).at("sessions");
  // Kept because each participant must repeat this same session id.
  const std::string voice_id(sessions.at("voice").at("sessionId").as_string());
  // Session ids are given in the hyphenated form, 32 digits and 4 dashes making 36 characters, and
  // not in base62 like the ids of channels. Parsing alone would not show the difference, so length
  // and first dash are checked too.
  EXPECT_TRUE(vostrel_common::parse_uuid(voice_id) && voice_id.size() == 36 && voice_id[8] == '-') << voice_id;
  const auto& talkers = sessions.at("voice").at("participants").as_array();
  ASSERT_EQ(talkers.size(), 1u);  // the expired live user is left out
  EXPECT_EQ(talkers[0].at("userRef").as_string(), ref(talker));
  EXPECT_EQ(talkers[0].at("sessionId").as_string(), voice_id);
  // The first of the two flags written for the participant; the second was false, so a mix-up of
  // the columns would show here.
  EXPECT_EQ(talkers[0].at("muted").as_bool(), true);
  EXPECT_EQ(sessions.at("video").at("participants").at(0).at("cameraEnabled").as_bool(), true);
  EXPECT_EQ(std::string(sessions.at("video").at("sessionId").as_string()).size(), 36u);
  ASSERT_EQ(sessions.at("screenshares").as_array().size(), 1u);
  EXPECT_EQ(sessions.at("screenshares").at(0).at("viewers").at(0).at("userRef").as_string(), ref(watcher));
  // The list carries the same sessions, so it is checked against its schema while there is
  // something live in it.
  auto listed = call(owner, "GET", "/api/v1/communities/" + id + "/channels");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(schema_mismatch("ChannelListResponse", listed.body), "");

  // Each row pairs a path below the channel with the schema of its answer and a check of its
  // content. The checks capture by reference, which works because they run before the test
  // returns.
  struct View {
    std::string path, schema;
    std::function<void(const json::value&)> check;
  };
  // The broadcaster's reference is written once with %40 and once as it stands, so the path must
  // be decoded before the reference is read.
  const std::vector<View> views = {
      {"voice/participants", "ChannelVoiceParticipantsResponse",
       [&](const json::value& v) {
         EXPECT_EQ(v.at("communityId").as_string(), id);
         EXPECT_EQ(v.at("participants").as_array().size(), 1u);
       }},
      {"video/participants", "ChannelVideoParticipantsResponse",
       [&](const json::value& v) { EXPECT_EQ(v.at("participants").at(0).at("userRef").as_string(), ref(caster)); }},
      {"screenshare/users", "ChannelScreenshareBroadcastsResponse",
       [&](const json::value& v) { EXPECT_EQ(v.at("broadcasts").at(0).at("connectionId").as_string(), "sconn"); }},
      {"screenshare/users/" + caster + "%40" + kDomain, "ScreenshareBroadcast",
       [&](const json::value& v) { EXPECT_EQ(v.at("userRef").as_string(), ref(caster)); }},
      {"screenshare/users/" + ref(caster) + "/viewers", "ChannelScreenshareViewersResponse",
       [&](const json::value& v) {
         EXPECT_EQ(v.at("broadcasterUserRef").as_string(), ref(caster));
         EXPECT_EQ(v.at("viewers").at(0).at("connectionId").as_string(), "wconn");
       }},
  };
  // The schema is compared before the content, and a wrong status ends the test, since the checks
  // would throw on an error body.
  for (const auto& view : views) {
    auto r = call(owner, "GET", base + media + "/" + view.path);
    ASSERT_EQ(r.status, 200) << view.path << ": " << r.body;
    EXPECT_EQ(schema_mismatch(view.schema, r.body), "") << view.path;
    view.check(json::parse(r.body));
  }
  // A channel without the capability is answered from the live tables all the same.
  auto quiet_voice = call(owner, "GET", base + quiet + "/voice/participants");
  EXPECT_EQ(quiet_voice.status, 200) << quiet_voice.body;
  // The quiet channel has a voice session without participants, so the list is empty while the
  // request still succeeds.
  EXPECT_EQ(json::parse(quiet_voice.body).at("participants").as_array().size(), 0u);

  // The watcher and the talker are live users but share no screen, so there is no broadcast to
  // find. The last path has a username without its domain, which is no reference at all and counts
  // as a format error.
  const std::vector<std::pair<std::string, Expect>> refusals = {
      {base + media + "/screenshare/users/" + ref(watcher), kNotFound},
      {base + media + "/screenshare/users/" + ref(talker) + "/viewers", kNotFound},
      {base + media + "/screenshare/users/" + caster, kBadFormat},
  };
  for (const auto& [path, expect] : refusals) expect_refusal(call(owner, "GET", path), expect, path);
  // The gate comes before the reference is looked at.
  expect_refusal(call(stranger, "GET", base + media + "/screenshare/users/" + caster), kForbidden, "gate first");
  // Being signed in is not enough: this user never joined the community and holds no grant.
  expect_refusal(call(stranger, "GET", base + media + "/voice/participants"), kForbidden, "stranger");

  // An expired session reads as absent.
  shared_api().sql("UPDATE live_voice_sessions SET expires_on = now() - interval '1 second' WHERE channel_id = '" +
                   hyphenated(*Uuid7::parse_base62(media)) + "'");
  // Only the session has been aged. The talker and their participation are still valid, so the
  // session's own expiry must be enough to hide it.
  auto after = call(owner, "GET", base + media);
  ASSERT_EQ(after.status, 200) << after.body;
  // The value is null, just as on a channel that never had a session, so a client cannot tell the
  // two apart.
  EXPECT_TRUE(json::parse(after.body).at("sessions").at("voice").is_null());
}

}  // namespace
