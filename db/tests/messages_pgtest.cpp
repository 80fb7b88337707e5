// Channel chat and direct messages against PostgreSQL: inserts through the parent row, keyset
// history pages, edits and soft deletes, rooms with their members, and ids kept in commit order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/time_text.hpp"
#include "db/chat_message.hpp"
#include "db/community.hpp"
#include "db/direct_message.hpp"
#include "db/tests/pg_fixture.hpp"

namespace vostrel_db {
namespace {

using testing::lit;
using testing::run;
using testing::sql;
using vostrel_models::chat::ChatMessage;
using vostrel_models::chat::ChatMessageAttachment;
using vostrel_models::identity::UserRef;
using vostrel_models::uuid7::Uuid7;
namespace cmsg = chat_message;
namespace dm = direct_message;

// Hand-written SQL and the UserRef values share this home server, so both name the same accounts.
constexpr const char* kMsgHome = "msg.test";
const UserRef kAnn{"ann", kMsgHome};
const UserRef kBob{"bob", kMsgHome};

// The chat functions take community and channel together, and a channel counts only within its own
// community.
struct ChannelIds {
  Uuid7 community;
  Uuid7 channel;
};

class Messages : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The tests share these three users and keep apart by making
  // their own communities and rooms.
  static void SetUpTestSuite() {
    for (const char* n : {"ann", "bob", "cid"})
      sql(fmt::format("INSERT INTO users (username, home_server, date_created) VALUES ('{}', '{}', now())", n,
                      kMsgHome));
  }
  // Makes a community owned by ann through the repository, then adds one channel to it by SQL.
  // Each test passes names of its own.
  static ChannelIds channel(const std::string& name) {
    auto c = run(community::insert_community(testing::pool(), name, std::nullopt, false, false,
                                             kAnn.to_at_string(), kMsgHome));
    EXPECT_TRUE(c);
    const auto ch = Uuid7::generate();
    sql(fmt::format("INSERT INTO channels (id, community_id, name, capabilities) VALUES ({}, {}, 'general', '[]')",
                    lit(ch), lit(*c)));
    return {*c, ch};
  }
};

// A chat message written directly, at a time of the test's choosing.
void chat_at(const ChannelIds& c, const Uuid7& id, const std::string& time, bool deleted = false) {
  // Going round insert_chat_message lets a test choose both time and id, without the rule that a
  // new id must lie above the channel's newest. A deleted row gets just its deletion date, with no
  // user who deleted it.
  sql(fmt::format(
      "INSERT INTO chat_messages (id, community_id, channel_id, date_created, created_username, "
      "created_home_server, message_text, date_deleted) VALUES ({}, {}, {}, '{}', 'ann', '{}', 'm', {})",
      lit(id), lit(c.community), lit(c.channel), time, kMsgHome, deleted ? "now()" : "NULL"));
}

// Dereferences without a check, so the text must be valid RFC 3339. Fractions down to the
// microsecond matter to the paging test.
Timestamp at(const std::string& time) { return *vostrel_common::parse_rfc3339(time); }

// Keeps the order of the page, so comparing two vectors checks order and content at once.
std::vector<Uuid7> ids(const std::vector<ChatMessage>& page) {
  std::vector<Uuid7> out;
  for (const auto& m : page) out.push_back(m.id);
  return out;
}

TEST_F(Messages, ChatInsertGoesThroughTheChannelOfTheCommunity) {
  const auto a = channel("msg insert a");
  const auto b = channel("msg insert b");
  struct Refused {
    const char* name;
    Uuid7 community;
    Uuid7 channel;
  };
  // In the first case both ids exist and just the pairing is wrong; in the second the community is
  // real and the channel is not. Both must give the same error, so a caller cannot tell them
  // apart.
  for (const auto& r : {Refused{"channel of another community", b.community, a.channel},
                        Refused{"no such channel", a.community, Uuid7::generate()}}) {
    auto id = run(cmsg::insert_chat_message(testing::pool(), r.community, r.channel, kAnn, "x", std::nullopt, std::nullopt));
    ASSERT_FALSE(id) << r.name;
    EXPECT_EQ(id.error().kind, cmsg::ChatMessageRepoError::Kind::ChannelNotFound) << r.name;
    EXPECT_EQ(id.error().text(), "channel not found in community");
  }
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM chat_messages WHERE message_text = 'x'"), 0);

  // Empty text is a valid message, and with no id passed the store draws one.
  auto fresh = run(cmsg::insert_chat_message(testing::pool(), a.community, a.channel, kAnn, "", std::nullopt, std::nullopt));
  ASSERT_TRUE(fresh) << fresh.error().text();
  // The upper four bits of byte 6 hold the version of a UUID.
  EXPECT_EQ(fresh->id.bytes()[6] >> 4, 7) << "a version-7 id";
  EXPECT_EQ(fresh->created_by, kAnn) << "the stored row comes back";
  // Drawn after the first insert on purpose: an id that does not lie above the newest in the
  // channel is refused as Behind.
  const auto given = Uuid7::generate();
  auto kept = run(cmsg::insert_chat_message(testing::pool(), a.community, a.channel, kAnn, "with file",
                                            ChatMessageAttachment{"image/png", 12, std::nullopt}, given));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, given);

