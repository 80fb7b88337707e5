/*
 * Declares plain value structs that nest from a person, through a session or broadcast, up to the
 * snapshot of a channel, plus flat responses that put community and channel ids beside one list. A
 * caller fills in a struct and passes it to the matching to_json, which reads it by const
 * reference. Schema registration is static and needs no instance. Each struct owns its strings and
 * lists, so it does not depend on the source it was filled from.
 */
#pragma once
// Read-only REST views of what is live in a channel: voice and video sessions with their
// participants, screenshare broadcasts with their viewers. Written only, never parsed.
// Session ids travel as hyphenated lower-case UUID text; user references as their text form.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/body_types.hpp"
#include "models/json_fwd.hpp"
#include "models/uuid7.hpp"

namespace vostrel_models::channels {

// An aggregate, so member order matters to positional initialisation: muted and deafened are
// adjacent bools, and swapping them would still compile.
struct VoiceParticipant {
  std::string user_ref;
  PlainUuid session_id;
  std::string username;
  std::string home_server;
  DateTime date_joined;
  // Both flags have a default because a bare bool would be indeterminate in a default-initialised
  // object.
  bool muted = false;
  bool deafened = false;
  std::string connection_id;

  // Static, so it takes no part in aggregate initialisation and is not stored in each participant.
  static constexpr std::string_view schema_name = "VoiceParticipant";
  static void register_schema(openapi::SchemaRegistry& registry);
};
// The forward declaration of boost::json::value is enough to declare this; code that calls it
// needs the full Boost.JSON header.
boost::json::value to_json(const VoiceParticipant& body);

struct VideoParticipant {
  std::string user_ref;
  PlainUuid session_id;
  std::string username;
  std::string home_server;
  DateTime date_joined;
  std::string connection_id;
  // Starts as false, so a participant filled in without this member is reported with the camera
  // off.
  bool camera_enabled = false;

  static constexpr std::string_view schema_name = "VideoParticipant";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const VideoParticipant& body);

struct ChannelVoiceSession {
  PlainUuid session_id;
  std::vector<VoiceParticipant> participants;

  static constexpr std::string_view schema_name = "ChannelVoiceSession";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ChannelVoiceSession& body);

// Mirrors ChannelVoiceSession member for member, and the source file relies on that: one template
// builds both field tables from the names session_id and participants.
struct ChannelVideoSession {
  PlainUuid session_id;
  std::vector<VideoParticipant> participants;

  static constexpr std::string_view schema_name = "ChannelVideoSession";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ChannelVideoSession& body);

struct ScreenshareViewer {
  std::string user_ref;
  PlainUuid session_id;
  std::string username;
  std::string home_server;
  DateTime date_joined;
  std::string connection_id;

  static constexpr std::string_view schema_name = "ScreenshareViewer";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ScreenshareViewer& body);

// One active broadcast, described by its broadcaster.
struct ScreenshareBroadcast {
  // Identifies the broadcaster, as do username and home_server below.
  std::string user_ref;
  PlainUuid session_id;
  std::string username;
  std::string home_server;
  DateTime date_started;
  std::string connection_id;

  static constexpr std::string_view schema_name = "ScreenshareBroadcast";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ScreenshareBroadcast& body);

// Not derived from ScreenshareBroadcast, so there is no implicit conversion between the two and
// shared members are copied one by one.
struct ScreenshareBroadcastWithViewers {
  std::string user_ref;
  PlainUuid session_id;
  std::string username;
  std::string home_server;
  DateTime date_started;
  std::string connection_id;
  // Empty when nobody is watching; the broadcast itself is still listed.
  std::vector<ScreenshareViewer> viewers;

  static constexpr std::string_view schema_name = "ScreenshareBroadcastWithViewers";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ScreenshareBroadcastWithViewers& body);

// What is live in one channel; an absent session is written as null.
struct ChannelSessions {
  // An empty optional differs from a session without participants: the first is null in JSON, the
  // second an object that still carries its sessionId.
  std::optional<ChannelVoiceSession> voice;
  std::optional<ChannelVideoSession> video;
  std::vector<ScreenshareBroadcastWithViewers> screenshares;

  static constexpr std::string_view schema_name = "ChannelSessions";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ChannelSessions& body);

// The member names community_id, channel_id and participants are shared with the video response on
// purpose of the common table template, so a rename has to cover both structs.
struct ChannelVoiceParticipantsResponse {
  uuid7::Uuid7 community_id;
  uuid7::Uuid7 channel_id;
  std::vector<VoiceParticipant> participants;

  static constexpr std::string_view schema_name = "ChannelVoiceParticipantsResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ChannelVoiceParticipantsResponse& body);

struct ChannelVideoParticipantsResponse {
  uuid7::Uuid7 community_id;
  uuid7::Uuid7 channel_id;
  std::vector<VideoParticipant> participants;

  static constexpr std::string_view schema_name = "ChannelVideoParticipantsResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ChannelVideoParticipantsResponse& body);

// Broadcasts without their viewers.
struct ChannelScreenshareBroadcastsResponse {
  uuid7::Uuid7 community_id;
  uuid7::Uuid7 channel_id;
  std::vector<ScreenshareBroadcast> broadcasts;

  static constexpr std::string_view schema_name = "ChannelScreenshareBroadcastsResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ChannelScreenshareBroadcastsResponse& body);

// The only response here that also names a person outside its list.
struct ChannelScreenshareViewersResponse {
  uuid7::Uuid7 community_id;
  uuid7::Uuid7 channel_id;
  // The user whose broadcast is being watched; the viewers' own references are inside the viewers
  // elements.
  std::string broadcaster_user_ref;
  std::vector<ScreenshareViewer> viewers;

  static constexpr std::string_view schema_name = "ChannelScreenshareViewersResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ChannelScreenshareViewersResponse& body);

}  // namespace vostrel_models::channels
