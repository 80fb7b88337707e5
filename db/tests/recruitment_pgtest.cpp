// Join invites and join requests against PostgreSQL: one pending record per pair, state
// changes, deletion, the active lists and the purge of expired records.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/community.hpp"
#include "db/recruitment.hpp"
#include "db/tests/pg_fixture.hpp"

namespace vostrel_db {
namespace {

using testing::lit;
using testing::run;
using testing::sql;
using vostrel_models::uuid7::Uuid7;
namespace rec = recruitment;
using K = rec::RecruitmentRepoError::Kind;
using State = rec::CommunityJoinRecruitmentState;

// The communities are created with another home, "home.example", so a check on a record's user
// home can't pass by mixing it up with the community's.
constexpr const char* kHome = "rec.test";

std::string ref(const std::string& name) { return name + "@" + kHome; }
class Recruitment : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test, so the tests share these users and whatever rows
  // they leave behind. "nobody" must stay out of the list: one test relies on that user not
  // existing.
  static void SetUpTestSuite() {
    for (const char* n : {"owner", "ann", "bob", "cid"})
      sql(fmt::format("INSERT INTO users (username, home_server, date_created) VALUES ('{}', '{}', now())", n, kHome));
  }
  // The callers work the table name or the test's topic into the name, so the round for invites
  // and the round for requests each get a community of their own.
  static Uuid7 community(const std::string& name) {
    auto id = run(vostrel_db::community::insert_community(testing::pool(), name, std::nullopt, true, true, ref("owner"),
                                                          "home.example"));
    EXPECT_TRUE(id);
    return *id;
  }
};

// Invites and requests share every rule; each case runs on both tables.
struct Kind {
  // Pasted into SQL as plain text, not sent as a parameter, and also used as the trace label. It
  // must name the table that the functions chosen by the flag below write to, or the direct SQL
  // checks would look at the wrong rows.
  const char* table;
  bool invites;
};
constexpr Kind kKinds[] = {{"community_join_invites", true}, {"community_join_requests", false}};

// The operations of one kind, with the record reduced to what the tests look at.
struct Record {
  Uuid7 id;
  State state;
  Timestamp expires;
  std::string user;
  std::string community_home;
};
// One template serves both row types because their fields have the same names.
template <class R>
Record reduce(const R& r) {
  return {r.id, r.state, r.date_expires, r.user.to_at_string(), r.community.home_server};
}
// Passes an error through untouched, so the tests can still check its kind. For a value, the call
// below resolves to the overload for a plain row, not back to this one.
template <class R>
std::expected<Record, rec::RecruitmentRepoError> reduce(std::expected<R, rec::RecruitmentRepoError> r) {
  if (!r) return std::unexpected(r.error());
  return reduce(*r);
}

std::expected<Record, rec::RecruitmentRepoError> insert(const Kind& k, Uuid7 community, const std::string& user) {
  if (k.invites) return reduce(run(rec::insert_join_invite(testing::pool(), community, user)));
  return reduce(run(rec::insert_join_request(testing::pool(), community, user)));
}
// Invites change state for their user, requests for their community.
std::expected<Record, rec::RecruitmentRepoError> set_state(const Kind& k, Uuid7 id, Uuid7 community,
                                                           const std::string& user, State state) {
  // Only one of the two keys reaches the query: the user for an invite, the community for a
  // request. A test for a foreign caller must therefore give a wrong value for both to cover both
  // kinds.
  if (k.invites) return reduce(run(rec::update_join_invite_state_for_user(testing::pool(), id, user, state)));
  return reduce(run(rec::update_join_request_state(testing::pool(), id, community, state)));
}
// The active records of the community and of the user.
std::pair<std::vector<Uuid7>, std::vector<Uuid7>> active(const Kind& k, Uuid7 community, const std::string& user) {
  std::vector<Uuid7> by_community, by_user;
  // ASSERT_TRUE returns from the function it stands in, which must be void; inside this lambda it
  // leaves only the lambda. A failed listing marks the test as failed and leaves its vector empty,
  // and the other listing still runs.
  auto collect = [](auto listed, std::vector<Uuid7>& out) {
    ASSERT_TRUE(listed) << listed.error().text();
    for (const auto& r : *listed) out.push_back(r.id);
  };
  if (k.invites) {
    collect(run(rec::list_active_join_invites_for_community(testing::pool(), community)), by_community);
    collect(run(rec::list_active_join_invites_for_user(testing::pool(), user)), by_user);
  } else {
    collect(run(rec::list_active_join_requests_for_community(testing::pool(), community)), by_community);
    collect(run(rec::list_active_join_requests_for_user(testing::pool(), user)), by_user);
  }
  return {by_community, by_user};
}
// Reads the record by community and by user, and expects both ways to agree on whether it exists;
// the returned content comes from the community's read. Because value() throws when a read itself
// fails, a row whose state can't be read has to be fetched without this helper.
std::optional<Record> get(const Kind& k, Uuid7 id, Uuid7 community, const std::string& user) {
  if (k.invites) {
    auto a = run(rec::get_join_invite(testing::pool(), id, community)).value();
    auto b = run(rec::get_join_invite_for_user(testing::pool(), id, user)).value();
    EXPECT_EQ(a.has_value(), b.has_value());
    if (!a) return std::nullopt;
    return reduce(*a);
  }
  auto a = run(rec::get_join_request(testing::pool(), id, community)).value();
  auto b = run(rec::get_join_request_for_user(testing::pool(), id, user)).value();
  EXPECT_EQ(a.has_value(), b.has_value());
  if (!a) return std::nullopt;
  return reduce(*a);
}
// The sides are swapped compared with set_state(): an invite is deleted through its community, a
// request through its user.
std::expected<void, rec::RecruitmentRepoError> remove(const Kind& k, Uuid7 id, Uuid7 community, const std::string& user) {
  if (k.invites) return run(rec::delete_join_invite(testing::pool(), id, community));
  return run(rec::delete_join_request_for_user(testing::pool(), id, user));
}

TEST_F(Recruitment, OnePendingRecordPerPairAndOneStateChange) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.table);
    const auto c = community(std::string("rec pending ") + k.table);
    auto first = insert(k, c, ref("ann"));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->state, State::Pending);
    EXPECT_EQ(first->user, ref("ann"));
    EXPECT_EQ(first->community_home, "home.example");
    // 604800 seconds is 7 * 24 * 3600, a lifetime of seven days. The subtraction is done in the
    // database on the stored values, so the test needs no clock of its own.
    EXPECT_EQ(testing::sql_count(fmt::format("SELECT COUNT(*) AS n FROM {} WHERE id = {} AND date_expires - date_created = "
                                "interval '604800 seconds'",
                                k.table, lit(first->id))),
              1);

    auto second = insert(k, c, ref("ann"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, K::DuplicatePending);
    EXPECT_EQ(second.error().text(), "duplicate pending record");
    // There is no kind of its own for a missing user: the failure comes back as a plain Postgres
    // error.
    auto unknown_user = insert(k, c, ref("nobody"));
    ASSERT_FALSE(unknown_user);
    EXPECT_EQ(unknown_user.error().kind, K::Postgres);

    // PENDING is no target, another user's or community's id changes nothing, and a record
    // changes state once.
    auto to_pending = set_state(k, first->id, c, ref("ann"), State::Pending);
    ASSERT_FALSE(to_pending);
    EXPECT_EQ(to_pending.error().kind, K::InvalidStateTransition);
    // The id is real, but community and user are both wrong, so the attempt is foreign whichever
    // of the two set_state() passes on.
    auto foreign = set_state(k, first->id, community(std::string("rec other ") + k.table), ref("bob"), State::Accepted);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind, K::InvalidStateTransition);
    // Read back with the rightful pair, to show that the two refused changes left the row as it
    // was and not merely that they returned errors.
    EXPECT_EQ(get(k, first->id, c, ref("ann"))->state, State::Pending);
    auto accepted = set_state(k, first->id, c, ref("ann"), State::Accepted);
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(accepted->state, State::Accepted);
    // Accepting a record does not extend its life.
    EXPECT_EQ(accepted->expires, first->expires);
    // The first id is already accepted and the second was never stored. Both give the same error,
    // so a caller can't tell a finished record from a missing one.
    for (const auto& id : {first->id, Uuid7::generate()}) {
      auto again = set_state(k, id, c, ref("ann"), State::Rejected);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, K::InvalidStateTransition) << "not NotFound";
    }

    // Finished records do not block a new pending one.
    auto renewed = insert(k, c, ref("ann"));
    ASSERT_TRUE(renewed);

    // Deletion in any state; a second one finds nothing.
    ASSERT_TRUE(remove(k, first->id, c, ref("ann")));
    auto twice = remove(k, first->id, c, ref("ann"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, K::NotFound);
    EXPECT_FALSE(get(k, first->id, c, ref("ann")));
  }
}

