/*
 * Maps channel bodies to and from JSON, turns a channel's capability list into stored text and
 * back, and names the reason to give when a capability is lacking. Field tables drive schema,
 * reading and writing alike, and the create and update requests share one table template and one
 * validation helper. The stored capability text uses the same codec type in both directions, so
 * what capabilities_to_stored writes is what capabilities_from_stored expects. No state is kept
 * between calls.
 */
#include "models/channel.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "models/body_rules.hpp"
#include "models/core_json.hpp"
#include "models/json_body.hpp"

namespace vostrel_models::channels {

namespace jb = json_body;

namespace {

// The C++ name and the wire name differ for is_public, which is written as "public", a keyword
// that cannot name a member.
constexpr auto kChannelFields = std::tuple{
    jb::field("id", &Channel::id),
    jb::field("communityId", &Channel::community_id),
    jb::field("name", &Channel::name),
    jb::field("description", &Channel::description),
    jb::field("public", &Channel::is_public,
              "When true, all community members can list/view the channel (`channel:view`) without "
              "per-channel grants."),
    jb::field("capabilities", &Channel::capabilities),
    jb::field("sessions", &Channel::sessions)};

// Both request types need members with these names, or the template does not compile for them. It
// leaves out id, communityId and sessions from kChannelFields, so a client cannot set those
// through either body.
template <class T>
constexpr auto channel_request_fields() {
  return std::tuple{
      jb::field("name", &T::name), jb::field("description", &T::description),
      jb::field("public", &T::is_public,
                "When true, the channel is visible to every community member via `channel:view` "
                "without role grants."),
      jb::field("capabilities", &T::capabilities)};
}

constexpr auto kListFields = std::tuple{jb::field("channels", &ChannelListResponse::channels)};
constexpr auto kMembershipFields =
    std::tuple{jb::field("communityId", &ChannelMembershipListResponse::community_id),
               jb::field("channelId", &ChannelMembershipListResponse::channel_id),
               jb::field("profiles", &ChannelMembershipListResponse::profiles)};

// The name is the only rule for both requests: 1 to 256 characters, so an empty name fails. The
// description and the capability list are not checked here. Changing the bounds changes create and
// update together.
validation::ValidationErrors validate_channel_request(const std::string& name) {
  validation::ValidationErrors errors;
  body_rules::check_length(errors, "name", name, 1, 256);
  return errors;
}

}  // namespace

// Returns nothing when the wanted capability is in the list, otherwise a fixed reason key. For a
// list holding only Voice and a wanted Video the answer is "channel.capability_missing.video"; an
// empty list lacks everything. The returned view refers to a string literal, so it stays valid
// without an owner.
std::optional<std::string_view> channel_capability_close_reason(std::span<const ChannelCapabilities> capabilities,
                                                                ChannelCapabilities wanted) {
  for (ChannelCapabilities capability : capabilities) {
    if (capability == wanted) return std::nullopt;
  }
  switch (wanted) {
    case ChannelCapabilities::Voice: return std::string_view("channel.capability_missing.voice");
    case ChannelCapabilities::Video: return std::string_view("channel.capability_missing.video");
    // Leaves the switch for the shared last return, which also gives a value outside the three
    // cases an answer and the function a result on every path.
    case ChannelCapabilities::Screenshare: break;
  }
  return std::string_view("channel.capability_missing.screenshare");
}

// The codec works on a vector, so the span is copied into a temporary one. Order and repeats are
// kept in that copy.
std::string capabilities_to_stored(std::span<const ChannelCapabilities> capabilities) {
  return boost::json::serialize(
      jb::Codec<std::vector<ChannelCapabilities>>::write({capabilities.begin(), capabilities.end()}));
}

// Fails in two distinct ways, both returned as text instead of thrown: the input is not JSON, or
// it is JSON but not a list of known capabilities.
std::expected<std::vector<ChannelCapabilities>, std::string> capabilities_from_stored(std::string_view json_text) {
  boost::system::error_code ec;
  // The overload with an error code reports bad syntax through ec, so a damaged stored value does
  // not raise an exception here. Empty text counts as incomplete JSON and ends in the error below.
  boost::json::value value = boost::json::parse(json_text, ec);
  if (ec) return std::unexpected("capability list: " + ec.message());
  auto list = jb::Codec<std::vector<ChannelCapabilities>>::read(value);
  // Passes on the codec's own message without the "capability list: " prefix that syntax errors
  // get.
  if (!list) return std::unexpected(std::move(list.error().message));
  return std::move(*list);
}

// Asks for nullable optionals, which the create and update schemas do not.
void Channel::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::channels::Channel", kChannelFields,
                             {.nullable_optionals = true});
}
boost::json::value to_json(const Channel& body) { return jb::write_object(body, kChannelFields); }

void CreateChannelRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::channels::CreateChannelRequest",
                             channel_request_fields<CreateChannelRequest>(),
                             {.description = "Body for `POST /api/v1/communities/{communityId}/channels`."});
}
jb::ParseResult<CreateChannelRequest> CreateChannelRequest::parse(const boost::json::value& value) {
  return jb::read_object<CreateChannelRequest>(value, schema_name, channel_request_fields<CreateChannelRequest>());
}
// Hands over only the name, so a rule on another member needs a wider helper or a check added
// here.
validation::ValidationErrors CreateChannelRequest::validate() const { return validate_channel_request(name); }

void UpdateChannelRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::channels::UpdateChannelRequest",
      channel_request_fields<UpdateChannelRequest>(),
      {.description = "Body for `PUT /api/v1/communities/{communityId}/channels/{channelId}`."});
}
jb::ParseResult<UpdateChannelRequest> UpdateChannelRequest::parse(const boost::json::value& value) {
  // Reads the same property list as creation, so an update is described as a full body and not as
  // a patch of single members.
  return jb::read_object<UpdateChannelRequest>(value, schema_name, channel_request_fields<UpdateChannelRequest>());
}
validation::ValidationErrors UpdateChannelRequest::validate() const { return validate_channel_request(name); }

void ChannelListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::channels::ChannelListResponse", kListFields,
      {.description = "Response body for `GET /api/v1/communities/{communityId}/channels`."});
}
boost::json::value to_json(const ChannelListResponse& body) { return jb::write_object(body, kListFields); }

void ChannelMembershipListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::channels::ChannelMembershipListResponse",
                             kMembershipFields,
                             {.description = "Response body for `GET .../channels/{channelId}/members`."});
}
// Writes the two ids next to the profiles, so the answer names the channel and community it
// belongs to.
boost::json::value to_json(const ChannelMembershipListResponse& body) {
  return jb::write_object(body, kMembershipFields);
}

}  // namespace vostrel_models::channels
