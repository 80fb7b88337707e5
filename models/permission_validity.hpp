#pragma once
// Which permissions are meaningful on server roles and on community roles: instance syntax,
// the community-role vocabulary, normalisation of a community role's permissions to its own
// community, the list checks the role bodies run, and the grants a community's owner holds.
//
// Instances: a star is "*"; an id is a standard UUID text (hyphenated, 32 hex digits, braced or
// urn:uuid:, either case) or a base62 Uuid7 text; a two-segment path is "<star|id>/<star|id>".
// All comparisons are byte for byte. Pure functions; thread-safe.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/auth.hpp"
#include "models/uuid7.hpp"
#include "models/validation.hpp"

namespace vostrel_models::auth::permission_validity {

bool segment_is_id_wire(std::string_view text);
bool segment_is_id_wire_or_star(std::string_view text);
// Split at every "/" gives exactly two segments, each a star or an id.
bool instance_is_two_segment_path(std::string_view text);

// The instance syntax of `entity` on a server role (server_role true) or a community role.
bool validate_permission_instance(PermissionEntity entity, std::string_view instance, bool server_role);

// community, communityRole, communityMember, communityRecruitment and the five channel entities.
bool is_community_role_entity(PermissionEntity entity);
// The general vocabulary, except that community allows only "view" and "update".
bool action_allowed_on_community_role(PermissionEntity entity, std::string_view action);

// Permission::validate, then entity, action and instance on a community role, the first
// failing step ending the check (failures under `entity`, `action` or `instance`).
validation::ValidationErrors validate_permission_for_community_role(const Permission& permission);

// The list checks: the first failing permission's failures become one failure with code
// "permissions" whose message is their report text; later permissions are not examined.
// An empty list passes. The role bodies file the failure under `permissions`.
std::optional<validation::ValidationError> validate_server_permission_list(
    std::span<const Permission> permissions);
std::optional<validation::ValidationError> validate_community_permission_list(
    std::span<const Permission> permissions);
// The community-role check plus the scoping test ("instance is not scoped to this community").
std::optional<validation::ValidationError> validate_community_permission_list_for_community(
    std::string_view community_id, std::span<const Permission> permissions);

// Rewrites every community-family instance to `community_id` and every channel instance to
// "<community_id>/<second segment>" (or "<community_id>/*" when it is not a two-segment path);
// other entities are left as they are. Nothing is removed; the order is kept.
std::vector<Permission> normalize_community_role_permissions(std::string_view community_id,
                                                             std::vector<Permission> permissions);

// Whether the instance can only reach the community whose base62 id text is `community_id`.
bool permission_instance_scoped_to_community(PermissionEntity entity, std::string_view instance,
                                             std::string_view community_id);

// The 25 grants the owner of a community holds without any role, in their fixed order.
std::vector<Permission> community_owner_virtual_permissions(const uuid7::Uuid7& community_id);

}  // namespace vostrel_models::auth::permission_validity

namespace vostrel_models::auth {
using permission_validity::validate_community_permission_list;
using permission_validity::validate_community_permission_list_for_community;
using permission_validity::validate_permission_for_community_role;
using permission_validity::validate_server_permission_list;
}  // namespace vostrel_models::auth
