/*
 * Converts the direct-message bodies to JSON, reads the request bodies back and describes all of
 * them to the OpenAPI registry. Each body has one compile-time table that pairs JSON property
 * names with struct members, and the schema, writer and reader of that body run over the same
 * table, so they share their property names. A request first goes through parse, which builds the
 * typed body, and then through validate, which checks its values; these are separate calls.
 * Responses go the other way, from a filled struct through to_json. There is no mutable state.
 */
#include "models/direct_message.hpp"

#include "models/body_rules.hpp"
#include "models/core_json.hpp"
#include "models/json_body.hpp"

namespace vostrel_models::chat {

namespace jb = json_body;

namespace {

// The JSON name and the member are tied together only here: changing the text changes the wire
// format and the schema at once, while renaming the member leaves both as they are.
constexpr auto kRoomFields =
    std::tuple{jb::field("id", &DirectMessageRoom::id), jb::field("name", &DirectMessageRoom::name),
               jb::field("owner", &DirectMessageRoom::owner), jb::field("memberlist", &DirectMessageRoom::memberlist)};
// A member added to DirectMessage stays out of both the JSON and the schema until it gets an entry
// here. The wire names are spelled by hand, such as roomId for room_id, because nothing derives
// them from the member names.
constexpr auto kDirectMessageFields = std::tuple{jb::field("id", &DirectMessage::id),
                                                 jb::field("roomId", &DirectMessage::room_id),
                                                 jb::field("dateCreated", &DirectMessage::date_created),
                                                 jb::field("dateEdited", &DirectMessage::date_edited),
                                                 jb::field("dateDeleted", &DirectMessage::date_deleted),
                                                 jb::field("createdBy", &DirectMessage::created_by),
                                                 jb::field("editedBy", &DirectMessage::edited_by),
                                                 jb::field("deletedBy", &DirectMessage::deleted_by),
                                                 jb::field("message", &DirectMessage::message),
                                                 jb::field("attachment", &DirectMessage::attachment)};
// There is no entry for an id or an owner: the request type has no such members, so a client's
// body cannot supply them through parse.
constexpr auto kCreateRoomFields = std::tuple{jb::field("name", &CreateDirectMessageRoomRequest::name),
                                              jb::field("memberlist", &CreateDirectMessageRoomRequest::memberlist)};

// A function template rather than a constant, because the create and update bodies are unrelated
// types with the same property, and &T::message gives each its own member pointer. An entry added
// here must name a member that both types have, or one of the two instantiations fails to compile.
template <class T>
constexpr auto direct_message_request_fields() {
  return std::tuple{jb::field("message", &T::message)};
}

constexpr auto kRoomListFields = std::tuple{jb::field("rooms", &DirectMessageRoomListResponse::rooms)};
constexpr auto kDirectListFields =
    std::tuple{jb::field("messages", &DirectMessageListResponse::messages),
               jb::field("nextCursor", &DirectMessageListResponse::next_cursor, next_cursor_description)};
constexpr auto kDirectCreateResponseFields =
    std::tuple{jb::field("messageId", &CreateDirectMessageResponse::message_id)};

}  // namespace

void DirectMessageRoom::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::DirectMessageRoom", kRoomFields,
                             {.description = "A direct message room: an out-of-community chat space owned by "
                                             "a user with an explicit member list."});
}
boost::json::value to_json(const DirectMessageRoom& body) { return jb::write_object(body, kRoomFields); }

// The nullable flag is set because this body has optional members: dateEdited, dateDeleted,
// editedBy, deletedBy and attachment. DirectMessageRoom has none and leaves the flag at its
// default.
void DirectMessage::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::DirectMessage",
                             kDirectMessageFields,
                             {.description = "A direct message: sibling of [`ChatMessage`] scoped to a "
                                             "[`DirectMessageRoom`] instead of a community channel.",
                              .nullable_optionals = true});
}
boost::json::value to_json(const DirectMessage& body) { return jb::write_object(body, kDirectMessageFields); }

void CreateDirectMessageRoomRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::CreateDirectMessageRoomRequest",
                             kCreateRoomFields,
                             {.description = "Body for `POST /api/v1/direct-messages/rooms`."});
}
// Builds the body from its field table; the name length and the member rules belong to validate(),
// which the caller has to run on the result.
jb::ParseResult<CreateDirectMessageRoomRequest> CreateDirectMessageRoomRequest::parse(
    const boost::json::value& value) {
  return jb::read_object<CreateDirectMessageRoomRequest>(value, schema_name, kCreateRoomFields);
}
// Collects failures instead of stopping at the first, so an overlong name and a bad member are
// reported together. The lower bound of 0 lets an empty name pass.
validation::ValidationErrors CreateDirectMessageRoomRequest::validate() const {
  validation::ValidationErrors errors;
  body_rules::check_length(errors, "name", name, 0, 256);
  // The index becomes part of the error key, so a failure in the third member is filed under
  // memberlist[2]. An empty list runs no iteration and adds nothing.
  for (std::size_t i = 0; i < memberlist.size(); ++i) {
    errors.merge_indexed("memberlist", i, memberlist[i].validate());
  }
  return errors;
}

void CreateDirectMessageRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::CreateDirectMessageRequest",
                             direct_message_request_fields<CreateDirectMessageRequest>(),
                             {.description = "Body for `POST .../direct-messages/rooms/{roomId}/messages`."});
}
jb::ParseResult<CreateDirectMessageRequest> CreateDirectMessageRequest::parse(const boost::json::value& value) {
  return jb::read_object<CreateDirectMessageRequest>(
      value, schema_name, direct_message_request_fields<CreateDirectMessageRequest>());
}

// Same shape as the create body but registered under its own schema name, so each operation refers
// to its own request type.
void UpdateDirectMessageRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::chat::UpdateDirectMessageRequest",
      direct_message_request_fields<UpdateDirectMessageRequest>(),
      {.description = "Body for `PUT .../direct-messages/rooms/{roomId}/messages/{messageId}`."});
}
jb::ParseResult<UpdateDirectMessageRequest> UpdateDirectMessageRequest::parse(const boost::json::value& value) {
  return jb::read_object<UpdateDirectMessageRequest>(
      value, schema_name, direct_message_request_fields<UpdateDirectMessageRequest>());
}

void DirectMessageRoomListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::DirectMessageRoomListResponse",
                             kRoomListFields,
                             {.description = "Response body for `GET /api/v1/direct-messages/rooms`."});
}
boost::json::value to_json(const DirectMessageRoomListResponse& body) { return jb::write_object(body, kRoomListFields); }

// nextCursor is the optional member that calls for the nullable flag here; a page without messages
// is an empty vector, not a null.
void DirectMessageListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::chat::DirectMessageListResponse", kDirectListFields,
      {.description = "Response for `GET .../direct-messages/rooms/{roomId}/messages`.",
       .nullable_optionals = true});
}
boost::json::value to_json(const DirectMessageListResponse& body) {
  return jb::write_object(body, kDirectListFields);
}

// The answer to a create carries the new message's id alone; the other message properties are not
// repeated in it.
void CreateDirectMessageResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::chat::CreateDirectMessageResponse", kDirectCreateResponseFields,
      {.description = "Response for `POST .../direct-messages/rooms/{roomId}/messages`."});
}
boost::json::value to_json(const CreateDirectMessageResponse& body) {
  return jb::write_object(body, kDirectCreateResponseFields);
}

}  // namespace vostrel_models::chat
