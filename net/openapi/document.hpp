#pragma once
// The OpenAPI 3.0.0 document of a REST service: operation groups describe their operations and
// register their schemas, security schemes and tags; the document is generated once from them.
// Building is single-threaded; the finished text is immutable.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_chain.hpp"
#include "models/openapi.hpp"
#include "net/rest/router.hpp"

namespace vostrel_net::openapi {

using vostrel_models::openapi::SchemaRecord;
using vostrel_models::openapi::SchemaRef;
using vostrel_models::openapi::SchemaRegistry;

struct SecurityScheme {
  std::string type;  // "apiKey"
  std::string name;  // header name
  std::string in;    // "header"
  std::optional<std::string> description;
};

inline constexpr std::string_view token_based_auth = "TokenBasedAuth";
// The API-key scheme on the `Authorization` header that the REST operations declare.
SecurityScheme token_based_auth_scheme();

struct Parameter {
  std::string name;
  std::string in;  // "path", "query", "header"
  bool required = true;
  SchemaRef schema;
  std::optional<std::string> description;
};

struct MediaContent {
  std::string media_type;
  SchemaRef schema;
};

struct RequestBody {
  std::vector<MediaContent> content;
  bool required = true;
  std::optional<std::string> description;
};

struct ResponseDoc {
  std::string status = "200";
  std::string description;
  std::vector<MediaContent> content;  // empty: a response without content
};

struct Operation {
  std::string method;  // lower case: "get", "post", ...
  std::vector<std::string> tags;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::string operation_id;
  std::vector<Parameter> parameters;
  std::optional<RequestBody> request_body;
  std::vector<ResponseDoc> responses;
  std::vector<std::string> security;  // scheme names, each required without scopes
  bool deprecated = false;
};

struct PathItem {
  std::string path;  // "/api/v1/users/{userRef}"
  std::vector<Operation> operations;
};

// What the groups register into while one document is built: component schemas, security
// schemes and tags. Registering something already present changes nothing.
class DocumentRegistry {
 public:
  SchemaRegistry& schemas() { return schemas_; }
  const SchemaRegistry& schemas() const { return schemas_; }
  void add_security_scheme(std::string_view name, SecurityScheme scheme);
  void add_tag(std::string_view name);
  const std::vector<std::pair<std::string, SecurityScheme>>& security_schemes() const { return schemes_; }
  // Tag names sorted in byte order, each once.
  std::vector<std::string> tags() const;

 private:
  SchemaRegistry schemas_;
  std::vector<std::pair<std::string, SecurityScheme>> schemes_;
  std::vector<std::string> tags_;
};

// A REST operation group: one value shared by all its endpoints.
class OperationGroup {
 public:
  virtual ~OperationGroup() = default;
  // Adds the group's endpoints to the route table, each under its path and method.
  virtual vostrel_common::Result<void> add_routes(rest::Router& router) const = 0;
  // The group's paths in first-occurrence order, each with its operations in declaration order.
  virtual std::vector<PathItem> meta() const = 0;
  // Registers the group's security schemes, body schemas and tags.
  virtual void register_items(DocumentRegistry& registry) const = 0;
};

// The operations of `items` whose request body may be of `media_type`, with upper-case methods.
std::vector<rest::RouteKey> body_routes(const std::vector<PathItem>& items, std::string_view media_type);

// Joins a group prefix and a route suffix; the suffix "/" alone is the prefix itself.
std::string join_path(std::string_view prefix, std::string_view suffix);

struct Info {
  std::string title;
  std::string version;
  std::optional<std::string> description;
};

// The groups of one REST service, in registration order.
class OpenApiService {
 public:
  OpenApiService(Info info, std::vector<std::shared_ptr<const OperationGroup>> groups);

  // A route table with every group's routes, added in group order.
  vostrel_common::Result<std::shared_ptr<rest::Router>> routes() const;
  // The pretty-printed document; fails on a construction fault such as a schema-name collision.
  vostrel_common::Result<std::string> document_json() const;

  const Info& info() const { return info_; }

 private:
  Info info_;
  std::vector<std::shared_ptr<const OperationGroup>> groups_;
};

// JSON text with line breaks and two-space indentation; members keep their order. Text that
// does not parse is returned unchanged.
std::string pretty_json(std::string_view compact_json);

}  // namespace vostrel_net::openapi
