#pragma once
// The permission triple (entity, action, instance), the entity vocabulary with its names and
// actions, the basic validation of one permission and de-duplication of permission lists.
// Which instances each entity accepts on server and community roles is
// models/permission_validity.hpp.
//
// JSON reading and writing of these types lives with the REST body framework.

#include <array>
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_fwd.hpp"
#include "models/validation.hpp"

namespace vostrel_models::auth {

// The kinds of resource; the numbering is the order of the vocabulary tables.
enum class PermissionEntity : std::uint8_t {
  User = 0,
  Community = 1,
  ServerRole = 2,
  CommunityRole = 3,
  CommunityMember = 4,
  CommunityRecruitment = 5,
  Channel = 6,
  ChannelVoice = 7,
  ChannelVideo = 8,
  ChannelScreenshare = 9,
  ChannelChat = 10,
  DirectMessage = 11,
  Events = 12,
  ServerSettings = 13,
  FederatedServer = 14,
};

inline constexpr std::size_t permission_entity_count = 15;

// The JSON names, the entity's only text form, indexed by entity number.
constexpr json_body::EnumDescription<permission_entity_count> describe_enum(PermissionEntity) {
  return {"PermissionEntity",
          {"user", "community", "serverRole", "communityRole", "communityMember", "communityRecruitment",
           "channel", "channelVoice", "channelVideo", "channelScreenshare", "channelChat", "directMessage",
           "events", "serverSettings", "federatedServer"},
          "Resource kind in a permission triple `entity:action:instance`."};
}

// All entities in their numbered order.
std::span<const PermissionEntity> all_permission_entities();
// The JSON name ("channelChat").
std::string_view entity_name(PermissionEntity entity);
// The entity whose name equals `name` byte for byte.
std::optional<PermissionEntity> entity_from_name(std::string_view name);
// The general action vocabulary of an entity, in its fixed order.
std::span<const std::string_view> entity_actions(PermissionEntity entity);

struct Permission {
  PermissionEntity entity = PermissionEntity::User;
  std::string action;
  std::string instance;

  // action and instance 1 to 512 bytes ("length", "action length invalid" / "instance length
  // invalid", both reported); only when both lengths pass, the action must be one of the
  // entity's words ("permission", "action is not valid for this entity" under `action`).
  // The instance syntax is checked by permission_validity.
  validation::ValidationErrors validate() const;

  // REST body hooks; defined with the JSON codecs.
  static constexpr std::string_view schema_name = "Permission";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<Permission> parse(const boost::json::value& value);

  friend bool operator==(const Permission&, const Permission&) = default;
};

// Removes every grant whose entity, action and instance all equal those of an earlier one;
// the first occurrence stays and the order is kept. Cannot fail.
std::vector<Permission> dedupe_permissions(std::vector<Permission> permissions);

}  // namespace vostrel_models::auth
