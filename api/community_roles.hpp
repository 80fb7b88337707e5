#pragma once
// The operation group of a community's roles under /api/v1/communities/{communityId}/roles (tag
// "Communities"): list, read, create, change and delete roles, read and replace the default
// role, and give a role to a user. Every grant a role holds is rewritten onto its community;
// every change is published as a community event.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "api/group.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"
#include "models/role.hpp"
#include "models/uuid7.hpp"
#include "net/rest/error.hpp"

namespace vostrel_api::community_roles {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

inline constexpr std::string_view kTarget = "vostrel_api::api::community_roles";

// The list rewritten onto the community and checked for it; 422 on `permissions` otherwise.
rest::Outcome<std::vector<vostrel_models::auth::Permission>> prepare_community_role_permissions(
    const vostrel_models::uuid7::Uuid7& community_id, std::vector<vostrel_models::auth::Permission> permissions);

class CommunityRolesApi final : public group::TableGroup<CommunityRolesApi> {
 public:
  CommunityRolesApi(vostrel_db::PoolPtr pool, vostrel_events::ChannelEventsProducer producer);

  static constexpr std::string_view tag = "Communities";
  static const std::vector<group::Route<CommunityRolesApi>>& routes();

  const vostrel_db::PoolPtr& pool() const { return pool_; }
  const vostrel_events::ChannelEventsProducer& producer() const { return producer_; }

  static Answer community_roles_list(Self api, http::Request request);
  static Answer community_roles_default_get(Self api, http::Request request);
  static Answer community_roles_default_put(Self api, http::Request request);
  static Answer community_roles_get(Self api, http::Request request);
  static Answer community_roles_create(Self api, http::Request request);
  static Answer community_roles_update(Self api, http::Request request);
  static Answer community_roles_delete(Self api, http::Request request);
  static Answer community_roles_assign_user(Self api, http::Request request);

 private:
  vostrel_db::PoolPtr pool_;
  vostrel_events::ChannelEventsProducer producer_;
};

}  // namespace vostrel_api::community_roles
