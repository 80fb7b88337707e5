#include "models/role.hpp"

#include <boost/json/serialize.hpp>

#include "models/body_rules.hpp"
#include "models/core_json.hpp"
#include "models/json_body.hpp"
#include "models/permission_validity.hpp"

namespace vostrel_models::auth {

namespace jb = json_body;

namespace {

template <class T>
constexpr auto role_fields() {
  return std::tuple{jb::field("type", &T::type),
                    jb::field("id", &T::id),
                    jb::field("name", &T::name),
                    jb::field("description", &T::description),
                    jb::field("dateCreated", &T::date_created),
                    jb::field("permissions", &T::permissions)};
}

template <class T>
constexpr auto roles_fields() {
  return std::tuple{jb::field("roles", &T::roles)};
}

template <class T>
constexpr auto role_request_fields() {
  return std::tuple{jb::field("name", &T::name), jb::field("description", &T::description),
                    jb::field("permissions", &T::permissions)};
}

template <class T>
constexpr auto role_ids_fields() {
  return std::tuple{jb::field("roleIds", &T::role_ids)};
}

// The list check's one failure filed under `permissions`, carrying the submitted list as its value.
template <class Check>
validation::ValidationErrors validate_role_request(const std::string& name, const std::vector<Permission>& permissions,
                                                   Check list_check) {
  validation::ValidationErrors errors;
  body_rules::check_length(errors, "name", name, 1, 256);
  if (auto failure = list_check(permissions)) {
    failure->params.push_back(
        {"value", boost::json::serialize(jb::Codec<std::vector<Permission>>::write(permissions))});
    errors.add("permissions", std::move(*failure));
  }
  return errors;
}

validation::ValidationErrors validate_server_role(const std::string& name, const std::vector<Permission>& permissions) {
  return validate_role_request(name, permissions, [](const std::vector<Permission>& list) {
    return permission_validity::validate_server_permission_list(list);
  });
}

validation::ValidationErrors validate_community_role(const std::string& name,
                                                     const std::vector<Permission>& permissions) {
  return validate_role_request(name, permissions, [](const std::vector<Permission>& list) {
    return permission_validity::validate_community_permission_list(list);
  });
}

}  // namespace

void ServerRole::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::ServerRole", role_fields<ServerRole>(),
      {.description = "Server role returned by `/api/v1/roles`.", .nullable_optionals = true});
}
boost::json::value to_json(const ServerRole& body) { return jb::write_object(body, role_fields<ServerRole>()); }

void CommunityRole::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::CommunityRole", role_fields<CommunityRole>(),
      {.description = "Community role returned by `/api/v1/communities/{communityId}/roles`.",
       .nullable_optionals = true});
}
boost::json::value to_json(const CommunityRole& body) { return jb::write_object(body, role_fields<CommunityRole>()); }

void ServerRoleListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::auth::ServerRoleListResponse",
                             roles_fields<ServerRoleListResponse>(),
                             {.description = "Response body for `GET /api/v1/roles`."});
}
boost::json::value to_json(const ServerRoleListResponse& body) {
  return jb::write_object(body, roles_fields<ServerRoleListResponse>());
}

void UserAssignedServerRolesResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::auth::UserAssignedServerRolesResponse",
                             roles_fields<UserAssignedServerRolesResponse>(),
                             {.description = "Response body for `GET /api/v1/users/{userId}/roles`."});
}
boost::json::value to_json(const UserAssignedServerRolesResponse& body) {
  return jb::write_object(body, roles_fields<UserAssignedServerRolesResponse>());
}

void CommunityRoleListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::CommunityRoleListResponse",
      roles_fields<CommunityRoleListResponse>(),
      {.description = "Response body for `GET /api/v1/communities/{communityId}/roles`."});
}
boost::json::value to_json(const CommunityRoleListResponse& body) {
  return jb::write_object(body, roles_fields<CommunityRoleListResponse>());
}

void UserAssignedCommunityRolesResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::UserAssignedCommunityRolesResponse",
      roles_fields<UserAssignedCommunityRolesResponse>(),
      {.description = "Response body for `GET /api/v1/communities/{communityId}/members/{userRef}/roles`."});
}
boost::json::value to_json(const UserAssignedCommunityRolesResponse& body) {
  return jb::write_object(body, roles_fields<UserAssignedCommunityRolesResponse>());
}

void CreateServerRoleRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::auth::CreateServerRoleRequest",
                             role_request_fields<CreateServerRoleRequest>(),
                             {.description = "Body for `POST /api/v1/roles`."});
}
jb::ParseResult<CreateServerRoleRequest> CreateServerRoleRequest::parse(const boost::json::value& value) {
  return jb::read_object<CreateServerRoleRequest>(value, schema_name, role_request_fields<CreateServerRoleRequest>());
}
validation::ValidationErrors CreateServerRoleRequest::validate() const {
  return validate_server_role(name, permissions);
}

void UpdateServerRoleRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::auth::UpdateServerRoleRequest",
                             role_request_fields<UpdateServerRoleRequest>(),
                             {.description = "Body for `PUT /api/v1/roles/{roleId}`."});
}
jb::ParseResult<UpdateServerRoleRequest> UpdateServerRoleRequest::parse(const boost::json::value& value) {
  return jb::read_object<UpdateServerRoleRequest>(value, schema_name, role_request_fields<UpdateServerRoleRequest>());
}
validation::ValidationErrors UpdateServerRoleRequest::validate() const {
  return validate_server_role(name, permissions);
}

void CreateCommunityRoleRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::auth::CreateCommunityRoleRequest",
                             role_request_fields<CreateCommunityRoleRequest>(),
                             {.description = "Body for `POST /api/v1/communities/{communityId}/roles`."});
}
jb::ParseResult<CreateCommunityRoleRequest> CreateCommunityRoleRequest::parse(const boost::json::value& value) {
  return jb::read_object<CreateCommunityRoleRequest>(value, schema_name,
                                                     role_request_fields<CreateCommunityRoleRequest>());
}
validation::ValidationErrors CreateCommunityRoleRequest::validate() const {
  return validate_community_role(name, permissions);
}

void UpdateCommunityRoleRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::UpdateCommunityRoleRequest",
      role_request_fields<UpdateCommunityRoleRequest>(),
      {.description = "Body for `PUT /api/v1/communities/{communityId}/roles/{roleId}`."});
}
jb::ParseResult<UpdateCommunityRoleRequest> UpdateCommunityRoleRequest::parse(const boost::json::value& value) {
  return jb::read_object<UpdateCommunityRoleRequest>(value, schema_name,
                                                     role_request_fields<UpdateCommunityRoleRequest>());
}
validation::ValidationErrors UpdateCommunityRoleRequest::validate() const {
  return validate_community_role(name, permissions);
}

void UserAssignedServerRolesUpdateRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name,
                             "vostrel_models::auth::UserAssignedServerRolesUpdateRequest",
                             role_ids_fields<UserAssignedServerRolesUpdateRequest>(),
                             {.description = "Body for `PUT /api/v1/users/{userId}/roles`."});
}
jb::ParseResult<UserAssignedServerRolesUpdateRequest> UserAssignedServerRolesUpdateRequest::parse(
    const boost::json::value& value) {
  return jb::read_object<UserAssignedServerRolesUpdateRequest>(
      value, schema_name, role_ids_fields<UserAssignedServerRolesUpdateRequest>());
}

void UserAssignedCommunityRolesUpdateRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::UserAssignedCommunityRolesUpdateRequest",
      role_ids_fields<UserAssignedCommunityRolesUpdateRequest>(),
      {.description = "Body for `PUT /api/v1/communities/{communityId}/members/{userRef}/roles`."});
}
jb::ParseResult<UserAssignedCommunityRolesUpdateRequest> UserAssignedCommunityRolesUpdateRequest::parse(
    const boost::json::value& value) {
  return jb::read_object<UserAssignedCommunityRolesUpdateRequest>(
      value, schema_name, role_ids_fields<UserAssignedCommunityRolesUpdateRequest>());
}

}  // namespace vostrel_models::auth
