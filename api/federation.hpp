#pragma once
// The Federation API (tag "Federation"). `FederationApi` under /api/v1, behind the authentication
// middleware: the administrators' records of peer servers, the inbound and outbound actions, and
// the public list of validated peers. `FederationAuthApi` under /auth, called by peer servers with
// their server token: the federation status and the intake of profile events.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/group.hpp"
#include "config/vostrel_config.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"

namespace vostrel_db::federated_server {
struct FederatedServerRepoError;
}

namespace vostrel_api::federation {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

inline constexpr std::string_view kFederationTarget = "vostrel_api::api::federation";

// Logs "federated server repo: <error>" at ERROR and gives the 500 envelope.
rest::Failure map_federated_err(const vostrel_db::federated_server::FederatedServerRepoError& error);

class FederationApi final : public group::TableGroup<FederationApi> {
 public:
  FederationApi(vostrel_config::VostrelConfig config, vostrel_db::PoolPtr pool);

  static constexpr std::string_view tag = "Federation";
  static const std::vector<group::Route<FederationApi>>& routes();

  const vostrel_config::VostrelConfig& config() const { return config_; }
  const vostrel_db::PoolPtr& pool() const { return pool_; }

  // Any signed-in caller: the peers whose outbound state is VALIDATED.
  static Answer federation_public_list(Self api, http::Request request);
  // federatedServer:view:*.
  static Answer federated_servers_list(Self api, http::Request request);
  static Answer federated_servers_get(Self api, http::Request request);
  // federatedServer:create:*; creates in PENDING/UNVALIDATED or changes the given settings.
  static Answer federated_servers_put(Self api, http::Request request);
  // federatedServer:create:*. FEDERATE discovers and stores the peer's key set; SUSPEND withdraws
  // the trust. A state change applies only to the state it read (409 when it changed meanwhile).
  static Answer federated_servers_inbound_put(Self api, http::Request request);
  // federatedServer:create:*. VALIDATE asks the peer's status operation with this server's token.
  static Answer federated_servers_outbound_put(Self api, http::Request request);
  // federatedServer:delete:*.
  static Answer federated_servers_delete(Self api, http::Request request);

 private:
  vostrel_config::VostrelConfig config_;
  vostrel_db::PoolPtr pool_;
};

class FederationAuthApi final : public group::TableGroup<FederationAuthApi> {
 public:
  FederationAuthApi(vostrel_db::PoolPtr pool, vostrel_events::ChannelEventsProducer producer);

  static constexpr std::string_view tag = "Federation";
  static const std::vector<group::Route<FederationAuthApi>>& routes();

  const vostrel_db::PoolPtr& pool() const { return pool_; }
  const vostrel_events::ChannelEventsProducer& producer() const { return producer_; }

  // {"defaultRole", "state"} of the calling peer's record.
  static Answer federation_status(Self api, http::Request request);
  // A UserProfileUpdated event about one of the calling peer's own users, republished on the
  // presence exchange.
  static Answer federation_events(Self api, http::Request request);

 private:
  vostrel_db::PoolPtr pool_;
  vostrel_events::ChannelEventsProducer producer_;
};

}  // namespace vostrel_api::federation
