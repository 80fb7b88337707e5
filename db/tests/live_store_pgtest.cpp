// The live presence and session store against PostgreSQL: the live tables, the connection
// registry with its presence changes, the voice, video and screenshare stores and the purge's
// deletions.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/tests/runtime.hpp"
#include "common/time_text.hpp"
#include "common/uuid.hpp"
#include "db/live_user.hpp"
#include "db/screenshare_session.hpp"
#include "db/tests/pg_fixture.hpp"
#include "db/video_session.hpp"
#include "db/voice_session.hpp"

namespace vostrel_db {
namespace {

using testing::pool;
using testing::run;
using testing::sql;
using vostrel_common::Uuid;
using vostrel_models::uuid7::Uuid7;
namespace lu = live_user;
using voice = voice_session;
using video = video_session;
namespace ss = screenshare_session;
using Kind = LiveStoreErrorKind;
using namespace std::chrono_literals;

// A user reference of its own per call, so that tests never share live rows.
std::string fresh_user() {
  // The counter separates users within one process, and the random part separates processes that
  // use the same database.
  static int n = 0;
  return fmt::format("u{}x{}@live.test", ++n, vostrel_common::uuid_v4().to_simple().substr(0, 8));
}
// Gives the part before the '@', which has to match the username stored for a reference made by
// fresh_user.
std::string name_of(const std::string& ref) { return ref.substr(0, ref.find('@')); }

// Reads the column named v of the first row as text, so each statement passed here must alias its
// result to v. A missing row and a NULL both give "<null>", and a failed read gives its error in
// angle brackets, so a comparison fails with a readable message instead of a crash.
std::string scalar(const std::string& statement) {
  auto r = sql(statement);
  if (r.empty() || r.row(0).is_null("v")) return "<null>";
  auto t = r.row(0).text("v");
  return t ? *t : "<" + t.error().text() + ">";
}

std::string lit(const Uuid& id) { return "'" + id.to_hyphenated() + "'"; }

// Registers through the fixture's pool and records a failure without stopping the test. In that
// case a default PresenceChange comes back, so the caller's own checks decide what follows.
lu::PresenceChange reg(const std::string& ref, const std::string& conn, lu::LiveConnectionKind kind,
                       std::optional<Uuid> session = std::nullopt) {
  auto r = run(lu::register_live_connection(pool(), ref, name_of(ref), "live.test", conn, kind, session));
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : lu::PresenceChange{};
}

TEST(LiveTables, AllSevenUnloggedWithTheirStorageOptions) {
  pool();
  // Counts the ordinary tables ('r') that are unlogged ('u') and whose options contain the whole
  // array. Containment ignores order and allows further options, but one missing or different
  // value drops the table, and the count falls from 7 to 6.
  auto r = sql(
      "SELECT COUNT(*)::bigint AS n FROM pg_class WHERE relkind = 'r' AND relpersistence = 'u' AND relname IN "
      "('live_users', 'live_voice_sessions', 'live_voice_session_participants', 'live_video', "
      "'live_video_session_participants', 'live_screenshare', 'live_screenshare_session_participants') "
      "AND reloptions @> ARRAY['autovacuum_vacuum_scale_factor=0.0', 'autovacuum_vacuum_threshold=1000', "
      "'autovacuum_vacuum_cost_delay=0', 'autovacuum_vacuum_cost_limit=10000', "
      "'autovacuum_analyze_scale_factor=0.0', 'autovacuum_analyze_threshold=1000']");
  EXPECT_EQ(*r.row(0).integer("n"), 7);
}

TEST(LiveUser, MetadataAndActiveSessionIds) {
  const Uuid s = vostrel_common::uuid_v4();
  // The session id is passed but left out: a subscribe connection belongs to no session, and the
  // ids derived from the map rely on that.
  EXPECT_EQ(boost::json::serialize(lu::build_connection_meta(lu::LiveConnectionKind::Subscribe, s)),
            R"({"kind":"subscribe"})");
  EXPECT_EQ(boost::json::serialize(lu::build_connection_meta(lu::LiveConnectionKind::Video, s)),
            R"({"kind":"video","session_id":")" + s.to_hyphenated() + "\"}");

  // Two distinct ids tell the cases apart, so a result shows which member was chosen.
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  struct Case {
    const char* name;
    std::string map;
    std::optional<std::string> voice, video, screenshare;
  };
  // In the second case "b" is written first, yet "a" decides, so the order of the keys counts and
  // not that of the text. In the third, a number, an unparsable text and a member without a kind
  // are passed over until "d" supplies the id. In the last, the id in braces is accepted, while
  // the subscribe member's valid id is ignored.
  const Case cases[] = {
      {"not an object", "[1,2]", {}, {}, {}},
      {"smallest connection id decides", R"({"b":{"kind":"voice","session_id":")" + b +
                                             R"("},"a":{"kind":"voice","session_id":")" + a + "\"}}",
       a, {}, {}},
      {"malformed members are passed over",
       R"({"a":{"kind":"voice","session_id":7},"b":{"kind":"voice","session_id":"nope"},)"
       R"("c":{"session_id":")" + a + R"("},"d":{"kind":"voice","session_id":")" + b + "\"}}",
       b, {}, {}},
      {"braced text counts, subscribe does not",
       R"({"a":{"kind":"subscribe","session_id":")" + a + R"("},"b":{"kind":"screenshare","session_id":"{)" + b +
           R"(}"},"c":{"kind":"video","session_id":")" + a + "\"}}",
       {}, a, b},
  };
  for (const auto& c : cases) {
    const auto ids = lu::active_session_ids(boost::json::parse(c.map));
    // Ids are compared in hyphenated form, so a braced input has to come out normalised.
    auto text = [](const std::optional<Uuid>& u) { return u ? std::optional(u->to_hyphenated()) : std::nullopt; };
    EXPECT_EQ(text(ids.voice), c.voice) << c.name;
    EXPECT_EQ(text(ids.video), c.video) << c.name;
    EXPECT_EQ(text(ids.screenshare), c.screenshare) << c.name;
  }
}

