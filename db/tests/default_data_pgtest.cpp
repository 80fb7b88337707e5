/*
 * Runs the default-data bootstrap against real PostgreSQL databases and judges it by the rows it
 * leaves and the events it logs. Each test migrates a database of its own, runs the bootstrap once
 * or more through a pool, and reads the result back with small query coroutines driven by run().
 * Between two starts the tests change rows, take the bootstrap lock or install refusing triggers,
 * so they depend on the order of migrate, prepare, start, inspect. Log capture has to begin before
 * the start whose events are checked.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "db/default_data.hpp"
#include "db/migrate.hpp"
#include "db/tests/pg_fixture.hpp"
#include "models/core_json.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vostrel_db {
namespace {

using boost::asio::awaitable;
using testing::run;

// Start-up events logged since the last call, "level|message" each.
class LogCapture {
 public:
  // The target begins with a space, so a match at the line's first space means that it directly
  // follows the level. "info vostrel_api::server created default admin user" matches at 4 and
  // becomes "info|created default admin user". A message that merely mentions the target further
  // on is skipped, as are events of other targets.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const std::string target = " vostrel_api::server ";
    for (const auto& line : capture_.lines()) {
      size_t at = line.find(target);
      if (at != std::string::npos && line.find(' ') == at) {
        out.push_back(line.substr(0, at) + "|" + line.substr(at + target.size()));
      }
    }
    // Without this a second call would return the first start's events again, and the checks that
    // a later start logs nothing would fail. Skipped lines are dropped too.
    capture_.clear();
    return out;
  }

 private:
  vostrel_common::log::Capture capture_;
};

struct Db {
  std::string url;
  PoolPtr pool;
};

// The suffix keeps the tests' databases apart, so counts over whole tables are exact. A failed
// migration throws, which ends the test before the pool is made.
Db fresh_migrated(const std::string& suffix) {
  Db db{testing::create_database(suffix), nullptr};
  auto m = run(run_migrations_from_url(db.url));
  if (!m) throw std::runtime_error(m.error().text());
  db.pool = *create_pool(db.url);
  return db;
}

// The statement has to return at least one row with an integer column named c. A failed acquire or
// query throws, so it cannot pass for a count.
awaitable<std::int64_t> scalar(PoolPtr pool, std::string statement) {
  auto conn = co_await pool->acquire();
  if (!conn) throw std::runtime_error(conn.error().text());
  auto r = co_await conn->query(std::move(statement));
  if (!r) throw std::runtime_error(r.error().text());
  co_return *r->row(0).integer("c");
}

// Reads column t of the first row, with NULL as an empty string. That also lets it run writes
// ending in RETURNING NULL::text AS t, as long as they touch a row.
awaitable<std::string> text(PoolPtr pool, std::string statement) {
  auto conn = co_await pool->acquire();
  if (!conn) throw std::runtime_error(conn.error().text());
  auto r = co_await conn->query(std::move(statement));
  if (!r) throw std::runtime_error(r.error().text());
  co_return r->row(0).is_null("t") ? std::string() : *r->row(0).text("t");
}

// Every seeded table's full content as one text, to compare two states.
std::string snapshot(const PoolPtr& pool) {
  std::string out;
  // x is the whole row cast to text, so a change in any column shows. Sorting by that text keeps
  // the result independent of the order rows come back in, and an empty table contributes just its
  // name.
  for (const char* table : {"users", "user_profiles", "server_roles", "user_server_roles", "communities",
                            "community_roles", "user_community_roles", "community_members", "channels",
                            "server_settings"}) {
    out += table;
    out += run(text(pool, std::string("SELECT string_agg(x::text, ',' ORDER BY x::text) AS t FROM ") + table + " x"));
    out += "\n";
  }
  return out;
}

awaitable<void> bootstrap(PoolPtr pool) { co_await default_data::bootstrap_default_data(pool, "boot.test", "vostrel"); }

TEST(DefaultData, FirstStartSeedsEverythingAndSecondChangesNothing) {
  auto db = fresh_migrated("boot");
  LogCapture logs;
  run(bootstrap(db.pool));
  // The whole list is compared, so a missing line, an extra warning or a changed order fails.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "info|created default admin user",
                              "info|created default Server Admin role",
                              "info|created default Member server role",
                              "info|created default Main community",
                              "info|created Staff Lounge private community",
                          }));
  struct Case {
    const char* what;
    const char* statement;
    std::int64_t want;
  };
  // The counts run over both communities together: 3 users give 5 memberships because a user in
  // both is counted twice. The two grant counts are lengths of the stored JSON arrays, and the
  // later-start test relies on the 46.
  const Case cases[] = {
      {"admin grants", "SELECT jsonb_array_length(permissions)::bigint AS c FROM server_roles WHERE name = 'Server Admin'", 46},
      {"member grants", "SELECT jsonb_array_length(permissions)::bigint AS c FROM server_roles WHERE name = 'Member'", 2},
      {"channels", "SELECT COUNT(*)::bigint AS c FROM channels", 12},
      {"private channels", "SELECT COUNT(*)::bigint AS c FROM channels WHERE NOT is_public", 2},
      {"members", "SELECT COUNT(*)::bigint AS c FROM community_members", 5},
      {"role assignments", "SELECT COUNT(*)::bigint AS c FROM user_community_roles", 7},
      {"users", "SELECT COUNT(*)::bigint AS c FROM users WHERE email = user_ref AND home_server = 'boot.test'", 3},
      {"settings", "SELECT COUNT(*)::bigint AS c FROM server_settings", 1},
      {"admin is admin",
       "SELECT COUNT(*)::bigint AS c FROM user_server_roles usr JOIN server_roles sr ON sr.id = usr.role_id "
       "WHERE usr.user_ref = 'admin@boot.test' AND sr.name = 'Server Admin'",
       1},
      {"others are members",
       "SELECT COUNT(*)::bigint AS c FROM user_server_roles usr JOIN server_roles sr ON sr.id = usr.role_id "
       "WHERE usr.user_ref IN ('moderator@boot.test', 'user@boot.test') AND sr.name = 'Member'",
       2},
      {"text-only has no capabilities", "SELECT COUNT(*)::bigint AS c FROM channels WHERE name = 'text-only' AND capabilities = '[]'", 1},
      {"moderator holds Moderator",
       "SELECT COUNT(*)::bigint AS c FROM user_community_roles ucr JOIN community_roles cr ON cr.id = ucr.role_id "
       "AND cr.community_id = ucr.community_id WHERE cr.name IN ('Moderator', 'Channel Access') "
       "AND ucr.user_ref = 'moderator@boot.test'",
       2},
  };
  for (const auto& c : cases) EXPECT_EQ(run(scalar(db.pool, c.statement)), c.want) << c.what;

  // The Moderator role opens exactly Main's members-only channel.
  auto main = run(default_data::community_id_by_name(db.pool, "Main"));
  // The outer check is for a failed lookup, the inner one for a name that was not found. Both must
  // hold before the double dereference below.
  ASSERT_TRUE(main && *main);
  auto members_only = run(default_data::channel_id_by_name(db.pool, **main, "members-only"));
  ASSERT_TRUE(members_only && *members_only);
  // The expected grants are built from the ids just looked up, so the stored ones must name this
  // database's community and channel, not merely have the right form.
  auto stored = vostrel_models::auth::permissions_from_stored(run(text(
      db.pool, "SELECT permissions::text AS t FROM community_roles WHERE name = 'Moderator'")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, default_data::private_channel_moderator_permissions(**main, **members_only));

  // Ids and dates are part of the snapshot, so a second start that deleted and recreated equal
  // rows would be noticed.
  const auto before = snapshot(db.pool);
  run(bootstrap(db.pool));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(snapshot(db.pool), before);
}

// Changes roles by hand between two starts and checks what the second one puts back and what it
// leaves. The arithmetic is 46 grants, less the first, plus one custom, which is 46 again, and
// then 47 once the missing grant returns.
TEST(DefaultData, LaterStartsRestoreAdminGrantsAndBootstrapRoles) {
  auto db = fresh_migrated("boot_later");
  run(bootstrap(db.pool));
  // An administrator removed the first grant, added one of their own, and made moderator an admin.
  run(text(db.pool,
           "UPDATE server_roles SET permissions = (permissions - 0) || "
           "'[{\"entity\": \"community\", \"action\": \"view\", \"instance\": \"custom\"}]' "
           "WHERE name = 'Server Admin' RETURNING NULL::text AS t"));
  // The moderator now holds two server roles, Member from the first start and Server Admin from
  // here.
  run(text(db.pool,
           "INSERT INTO user_server_roles (user_ref, role_id) SELECT 'moderator@boot.test', id FROM server_roles "
           "WHERE name = 'Server Admin' RETURNING NULL::text AS t"));
  LogCapture logs;
  run(bootstrap(db.pool));
  // The repairs are made without a start-up event; the lines seen on a first start are for created
  // data.
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(run(scalar(db.pool, "SELECT jsonb_array_length(permissions)::bigint AS c FROM server_roles WHERE name = 'Server Admin'")), 47);
  // Removing index 0 moved the other 45 defaults to 0 through 44, so the custom grant landed at
  // 45. Finding it still there shows that the stored list is extended, not rebuilt.
  EXPECT_EQ(run(text(db.pool, "SELECT permissions->45->>'instance' AS t FROM server_roles WHERE name = 'Server Admin'")),
            "custom");
  // The restored grant is appended after the custom one, at index 46, and is the default that
  // stood first.
  EXPECT_EQ(run(text(db.pool,
                     "SELECT (permissions->46->>'entity') || ' ' || (permissions->46->>'action') AS t FROM server_roles "
                     "WHERE name = 'Server Admin'")),
            "user view");
  // A role left over from the manual change would appear in the aggregate beside Member.
  EXPECT_EQ(run(text(db.pool,
                     "SELECT string_agg(sr.name, ',') AS t FROM user_server_roles usr JOIN server_roles sr ON "
                     "sr.id = usr.role_id WHERE usr.user_ref = 'moderator@boot.test'")),
            "Member");
}

TEST(DefaultData, OtherAccountsPreventSeedingUsers) {
  auto db = fresh_migrated("boot_others");
  // One account is enough, even one whose home server is not the one being started.
  run(text(db.pool, "INSERT INTO users (username, home_server, date_created) VALUES ('someone', 'else.test', now()) "
                    "RETURNING NULL::text AS t"));
  LogCapture logs;
  run(bootstrap(db.pool));
  auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info|created default admin user"), 0);
  // Information lines are allowed here, but declining to seed must not be reported as a warning.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("warning|", 0), std::string::npos) << line;
  EXPECT_EQ(run(scalar(db.pool, "SELECT COUNT(*)::bigint AS c FROM user_server_roles")), 0);
  EXPECT_EQ(run(scalar(db.pool, "SELECT COUNT(*)::bigint AS c FROM communities")), 0);
}

TEST(DefaultData, TwoServersStartingTogetherSeedOnce) {
  auto db = fresh_migrated("boot_race");
  // Both starts share one pool and one io context, so they interleave at their awaits. The
  // expected totals are those of a single start, whichever of the two does the seeding.
  boost::asio::co_spawn(testing::io(), bootstrap(db.pool), boost::asio::detached);
  run(bootstrap(db.pool));
  EXPECT_EQ(run(scalar(db.pool, "SELECT COUNT(*)::bigint AS c FROM communities WHERE name = 'Main'")), 1);
  EXPECT_EQ(run(scalar(db.pool, "SELECT COUNT(*)::bigint AS c FROM channels")), 12);
  EXPECT_EQ(run(scalar(db.pool, "SELECT COUNT(*)::bigint AS c FROM users")), 3);
}

// Another instance that is seeding holds the lock: a start waits for it rather than skipping the
// seeding, and a step that fails is logged with what failed while the later steps still run.
TEST(DefaultData, AStartWaitsForTheLockAndLogsEachFailedStep) {
  auto db = fresh_migrated("boot_wait");
  LogCapture logs;
  run([](PoolPtr pool) -> awaitable<void> {
    // A session-level advisory lock belongs to the connection that took it, so the same dedicated
    // connection must stay open and later do the unlocking.
    auto holder = co_await pool->open_dedicated();
    if (!holder) throw std::runtime_error(holder.error().text());
    // One member of Main and one of its channels cannot be written.
    auto prepared = co_await (*holder)->execute_script(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'refused %', TG_TABLE_NAME; END $$;"
        "CREATE TRIGGER refuse_member BEFORE INSERT ON community_members FOR EACH ROW "
        "WHEN (NEW.user_ref = 'user@boot.test') EXECUTE FUNCTION refuse();"
        "CREATE TRIGGER refuse_channel BEFORE INSERT ON channels FOR EACH ROW "
        "WHEN (NEW.name = 'members-only') EXECUTE FUNCTION refuse();"
        "SELECT pg_advisory_lock(" + std::to_string(default_data::kBootstrapLockKey) + ")",
        std::chrono::seconds(10));
    if (!prepared) throw std::runtime_error(prepared.error().text());

    bool done = false;
    // The pool and the flag are passed as parameters, not captured: parameters live in the
    // coroutine's frame, while captures would go with the temporary lambda. done itself lives in
    // the outer coroutine, which therefore has to wait for the start.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](PoolPtr pool, bool& done) -> awaitable<void> {
          co_await bootstrap(pool);
          done = true;
        }(pool, done),
        boost::asio::detached);
    co_await testing::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(done) << "the start went on without the lock";
    // Seeing no users after 1.5 seconds shows that the lock is taken before the first account is
    // written, not only before the end.
    const auto users_meanwhile = co_await scalar(pool, "SELECT COUNT(*)::bigint AS c FROM users");
    EXPECT_EQ(users_meanwhile, 0);

    auto released = co_await (*holder)->execute_script(
        "SELECT pg_advisory_unlock(" + std::to_string(default_data::kBootstrapLockKey) + ")", std::chrono::seconds(10));
    if (!released) throw std::runtime_error(released.error().text());
    // Polls for up to 300 times 100 ms, or 30 seconds, and stops as soon as the start has
    // finished.
    for (int i = 0; i < 300 && !done; ++i) co_await testing::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(done);
  }(db.pool));

  EXPECT_EQ(run(scalar(db.pool, "SELECT COUNT(*)::bigint AS c FROM users")), 3);
  EXPECT_EQ(run(scalar(db.pool,
                       "SELECT COUNT(*)::bigint AS c FROM community_members WHERE user_ref = 'admin@boot.test'")),
            2);
  // One refused channel out of the usual 12 leaves 11.
  EXPECT_EQ(run(scalar(db.pool, "SELECT COUNT(*)::bigint AS c FROM channels")), 11);
  struct Failed {
    const char* message;
    const char* what;
  };
  const auto lines = logs.lines();
  // The refused channel accounts for two warnings, one from the channel step and one from the
  // private channel step. The trigger adds the table name to its text, hence "refused channels".
  for (const auto& f : {Failed{"default community member bootstrap failed", "member=user@boot.test"},
                        Failed{"default channel bootstrap failed", "channel=members-only"},
                        Failed{"Main private channel bootstrap failed", "refused channels"}}) {
    const std::string prefix = std::string("warning|") + f.message;
    const auto found = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      // Three things must be on the same line: the step's message, the item concerned and the
      // database's own error text. Exactly one such line is expected per failure.
      return line.starts_with(prefix) && line.find(f.what) != std::string::npos &&
             line.find("refused ") != std::string::npos;
    });
    EXPECT_EQ(found, 1) << f.message << "\n" << fmt::format("{}", fmt::join(lines, "\n"));
  }
}

}  // namespace
}  // namespace vostrel_db
