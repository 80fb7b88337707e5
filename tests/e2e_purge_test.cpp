// The expiry purge of `vostrel-server api`: an expired live user is deleted by the next pass
// and announced offline once on the presence exchange, also when the table maintenance that
// follows the deletions fails; expired join records are deleted.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "models/proto/messages.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/presence_queue.hpp"

using namespace vostrel_e2e;

namespace {

namespace proto = vostrel_models::proto;

const std::string kRun = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1'000'000'000);

constexpr auto kPassLimit = std::chrono::seconds(25);

// Inserts a live user whose row expired a second ago; its reference.
std::string expired_live_user(const ApiProcess& api, const std::string& name) {
  const std::string ref = name + "@" + kDomain;
  api.sql("INSERT INTO live_users (user_ref, username, home_server, expires_on) VALUES ('" + ref + "', '" + name +
          "', '" + kDomain + "', now() - interval '1 second')");
  return ref;
}

bool live_row_exists(const ApiProcess& api, const std::string& ref) {
  return !api.sql("SELECT 1 FROM live_users WHERE user_ref = '" + ref + "'").empty();
}

// The user status change of a message, checked to be an offline one for `name`.
void expect_offline_status(const BrokerMessage& m, const std::string& name) {
  EXPECT_EQ(m.event_type, "UserStatusChange");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(m.body.data());
  auto envelope = proto::SubscribeServerEnvelope::decode({bytes, m.body.size()});
  ASSERT_TRUE(envelope);
  const auto* change = std::get_if<proto::UserStatusChange>(&envelope->payload);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->status, 0);
  ASSERT_TRUE(change->user);
  EXPECT_EQ(change->user->username, name);
  EXPECT_EQ(change->user->home_server, kDomain);
}

TEST(ExpiryPurge, DeletesExpiredLiveUsersAndAnnouncesThemOfflineOnce) {
  PresenceQueue events;
  ApiProcess api("purge");
  ASSERT_TRUE(api.wait_for("server started")) << api.log();

  // Expired join records go whatever their state; an unexpired one stays.
  const std::string join_request = "INSERT INTO community_join_requests (id, community_id, user_ref, state, "
                                   "date_created, date_expires) SELECT gen_random_uuid(), c.id, c.owner_ref, ";
  api.sql(join_request + "'ACCEPTED', now() - interval '8 days', now() - interval '1 day' FROM communities c");
  api.sql(join_request + "'PENDING', now(), now() + interval '7 days' FROM communities c");
  api.sql("INSERT INTO community_join_invites (id, community_id, user_ref, state, date_created, date_expires) "
          "SELECT gen_random_uuid(), c.id, c.owner_ref, 'PENDING', now() - interval '8 days', "
          "now() - interval '1 second' FROM communities c");

  const std::string name = "purged" + kRun;
  const std::string ref = expired_live_user(api, name);
  // One pass every 10 s: the next one deletes the row and announces it. The limit leaves a loaded
  // machine room; it only stops a broken run.
  auto event = events.next_for(ref, kPassLimit);
  ASSERT_TRUE(event) << api.log();
  expect_offline_status(*event, name);
  EXPECT_FALSE(live_row_exists(api, ref));
  // The following pass finds nothing more to announce for it.
  EXPECT_FALSE(events.next_for(ref, std::chrono::seconds(11)));
  EXPECT_EQ(api.sql("SELECT state FROM community_join_requests UNION ALL SELECT 'invite' FROM community_join_invites"),
            std::vector<std::vector<std::string>>(api.sql("SELECT 1 FROM communities").size(), {"PENDING"}));

  EXPECT_EQ(api.log().find("purge failed"), std::string::npos) << api.log();

  // Table maintenance that fails after the deletions: ANALYZE evaluates this statistics
  // expression, which refuses, on any row left in live_users.
  api.sql("CREATE FUNCTION purge_test_refuse(text) RETURNS text IMMUTABLE LANGUAGE plpgsql AS "
          "$$BEGIN RAISE EXCEPTION 'maintenance refused'; END$$");
  api.sql("CREATE STATISTICS purge_test_refusal ON (purge_test_refuse(user_ref)) FROM live_users");
  api.sql("INSERT INTO live_users (user_ref, username, home_server, expires_on) VALUES ('stays" + kRun + "@" +
          kDomain + "', 'stays', '" + kDomain + "', now() + interval '1 hour')");
  const std::string second = "purgedagain" + kRun;
  const std::string second_ref = expired_live_user(api, second);
  auto announced = events.next_for(second_ref, kPassLimit);
  ASSERT_TRUE(announced) << api.log();
  expect_offline_status(*announced, second);
  EXPECT_FALSE(live_row_exists(api, second_ref));
  EXPECT_TRUE(api.wait_for("live voice purge failed")) << api.log();
  EXPECT_TRUE(api.wait_for("maintenance refused"));
}

}  // namespace