// Follows one user from the first connection to the last and checks the reported transition
// together with the stored row at each stage.
TEST(LiveUser, RegisterAndUnregisterReportPresence) {
  const auto ref = fresh_user();
  const auto voice_session = vostrel_common::uuid_v4();
  EXPECT_EQ(reg(ref, "c-sub", lu::LiveConnectionKind::Subscribe).transition, lu::PresenceTransition::Online);
  // A registration gives the row about 30 seconds of life. The window from 25 to 31 allows for a
  // slow machine and still catches a wrong lifetime.
  EXPECT_EQ(scalar("SELECT (active_voice_session_id IS NULL AND expires_on > now() + interval '25 s' AND "
                   "expires_on <= now() + interval '31 s')::text AS v FROM live_users WHERE user_ref = '" + ref + "'"),
            "true");
  // Only the step from no connection to one is reported as Online. A second connection changes the
  // map and the active session, not the presence.
  EXPECT_EQ(reg(ref, "c-voice", lu::LiveConnectionKind::Voice, voice_session).transition,
            lu::PresenceTransition::Unchanged);
  EXPECT_EQ(scalar("SELECT (connections ? 'c-sub' AND connections ? 'c-voice')::text AS v FROM live_users "
                   "WHERE user_ref = '" + ref + "'"),
            "true");
  EXPECT_EQ(scalar("SELECT active_voice_session_id::text AS v FROM live_users WHERE user_ref = '" + ref + "'"),
            voice_session.to_hyphenated());

  // Sets an expiry far beyond the usual lifetime. If unregistering renewed the row, it would fall
  // back to about 30 seconds and fail the 59-minute check.
  sql("UPDATE live_users SET expires_on = now() + interval '1 hour' WHERE user_ref = '" + ref + "'");
  auto first = run(lu::unregister_live_connection(pool(), ref, "c-voice"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(scalar("SELECT (expires_on > now() + interval '59 minutes')::text AS v FROM live_users WHERE user_ref = '" +
                   ref + "'"),
            "true")
      << "unregistration leaves the expiry alone";
  EXPECT_EQ(first->transition, lu::PresenceTransition::Unchanged);
  // The voice connection was the only one that carried a session, so its removal clears the active
  // id while the row stays for c-sub.
  EXPECT_EQ(scalar("SELECT COALESCE(active_voice_session_id::text, 'none') AS v FROM live_users WHERE user_ref = '" +
                   ref + "'"),
            "none");
  auto last = run(lu::unregister_live_connection(pool(), ref, "c-sub"));
  ASSERT_TRUE(last) << last.error().text();
  // The last removal deletes the row, yet the change still carries the username and home server,
  // which the announcement of the user going offline needs.
  EXPECT_EQ(*last, (lu::PresenceChange{ref, name_of(ref), "live.test", lu::PresenceTransition::Offline}));
  EXPECT_EQ(scalar("SELECT COUNT(*)::text AS v FROM live_users WHERE user_ref = '" + ref + "'"), "0");

  auto none = run(lu::unregister_live_connection(pool(), ref, "c-sub"));
  ASSERT_TRUE(none);
  // Once the row is gone the names cannot be known, so they come back empty. Repeating an
  // unregistration is harmless and reports no second Offline.
  EXPECT_EQ(*none, (lu::PresenceChange{ref, "", "", lu::PresenceTransition::Unchanged}));
}

TEST(LiveUser, EdgeCasesOfTheMap) {
  // A row the session store created with an empty map, and one whose map is not an object.
  for (const char* stored : {"'{}'", "'[1]'"}) {
    const auto ref = fresh_user();
    sql(fmt::format("INSERT INTO live_users (user_ref, username, home_server, connections, expires_on) "
                    "VALUES ('{}', 'old', 'live.test', {}::jsonb, now() - interval '1 s')",
                    ref, stored));
    // A stored row alone does not make a user online. With no recorded connection the next
    // registration is the first, and a map that is not an object is replaced instead of failing
    // the call.
    EXPECT_EQ(reg(ref, "c1", lu::LiveConnectionKind::Subscribe).transition, lu::PresenceTransition::Online) << stored;
    // Registration also overwrites the stale username 'old' and moves the expiry, which had
    // already passed, into the future.
    EXPECT_EQ(scalar("SELECT username || ':' || (expires_on > now())::text AS v FROM live_users WHERE user_ref = '" +
                     ref + "'"),
              name_of(ref) + ":true");
    // Registering the same connection id again replaces its entry, so the presence does not
    // change.
    EXPECT_EQ(reg(ref, "c1", lu::LiveConnectionKind::Subscribe).transition, lu::PresenceTransition::Unchanged);
  }
  // Unregistering a connection that is not recorded from an empty map deletes the row.
  const auto empty = fresh_user();
  // The connections column is left out here, so the row starts with its default.
  sql("INSERT INTO live_users (user_ref, username, home_server, expires_on) VALUES ('" + empty +
      "', 'e', 'live.test', now() + interval '30 s')");
  auto gone = run(lu::unregister_live_connection(pool(), empty, "nobody"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->transition, lu::PresenceTransition::Offline);

  // Two voice members: removing the newer one brings the remaining one's session back.
  const auto ref = fresh_user();
  const auto s1 = vostrel_common::uuid_v4();
  const auto s2 = vostrel_common::uuid_v4();
  reg(ref, "a-voice", lu::LiveConnectionKind::Voice, s1);
  reg(ref, "b-voice", lu::LiveConnectionKind::Voice, s2);
  // The session given at registration wins, although "a-voice" is the smaller key. The order of
  // the keys matters only when the id is derived again, as happens after the removal below.
  EXPECT_EQ(scalar("SELECT active_voice_session_id::text AS v FROM live_users WHERE user_ref = '" + ref + "'"),
            s2.to_hyphenated());
  ASSERT_TRUE(run(lu::unregister_live_connection(pool(), ref, "b-voice")));
  EXPECT_EQ(scalar("SELECT active_voice_session_id::text AS v FROM live_users WHERE user_ref = '" + ref + "'"),
            s1.to_hyphenated());

  // Refusal before any database work.
  auto refused = run(lu::register_live_connection(pool(), fresh_user(), "x", "live.test", "c",
                                                  lu::LiveConnectionKind::Screenshare, std::nullopt));
  // A screenshare connection without a session is turned away with an error, so no map entry of a
  // session kind is written without its id.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "voice/video/screenshare connection requires session_id");
}

// Registration derives the active ids in the database: they match active_session_ids over the
// stored map for every form of member it passes over or takes, keys ordered byte by byte.
TEST(LiveUser, RegistrationDerivesTheActiveIdsAsTheMapDoes) {
  // The second id is written without hyphens and with an upper-case letter, so the database and
  // the C++ parser both have to normalise it to the same UUID.
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "2222222222224222A222222222222222";
  // Two of these maps turn on byte order: "B" (0x42) sorts before "b" (0x62), and the accented
  // key, whose UTF-8 form begins with 0xC3, sorts after "z" (0x7A). A collation that follows a
  // language would order them differently. The last map mixes passed-over members with braced and
  // URN forms in both cases.
  const std::string maps[] = {
      "{}",
      "\"text\"",
      R"({"b":{"kind":"voice","session_id":")" + a + R"("},"B":{"kind":"voice","session_id":")" + b + "\"}}",
      R"({"\u00e9":{"kind":"video","session_id":")" + a + R"("},"z":{"kind":"video","session_id":")" + b + "\"}}",
      R"({"a":{"kind":"voice","session_id":7},"b":{"kind":"voice","session_id":"nope"},"c":[1],)"
      R"("d":{"session_id":")" + a + R"("},"e":{"kind":"screenshare","session_id":"{)" + a + R"(}"},)"
      R"("f":{"kind":"video","session_id":"URN:UUID:)" + a + R"("},"g":{"kind":"video","session_id":"urn:uuid:)" + b +
          "\"}}",
  };
  auto text = [](const std::optional<Uuid>& u) { return u ? u->to_hyphenated() : std::string("none"); };
  for (const auto& map : maps) {
    const auto ref = fresh_user();
    // The map is placed in a quoted SQL literal as it stands, so an entry added above must not
    // contain a single quote.
    sql(fmt::format("INSERT INTO live_users (user_ref, username, home_server, connections, expires_on) "
                    "VALUES ('{}', 'old', 'live.test', '{}'::jsonb, now() + interval '30 s')",
                    ref, map));
    // A subscribe connection triggers the derivation without adding a candidate, so the ids stored
    // afterwards come from the given map alone.
    reg(ref, "zz-sub", lu::LiveConnectionKind::Subscribe);
    // The expected value is computed by the C++ function and not written out: what matters here is
    // that the two implementations agree, and a change to one must be made in the other.
    const auto ids = lu::active_session_ids(boost::json::parse(map));
    EXPECT_EQ(scalar("SELECT concat_ws(' ', COALESCE(active_voice_session_id::text, 'none'), "
                     "COALESCE(active_video_session_id::text, 'none'), "
                     "COALESCE(active_screenshare_session_id::text, 'none')) AS v FROM live_users WHERE user_ref = '" +
                     ref + "'"),
              text(ids.voice) + " " + text(ids.video) + " " + text(ids.screenshare))
        << map;
  }
}

// A refresh must extend a recorded connection and must not create anything for an unknown one.
TEST(LiveUser, RefreshOnlyExtendsRecordedConnections) {
  const auto ref = fresh_user();
  reg(ref, "c1", lu::LiveConnectionKind::Subscribe);
  sql("UPDATE live_users SET expires_on = now() - interval '5 s' WHERE user_ref = '" + ref + "'");
  // The row had expired five seconds earlier, but it still exists and lists c1, so the refresh
  // revives it.
  auto yes = run(lu::refresh_live_connection(pool(), ref, "c1"));
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
  EXPECT_EQ(scalar("SELECT (expires_on > now() + interval '25 s')::text AS v FROM live_users WHERE user_ref = '" +
                   ref + "'"),
            "true");
  // One pair has a known user with an unknown connection, the other an unknown user. Both give
  // false and not an error, which tells the caller that nothing was extended.
  for (const auto& [user, conn] : {std::pair{ref, std::string("c2")}, std::pair{fresh_user(), std::string("c1")}}) {
    auto no = run(lu::refresh_live_connection(pool(), user, conn));
    ASSERT_TRUE(no);
    EXPECT_FALSE(*no);
  }
}

