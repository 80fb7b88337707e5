/*
 * Serves the server's own information and its editable name and description. All three handlers
 * authenticate first and answer from the settings stored in the database; the information reply
 * adds the build version and the configured domain. Reading the settings and changing them need
 * separate permissions, while the information reply needs none. Database errors are turned into
 * failures that carry the name of the repository call.
 */
#include "api/server_api.hpp"

#include "api/auth_middleware.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "db/server_settings.hpp"
#include "models/server.hpp"
#include "common/version.hpp"

namespace vostrel_api::server {

namespace m = vostrel_models;
namespace settings_repo = vostrel_db::server_settings;
using m::auth::PermissionEntity;

// Built once on first use and returned by reference for the life of the process. The fourth field
// describes the request body: the two reads leave it empty, and only the patch operation sets it.
const std::vector<group::Route<ServerApi>>& ServerApi::routes() {
  static const std::vector<group::Route<ServerApi>> table = {
      {{"server_info", "get", "/api/v1/server/info", std::nullopt,
        group::body<m::server::ServerInfoResponse>(), "Public server information.",
        "Bearer token only (no additional permission). Returns version, domain, name, and description."},
       &ServerApi::server_info},
      {{"server_settings_get", "get", "/api/v1/server/settings", std::nullopt,
        group::body<m::server::ServerSettingsResponse>(), "Server settings.",
        "Requires `serverSettings:view:*`. Returns configurable server name and description."},
       &ServerApi::server_settings_get},
      {{"server_settings_patch", "patch", "/api/v1/server/settings",
        group::body<m::server::PatchServerSettingsRequest>(),
        group::body<m::server::ServerSettingsResponse>(), "Update server settings.",
        "Requires `serverSettings:update:*`. Accepts a partial `PatchServerSettingsRequest`."},
       &ServerApi::server_settings_patch},
  };
  return table;
}

namespace {

// Shared by the two handlers that read the settings, so both report a failed read under the same
// label.
rest::Failure settings_read_failed(const settings_repo::ServerSettingsRepoError& error) {
  return reply::database_failure(kServerApiTarget, "get_server_settings", error);
}

}  // namespace

ServerApi::ServerApi(vostrel_config::VostrelConfig config, vostrel_db::PoolPtr pool)
    : config_(std::move(config)), pool_(std::move(pool)) {}

ServerApi::Answer ServerApi::server_info(Self api, http::Request request) {
  auto auth = auth_middleware::TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto settings = co_await settings_repo::get_server_settings(api->pool());
  if (!settings) co_return std::unexpected(settings_read_failed(settings.error()));
  // The fields are filled by position: version, domain, name, description. Reordering them in the
  // model would put values in the wrong place, without a compile error where the types agree.
  // Version and domain do not come from the database, so a settings change does not alter them.
  m::server::ServerInfoResponse body{vostrel_common::kVersion, api->config().auth.server_domain,
                                     std::move(settings->server_name),
                                     std::move(settings->server_description)};
  co_return reply::json(to_json(body));
}

ServerApi::Answer ServerApi::server_settings_get(Self api, http::Request request) {
  auto auth = auth_middleware::TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  // Tested before the database is read, so a refused caller costs no query.
  if (auto allowed =
          rbac::validate_user_has_permission(auth->context, PermissionEntity::ServerSettings, "view", "*");
      !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto settings = co_await settings_repo::get_server_settings(api->pool());
  if (!settings) co_return std::unexpected(settings_read_failed(settings.error()));
  co_return reply::json(to_json(m::server::ServerSettingsResponse{std::move(settings->server_name),
                                                                  std::move(settings->server_description)}));
}

ServerApi::Answer ServerApi::server_settings_patch(Self api, http::Request request) {
  auto auth = auth_middleware::TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  // The body is parsed before the permission is tested, so a malformed body is answered as such
  // even to a caller who may not update.
  auto body = reply::body_as<m::server::PatchServerSettingsRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto allowed =
          rbac::validate_user_has_permission(auth->context, PermissionEntity::ServerSettings, "update", "*");
      !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  // Refuses a patch that would change nothing. A body with neither field stops here with 400,
  // while one with only a name goes on with its description unset.
  if (!body->name && !body->description) {
    co_return std::unexpected(rest::api_error(400, rest::codes::bad_request, rest::messages::settings_empty));
  }
  // Validation runs on the parsed fields before they are moved into the update below; after that
  // move the body must not be read again.
  if (auto errors = body->validate(); !errors.empty())
    co_return std::unexpected(rest::validation_error(errors.report()));

  auto updated = co_await settings_repo::update_server_settings(api->pool(), std::move(body->name),
                                                                std::move(body->description));
  if (!updated) {
    // The kind of error only chooses the label of the internal error further down.
    const bool pool = updated.error().kind == settings_repo::ServerSettingsRepoError::Kind::Pool;
    // Unavailability takes precedence over the kind. A pool error marked unavailable is answered
    // here under \"update_server_settings\"; the same error without the mark becomes an internal
    // error labelled \"update_server_settings pool\".
    if (updated.error().unavailable)
      co_return std::unexpected(reply::unavailable(kServerApiTarget, "update_server_settings", updated.error().cause));
    co_return std::unexpected(reply::internal_error(
        kServerApiTarget, pool ? "update_server_settings pool" : "update_server_settings",
        updated.error().cause));
  }
  // The reply is built from what the update returned, so no second read is needed and the caller
  // gets both fields even after changing one.
  co_return reply::json(to_json(m::server::ServerSettingsResponse{std::move(updated->server_name),
                                                                  std::move(updated->server_description)}));
}

}  // namespace vostrel_api::server
