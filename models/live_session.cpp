/*
 * Maps the live-session structs to JSON and to their schemas through field tables. Each table is a
 * constexpr tuple whose rows pair a JSON key with a pointer to the member that holds its value. A
 * type's register_schema and to_json take the same table, so the published schema and the written
 * body draw on one list of keys. Voice and video share two table templates; the other types have a
 * table of their own. The tables are immutable, and registration works only on the registry passed
 * in.
 */
#include "models/live_session.hpp"

#include "models/core_json.hpp"
#include "models/json_body.hpp"

namespace vostrel_models::channels {

namespace jb = json_body;

namespace {

// Shared by the userRef rows of four tables: both participant tables and both broadcast tables.
// The backticks are part of the published text.
constexpr std::string_view kUserRefDescription = "`username@home_server`";

// The keys are spelled out because they differ from the C++ names: a user_ref of "ana@home1" goes
// out under "userRef". Renaming a member therefore leaves the JSON unchanged, while editing a
// string here changes what clients receive. A new member of the struct reaches neither the schema
// nor the body until it has a row here.
constexpr auto kVoiceParticipantFields =
    std::tuple{jb::field("userRef", &VoiceParticipant::user_ref, kUserRefDescription),
               jb::field("sessionId", &VoiceParticipant::session_id),
               jb::field("username", &VoiceParticipant::username),
               jb::field("homeServer", &VoiceParticipant::home_server),
               jb::field("dateJoined", &VoiceParticipant::date_joined),
               jb::field("muted", &VoiceParticipant::muted),
               jb::field("deafened", &VoiceParticipant::deafened),
               jb::field("connectionId", &VoiceParticipant::connection_id)};

// Kept apart from the voice table because a member pointer belongs to one class, even where the
// keys coincide. Video has cameraEnabled in place of muted and deafened.
constexpr auto kVideoParticipantFields =
    std::tuple{jb::field("userRef", &VideoParticipant::user_ref, kUserRefDescription),
               jb::field("sessionId", &VideoParticipant::session_id),
               jb::field("username", &VideoParticipant::username),
               jb::field("homeServer", &VideoParticipant::home_server),
               jb::field("dateJoined", &VideoParticipant::date_joined),
               jb::field("connectionId", &VideoParticipant::connection_id),
               jb::field("cameraEnabled", &VideoParticipant::camera_enabled)};

// A template because the two session structs use the same member names but are unrelated types. T
// must have members called session_id and participants, or the instantiation does not compile.
template <class T>
constexpr auto session_fields() {
  // The participants row takes its type from T: a pointer to a vector of VoiceParticipant for the
  // voice session, of VideoParticipant for the video one. The returned tuple types therefore
  // differ although the keys are equal.
  return std::tuple{jb::field("sessionId", &T::session_id), jb::field("participants", &T::participants)};
}

// Here the userRef row passes no description, unlike the participant and broadcast tables. The
// time key is dateJoined, as for participants.
constexpr auto kViewerFields = std::tuple{
    jb::field("userRef", &ScreenshareViewer::user_ref),       jb::field("sessionId", &ScreenshareViewer::session_id),
    jb::field("username", &ScreenshareViewer::username),      jb::field("homeServer", &ScreenshareViewer::home_server),
    jb::field("dateJoined", &ScreenshareViewer::date_joined), jb::field("connectionId", &ScreenshareViewer::connection_id)};

// The time key is dateStarted, not dateJoined, since it gives the start of the broadcast.
constexpr auto kBroadcastFields =
    std::tuple{jb::field("userRef", &ScreenshareBroadcast::user_ref, kUserRefDescription),
               jb::field("sessionId", &ScreenshareBroadcast::session_id),
               jb::field("username", &ScreenshareBroadcast::username),
               jb::field("homeServer", &ScreenshareBroadcast::home_server),
               jb::field("dateStarted", &ScreenshareBroadcast::date_started),
               jb::field("connectionId", &ScreenshareBroadcast::connection_id)};

// Repeats the six rows of kBroadcastFields because the two structs share no base class, so
// pointers into one do not fit the other. A key changed in one table has to be changed in the
// other for both forms of a broadcast to stay alike.
constexpr auto kBroadcastWithViewersFields =
    std::tuple{jb::field("userRef", &ScreenshareBroadcastWithViewers::user_ref, kUserRefDescription),
               jb::field("sessionId", &ScreenshareBroadcastWithViewers::session_id),
               jb::field("username", &ScreenshareBroadcastWithViewers::username),
               jb::field("homeServer", &ScreenshareBroadcastWithViewers::home_server),
               jb::field("dateStarted", &ScreenshareBroadcastWithViewers::date_started),
               jb::field("connectionId", &ScreenshareBroadcastWithViewers::connection_id),
               jb::field("viewers", &ScreenshareBroadcastWithViewers::viewers)};

// The first two rows point at std::optional members, the third at a plain vector. Only voice and
// video can thus be absent; a channel without broadcasts has an empty screenshares list.
constexpr auto kSessionsFields =
    std::tuple{jb::field("voice", &ChannelSessions::voice), jb::field("video", &ChannelSessions::video),
               jb::field("screenshares", &ChannelSessions::screenshares)};

// Serves the voice and the video participant responses, which differ only in the element type of
// participants. T must also have community_id and channel_id.
template <class T>
constexpr auto participants_response_fields() {
  return std::tuple{jb::field("communityId", &T::community_id), jb::field("channelId", &T::channel_id),
                    jb::field("participants", &T::participants)};
}

constexpr auto kBroadcastsResponseFields =
    std::tuple{jb::field("communityId", &ChannelScreenshareBroadcastsResponse::community_id),
               jb::field("channelId", &ChannelScreenshareBroadcastsResponse::channel_id),
               jb::field("broadcasts", &ChannelScreenshareBroadcastsResponse::broadcasts)};

constexpr auto kViewersResponseFields =
    std::tuple{jb::field("communityId", &ChannelScreenshareViewersResponse::community_id),
               jb::field("channelId", &ChannelScreenshareViewersResponse::channel_id),
               jb::field("broadcasterUserRef", &ChannelScreenshareViewersResponse::broadcaster_user_ref),
               jb::field("viewers", &ChannelScreenshareViewersResponse::viewers)};

}  // namespace

// The qualified type name is a literal that the compiler does not check against the struct, so a
// rename or a namespace move needs a matching edit here.
void VoiceParticipant::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::channels::VoiceParticipant", kVoiceParticipantFields,
      {.description = "One connected user in an active voice session (Postgres-backed)."});
}
// A free function in the struct's own namespace, so an unqualified to_json(body) finds it by
// argument-dependent lookup.
boost::json::value to_json(const VoiceParticipant& body) { return jb::write_object(body, kVoiceParticipantFields); }

