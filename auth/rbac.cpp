/*
 * Decides whether granted permissions cover a required one. The entity selects one of three ways
 * to compare instances, and the required instance is split and parsed once into a
 * RequiredInstance, which covers() then holds against each grant. Ids compare by value, so a UUID
 * text and the base62 text of the same id match. The public functions are thin entries to this
 * path, for one segment, one grant, a list of grants or a pair of channel ids.
 */
#include "auth/rbac.hpp"

#include "common/uuid.hpp"

namespace vostrel_auth::rbac {

namespace {

enum class MatchClass { Global, SingleId, ChannelPath };

// An entity not listed here falls to Global, the narrowest class, where only a "*" grant for a
// required "*" matches.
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
  // "a/" splits into "a" and an empty piece, while "a" and "a/b/c" are refused; the outputs are
  // written only on success.
  if (slash == std::string_view::npos || s.find('/', slash + 1) != std::string_view::npos) return false;
  first = s.substr(0, slash);
  second = s.substr(slash + 1);
  return true;
}

// A required instance segment, read once however many grants it is compared with.
struct RequiredSegment {
  std::string_view text;
  std::optional<Uuid7> id;  // none for "*" and for text that is no id
};

RequiredSegment read_segment(std::string_view text) {
  return {text, text == "*" ? std::nullopt : parse_uuid_id_wire(text)};
}

// Canonical forms compared when both sides are ids, else the texts byte for byte.
bool segment_equal(const RequiredSegment& required, std::string_view grant) {
  // A grant that is no id falls through to the text comparison, as does any grant when the
  // required side has no id.
  if (required.id && grant != "*") {
    if (auto g = parse_uuid_id_wire(grant)) return *required.id == *g;
  }
  return required.text == grant;
}

// Holds views into the caller's instance text, which must outlive it.
struct RequiredInstance {
  MatchClass match;
  RequiredSegment whole;  // single-id class
  bool two_segments = false;
  RequiredSegment community, channel;  // channel-path class
};

RequiredInstance read_required(PermissionEntity entity, std::string_view instance) {
  RequiredInstance r{match_class(entity), {instance, std::nullopt}};
  if (r.match == MatchClass::SingleId) {
    r.whole = read_segment(instance);
  } else if (r.match == MatchClass::ChannelPath) {
    std::string_view c, ch;
    r.two_segments = split_two(instance, c, ch);
    if (r.two_segments) {
      r.community = read_segment(c);
      r.channel = read_segment(ch);
    }
  }
  return r;
}

bool covers(const Permission& grant, PermissionEntity entity, std::string_view action, const RequiredInstance& req) {
  if (grant.entity != entity || grant.action != action) return false;
  switch (req.match) {
    // Both sides must be "*": a specific required instance is not covered here, even by a "*"
    // grant.
    case MatchClass::Global: return grant.instance == "*" && req.whole.text == "*";
    // A required "*" is met only by a "*" grant, since it has no id and its text differs from that
    // of any single id.
    case MatchClass::SingleId: return grant.instance == "*" || segment_equal(req.whole, grant.instance);
    case MatchClass::ChannelPath: {
      std::string_view gc, gch;
      if (!req.two_segments || !split_two(grant.instance, gc, gch)) return false;
      return (gc == "*" || segment_equal(req.community, gc)) && (gch == "*" || segment_equal(req.channel, gch));
    }
  }
  return false;
}

}  // namespace

std::optional<Uuid7> parse_uuid_id_wire(std::string_view text) {
  if (auto uuid = vostrel_common::parse_uuid(text)) return Uuid7(uuid->bytes);
  if (auto id = Uuid7::parse_base62(text)) return *id;
  return std::nullopt;
}

std::optional<std::string> canonical_id_segment(std::string_view text) {
  // The wildcard gives none just as unreadable text does, so a caller that must tell them apart
  // has to test for "*" itself.
  if (text == "*") return std::nullopt;
  auto id = parse_uuid_id_wire(text);
  if (!id) return std::nullopt;
  return id->to_base62();
}

bool path_segment_grant_covers(std::string_view required, std::string_view grant) {
  return grant == "*" || segment_equal(read_segment(required), grant);
}

// Parses the required instance on each call; for a list, permission_satisfied does that once.
bool grant_covers_required(const Permission& grant, PermissionEntity entity, std::string_view action,
                           std::string_view instance) {
  return covers(grant, entity, action, read_required(entity, instance));
}

// Stops at the first covering grant; an empty list gives false.
bool permission_satisfied(PermissionEntity entity, std::string_view action, std::string_view instance,
                          std::span<const Permission> grants) {
  RequiredInstance required = read_required(entity, instance);
  for (const auto& g : grants) {
    if (covers(g, entity, action, required)) return true;
  }
  return false;
}

// Community comes first because covers() compares the segments by position.
std::string channel_path_instance_ids(const Uuid7& community_id, const Uuid7& channel_id) {
  return community_id.to_base62() + "/" + channel_id.to_base62();
}

// Looks only at grants on the Channel entity itself; a "view" grant on ChannelChat, for example,
// does not count.
bool channel_view_granted_by_permissions(const Uuid7& community_id, const Uuid7& channel_id,
                                         std::span<const Permission> grants) {
  return channel_family_permission_satisfied_ids(PermissionEntity::Channel, "view", community_id, channel_id,
                                                 grants);
}

// Meant for entities of the ChannelPath class. For a Global entity the built path is never "*", so
// the answer would be false whatever the grants.
bool channel_family_permission_satisfied_ids(PermissionEntity entity, std::string_view action,
                                             const Uuid7& community_id, const Uuid7& channel_id,
                                             std::span<const Permission> grants) {
  return permission_satisfied(entity, action, channel_path_instance_ids(community_id, channel_id), grants);
}

}  // namespace vostrel_auth::rbac
