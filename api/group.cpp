/*
 * Turns lists of operation specs into the parts of an OpenAPI document. describe() builds the path
 * items, one operation per spec, and register_items() adds the schemas, the security scheme and
 * the tags to the registry. The operations refer to their bodies by schema name only, so both have
 * to be given the same specs for the references to resolve.
 */
#include "api/group.hpp"

#include <algorithm>
#include <string>

#include "api/reply.hpp"

namespace vostrel_api::group {

namespace {

openapi::MediaContent json_of(const Body& body) {
  return openapi::MediaContent{std::string(reply::json_content_type), openapi::SchemaRef::reference(std::string(body.name))};
}

// The parameter is marked as required, so every query name listed in a spec is documented as
// mandatory.
openapi::Parameter string_parameter(std::string_view name, std::string_view in) {
  return openapi::Parameter{std::string(name), std::string(in), true,
                            openapi::SchemaRef::inline_schema(vostrel_models::openapi::string_schema()), std::nullopt};
}

// Ids in paths ("communityId", "channelId", ...) carry the identifier's own schema.
openapi::Parameter path_parameter(std::string_view name) {
  if (name.ends_with("Id"))
    return openapi::Parameter{std::string(name), "path", true,
                              openapi::SchemaRef::inline_schema(vostrel_models::openapi::uuid7_schema()), std::nullopt};
  return string_parameter(name, "path");
}

}  // namespace

openapi::Operation describe_operation(const OperationSpec& spec, std::string_view tag) {
  openapi::Operation op;
  op.method = std::string(spec.method);
  // A tag set in the spec wins over the group's own.
  op.tags = {std::string(spec.tag.empty() ? tag : spec.tag)};
  if (!spec.summary.empty()) op.summary = std::string(spec.summary);
  if (!spec.description.empty()) op.description = std::string(spec.description);
  op.operation_id = std::string(spec.id);
  for (auto segment : rest::split_path(spec.path)) {
    // "/channels/{channelId}" gives one parameter, "channelId". The size test skips a bare "{}",
    // which has no name.
    if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
      op.parameters.push_back(path_parameter(segment.substr(1, segment.size() - 2)));
    }
  }
  for (auto name : spec.query) op.parameters.push_back(string_parameter(name, "query"));
  if (spec.request) op.request_body = openapi::RequestBody{{json_of(*spec.request)}, true, std::nullopt};
  // One response is documented, with the spec's status; without a response body it has no content.
  openapi::ResponseDoc ok;
  ok.status = std::string(spec.status);
  if (spec.response) ok.content = {json_of(*spec.response)};
  op.responses = {std::move(ok)};
  if (spec.secured) op.security = {std::string(openapi::token_based_auth)};
  return op;
}

std::vector<openapi::PathItem> describe(const std::vector<OperationSpec>& specs, std::string_view tag) {
  std::vector<openapi::PathItem> paths;
  for (const auto& spec : specs) {
    // Specs with the same path share one item, so GET and POST on it end up together. Items keep
    // the order in which their paths first appear.
    auto item = std::find_if(paths.begin(), paths.end(), [&](const auto& p) { return p.path == spec.path; });
    if (item == paths.end()) item = paths.insert(paths.end(), openapi::PathItem{std::string(spec.path), {}});
    item->operations.push_back(describe_operation(spec, tag));
  }
  return paths;
}

void register_items(openapi::DocumentRegistry& registry, const std::vector<OperationSpec>& specs) {
  for (const auto& spec : specs) {
    if (spec.secured) registry.add_security_scheme(openapi::token_based_auth, openapi::token_based_auth_scheme());
    if (spec.request) spec.request->register_schema(registry.schemas());
    if (spec.response) spec.response->register_schema(registry.schemas());
    // Runs once per spec, so an empty list adds no tags.
    register_api_tags(registry);
  }
}

void register_api_tags(openapi::DocumentRegistry& registry) {
  for (std::string_view tag :
       {"Auth", "Oidc", "Users", "Roles", "Communities", "Channels", "Chat", "Search", "Server", "Federation"}) {
    registry.add_tag(tag);
  }
}

std::string upper_method(std::string_view method) {
  std::string out(method);
  // The parameter is unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace vostrel_api::group
