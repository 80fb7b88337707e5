// The caller's direct-message rooms, read cursors and unread summaries over HTTPS against a
// running `vostrel-server api`. Rows are seeded with SQL; each test uses users of its own.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "common/uuid.hpp"
#include "models/uuid7.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/seed.hpp"

using namespace vostrel_e2e;
using namespace vostrel_e2e::seed;
using vostrel_models::uuid7::Uuid7;

namespace {

HttpResponse call(const std::string& method, const std::string& path, const std::string& user,
                  const std::optional<std::string>& body = std::nullopt,
                  std::vector<std::string> headers = {}) {
  headers.push_back("Authorization: Bearer " + shared_api().bearer_token(user));
  return request(method, shared_api().url(path), headers, body);
}

std::string channel_batch(const std::vector<std::tuple<Uuid7, Uuid7, Uuid7>>& updates) {
  boost::json::array list;
  for (const auto& [c, ch, m] : updates) {
    list.push_back({{"communityId", b62(c)}, {"channelId", b62(ch)}, {"lastReadMessageId", b62(m)}});
  }
  return boost::json::serialize(boost::json::object{{"updates", list}});
}

std::string room_batch(const std::vector<std::pair<Uuid7, Uuid7>>& updates) {
  boost::json::array list;
  for (const auto& [r, m] : updates) list.push_back({{"roomId", b62(r)}, {"lastReadMessageId", b62(m)}});
  return boost::json::serialize(boost::json::object{{"updates", list}});
}

// "" when there is no cursor, else the stored message id (hex) and update time.
std::string channel_cursor(const std::string& user, const Uuid7& channel_id) {
  auto rows =
      shared_api().sql(fmt::format("SELECT last_read_message_id, date_updated FROM channel_chat_read_cursors "
                                   "WHERE user_ref = '{}' AND channel_id = {}",
                                   ref(user), hex(channel_id)));
  return rows.empty() ? "" : rows[0][0] + " " + rows[0][1];
}
std::string room_cursor(const std::string& user, const Uuid7& room_id) {
  auto rows = shared_api().sql(fmt::format(
      "SELECT last_read_message_id FROM direct_message_read_cursors WHERE user_ref = '{}' AND room_id = {}",
      ref(user), hex(room_id)));
  return rows.empty() ? "" : rows[0][0];
}
std::string hex_text(const Uuid7& id) {
  auto h = hex(id);
  return h.substr(1, 36);
}

// Published cursor events of one user, as the producer logs them.
std::size_t published(const std::string& event_type, const std::string& user) {
  // The user reference is the line's last field.
  const std::string needle = fmt::format("event_type={} user_ref={}\n", event_type, ref(user));
  const std::string log = shared_api().log();
  std::size_t n = 0;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}
// Waits until `expected` events were logged, then a little longer so that extra ones show.
std::size_t settle_published(const std::string& event_type, const std::string& user, std::size_t expected) {
  for (int i = 0; i < 400 && published(event_type, user) < expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return published(event_type, user);
}

boost::json::value json_of(const HttpResponse& r) { return boost::json::parse(r.body); }

TEST(ReadsApi, EveryOperationNeedsAToken) {
  const std::pair<const char*, const char*> ops[] = {
      {"GET", "/api/v1/users/me/directmessages"},        {"GET", "/api/v1/users/me/channels/unread"},
      {"PATCH", "/api/v1/users/me/channels/read"},       {"GET", "/api/v1/users/me/directmessages/unread"},
      {"PATCH", "/api/v1/users/me/directmessages/read"},
  };
  for (const auto& [method, path] : ops) {
    const auto r = request(method, shared_api().url(path), {}, std::string(R"({"updates":[]})"));
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(code_of(r), "vostrel.auth.unauthorized") << path;
  }
}

TEST(ReadsApi, RoomListingHoldsOwnedAndJoinedRoomsByName) {
  const auto bob = new_user("bob"), ann = new_user("ann"), cid = new_user("cid"), eve = new_user("eve");
  const auto joined = room("a-joined", ann, {cid, bob});
  const auto owned = room("b-owned", bob, {});
  const auto both = room("c-both", bob, {bob, ann});
  room("d-foreign", ann, {cid});

  const auto r = call("GET", "/api/v1/users/me/directmessages", bob);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  const auto user = [](const std::string& name) {
    return fmt::format(R"({{"homeServer":"{}","username":"{}"}})", kDomain, name);
  };
  EXPECT_EQ(r.body, fmt::format(R"({{"rooms":[)"
                                R"({{"id":"{}","memberlist":[{},{}],"name":"a-joined","owner":{}}},)"
                                R"({{"id":"{}","memberlist":[],"name":"b-owned","owner":{}}},)"
                                R"({{"id":"{}","memberlist":[{},{}],"name":"c-both","owner":{}}}]}})",
                                b62(joined), user(bob), user(cid), user(ann), b62(owned), user(bob),
                                b62(both), user(ann), user(bob), user(bob)));

  const auto none = call("GET", "/api/v1/users/me/directmessages", eve);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"rooms":[]})");
}

