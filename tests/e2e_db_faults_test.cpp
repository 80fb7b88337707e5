// `vostrel-server api` with its database frozen: requests answer 503 with Retry-After within
// the database deadlines instead of hanging, and are served again once it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/api_harness.hpp"
#include "common/base64.hpp"
#include "tests/support/broker_queue.hpp"
#include "tests/support/stall_proxy.hpp"

using namespace vostrel_e2e;

namespace {

TEST(DatabaseFaults, FrozenDatabaseAnswers503ThenRecovers) {
  vostrel_testing::StallProxy proxy(
      env_or("VOSTREL_TEST_DATABASE_URL", "postgres://vostrel@127.0.0.1:55432/postgres"));
  ApiProcess api("frozen", rabbitmq_url(), [&](const std::string& url) { return proxy.route(url); });
  ASSERT_TRUE(api.wait_for("server started")) << api.log();
  const std::vector<std::string> auth{"Authorization: Bearer " + api.bearer_token("admin")};
  ASSERT_EQ(request("GET", api.url("/api/v1/users/me"), auth).status, 200);

  proxy.stall(true);
  // Several at once, so that some wait for a connection and some hold one when it froze.
  std::vector<HttpResponse> frozen(4);
  {
    std::vector<std::thread> clients;
    for (auto& r : frozen) clients.emplace_back([&] { r = request("GET", api.url("/api/v1/users/me"), auth); });
    for (auto& t : clients) t.join();
  }
  auto login = request("POST", api.url("/auth/login"), {}, R"({"username":"admin","password":"whatever it is"})");
  frozen.push_back(login);
  for (const auto& r : frozen) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(code_of(r), "vostrel.request.error");
    EXPECT_EQ(r.retry_after, 1);
  }

  proxy.stall(false);
  long status = 0;
  for (int i = 0; i < 60 && status != 200; ++i) {
    status = request("GET", api.url("/api/v1/users/me"), auth).status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(status, 200) << api.log();
}

}  // namespace

