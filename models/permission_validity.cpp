/*
 * Decides whether a permission's entity, action and instance fit a server role or a community
 * role, and rewrites or creates permissions bound to one community. The list checks share one loop
 * that stops at the first failing permission and differ only in the check they pass to it. Two
 * entity groups drive most decisions: the community family, whose instance is a single segment,
 * and the channel entities, whose instance is a community segment and a second segment joined by a
 * slash.
 */
#include "models/permission_validity.hpp"

#include <algorithm>
#include <array>

#include "common/uuid.hpp"

namespace vostrel_models::auth::permission_validity {
namespace {

constexpr std::string_view kStar = "*";
// Limit in bytes, inclusive: an instance of 512 passes the length test and one of 513 fails.
constexpr std::size_t kMaxInstance = 512;

bool is_community_family(PermissionEntity entity) {
  switch (entity) {
    case PermissionEntity::Community:
    case PermissionEntity::CommunityRole:
    case PermissionEntity::CommunityMember:
    case PermissionEntity::CommunityRecruitment:
      return true;
    default:
      return false;
  }
}

bool is_channel_entity(PermissionEntity entity) {
  switch (entity) {
    case PermissionEntity::Channel:
    case PermissionEntity::ChannelVoice:
    case PermissionEntity::ChannelVideo:
    case PermissionEntity::ChannelScreenshare:
    case PermissionEntity::ChannelChat:
      return true;
    default:
      return false;
  }
}

// The two segments of a two-segment path, or nothing.
std::optional<std::pair<std::string_view, std::string_view>> two_segments(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view first = text.substr(0, slash);
  const std::string_view second = text.substr(slash + 1);
  if (second.find('/') != std::string_view::npos) return std::nullopt;
  if (!segment_is_id_wire_or_star(first) || !segment_is_id_wire_or_star(second)) return std::nullopt;
  return std::pair{first, second};
}

// The failures of the first failing permission as one "permissions" failure.
template <class Check>
std::optional<validation::ValidationError> first_failure(std::span<const Permission> permissions,
                                                         Check check) {
  for (const Permission& permission : permissions) {
    // A check reports a pass by returning an empty error set, so each check passed in must add an
    // error for whatever it refuses.
    validation::ValidationErrors errors = check(permission);
    if (!errors.empty()) {
      return validation::ValidationError::with_message("permissions", errors.report());
    }
  }
  return std::nullopt;
}

validation::ValidationErrors server_role_check(const Permission& permission) {
  validation::ValidationErrors errors = permission.validate();
  // The instance is tested only once the general validation has passed, so its message is never
  // mixed with failures from that step.
  if (errors.empty() && !validate_permission_instance(permission.entity, permission.instance, true)) {
    errors.add("instance", "permission", "instance is not valid for this entity on server roles");
  }
  return errors;
}

}  // namespace

bool segment_is_id_wire(std::string_view text) {
  // Either parser accepting the text is enough. The parsed value is dropped, so two spellings of
  // one id both pass here yet remain different strings in later comparisons.
  return vostrel_common::parse_uuid(text).has_value() || uuid7::Uuid7::parse_base62(text).has_value();
}

bool segment_is_id_wire_or_star(std::string_view text) { return text == kStar || segment_is_id_wire(text); }

bool instance_is_two_segment_path(std::string_view text) { return two_segments(text).has_value(); }

bool validate_permission_instance(PermissionEntity entity, std::string_view instance, bool server_role) {
  if (instance.empty() || instance.size() > kMaxInstance) return false;
  switch (entity) {
    case PermissionEntity::Community:
      return segment_is_id_wire_or_star(instance);
    case PermissionEntity::CommunityRole:
    case PermissionEntity::CommunityMember:
    case PermissionEntity::CommunityRecruitment:
      // These three entities accept a star only on server roles; on a community role the instance
      // must be an id. Community itself, above, accepts a star on both.
      return server_role ? segment_is_id_wire_or_star(instance) : segment_is_id_wire(instance);
    case PermissionEntity::Channel:
    case PermissionEntity::ChannelVoice:
    case PermissionEntity::ChannelVideo:
    case PermissionEntity::ChannelScreenshare:
    case PermissionEntity::ChannelChat:
      return instance_is_two_segment_path(instance);
    case PermissionEntity::User:
    case PermissionEntity::ServerRole:
    case PermissionEntity::DirectMessage:
    case PermissionEntity::Events:
    case PermissionEntity::ServerSettings:
    case PermissionEntity::FederatedServer:
      // These entities accept nothing but a star, and only on server roles; for a community role
      // the result is always false.
      return server_role && instance == kStar;
  }
  return false;
}

bool is_community_role_entity(PermissionEntity entity) {
  return is_community_family(entity) || is_channel_entity(entity);
}

bool action_allowed_on_community_role(PermissionEntity entity, std::string_view action) {
  // Community is answered here without consulting its general vocabulary. Other entities are
  // matched against their own actions even when they do not belong on community roles, so callers
  // must check the entity separately.
  if (entity == PermissionEntity::Community) return action == "view" || action == "update";
  const auto actions = entity_actions(entity);
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

validation::ValidationErrors validate_permission_for_community_role(const Permission& permission) {
  validation::ValidationErrors errors = permission.validate();
  if (!errors.empty()) return errors;
  // The branches form a chain, so at most one of these failures is added. The entity comes first
  // because the action test does not refuse entities outside the community-role set.
  if (!is_community_role_entity(permission.entity)) {
    errors.add("entity", "permission", "entity is not valid for community roles");
  } else if (!action_allowed_on_community_role(permission.entity, permission.action)) {
    errors.add("action", "permission", "action is not valid for this entity on community roles");
  } else if (!validate_permission_instance(permission.entity, permission.instance, false)) {
    errors.add("instance", "permission", "instance is not valid for this entity on community roles");
  }
  return errors;
}

std::optional<validation::ValidationError> validate_server_permission_list(
    std::span<const Permission> permissions) {
  return first_failure(permissions, server_role_check);
}

std::optional<validation::ValidationError> validate_community_permission_list(
    std::span<const Permission> permissions) {
  return first_failure(permissions, validate_permission_for_community_role);
}

std::optional<validation::ValidationError> validate_community_permission_list_for_community(
    std::string_view community_id, std::span<const Permission> permissions) {
  return first_failure(permissions, [community_id](const Permission& permission) {
    validation::ValidationErrors errors = validate_permission_for_community_role(permission);
    // Scoping is tested only on a permission that already passed, so a malformed instance is
    // reported as such and not as belonging to another community.
    if (errors.empty() &&
        !permission_instance_scoped_to_community(permission.entity, permission.instance, community_id)) {
      errors.add("instance", "permission", "instance is not scoped to this community");
    }
    return errors;
  });
}

std::vector<Permission> normalize_community_role_permissions(std::string_view community_id,
                                                             std::vector<Permission> permissions) {
  for (Permission& permission : permissions) {
    if (is_community_family(permission.entity)) {
      permission.instance = std::string(community_id);
    } else if (is_channel_entity(permission.entity)) {
      const auto segments = two_segments(permission.instance);
      permission.instance =
          std::string(community_id) + "/" + std::string(segments ? segments->second : kStar);
    }
  }
  return permissions;
}

bool permission_instance_scoped_to_community(PermissionEntity entity, std::string_view instance,
                                             std::string_view community_id) {
  // An exact text match, so a star does not count as scoped to a community id, nor does the same
  // id written in another format. Normalisation writes the given `community_id` text, which is
  // what this comparison expects.
  if (is_community_family(entity)) return instance == community_id;
  if (is_channel_entity(entity)) {
    const auto segments = two_segments(instance);
    return segments && segments->first == community_id;
  }
  // Entities outside both groups are never scoped to a community, whatever their instance says.
  return false;
}

std::vector<Permission> community_owner_virtual_permissions(const uuid7::Uuid7& community_id) {
  // The order here, then the order of each entity's actions, fixes the order of the result. The
  // nine entries are the same entities that the community-role entity test accepts, so a change to
  // one list needs a matching change to the other.
  constexpr std::array kOrder = {
      PermissionEntity::CommunityRole,   PermissionEntity::Community,
      PermissionEntity::CommunityMember, PermissionEntity::CommunityRecruitment,
      PermissionEntity::Channel,         PermissionEntity::ChannelVoice,
      PermissionEntity::ChannelVideo,    PermissionEntity::ChannelScreenshare,
      PermissionEntity::ChannelChat,
  };
  const std::string community = community_id.to_base62();
  const std::string channels = community + "/*";
  std::vector<Permission> grants;
  for (const PermissionEntity entity : kOrder) {
    for (const std::string_view action : entity_actions(entity)) {
      // This only filters Community, which is cut down to "view" and "update"; for the other
      // entities the test searches the same vocabulary the loop is walking.
      if (!action_allowed_on_community_role(entity, action)) continue;
      grants.push_back(
          Permission{entity, std::string(action), is_channel_entity(entity) ? channels : community});
    }
  }
  return grants;
}

}  // namespace vostrel_models::auth::permission_validity