TEST(ReadsApi, ChannelReadRefusesBeforeWritingAnything) {
  const auto reader = new_user("rdr"), owner = new_user("own");
  const auto joined = community("joined", owner, {reader});
  const auto other = community("other", owner, {});
  const auto open = channel(joined, "open", true), closed = channel(joined, "closed", false);
  const auto elsewhere = channel(other, "elsewhere", true), sibling = channel(joined, "sibling", true);
  const auto m_open = chat(joined, open, owner), m_gone = chat(joined, open, owner, true);
  const auto m_closed = chat(joined, closed, owner), m_elsewhere = chat(other, elsewhere, owner);
  chat(joined, sibling, owner);

  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    long status;
    const char* code;
    const char* message;  // nullptr: not checked
  } cases[] = {
      {"not JSON",
       "updates",
       {"Content-Type: text/plain"},
       415,
       "vostrel.request.unsupported_media_type",
       nullptr},
      {"malformed JSON", "{\"updates\":", {}, 400, "vostrel.request.invalid_payload", nullptr},
      {"missing property",
       R"({"updates":[{"communityId":"1","channelId":"2"}]})",
       {},
       400,
       "vostrel.request.invalid_payload",
       nullptr},
      {"id not base62",
       R"({"updates":[{"communityId":"!","channelId":"2","lastReadMessageId":"3"}]})",
       {},
       400,
       "vostrel.request.invalid_payload",
       nullptr},
      {"unknown channel",
       channel_batch({{joined, Uuid7::generate(), m_open}}),
       {},
       404,
       "vostrel.resource.not_found",
       "The requested channel was not found."},
      {"channel paired with another community",
       channel_batch({{other, open, m_open}}),
       {},
       404,
       "vostrel.resource.not_found",
       "The requested channel was not found."},
      {"public channel of a community the caller is not in",
       channel_batch({{other, elsewhere, m_elsewhere}}),
       {},
       403,
       "vostrel.auth.forbidden",
       "You do not have permission for this operation."},
      {"non-public channel without a grant",
       channel_batch({{joined, closed, m_closed}}),
       {},
       403,
       "vostrel.auth.forbidden",
       "You do not have permission for this operation."},
      {"message of a sibling channel",
       channel_batch({{joined, sibling, m_open}}),
       {},
       400,
       "vostrel.request.bad_request",
       "The specified message was not found in this channel."},
      {"second entry names a deleted message",
       channel_batch({{joined, open, m_open}, {joined, open, m_gone}}),
       {},
       400,
       "vostrel.request.bad_request",
       "The specified message was not found in this channel."},
      {"more entries than one batch may hold",
       channel_batch(std::vector<std::tuple<Uuid7, Uuid7, Uuid7>>(1001, {joined, open, m_open})),
       {},
       400,
       "vostrel.request.bad_request",
       "A batch may hold at most 1000 read cursor updates; this one holds 1001."},
  };
  for (const auto& c : cases) {
    const auto r = call("PATCH", "/api/v1/users/me/channels/read", reader, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(code_of(r), c.code) << c.name;
    if (c.message) {
      EXPECT_EQ(message_of(r), c.message) << c.name;
    }
  }
  EXPECT_EQ(shared_api().sql(fmt::format(
                "SELECT count(*) FROM channel_chat_read_cursors WHERE user_ref = '{}'", ref(reader)))[0][0],
            "0");
  EXPECT_EQ(settle_published("ChannelReadCursorUpdated", reader, 0), 0u);
}

