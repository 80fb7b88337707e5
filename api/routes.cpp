/*
 * Assembles the REST service from its operation groups. The groups feed one OpenAPI service, which
 * yields both the callable operations and the JSON document describing them. The operations are
 * wrapped in bearer authentication and hung in an outer route tree beside the documentation
 * routes; CORS and then the pool layer go around that tree. The coroutine entry point connects the
 * event producer first and hands over to the synchronous builder, so no service is built without a
 * producer. Each step that can fail returns its error at once.
 */
#include "api/routes.hpp"

#include "api/auth.hpp"
#include "api/auth_middleware.hpp"
#include "api/channels.hpp"
#include "api/chat.hpp"
#include "api/communities.hpp"
#include "api/community_roles.hpp"
#include "api/directmessages.hpp"
#include "api/federation.hpp"
#include "api/oidc.hpp"
#include "api/recruitment.hpp"
#include "api/roles.hpp"
#include "api/search.hpp"
#include "api/server_api.hpp"
#include "api/users.hpp"
#include "net/openapi/docs_page.hpp"
#include "net/rest/pipeline.hpp"
#include "net/rest/router.hpp"

namespace vostrel_api::routes {

namespace rest = vostrel_net::rest;
namespace openapi = vostrel_net::openapi;
using vostrel_common::Result;

std::vector<std::shared_ptr<const openapi::OperationGroup>> operation_groups(
    const vostrel_config::VostrelConfig& config, const vostrel_db::PoolPtr& pool,
    const vostrel_storage::ObjectStorage& storage, const vostrel_events::ChannelEventsProducer& producer) {
  // The producer comes in by const reference, so each publishing group gets its own clone instead
  // of a moved value. Groups without one, such as roles and search, take no producer argument.
  return {
      std::make_shared<auth::AuthApi>(pool, config),
      std::make_shared<oidc::OidcApi>(config),
      std::make_shared<users::UsersApi>(pool, config, storage, producer.clone()),
      std::make_shared<recruitment::UserRecruitmentApi>(pool, producer.clone()),
      std::make_shared<roles::RolesApi>(pool),
      std::make_shared<communities::CommunitiesApi>(config, storage, pool, producer.clone()),
      std::make_shared<communities::CommunityMembersApi>(storage, pool, producer.clone()),
      std::make_shared<community_roles::CommunityRolesApi>(pool, producer.clone()),
      std::make_shared<recruitment::CommunityRecruitmentApi>(pool, producer.clone()),
      std::make_shared<directmessages::DirectMessagesApi>(pool, storage, producer.clone()),
      std::make_shared<channels::ChannelsApi>(pool, storage, producer.clone()),
      std::make_shared<chat::ChatApi>(pool, storage, producer.clone()),
      std::make_shared<search::SearchApi>(pool, storage),
      std::make_shared<server::ServerApi>(config, pool),
      std::make_shared<federation::FederationApi>(config, pool),
      std::make_shared<federation::FederationAuthApi>(pool, producer.clone()),
  };
}

std::vector<rest::RouteKey> multipart_routes() {
  std::vector<rest::RouteKey> routes;
  // The temporary list lives until the loop ends, so references into the two descriptions stay
  // valid. A message form in another group is picked up only once that group's description is
  // added to this list.
  for (const auto& items : {chat::ChatApi::described(), directmessages::DirectMessagesApi::described()}) {
    auto found = openapi::body_routes(items, "multipart/form-data");
    routes.insert(routes.end(), found.begin(), found.end());
  }
  return routes;
}

Result<std::shared_ptr<const rest::RestService>> api_routes_with_producer(vostrel_config::VostrelConfig config, vostrel_db::PoolPtr pool,
                                                   vostrel_storage::ObjectStorage storage,
                                                   vostrel_events::ChannelEventsProducer producer) {
  // Created once per build and handed to the middleware as a shared pointer, so two services built
  // in one process do not share a set.
  auto proof_ids = std::make_shared<auth_middleware::ProofIdSet>();
  openapi::OpenApiService service(
      {"Vostrel API", "2026.612.24275-alpha",
       "HTTP API for the Vostrel server. Permissions use the entity:action:instance "
       "triple documented in API.md."},
      operation_groups(config, pool, storage, producer));
  auto operations = service.routes();
  if (!operations) return std::unexpected(std::move(operations.error()));
  // Only the operations of the groups pass through the middleware. The documentation routes are
  // added to the outer tree below and stay outside this wrapping.
  auto protected_tree = auth_middleware::BearerAuthMiddleware(config, pool, proof_ids).transform(*operations);
  // Taken from the same service as the routes, so document and operations describe the same
  // groups. It is produced once here, and the static endpoint then serves that text.
  auto document = service.document_json();
  if (!document) return std::unexpected(std::move(document.error()));

  auto tree = std::make_shared<rest::Router>();
  if (auto added = tree->add("*", openapi::docs_document_url, rest::static_endpoint("application/json", *document));
      !added) {
    return std::unexpected(std::move(added.error()));
  }
  if (auto nested = tree->nest("/api/docs", openapi::docs_ui_endpoint()); !nested) {
    return std::unexpected(std::move(nested.error()));
  }
  if (auto nested = tree->nest("/", protected_tree); !nested) return std::unexpected(std::move(nested.error()));

  // CORS sits outside authentication because a browser sends its preflight request without
  // credentials, which the bearer check could not accept. Wrapping the whole tree also covers the
  // documentation routes.
  auto cors = std::make_shared<rest::CorsLayer>(rest::CorsSettings{}, tree);
  // Message forms: the `file` part goes to a temporary file as it arrives; the JSON `payload`
  // (32,768 characters at most, escaped) stays in memory.
  return std::make_shared<const rest::RestService>(
      std::make_shared<rest::DataLayer<vostrel_db::Pool>>(pool, cors), multipart_routes(),
      rest::MultipartRules{{"file"}, 1024 * 1024},
      [auth = config.auth](const vostrel_net::http::Request& head) {
        // The lambda holds its own copy of the auth settings, since the service outlives this
        // function's config parameter.
        return auth_middleware::refusal_on_head(head, auth);
      });
}

// The parameters are taken by value so that they live in the coroutine frame across the wait for
// the broker. They are moved on only after the connection has succeeded, when nothing here needs
// them again.
boost::asio::awaitable<Result<std::shared_ptr<const rest::RestService>>> api_routes(vostrel_config::VostrelConfig config,
                                                             vostrel_db::PoolPtr pool,
                                                             vostrel_storage::ObjectStorage storage) {
  auto producer = co_await vostrel_events::ChannelEventsProducer::connect(config.rabbitmq.url);
  if (!producer) co_return std::unexpected(std::move(producer.error()).context("event producer unavailable"));
  co_return api_routes_with_producer(std::move(config), std::move(pool), std::move(storage), std::move(*producer));
}

}  // namespace vostrel_api::routes
