#pragma once
// The embedded schema migration. One migration, V1 "initial", creates the whole schema. The
// runner applies what a database lacks in one transaction under an advisory lock, so two
// servers starting together apply it once; its history lives in the schema
// vostrel_migration (table history: version, name, checksum, applied_on).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"

namespace vostrel_db {

struct MigrateError {
  enum class Kind { Postgres, Runner };
  Kind kind;
  std::string cause;
  // "postgres: <cause>" or "migration runner: <cause>".
  std::string text() const;
};

// The migrations applied by one run, as "V<version>__<name>"; empty when none was due.
struct MigrationReport {
  std::vector<std::string> applied;
};

namespace migrations {

struct Migration {
  int version;
  std::string_view name;
  std::string_view sql;
};

class Runner {
 public:
  explicit Runner(std::vector<Migration> set) : set_(std::move(set)) {}
  const std::vector<Migration>& migrations() const { return set_; }
  // Errors are Runner: a failed statement, a lost connection, a recorded migration whose
  // script changed, or a recorded version this build does not know.
  boost::asio::awaitable<std::expected<MigrationReport, MigrateError>> run(PgConnection& conn) const;

 private:
  std::vector<Migration> set_;
};

// The runner over the embedded set.
Runner runner();

// The embedded V1 script.
std::string_view initial_script();

}  // namespace migrations

boost::asio::awaitable<std::expected<MigrationReport, MigrateError>> run_migrations(PgConnection& conn);

// Opens a connection of its own (Postgres on a bad URL or a failed connection), runs the
// migrations over it and closes it.
boost::asio::awaitable<std::expected<MigrationReport, MigrateError>> run_migrations_from_url(
    std::string database_url);

}  // namespace vostrel_db