// Connections of one user registering and ending at once serialize on the user's row: none
// is lost, and exactly the last one out reports Offline.
TEST(LiveUser, ConcurrentConnectionsOfOneUserAreAllRecorded) {
  const auto ref = fresh_user();
  reg(ref, "first", lu::LiveConnectionKind::Subscribe);
  // A long expiry rules out that a slow run lets the row lapse, which could turn an Unchanged
  // result into Online.
  sql("UPDATE live_users SET expires_on = now() + interval '1 hour' WHERE user_ref = '" + ref + "'");
  vostrel_common::testing::Runtime rt(4);
  // Declared after the runtime, so it is destroyed first, while the threads its connections depend
  // on still exist.
  auto own = *create_pool(testing::migrated_database_url());
  constexpr int kConnections = 8;
  std::vector<std::future<std::expected<lu::PresenceChange, LiveStoreError>>> calls;
  for (int i = 0; i < kConnections; ++i) {
    // co_spawn starts the call at once on the runtime's threads. The future only collects the
    // result, so all eight calls overlap.
    calls.push_back(boost::asio::co_spawn(
        rt.io(),
        lu::register_live_connection(own, ref, name_of(ref), "live.test", "c" + std::to_string(i),
                                     lu::LiveConnectionKind::Subscribe, std::nullopt),
        boost::asio::use_future));
  }
  for (auto& call : calls) {
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->transition, lu::PresenceTransition::Unchanged);
  }
  // Eight connections plus "first" make nine keys. Two calls that read the same map and wrote it
  // back one after the other would lose an entry.
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM jsonb_object_keys(connections))::text AS v FROM live_users "
                   "WHERE user_ref = '" + ref + "'"),
            std::to_string(kConnections + 1));

  calls.clear();
  for (int i = 0; i < kConnections; ++i) {
    calls.push_back(boost::asio::co_spawn(rt.io(), lu::unregister_live_connection(own, ref, "c" + std::to_string(i)),
                                          boost::asio::use_future));
  }
  // "first" leaves in the same crowd, so which call empties the map depends on the order in which
  // they reach the row.
  calls.push_back(
      boost::asio::co_spawn(rt.io(), lu::unregister_live_connection(own, ref, "first"), boost::asio::use_future));
  int offline = 0;
  for (auto& call : calls) {
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().text();
    offline += r->transition == lu::PresenceTransition::Offline ? 1 : 0;
  }
  // Zero would mean that nobody announces the user's departure, and two that it is announced
  // twice.
  EXPECT_EQ(offline, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*)::text AS v FROM live_users WHERE user_ref = '" + ref + "'"), "0");
}

// First connections of a user opening together (a browser tab and a phone) find no row to lock:
// every one is recorded, and exactly one reports Online. Many times the pool's size: all but a
// pool's worth wait for a connection while the others queue on the user's row lock.
TEST(LiveUser, FirstConnectionsOfOneUserAtOnceAllRegister) {
  // Four threads run the coroutines, so registrations really overlap and do not merely interleave
  // on one thread.
  vostrel_common::testing::Runtime rt(4);
  auto own = *create_pool(testing::migrated_database_url());
  constexpr int kConnections = 200;
  // Both kinds are run because a voice registration also sets the active session. The session is
  // handed over for subscribe too, where it must leave no trace.
  for (auto kind : {lu::LiveConnectionKind::Subscribe, lu::LiveConnectionKind::Voice}) {
    const auto ref = fresh_user();
    const Uuid session = vostrel_common::uuid_v4();
    std::vector<std::future<std::expected<lu::PresenceChange, LiveStoreError>>> calls;
    for (int i = 0; i < kConnections; ++i) {
      calls.push_back(boost::asio::co_spawn(
          rt.io(), lu::register_live_connection(own, ref, name_of(ref), "live.test", "c" + std::to_string(i), kind, session),
          boost::asio::use_future));
    }
    // One caller must create the row. The others have to notice it and add themselves to its map
    // instead of failing on the duplicate key.
    int online = 0;
    for (auto& call : calls) {
      auto r = call.get();
      ASSERT_TRUE(r) << r.error().text();
      online += r->transition == lu::PresenceTransition::Online ? 1 : 0;
    }
    EXPECT_EQ(online, 1);
    EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM jsonb_object_keys(connections))::text AS v FROM live_users "
                     "WHERE user_ref = '" + ref + "'"),
              std::to_string(kConnections));
    // An empty text stands for no active session, matching the COALESCE in the query below.
    const std::string active = kind == lu::LiveConnectionKind::Voice ? session.to_hyphenated() : "";
    EXPECT_EQ(scalar("SELECT COALESCE(active_voice_session_id::text, '') AS v FROM live_users WHERE user_ref = '" +
                     ref + "'"),
              active);
  }
}

// A burst of one user's registrations while the user's row is locked elsewhere (a slow
// transaction, another instance): they wait for their turns in the process, so one pooled
// connection queues on the row and the rest of the pool serves other users; those that waited are
// then written in one statement.
TEST(LiveUser, OneUsersBurstHoldsOnePooledConnectionWhileAnotherUserRegisters) {
  vostrel_common::testing::Runtime rt(4);
  // The small pool and short wait make the fault visible: if the burst occupied all four
  // connections, the other user's registration would time out after two seconds.
  auto own = *create_pool(testing::migrated_database_url(),
                          PoolOptions{.max_size = 4, .acquire_timeout = std::chrono::seconds(2)});
  const auto busy = fresh_user(), other = fresh_user();
  // The row has to exist beforehand, because FOR UPDATE locks only rows it finds.
  reg(busy, "first", lu::LiveConnectionKind::Subscribe);
  auto locker = rt.run(own->open_dedicated());
  ASSERT_TRUE(locker) << locker.error().text();
  // The transaction stays open after this script, so the row remains locked until the COMMIT
  // below. Until then, nobody can write this user's row.
  auto locked = rt.run(
      (*locker)->execute_script("BEGIN; SELECT 1 FROM live_users WHERE user_ref = '" + busy + "' FOR UPDATE",
                                std::chrono::seconds(10)));
  ASSERT_TRUE(locked) << locked.error().text();

  constexpr int kBurst = 40;
  // Taken after the setup, so the later difference covers the burst and the other user's
  // registration.
  const auto statements_before = own->stats().statements;
  std::vector<std::future<std::expected<lu::PresenceChange, LiveStoreError>>> calls;
  for (int i = 0; i < kBurst; ++i) {
    calls.push_back(boost::asio::co_spawn(
        rt.io(),
        lu::register_live_connection(own, busy, name_of(busy), "live.test", "c" + std::to_string(i),
                                     lu::LiveConnectionKind::Subscribe, std::nullopt),
        boost::asio::use_future));
  }
  // Polls for up to five seconds (500 times 10 ms) until 39 of the 40 calls wait for a turn. The
  // remaining one holds the turn and is not counted as waiting.
  for (int i = 0; i < 500 && own->row_turns()->waiting() < kBurst - 1; ++i) std::this_thread::sleep_for(10ms);
  // The one with the turn reaches the row's lock and stays there.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(own->row_turns()->waiting(), static_cast<std::size_t>(kBurst - 1));
  const auto during = own->stats();
  // Open minus idle is the number of connections in use, so at most one is tied up in the row lock
  // and three are free for other users.
  EXPECT_LE(during.open - during.idle, 1u);

  auto through = rt.run(lu::register_live_connection(own, other, name_of(other), "live.test", "o",
                                                     lu::LiveConnectionKind::Subscribe, std::nullopt));
  ASSERT_TRUE(through) << through.error().text();
  EXPECT_EQ(through->transition, lu::PresenceTransition::Online);
  // A wait of zero only asks for the state: none of the burst may have finished while the row is
  // locked.
  for (auto& call : calls) EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);

  // Releases the row. Any further work on the busy user, including the count below, has to come
  // after this.
  ASSERT_TRUE(rt.run((*locker)->execute_script("COMMIT", std::chrono::seconds(10))));
  for (auto& call : calls) {
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->transition, lu::PresenceTransition::Unchanged);
  }
  // The 40 connections of the burst and "first" make 41, so writing them together lost none.
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM jsonb_object_keys(connections))::text AS v FROM live_users "
                   "WHERE user_ref = '" +
                   busy + "'"),
            std::to_string(kBurst + 1));
  // The burst was written together, not a statement each: the first writer writes what is listed
  // when it takes the turn (on a busy machine the whole burst), one statement writes the rest that
  // waited behind it, and one the other user's.
  const auto statements = own->stats().statements - statements_before;
  // Two is one statement for the whole burst plus one for the other user. Three adds a second
  // write for those who were listed after the first writer had taken its turn. Anything near 41
  // would mean that the batching is gone.
  EXPECT_GE(statements, 2u);
  EXPECT_LE(statements, 3u);
  // No key may remain once all turns are over, or the table of turns would grow with each user
  // seen.
  EXPECT_EQ(own->row_turns()->keys(), 0u);
  locker->reset();
}

