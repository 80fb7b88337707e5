/*
 * Exercises the user, server-role, profile and settings stores against a real PostgreSQL database.
 * Each test obtains a pool, hands a store coroutine to run(), which drives it to its result, and
 * then checks the tables themselves with direct SQL, so that a wrong return value and a wrong
 * stored row both show. Most tests use the fixture's pool and keep apart by using their own home
 * servers and role names, so a new test needs names that are not taken. The settings test migrates
 * a database of its own, because it depends on a row being absent.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <regex>

#include "db/migrate.hpp"
#include "db/server_role.hpp"
#include "db/server_settings.hpp"
#include "db/tests/pg_fixture.hpp"
#include "db/user.hpp"
#include "db/user_profile.hpp"

namespace vostrel_db {
namespace {

using boost::asio::awaitable;
using testing::run;
using testing::sql_count;
using vostrel_models::auth::Permission;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::uuid7::Uuid7;
using SE = server_role::ServerRoleRepoError;
using UE = user::UserRepoError;

user::UserCreateRequest create_request(std::string name, std::string password = "correct horse") {
  user::UserCreateRequest r;
  r.username = name;
  r.password = std::move(password);
  r.email = name + "@mail.test";
  return r;
}

// The pool is taken before the coroutine runs (the fixture itself runs coroutines).
awaitable<std::expected<user::User, UE>> insert_in(PoolPtr pool, std::string home, user::UserCreateRequest r) {
  co_return co_await user::insert_user(std::move(pool), std::move(home), std::move(r));
}
awaitable<std::expected<user::User, UE>> insert(std::string home, user::UserCreateRequest r) {
  // This stays a plain function: made into a coroutine, it would call testing::pool() only once
  // run() was already driving it.
  return insert_in(testing::pool(), std::move(home), std::move(r));
}

// Two users with the same password are inserted, so that equal hashes or salts would reveal a salt
// that is not drawn per user.
TEST(UserStore, InsertStoresArgon2idHashAndEmptyProfile) {
  const auto before = std::chrono::system_clock::now();
  auto a = run(insert("id.test", create_request("hana")));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->username, "hana");
  EXPECT_EQ(a->home_server, "id.test");
  EXPECT_EQ(a->email, "hana@mail.test");
  // The earlier clock reading is cut to microseconds, the resolution of PostgreSQL timestamps.
  // Uncut, a row created within the same microsecond could compare as older than the reading.
  EXPECT_GE(a->date_created, std::chrono::time_point_cast<std::chrono::microseconds>(before));

  auto b = run(insert("id.test", create_request("hanb")));
  ASSERT_TRUE(b) << b.error().text();
  // The inner join drops a user who has no profile row, so the count of two below also proves that
  // insert_user wrote both profiles.
  auto rows = testing::sql(
      "SELECT u.username, u.password_hash, u.password_salt, p.description, p.avatar_url FROM users u "
      "JOIN user_profiles p ON p.user_ref = u.user_ref WHERE u.home_server = 'id.test' AND u.username IN ('hana', 'hanb') "
      "ORDER BY u.username");
  ASSERT_EQ(rows.size(), 2);
  // Pins the whole encoded form: argon2id, version 19, 19456 KiB of memory, two passes, one lane.
  // Unpadded base64 of 22 characters carries a 16-byte salt and 43 characters a 32-byte hash. The
  // group captures the salt for comparison with its column.
  const std::regex phc(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$([A-Za-z0-9+/]{22})\$[A-Za-z0-9+/]{43}$)");
  std::vector<std::string> hashes;
  for (int i = 0; i < rows.size(); ++i) {
    auto row = rows.row(i);
    auto hash = *row.text("password_hash");
    std::smatch m;
    // This has to be an ASSERT, as the captured group read next is empty when the match fails.
    ASSERT_TRUE(std::regex_match(hash, m, phc)) << hash;
    // The salt column repeats the base64 text embedded in the hash, not a separate value or raw
    // bytes.
    EXPECT_EQ(m[1].str(), *row.text("password_salt"));
    // The lengths are those of the literals, 13 and 11. They must follow if the default password
    // in create_request changes.
    EXPECT_EQ(argon2id_verify(hash.c_str(), "correct horse", 13), ARGON2_OK);
    EXPECT_NE(argon2id_verify(hash.c_str(), "wrong horse", 11), ARGON2_OK);
    // Dereferencing the text also requires a value: a fresh profile stores empty strings, not
    // NULL.
    EXPECT_EQ(*row.text("description"), "");
    EXPECT_EQ(*row.text("avatar_url"), "");
    hashes.push_back(hash);
  }
  EXPECT_NE(hashes[0], hashes[1]);
  EXPECT_NE(*rows.row(0).text("password_salt"), *rows.row(1).text("password_salt"));
}

// The second insert carries a different password, so an insert that overwrote on conflict would
// show up as a changed hash.
TEST(UserStore, DuplicateInsertIsUniqueViolationAndChangesNothing) {
  ASSERT_TRUE(run(insert("dup.test", create_request("dana"))));
  auto hash_before = *testing::sql("SELECT password_hash FROM users WHERE user_ref = 'dana@dup.test'").row(0).text("password_hash");
  auto again = run(insert("dup.test", create_request("dana", "another password")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, UE::Kind::Postgres);
  // The driver's error is optional in UserRepoError, so its presence is asserted before it is
  // dereferenced.
  ASSERT_TRUE(again.error().pg);
  EXPECT_TRUE(is_unique_violation(*again.error().pg));
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(again.error().text().rfind("postgres: ", 0), 0u);
  EXPECT_EQ(*testing::sql("SELECT password_hash FROM users WHERE user_ref = 'dana@dup.test'").row(0).text("password_hash"),
            hash_before);
  // One profile row means the failed attempt left no second one behind.
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM user_profiles WHERE user_ref = 'dana@dup.test'"), 1);
}

TEST(UserStore, LookupsCompareExactly) {
  ASSERT_TRUE(run(insert("look.test", create_request("Lena"))));
  testing::sql("INSERT INTO users (username, home_server, date_created) VALUES ('fed', 'peer.test', now())");
  struct Case {
    std::string username, home;  // by name when username is set, else by reference `home`
    bool found;
    bool has_email;
  };
  // Username and home server are both compared with their case, as the second and third rows show.
  // "Lenalook.test" lacks the '@', so a lookup that simply joined the two parts would wrongly find
  // it.
  const Case cases[] = {
      {"Lena", "look.test", true, true},
      {"lena", "look.test", false, false},
      {"Lena", "LOOK.test", false, false},
      {"", "Lena@look.test", true, true},
      {"", "Lenalook.test", false, false},
      {"", "fed@peer.test", true, false},
  };
  for (const auto& c : cases) {
    auto r = c.username.empty() ? run(user::get_user_by_user_ref(testing::pool(), c.home))
                                : run(user::get_user_by_username(testing::pool(), c.username, c.home));
    // A user who is not found is a successful call holding an empty optional. An error here would
    // mean that the query itself failed.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->has_value(), c.found) << c.username << " " << c.home;
    if (*r) {
      EXPECT_EQ((*r)->email.has_value(), c.has_email) << c.home;
    }
  }
}

// Also a plain function that returns the store's awaitable, so the pool is fetched at the call and
// not inside run().
awaitable<std::expected<Uuid7, SE>> new_role(std::string name, std::vector<Permission> perms) {
  vostrel_models::auth::CreateServerRoleRequest r;
  r.name = std::move(name);
  r.permissions = std::move(perms);
  return server_role::insert_server_role(testing::pool(), std::move(r));
}

TEST(ServerRoleStore, InsertReadAndDuplicateName) {
  const auto before = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto id = run(new_role("sr-empty", {}));
  ASSERT_TRUE(id) << id.error().text();
  // The high four bits of byte 6 hold a UUID's version: a byte of 0x7c, for example, shifts down
  // to 7.
  EXPECT_EQ((id->bytes()[6] >> 4), 7);
  auto role = run(server_role::get_server_role_by_id(testing::pool(), *id));
  // Two layers are checked: the query succeeded, and it found a row.
  ASSERT_TRUE(role && *role);
  EXPECT_EQ((*role)->name, "sr-empty");
  EXPECT_FALSE((*role)->description);
  EXPECT_TRUE((*role)->permissions.empty());
  EXPECT_GE((*role)->date_created, before);
  // An empty permission list is stored as a JSON array, not as NULL, and so reads back through the
  // same path as a filled one.
  EXPECT_EQ(*testing::sql("SELECT permissions::text AS p FROM server_roles WHERE name = 'sr-empty'").row(0).text("p"), "[]");

  auto dup = run(new_role("sr-empty", {}));
  ASSERT_FALSE(dup);
  ASSERT_TRUE(dup.error().pg);
  EXPECT_TRUE(server_role::is_unique_violation(*dup.error().pg));

  // As with users, an unknown id is an empty result and not an error.
  auto unknown = run(server_role::get_server_role_by_id(testing::pool(), Uuid7::generate()));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // A foreign-key error is not a unique violation.
  testing::sql("INSERT INTO users (username, home_server, date_created) VALUES ('fk', 'sr.test', now())");
  // Replacing with an empty list succeeds for a user who exists and holds no roles.
  auto fk = run(server_role::replace_server_roles_for_user(testing::pool(), "fk@sr.test", {}));
  ASSERT_TRUE(fk);
  // The error is built by hand because only its SQLSTATE matters: 23503 is a foreign-key
  // violation, while a unique violation is 23505. The closed-connection error below has no
  // SQLSTATE at all.
  PgError fk_error{PgError::Kind::Statement, "fk", "23503"};
  EXPECT_FALSE(server_role::is_unique_violation(fk_error));
  EXPECT_FALSE(server_role::is_unique_violation(PgError{PgError::Kind::Closed, "lost", ""}));
}

TEST(ServerRoleStore, GrantsAndEffectivePermissions) {
  auto pool = testing::pool();
  testing::sql("INSERT INTO users (username, home_server, date_created) VALUES ('gina', 'sr.test', now()), "
               "('nobody', 'sr.test', now())");
  // Both roles hold this permission, so the effective list shows whether duplicates are merged.
  const Permission shared{PermissionEntity::User, "view", "*"};
  // sr-zeta is created and assigned before sr-alpha, so the expected order of alpha before zeta
  // can come only from sorting by name.
  auto zeta = run(new_role("sr-zeta", {shared, Permission{PermissionEntity::Events, "connect", "*"}}));
  auto alpha = run(new_role("sr-alpha", {shared}));
  ASSERT_TRUE(zeta && alpha);

  // One assignment and the state expected after it. An empty names_after means that the list is
  // not compared for that step, not that it must be empty.
  struct Step {
    const char* what;
    std::string user;
    std::vector<Uuid7> roles;
    std::optional<SE::Kind> error;
    std::vector<std::string> names_after;
  };
  // The steps build on each other: the two refusals come first, and the later ones add to the
  // roles gina already holds. Reordering them changes the expected names.
  const std::vector<Step> steps = {
      {"assign unknown role", "gina@sr.test", {Uuid7::generate()}, SE::Kind::RoleOrUserNotFound, {}},
      {"assign to unknown user", "ghost@sr.test", {*zeta}, SE::Kind::RoleOrUserNotFound, {}},
      {"assign", "gina@sr.test", {*zeta}, std::nullopt, {"sr-zeta"}},
      {"assign again", "gina@sr.test", {*zeta}, std::nullopt, {"sr-zeta"}},
      {"assign second", "gina@sr.test", {*alpha}, std::nullopt, {"sr-alpha", "sr-zeta"}},
  };
  for (const auto& s : steps) {
    auto r = run(server_role::assign_server_role_to_user(pool, s.user, s.roles.front()));
    // The comparison works both ways: a step without an expected error must succeed, and one with
    // an error must fail.
    EXPECT_EQ(r.has_value(), !s.error) << s.what;
    if (!r && s.error) {
      EXPECT_EQ(r.error().kind, *s.error) << s.what;
    }
    // The list read is gina's even when the step concerns another user.
    auto roles = run(server_role::list_assigned_server_roles_for_user(pool, "gina@sr.test"));
    ASSERT_TRUE(roles);
    std::vector<std::string> names;
    for (const auto& role : *roles) names.push_back(role.name);
    if (!s.names_after.empty()) {
      EXPECT_EQ(names, s.names_after) << s.what;
    }
  }
  // Three successful assignments leave two rows, since assigning sr-zeta again adds none.
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM user_server_roles WHERE user_ref = 'gina@sr.test'"),
            2);

  auto perms = run(server_role::list_effective_server_permissions(pool, "gina@sr.test"));
  ASSERT_TRUE(perms);
  // sr-zeta contributes two permissions and sr-alpha one. The shared one is kept twice, so callers
  // receive a concatenation and not a set.
  EXPECT_EQ(perms->size(), 3u);
  EXPECT_EQ(std::count(perms->begin(), perms->end(), shared), 2);
  auto none = run(server_role::list_effective_server_permissions(pool, "nobody@sr.test"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Replacement is all or nothing.
  auto unknown = run(server_role::replace_server_roles_for_user(pool, "gina@sr.test", {*alpha, Uuid7::generate()}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, SE::Kind::RoleOrUserNotFound);
  EXPECT_EQ(unknown.error().text(), "role or user not found");
  // Both earlier grants survive although one of the two requested roles exists. Had the old rows
  // been deleted outside the failed transaction, the count would be 0 or 1.
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM user_server_roles WHERE user_ref = 'gina@sr.test'"),
            2);
  // A role named twice in the request is stored once and does not fail as a duplicate.
  ASSERT_TRUE(run(server_role::replace_server_roles_for_user(pool, "gina@sr.test", {*alpha, *alpha})));
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM user_server_roles WHERE user_ref = 'gina@sr.test'"),
            1);
  ASSERT_TRUE(run(server_role::replace_server_roles_for_user(pool, "gina@sr.test", {})));
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM user_server_roles WHERE user_ref = 'gina@sr.test'"),
            0);
  // With no role to insert, no foreign key could reveal the missing user, so the store has to
  // check for the user itself.
  auto ghost = run(server_role::replace_server_roles_for_user(pool, "ghost@sr.test", {}));
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().kind, SE::Kind::RoleOrUserNotFound);

  // A stored list that is not an array of permissions fails every read of the role.
  ASSERT_TRUE(run(server_role::assign_server_role_to_user(pool, "gina@sr.test", *zeta)));
  // This is valid JSON of the wrong shape, an object where an array is expected, so it gets past
  // PostgreSQL and fails only when the store parses it. The assignment above is needed because
  // gina's roles were cleared before.
  testing::sql("UPDATE server_roles SET permissions = '{\"entity\": \"user\"}' WHERE name = 'sr-zeta'");
  auto broken = run(server_role::list_effective_server_permissions(pool, "gina@sr.test"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, SE::Kind::Json);
  auto broken_role = run(server_role::get_server_role_by_id(pool, *zeta));
  ASSERT_FALSE(broken_role);
  EXPECT_EQ(broken_role.error().kind, SE::Kind::Json);
  // Removes the role whose permissions cannot be read, so that no later read in this database
  // meets it.
  testing::sql("DELETE FROM server_roles WHERE name = 'sr-zeta'");
}

// Different default roles are passed on the first and second contact, which makes a wrongly
// repeated grant visible.
TEST(ForeignUsers, ProvisionedOnceWithTheirFirstRole) {
  auto pool = testing::pool();
  auto guest = run(new_role("fu-guest", {}));
  auto other = run(new_role("fu-other", {}));
  ASSERT_TRUE(guest && other);
  auto first = run(user::ensure_foreign_user(pool, "remy", "far.test", *guest));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->email);
  auto second = run(user::ensure_foreign_user(pool, "remy", "far.test", *other));
  ASSERT_TRUE(second);
  // An equal creation time shows that the second call returned the stored row and did not recreate
  // it.
  EXPECT_EQ(second->date_created, first->date_created);
  // The NULL conditions are part of the count, so a foreign user who was given a password hash, a
  // salt or an email would make it 0.
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM users WHERE user_ref = 'remy@far.test' AND "
                      "password_hash IS NULL "
                      "AND password_salt IS NULL AND email IS NULL"),
            1);
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM user_profiles WHERE user_ref = 'remy@far.test' AND "
                      "description = ''"),
            1);
  // A known user is only read: the second contact's default role is not granted, and a grant an
  // administrator removed stays removed.
  auto roles = run(server_role::list_assigned_server_roles_for_user(pool, "remy@far.test"));
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 1u);
  // Stands for an administrator who withdraws the grant. The next contact must find the user and
  // leave the empty grant list as it is.
  testing::sql("DELETE FROM user_server_roles WHERE user_ref = 'remy@far.test'");
  ASSERT_TRUE(run(user::ensure_foreign_user(pool, "remy", "far.test", *guest)));
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM user_server_roles WHERE user_ref = 'remy@far.test'"),
            0);

  // An unknown role stores nothing, so a later call can still grant.
  auto missing = run(user::ensure_foreign_user(pool, "rita", "far.test", Uuid7::generate()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UE::Kind::ServerRole);
  // The user store wraps the role store's error and puts its own prefix before the inner text.
  EXPECT_EQ(missing.error().text(), "server role: role or user not found");
  // No user row remains, so user and grant are written as one unit. A leftover row would count as
  // known on the next call and would never receive its role.
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM users WHERE user_ref = 'rita@far.test'"), 0);
  ASSERT_TRUE(run(user::ensure_foreign_user(pool, "rita", "far.test", *guest)));
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM user_server_roles WHERE user_ref = 'rita@far.test'"),
            1);

  // A local account with the same pair is returned unchanged and granted nothing.
  ASSERT_TRUE(run(insert("far.test", create_request("lou"))));
  auto local = run(user::ensure_foreign_user(pool, "lou", "far.test", *guest));
  ASSERT_TRUE(local);
  // The email proves that the local row itself came back, since provisioned rows have none.
  EXPECT_EQ(local->email, "lou@mail.test");
  EXPECT_EQ(sql_count("SELECT COUNT(*)::bigint AS n FROM user_server_roles WHERE user_ref = 'lou@far.test'"),
            0);
}

TEST(UserProfiles, StatusAvatarAndUpdates) {
  auto pool = testing::pool();
  // Three users differ only in their live row: 'off' has none, 'on' has one that is valid for 30
  // seconds, and 'old' has one that ended a second ago.
  testing::sql("INSERT INTO users (username, home_server, date_created) VALUES ('off', 'p.test', now()), "
               "('on', 'p.test', now()), ('old', 'p.test', now())");
  testing::sql("INSERT INTO user_profiles (user_ref, avatar_url) VALUES ('off@p.test', ''), "
               "('on@p.test', 'avatars/on.jpg'), ('old@p.test', '')");
  testing::sql("INSERT INTO live_users (user_ref, username, home_server, expires_on) VALUES "
               "('on@p.test', 'on', 'p.test', now() + interval '30 seconds'), "
               "('old@p.test', 'old', 'p.test', now() - interval '1 second')");
  using vostrel_models::identity::UserProfileStatus;
  struct Case {
    const char* ref;
    UserProfileStatus status;
    std::optional<std::string> avatar_url;
  };
  // An expired live row counts as offline even while it is still in the table. An avatar stored as
  // an empty string is read as no avatar.
  const Case cases[] = {
      {"off@p.test", UserProfileStatus::Offline, std::nullopt},
      {"on@p.test", UserProfileStatus::Online, "avatars/on.jpg"},
      {"old@p.test", UserProfileStatus::Offline, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = run(user_profile::get_user_profile(pool, c.ref));
    ASSERT_TRUE(p && *p) << c.ref;
    EXPECT_EQ((*p)->status, c.status) << c.ref;
    EXPECT_EQ((*p)->avatar_url, c.avatar_url) << c.ref;
    EXPECT_FALSE((*p)->avatar);
  }
  auto none = run(user_profile::get_user_profile(pool, "ghost@p.test"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The last argument decides whether the avatar is written. With false, the given "ignored" is
  // dropped and the stored path stays.
  ASSERT_TRUE(run(user_profile::update_public_user_profile(pool, "on@p.test", "hello", "ignored", false)));
  auto kept = run(user_profile::get_user_profile(pool, "on@p.test"));
  EXPECT_EQ((**kept).description, "hello");
  EXPECT_EQ((**kept).avatar_url, "avatars/on.jpg");
  // With true, the empty string is written, which the read then turns into no avatar.
  ASSERT_TRUE(run(user_profile::update_public_user_profile(pool, "on@p.test", "bye", "", true)));
  auto cleared = run(user_profile::get_user_profile(pool, "on@p.test"));
  EXPECT_EQ((**cleared).description, "bye");
  EXPECT_FALSE((**cleared).avatar_url);
  // Updating a user who has no profile is reported as success, so callers cannot use this result
  // to learn whether the user exists.
  EXPECT_TRUE(run(user_profile::update_public_user_profile(pool, "ghost@p.test", "x", "", true)));
  auto too_long = run(user_profile::update_public_user_profile(pool, "on@p.test", std::string(513, 'x'), "", false));
  ASSERT_FALSE(too_long);
  // SQLSTATE 22001 is PostgreSQL's error for a string too long for its column: the limit is
  // enforced by the database and reaches the caller as its error.
  EXPECT_EQ(too_long.error().pg->sqlstate, "22001");
}

TEST(ServerSettings, DefaultsUntilTheRowExists) {
  // A separate database guarantees that no settings row exists when the defaults are read.
  auto url = testing::create_database("settings");
  ASSERT_TRUE(run(run_migrations_from_url(url)));
  auto pool = *create_pool(url);
  const auto before = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto d = run(server_settings::get_server_settings(pool));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->server_name, "");
  // Without a row, the default's update time is the moment of the read, so it lies after the
  // earlier clock reading.
  EXPECT_GE(d->date_updated, before);
  ASSERT_TRUE(run(server_settings::ensure_default_server_settings(pool)));
  auto stored = run(server_settings::get_server_settings(pool));
  ASSERT_TRUE(stored);
  EXPECT_LE(stored->date_updated, std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  // The second call finds the row and must not touch it. An unchanged timestamp separates leaving
  // the row alone from rewriting it with the same defaults.
  ASSERT_TRUE(run(server_settings::ensure_default_server_settings(pool)));
  auto again = run(server_settings::get_server_settings(pool));
  EXPECT_EQ(again->date_updated, stored->date_updated);

  // Creating the pool succeeds even though nothing is expected to listen on port 1. The failure
  // appears at the first use, as a Pool error and not as a missing row that would yield defaults.
  auto down = *create_pool("postgres://vostrel@127.0.0.1:1/none?connect_timeout=2");
  auto failed = run(server_settings::get_server_settings(down));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, server_settings::ServerSettingsRepoError::Kind::Pool);
  EXPECT_EQ(failed.error().text().rfind("pool: ", 0), 0u);
}

}  // namespace
}  // namespace vostrel_db
