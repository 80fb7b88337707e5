/*
 * Keeps the table of action words for each permission entity and checks single permissions against
 * it. entity_actions picks the word list, and Permission::validate searches that list once the
 * lengths are in order. Names are converted by json_body from the description in the header, so
 * the text of an entity is not repeated here. dedupe_permissions stands apart: it compares grants
 * as they are and does not validate them.
 */
#include "models/auth.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>

namespace vostrel_models::auth {
namespace {

using namespace std::string_view_literals;

// Must list the entities in enum order. With too few entries the array still compiles and the rest
// become value 0, which is User, so a new entity needs a line here as well as a higher
// permission_entity_count, a name in describe_enum and a case in entity_actions.
constexpr std::array<PermissionEntity, permission_entity_count> kEntities = {
    PermissionEntity::User,
    PermissionEntity::Community,
    PermissionEntity::ServerRole,
    PermissionEntity::CommunityRole,
    PermissionEntity::CommunityMember,
    PermissionEntity::CommunityRecruitment,
    PermissionEntity::Channel,
    PermissionEntity::ChannelVoice,
    PermissionEntity::ChannelVideo,
    PermissionEntity::ChannelScreenshare,
    PermissionEntity::ChannelChat,
    PermissionEntity::DirectMessage,
    PermissionEntity::Events,
    PermissionEntity::ServerSettings,
    PermissionEntity::FederatedServer,
};

// The sv suffix makes the element type std::string_view; with bare literals it would be const
// char*, and the arrays would not convert to the span that entity_actions returns.
constexpr std::array kUser = {"view"sv, "create"sv, "update"sv, "delete"sv, "setPassword"sv, "setProfile"sv};
constexpr std::array kCrud = {"view"sv, "create"sv, "update"sv, "delete"sv};
constexpr std::array kServerRole = {"view"sv, "create"sv, "update"sv, "delete"sv, "assign"sv};
// Has no "view", unlike kServerRole, so a permission to view a community role fails validation.
constexpr std::array kCommunityRole = {"create"sv, "update"sv, "delete"sv, "assign"sv};
constexpr std::array kCreateDelete = {"create"sv, "delete"sv};
constexpr std::array kConnect = {"connect"sv};
constexpr std::array kScreenshare = {"broadcast"sv, "view"sv};
constexpr std::array kChat = {"postSelf"sv, "editSelf"sv, "deleteSelf"sv, "editAny"sv, "deleteAny"sv};
constexpr std::array kCreate = {"create"sv};
constexpr std::array kEvents = {"view"sv, "connect"sv};
constexpr std::array kViewUpdate = {"view"sv, "update"sv};
constexpr std::array kFederatedServer = {"view"sv, "create"sv, "delete"sv};

// Compared with size(), so it counts bytes, not characters: 300 two-byte letters are 600 bytes and
// too long.
constexpr std::size_t kMaxLength = 512;

}  // namespace

std::span<const PermissionEntity> all_permission_entities() { return kEntities; }

std::string_view entity_name(PermissionEntity entity) { return json_body::enum_name(entity); }

std::optional<PermissionEntity> entity_from_name(std::string_view name) {
  return json_body::enum_from_name<PermissionEntity>(name);
}

// The spans point at constexpr arrays of static lifetime, so callers may keep them. There is no
// default case, which lets compilers warn when a new entity is not handled.
std::span<const std::string_view> entity_actions(PermissionEntity entity) {
  switch (entity) {
    case PermissionEntity::User:
      return kUser;
    case PermissionEntity::Community:
      return kCrud;
    case PermissionEntity::ServerRole:
      return kServerRole;
    case PermissionEntity::CommunityRole:
      return kCommunityRole;
    case PermissionEntity::CommunityMember:
      return kCreateDelete;
    case PermissionEntity::CommunityRecruitment:
      return kCrud;
    case PermissionEntity::Channel:
      return kCrud;
    case PermissionEntity::ChannelVoice:
      return kConnect;
    case PermissionEntity::ChannelVideo:
      return kConnect;
    case PermissionEntity::ChannelScreenshare:
      return kScreenshare;
    case PermissionEntity::ChannelChat:
      return kChat;
    case PermissionEntity::DirectMessage:
      return kCreate;
    case PermissionEntity::Events:
      return kEvents;
    case PermissionEntity::ServerSettings:
      return kViewUpdate;
    case PermissionEntity::FederatedServer:
      return kFederatedServer;
  }
  // Reached only by a number outside the enum. The empty span makes validate refuse every action
  // for it.
  return {};
}

validation::ValidationErrors Permission::validate() const {
  validation::ValidationErrors errors;
  if (action.empty() || action.size() > kMaxLength) {
    errors.add("action", "length", "action length invalid");
  }
  if (instance.empty() || instance.size() > kMaxLength) {
    errors.add("instance", "length", "instance length invalid");
  }
  // Stops here so that a missing or oversized action is not also reported as an unknown word.
  if (!errors.empty()) return errors;
  // Example: "connect" on Channel has a valid length but is not in kCrud, so it gets the
  // "permission" error; on ChannelVoice it passes.
  const auto actions = entity_actions(entity);
  if (std::find(actions.begin(), actions.end(), action) == actions.end()) {
    errors.add("action", "permission", "action is not valid for this entity");
  }
  return errors;
}

// Works in two passes: the first marks first occurrences, the second moves the marked grants out.
// For the list A, B, A the marks are true, true, false and the result is A, B.
std::vector<Permission> dedupe_permissions(std::vector<Permission> permissions) {
  // Effective lists merge many roles and owned communities, so look up seen grants by hash.
  struct Key {
    // The key borrows its text as views into the permissions vector, so no strings are copied, but
    // those strings must not move or change while the set is alive.
    PermissionEntity entity;
    std::string_view action;
    std::string_view instance;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    // The hash only picks the bucket and the defaulted == decides, so a collision costs time,
    // never a lost grant. Mixing in shifted copies of h makes the order count, so swapping action
    // and instance normally gives another hash.
    std::size_t operator()(const Key& key) const noexcept {
      std::size_t h = std::hash<std::string_view>{}(key.action);
      h ^= std::hash<std::string_view>{}(key.instance) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      return h ^ static_cast<std::size_t>(key.entity);
    }
  };
  std::vector<bool> keep(permissions.size(), false);
  {
    // The inner block destroys the set before the second pass moves the strings that its keys
    // point into. Moving inside this loop would leave earlier keys viewing changed text.
    std::unordered_set<Key, KeyHash> seen;
    seen.reserve(permissions.size());
    for (std::size_t i = 0; i < permissions.size(); ++i) {
      const Permission& p = permissions[i];
      // insert reports true only when no equal key was there, that is, for the first occurrence.
      keep[i] = seen.insert(Key{p.entity, p.action, p.instance}).second;
    }
  }
  std::vector<Permission> out;
  out.reserve(permissions.size());
  for (std::size_t i = 0; i < permissions.size(); ++i) {
    if (keep[i]) out.push_back(std::move(permissions[i]));
  }
  return out;
}

}  // namespace vostrel_models::auth
