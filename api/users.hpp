#pragma once
// The operation group of the user resource under /api/v1/users (tag "Users"): accounts, profiles,
// a user's server roles and effective permissions, and the caller's rooms, unread summaries and
// read cursors. Every operation runs behind the authentication middleware. The handlers live in
// users_account.cpp, users_profile.cpp, users_roles.cpp and users_reads.cpp.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "api/group.hpp"
#include "storage/object_storage.hpp"
#include "config/vostrel_config.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"
#include "net/openapi/document.hpp"

namespace vostrel_api::users {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

inline constexpr std::string_view kTarget = "vostrel_api::api::users";

class UsersApi final : public group::TableGroup<UsersApi> {
 public:
  UsersApi(vostrel_db::PoolPtr pool, vostrel_config::VostrelConfig config, vostrel_storage::ObjectStorage storage,
           std::optional<vostrel_events::ChannelEventsProducer> producer);

  static constexpr std::string_view tag = "Users";
  static const std::vector<group::Route<UsersApi>>& routes();

  const vostrel_db::PoolPtr& pool() const { return pool_; }
  const vostrel_config::VostrelConfig& config() const { return config_; }
  const vostrel_storage::ObjectStorage& storage() const { return storage_; }
  const std::optional<vostrel_events::ChannelEventsProducer>& producer() const { return producer_; }

  // Accounts (users_account.cpp).
  static Answer users_list(Self api, http::Request request);
  static Answer users_create(Self api, http::Request request);
  static Answer users_me(Self api, http::Request request);
  static Answer users_me_communities(Self api, http::Request request);
  static Answer users_me_update(Self api, http::Request request);
  static Answer users_me_password_update(Self api, http::Request request);
  static Answer users_get(Self api, http::Request request);
  static Answer users_update(Self api, http::Request request);
  static Answer users_password_update(Self api, http::Request request);
  static Answer users_delete(Self api, http::Request request);
  // Profiles (users_profile.cpp).
  static Answer users_me_profile_get(Self api, http::Request request);
  static Answer users_me_profile_put(Self api, http::Request request);
  static Answer users_profile_get(Self api, http::Request request);
  static Answer users_profile_put(Self api, http::Request request);
  static Answer profiles_list(Self api, http::Request request);
  // Server roles and effective permissions (users_roles.cpp).
  static Answer users_me_permissions(Self api, http::Request request);
  static Answer users_roles(Self api, http::Request request);
  static Answer users_roles_update(Self api, http::Request request);
  // Rooms, unread summaries and read cursors (users_reads.cpp).
  static Answer users_me_directmessages(Self api, http::Request request);
  static Answer users_me_channels_unread(Self api, http::Request request);
  static Answer users_me_channels_read(Self api, http::Request request);
  static Answer users_me_directmessages_unread(Self api, http::Request request);
  static Answer users_me_directmessages_read(Self api, http::Request request);

 private:
  vostrel_db::PoolPtr pool_;
  vostrel_config::VostrelConfig config_;
  vostrel_storage::ObjectStorage storage_;
  std::optional<vostrel_events::ChannelEventsProducer> producer_;
};

}  // namespace vostrel_api::users