// A first registration racing the end of the user's last connection: the row it waited for may be
// gone when it looks again, and it inserts anew. Every round leaves the user online exactly when
// the registration was the last word.
TEST(LiveUser, RegistrationRacingTheLastUnregistrationEndsRecorded) {
  vostrel_common::testing::Runtime rt(4);
  auto own = *create_pool(testing::migrated_database_url());
  // One user serves all the rounds, so each round has to end with the row deleted for the next to
  // begin from nothing.
  const auto ref = fresh_user();
  for (int round = 0; round < 50; ++round) {
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    // This registration is complete before the race begins: connection a is on record, and only
    // its end competes with the arrival of b.
    reg(ref, a, lu::LiveConnectionKind::Subscribe);
    auto gone = boost::asio::co_spawn(rt.io(), lu::unregister_live_connection(own, ref, a), boost::asio::use_future);
    auto came = boost::asio::co_spawn(rt.io(),
                                      lu::register_live_connection(own, ref, name_of(ref), "live.test", b,
                                                                   lu::LiveConnectionKind::Subscribe, std::nullopt),
                                      boost::asio::use_future);
    auto g = gone.get();
    auto c = came.get();
    ASSERT_TRUE(g) << g.error().text();
    ASSERT_TRUE(c) << c.error().text();
    // Either order is sound; b stays recorded and the presence changes pair up.
    EXPECT_EQ(scalar("SELECT connections::text AS v FROM live_users WHERE user_ref = '" + ref + "'"),
              "{\"" + b + "\": {\"kind\": \"subscribe\"}}");
    // If the removal comes first, it reports Offline and the arrival reports Online. If the
    // arrival comes first, both report Unchanged. A lone Offline would leave a connected user
    // shown as absent.
    EXPECT_EQ(g->transition == lu::PresenceTransition::Offline, c->transition == lu::PresenceTransition::Online);
    ASSERT_TRUE(run(lu::unregister_live_connection(pool(), ref, b)));
  }
}

// The initialisers run for each object, so a declared Channel gets new ids and never meets another
// test's session.
struct Channel {
  Uuid7 community = Uuid7::generate();
  Uuid7 channel = Uuid7::generate();
};

// The fields are filled by position, so a change to the record's order has to be repeated here.
// The two false values are the mute and deafen flags, which individual tests then set.
voice::UserParticipant voice_participant(const std::string& ref, Uuid session, const std::string& conn) {
  return {ref, session, name_of(ref), "live.test", vostrel_common::now_utc(), false, false, conn};
}

// Computes the expiry at the time of the call, so a participant added late in a slow test still
// gets the full lifetime.
Timestamp ttl() { return lu::ttl_expires_on(vostrel_common::now_utc()); }

