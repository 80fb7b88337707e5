#pragma once
// REST bodies of channels, the capability enumeration and its stored form.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/identity.hpp"
#include "models/json_fwd.hpp"
#include "models/live_session.hpp"
#include "models/uuid7.hpp"
#include "models/validation.hpp"

namespace vostrel_models::channels {

// The kinds of live session a channel offers; travels as "voice", "video" or "screenshare".
enum class ChannelCapabilities : std::uint8_t { Voice = 0, Video = 1, Screenshare = 2 };
constexpr json_body::EnumDescription<3> describe_enum(ChannelCapabilities) {
  return {"ChannelCapabilities",
          {"voice", "video", "screenshare"},
          "Optional media capability flags (`voice` | `video` | `screenshare`). All channels support chat; "
          "access is governed by RBAC."};
}

// No value when `capabilities` holds `wanted`, else the constant close reason of `wanted`
// ("channel.capability_missing.voice" and so on). Allocates nothing.
std::optional<std::string_view> channel_capability_close_reason(std::span<const ChannelCapabilities> capabilities,
                                                                ChannelCapabilities wanted);

// Stored form of a capability list (the `capabilities` column): a JSON array of the names in
// list order. Reading fails, with a description, on anything else.
std::string capabilities_to_stored(std::span<const ChannelCapabilities> capabilities);
std::expected<std::vector<ChannelCapabilities>, std::string> capabilities_from_stored(std::string_view json_text);

struct Channel {
  uuid7::Uuid7 id;
  uuid7::Uuid7 community_id;
  std::string name;
  std::optional<std::string> description;
  bool is_public = false;  // JSON "public"
  std::vector<ChannelCapabilities> capabilities;
  ChannelSessions sessions;

  static constexpr std::string_view schema_name = "Channel";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const Channel& body);

// Create and update take the same four properties; an update is not a partial patch.
struct CreateChannelRequest {
  std::string name;
  std::optional<std::string> description;
  bool is_public = false;  // JSON "public"
  std::vector<ChannelCapabilities> capabilities;

  static constexpr std::string_view schema_name = "CreateChannelRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<CreateChannelRequest> parse(const boost::json::value& value);
  // name 1 to 256 characters.
  validation::ValidationErrors validate() const;
};

struct UpdateChannelRequest {
  std::string name;
  std::optional<std::string> description;
  bool is_public = false;  // JSON "public"
  std::vector<ChannelCapabilities> capabilities;

  static constexpr std::string_view schema_name = "UpdateChannelRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UpdateChannelRequest> parse(const boost::json::value& value);
  validation::ValidationErrors validate() const;
};

struct ChannelListResponse {
  std::vector<Channel> channels;

  static constexpr std::string_view schema_name = "ChannelListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ChannelListResponse& body);

struct ChannelMembershipListResponse {
  uuid7::Uuid7 community_id;
  uuid7::Uuid7 channel_id;
  std::vector<identity::UserProfile> profiles;

  static constexpr std::string_view schema_name = "ChannelMembershipListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ChannelMembershipListResponse& body);

}  // namespace vostrel_models::channels
