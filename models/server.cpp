/*
 * Ties three REST bodies to JSON through one constexpr field table per type. Each table feeds both
 * the schema registration and the reading or writing of its type, so the published properties and
 * the actual JSON keys come from one list. A patch body takes two steps: parse() checks only its
 * shape, and the caller then runs validate() for the lengths.
 */
#include "models/server.hpp"

#include "models/body_rules.hpp"
#include "models/json_body.hpp"

namespace vostrel_models::server {

namespace jb = json_body;

namespace {
constexpr auto kInfoFields = std::tuple{
    jb::field("version", &ServerInfoResponse::version), jb::field("domain", &ServerInfoResponse::domain),
    jb::field("name", &ServerInfoResponse::name), jb::field("description", &ServerInfoResponse::description)};
constexpr auto kSettingsFields = std::tuple{jb::field("name", &ServerSettingsResponse::name),
                                            jb::field("description", &ServerSettingsResponse::description)};
// The members behind these entries are std::optional, which is why {"name":null} parses to an
// empty name instead of failing.
constexpr auto kPatchFields = std::tuple{jb::field("name", &PatchServerSettingsRequest::name),
                                         jb::field("description", &PatchServerSettingsRequest::description)};
}  // namespace

void ServerInfoResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::server::ServerInfoResponse", kInfoFields,
                             {.description = "Response body for `GET /api/v1/server/info`."});
}
boost::json::value to_json(const ServerInfoResponse& body) { return jb::write_object(body, kInfoFields); }

void ServerSettingsResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::server::ServerSettingsResponse",
                             kSettingsFields,
                             {.description = "Response body for `GET /api/v1/server/settings`."});
}
boost::json::value to_json(const ServerSettingsResponse& body) { return jb::write_object(body, kSettingsFields); }

void PatchServerSettingsRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::server::PatchServerSettingsRequest",
                             kPatchFields,
                             {.description = "Body for `PATCH /api/v1/server/settings` (partial update)."});
}
jb::ParseResult<PatchServerSettingsRequest> PatchServerSettingsRequest::parse(const boost::json::value& value) {
  return jb::read_object<PatchServerSettingsRequest>(value, schema_name, kPatchFields);
}
validation::ValidationErrors PatchServerSettingsRequest::validate() const {
  validation::ValidationErrors errors;
  // An absent name skips the check, while a given "" fails it because the minimum is 1.
  if (name) body_rules::check_length(errors, "name", *name, 1, 256);
  // nullopt means no lower bound, so "" passes and 513 characters fail. Both checks add to the
  // same errors, so one call can report both fields.
  if (description) body_rules::check_length(errors, "description", *description, std::nullopt, 512);
  return errors;
}

}  // namespace vostrel_models::server