  auto read = run(cmsg::get_chat_message_by_id(testing::pool(), a.community, a.channel, given));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->community_id, a.community);
  EXPECT_EQ((*read)->created_by, kAnn);
  EXPECT_EQ((*read)->message.text, "with file");
  ASSERT_TRUE((*read)->attachment);
  EXPECT_EQ(*(*read)->attachment, (ChatMessageAttachment{"image/png", 12, std::nullopt}));
  // An absent file name is stored as a key holding JSON null. If the key were left out, the arrow
  // operator would give SQL NULL, the comparison would not be true and the count would be 0.
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM chat_messages WHERE id = " + lit(given) +
                  " AND attachment->'fileName' = 'null'::jsonb"),
            1);
  // A message without attachment has SQL NULL in the column, not a JSON null.
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM chat_messages WHERE id = " + lit(fresh->id) + " AND attachment IS NULL"), 1);
  auto empty = run(cmsg::get_chat_message_by_id(testing::pool(), a.community, a.channel, fresh->id));
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->message.text, "");
  EXPECT_FALSE((*empty)->attachment);

  // Stored columns the reader must cope with.
  sql("UPDATE chat_messages SET edited_username = 'bob', edited_home_server = '', date_edited = now() WHERE id = " +
      lit(fresh->id));
  // The update above left the editor's home server as an empty string, which the reader treats
  // like a missing half. The edit date stands on its own and is still returned.
  empty = run(cmsg::get_chat_message_by_id(testing::pool(), a.community, a.channel, fresh->id));
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->date_edited);
  EXPECT_FALSE((*empty)->edited_by) << "an editor needs both columns";
  // The object has a MIME type and nothing else. The reader must report this as a Json error and
  // not pass the message off as one without attachment.
  sql("UPDATE chat_messages SET attachment = '{\"mimeType\": \"image/png\"}' WHERE id = " + lit(given));
  auto broken = run(cmsg::get_chat_message_by_id(testing::pool(), a.community, a.channel, given));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, cmsg::ChatMessageRepoError::Kind::Json);
  // A message asked for under the wrong channel is a success with no value, not an error. The
  // row's attachment is still incomplete here, so the row must be filtered out before its
  // attachment is decoded.
  auto other_channel = run(cmsg::get_chat_message_by_id(testing::pool(), b.community, b.channel, given));
  ASSERT_TRUE(other_channel);
  EXPECT_FALSE(*other_channel);
}