// Takes one user through two sessions. The order matters: the mute before the move and the two
// stale removals before the real one supply what later checks compare against.
TEST(VoiceSession, JoinMoveMuteRemoveAndList) {
  const Channel c1, c2;
  auto s1 = run(voice::create_or_get_session_for_channel_with_status(pool(), c1.channel, c1.community, "inst-a"));
  ASSERT_TRUE(s1) << s1.error().text();
  EXPECT_TRUE(s1->created);
  EXPECT_FALSE(s1->replaced_expired);
  // The second caller receives the existing session although it names another instance, and is
  // told that it did not create it.
  auto again = run(voice::create_or_get_session_for_channel_with_status(pool(), c1.channel, c1.community, "inst-b"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, s1->session_id);
  EXPECT_FALSE(again->created);
  // The strict variant treats an existing session as an error, whereas create_or_get above returns
  // it.
  auto dup = run(voice::create_session(pool(), c1.channel, c1.community, "inst-b"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "a session already exists for this channel");
  auto s2 = run(voice::create_or_get_session_for_channel_with_status(pool(), c2.channel, c2.community, "inst-b"));
  ASSERT_TRUE(s2);

  const auto ref = fresh_user();
  // The empty optional inside the result means the user was in no session before, so there is no
  // old connection to close.
  auto joined = run(voice::participant_add(pool(), voice_participant(ref, s1->session_id, "conn-1"), ttl(), "inst-a"));
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_FALSE(*joined);
  // Sets a flag that differs from what the next join passes in, so that the move can show which of
  // the two wins.
  ASSERT_TRUE(run(voice::participant_set_muted(pool(), s1->session_id, ref, true)));

  auto listed = run(voice::list_participants_for_channel(pool(), c1.channel));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].muted);
  EXPECT_EQ((*listed)[0].connection_id, "conn-1");

  // The instance of the previous connection is the one its join recorded, not its session's.
  auto moved = run(voice::participant_add(pool(), voice_participant(ref, s2->session_id, "conn-2"), ttl(), "inst-c"));
  // This join names inst-c while the session was created by inst-b, and the result names inst-a.
  // The three different names show which record the answer is taken from.
  ASSERT_TRUE(moved) << moved.error().text();
  ASSERT_TRUE(*moved);
  EXPECT_EQ(**moved, (voice::PreviousParticipation{"inst-a", "conn-1"}));
  auto on_c2 = run(voice::list_participants_for_channel(pool(), c2.channel));
  ASSERT_TRUE(on_c2);
  ASSERT_EQ(on_c2->size(), 1u);
  EXPECT_TRUE((*on_c2)[0].muted) << "the moved row keeps its flags";
  // The record passed in carries a new join time, yet the earlier one is kept: a move updates the
  // existing row and does not insert a new one.
  EXPECT_EQ((*on_c2)[0].date_joined, (*listed)[0].date_joined);
  // Joining also points the user's live row at the new session, so the two tables agree without a
  // separate call.
  EXPECT_EQ(scalar("SELECT active_voice_session_id::text AS v FROM live_users WHERE user_ref = '" + ref + "'"),
            s2->session_id.to_hyphenated());

  // The old connection's clean-up leaves the newer participation alone.
  auto stale = run(voice::participant_remove(pool(), s1->session_id, ref, "conn-1"));
  // The user now sits in s2, so a removal that names s1 reports moved and deletes nothing.
  ASSERT_TRUE(stale) << stale.error().text();
  EXPECT_EQ(*stale, live_session::RemoveOutcome::moved);
  // Here the session is right but the connection is old: taken_over tells the caller that a newer
  // connection holds the place. Without this comparison a late clean-up would throw the user out
  // of the call.
  auto replaced = run(voice::participant_remove(pool(), s2->session_id, ref, "conn-1"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, live_session::RemoveOutcome::taken_over);
  EXPECT_EQ(run(voice::list_participants_for_channel(pool(), c2.channel))->size(), 1u);

  auto removed = run(voice::participant_remove(pool(), s2->session_id, ref, "conn-2"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, live_session::RemoveOutcome::removed);
  EXPECT_EQ(scalar("SELECT COALESCE(active_voice_session_id::text, 'none') AS v FROM live_users WHERE user_ref = '" +
                   ref + "'"),
            "none");
  // With no participation left in any session the removal is an error, unlike the two stale cases
  // above, which succeed with an outcome.
  auto after = run(voice::participant_remove(pool(), s2->session_id, ref, "conn-2"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(voice::VoiceSessionError::ParticipantNotFound));
}

// Instances creating the channel's session at once: one creates it, the others get its id.
TEST(VoiceSession, ConcurrentCreationsAgreeOnOneSession) {
  // All eight calls start with no session for the channel, so they compete to insert its first
  // one.
  const Channel c;
  vostrel_common::testing::Runtime rt(4);
  // A pool of its own, whose connections live on this runtime and go before it.
  auto own = *create_pool(testing::migrated_database_url());
  std::vector<std::future<std::expected<voice::ChannelSession, LiveStoreError>>> calls;
  for (int i = 0; i < 8; ++i) {
    // Each call names its own instance, as separate servers would.
    calls.push_back(boost::asio::co_spawn(
        rt.io(), voice::create_or_get_session_for_channel_with_status(own, c.channel, c.community, "i" + std::to_string(i)),
        boost::asio::use_future));
  }
  int created = 0;
  std::set<std::string> ids;
  for (auto& call : calls) {
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().text();
    created += r->created ? 1 : 0;
    ids.insert(r->session_id.to_hyphenated());
  }
  EXPECT_EQ(created, 1);
  // A set of ids with one element proves that the losers were given the winner's session and not
  // one of their own.
  EXPECT_EQ(ids.size(), 1u);
}

// The members of a call all refresh the session's one row: each heartbeat refreshes the session,
// its participant and its live user, and many at once all go through. The rows keep 10 s of life
// so that a loaded machine's slow heartbeats still find them, and a refresh shows as 20 s or more.
TEST(VoiceSession, HeartbeatsRefreshTheSessionTheParticipantAndTheUser) {
  // Twenty participants of one session make twenty heartbeats compete for its single row.
  const Channel c;
  auto s = run(voice::create_session(pool(), c.channel, c.community, "inst"));
  ASSERT_TRUE(s);
  std::vector<std::string> refs;
  for (int i = 0; i < 20; ++i) {
    refs.push_back(fresh_user());
    ASSERT_TRUE(run(
        voice::participant_add(pool(), voice_participant(refs.back(), *s, "k" + std::to_string(i)), ttl())));
  }
  // Joins the references into a quoted list such as ('u1','u2') that the statements below share.
  const std::string in = "('" + fmt::format("{}", fmt::join(refs, "','")) + "')";
  const std::string session = "'" + s->to_hyphenated() + "'";
  // All three tables are shortened, because a fresh row already has more than 20 seconds left and
  // would hide a refresh that never happened.
  sql("UPDATE live_voice_sessions SET expires_on = now() + interval '10 s' WHERE session_id = " + session);
  sql("UPDATE live_voice_session_participants SET expires_on = now() + interval '10 s' WHERE user_ref IN " +
      in);
  sql("UPDATE live_users SET expires_on = now() + interval '10 s' WHERE user_ref IN " + in);

  vostrel_common::testing::Runtime rt(4);
  auto own = *create_pool(testing::migrated_database_url());
  std::vector<std::future<std::expected<void, LiveStoreError>>> beats;
  for (const auto& ref : refs) {
    // The heartbeats overlap on several threads, so they contend for the session row instead of
    // passing one by one.
    beats.push_back(
        boost::asio::co_spawn(rt.io(), voice::participant_heartbeat(own, *s, ref), boost::asio::use_future));
  }
  for (auto& beat : beats) {
    auto r = beat.get();
    EXPECT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(scalar("SELECT (expires_on > now() + interval '20 s')::text AS v FROM live_voice_sessions WHERE "
                   "session_id = " +
                   session),
            "true");
  // The rows are counted, so one participant whose refresh was lost turns 20 into 19.
  EXPECT_EQ(
      scalar("SELECT COUNT(*)::text AS v FROM live_voice_session_participants WHERE expires_on > now() + "
             "interval '20 s' AND user_ref IN " +
             in),
      "20");
  EXPECT_EQ(
      scalar("SELECT COUNT(*)::text AS v FROM live_users WHERE expires_on > now() + interval '20 s' AND "
             "user_ref IN " +
             in),
      "20");
}

TEST(VoiceSession, RefusalsAreTypedCases) {
  const Channel c;
  auto s = run(voice::create_session(pool(), c.channel, c.community, "inst"));
  ASSERT_TRUE(s);
  const auto ref = fresh_user();
  ASSERT_TRUE(run(voice::participant_add(pool(), voice_participant(ref, *s, "k"), ttl())));
  // Succeeds first as a control: the same call fails in the table below only because the
  // participation has expired by then.
  ASSERT_TRUE(run(voice::participant_heartbeat(pool(), *s, ref)));

  // Only the participation expires and the session stays valid, so the expected error is the
  // missing participant and not the missing session.
  sql("UPDATE live_voice_session_participants SET expires_on = now() - interval '1 s' WHERE user_ref = '" + ref + "'");
  const Uuid unknown = vostrel_common::uuid_v4();
  struct Case {
    const char* name;
    std::expected<void, LiveStoreError> result;
    Kind expected;
  };
  // The calls run while this table is being initialised, in the order written, so the expiry above
  // has to come before it. The unknown session is reported as such even though the participant is
  // expired too.
  const Case cases[] = {
      {"heartbeat of an expired participant", run(voice::participant_heartbeat(pool(), *s, ref)),
       Kind::ParticipantNotFound},
      {"heartbeat of an unknown session", run(voice::participant_heartbeat(pool(), unknown, ref)),
       Kind::SessionNotFound},
      {"mute of an expired participant", run(voice::participant_set_muted(pool(), *s, ref, true)),
       Kind::ParticipantNotFound},
      {"deafen of an expired participant", run(voice::participant_set_deafened(pool(), *s, ref, true)),
       Kind::ParticipantNotFound},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().kind, c.expected) << c.name;
  }
  EXPECT_EQ(voice::session_not_found().text(), "Session not found");
  // A join does not create a missing session. The caller has to obtain one first.
  auto join = run(voice::participant_add(pool(), voice_participant(fresh_user(), unknown, "k"), ttl()));
  ASSERT_FALSE(join);
  EXPECT_TRUE(join.error().is(Kind::SessionNotFound));
}

TEST(VoiceSession, ExpiryCloseAndReads) {
  const Channel c;
  auto first = run(voice::create_session(pool(), c.channel, c.community, "inst"));
  ASSERT_TRUE(first);
  const auto a = fresh_user();
  const auto b = fresh_user();
  ASSERT_TRUE(run(voice::participant_add(pool(), voice_participant(a, *first, "ka"), ttl())));
  ASSERT_TRUE(run(voice::participant_add(pool(), voice_participant(b, *first, "kb"), ttl())));
  // A participant whose live-user row expired is not listed.
  sql("UPDATE live_users SET expires_on = now() WHERE user_ref = '" + b + "'");
  // User b still has a participation row, but the list also requires a live user who has not
  // expired, so only a remains.
  auto listed = run(voice::list_participants_for_channel(pool(), c.channel));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].user_ref, a);

  // Closing returns whether a session was there to close. It takes the participants with it and
  // clears the live users' reference to it, as the two counts below show.
  auto closed = run(voice::close_session(pool(), *first));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
  EXPECT_EQ(scalar("SELECT COUNT(*)::text AS v FROM live_voice_session_participants WHERE user_ref IN ('" + a +
                   "', '" + b + "')"),
            "0");
  EXPECT_EQ(scalar("SELECT COUNT(*)::text AS v FROM live_users WHERE active_voice_session_id = " + lit(*first)), "0");
  // A second close finds nothing and gives false, not an error, so closing twice does no harm.
  EXPECT_FALSE(*run(voice::close_session(pool(), *first)));
  // Reading a channel that has no session gives an empty list, which callers need not tell apart
  // from an empty session.
  auto empty = run(voice::list_participants_for_channel(pool(), c.channel));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(*run(voice::get_session_id_for_channel(pool(), c.channel)));

  // An expired row (expiry equal to NOW() counts as expired) does not block a new session.
  auto second = run(voice::create_session(pool(), c.channel, c.community, "inst"));
  ASSERT_TRUE(second);
  // Sets the expiry to this statement's own time, so any later read sees it as reached.
  sql("UPDATE live_voice_sessions SET expires_on = now() WHERE session_id = " + lit(*second));
  EXPECT_FALSE(*run(voice::get_session_id_for_channel(pool(), c.channel)));
  // The expired row is still in the table. The call replaces it with a new session and reports
  // both facts: created, and replaced_expired.
  auto third = run(voice::create_or_get_session_for_channel_with_status(pool(), c.channel, c.community, "inst"));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE(third->created);
  EXPECT_TRUE(third->replaced_expired);  // so the join announces the end of the expired one
  EXPECT_NE(third->session_id, *second);
  EXPECT_EQ(*run(voice::get_session_id_for_channel(pool(), c.channel)), third->session_id);
}

// The last member's close and a join of the same session, run side by side: the join lands in a
// session that stays open, or finds it gone after the close; a joined member is never dropped.
TEST(VoiceSession, CloseIfEmptyNeverDropsAJoin) {
  // The first half settles the plain cases without any race: a member keeps the session open, and
  // once that member is removed the same call closes it.
  const Channel held;
  auto kept = run(voice::create_session(pool(), held.channel, held.community, "inst"));
  ASSERT_TRUE(kept);
  const auto member = fresh_user();
  ASSERT_TRUE(run(voice::participant_add(pool(), voice_participant(member, *kept, "km"), ttl())));
  EXPECT_FALSE(*run(voice::close_session_if_empty(pool(), *kept)));
  ASSERT_EQ(*run(voice::participant_remove(pool(), *kept, member, "km")), live_session::RemoveOutcome::removed);
  EXPECT_TRUE(*run(voice::close_session_if_empty(pool(), *kept)));
  EXPECT_FALSE(*run(voice::get_session_id_for_channel(pool(), held.channel)));

  vostrel_common::testing::Runtime rt(4);
  auto own = *create_pool(testing::migrated_database_url());
  // Twenty rounds with a fresh channel and user each, since a single run would mostly show one of
  // the two possible orders.
  for (int round = 0; round < 20; ++round) {
    const Channel c;
    auto s = run(voice::create_session(pool(), c.channel, c.community, "inst"));
    ASSERT_TRUE(s);
    const auto ref = fresh_user();
    // Join and close are started back to back without waiting, so either may reach the session
    // first.
    auto join = boost::asio::co_spawn(rt.io(), voice::participant_add(own, voice_participant(ref, *s, "k"), ttl()),
                                      boost::asio::use_future);
    auto close = boost::asio::co_spawn(rt.io(), voice::close_session_if_empty(own, *s), boost::asio::use_future);
    auto joined = join.get();
    auto closed = close.get();
    ASSERT_TRUE(closed) << closed.error().text();
    // The join with the sessions table counts a participation only if its session still exists, so
    // a member left in a closed session would count as 0.
    const std::string rows =
        scalar("SELECT COUNT(*)::text AS v FROM live_voice_session_participants p JOIN live_voice_sessions s "
               "USING (session_id) WHERE p.user_ref = '" + ref + "'");
    // Only two outcomes are allowed: the member is in and the close refused, or the close went
    // through and the join reports a missing session. Both succeeding would drop a member who was
    // told that the join had worked.
    if (joined) {
      EXPECT_FALSE(*closed) << "round " << round;
      EXPECT_EQ(rows, "1") << "round " << round;
    } else {
      EXPECT_TRUE(joined.error().is(Kind::SessionNotFound)) << joined.error().text();
      EXPECT_TRUE(*closed) << "round " << round;
    }
  }
}

// A user rejoining on a new connection: the join's participation is written before that
// connection registers, and the old connection's unregistering must not take it away.
// The rows of an instance that is gone (killed with its connections) hold nothing open, those of
// live instances do.
TEST(VoiceSession, RowsOfGoneInstancesDoNotHoldTheSessionOpen) {
  // Two members on instances named "dead" and "alive" separate the rows that may be ignored from
  // those that may not.
  const Channel c;
  auto s = run(voice::create_session(pool(), c.channel, c.community, "alive"));
  ASSERT_TRUE(s);
  const auto crashed = fresh_user(), live = fresh_user();
  ASSERT_TRUE(run(voice::participant_add(pool(), voice_participant(crashed, *s, "kc"), ttl(), "dead")));
  ASSERT_TRUE(run(voice::participant_add(pool(), voice_participant(live, *s, "kl"), ttl(), "alive")));
  // Lists the instances that have participants in the session, leaving out the one named in the
  // call. The caller can then find out which of them are gone.
  EXPECT_EQ(*run(voice::participant_instances(pool(), *s, "alive")), std::vector<std::string>{"dead"});
  EXPECT_FALSE(*run(voice::close_session_if_empty(pool(), *s, {"dead"}))) << "a live member holds it";
  ASSERT_EQ(*run(voice::participant_remove(pool(), *s, live, "kl")), live_session::RemoveOutcome::removed);
  // Without the list of gone instances the crashed user's row counts as a member like any other,
  // so the session stays open.
  EXPECT_FALSE(*run(voice::close_session_if_empty(pool(), *s)));
  // Naming the instance makes its rows count as nobody, and closing then deletes them along with
  // the session.
  EXPECT_TRUE(*run(voice::close_session_if_empty(pool(), *s, {"dead"})));
  EXPECT_EQ(scalar("SELECT COUNT(*)::text AS v FROM live_voice_session_participants WHERE session_id = " + lit(*s)),
            "0");
}

TEST(VoiceSession, TheLastConnectionLeavingKeepsAJoinOfANewConnection) {
  const Channel c;
  auto s = run(voice::create_session(pool(), c.channel, c.community, "inst"));
  ASSERT_TRUE(s);
  const auto ref = fresh_user();
  // The user has connection "old" registered, while the participation below already belongs to
  // "new", which has not registered yet. This is the gap in which a rejoin can be lost.
  reg(ref, "old", lu::LiveConnectionKind::Voice, *s);
  ASSERT_TRUE(run(voice::participant_add(pool(), voice_participant(ref, *s, "new"), ttl())));
  auto gone = run(lu::unregister_live_connection(pool(), ref, "old"));
  ASSERT_TRUE(gone) << gone.error().text();
  // The map is empty now, so Offline is reported, but the live row has to stay: deleting it would
  // cascade to the participation of "new".
  EXPECT_EQ(gone->transition, lu::PresenceTransition::Offline);
  EXPECT_EQ(scalar("SELECT connection_id AS v FROM live_voice_session_participants WHERE user_ref = '" + ref + "'"),
            "new");
  // Because the kept row lists no connection, the registration counts as a first one and reports
  // Online, which answers the Offline above.
  EXPECT_EQ(reg(ref, "new", lu::LiveConnectionKind::Voice, *s).transition, lu::PresenceTransition::Online);
  // Without another connection's participation the row goes, as before.
  ASSERT_EQ(*run(voice::participant_remove(pool(), *s, ref, "new")), live_session::RemoveOutcome::removed);
  EXPECT_EQ(run(lu::unregister_live_connection(pool(), ref, "new"))->transition, lu::PresenceTransition::Offline);
  EXPECT_EQ(scalar("SELECT COUNT(*)::text AS v FROM live_users WHERE user_ref = '" + ref + "'"), "0");
}

// Positional like its voice counterpart, with the camera flag as the last field.
video::UserParticipant video_participant(const std::string& ref, Uuid session, const std::string& conn, bool cam) {
  return {ref, session, name_of(ref), "live.test", vostrel_common::now_utc(), conn, cam};
}

// A join stores the record as given, each flag in its own column, and the lists read it back whole.
TEST(LiveSession, AJoinStoresEachKindsRecordWhole) {
  // Voice and video are checked side by side so that a column confused between the two kinds would
  // show.
  const Channel c;
  auto voice_id = run(voice::create_session(pool(), c.channel, c.community, "i1"));
  auto video_id = run(video::create_session(pool(), c.channel, c.community, "i1"));
  ASSERT_TRUE(voice_id && video_id);
  auto speaker = voice_participant(fresh_user(), *voice_id, "c-voice");
  // Only one of the two voice flags is set. If the store swapped them, the comparison below would
  // fail, which equal flags could not reveal.
  speaker.deafened = true;
  const auto camera = video_participant(fresh_user(), *video_id, "c-video", true);
  ASSERT_TRUE(run(voice::participant_add(pool(), speaker, ttl())));
  ASSERT_TRUE(run(video::participant_add(pool(), camera, ttl())));
  auto speakers = run(voice::list_participants_for_channel(pool(), c.channel));
  auto cameras = run(video::list_participants(pool(), *video_id));
  ASSERT_TRUE(speakers && cameras);
  // Compares the complete records, including the join time, so what the caller passes has to
  // survive the trip through the database unchanged.
  EXPECT_EQ(*speakers, std::vector{speaker});
  EXPECT_EQ(*cameras, std::vector{camera});
}

// Mirrors the voice rules for video: one session for each channel, a move that returns the earlier
// connection, and refusals that tell a missing participant from a missing session.
TEST(VideoSession, SessionsParticipantsAndCamera) {
  const Channel c, other;
  auto first = run(video::create_or_get_session_for_channel_with_status(pool(), c.channel, c.community, "v1"));
  auto second = run(video::create_or_get_session_for_channel_with_status(pool(), c.channel, c.community, "v2"));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->created);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(first->session_id, second->session_id);
  auto elsewhere = run(video::create_session(pool(), other.channel, other.community, "v2"));
  ASSERT_TRUE(elsewhere);

  const auto ref = fresh_user();
  ASSERT_TRUE(run(video::participant_add(pool(), video_participant(ref, first->session_id, "k1", false), ttl(), "v1")));
  // Turned on before the move, while the next join passes false, so the check after it shows that
  // the stored flag wins.
  ASSERT_TRUE(run(video::participant_set_camera_enabled(pool(), first->session_id, ref, true)));
  auto moved = run(video::participant_add(pool(), video_participant(ref, *elsewhere, "k2", false), ttl()));
  ASSERT_TRUE(moved && *moved);
  // The instance "v1" is what the first join recorded. The second join names no instance, which
  // does not affect the answer about the previous one.
  EXPECT_EQ(**moved, (video::PreviousParticipation{"v1", "k1"}));
  auto listed = run(video::list_participants(pool(), *elsewhere));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].camera_enabled) << "the moved row keeps its camera flag";

  // The session is still valid but the user has moved away from it, so the participant is reported
  // missing. Once the session has expired, the identical call reports the session instead.
  auto not_there = run(video::participant_set_camera_enabled(pool(), first->session_id, ref, false));
  ASSERT_FALSE(not_there);
  EXPECT_TRUE(not_there.error().is(video::VideoSessionError::ParticipantNotFound));
  sql("UPDATE live_video SET expires_on = now() - interval '1 s' WHERE session_id = " + lit(first->session_id));
  auto expired = run(video::participant_set_camera_enabled(pool(), first->session_id, ref, false));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().is(Kind::SessionNotFound));
  // Asking for an expired session by its id is an error, whereas asking by channel below gives an
  // empty list.
  auto gone = run(video::list_participants(pool(), first->session_id));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(Kind::SessionNotFound));
  auto empty = run(video::list_participants_for_channel(pool(), c.channel));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  EXPECT_EQ(*run(video::participant_remove(pool(), *elsewhere, ref, "k2")), live_session::RemoveOutcome::removed);
  EXPECT_TRUE(*run(video::close_session(pool(), *elsewhere)));
}

