#pragma once
// The shape every operation group shares: a table of operations, each with its route, its
// OpenAPI entry and its handler, from which the group derives its routes, its description and its
// registrations. A group value is built once and shared by all its endpoints.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_chain.hpp"
#include "net/openapi/document.hpp"
#include "net/rest/endpoint.hpp"
#include "net/rest/router.hpp"

namespace vostrel_api::group {

namespace http = vostrel_net::http;
namespace openapi = vostrel_net::openapi;
namespace rest = vostrel_net::rest;

// A named body type and how it registers its schema object.
struct Body {
  std::string_view name;
  void (*register_schema)(openapi::SchemaRegistry&);
};
template <class T>
constexpr Body body() {
  return Body{T::schema_name, &T::register_schema};
}

// One operation as the outside sees it. Path parameters come from the "{name}" segments of the
// path (required; an id, named "...Id", with the identifier's schema, others plain strings);
// query parameters are required plain strings.
struct OperationSpec {
  std::string_view id;
  std::string_view method;  // lower case
  std::string_view path;    // full path
  std::optional<Body> request;
  std::optional<Body> response;
  std::string_view summary;
  std::string_view description;  // "" for none
  bool secured = true;           // TokenBasedAuth
  std::vector<std::string_view> query = {};
  std::string_view tag = {};  // the group's tag when empty
  std::string_view status = "200";  // the documented success status
};

// What every handler answers.
using Answer = boost::asio::awaitable<rest::Outcome<http::Response>>;
template <class G>
using Handler = Answer (*)(std::shared_ptr<const G>, http::Request);

template <class G>
struct Route {
  OperationSpec spec;
  Handler<G> handler;
};

// The OpenAPI operation of one spec under `tag`.
openapi::Operation describe_operation(const OperationSpec& spec, std::string_view tag);
// Paths in first-occurrence order, each with its operations in table order.
std::vector<openapi::PathItem> describe(const std::vector<OperationSpec>& specs, std::string_view tag);
// For each operation: the security scheme when it is secured, its request and response schemas;
// then the API's tags.
void register_items(openapi::DocumentRegistry& registry, const std::vector<OperationSpec>& specs);
// The ten tags of the API in their declared order.
void register_api_tags(openapi::DocumentRegistry& registry);

template <class G>
std::vector<OperationSpec> specs_of(const std::vector<Route<G>>& routes) {
  std::vector<OperationSpec> specs;
  specs.reserve(routes.size());
  for (const auto& route : routes) specs.push_back(route.spec);
  return specs;
}

// "GET" for "get": the router matches the request's method as sent.
std::string upper_method(std::string_view method);

// Adds every route; each endpoint holds its own reference to the shared group value.
template <class G>
vostrel_common::Result<void> add_routes(rest::Router& router, std::shared_ptr<const G> self,
                                        const std::vector<Route<G>>& routes) {
  for (const auto& route : routes) {
    auto handler = route.handler;
    auto endpoint = rest::make_endpoint(
        [self, handler](http::Request&& request) { return handler(self, std::move(request)); });
    if (auto added = router.add(upper_method(route.spec.method), route.spec.path, std::move(endpoint)); !added) return added;
  }
  return {};
}

// A group described by its table: G provides `static const std::vector<Route<G>>& routes()` and
// `static constexpr std::string_view tag`, and is created with std::make_shared.
template <class G>
class TableGroup : public openapi::OperationGroup, public std::enable_shared_from_this<G> {
 public:
  // What the group's handlers take and answer.
  using Self = std::shared_ptr<const G>;
  using Answer = group::Answer;

  vostrel_common::Result<void> add_routes(rest::Router& router) const final {
    return group::add_routes(router, this->shared_from_this(), G::routes());
  }
  std::vector<openapi::PathItem> meta() const final { return describe(specs_of(G::routes()), G::tag); }
  void register_items(openapi::DocumentRegistry& registry) const final {
    group::register_items(registry, specs_of(G::routes()));
  }
};

}  // namespace vostrel_api::group
