#pragma once
// The two operation groups of communities (tag "Communities"): `CommunitiesApi` on
// /api/v1/communities (list, read, create, update, delete; communities.cpp) and
// `CommunityMembersApi` under /api/v1/communities/{communityId}/members (members, a member's
// community roles; community_members.cpp). Every operation runs behind the authentication
// middleware; group values are built once and shared read-only by all requests.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth_context.hpp"
#include "api/group.hpp"
#include "config/vostrel_config.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"
#include "models/community.hpp"
#include "models/uuid7.hpp"
#include "net/rest/error.hpp"
#include "storage/object_storage.hpp"

namespace vostrel_api::communities {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;
using vostrel_models::community::Community;
using vostrel_models::uuid7::Uuid7;

inline constexpr std::string_view kTarget = "vostrel_api::api::communities";

// The stored community (no icon): 404 "vostrel.resource.not_found" when there is none, 500
// (logged "get_community_by_id: ...") when the store fails. One database read.
boost::asio::awaitable<rest::Outcome<Community>> load_community(vostrel_db::PoolPtr pool, Uuid7 community_id);
// The stored community (404 first, as load_community), then the caller's community grant
// `<entity>:<action>` on it (403). One database read.
boost::asio::awaitable<rest::Outcome<Community>> load_permitted_community(
    vostrel_db::PoolPtr pool, const auth_middleware::AuthenticatedContext& context, Uuid7 community_id,
    vostrel_models::auth::PermissionEntity entity, std::string_view action);
// Whether `user_ref` is a member of the community; 500/503 (logged "is_user_community_member:
// ...") when the store fails. One database read.
boost::asio::awaitable<rest::Outcome<bool>> is_community_member(vostrel_db::PoolPtr pool, Uuid7 community_id,
                                                                std::string user_ref);

class CommunitiesApi final : public group::TableGroup<CommunitiesApi> {
 public:
  CommunitiesApi(vostrel_config::VostrelConfig config, vostrel_storage::ObjectStorage storage, vostrel_db::PoolPtr pool,
                 vostrel_events::ChannelEventsProducer producer);

  static constexpr std::string_view tag = "Communities";
  static const std::vector<group::Route<CommunitiesApi>>& routes();

  const vostrel_config::VostrelConfig& config() const { return config_; }
  const vostrel_storage::ObjectStorage& storage() const { return storage_; }
  const vostrel_db::PoolPtr& pool() const { return pool_; }
  const vostrel_events::ChannelEventsProducer& producer() const { return producer_; }

  static Answer communities_list(Self api, http::Request request);
  static Answer communities_get(Self api, http::Request request);
  static Answer communities_create(Self api, http::Request request);
  static Answer communities_update(Self api, http::Request request);
  static Answer communities_delete(Self api, http::Request request);

 private:
  vostrel_config::VostrelConfig config_;
  vostrel_storage::ObjectStorage storage_;
  vostrel_db::PoolPtr pool_;
  vostrel_events::ChannelEventsProducer producer_;
};

class CommunityMembersApi final : public group::TableGroup<CommunityMembersApi> {
 public:
  CommunityMembersApi(vostrel_storage::ObjectStorage storage, vostrel_db::PoolPtr pool,
                      vostrel_events::ChannelEventsProducer producer);

  static constexpr std::string_view tag = "Communities";
  static const std::vector<group::Route<CommunityMembersApi>>& routes();

  const vostrel_storage::ObjectStorage& storage() const { return storage_; }
  const vostrel_db::PoolPtr& pool() const { return pool_; }
  const vostrel_events::ChannelEventsProducer& producer() const { return producer_; }

  static Answer community_members_list(Self api, http::Request request);
  static Answer community_members_roles_list(Self api, http::Request request);
  static Answer community_members_roles_update(Self api, http::Request request);
  static Answer community_members_put(Self api, http::Request request);
  static Answer community_members_delete(Self api, http::Request request);

 private:
  vostrel_storage::ObjectStorage storage_;
  vostrel_db::PoolPtr pool_;
  vostrel_events::ChannelEventsProducer producer_;
};

}  // namespace vostrel_api::communities
