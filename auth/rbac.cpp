#include "auth/rbac.hpp"

#include "common/uuid.hpp"

namespace vostrel_auth::rbac {

namespace {

enum class MatchClass { Global, SingleId, ChannelPath };

MatchClass match_class(PermissionEntity e) {
  switch (e) {
    case PermissionEntity::Community:
    case PermissionEntity::CommunityRole:
    case PermissionEntity::CommunityMember:
    case PermissionEntity::CommunityRecruitment: return MatchClass::SingleId;
    case PermissionEntity::Channel:
    case PermissionEntity::ChannelVoice:
    case PermissionEntity::ChannelVideo:
    case PermissionEntity::ChannelScreenshare:
    case PermissionEntity::ChannelChat: return MatchClass::ChannelPath;
    default: return MatchClass::Global;
  }
}

// Splits at "/" keeping empty pieces; true only for exactly two segments.
bool split_two(std::string_view s, std::string_view& first, std::string_view& second) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos || s.find('/', slash + 1) != std::string_view::npos) return false;
  first = s.substr(0, slash);
  second = s.substr(slash + 1);
  return true;
}

bool same_id_or_text(std::string_view required, std::string_view grant) {
  auto r = parse_uuid_id_wire(required);
  auto g = parse_uuid_id_wire(grant);
  if (required != "*" && grant != "*" && r && g) return *r == *g;
  return required == grant;
}

}  // namespace

std::optional<Uuid7> parse_uuid_id_wire(std::string_view text) {
  if (auto uuid = vostrel_common::parse_uuid(text)) return Uuid7(uuid->bytes);
  if (auto id = Uuid7::parse_base62(text)) return *id;
  return std::nullopt;
}

std::optional<std::string> canonical_id_segment(std::string_view text) {
  if (text == "*") return std::nullopt;
  auto id = parse_uuid_id_wire(text);
  if (!id) return std::nullopt;
  return id->to_base62();
}

bool path_segment_grant_covers(std::string_view required, std::string_view grant) {
  if (grant == "*") return true;
  return same_id_or_text(required, grant);
}

bool grant_covers_required(const Permission& grant, PermissionEntity entity, std::string_view action,
                           std::string_view instance) {
  if (grant.entity != entity || grant.action != action) return false;
  switch (match_class(entity)) {
    case MatchClass::Global: return grant.instance == "*" && instance == "*";
    case MatchClass::SingleId: return grant.instance == "*" || same_id_or_text(instance, grant.instance);
    case MatchClass::ChannelPath: {
      std::string_view rc, rch, gc, gch;
      if (!split_two(instance, rc, rch) || !split_two(grant.instance, gc, gch)) return false;
      return path_segment_grant_covers(rc, gc) && path_segment_grant_covers(rch, gch);
    }
  }
  return false;
}

bool permission_satisfied(PermissionEntity entity, std::string_view action, std::string_view instance,
                          std::span<const Permission> grants) {
  for (const auto& g : grants) {
    if (grant_covers_required(g, entity, action, instance)) return true;
  }
  return false;
}

std::string channel_path_instance_ids(const Uuid7& community_id, const Uuid7& channel_id) {
  return community_id.to_base62() + "/" + channel_id.to_base62();
}

bool channel_view_granted_by_permissions(const Uuid7& community_id, const Uuid7& channel_id,
                                         std::span<const Permission> grants) {
  return channel_family_permission_satisfied_ids(PermissionEntity::Channel, "view", community_id, channel_id,
                                                 grants);
}

bool channel_family_permission_satisfied_ids(PermissionEntity entity, std::string_view action,
                                             const Uuid7& community_id, const Uuid7& channel_id,
                                             std::span<const Permission> grants) {
  return permission_satisfied(entity, action, channel_path_instance_ids(community_id, channel_id), grants);
}

}  // namespace vostrel_auth::rbac
