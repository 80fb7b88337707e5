/*
 * Declares what clients send and receive for direct-message rooms and the messages in them.
 * Outgoing bodies pair a static register_schema with a free to_json; incoming ones have
 * register_schema, a static parse and a const validate, and the caller runs validate on what parse
 * returned. The list answers nest the room and message structs, so a change to either of those
 * also changes the lists.
 */
#pragma once
// REST bodies of direct messages, exchanged in rooms outside any community. Text and
// attachment are the chat bodies.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/body_types.hpp"
#include "models/chat.hpp"
#include "models/identity.hpp"
#include "models/json_fwd.hpp"
#include "models/uuid7.hpp"
#include "models/validation.hpp"

namespace vostrel_models::chat {

// Used for output only: it has no parse, and a client describes a new room with
// CreateDirectMessageRoomRequest, which lacks the id and owner.
struct DirectMessageRoom {
  uuid7::Uuid7 id;
  std::string name;
  identity::UserRef owner;
  std::vector<identity::UserRef> memberlist;

  static constexpr std::string_view schema_name = "DirectMessageRoom";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const DirectMessageRoom& body);

struct DirectMessage {
  uuid7::Uuid7 id;
  uuid7::Uuid7 room_id;
  DateTime date_created;
  // The type does not tie date_edited to edited_by, or date_deleted to deleted_by. Code that fills
  // the struct has to set both halves of a pair itself.
  std::optional<DateTime> date_edited;
  std::optional<DateTime> date_deleted;
  identity::UserRef created_by;
  std::optional<identity::UserRef> edited_by;
  std::optional<identity::UserRef> deleted_by;
  ChatMessageText message;
  std::optional<ChatMessageAttachment> attachment;

  static constexpr std::string_view schema_name = "DirectMessage";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const DirectMessage& body);

struct CreateDirectMessageRoomRequest {
  std::string name;
  std::vector<identity::UserRef> memberlist;

  // The one spelling of the schema name, used by both register_schema and parse, so the two cannot
  // disagree.
  static constexpr std::string_view schema_name = "CreateDirectMessageRoomRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<CreateDirectMessageRoomRequest> parse(const boost::json::value& value);
  // name at most 256 characters; every member by the user-reference rules, filed under
  // memberlist[i].
  validation::ValidationErrors validate() const;
};

struct CreateDirectMessageRequest {
  ChatMessageText message;

  static constexpr std::string_view schema_name = "CreateDirectMessageRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<CreateDirectMessageRequest> parse(const boost::json::value& value);
  // Hands over to the same chat rule as the update body, so a text accepted on creation is also
  // accepted on edit.
  validation::ValidationErrors validate() const { return validate_message_request(message); }
};

// Has no attachment member, so an edit through this body can carry new text only.
struct UpdateDirectMessageRequest {
  ChatMessageText message;

  static constexpr std::string_view schema_name = "UpdateDirectMessageRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UpdateDirectMessageRequest> parse(const boost::json::value& value);
  validation::ValidationErrors validate() const { return validate_message_request(message); }
};

struct DirectMessageRoomListResponse {
  std::vector<DirectMessageRoom> rooms;

  static constexpr std::string_view schema_name = "DirectMessageRoomListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const DirectMessageRoomListResponse& body);

// One page of messages; a client goes on by passing next_cursor back until it is null.
struct DirectMessageListResponse {
  std::vector<DirectMessage> messages;
  std::optional<std::string> next_cursor;  // null on the last page

  static constexpr std::string_view schema_name = "DirectMessageListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const DirectMessageListResponse& body);

struct CreateDirectMessageResponse {
  uuid7::Uuid7 message_id;

  static constexpr std::string_view schema_name = "CreateDirectMessageResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const CreateDirectMessageResponse& body);

}  // namespace vostrel_models::chat
