#include "models/direct_message.hpp"

#include "models/body_rules.hpp"
#include "models/core_json.hpp"
#include "models/json_body.hpp"

namespace vostrel_models::chat {

namespace jb = json_body;

namespace {

constexpr auto kRoomFields =
    std::tuple{jb::field("id", &DirectMessageRoom::id), jb::field("name", &DirectMessageRoom::name),
               jb::field("owner", &DirectMessageRoom::owner), jb::field("memberlist", &DirectMessageRoom::memberlist)};
constexpr auto kMessageFields = std::tuple{jb::field("id", &DirectMessage::id),
                                           jb::field("roomId", &DirectMessage::room_id),
                                           jb::field("dateCreated", &DirectMessage::date_created),
                                           jb::field("dateEdited", &DirectMessage::date_edited),
                                           jb::field("dateDeleted", &DirectMessage::date_deleted),
                                           jb::field("createdBy", &DirectMessage::created_by),
                                           jb::field("editedBy", &DirectMessage::edited_by),
                                           jb::field("deletedBy", &DirectMessage::deleted_by),
                                           jb::field("message", &DirectMessage::message),
                                           jb::field("attachment", &DirectMessage::attachment)};
constexpr auto kCreateRoomFields = std::tuple{jb::field("name", &CreateDirectMessageRoomRequest::name),
                                              jb::field("memberlist", &CreateDirectMessageRoomRequest::memberlist)};

template <class T>
constexpr auto message_request_fields() {
  return std::tuple{jb::field("message", &T::message)};
}

constexpr auto kRoomListFields = std::tuple{jb::field("rooms", &DirectMessageRoomListResponse::rooms)};
constexpr auto kListFields = std::tuple{jb::field("messages", &DirectMessageListResponse::messages),
                                        jb::field("nextCursor", &DirectMessageListResponse::next_cursor)};
constexpr auto kCreateResponseFields = std::tuple{jb::field("messageId", &CreateDirectMessageResponse::message_id)};

}  // namespace

void DirectMessageRoom::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::DirectMessageRoom", kRoomFields);
}
boost::json::value to_json(const DirectMessageRoom& body) { return jb::write_object(body, kRoomFields); }

void DirectMessage::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::DirectMessage", kMessageFields);
}
boost::json::value to_json(const DirectMessage& body) { return jb::write_object(body, kMessageFields); }

void CreateDirectMessageRoomRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::CreateDirectMessageRoomRequest",
                             kCreateRoomFields);
}
jb::ParseResult<CreateDirectMessageRoomRequest> CreateDirectMessageRoomRequest::parse(
    const boost::json::value& value) {
  return jb::read_object<CreateDirectMessageRoomRequest>(value, schema_name, kCreateRoomFields);
}
validation::ValidationErrors CreateDirectMessageRoomRequest::validate() const {
  validation::ValidationErrors errors;
  body_rules::check_length(errors, "name", name, 0, 256);
  for (std::size_t i = 0; i < memberlist.size(); ++i) {
    errors.merge_indexed("memberlist", i, memberlist[i].validate());
  }
  return errors;
}

void CreateDirectMessageRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::CreateDirectMessageRequest",
                             message_request_fields<CreateDirectMessageRequest>());
}
jb::ParseResult<CreateDirectMessageRequest> CreateDirectMessageRequest::parse(const boost::json::value& value) {
  return jb::read_object<CreateDirectMessageRequest>(value, schema_name,
                                                     message_request_fields<CreateDirectMessageRequest>());
}

void UpdateDirectMessageRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::UpdateDirectMessageRequest",
                             message_request_fields<UpdateDirectMessageRequest>());
}
jb::ParseResult<UpdateDirectMessageRequest> UpdateDirectMessageRequest::parse(const boost::json::value& value) {
  return jb::read_object<UpdateDirectMessageRequest>(value, schema_name,
                                                     message_request_fields<UpdateDirectMessageRequest>());
}

void DirectMessageRoomListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::DirectMessageRoomListResponse",
                             kRoomListFields);
}
boost::json::value to_json(const DirectMessageRoomListResponse& body) { return jb::write_object(body, kRoomListFields); }

void DirectMessageListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::DirectMessageListResponse", kListFields);
}
boost::json::value to_json(const DirectMessageListResponse& body) { return jb::write_object(body, kListFields); }

void CreateDirectMessageResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::CreateDirectMessageResponse",
                             kCreateResponseFields);
}
boost::json::value to_json(const CreateDirectMessageResponse& body) {
  return jb::write_object(body, kCreateResponseFields);
}

}  // namespace vostrel_models::chat
