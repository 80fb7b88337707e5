#pragma once
// The request endpoint of the REST service: the pool-data layer, CORS, and the route tree with
// the two documentation routes and, for every other path, the authentication layer around the
// operation groups.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "storage/object_storage.hpp"
#include "common/error_chain.hpp"
#include "config/vostrel_config.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"
#include "net/openapi/document.hpp"
#include "net/rest/endpoint.hpp"
#include "net/rest/pipeline.hpp"

namespace vostrel_api::routes {

// The operation groups in registration order, each given what its operations use. The
// operation groups of the later work are added here.
std::vector<std::shared_ptr<const vostrel_net::openapi::OperationGroup>> operation_groups(
    const vostrel_config::VostrelConfig& config, const vostrel_db::PoolPtr& pool,
    const vostrel_storage::ObjectStorage& storage, const vostrel_events::ChannelEventsProducer& producer);

// The operations that take multipart/form-data bodies (the message forms); the API and the edge
// refuse one to any other operation before reading it.
std::vector<vostrel_net::rest::RouteKey> multipart_routes();

// Builds the service once: the endpoint, and the operations that take multipart bodies (any
// other refuses one before reading it). Fails when the tree or the document cannot be assembled.
vostrel_common::Result<std::shared_ptr<const vostrel_net::rest::RestService>> api_routes_with_producer(
    vostrel_config::VostrelConfig config, vostrel_db::PoolPtr pool, vostrel_storage::ObjectStorage storage,
    vostrel_events::ChannelEventsProducer producer);

// Connects the REST producer (a failure comes under "event producer unavailable"), then builds
// the service with it.
boost::asio::awaitable<vostrel_common::Result<std::shared_ptr<const vostrel_net::rest::RestService>>> api_routes(
    vostrel_config::VostrelConfig config, vostrel_db::PoolPtr pool, vostrel_storage::ObjectStorage storage);

}  // namespace vostrel_api::routes
