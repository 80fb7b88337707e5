#pragma once
// The operation group of server roles under /api/v1/roles (tag "Roles"): list, create, read,
// change and delete roles, and give one role to one user. Every operation runs behind the
// authentication middleware and publishes no events.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/group.hpp"
#include "db/pool.hpp"
#include "net/openapi/document.hpp"

namespace vostrel_api::roles {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

inline constexpr std::string_view kRolesTarget = "vostrel_api::api::roles";

class RolesApi final : public group::TableGroup<RolesApi> {
 public:
  explicit RolesApi(vostrel_db::PoolPtr pool);

  static constexpr std::string_view tag = "Roles";
  static const std::vector<group::Route<RolesApi>>& routes();

  const vostrel_db::PoolPtr& pool() const { return pool_; }

  static Answer roles_list(Self api, http::Request request);
  static Answer roles_create(Self api, http::Request request);
  static Answer roles_get(Self api, http::Request request);
  static Answer roles_update(Self api, http::Request request);
  static Answer roles_delete(Self api, http::Request request);
  static Answer roles_assign_user(Self api, http::Request request);

 private:
  vostrel_db::PoolPtr pool_;
};

}  // namespace vostrel_api::roles