// Positional again, with the role as the last field. The role decides whether the removal of a
// participant ends the whole broadcast.
ss::ScreenshareParticipant ss_participant(const std::string& ref, Uuid session, const std::string& conn,
                                          ss::ScreenshareRole role) {
  return {ref, session, name_of(ref), "live.test", vostrel_common::now_utc(), conn, role};
}

// A broadcaster reconnects from a second instance while viewers come and go. The state carries
// over from block to block, so the steps cannot be reordered.
TEST(ScreenshareSession, TakeOverViewersAndEnd) {
  const Channel c;
  const auto caster = fresh_user();
  auto created = run(ss::create_or_get_broadcast_session(pool(), c.community, c.channel, caster, "i1", "bc1"));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(created->created);
  auto session = created->session;
  ASSERT_TRUE(run(ss::participant_add(pool(), session, ss_participant(caster, session.session_id, "bc1",
                                                                      ss::ScreenshareRole::Broadcaster),
                                      ttl(), "i1")));

  // Asking for the broadcast again returns the stored session with its present holder, still i1
  // and bc1. This call alone takes nothing over.
  auto taken = run(ss::create_or_get_broadcast_session(pool(), c.community, c.channel, caster, "i2", "bc2"));
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_FALSE(taken->created);
  EXPECT_EQ(taken->session.session_id, session.session_id);
  EXPECT_EQ(taken->session.instance_id, "i1");
  EXPECT_EQ(taken->session.broadcaster_connection_id, "bc1");
  // The copy is given the new holder before the broadcaster joins with it. After that join the
  // stored broadcast belongs to bc2, as the later checks show.
  session.instance_id = "i2";
  session.broadcaster_connection_id = "bc2";
  auto previous = run(ss::participant_add(pool(), session, ss_participant(caster, session.session_id, "bc2",
                                                                          ss::ScreenshareRole::Broadcaster),
                                          ttl(), "i2"));
  ASSERT_TRUE(previous && *previous);
  // The close request goes to the instance that holds bc1, not to the one that just took over.
  EXPECT_EQ(**previous, (ss::PreviousParticipation{"i1", "bc1"}));

  const auto v1 = fresh_user();
  const auto v2 = fresh_user();
  // Two viewers join so that one can leave while the other is still there to be affected by the
  // end of the broadcast.
  for (const auto& v : {v1, v2}) {
    ASSERT_TRUE(run(ss::participant_add(pool(), session,
                                        ss_participant(v, session.session_id, "c-" + v, ss::ScreenshareRole::Viewer),
                                        ttl())));
  }
  auto broadcast = run(ss::get_broadcast(pool(), c.channel, caster));
  ASSERT_TRUE(broadcast) << broadcast.error().text();
  // The connection reported is the new one, so the join moved the broadcast along with the
  // participation.
  EXPECT_EQ(broadcast->connection_id, "bc2");
  EXPECT_EQ(run(ss::list_broadcasts_for_channel(pool(), c.channel))->size(), 1u);
  auto viewers = run(ss::list_viewers_for_broadcast(pool(), c.channel, caster));
  ASSERT_TRUE(viewers);
  // The broadcaster also has a participation row but is not counted among the viewers.
  EXPECT_EQ(viewers->size(), 2u);

  // A viewer leaving ends nothing else.
  EXPECT_EQ(*run(ss::participant_remove(pool(), session.session_id, v2, "c-" + v2)), live_session::RemoveOutcome::removed);
  EXPECT_EQ(run(ss::list_viewers_for_broadcast(pool(), c.channel, caster))->size(), 1u);
  // The broadcaster's earlier connection changes nothing; its current one ends the broadcast.
  EXPECT_EQ(*run(ss::participant_remove(pool(), session.session_id, caster, "bc1")),
            live_session::RemoveOutcome::taken_over);
  // The session exists but bc1 no longer holds it, so nothing is closed. At the end of the test
  // the same call gives gone, because then there is no session left.
  EXPECT_EQ(*run(ss::end_broadcast_of_connection(pool(), session.session_id, "bc1")),
            live_session::CloseIfHeld::held_by_another);
  EXPECT_EQ(run(ss::list_viewers_for_broadcast(pool(), c.channel, caster))->size(), 1u);
  // Removing the broadcaster's current connection ends the broadcast: the remaining viewer's
  // participation disappears and that viewer's active session is cleared, without a removal call
  // for the viewer.
  EXPECT_EQ(*run(ss::participant_remove(pool(), session.session_id, caster, "bc2")), live_session::RemoveOutcome::removed);
  EXPECT_EQ(scalar("SELECT COUNT(*)::text AS v FROM live_screenshare_session_participants WHERE session_id = " +
                   lit(session.session_id)),
            "0");
  EXPECT_EQ(scalar("SELECT COALESCE(active_screenshare_session_id::text, 'none') AS v FROM live_users "
                   "WHERE user_ref = '" + v1 + "'"),
            "none");
  // Listing the viewers of an ended broadcast is an error and not an empty list, so callers can
  // tell "no viewers" from "no broadcast".
  auto no_broadcast = run(ss::list_viewers_for_broadcast(pool(), c.channel, caster));
  ASSERT_FALSE(no_broadcast);
  EXPECT_TRUE(no_broadcast.error().is(ss::ScreenshareSessionError::BroadcastNotFound));
  auto no_get = run(ss::get_broadcast(pool(), c.channel, caster));
  ASSERT_FALSE(no_get);
  EXPECT_EQ(no_get.error().text(), "Broadcast not found");
  EXPECT_EQ(*run(ss::end_broadcast_of_connection(pool(), session.session_id, "bc2")), live_session::CloseIfHeld::gone);
}