TEST_F(Messages, ChatHistoryPagesByTimeAndIdWithoutLossOrRepeat) {
  const auto c = channel("msg pages");
  // Five active messages at distinct times, two of them sharing one time (ids decide), one deleted.
  const auto m1 = Uuid7::generate(), m2 = Uuid7::generate(), m3 = Uuid7::generate(), m4a = Uuid7::generate(),
             m4b = Uuid7::generate(), gone = Uuid7::generate();
  // m2 and m3 lie 500 microseconds apart within one millisecond, so an order by milliseconds could
  // not separate them.
  chat_at(c, m1, "2026-01-01T10:00:01.000100Z");
  chat_at(c, m2, "2026-01-01T10:00:02.000400Z");
  chat_at(c, m3, "2026-01-01T10:00:02.000900Z");
  // Of the equal pair the greater id goes in first. Listing by latest insertion would give m4a
  // before m4b, the reverse of what is expected below.
  chat_at(c, m4b, "2026-01-01T10:00:04Z");
  chat_at(c, m4a, "2026-01-01T10:00:04Z");
  chat_at(c, gone, "2026-01-01T10:00:05Z", true);

  // Time and id of the cursor can be left out separately, which the half-cursor checks below need.
  auto page = [&](std::optional<std::string> time, std::optional<Uuid7> id, std::int64_t limit) {
    std::optional<Timestamp> t;
    if (time) t = at(*time);
    auto r = run(cmsg::list_chat_messages_for_channel_desc(testing::pool(), c.community, c.channel, t, id, limit));
    EXPECT_TRUE(r) << r.error().text();
    return ids(*r);
  };
  // Newest first; of the equal pair the greater id first; the deleted one neither listed nor counted.
  const auto first = page(std::nullopt, std::nullopt, 3);
  // The deleted message is the newest of all. If it used up a place under the limit of 3, the page
  // would end at m4a.
  EXPECT_EQ(first, (std::vector<Uuid7>{m4b, m4a, m3}));
  // The cursor itself is excluded: m3 closed the previous page, and this one starts at m2 and ends
  // short because just two messages remain.
  EXPECT_EQ(page("2026-01-01T10:00:02.000900Z", m3, 3), (std::vector<Uuid7>{m2, m1}));
  // A boundary inside the equal pair loses neither.
  EXPECT_EQ(page(std::nullopt, std::nullopt, 1), (std::vector<Uuid7>{m4b}));
  // The times are equal, so the id decides: m4a lies below m4b and follows it. A cursor of time
  // alone would skip m4a or repeat m4b.
  EXPECT_EQ(page("2026-01-01T10:00:04Z", m4b, 1), (std::vector<Uuid7>{m4a}));
  // Half a cursor pages from the newest.
  EXPECT_EQ(page("2026-01-01T10:00:04Z", std::nullopt, 3), first);
  EXPECT_EQ(page(std::nullopt, m4b, 3), first);
  // A time cut to the millisecond is compared as given: m2, older than m3 but after the cut, drops.
  EXPECT_EQ(page("2026-01-01T10:00:02.000Z", m3, 3), (std::vector<Uuid7>{m1}));
}