namespace {

std::string admin_json() { return R"({"username":"admin","homeServer":")" + std::string(kDomain) + R"("})"; }

// The rows a statement counts on the process's database.
long count_of(const ApiProcess& api, const std::string& statement) {
  auto rows = api.sql(statement);
  return rows.empty() || rows[0].empty() ? -1 : std::stol(rows[0][0]);
}

// The event types published for a community, until none comes for a few seconds.
std::vector<std::string> events_of(BrokerQueue& queue, const std::string& community_id) {
  std::vector<std::string> types;
  while (auto m = queue.next([&](const BrokerMessage& message) { return message.header("community_id") == community_id; },
                             std::chrono::seconds(3)))
    types.push_back(m->event_type);
  return types;
}

// A write meets a fault right after the database took it: the database freezes (so nothing
// may read it between the commit and the answer), or the answer to its COMMIT is lost with its
// session (the outcome is learnt on another connection). The write is stored, so the answer says
// so and its events go out once. A COMMIT the database never read stored nothing and invites a
// retry, which stores the write once.
TEST(DatabaseFaults, AWriteThatCommittedIsAnsweredAsDone) {
  using Side = vostrel_testing::StallProxy::Side;
  vostrel_testing::StallProxy proxy(
      env_or("VOSTREL_TEST_DATABASE_URL", "postgres://vostrel@127.0.0.1:55432/postgres"));
  ApiProcess api("committed", rabbitmq_url(), [&](const std::string& url) { return proxy.route(url); });
  ASSERT_TRUE(api.wait_for("server started")) << api.log();
  const std::vector<std::string> auth{"Authorization: Bearer " + api.bearer_token("admin")};
  BrokerQueue queue("vostrel.events.community");
  const std::string name = "Committed " + run_tag();
  const std::string user_ref = "user@" + std::string(kDomain);

  enum class Fault { FreezeAfterRequest, FreezeAfterAnswer, LoseAnswer, LoseRequest };
  // `after`: a value the write binds, so that the fault meets its session, not a background job's.
  auto faulted = [&](Fault fault, const std::string& marker, const std::string& method, const std::string& path,
                     const std::string& body, std::vector<std::string> headers = {}, const std::string& after = {}) {
    headers.push_back(auth[0]);
    switch (fault) {
      case Fault::FreezeAfterRequest: proxy.stall_after(marker, Side::Client, after); break;
      case Fault::FreezeAfterAnswer: proxy.stall_after(marker, Side::Server, after); break;
      case Fault::LoseAnswer: proxy.cut_at(marker, Side::Server, after); break;
      case Fault::LoseRequest: proxy.cut_at(marker, Side::Client, after); break;
    }
    auto r = request(method, api.url(path), headers, body);
    proxy.stall(false);
    return r;
  };
  auto community_events = [&](const std::string& id, const std::string& type) {
    auto types = events_of(queue, id);
    return std::pair(std::count(types.begin(), types.end(), type), fmt::format("{}", fmt::join(types, ",")));
  };

  auto created = faulted(Fault::LoseAnswer, "COMMIT", "POST", "/api/v1/communities",
                         R"({"name":")" + name + R"(","isPrivate":false,"allowsJoinRequests":false,"owner":)" +
                             admin_json() + "}",
                         {}, name);
  ASSERT_EQ(created.status, 201) << created.body << api.log();
  const std::string id(boost::json::parse(created.body).at("id").as_string());
  EXPECT_EQ(boost::json::parse(created.body).at("name").as_string(), name);
  EXPECT_EQ(count_of(api, "SELECT count(*) FROM communities WHERE name = '" + name + "'"), 1);
  auto [created_events, created_seen] = community_events(id, "CommunityCreated");
  EXPECT_EQ(created_events, 1) << created_seen;

  const std::string member = "/api/v1/communities/" + id + "/members/moderator@" + std::string(kDomain);
  auto joined = faulted(Fault::LoseAnswer, "COMMIT", "PUT", member, "", {}, "moderator@" + std::string(kDomain));
  EXPECT_EQ(joined.status, 200) << joined.body << api.log();
  auto [joined_events, joined_seen] = community_events(id, "CommunityMemberAdded");
  EXPECT_EQ(joined_events, 1) << joined_seen;

  // Channels: answered after the commit whatever became of its answer; a COMMIT that never reached
  // the database invites a retry, and the retry stores the channel once.
  const std::string channels = "/api/v1/communities/" + id + "/channels";
  auto add_channel = [&](Fault fault, const std::string& channel_name) {
    return faulted(fault, "COMMIT", "POST", channels,
                   R"({"name":")" + channel_name + R"(","public":true,"capabilities":[]})", {}, channel_name);
  };
  auto channel = add_channel(Fault::FreezeAfterAnswer, "frozen");
  ASSERT_EQ(channel.status, 201) << channel.body << api.log();
  const std::string channel_id(boost::json::parse(channel.body).at("id").as_string());
  auto unanswered = add_channel(Fault::LoseAnswer, "unanswered");
  EXPECT_EQ(unanswered.status, 201) << unanswered.body << api.log();
  auto lost = add_channel(Fault::LoseRequest, "lost");
  EXPECT_EQ(lost.status, 503) << lost.body;
  EXPECT_EQ(lost.retry_after, 1);
  EXPECT_EQ(count_of(api, "SELECT count(*) FROM channels WHERE name = 'lost'"), 0);
  auto retried = request("POST", api.url(channels), auth, R"({"name":"lost","public":true,"capabilities":[]})");
  EXPECT_EQ(retried.status, 201) << retried.body;
  for (const char* stored : {"frozen", "unanswered", "lost"})
    EXPECT_EQ(count_of(api, "SELECT count(*) FROM channels WHERE name = '" + std::string(stored) + "'"), 1) << stored;
  auto [added_events, added_seen] = community_events(id, "CommunityChannelAdded");
  EXPECT_EQ(added_events, 3) << added_seen;

  auto renamed = faulted(Fault::LoseAnswer, "COMMIT", "PUT", channels + "/" + channel_id,
                         R"({"name":"renamed","public":true,"capabilities":[]})", {}, "renamed");
  EXPECT_EQ(renamed.status, 200) << renamed.body << api.log();
  EXPECT_EQ(count_of(api, "SELECT count(*) FROM channels WHERE name = 'renamed'"), 1);
  auto [renamed_events, renamed_seen] = community_events(id, "CommunityChannelUpdated");
  EXPECT_EQ(renamed_events, 1) << renamed_seen;

  const std::string messages = channels + "/" + channel_id + "/chat/messages";
  auto post = [&](Fault fault, const std::string& text) {
    return faulted(fault, "COMMIT", "POST", messages,
                   "--b\r\nContent-Disposition: form-data; name=\"payload\"\r\n\r\n{\"message\":{\"text\":\"" + text +
                       "\"}}\r\n--b--\r\n",
                   {"Content-Type: multipart/form-data; boundary=b"}, text);
  };
  struct Posted {
    Fault fault;
    const char* text;
    long status, retry_after, stored;
  };
  for (const auto& p : {Posted{Fault::FreezeAfterRequest, "after the commit", 201, 0, 1},
                        Posted{Fault::LoseAnswer, "answer lost", 201, 0, 1},
                        Posted{Fault::LoseRequest, "never committed", 503, 1, 0}}) {
    auto posted = post(p.fault, p.text);
    EXPECT_EQ(posted.status, p.status) << p.text << ": " << posted.body << api.log();
    EXPECT_EQ(posted.retry_after, p.retry_after) << p.text;
    EXPECT_EQ(count_of(api, "SELECT count(*) FROM chat_messages WHERE message_text = '" + std::string(p.text) + "'"),
              p.stored)
        << p.text;
  }

  // A new icon is stored before the row names it: while the row is not written, readers see the
  // icon it names, and the retry answers with the new one.
  const std::string community_path = "/api/v1/communities/" + id;
  auto with_icon = [&](const std::string& jpeg) {
    return R"({"name":")" + name + R"(","isPrivate":false,"allowsJoinRequests":false,"owner":)" + admin_json() +
           R"(,"icon":")" + vostrel_common::base64::encode(jpeg) + R"("})";
  };
  auto icon_of = [](const HttpResponse& r) { return std::string(boost::json::parse(r.body).at("icon").as_string()); };
  const std::string old_icon = grey_jpeg(1), new_icon = grey_jpeg(2);
  auto first = request("PUT", api.url(community_path), auth, with_icon(old_icon));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string old_url = icon_of(first);
  auto unwritten = faulted(Fault::LoseRequest, "COMMIT", "PUT", community_path, with_icon(new_icon), {}, name);
  EXPECT_EQ(unwritten.status, 503) << unwritten.body;
  EXPECT_EQ(unwritten.retry_after, 1);
  EXPECT_EQ(icon_of(request("GET", api.url(community_path), auth)), old_url);
  auto retried_icon = request("PUT", api.url(community_path), auth, with_icon(new_icon));
  ASSERT_EQ(retried_icon.status, 200) << retried_icon.body;
  EXPECT_EQ(icon_of(retried_icon), "data:image/jpeg;base64," + vostrel_common::base64::encode(new_icon));
  EXPECT_NE(icon_of(retried_icon), old_url);
  EXPECT_EQ(icon_of(request("GET", api.url(community_path), auth)), icon_of(retried_icon));
  auto [iconed_events, iconed_seen] = community_events(id, "CommunityUpdated");
  EXPECT_EQ(iconed_events, 2) << iconed_seen;

  // The owner changes hands and the new owner joins in the same transaction.
  auto handed = faulted(Fault::FreezeAfterRequest, "COMMIT", "PUT", "/api/v1/communities/" + id,
                        R"({"name":")" + name + R"(","isPrivate":false,"allowsJoinRequests":false,"owner":{"username":"user","homeServer":")" +
                            std::string(kDomain) + R"("}})",
                        {}, name);
  ASSERT_EQ(handed.status, 200) << handed.body << api.log();
  EXPECT_EQ(count_of(api, "SELECT count(*) FROM community_members WHERE user_ref = '" + user_ref +
                              "' AND community_id = (SELECT id FROM communities WHERE name = '" + name + "')"),
            1);
  auto [updated_events, updated_seen] = community_events(id, "CommunityUpdated");
  EXPECT_EQ(updated_events, 1) << updated_seen;

  // The roles answered are the ones the transaction left, not read after it.
  auto roles = faulted(Fault::FreezeAfterRequest, "COMMIT", "PUT", "/api/v1/communities/" + id + "/members/" + user_ref + "/roles",
                       R"({"roleIds":[]})", {}, user_ref);
  ASSERT_EQ(roles.status, 200) << roles.body << api.log();
  const auto held = boost::json::parse(roles.body).at("roles").as_array();
  ASSERT_EQ(held.size(), 1u) << roles.body;
  EXPECT_EQ(held[0].at("name").as_string(), "Default Role");
  auto [roles_events, roles_seen] = community_events(id, "CommunityMemberRolesUpdated");
  EXPECT_EQ(roles_events, 1) << roles_seen;
}

