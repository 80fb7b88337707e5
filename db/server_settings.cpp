/*
 * Keeps the server's name and description in one server_settings row, the one with id 1. Reading
 * falls back to default values when that row is absent, while updating changes an existing row
 * only and fails without it. ensure_default_server_settings creates the row, so it has to have run
 * before the first update.
 */
#include "db/server_settings.hpp"

namespace vostrel_db::server_settings {

using boost::asio::awaitable;
using E = ServerSettingsRepoError;

// Every kind other than Pool gets the "postgres: " prefix, including the missing row reported by
// update_server_settings.
std::string ServerSettingsRepoError::text() const {
  return (kind == Kind::Pool ? "pool: " : "postgres: ") + cause;
}

// Columns are read by name, so each statement feeding this must return all three; the first one
// that fails decides the error.
std::expected<ServerSettings, PgError> row_to_server_settings(const Row& row) {
  auto name = row.text("server_name");
  if (!name) return std::unexpected(name.error());
  auto description = row.text("server_description");
  if (!description) return std::unexpected(description.error());
  auto updated = row.timestamptz("date_updated");
  if (!updated) return std::unexpected(updated.error());
  return ServerSettings{std::move(*name), std::move(*description), *updated};
}

// The date is the moment of the call, so while no row exists two reads return different dates.
// Nothing is written to the database.
ServerSettings default_server_settings() {
  return ServerSettings{"", "", std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())};
}

awaitable<std::expected<ServerSettings, E>> get_server_settings(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query("SELECT server_name, server_description, date_updated FROM server_settings WHERE id = $1",
                                params(Param::int2(1)));
  if (!r) co_return std::unexpected(E(r.error()));
  if (r->empty()) co_return default_server_settings();
  auto settings = row_to_server_settings(r->row(0));
  if (!settings) co_return std::unexpected(E(settings.error()));
  co_return std::move(*settings);
}

// COALESCE keeps the stored value where an argument is absent, whereas an empty string overwrites
// it. With name "A" and no description, the name becomes "A", the description stays and
// date_updated moves to `now`; the date moves even when both are absent.
awaitable<std::expected<ServerSettings, E>> update_server_settings(PoolPtr pool, std::optional<std::string> name,
                                                                std::optional<std::string> description) {
  const Timestamp now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  auto r = co_await conn->query(
      "UPDATE server_settings SET server_name = COALESCE($2, server_name), "
      "server_description = COALESCE($3, server_description), date_updated = $4 WHERE id = $1 "
      "RETURNING server_name, server_description, date_updated",
      params(Param::int2(1), Param::opt_text(name), Param::opt_text(description), Param::timestamptz(now)));
  if (!r) co_return std::unexpected(E(r.error()));
  // An UPDATE never inserts, so a missing row shows up only as an empty RETURNING result.
  if (r->empty()) co_return std::unexpected(E(E::Kind::Postgres, "server settings row not found"));
  auto settings = row_to_server_settings(r->row(0));
  if (!settings) co_return std::unexpected(E(settings.error()));
  co_return std::move(*settings);
}

awaitable<std::expected<void, E>> ensure_default_server_settings(PoolPtr pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(E(conn.error()));
  // Counts all rows, not just id 1, so any existing row makes this call leave the table as it is.
  // COUNT yields one row even for an empty table, which is why row(0) is read without a check.
  auto c = co_await conn->query("SELECT COUNT(*)::bigint AS c FROM server_settings");
  if (!c) co_return std::unexpected(E(c.error()));
  auto n = c->row(0).integer("c");
  if (!n) co_return std::unexpected(E(n.error()));
  if (*n >= 1) co_return std::expected<void, E>{};
  // date_updated is not listed, so its first value comes from the table definition.
  auto ins = co_await conn->query("INSERT INTO server_settings (id, server_name, server_description) VALUES ($1, '', '')",
                                  params(Param::int2(1)));
  if (!ins) co_return std::unexpected(E(ins.error()));
  co_return std::expected<void, E>{};
}

}  // namespace vostrel_db::server_settings
