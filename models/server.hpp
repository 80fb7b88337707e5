#pragma once
// REST bodies of the server's own description: public information and the settings.

#include <optional>
#include <string>
#include <string_view>

#include "models/json_fwd.hpp"
#include "models/validation.hpp"

namespace vostrel_models::server {

// Written only.
struct ServerInfoResponse {
  std::string version;
  std::string domain;
  std::string name;
  std::string description;

  static constexpr std::string_view schema_name = "ServerInfoResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ServerInfoResponse& body);

// Written only.
struct ServerSettingsResponse {
  std::string name;
  std::string description;

  static constexpr std::string_view schema_name = "ServerSettingsResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ServerSettingsResponse& body);

// Read only: a partial update; an absent or null property leaves that setting unchanged.
struct PatchServerSettingsRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;

  static constexpr std::string_view schema_name = "PatchServerSettingsRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<PatchServerSettingsRequest> parse(const boost::json::value& value);
  // A given name of 1 to 256 characters, a given description of at most 512.
  validation::ValidationErrors validate() const;
};

}  // namespace vostrel_models::server
