/*
 * Creates this run's databases on first request and drops them in a global gtest environment after
 * the last test. create_database() goes through admin_sql() and records each name;
 * migrated_database_url() adds the migrations, and pool(), sql() and sql_count() build on its URL.
 * They share one unlocked Databases object and block in run() on io(), so call them from one
 * thread and not from a coroutine on io().
 */
#include "db/tests/pg_fixture.hpp"

#include "common/uuid.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/migrate.hpp"

namespace vostrel_db::testing {
namespace {

std::string admin_url() {
  const char* url = std::getenv("VOSTREL_TEST_DATABASE_URL");
  if (!url || !*url) {
    ADD_FAILURE() << "VOSTREL_TEST_DATABASE_URL is not set (eval \"$(bash scripts/services.sh env)\")";
    std::abort();
  }
  return url;
}

// Replaces the database name in a postgres:// URL.
std::string with_database(const std::string& url, const std::string& db) {
  auto scheme = url.find("://");
  // The search starts past "://" so that the scheme's own slashes are not taken for the path. With
  // db "t", both "h/app?x=1" and "h?x=1" become "h/t?x=1".
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?');
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  std::string head = url.substr(0, slash == std::string::npos ? (query == std::string::npos ? url.size() : query) : slash);
  return head + "/" + db + tail;
}

std::string run_tag() {
  std::random_device rd;
  // The process id and 32 random bits keep concurrent runs on one server from choosing the same
  // database names.
  return fmt::format("vostrel_test_{}_{:08x}", getpid(), rd());
}

struct Databases {
  std::string tag = run_tag();
  std::vector<std::string> created;
  std::optional<std::string> fresh;
  std::optional<std::string> migrated;
  PoolPtr pool;
};

Databases& dbs() {
  static Databases d;
  return d;
}

QueryResult admin_sql(const std::string& url, const std::string& statement) {
  // The strings are taken by value so that the coroutine frame owns them. Errors leave as
  // exceptions, which run() rethrows to the caller.
  return run([](std::string u, std::string s) -> boost::asio::awaitable<QueryResult> {
    auto conn = co_await PgConnection::connect(u, std::chrono::seconds(10));
    if (!conn) throw std::runtime_error("connect: " + conn.error().text());
    auto r = co_await (*conn)->query(s, {}, std::chrono::seconds(60));
    if (!r) throw std::runtime_error(s + ": " + r.error().text());
    co_return *r;
  }(url, statement));
}

class DropDatabases : public ::testing::Environment {
 public:
  void TearDown() override {
    // The pool goes before its database does; FORCE ends sessions still connected, which would
    // otherwise make the DROP fail.
    dbs().pool.reset();
    for (const auto& name : dbs().created) {
      // Caught per database, so one failed drop does not keep the rest from being tried.
      try {
        admin_sql(admin_url(), fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
};

// Runs during static initialization, before the tests start; gtest owns the object and deletes it.
[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new DropDatabases);

}  // namespace

boost::asio::io_context& io() {
  static boost::asio::io_context ctx;
  return ctx;
}

std::string create_database(const std::string& suffix) {
  auto name = dbs().tag + "_" + suffix;
  admin_sql(admin_url(), fmt::format("CREATE DATABASE \"{}\"", name));
  // Recorded only once CREATE has succeeded. A suffix works once per run, as a repeat names an
  // existing database.
  dbs().created.push_back(name);
  return with_database(admin_url(), name);
}

const std::string& fresh_database_url() {
  if (!dbs().fresh) dbs().fresh = create_database("fresh");
  return *dbs().fresh;
}

const std::string& migrated_database_url() {
  if (!dbs().migrated) {
    auto url = create_database("main");
    auto r = run(run_migrations_from_url(url));
    if (!r) throw std::runtime_error(r.error().text());
    // Cached only after the migrations succeed, so no caller is handed a half-migrated database.
    dbs().migrated = url;
  }
  return *dbs().migrated;
}

PoolPtr pool() {
  if (!dbs().pool) {
    auto p = create_pool(migrated_database_url());
    if (!p) throw std::runtime_error(p.error().text());
    dbs().pool = *p;
  }
  return dbs().pool;
}

QueryResult sql(const std::string& statement) { return admin_sql(migrated_database_url(), statement); }

std::int64_t sql_count(const std::string& statement) {
  auto n = sql(statement).row(0).integer("n");
  if (!n) throw std::runtime_error(n.error().text());
  return *n;
}

std::string sql_uuid(const Uuid16& id) { return "'" + vostrel_common::Uuid{id}.to_hyphenated() + "'::uuid"; }

}  // namespace vostrel_db::testing