TEST_F(Recruitment, ActiveListsAndStoredStates) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.table);
    const auto c = community(std::string("rec lists ") + k.table);
    // The order of the inserts matters: this one comes first and ann's comes last, with the two
    // records that must drop out of the list in between.
    auto older = insert(k, c, ref("bob"));
    ASSERT_TRUE(older);
    // Records listed only while pending and unexpired, oldest first.
    auto accepted = insert(k, c, ref("cid"));
    auto expired = insert(k, c, ref("owner"));
    ASSERT_TRUE(accepted && expired);
    ASSERT_TRUE(set_state(k, accepted->id, c, ref("cid"), State::Accepted));
    // The state stays pending, so only the expiry test can keep this record off the lists.
    sql(fmt::format("UPDATE {} SET date_expires = now() - interval '1 second' WHERE id = {}", k.table, lit(expired->id)));
    auto newer = insert(k, c, ref("ann"));
    ASSERT_TRUE(newer);
    const auto [of_community, of_bob] = active(k, c, ref("bob"));
    // Comparing vectors checks the order as well. Of the four records cid's is accepted and
    // owner's is expired, which leaves bob's and then ann's.
    EXPECT_EQ(of_community, (std::vector<Uuid7>{older->id, newer->id}));
    // The user's list is not limited to one community, so this holds only while bob has no other
    // active record of this kind. The purge test leaves him a live request, and it is declared
    // after this one.
    EXPECT_EQ(of_bob, (std::vector<Uuid7>{older->id}));
    EXPECT_TRUE(active(k, c, ref("cid")).second.empty()) << "accepted";
    EXPECT_TRUE(active(k, c, ref("owner")).second.empty()) << "expired";
    EXPECT_TRUE(get(k, expired->id, c, ref("owner"))) << "an expired record is readable until purged";

    // A state text of another case is no state; every read of the row fails.
    sql(fmt::format("UPDATE {} SET state = 'pending' WHERE id = {}", k.table, lit(older->id)));
    // The two reads return different types, so just the error is kept for the shared checks. They
    // are called directly because get() would throw here.
    std::optional<rec::RecruitmentRepoError> failure;
    if (k.invites) {
      auto one = run(rec::get_join_invite(testing::pool(), older->id, c));
      if (!one) failure = one.error();
    } else {
      auto one = run(rec::get_join_request_for_user(testing::pool(), older->id, ref("bob")));
      if (!one) failure = one.error();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, K::InvalidStoredState);
    EXPECT_EQ(failure->text(), "invalid stored state");
    // The active filter compares the exact text, so the lists leave the row out.
    EXPECT_EQ(active(k, c, ref("bob")).first, (std::vector<Uuid7>{newer->id}));
    // Rows outlive the test, so the one with the unreadable state is taken out again.
    sql(fmt::format("DELETE FROM {} WHERE id = {}", k.table, lit(older->id)));
  }
}