TEST_F(Messages, ChatEditAndSoftDelete) {
  const auto c = channel("msg edit");
  auto posted =
      run(cmsg::insert_chat_message(testing::pool(), c.community, c.channel, kAnn, "first", std::nullopt, std::nullopt));
  ASSERT_TRUE(posted);
  const auto id = std::optional(posted->id);
  // Ann wrote the message and bob edits it. The store records whoever is passed as the editor and
  // does not compare that user with the author. The empty string is a valid new text.
  auto edited = run(cmsg::update_chat_message(testing::pool(), c.community, c.channel, *id, "", kBob));
  ASSERT_TRUE(edited && *edited);
  EXPECT_EQ((*edited)->edited_by, kBob) << "the changed row comes back";
  EXPECT_TRUE((*edited)->date_edited);
  auto deleted = run(cmsg::soft_delete_chat_message(testing::pool(), c.community, c.channel, *id, kBob));
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_TRUE((*deleted)->date_deleted);
  // Reading by id still returns a deleted message, with its deletion fields set, while the history
  // pages leave it out.
  auto read = run(cmsg::get_chat_message_by_id(testing::pool(), c.community, c.channel, *id));
  ASSERT_TRUE(read && *read);
  // A copy, because read is assigned again further down and the two states are then compared.
  const ChatMessage before = **read;
  EXPECT_EQ(before.message.text, "");
  EXPECT_EQ(before.edited_by, kBob);
  EXPECT_EQ(before.deleted_by, kBob);
  EXPECT_TRUE(before.date_deleted);
  EXPECT_EQ(before.created_by, kAnn);

  // A deleted message changes no more, whoever tries.
  const UserRef cid{"cid", kMsgHome};
  // A third user tries, so that an overwrite of the first deletion would show in deleted_by.
  auto again = run(cmsg::soft_delete_chat_message(testing::pool(), c.community, c.channel, *id, cid));
  auto edit_deleted = run(cmsg::update_chat_message(testing::pool(), c.community, c.channel, *id, "late", cid));
  auto missing = run(cmsg::update_chat_message(testing::pool(), c.community, c.channel, Uuid7::generate(), "x", cid));
  // A deleted and an unknown message are treated alike: the call succeeds and returns no row.
  for (const auto* r : {&again, &edit_deleted, &missing}) {
    ASSERT_TRUE(*r);
    EXPECT_FALSE(**r);
  }
  read = run(cmsg::get_chat_message_by_id(testing::pool(), c.community, c.channel, *id));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->deleted_by, before.deleted_by);
  // The equal date proves that the second deletion did not write the row again with a later time.
  EXPECT_EQ((*read)->date_deleted, before.date_deleted);
  EXPECT_EQ((*read)->message.text, "");
}

TEST_F(Messages, AnIdIsAlwaysAboveTheNewestInItsChannelOrRoom) {
  // Another process whose clock runs two seconds ahead wrote the newest message; a reader's
  // cursor stands on it. What this process posts next must still count as unread.
  const auto ahead = [] {
    const auto now = Uuid7::generate();
    // The top 48 bits of a version-7 id are milliseconds, and the 16 below them hold the version
    // and further bits, which are kept. A high half of 0x3E87ABC gives 0x3E8 = 1000 ms, becomes
    // 3000 = 0xBB8, and is put together again as 0xBB87ABC.
    const std::uint64_t millis = (now.high() >> 16) + 2000;
    return Uuid7::from_u64_pair((millis << 16) | (now.high() & 0xFFFF), now.low());
  };
  const auto c = channel("msg order");
  const auto future = ahead();
  sql(
      fmt::format("INSERT INTO chat_messages (id, community_id, channel_id, date_created, created_username, "
                  "created_home_server, message_text) VALUES ({}, {}, {}, now(), 'bob', '{}', 'ahead')",
                  lit(future), lit(c.community), lit(c.channel), kMsgHome));
  // No id is passed, so the store must draw one above the newest row even though its own clock
  // lies two seconds behind that row.
  auto next = run(cmsg::insert_chat_message(testing::pool(), c.community, c.channel, kAnn, "next", std::nullopt,
                                            std::nullopt));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_GT(next->id, future);
  EXPECT_EQ(next->id.bytes()[6] >> 4, 7) << "still a version-7 id";

  // An id drawn before an upload (the attachment's key) is refused when a newer message came in
  // meanwhile, nothing written, and the newest id handed back to draw above.
  const auto early = Uuid7::generate();
  auto refused = run(cmsg::insert_chat_message(testing::pool(), c.community, c.channel, kAnn, "upload",
                                               ChatMessageAttachment{"image/jpeg", 3, std::string("a.jpg")}, early));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, cmsg::ChatMessageRepoError::Kind::Behind);
  // The newest id comes with the error, so the caller can draw again without another query.
  ASSERT_TRUE(refused.error().newest);
  EXPECT_EQ(*refused.error().newest, next->id);
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM chat_messages WHERE message_text = 'upload'"), 0);
  // The redrawn id passes because nothing else was posted in between. A message arriving first
  // would make the insert answer Behind again.
  const auto redrawn = cmsg::id_after(*refused.error().newest);
  auto kept = run(cmsg::insert_chat_message(testing::pool(), c.community, c.channel, kAnn, "upload",
                                            ChatMessageAttachment{"image/jpeg", 3, std::string("a.jpg")}, redrawn));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, redrawn);

  // The same holds in a room.
  auto room = run(dm::insert_direct_message_room(testing::pool(), "order", kAnn, {kAnn, kBob}));
  ASSERT_TRUE(room);
  const auto future_dm = ahead();
  sql(fmt::format(
      "INSERT INTO direct_messages (id, room_id, date_created, created_username, created_home_server, "
      "message_text) VALUES ({}, {}, now(), 'bob', '{}', 'ahead')",
      lit(future_dm), lit(*room), kMsgHome));
  auto next_dm = run(dm::insert_direct_message(testing::pool(), *room, kAnn, "next", std::nullopt, std::nullopt));
  ASSERT_TRUE(next_dm);
  EXPECT_GT(next_dm->id, future_dm);
  // A plain id from the clock lies below the row written two seconds ahead, so a room refuses it
  // just as the channel did.
  auto refused_dm = run(dm::insert_direct_message(testing::pool(), *room, kAnn, "upload", std::nullopt, Uuid7::generate()));
  ASSERT_FALSE(refused_dm);
  EXPECT_EQ(refused_dm.error().kind, dm::DirectMessageRepoError::Kind::Behind);
}

