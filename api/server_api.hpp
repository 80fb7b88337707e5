#pragma once
// The operation group of the server itself under /api/v1/server (tag "Server"): public server
// information for any signed-in caller, and reading and changing the display name and
// description. Every operation runs behind the authentication middleware.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/group.hpp"
#include "config/vostrel_config.hpp"
#include "db/pool.hpp"
#include "net/openapi/document.hpp"

namespace vostrel_api::server {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

inline constexpr std::string_view kServerApiTarget = "vostrel_api::api::server";

class ServerApi final : public group::TableGroup<ServerApi> {
 public:
  ServerApi(vostrel_config::VostrelConfig config, vostrel_db::PoolPtr pool);

  static constexpr std::string_view tag = "Server";
  static const std::vector<group::Route<ServerApi>>& routes();

  const vostrel_config::VostrelConfig& config() const { return config_; }
  const vostrel_db::PoolPtr& pool() const { return pool_; }

  // Version, configured domain, name and description; no permission beyond being signed in.
  static Answer server_info(Self api, http::Request request);
  // Needs serverSettings:view:*.
  static Answer server_settings_get(Self api, http::Request request);
  // Body, then serverSettings:update:*, then at least one field (400), then validation (422).
  static Answer server_settings_patch(Self api, http::Request request);

 private:
  vostrel_config::VostrelConfig config_;
  vostrel_db::PoolPtr pool_;
};

}  // namespace vostrel_api::server