TEST_F(Recruitment, PurgeRemovesExpiredRecordsInAnyStateAndSkipsUnreadableOnes) {
  const auto c = community("rec purge");
  // Leave nothing expired from other tests behind.
  sql("DELETE FROM community_join_invites WHERE date_expires <= now()");
  // The purge takes no community and covers both tables, while the sizes checked below are exact.
  // The list test, for one, leaves owner's expired record in each table.
  sql("DELETE FROM community_join_requests WHERE date_expires <= now()");
  // Finding nothing to purge is a success with two empty lists, not an error.
  auto nothing = run(rec::purge_expired_recruitment_records(testing::pool()));
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_TRUE(nothing->requests.empty());
  EXPECT_TRUE(nothing->invites.empty());

  auto accepted_request = run(rec::insert_join_request(testing::pool(), c, ref("ann")));
  auto live_request = run(rec::insert_join_request(testing::pool(), c, ref("bob")));
  auto backdated_invite = run(rec::insert_join_invite(testing::pool(), c, ref("ann")));
  auto unreadable_invite = run(rec::insert_join_invite(testing::pool(), c, ref("bob")));
  ASSERT_TRUE(accepted_request && live_request && backdated_invite && unreadable_invite);
  ASSERT_TRUE(run(rec::update_join_request_state(testing::pool(), accepted_request->id, c, State::Accepted)));
  // Three of the four records are aged; bob's request is left alone as the one that must survive.
  for (const auto& [table, id] : {std::pair{"community_join_requests", accepted_request->id},
                                  std::pair{"community_join_invites", backdated_invite->id},
                                  std::pair{"community_join_invites", unreadable_invite->id}}) {
    // With a lifetime of seven days, going back eight puts the expiry one day in the past. Moving
    // both dates keeps the span between them unchanged.
    sql(fmt::format("UPDATE {} SET date_created = date_created - interval '8 days', date_expires = date_expires - "
                    "interval '8 days' WHERE id = {}",
                    table, lit(id)));
  }
  // This invite is expired like ann's, so the state text is the only thing that can keep it from
  // being purged.
  sql("UPDATE community_join_invites SET state = 'WITHDRAWN' WHERE id = " + lit(unreadable_invite->id));

  auto purged = run(rec::purge_expired_recruitment_records(testing::pool()));
  ASSERT_TRUE(purged) << purged.error().text();
  ASSERT_EQ(purged->requests.size(), 1u);
  EXPECT_EQ(purged->requests[0].id, accepted_request->id);
  // An accepted request is purged and, below, a still pending invite: expiry decides, not state.
  EXPECT_EQ(purged->requests[0].state, State::Accepted);
  ASSERT_EQ(purged->invites.size(), 1u);
  EXPECT_EQ(purged->invites[0].id, backdated_invite->id);
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM community_join_requests WHERE community_id = " + lit(c)), 1)
      << "the unexpired request stays";
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM community_join_invites WHERE community_id = " + lit(c)), 1)
      << "the unreadable invite is skipped";
  // The count above shows that one invite is left in the community; this one shows which.
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM community_join_invites WHERE id = " + lit(unreadable_invite->id)), 1);
}

}  // namespace
}  // namespace vostrel_db
