/*
 * Brings a database up to the embedded set of scripts in one transaction: take the advisory lock,
 * create the history table if absent, check the recorded rows against this build, run the scripts
 * not yet recorded, commit. A failure before the commit goes through abort_run, so scripts and
 * history rows stand or fall together. Callers either pass an open connection or give a URL, and
 * both ways end in Runner::run.
 */
#include "db/migrate.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/log.hpp"

namespace vostrel_db {

namespace migrations {
// Generated from db/migrations/*.sql at build time.
extern const char kInitialSql[];
extern const char kParticipantInstancesSql[];
extern const char kCommunitiesOwnerIndexSql[];
extern const char kRolePermissionsDigestSql[];
}  // namespace migrations

namespace {

constexpr auto kMigrationTimeout = std::chrono::minutes(5);
// Advisory lock key shared by every server that migrates this database.
constexpr std::int64_t kMigrationLockKey = 0x766f737472656c01;

// The result is stored in the history table and compared on later runs, so changing the constants,
// the prefix or the hex width would make databases already migrated fail the comparison.
std::string checksum(std::string_view sql) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : sql) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return fmt::format("fnv1a64:{:016x}", h);
}

std::unexpected<MigrateError> runner_error(std::string cause) {
  return std::unexpected(MigrateError{MigrateError::Kind::Runner, std::move(cause)});
}

// Rolls the run back (when the connection still allows it) and reports the cause.
boost::asio::awaitable<std::unexpected<MigrateError>> abort_run(PgConnection& conn, std::string cause) {
  // The rollback's own result is dropped so that the caller sees the original cause.
  if (conn.state() == ConnState::InTransaction || conn.state() == ConnState::InError)
    (void)co_await conn.query("ROLLBACK", {}, kMigrationTimeout);
  co_return runner_error(std::move(cause));
}

}  // namespace

std::string MigrateError::text() const {
  return (kind == Kind::Postgres ? "postgres: " : "migration runner: ") + cause;
}

namespace migrations {

std::string_view initial_script() { return kInitialSql; }

// Scripts run in the order they are pushed. Add a new one at the end with an unused version;
// editing one that a database has already applied makes run refuse that database.
Runner runner() { std::vector<Migration> set;
  set.push_back(Migration{1, "initial", initial_script()});
  set.push_back(Migration{2, "participant_instances", kParticipantInstancesSql});
  set.push_back(Migration{3, "communities_owner_index", kCommunitiesOwnerIndexSql});
  set.push_back(Migration{4, "role_permissions_digest", kRolePermissionsDigestSql});
  return Runner(std::move(set)); }

boost::asio::awaitable<std::expected<MigrationReport, MigrateError>> Runner::run(PgConnection& conn) const {
  auto q = [&conn](std::string sql, std::vector<Param> params = {}) {
    return conn.query(std::move(sql), std::move(params), kMigrationTimeout);
  };
  if (auto r = co_await q("START TRANSACTION"); !r) co_return runner_error(r.error().text());
  auto fail = [&conn](std::string cause) { return abort_run(conn, std::move(cause)); };
  // Held until the transaction ends. Taking it before history is read makes a second server wait
  // here, then find the first one's rows and apply nothing twice.
  if (auto r = co_await q("SELECT pg_advisory_xact_lock($1)", params(Param::int8(kMigrationLockKey))); !r)
    co_return co_await fail(r.error().text());
  if (auto r = co_await conn.execute_script(
          "CREATE SCHEMA IF NOT EXISTS vostrel_migration; "
          "CREATE TABLE IF NOT EXISTS vostrel_migration.history (version INTEGER PRIMARY KEY, "
          "name TEXT NOT NULL, checksum TEXT NOT NULL, applied_on TIMESTAMPTZ NOT NULL DEFAULT NOW())",
          kMigrationTimeout);
      !r)
    co_return co_await fail(r.error().text());
  auto done = co_await q("SELECT version, name, checksum FROM vostrel_migration.history ORDER BY version");
  if (!done) co_return co_await fail(done.error().text());

  std::vector<int> applied_versions;
  for (int i = 0; i < done->size(); ++i) {
    auto row = done->row(i);
    auto version = row.integer("version");
    auto name = row.text("name");
    auto sum = row.text("checksum");
    if (!version || !name || !sum) co_return co_await fail("unreadable migration history");
    auto it = std::find_if(set_.begin(), set_.end(), [&](const Migration& m) { return m.version == *version; });
    // Stops an older build from running against a database that a newer one has migrated.
    if (it == set_.end())
      co_return co_await fail(fmt::format("database records migration V{}__{} that this build does not know", *version, *name));
    // Even a whitespace edit to an applied script changes its checksum and ends the run here.
    if (checksum(it->sql) != *sum)
      co_return co_await fail(fmt::format("migration V{}__{} was changed after it was applied", it->version, it->name));
    applied_versions.push_back(static_cast<int>(*version));
  }

  MigrationReport report;
  for (const auto& m : set_) {
    // Matching is by version, not by highest number reached: with 1 and 2 recorded, V3 and V4 run
    // and are reported as "V3__communities_owner_index" and "V4__role_permissions_digest".
    if (std::find(applied_versions.begin(), applied_versions.end(), m.version) != applied_versions.end()) continue;
    auto label = fmt::format("V{}__{}", m.version, m.name);
    // Runs inside the open transaction, so a script must not commit or use statements PostgreSQL
    // forbids in a transaction block.
    if (auto r = co_await conn.execute_script(std::string(m.sql), kMigrationTimeout); !r)
      co_return co_await fail(fmt::format("{} failed: {}", label, r.error().text()));
    if (auto r = co_await q("INSERT INTO vostrel_migration.history (version, name, checksum) VALUES ($1, $2, $3)",
                            params(Param::int4(m.version), Param::text(m.name), Param::text(checksum(m.sql))));
        !r)
      co_return co_await fail(r.error().text());
    report.applied.push_back(std::move(label));
  }
  // The report is returned only after the commit succeeds.
  if (auto r = co_await q("COMMIT"); !r) co_return runner_error(r.error().text());
  co_return report;
}

}  // namespace migrations

boost::asio::awaitable<std::expected<MigrationReport, MigrateError>> run_migrations(PgConnection& conn) {
  vostrel_common::log::info("vostrel_db", "run_migrations");
  co_return co_await migrations::runner().run(conn);
}

boost::asio::awaitable<std::expected<MigrationReport, MigrateError>> run_migrations_from_url(
    std::string database_url) {
  auto conn = co_await PgConnection::connect(database_url, std::chrono::seconds(30));
  if (!conn) co_return std::unexpected(MigrateError{MigrateError::Kind::Postgres, conn.error().text()});
  // Awaited here so the connection, owned by this coroutine, outlives the run.
  co_return co_await run_migrations(**conn);
}

}  // namespace vostrel_db
