// Join requests and join invites over HTTPS against `vostrel-server api`: filing, deciding,
// withdrawing and deleting records, the member made on acceptance, the lists' notion of an active
// record, refusals, the events on the community exchange, and an acceptance whose admission fails.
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

// Used both as a community id and as an invite id. As a community it brings the 404 answers; as an
// invite it shows that a bad state is refused before the record is looked up.
const std::string kUnknownId = "3oCYtPPZXXWpGbfb0qmqVm";
const std::string kMyRequests = "/api/v1/users/me/recruitment/requests";
const std::string kMyInvites = "/api/v1/users/me/recruitment/invites";

std::string recruitment(const std::string& community_id, const std::string& kind) {
  return "/api/v1/communities/" + community_id + "/recruitment/" + kind;
}
// The state goes into the JSON unescaped, so callers may pass only plain words.
// state_body("ACCEPTED") gives {"state":"ACCEPTED"}, and an unknown word such as MAYBE still makes
// valid JSON, so the refusal concerns the value and not the syntax.
std::string state_body(const std::string& state) { return R"({"state":")" + state + R"("})"; }
// The literal has no quotation marks around the two values, so quoted() has to supply them. The
// home server defaults to kDomain; one case passes another to name a user of a server that is not
// known.
std::string invite_body(const std::string& username, const std::string& home = kDomain) {
  return R"({"user":{"username":)" + quoted(username) + R"(,"homeServer":)" + quoted(home) + "}}";
}

// A public community of its own taking join requests; its id.
std::string open_community(const std::string& owner) {
  const std::string id = create_community("Open " + run_tag() + " " + owner, owner, false);
  // The flag is written straight to the table, and a community created without this step refuses
  // join requests, as the "closed community" case shows. The update has to come before the first
  // request is filed.
  shared_api().sql("UPDATE communities SET allows_join_requests = true WHERE id = " + sql_uuid(id));
  return id;
}

// Throws when the body is not JSON or has no "id", so a refused call ends the test here with an
// exception and not with a wrong id. Where the status matters, the tests assert it first.
std::string id_of(const HttpResponse& r) { return std::string(json::parse(r.body).at("id").as_string()); }
std::string state_of(const HttpResponse& r) { return std::string(json::parse(r.body).at("state").as_string()); }

// The count comes back as text, so callers compare it with "1" or "0". Reading the table directly
// shows whether a member was really stored, whatever the answer said.
std::string member_rows(const std::string& community_id, const std::string& user) {
  return count("SELECT count(*) FROM community_members WHERE community_id = " + sql_uuid(community_id) +
               " AND user_ref = '" + ref(user) + "'");
}
// Roles sit in a table of their own, so a stored member does not prove that the default role was
// given. The acceptance tests therefore check this count beside member_rows.
std::string default_role_rows(const std::string& community_id, const std::string& user) {
  return count("SELECT count(*) FROM user_community_roles WHERE community_id = " + sql_uuid(community_id) +
               " AND user_ref = '" + ref(user) + "' AND role_id = '00000000-0000-0000-0000-000000000000'");
}

// Keeps the order of the answer. Callers compare the whole vector, so an extra record fails the
// check just as a missing one does.
std::vector<std::string> ids_in(const HttpResponse& r, const std::string& field) {
  std::vector<std::string> out;
  // The parsed value needs a name of its own: the loop runs over a reference into it, and a
  // temporary parsed in the loop header could be destroyed before the first element is read.
  const auto body = json::parse(r.body);
  for (const auto& x : body.at(field).as_array()) out.emplace_back(x.at("id").as_string());
  return out;
}

// The types of the community's next `n` events, in order.
std::vector<std::string> next_types(BrokerQueue& queue, const std::string& community_id, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto event = next_event(queue, community_id);
    // When no event arrives the result is simply shorter than n, so the caller's comparison fails
    // and shows the types that did come. The events taken here are gone from the queue for later
    // checks.
    if (!event) break;
    out.push_back(event->type);
  }
  return out;
}