TEST_F(Messages, RoomsAreCreatedWholeAndDeletedWithWhatHangsOnThem) {
  const UserRef ghost{"ghost", kMsgHome};
  // Bob is a real user and stands before the unknown one. The count below shows that neither the
  // room nor a part of its member list outlives the failure.
  auto refused = run(dm::insert_direct_message_room(testing::pool(), "room ghost", kAnn, {kBob, ghost}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, dm::DirectMessageRepoError::Kind::Postgres);
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM direct_message_rooms WHERE name = 'room ghost'"), 0);

  // Bob is passed twice and before ann. The list read back has each once, with ann first.
  auto repeated = run(dm::insert_direct_message_room(testing::pool(), "room repeated", kAnn, {kBob, kAnn, kBob}));
  ASSERT_TRUE(repeated) << repeated.error().text();
  auto read = run(dm::get_direct_message_room_by_id(testing::pool(), *repeated));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->memberlist, (std::vector<UserRef>{kAnn, kBob})) << "the owner is a member when listed";
  EXPECT_EQ((*read)->owner, kAnn);

  // With an empty list no member row is written, not even for the owner, yet the owner still finds
  // the room in the listing below.
  auto alone =
      run(dm::insert_direct_message_room(testing::pool(), "room alone", UserRef{"cid", kMsgHome}, {}));
  ASSERT_TRUE(alone);
  EXPECT_EQ(testing::sql_count("SELECT COUNT(*) AS n FROM direct_message_room_members WHERE room_id = " + lit(*alone)), 0);
  auto cid_rooms = run(dm::list_direct_message_rooms_for_user(testing::pool(), UserRef{"cid", kMsgHome}));
  ASSERT_TRUE(cid_rooms);
  // Cid owns no other room and is a member of none in this suite. A test that gives him one must
  // adjust this count.
  ASSERT_EQ(cid_rooms->size(), 1u);
  EXPECT_EQ((*cid_rooms)[0].id, *alone);

  auto posted = run(dm::insert_direct_message(testing::pool(), *repeated, kBob, "hi", std::nullopt, std::nullopt));
  ASSERT_TRUE(posted);
  // With this cursor each of the three tables checked after the deletion has held at least one row
  // for the room, so the zero counts mean something.
  sql(fmt::format("INSERT INTO direct_message_read_cursors (user_ref, room_id, last_read_message_id, date_updated) "
                  "VALUES ('{}', {}, {}, now())",
                  kAnn.to_at_string(), lit(*repeated), lit(posted->id)));
  // The result is the number of rooms removed: 1 the first time, then 0. Deleting a room that is
  // gone is no error.
  for (std::uint64_t expected : {1u, 0u}) {
    auto deleted = run(dm::delete_direct_message_room(testing::pool(), *repeated));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, expected);
  }
  for (const char* table : {"direct_messages", "direct_message_room_members", "direct_message_read_cursors"})
    EXPECT_EQ(testing::sql_count(fmt::format("SELECT COUNT(*) AS n FROM {} WHERE room_id = {}", table, lit(*repeated))), 0) << table;
  auto into_deleted = run(dm::insert_direct_message(testing::pool(), *repeated, kBob, "late", std::nullopt, std::nullopt));
  ASSERT_FALSE(into_deleted);
  // A missing room has its own kind, unlike the unknown member above, which surfaced as a plain
  // Postgres error.
  EXPECT_EQ(into_deleted.error().kind, dm::DirectMessageRepoError::Kind::RoomNotFound);
  EXPECT_EQ(into_deleted.error().text(), "direct message room not found");
}

