#pragma once
// The single-row server settings (display name and description).

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/repo_error.hpp"

namespace vostrel_db::server_settings {

enum class ServerSettingsRepoErrorKind { Pool, Postgres };

struct ServerSettingsRepoError : RepoError<ServerSettingsRepoErrorKind> {
  using Kind = ServerSettingsRepoErrorKind;
  using RepoError::RepoError;
  // "pool: <cause>" or "postgres: <cause>".
  std::string text() const;
};

struct ServerSettings {
  std::string server_name;
  std::string server_description;
  Timestamp date_updated;
};

// Row 1, or the defaults (not written) when the row does not exist.
boost::asio::awaitable<std::expected<ServerSettings, ServerSettingsRepoError>> get_server_settings(PoolPtr pool);

std::expected<ServerSettings, PgError> row_to_server_settings(const Row& row);

// Empty name and description, dated now.
ServerSettings default_server_settings();

// Sets the given fields of row 1 (an absent one keeps its value) and stamps `date_updated`, in one
// statement, so concurrent updates of different fields all survive. Returns the stored row; a
// missing row is a Postgres case.
boost::asio::awaitable<std::expected<ServerSettings, ServerSettingsRepoError>> update_server_settings(
    PoolPtr pool, std::optional<std::string> name, std::optional<std::string> description);

// Creates row 1 with empty texts when the table is empty; two statements, no transaction.
boost::asio::awaitable<std::expected<void, ServerSettingsRepoError>> ensure_default_server_settings(PoolPtr pool);

}  // namespace vostrel_db::server_settings