// The broadcaster never joins as a participant here, only a viewer does. The end must therefore go
// by the connection stored with the session itself.
TEST(ScreenshareSession, TheHostingConnectionEndsItsBroadcastWithTheViewers) {
  const Channel c;
  const auto caster = fresh_user();
  const auto viewer = fresh_user();
  auto created = run(ss::create_or_get_broadcast_session(pool(), c.community, c.channel, caster, "i1", "bc1"));
  ASSERT_TRUE(created) << created.error().text();
  const auto session = created->session;
  ASSERT_TRUE(run(ss::participant_add(pool(), session,
                                      ss_participant(viewer, session.session_id, "cv", ss::ScreenshareRole::Viewer),
                                      ttl())));
  EXPECT_EQ(*run(ss::end_broadcast_of_connection(pool(), session.session_id, "bc1")), live_session::CloseIfHeld::closed);
  EXPECT_EQ(scalar("SELECT COUNT(*)::text AS v FROM live_screenshare WHERE session_id = " + lit(session.session_id)),
            "0");
  EXPECT_EQ(scalar("SELECT COUNT(*)::text AS v FROM live_screenshare_session_participants WHERE user_ref = '" +
                   viewer + "'"),
            "0");
  // The viewer's live row survives and only its reference to the screenshare is cleared.
  EXPECT_EQ(scalar("SELECT COALESCE(active_screenshare_session_id::text, 'none') AS v FROM live_users "
                   "WHERE user_ref = '" + viewer + "'"),
            "none");
}