// Adds nothing to its base; it gives the tests below a common suite name.
class RecruitmentApi : public ServerLogOnFailure {};

}  // namespace

// Follows one request from filing through acceptance to withdrawal, then a second user's request
// through rejection. The order matters: the refusals need the first request still pending, and the
// event checks read one queue from front to back.
TEST_F(RecruitmentApi, JoinRequestsAreFiledDecidedAndWithdrawn) {
  const std::string owner = make_user("ro");
  const std::string requester = make_user("rq");
  const std::string id = open_community(owner);
  const std::string closed = create_community("Closed " + run_tag(), owner, false);
  // Has to exist before the first request is filed, since an exchange does not keep messages for
  // queues that are bound later.
  BrokerQueue events(kCommunityExchange);

  auto filed = call(requester, "POST", recruitment(id, "requests"));
  ASSERT_EQ(filed.status, 200) << filed.body;
  EXPECT_EQ(schema_mismatch("CommunityJoinRequest", filed.body), "");
  EXPECT_EQ(state_of(filed), "PENDING");
  const std::string request_id = id_of(filed);
  // Seven days after creation, and the answer names that instant.
  EXPECT_EQ(count("SELECT count(*) FROM community_join_requests WHERE id = " + sql_uuid(request_id) +
                  " AND date_expires = date_created + interval '7 days'"),
            "1");
  // The first 19 characters are the date (10), the T and the time (8), so fractions of a second
  // and the zone suffix are left out. The SQL side is turned into UTC and formatted to the same
  // width.
  EXPECT_EQ(std::string(json::parse(filed.body).at("dateExpires").as_string()).substr(0, 19),
            count("SELECT to_char(date_expires AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS') FROM "
                  "community_join_requests WHERE id = " + sql_uuid(request_id)));
  std::string addressed;
  // Also takes the Created event off the queue, so the next events of this community are those of
  // the decision. The address is the requester's, and state 1 goes with the PENDING seen in the
  // answer.
  auto created = next_event_of<proto::CommunityJoinRequestCreated>(events, id, &addressed);
  ASSERT_TRUE(created && created->record);
  EXPECT_EQ(created->record->id, request_id);
  EXPECT_EQ(created->record->state, 1);
  EXPECT_EQ(addressed, ref(requester));

  // A case without a body sends none, and an empty message means that only the status is checked.
  struct Case {
    std::string name;
    std::string user;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    long status;
    std::string message;
  };
  // Some cases break two rules at once and so fix the order of the checks. The owner is a member
  // of the closed community too, yet hears that it takes no requests; the requester sends the
  // invalid PENDING but gets 403, so the grant is checked before the state. The owner may read
  // requests in both communities, so the 404 for the wrong one shows that a request is found only
  // under its own community.
  for (const auto& c : std::vector<Case>{
           {"second request", requester, "POST", recruitment(id, "requests"), {}, 400,
            "A pending request or invite already exists for this user and community."},
           {"closed community", owner, "POST", recruitment(closed, "requests"), {}, 400,
            "This community does not accept join requests."},
           {"a member", owner, "POST", recruitment(id, "requests"), {}, 400, "You are already a member of this community."},
           {"unknown community", requester, "POST", recruitment(kUnknownId, "requests"), {}, 404,
            "The requested resource was not found."},
           {"list without the grant", requester, "GET", recruitment(id, "requests"), {}, 403,
            "You do not have permission for this operation."},
           {"PENDING asked for", owner, "PUT", recruitment(id, "requests/" + request_id), state_body("PENDING"), 400,
            "State must be ACCEPTED or REJECTED."},
           {"decision without the grant", requester, "PUT", recruitment(id, "requests/" + request_id),
            state_body("PENDING"), 403, ""},
           {"no such state", owner, "PUT", recruitment(id, "requests/" + request_id), state_body("MAYBE"), 400, ""},
           {"another community's request", owner, "GET", recruitment(closed, "requests/" + request_id), {}, 404, ""},
           {"another user's request", owner, "GET", kMyRequests + "/" + request_id, {}, 404, ""},
       }) {
    auto r = call(c.user, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(r), c.message) << c.name;
    }
  }

  auto listed = call(owner, "GET", recruitment(id, "requests"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(schema_mismatch("CommunityJoinRequestListResponse", listed.body), "");
  // Exactly one id also proves that none of the refused filings above left a record behind.
  EXPECT_EQ(ids_in(listed, "requests"), std::vector<std::string>{request_id});
  EXPECT_EQ(ids_in(call(requester, "GET", kMyRequests), "requests"), std::vector<std::string>{request_id});
  EXPECT_EQ(call(requester, "GET", kMyRequests + "/" + request_id).status, 200);

  // Acceptance: the member with the default role, the Accepted event and then the member's.
  auto accepted = call(owner, "PUT", recruitment(id, "requests/" + request_id), state_body("ACCEPTED"));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(state_of(accepted), "ACCEPTED");
  EXPECT_EQ(member_rows(id, requester), "1");
  EXPECT_EQ(default_role_rows(id, requester), "1");
  // The Created event was taken earlier, so these two must come next and in this order. An event
  // sent by one of the refused calls would turn up here in their place.
  EXPECT_EQ(next_types(events, id, 2),
            (std::vector<std::string>{"CommunityJoinRequestAccepted", "CommunityMemberAdded"}));
  // A decision is final: the accepted request can't be turned into a rejected one, and it has also
  // left the community's list of active requests.
  auto again = call(owner, "PUT", recruitment(id, "requests/" + request_id), state_body("REJECTED"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(message_of(again), "The request or invite cannot be updated in its current state.");
  EXPECT_TRUE(ids_in(call(owner, "GET", recruitment(id, "requests")), "requests").empty());

  // Withdrawing the accepted request keeps the membership.
  auto withdrawn = call(requester, "DELETE", kMyRequests + "/" + request_id);
  EXPECT_EQ(withdrawn.status, 200) << withdrawn.body;
  auto deleted = next_event_of<proto::CommunityJoinRequestDeleted>(events, id);
  ASSERT_TRUE(deleted && deleted->record);
  // State 2 is the accepted state, so the event describes the record as it was when it was
  // withdrawn.
  EXPECT_EQ(deleted->record->state, 2);
  EXPECT_EQ(member_rows(id, requester), "1");
  EXPECT_EQ(call(requester, "DELETE", kMyRequests + "/" + request_id).status, 404);

  // A rejected request leaves room for a new one at once.
  const std::string second = make_user("rr");
  const std::string next_id = id_of(call(second, "POST", recruitment(id, "requests")));
  auto rejected = call(owner, "PUT", recruitment(id, "requests/" + next_id), state_body("REJECTED"));
  EXPECT_EQ(state_of(rejected), "REJECTED");
  EXPECT_EQ(member_rows(id, second), "0");
  // Only a pending record blocks a new filing; the same user's rejected one does not.
  EXPECT_EQ(call(second, "POST", recruitment(id, "requests")).status, 200);
}

// Takes one invite through creation, acceptance and deletion while a second one, to another user,
// is made to expire. The second user then also serves to show that an invite can be read and
// answered only by the person it names.
TEST_F(RecruitmentApi, JoinInvitesAreCreatedAnsweredAndDeleted) {
  const std::string owner = make_user("io");
  const std::string invitee = make_user("ii");
  const std::string other = make_user("ix");
  // allows_join_requests is left as created: invites go through without the update that
  // open_community makes.
  const std::string id = create_community("Invites " + run_tag(), owner, true);
  BrokerQueue events(kCommunityExchange);

  // The owner holds the grant, so each refusal comes from the body alone. The long name has 257
  // bytes, one over the limit. As above, an empty message leaves only the status to check.
  for (const auto& [name, body, status, message] : std::vector<std::tuple<std::string, std::string, long, std::string>>{
           {"a member", invite_body(owner), 400, "That user is already a member of this community."},
           {"an unknown user", invite_body("nobody"), 404, "The requested resource was not found."},
           {"an unknown server's user", invite_body(invitee, "elsewhere.example"), 404, ""},
           {"an empty name", invite_body(""), 422, ""},
           {"a name over 256 bytes", invite_body(std::string(257, 'n')), 422, ""},
       }) {
    auto r = call(owner, "POST", recruitment(id, "invites"), body);
    EXPECT_EQ(r.status, status) << name << ": " << r.body;
    if (!message.empty()) {
      EXPECT_EQ(message_of(r), message) << name;
    }
  }
  // The invitee has no grant in either community, but the unknown one answers 404 and not 403, so
  // the community is looked up before the grant is checked.
  expect_refusal(call(invitee, "POST", recruitment(id, "invites"), invite_body(other)), kForbidden, "no grant");
  expect_refusal(call(invitee, "POST", recruitment(kUnknownId, "invites"), invite_body(other)), kNotFound,
                 "unknown community");

  auto invited = call(owner, "POST", recruitment(id, "invites"), invite_body(invitee));
  ASSERT_EQ(invited.status, 200) << invited.body;
  EXPECT_EQ(schema_mismatch("CommunityJoinInvite", invited.body), "");
  EXPECT_EQ(state_of(invited), "PENDING");
  const std::string invite_id = id_of(invited);
  std::string addressed;
  auto created = next_event_of<proto::CommunityJoinInviteCreated>(events, id, &addressed);
  ASSERT_TRUE(created && created->record);
  // The event is addressed to the invited user, not to the owner who made the call.
  EXPECT_EQ(addressed, ref(invitee));
  auto twice = call(owner, "POST", recruitment(id, "invites"), invite_body(invitee));
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(message_of(twice), "A pending request or invite already exists for this user and community.");

  // An expired invite leaves both lists but stays readable by id.
  const std::string stale = id_of(call(owner, "POST", recruitment(id, "invites"), invite_body(other)));
  // Takes the second invite's Created event off the queue; otherwise it would come before the
  // acceptance events that next_types expects further down.
  ASSERT_TRUE(next_event_of<proto::CommunityJoinInviteCreated>(events, id));
  // Moves the expiry one second into the past instead of waiting for it. The state column is not
  // touched, so it is the date that takes the invite out of the lists.
  shared_api().sql("UPDATE community_join_invites SET date_expires = now() - interval '1 second' WHERE id = " +
                   sql_uuid(stale));
  auto community_list = call(owner, "GET", recruitment(id, "invites"));
  EXPECT_EQ(schema_mismatch("CommunityJoinInviteListResponse", community_list.body), "");
  EXPECT_EQ(ids_in(community_list, "invites"), std::vector<std::string>{invite_id});
  EXPECT_TRUE(ids_in(call(other, "GET", kMyInvites), "invites").empty());
  EXPECT_EQ(call(other, "GET", kMyInvites + "/" + stale).status, 200);
  EXPECT_EQ(call(owner, "GET", recruitment(id, "invites/" + stale)).status, 200);

  EXPECT_EQ(ids_in(call(invitee, "GET", kMyInvites), "invites"), std::vector<std::string>{invite_id});
  // This user has an invite to the same community, so the 404 here and on the answer below depends
  // on whose invite it is, not on having none.
  EXPECT_EQ(call(other, "GET", kMyInvites + "/" + invite_id).status, 404);
  EXPECT_EQ(call(other, "PUT", kMyInvites + "/" + invite_id, state_body("ACCEPTED")).status, 404);
  // The id matches no invite, yet the answer is 400 and not 404: the requested state is checked
  // first.
  auto pending = call(invitee, "PUT", kMyInvites + "/" + kUnknownId, state_body("PENDING"));
  EXPECT_EQ(pending.status, 400);
  EXPECT_EQ(message_of(pending), "State must be ACCEPTED or REJECTED.");

  auto accepted = call(invitee, "PUT", kMyInvites + "/" + invite_id, state_body("ACCEPTED"));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(state_of(accepted), "ACCEPTED");
  EXPECT_EQ(member_rows(id, invitee), "1");
  EXPECT_EQ(default_role_rows(id, invitee), "1");
  EXPECT_EQ(next_types(events, id, 2), (std::vector<std::string>{"CommunityJoinInviteAccepted", "CommunityMemberAdded"}));
  EXPECT_EQ(call(invitee, "PUT", kMyInvites + "/" + invite_id, state_body("REJECTED")).status, 400);

  // Deleting the accepted invite keeps the member; the event carries the state it had.
  expect_refusal(call(invitee, "DELETE", recruitment(id, "invites/" + invite_id)), kForbidden, "delete without grant");
  EXPECT_EQ(call(owner, "DELETE", recruitment(id, "invites/" + invite_id)).status, 200);
  auto deleted = next_event_of<proto::CommunityJoinInviteDeleted>(events, id);
  ASSERT_TRUE(deleted && deleted->record);
  EXPECT_EQ(deleted->record->state, 2);
  EXPECT_EQ(member_rows(id, invitee), "1");
  EXPECT_EQ(call(owner, "DELETE", recruitment(id, "invites/" + invite_id)).status, 404);
}

// Makes the member insert fail in the database and checks that both kinds of record stay pending
// and can still be accepted afterwards. The users, the community and both records must be in place
// before the trigger, since from then on every insert into community_members fails.
TEST_F(RecruitmentApi, AcceptanceWhoseAdmissionFailsStaysPending) {
  const std::string owner = make_user("fo");
  const std::string requester = make_user("fr");
  const std::string invitee = make_user("fi");
  const std::string id = open_community(owner);
  const std::string request_id = id_of(call(requester, "POST", recruitment(id, "requests")));
  const std::string invite_id = id_of(call(owner, "POST", recruitment(id, "invites"), invite_body(invitee)));

  // This test's own database refuses new members for a while.
  shared_api().sql(
      "CREATE FUNCTION refuse_members() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
  // The exception is raised before the row is written and aborts the statement. The checks made
  // while the trigger exists are EXPECTs, which carry on after a failure; an ASSERT would leave
  // the test before the trigger is dropped.
  shared_api().sql(
      "CREATE TRIGGER refuse_members BEFORE INSERT ON community_members FOR EACH ROW EXECUTE FUNCTION refuse_members()");
  auto request = call(owner, "PUT", recruitment(id, "requests/" + request_id), state_body("ACCEPTED"));
  EXPECT_EQ(request.status, 500) << request.body;
  EXPECT_EQ(code_of(request), "vostrel.server.internal_error");
  auto invite = call(invitee, "PUT", kMyInvites + "/" + invite_id, state_body("ACCEPTED"));
  EXPECT_EQ(invite.status, 500) << invite.body;
  // Read from the tables and not through the API, so this is the stored state: the failed
  // acceptance left no ACCEPTED behind.
  EXPECT_EQ(count("SELECT state FROM community_join_requests WHERE id = " + sql_uuid(request_id)), "PENDING");
  EXPECT_EQ(count("SELECT state FROM community_join_invites WHERE id = " + sql_uuid(invite_id)), "PENDING");
  EXPECT_EQ(member_rows(id, requester), "0");
  // The error code does not say which step failed; this text names it.
  EXPECT_TRUE(shared_api().wait_for("insert_community_member after recruitment acceptance"));

  // Once the trigger is gone nothing calls the function, so it can stay. The same two ids are then
  // accepted, which shows that the failed attempts did not use the records up.
  shared_api().sql("DROP TRIGGER refuse_members ON community_members");
  EXPECT_EQ(state_of(call(owner, "PUT", recruitment(id, "requests/" + request_id), state_body("ACCEPTED"))), "ACCEPTED");
  EXPECT_EQ(state_of(call(invitee, "PUT", kMyInvites + "/" + invite_id, state_body("ACCEPTED"))), "ACCEPTED");
  EXPECT_EQ(member_rows(id, requester), "1");
  EXPECT_EQ(member_rows(id, invitee), "1");
}
