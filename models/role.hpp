#pragma once
// REST bodies of server roles, community roles and role assignment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/auth.hpp"
#include "models/body_types.hpp"
#include "models/json_fwd.hpp"
#include "models/uuid7.hpp"
#include "models/validation.hpp"

namespace vostrel_models::auth {

enum class ServerRoleKind { Server };
constexpr json_body::EnumDescription<1> describe_enum(ServerRoleKind) {
  return {"ServerRoleKind", {"server"}, "Discriminator for [`ServerRole`]: always `\"server\"` in JSON."};
}

enum class CommunityRoleKind { Community };
constexpr json_body::EnumDescription<1> describe_enum(CommunityRoleKind) {
  return {"CommunityRoleKind",
          {"community"},
          "Discriminator for [`CommunityRole`]: always `\"community\"` in JSON."};
}

struct ServerRole {
  ServerRoleKind type = ServerRoleKind::Server;
  uuid7::Uuid7 id;
  std::string name;
  std::optional<std::string> description;
  DateTime date_created;
  std::vector<Permission> permissions;

  static constexpr std::string_view schema_name = "ServerRole";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ServerRole& body);

struct CommunityRole {
  CommunityRoleKind type = CommunityRoleKind::Community;
  uuid7::Uuid7 id;
  std::string name;
  std::optional<std::string> description;
  DateTime date_created;
  std::vector<Permission> permissions;

  static constexpr std::string_view schema_name = "CommunityRole";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const CommunityRole& body);

struct ServerRoleListResponse {
  std::vector<ServerRole> roles;

  static constexpr std::string_view schema_name = "ServerRoleListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ServerRoleListResponse& body);

struct UserAssignedServerRolesResponse {
  std::vector<ServerRole> roles;

  static constexpr std::string_view schema_name = "UserAssignedServerRolesResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const UserAssignedServerRolesResponse& body);

struct CommunityRoleListResponse {
  std::vector<CommunityRole> roles;

  static constexpr std::string_view schema_name = "CommunityRoleListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const CommunityRoleListResponse& body);

struct UserAssignedCommunityRolesResponse {
  std::vector<CommunityRole> roles;

  static constexpr std::string_view schema_name = "UserAssignedCommunityRolesResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const UserAssignedCommunityRolesResponse& body);

// Validation of the four role requests: name 1 to 256 characters; permissions by the list check
// of the role's kind, its first failing permission reported as one "permissions" failure. The
// community-role check is neither scoped to a community nor normalising.
struct CreateServerRoleRequest {
  std::string name;
  std::optional<std::string> description;
  std::vector<Permission> permissions;

  static constexpr std::string_view schema_name = "CreateServerRoleRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<CreateServerRoleRequest> parse(const boost::json::value& value);
  validation::ValidationErrors validate() const;
};

struct UpdateServerRoleRequest {
  std::string name;
  std::optional<std::string> description;
  std::vector<Permission> permissions;

  static constexpr std::string_view schema_name = "UpdateServerRoleRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UpdateServerRoleRequest> parse(const boost::json::value& value);
  validation::ValidationErrors validate() const;
};

struct CreateCommunityRoleRequest {
  std::string name;
  std::optional<std::string> description;
  std::vector<Permission> permissions;

  static constexpr std::string_view schema_name = "CreateCommunityRoleRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<CreateCommunityRoleRequest> parse(const boost::json::value& value);
  validation::ValidationErrors validate() const;
};

struct UpdateCommunityRoleRequest {
  std::string name;
  std::optional<std::string> description;
  std::vector<Permission> permissions;

  static constexpr std::string_view schema_name = "UpdateCommunityRoleRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UpdateCommunityRoleRequest> parse(const boost::json::value& value);
  validation::ValidationErrors validate() const;
};

// Replaces a user's assigned roles; no validation rules of its own.
struct UserAssignedServerRolesUpdateRequest {
  std::vector<uuid7::Uuid7> role_ids;

  static constexpr std::string_view schema_name = "UserAssignedServerRolesUpdateRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UserAssignedServerRolesUpdateRequest> parse(const boost::json::value& value);
};

struct UserAssignedCommunityRolesUpdateRequest {
  std::vector<uuid7::Uuid7> role_ids;

  static constexpr std::string_view schema_name = "UserAssignedCommunityRolesUpdateRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UserAssignedCommunityRolesUpdateRequest> parse(const boost::json::value& value);
};

}  // namespace vostrel_models::auth