// The object store stops answering: a post with a file and a download answer 503 with
// Retry-After within the store's deadlines, as a frozen database does, and a post that could not
// store its file leaves no message, in a channel or a room; an avatar that could not be stored
// changes no profile.
TEST(StoreFaults, AStalledStoreAnswers503AndLeavesNothingHalfDone) {
  vostrel_testing::StallProxy proxy(env_or("VOSTREL_TEST_S3_ENDPOINT", "http://127.0.0.1:55869"));
  ApiProcess api("store", rabbitmq_url(), {}, kDomain, [&](const std::string& url) { return proxy.route(url); });
  ASSERT_TRUE(api.wait_for("server started")) << api.log();
  const std::string bearer = "Authorization: Bearer " + api.bearer_token("admin");
  std::string community;
  const auto listed = boost::json::parse(request("GET", api.url("/api/v1/communities"), {bearer}).body);
  for (const auto& c : listed.at("communities").as_array())
    if (c.at("name").as_string() == "Main") community = std::string(c.at("id").as_string());
  ASSERT_FALSE(community.empty());
  const auto channels = boost::json::parse(
      request("GET", api.url("/api/v1/communities/" + community + "/channels"), {bearer}).body);
  const std::string channel(channels.at("channels").as_array().at(0).at("id").as_string());
  const std::string path = "/api/v1/communities/" + community + "/channels/" + channel + "/chat/messages";
  auto post_to = [&](const std::string& to, const std::string& text) {
    return request("POST", api.url(to), {bearer, "Content-Type: multipart/form-data; boundary=b"},
                   "--b\r\nContent-Disposition: form-data; name=\"payload\"\r\n\r\n{\"message\":{\"text\":\"" + text +
                       "\"}}\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                       "Content-Type: text/plain\r\n\r\nattached bytes\r\n--b--\r\n");
  };
  auto post = [&](const std::string& text) { return post_to(path, text); };

  auto stored = post("stored " + run_tag());
  ASSERT_EQ(stored.status, 201) << stored.body << api.log();
  const std::string message(boost::json::parse(stored.body).at("messageId").as_string());
  ASSERT_EQ(request("GET", api.url(path + "/" + message + "/attachment"), {bearer}).body, "attached bytes");
  auto room = request("POST", api.url("/api/v1/directmessages"), {bearer}, R"({"name":"stalled","memberlist":[]})");
  ASSERT_EQ(room.status, 201) << room.body;
  const std::string room_path =
      "/api/v1/directmessages/" + std::string(boost::json::parse(room.body).at("id").as_string()) + "/messages";

  proxy.stall(true);
  const std::string lost = "lost " + run_tag();
  std::vector<HttpResponse> refused{post(lost), post_to(room_path, lost),
                                    request("GET", api.url(path + "/" + message + "/attachment"), {bearer}),
                                    request("PUT", api.url("/api/v1/users/me/profile"), {bearer},
                                            R"({"description":"never","avatar":")" +
                                                vostrel_common::base64::encode(grey_jpeg(8)) + "\"}")};
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(code_of(r), "vostrel.request.error");
    EXPECT_EQ(r.retry_after, 1);
  }
  EXPECT_EQ(count_of(api, "SELECT count(*) FROM chat_messages WHERE message_text = '" + lost + "'"), 0);
  EXPECT_EQ(count_of(api, "SELECT count(*) FROM direct_messages WHERE message_text = '" + lost + "'"), 0);
  EXPECT_EQ(count_of(api, "SELECT count(*) FROM user_profiles WHERE description = 'never'"), 0);

  proxy.stall(false);
  EXPECT_EQ(post("again " + run_tag()).status, 201) << api.log();

  // The store freezes right after it took the avatar: the answer shows the avatar it was given,
  // read from nothing the store would have to give back.
  const std::string avatar = grey_jpeg(4);
  proxy.stall_after("ETag", vostrel_testing::StallProxy::Side::Server);
  auto profile = request("PUT", api.url("/api/v1/users/me/profile"), {bearer},
                         R"({"description":"kept","avatar":")" + vostrel_common::base64::encode(avatar) + "\"}");
  const auto frozen = request("GET", api.url(path + "/" + message + "/attachment"), {bearer});
  proxy.stall(false);
  EXPECT_EQ(frozen.status, 503) << "the store did not freeze after the avatar";
  ASSERT_EQ(profile.status, 200) << profile.body << api.log();
  EXPECT_EQ(boost::json::parse(profile.body).at("avatar").as_string(),
            "data:image/jpeg;base64," + vostrel_common::base64::encode(avatar));
  EXPECT_EQ(count_of(api, "SELECT count(*) FROM user_profiles WHERE description = 'kept' AND avatar_url <> ''"), 1);
}

}  // namespace
