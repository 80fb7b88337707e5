// Direct-message room reads and the read-cursor store against PostgreSQL: rooms of a user,
// forward-only cursor upserts and the unread summaries.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/direct_message.hpp"
#include "db/read_cursor.hpp"
#include "db/tests/pg_fixture.hpp"

namespace vostrel_db {
namespace {

using testing::run;
using testing::sql;
using vostrel_models::identity::UserRef;
using vostrel_models::read_cursor::ChannelReadCursorUpdate;
using vostrel_models::read_cursor::DirectMessageReadCursorUpdate;
using vostrel_models::uuid7::Uuid7;
namespace dm = direct_message;
namespace rc = read_cursor;

// Turns an id into the SQL expression that the statements below insert without quotes of their
// own.
std::string hex(const Uuid7& id) { return testing::sql_uuid(id.bytes()); }

// Ids whose leading bytes decide the order; `hi` above 0x7f checks the order is unsigned.
Uuid7 id_at(std::uint64_t hi, std::uint64_t lo = 1) { return Uuid7::from_u64_pair(hi, lo); }

// The home server defaults to the one that all rows of this suite use.
void user(const std::string& name, const std::string& home = "rc.test") {
  sql(fmt::format("INSERT INTO users (username, home_server, date_created) VALUES ('{}', '{}', now())", name,
                  home));
}

// Writes exactly the member rows it is given. The owner gets none unless listed, which lets the
// tests separate owning a room from being a member. Owner and members are passed as name@home
// text.
Uuid7 room(const std::string& name, const std::string& owner, const std::vector<std::string>& members) {
  const auto id = Uuid7::generate();
  sql(fmt::format("INSERT INTO direct_message_rooms (id, name, owner_ref) VALUES ({}, '{}', '{}')", hex(id),
                  name, owner));
  for (const auto& m : members) {
    sql(fmt::format(
        "INSERT INTO direct_message_room_members (room_id, user_ref, date_joined) VALUES ({}, '{}', now())",
        hex(id), m));
  }
  return id;
}

struct Chan {
  Uuid7 community;
  Uuid7 channel;
};

// The community row goes in before the channel row that refers to it. Both ids are new on each
// call, so one test can hold several channels side by side.
Chan channel(const std::string& owner, const std::string& name) {
  const Chan c{Uuid7::generate(), Uuid7::generate()};
  sql(
      fmt::format("INSERT INTO communities (id, name, is_private, owner_ref, home_server) VALUES ({}, '{}', "
                  "false, '{}', 'rc.test')",
                  hex(c.community), name, owner));
  sql(
      fmt::format("INSERT INTO channels (id, community_id, name, capabilities, is_public) VALUES ({}, {}, "
                  "'general', '[]', true)",
                  hex(c.channel), hex(c.community)));
  return c;
}

// The creation time is the current one for every row and says nothing about order. Which message
// counts as newest follows from the id the test chose.
void chat(const Chan& c, const Uuid7& id, bool deleted = false, const std::string& author = "ann") {
  sql(
      fmt::format("INSERT INTO chat_messages (id, community_id, channel_id, date_created, created_username, "
                  "created_home_server, message_text, date_deleted) VALUES ({}, {}, {}, now(), '{}', "
                  "'rc.test', 'hi', {})",
                  hex(id), hex(c.community), hex(c.channel), author, deleted ? "now()" : "NULL"));
}

// The author is fixed as ann, which matters where ann is also the reader.
void direct(const Uuid7& room_id, const Uuid7& id, bool deleted = false) {
  sql(fmt::format(
      "INSERT INTO direct_messages (id, room_id, date_created, created_username, created_home_server, "
      "message_text, date_deleted) VALUES ({}, {}, now(), 'ann', 'rc.test', 'hi', {})",
      hex(id), hex(room_id), deleted ? "now()" : "NULL"));
}

// Turns the references into text and keeps their order, so the expected member lists can be
// written as strings and are checked for order too.
std::vector<std::string> names(const std::vector<UserRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.to_at_string());
  return out;
}

class MessagingReads : public ::testing::Test {
 protected:
  // Runs once before the first test. The cursor tests each use a different reader, which keeps
  // their cursors apart.
  static void SetUpTestSuite() {
    for (const char* n : {"ann", "bob", "cid", "dan", "eve"}) user(n);
  }
};

TEST_F(MessagingReads, RoomsOfAUserOnceEachByNameWithMembersByUsername) {
  // bob owns "b-own", is a member of "a-member", owner and member of "c-both"; "d-other" is not his.
  const auto own = room("b-own", "bob@rc.test", {});
  // Rooms are created out of name order and dan is listed before bob, so neither the room list nor
  // the member list can come out right by order of insertion.
  const auto member = room("a-member", "ann@rc.test", {"dan@rc.test", "bob@rc.test", "cid@rc.test"});
  const auto both = room("c-both", "bob@rc.test", {"bob@rc.test", "ann@rc.test"});
  room("d-other", "ann@rc.test", {"cid@rc.test"});

  auto rooms = run(dm::list_direct_message_rooms_for_user(testing::pool(), UserRef{"bob", "rc.test"}));
  ASSERT_TRUE(rooms) << rooms.error().text();
  // "c-both" matches bob twice, as owner and as member, and must still be listed once: 3 rooms,
  // not 4.
  ASSERT_EQ(rooms->size(), 3u);
  EXPECT_EQ((*rooms)[0].id, member);
  EXPECT_EQ((*rooms)[1].id, own);
  EXPECT_EQ((*rooms)[2].id, both);
  EXPECT_EQ((*rooms)[0].owner.to_at_string(), "ann@rc.test");
  EXPECT_EQ(names((*rooms)[0].memberlist),
            (std::vector<std::string>{"bob@rc.test", "cid@rc.test", "dan@rc.test"}));
  EXPECT_TRUE((*rooms)[1].memberlist.empty()) << "the owner is a member only through a member row";
  EXPECT_EQ(names((*rooms)[2].memberlist), (std::vector<std::string>{"ann@rc.test", "bob@rc.test"}));

  // Eve has no room yet. The last test of this fixture gives her two, and GoogleTest runs tests in
  // the order of their declaration unless told to shuffle.
  auto none = run(dm::list_direct_message_rooms_for_user(testing::pool(), UserRef{"eve", "rc.test"}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Same name, other case: another user.
  auto other_case = run(dm::list_direct_message_rooms_for_user(testing::pool(), UserRef{"Bob", "rc.test"}));
  ASSERT_TRUE(other_case);
  EXPECT_TRUE(other_case->empty());

  auto one = run(dm::get_direct_message_room_by_id(testing::pool(), member));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->name, "a-member");
  // The read of a single room must list members in the same order as the listing of all rooms.
  EXPECT_EQ(names((*one)->memberlist), names((*rooms)[0].memberlist));
  auto missing = run(dm::get_direct_message_room_by_id(testing::pool(), Uuid7::generate()));
  // An unknown room is a success without a value, so a caller can tell it from a failed query.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(MessagingReads, ExistenceChecksSeeOnlyActiveMessagesOfTheirChannelOrRoom) {
  const auto a = channel("ann@rc.test", "exists-a");
  const auto b = channel("ann@rc.test", "exists-b");
  const auto active = Uuid7::generate(), gone = Uuid7::generate();
  chat(a, active);
  chat(a, gone, true);
  const auto r1 = room("exists-r1", "ann@rc.test", {}), r2 = room("exists-r2", "ann@rc.test", {});
  const auto dm_active = Uuid7::generate(), dm_gone = Uuid7::generate();
  direct(r1, dm_active);
  direct(r1, dm_gone, true);

  // Each false case changes one condition and leaves the others true. In the pairing case message
  // and channel do belong together, so the check must look at the community as well.
  struct Case {
    const char* name;
    Chan where;
    Uuid7 message;
    bool expected;
  } chats[] = {
      {"active", a, active, true},
      {"deleted", a, gone, false},
      {"other channel", b, active, false},
      {"channel paired with another community", {b.community, a.channel}, active, false},
      {"unknown id", a, Uuid7::generate(), false},
  };
  for (const auto& c : chats) {
    auto r =
        run(rc::chat_message_exists_active(testing::pool(), c.where.community, c.where.channel, c.message));
    // The answer false is a value, not an error, so a missing message must still pass this line.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
  // The same three conditions for rooms, where a single id names the place and no pairing can go
  // wrong.
  struct RoomCase {
    const char* name;
    Uuid7 room;
    Uuid7 message;
    bool expected;
  } rooms[] = {
      {"active", r1, dm_active, true}, {"deleted", r1, dm_gone, false}, {"other room", r2, dm_active, false}};
  for (const auto& c : rooms) {
    auto r = run(rc::direct_message_exists_active(testing::pool(), c.room, c.message));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

// Joins the id and the update time into one string, so comparing two results also shows a rewrite
// that left the id as it was. A missing row gives an empty string.
std::string stored_channel_cursor(const Chan& c, const std::string& user_ref) {
  auto r = sql(fmt::format(
      "SELECT last_read_message_id::text AS id, date_updated::text AS t FROM channel_chat_read_cursors "
      "WHERE user_ref = '{}' AND channel_id = {}",
      user_ref, hex(c.channel)));
  return r.empty() ? "" : *r.row(0).text("id") + " " + *r.row(0).text("t");
}

TEST_F(MessagingReads, ChannelCursorsOnlyMoveForwardAndReportWhatMoved) {
  const auto c = channel("ann@rc.test", "fwd");
  // Read as signed 64-bit numbers, m2 and m3 would be negative and sort below m1. Compared byte by
  // byte without a sign, they rise from 0x7f over 0x80 to 0x90.
  const auto m1 = id_at(0x7f00000000000000), m2 = id_at(0x8000000000000000), m3 = id_at(0x9000000000000000);
  // Sends all ids as updates for the same channel and reader, and returns the ids that the store
  // reports as moved.
  auto upsert = [&](std::vector<Uuid7> ids) {
    std::vector<ChannelReadCursorUpdate> updates;
    for (const auto& id : ids) updates.push_back({c.community, c.channel, id});
    auto r = run(rc::batch_upsert_channel_read_cursors(testing::pool(), "bob@rc.test", updates));
    EXPECT_TRUE(r) << r.error().text();
    std::vector<Uuid7> moved;
    if (r) {
      for (const auto& u : *r) moved.push_back(u.last_read_message_id);
    }
    return moved;
  };

  // An empty batch is a success that moves nothing, and no row appears for the reader.
  EXPECT_TRUE(upsert({}).empty());
  EXPECT_EQ(stored_channel_cursor(c, "bob@rc.test"), "");
  EXPECT_EQ(upsert({m2}), std::vector<Uuid7>{m2}) << "first update inserts";
  const auto after_first = stored_channel_cursor(c, "bob@rc.test");
  // An update that does not go forward is no error. It is missing from the result, which is how a
  // caller learns that nothing moved.
  EXPECT_TRUE(upsert({m2}).empty()) << "same id";
  EXPECT_TRUE(upsert({m1}).empty()) << "earlier id (0x7f.. sorts before 0x80..)";
  EXPECT_EQ(stored_channel_cursor(c, "bob@rc.test"), after_first) << "row and date_updated untouched";
  // Two entries for one channel count as one: the greater id is stored and reported, and the older
  // one after it does not pull the cursor back.
  EXPECT_EQ(upsert({m3, m2}), std::vector<Uuid7>{m3}) << "newer then older in one batch";
  // The text of the id begins with its first byte, so 0x90 at the top of m3 reads as "90".
  EXPECT_EQ(stored_channel_cursor(c, "bob@rc.test").substr(0, 2), "90");
}

TEST_F(MessagingReads, AFailingBatchWritesNothing) {
  const auto a = channel("ann@rc.test", "partial-a");
  const auto b = channel("ann@rc.test", "partial-b");
  const auto m = Uuid7::generate();
  // The third names a channel that does not exist: the foreign key refuses it.
  std::vector<ChannelReadCursorUpdate> updates = {
      {a.community, a.channel, m}, {b.community, b.channel, m}, {a.community, Uuid7::generate(), m}};
  // The first two entries are valid by themselves, and the result is one error for the whole call,
  // not a list of what got through.
  auto r = run(rc::batch_upsert_channel_read_cursors(testing::pool(), "cid@rc.test", updates));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rc::ReadCursorRepoErrorKind::Postgres);
  // One statement for the batch: the entries before the refused one are not kept either.
  EXPECT_EQ(stored_channel_cursor(a, "cid@rc.test"), "");
  EXPECT_EQ(stored_channel_cursor(b, "cid@rc.test"), "");

  const auto room_id = room("partial-r", "ann@rc.test", {});
  // Here one room comes twice as well, with m and a far smaller id, before the unknown room.
  // Folded to one entry it would be stored with m, so m is what the query below looks for.
  std::vector<DirectMessageReadCursorUpdate> dm_updates = {
      {room_id, m}, {room_id, id_at(1)}, {Uuid7::generate(), m}};
  auto d = run(rc::batch_upsert_dm_read_cursors(testing::pool(), "cid@rc.test", dm_updates));
  ASSERT_FALSE(d);
  EXPECT_EQ(*sql(fmt::format("SELECT count(*) AS c FROM direct_message_read_cursors WHERE room_id = {} AND "
                             "last_read_message_id = {}",
                             hex(room_id), hex(m)))
                 .row(0)
                 .integer("c"),
            0);
}

TEST_F(MessagingReads, ChannelUnreadSummaries) {
  const auto empty = channel("ann@rc.test", "sum-empty");          // no message at all
  const auto all_deleted = channel("ann@rc.test", "sum-deleted");  // only deleted messages
  const auto fresh = channel("ann@rc.test", "sum-fresh");          // no cursor
  const auto caught_up = channel("ann@rc.test", "sum-caught");     // cursor on the newest active
  const auto behind = channel("ann@rc.test", "sum-behind");        // cursor on a since-deleted message
  // The second number differs from channel to channel. It keeps message ids unique although
  // several channels use the same leading value.
  chat(all_deleted, id_at(0x10, 2), true);
  chat(fresh, id_at(0x10, 3), false, "dan");  // the reader's own message counts
  // With 0x12 deleted, 0x11 is the newest that counts, and without a cursor both active messages
  // are unread: latest 0x11, count 2.
  chat(fresh, id_at(0x11, 3));
  chat(fresh, id_at(0x12, 3), true);
  chat(caught_up, id_at(0x10, 4));
  chat(caught_up, id_at(0x11, 4));
  chat(caught_up, id_at(0x12, 4), true);  // deleted after the cursor: not unread
  // The cursor is put on the deleted 0x7f message. Above it lie 0x80 and 0x90, so the count is 2,
  // and 0x70 is already read. A signed comparison would put both below the cursor and give 0.
  chat(behind, id_at(0x7000000000000000, 5));
  chat(behind, id_at(0x7f00000000000000, 5), true);
  chat(behind, id_at(0x8000000000000000, 5));
  chat(behind, id_at(0x9000000000000000, 5));
  for (const auto& [c, cursor] :
       {std::pair{caught_up, id_at(0x11, 4)}, std::pair{behind, id_at(0x7f00000000000000, 5)}}) {
    // No column names are given, so the values must follow the table's order: reader, community,
    // channel, last read message, time.
    sql(fmt::format("INSERT INTO channel_chat_read_cursors VALUES ('dan@rc.test', {}, {}, {}, now())",
                    hex(c.community), hex(c.channel), hex(cursor)));
  }

  std::vector<std::pair<Uuid7, Uuid7>> pairs;
  for (const auto& c : {empty, all_deleted, fresh, caught_up, behind})
    pairs.emplace_back(c.community, c.channel);
  // Both ids exist and both are asked for elsewhere in the list, but not as this pair. Matching
  // communities and channels separately would let it through.
  pairs.emplace_back(fresh.community, behind.channel);  // mismatched pair: no row
  auto rows = run(rc::batch_channel_unread_summary(testing::pool(), "dan@rc.test", pairs));
  ASSERT_TRUE(rows) << rows.error().text();

  struct Expect {
    const char* name;
    Chan c;
    Uuid7 latest;
    std::optional<Uuid7> cursor;
    std::int64_t count;
    bool has_unread;
  } expected[] = {
      {"no cursor", fresh, id_at(0x11, 3), std::nullopt, 2, true},
      {"caught up", caught_up, id_at(0x11, 4), id_at(0x11, 4), 0, false},
      {"cursor on a deleted message, unsigned order", behind, id_at(0x9000000000000000, 5),
       id_at(0x7f00000000000000, 5), 2, true},
  };
  // Six pairs are asked for and three rows come back. The two channels without an active message
  // and the mismatched pair yield no row, not a row of zeros.
  ASSERT_EQ(rows->size(), std::size(expected));
  for (const auto& e : expected) {
    // Rows are looked up by channel, because the test relies on no particular order in the result.
    auto it = std::find_if(rows->begin(), rows->end(),
                           [&](const rc::ChannelUnreadRow& r) { return r.channel_id == e.c.channel; });
    ASSERT_NE(it, rows->end()) << e.name;
    EXPECT_EQ(it->community_id, e.c.community) << e.name;
    EXPECT_EQ(it->latest_message_id, e.latest) << e.name;
    // Both sides are optional: a channel without a cursor must report no value, not some lowest
    // id.
    EXPECT_EQ(it->last_read_message_id, e.cursor) << e.name;
    EXPECT_EQ(it->unread_count, e.count) << e.name;
    EXPECT_EQ(it->has_unread, e.has_unread) << e.name;
  }
  auto nothing = run(rc::batch_channel_unread_summary(testing::pool(), "dan@rc.test", {}));
  // An empty list of pairs is a success with no rows.
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST_F(MessagingReads, RoomUnreadSummaries) {
  const auto quiet = room("sum-quiet", "ann@rc.test", {});
  const auto busy = room("sum-busy", "ann@rc.test", {"eve@rc.test"});
  const auto read = room("sum-read", "eve@rc.test", {});
  direct(quiet, id_at(0x10, 2), true);
  direct(busy, id_at(0x10, 3));
  direct(busy, id_at(0x11, 3));
  direct(busy, id_at(0x12, 3));
  direct(read, id_at(0x20, 4));
  // These cursors go through the store's own batch call, one on the first of three messages and
  // one on a room's single message.
  ASSERT_TRUE(run(rc::batch_upsert_dm_read_cursors(testing::pool(), "eve@rc.test",
                                                   {{busy, id_at(0x10, 3)}, {read, id_at(0x20, 4)}})));

  auto rows = run(rc::batch_dm_unread_summary(testing::pool(), "eve@rc.test", {quiet, busy, read}));
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u) << "the room with only deleted messages is left out";
  // The order is left open. With two rows in the result, whatever is not the busy room must be the
  // read one.
  for (const auto& r : *rows) {
    if (r.room_id == busy) {
      EXPECT_EQ(r.latest_message_id, id_at(0x12, 3));
      EXPECT_EQ(r.last_read_message_id, id_at(0x10, 3));
      // The cursor stands on 0x10, so 0x11 and 0x12 are unread.
      EXPECT_EQ(r.unread_count, 2);
      EXPECT_TRUE(r.has_unread);
    } else {
      EXPECT_EQ(r.room_id, read);
      EXPECT_EQ(r.unread_count, 0);
      EXPECT_FALSE(r.has_unread);
    }
  }
  // Another reader without cursors sees every active message as unread.
  auto other = run(rc::batch_dm_unread_summary(testing::pool(), "ann@rc.test", {busy}));
  // Ann owns the room without a member row and wrote all three messages herself. Neither fact
  // changes the count, which depends on the cursor alone.
  ASSERT_TRUE(other && other->size() == 1u);
  EXPECT_EQ((*other)[0].unread_count, 3);
  EXPECT_FALSE((*other)[0].last_read_message_id);
}

}  // namespace
}  // namespace vostrel_db