TEST(ReadsApi, ChannelCursorsOnlyAdvanceAndPublishWhatMoved) {
  const auto reader = new_user("adv"), owner = new_user("own");
  const auto home = community("home", owner, {reader});
  const auto away = community("away", owner, {});
  const auto open = channel(home, "open", true);
  const auto granted = channel(away, "granted", false);  // not a member, but a view grant
  grant_channel_view(reader, away, granted);
  const auto m1 = chat(home, open, owner), m2 = chat(home, open, reader), m3 = chat(home, open, owner);
  const auto g1 = chat(away, granted, owner);
  const std::string path = "/api/v1/users/me/channels/read";

  // Empty batch: nothing written.
  auto r = call("PATCH", path, reader, R"({"updates":[]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(channel_cursor(reader, open), "");

  struct Step {
    const char* name;
    std::vector<std::tuple<Uuid7, Uuid7, Uuid7>> updates;
    Uuid7 stored_after;  // the open channel's cursor
    bool row_changes;
    std::size_t events_after;
  } steps[] = {
      {"first update inserts", {{home, open, m2}}, m2, true, 1},
      {"same message again", {{home, open, m2}}, m2, false, 1},
      {"earlier message", {{home, open, m1}}, m2, false, 1},
      {"later then earlier in one batch", {{home, open, m3}, {home, open, m1}}, m3, true, 2},
  };
  for (const auto& s : steps) {
    const auto before = channel_cursor(reader, open);
    r = call("PATCH", path, reader, channel_batch(s.updates));
    ASSERT_EQ(r.status, 200) << s.name << ": " << r.body;
    const auto after = channel_cursor(reader, open);
    EXPECT_EQ(after.substr(0, 36), hex_text(s.stored_after)) << s.name;
    EXPECT_EQ(after != before, s.row_changes) << s.name << " (date_updated moves only with the cursor)";
    EXPECT_EQ(settle_published("ChannelReadCursorUpdated", reader, s.events_after), s.events_after) << s.name;
  }

  // Two forward moves in one request: both apply, one event each.
  const auto m4 = chat(home, open, owner), m5 = chat(home, open, owner);
  r = call("PATCH", path, reader, channel_batch({{home, open, m4}, {home, open, m5}, {away, granted, g1}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(channel_cursor(reader, open).substr(0, 36), hex_text(m5));
  EXPECT_EQ(channel_cursor(reader, granted).substr(0, 36), hex_text(g1));
  EXPECT_EQ(settle_published("ChannelReadCursorUpdated", reader, 5), 5u);
}

TEST(ReadsApi, RoomReadChecksTheRoomAndAdvances) {
  const auto owner = new_user("rown"), member = new_user("rmem"), stranger = new_user("rstr");
  const auto r1 = room("r1", owner, {member}), r2 = room("r2", owner, {member});
  const auto d1 = direct(r1, owner), d2 = direct(r1, member), gone = direct(r1, owner, true);
  const auto other = direct(r2, owner);
  const std::string path = "/api/v1/users/me/directmessages/read";

  struct Case {
    const char* name;
    std::string user;
    std::vector<std::pair<Uuid7, Uuid7>> updates;
    long status;
    const char* code;
    const char* message;
  } cases[] = {
      {"unknown room",
       member,
       {{Uuid7::generate(), d1}},
       404,
       "vostrel.resource.not_found",
       "The requested direct message room was not found."},
      {"caller outside the room",
       stranger,
       {{r1, d1}},
       403,
       "vostrel.auth.forbidden",
       "You do not have permission for this operation."},
      {"message of another room",
       member,
       {{r1, other}},
       400,
       "vostrel.request.bad_request",
       "The specified message was not found in this room."},
      {"deleted message after a good entry",
       member,
       {{r1, d1}, {r1, gone}},
       400,
       "vostrel.request.bad_request",
       "The specified message was not found in this room."},
  };
  for (const auto& c : cases) {
    const auto r = call("PATCH", path, c.user, room_batch(c.updates));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(code_of(r), c.code) << c.name;
    EXPECT_EQ(message_of(r), c.message) << c.name;
  }
  EXPECT_EQ(room_cursor(member, r1), "") << "a refused batch writes nothing";

  // A member who is not the owner moves the cursor; it never goes back.
  auto r = call("PATCH", path, member, room_batch({{r1, d2}}));
  ASSERT_EQ(r.status, 200) << r.body;
  r = call("PATCH", path, member, room_batch({{r1, d1}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(room_cursor(member, r1), hex_text(d2));
  r = call("PATCH", path, owner, room_batch({{r1, d1}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(room_cursor(owner, r1), hex_text(d1));
  EXPECT_EQ(settle_published("DirectMessageReadCursorUpdated", member, 1), 1u);
  EXPECT_EQ(settle_published("DirectMessageReadCursorUpdated", owner, 1), 1u);
}

TEST(ReadsApi, ChannelUnreadListsVisibleChannelsWithMessages) {
  const auto reader = new_user("unr"), owner = new_user("own"), loner = new_user("lon");
  // Communities by name, then channels by name.
  const auto a = community("a-first", owner, {reader});
  const auto b = community("b-second", owner, {reader});
  const auto outside = community("c-outside", owner, {});
  const auto a_news = channel(a, "news", true);           // messages, no cursor
  const auto a_deleted = channel(a, "deleted", true);     // only deleted messages: left out
  const auto a_empty = channel(a, "empty", true);         // no message: left out
  const auto a_hidden = channel(a, "hidden", false);      // not public, no grant: left out
  const auto a_granted = channel(a, "granted", false);    // not public, grant: listed
  const auto b_read = channel(b, "read", true);           // cursor at the newest active message
  const auto out_granted = channel(outside, "x", false);  // grant but not a member: left out
  grant_channel_view(reader, a, a_granted);
  grant_channel_view(reader, outside, out_granted);
  (void)a_empty;
  chat(a, a_news, owner);
  chat(a, a_news, reader);  // the reader's own message counts
  const auto news_latest = chat(a, a_news, owner);
  chat(a, a_deleted, owner, true);
  chat(a, a_hidden, owner);
  const auto granted_latest = chat(a, a_granted, owner);
  const auto read_latest = chat(b, b_read, owner);
  chat(b, b_read, owner, true);  // deleted after the cursor: not unread
  chat(outside, out_granted, owner);
  ASSERT_EQ(call("PATCH", "/api/v1/users/me/channels/read", reader, channel_batch({{b, b_read, read_latest}}))
                .status,
            200);

  const auto r = call("GET", "/api/v1/users/me/channels/unread", reader);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  const auto entry = [](const Uuid7& c, const Uuid7& ch, bool unread, int count, const Uuid7& latest) {
    return fmt::format(
        R"({{"channelId":"{}","communityId":"{}","hasUnread":{},"latestMessageId":"{}","unreadCount":{}}})",
        b62(ch), b62(c), unread, b62(latest), count);
  };
  EXPECT_EQ(r.body, R"({"channels":[)" + entry(a, a_granted, true, 1, granted_latest) + "," +
                        entry(a, a_news, true, 3, news_latest) + "," +
                        entry(b, b_read, false, 0, read_latest) + "]}");

  // A later message after the cursor counts once.
  const auto newer = chat(b, b_read, owner);
  const auto again = json_of(call("GET", "/api/v1/users/me/channels/unread", reader));
  const auto& last = again.at("channels").as_array().back().as_object();
  EXPECT_EQ(last.at("unreadCount").as_int64(), 1);
  EXPECT_EQ(last.at("latestMessageId").as_string(), b62(newer));

  const auto none = call("GET", "/api/v1/users/me/channels/unread", loner);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"channels":[]})");
}

// Two `api` processes on one database whose clocks are two seconds apart post into one channel in
// turn: every message posted after the reader's cursor is unread, whichever clock drew its id.
TEST(ReadsApi, MessagesFromProcessesWithClocksApartAllCountAsUnread) {
  auto& behind = shared_api();
  TempDir dir;
  std::ofstream(dir.path / "vostrel.toml") << behind.config();
  const std::string ahead_at = "127.0.0.1:" + std::to_string(free_port());
  ServerProcess ahead(dir.path, {"api", "-c", "vostrel.toml", "--bind", ahead_at},
                      {{"VOSTREL_TEST_CLOCK_OFFSET_MS", "2000"}});
  ASSERT_TRUE(ahead.wait_for("server started")) << ahead.log();

  const auto reader = new_user("skr"), owner = new_user("sko");
  const auto c = community("skewed", owner, {reader});
  const auto ch = channel(c, "skewed", true);
  const std::string path = fmt::format("/api/v1/communities/{}/channels/{}/chat/messages", b62(c), b62(ch));
  auto post = [&](const std::string& base, const std::string& text) {
    auto r = request("POST", base + path,
                     {"Authorization: Bearer " + behind.bearer_token(owner), "Content-Type: multipart/form-data; boundary=b"},
                     "--b\r\nContent-Disposition: form-data; name=\"payload\"\r\n\r\n{\"message\":{\"text\":\"" + text +
                         "\"}}\r\n--b--\r\n");
    EXPECT_EQ(r.status, 201) << text << ": " << r.body;
    return r.status == 201 ? std::string(json_of(r).at("messageId").as_string()) : std::string();
  };
  const std::string ahead_url = "https://" + ahead_at, behind_url = behind.url("");

  const auto read_up_to = post(ahead_url, "ahead, then read");
  const auto cursor = Uuid7::parse_base62(read_up_to);
  ASSERT_TRUE(cursor);
  // The id's millisecond shows the other clock: well ahead of this one.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(static_cast<std::int64_t>(cursor->high() >> 16), now_ms + 1000);
  ASSERT_EQ(call("PATCH", "/api/v1/users/me/channels/read", reader, channel_batch({{c, ch, *cursor}})).status, 200);
  std::string latest;
  for (const auto& base : {behind_url, ahead_url, behind_url}) latest = post(base, "after the cursor");

  const auto unread = json_of(call("GET", "/api/v1/users/me/channels/unread", reader));
  const auto& entry = unread.at("channels").as_array().at(0).as_object();
  EXPECT_EQ(entry.at("unreadCount").as_int64(), 3) << unread;
  EXPECT_EQ(entry.at("latestMessageId").as_string(), latest) << unread;
}

TEST(ReadsApi, RoomUnreadListsOwnedAndJoinedRoomsWithMessages) {
  const auto me = new_user("dmu"), peer = new_user("peer"), loner = new_user("dml");
  const auto mine = room("a-mine", me, {peer});      // owner; cursor in the middle
  const auto theirs = room("b-theirs", peer, {me});  // member; no cursor
  const auto quiet = room("c-quiet", me, {});        // only a deleted message: left out
  room("d-foreign", peer, {});                       // not the caller's
  const auto m1 = direct(mine, peer);
  direct(mine, me);
  const auto m3 = direct(mine, peer);
  const auto t1 = direct(theirs, peer);
  direct(quiet, me, true);
  ASSERT_EQ(call("PATCH", "/api/v1/users/me/directmessages/read", me, room_batch({{mine, m1}})).status, 200);

  const auto r = call("GET", "/api/v1/users/me/directmessages/unread", me);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            fmt::format(R"({{"rooms":[)"
                        R"({{"hasUnread":true,"latestMessageId":"{}","roomId":"{}","unreadCount":2}},)"
                        R"({{"hasUnread":true,"latestMessageId":"{}","roomId":"{}","unreadCount":1}}]}})",
                        b62(m3), b62(mine), b62(t1), b62(theirs)));

  ASSERT_EQ(call("PATCH", "/api/v1/users/me/directmessages/read", me, room_batch({{mine, m3}})).status, 200);
  const auto after = json_of(call("GET", "/api/v1/users/me/directmessages/unread", me));
  const auto& first = after.at("rooms").as_array().front().as_object();
  EXPECT_EQ(first.at("unreadCount").as_int64(), 0);
  EXPECT_FALSE(first.at("hasUnread").as_bool());

  const auto none = call("GET", "/api/v1/users/me/directmessages/unread", loner);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"rooms":[]})");
}

}  // namespace