TEST(ScreenshareSession, ExpiredBroadcastStartsAnewAndStartDefaultsToNow) {
  const Channel c;
  const auto caster = fresh_user();
  auto first = run(ss::create_or_get_broadcast_session(pool(), c.community, c.channel, caster, "i1", "k1"));
  ASSERT_TRUE(first);
  // The live row is inserted by hand because the broadcaster has not joined, and joining is what
  // would otherwise have created it.
  sql("INSERT INTO live_users (user_ref, username, home_server, expires_on) VALUES ('" + caster + "', '" +
      name_of(caster) + "', 'live.test', now() + interval '30 s')");
  // No broadcaster participation row: the start is the database's current time.
  const auto before = vostrel_common::now_utc() - std::chrono::seconds(5);
  auto b = run(ss::get_broadcast(pool(), c.channel, caster));
  ASSERT_TRUE(b) << b.error().text();
  // The margin of five seconds allows for small differences between the database's clock and this
  // machine's.
  EXPECT_GT(b->date_started, before);

  sql("UPDATE live_screenshare SET expires_on = now() - interval '1 s' WHERE session_id = " +
      lit(first->session.session_id));
  // The expired broadcast of the same user in the same channel gives way to a new one with another
  // id, and the caller learns that it replaced one.
  auto second = run(ss::create_or_get_broadcast_session(pool(), c.community, c.channel, caster, "i2", "k2"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->created);
  EXPECT_TRUE(second->replaced_expired);
  EXPECT_FALSE(first->replaced_expired);
  EXPECT_NE(second->session.session_id, first->session.session_id);
  // The match is on the exact spelling: a text that is not recognised falls back to the role with
  // fewer rights over the broadcast.
  EXPECT_EQ(ss::role_from_text("Broadcaster"), ss::ScreenshareRole::Viewer);
}

// Mixes expired and valid rows so that each count can be traced to one cause. The later parts
// reuse the variables filled by the callbacks.
TEST(LivePurge, DeletesExpiredRowsAndReportsPurgedUsers) {
  const auto live = fresh_user();
  const auto expired = fresh_user();
  const Channel c;
  auto s = run(voice::create_session(pool(), c.channel, c.community, "inst"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(run(voice::participant_add(pool(), voice_participant(live, *s, "k1"), ttl())));
  // The user who will expire sits in a video session, so the voice purge has to remove a
  // participation that belongs to another kind.
  ASSERT_TRUE(run(video::participant_add(
      pool(), video_participant(expired, *run(video::create_session(pool(), Uuid7::generate(), c.community, "i")),
                                "k2", false),
      ttl())));
  // Only the live row is expired. The video participation itself is still valid and can disappear
  // only together with its user.
  sql("UPDATE live_users SET expires_on = now() - interval '1 s' WHERE user_ref = '" + expired + "'");
  // An expired session whose participant is fresh goes alone.
  sql("UPDATE live_voice_sessions SET expires_on = now() - interval '1 s' WHERE session_id = " + lit(*s));

  std::vector<lu::PresenceChange> announced;
  std::vector<lu::ClosedSession> closed;
  // The callback receives the result of the purge and copies out what the checks need. The
  // conversion to presence changes can fail, so it is checked before it is dereferenced.
  auto stats = run(voice::purge_expired_live_voice_records(pool(), [&](const lu::PurgeStats& st) {
    auto changes = st.purged_offline_changes();
    ASSERT_TRUE(changes);
    announced = *changes;
    closed = st.closed_sessions;
  }));
  ASSERT_TRUE(stats) << stats.error().text();
  // The purged session's channel is reported, for its Closed event.
  EXPECT_EQ(closed, (std::vector<lu::ClosedSession>{{c.community, c.channel, ""}}));
  // The cascaded participation of the purged user is not counted.
  EXPECT_EQ(stats->session_participants, 0u);
  // One session and one live user were purged, each expired by its own statement above.
  EXPECT_EQ(stats->sessions, 1u);
  EXPECT_EQ(stats->live_users, 1u);
  EXPECT_EQ(announced, (std::vector<lu::PresenceChange>{
                           {expired, name_of(expired), "live.test", lu::PresenceTransition::Offline}}));
  EXPECT_EQ(scalar("SELECT COUNT(*)::text AS v FROM live_video_session_participants WHERE user_ref = '" + expired +
                   "'"),
            "0")
      << "the cascade removes the purged user's participations";
  // The participation outlives its purged session, as its own expiry has not been reached. A close
  // would have removed it.
  EXPECT_EQ(scalar("SELECT COUNT(*)::text AS v FROM live_voice_session_participants WHERE user_ref = '" + live + "'"),
            "1");

  // Only a participant row expired: it goes, nobody is announced; then nothing is left to purge.
  sql("UPDATE live_voice_session_participants SET expires_on = now() WHERE user_ref = '" + live + "'");
  // The first pass removes the single expired participation and the second finds nothing, which
  // also shows that purging again is harmless.
  for (std::uint64_t expected : {1u, 0u}) {
    // Filled with a marker first, so an empty list afterwards proves that the callback ran even
    // when there was nothing to report.
    announced = {{"sentinel", "", "", lu::PresenceTransition::Unchanged}};
    auto next = run(voice::purge_expired_live_voice_records(pool(), [&](const lu::PurgeStats& st) {
      announced = *st.purged_offline_changes();
    }));
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->session_participants, expected);
    EXPECT_EQ(next->sessions + next->live_users, 0u);
    EXPECT_TRUE(announced.empty());
  }

  // An expired broadcast is reported with its broadcaster.
  const Channel shared;
  const auto caster = fresh_user();
  ASSERT_TRUE(run(ss::create_or_get_broadcast_session(pool(), shared.community, shared.channel, caster, "i", "b")));
  // The channel id is turned into a plain Uuid through its bytes, since lit accepts only that
  // type.
  sql("UPDATE live_screenshare SET expires_on = now() - interval '1 s' WHERE channel_id = " + lit(Uuid{shared.channel.bytes()}));
  auto broadcast = run(ss::purge_expired_live_screenshare_records(pool(), [&](const lu::PurgeStats& st) {
    closed = st.closed_sessions;
  }));
  ASSERT_TRUE(broadcast) << broadcast.error().text();
  // The third field names the broadcaster here, while for a voice session it is empty: a channel
  // can hold several broadcasts, so the channel alone would not identify the one that ended.
  EXPECT_EQ(closed, (std::vector<lu::ClosedSession>{{shared.community, shared.channel, caster}}));

  lu::PurgeStats bad;
  // The username is a number where text is expected, so the conversion has to fail as a whole
  // instead of announcing a user with a broken name.
  bad.purged_live_users.push_back(boost::json::object{{"user_ref", "a@b"}, {"username", 1}});
  auto parsed = bad.purged_offline_changes();
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "parse purged live users");
}

}  // namespace
}  // namespace vostrel_db