void VideoParticipant::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::channels::VideoParticipant", kVideoParticipantFields,
      {.description = "One connected user in an active video session (Postgres-backed)."});
}
boost::json::value to_json(const VideoParticipant& body) { return jb::write_object(body, kVideoParticipantFields); }

// The table is built by the call and lives as a temporary until the full expression ends. Naming
// another session type in the angle brackets would not match this struct's member pointers.
void ChannelVoiceSession::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::channels::ChannelVoiceSession",
      session_fields<ChannelVoiceSession>(),
      {.description = "Active voice session snapshot embedded on channel list/get responses."});
}
// Must name the same session type as register_schema above, so that schema and body come from the
// same rows.
boost::json::value to_json(const ChannelVoiceSession& body) {
  return jb::write_object(body, session_fields<ChannelVoiceSession>());
}

void ChannelVideoSession::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::channels::ChannelVideoSession",
      session_fields<ChannelVideoSession>(),
      {.description = "Active video session snapshot embedded on channel list/get responses."});
}
boost::json::value to_json(const ChannelVideoSession& body) {
  return jb::write_object(body, session_fields<ChannelVideoSession>());
}

void ScreenshareViewer::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::channels::ScreenshareViewer",
                             kViewerFields, {.description = "One viewer of a screenshare broadcast."});
}
boost::json::value to_json(const ScreenshareViewer& body) { return jb::write_object(body, kViewerFields); }