TEST_F(Messages, DirectMessagesPageEditAndDelete) {
  auto room = run(dm::insert_direct_message_room(testing::pool(), "room pages", kAnn, {kBob}));
  ASSERT_TRUE(room);
  // The order of drawing matters: b lies above a, and older gets the latest id although its
  // message has the earliest time. A page that compared ids before times, or each on its own,
  // would put older in the wrong place or lose it.
  const auto a = Uuid7::generate(), b = Uuid7::generate(), older = Uuid7::generate();
  for (const auto& [id, time] : {std::pair{older, "2026-01-01T09:59:59Z"}, std::pair{b, "2026-01-01T10:00:00Z"},
                                 std::pair{a, "2026-01-01T10:00:00Z"}}) {
    sql(fmt::format(
        "INSERT INTO direct_messages (id, room_id, date_created, created_username, created_home_server, "
        "message_text, attachment) VALUES ({}, {}, '{}', 'bob', '{}', 't', 'null')",
        lit(id), lit(*room), time, kMsgHome));
  }
  // One message per page, so each call is a single step through the history and the caller passes
  // the last result back as the cursor.
  auto page = [&](std::optional<Timestamp> t, std::optional<Uuid7> id) {
    auto r = run(dm::list_direct_messages_for_room_desc(testing::pool(), *room, t, id, 1));
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), 1u);
    EXPECT_FALSE(r->front().attachment) << "JSON null is no attachment";
    return r->front().id;
  };
  EXPECT_EQ(page(std::nullopt, std::nullopt), b);
  EXPECT_EQ(page(at("2026-01-01T10:00:00Z"), b), a);
  // The step from a to older crosses to an earlier time. The id must not count there, since
  // older's id is greater than a's.
  EXPECT_EQ(page(at("2026-01-01T10:00:00Z"), a), older);

  auto edited = run(dm::update_direct_message(testing::pool(), *room, a, "new", kBob));
  auto deleted = run(dm::soft_delete_direct_message(testing::pool(), *room, b, kBob));
  ASSERT_TRUE(edited && deleted);
  ASSERT_TRUE(*edited && *deleted);
  EXPECT_EQ((*edited)->message.text, "new");
  EXPECT_EQ((*deleted)->deleted_by, kBob);
  // Ann, not bob, tries again, so a changed deleted_by would give away a second write.
  auto again = run(dm::soft_delete_direct_message(testing::pool(), *room, b, kAnn));
  auto edit_deleted = run(dm::update_direct_message(testing::pool(), *room, b, "late", kAnn));
  ASSERT_TRUE(again && edit_deleted);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(*edit_deleted);
  EXPECT_EQ(page(std::nullopt, std::nullopt), a) << "the deleted message leaves the history";
  auto read = run(dm::get_direct_message_by_id(testing::pool(), *room, b));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->deleted_by, kBob);
  // A soft delete leaves the text in the row; just the deletion fields are added.
  EXPECT_EQ((*read)->message.text, "t");
  auto read_a = run(dm::get_direct_message_by_id(testing::pool(), *room, a));
  ASSERT_TRUE(read_a && *read_a);
  EXPECT_EQ((*read_a)->message.text, "new");
  EXPECT_EQ((*read_a)->edited_by, kBob);
}

}  // namespace
}  // namespace vostrel_db