void ScreenshareBroadcast::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::channels::ScreenshareBroadcast",
                             kBroadcastFields,
                             {.description = "One active screenshare broadcast in a channel."});
}
boost::json::value to_json(const ScreenshareBroadcast& body) { return jb::write_object(body, kBroadcastFields); }

// Registered under its own schema name, separate from ScreenshareBroadcast, because its viewers
// key makes it a different shape.
void ScreenshareBroadcastWithViewers::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::channels::ScreenshareBroadcastWithViewers",
      kBroadcastWithViewersFields,
      {.description = "One screenshare broadcast with its viewers (for aggregated channel sessions)."});
}
boost::json::value to_json(const ScreenshareBroadcastWithViewers& body) {
  return jb::write_object(body, kBroadcastWithViewersFields);
}

// The one registration here that sets nullable_optionals, as voice and video are the only optional
// members among these structs. Designated initialisers must follow declaration order, so
// description stays ahead of nullable_optionals.
void ChannelSessions::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::channels::ChannelSessions",
                             kSessionsFields,
                             {.description = "Live voice, video, and screenshare snapshots for a channel.",
                              .nullable_optionals = true});
}
// The nullable_optionals setting is not passed here, since it belongs to the schema alone. With no
// voice session, one video session and no broadcasts, voice is null, video is an object and
// screenshares holds no elements.
boost::json::value to_json(const ChannelSessions& body) { return jb::write_object(body, kSessionsFields); }

// The route in the description is only text; changing it does not move an endpoint, and moving the
// endpoint does not update it.
void ChannelVoiceParticipantsResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::channels::ChannelVoiceParticipantsResponse",
      participants_response_fields<ChannelVoiceParticipantsResponse>(),
      {.description = "Response body for `GET .../channels/{channelId}/voice/participants`."});
}
boost::json::value to_json(const ChannelVoiceParticipantsResponse& body) {
  return jb::write_object(body, participants_response_fields<ChannelVoiceParticipantsResponse>());
}

void ChannelVideoParticipantsResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::channels::ChannelVideoParticipantsResponse",
      participants_response_fields<ChannelVideoParticipantsResponse>(),
      {.description = "Response body for `GET .../channels/{channelId}/video/participants`."});
}
boost::json::value to_json(const ChannelVideoParticipantsResponse& body) {
  return jb::write_object(body, participants_response_fields<ChannelVideoParticipantsResponse>());
}

// The route ends in users while the list key is broadcasts, because each element describes a
// broadcast through its broadcaster.
void ChannelScreenshareBroadcastsResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::channels::ChannelScreenshareBroadcastsResponse",
      kBroadcastsResponseFields,
      {.description = "Response body for `GET .../channels/{channelId}/screenshare/users`."});
}
boost::json::value to_json(const ChannelScreenshareBroadcastsResponse& body) {
  return jb::write_object(body, kBroadcastsResponseFields);
}

// Uses its own table because it has a fourth key, broadcasterUserRef, besides the two ids and the
// list.
void ChannelScreenshareViewersResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::channels::ChannelScreenshareViewersResponse",
      kViewersResponseFields,
      {.description = "Response body for `GET .../screenshare/users/{userRef}/viewers`."});
}
boost::json::value to_json(const ChannelScreenshareViewersResponse& body) {
  return jb::write_object(body, kViewersResponseFields);
}

}  // namespace vostrel_models::channels
