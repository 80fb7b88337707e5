#pragma once
// REST bodies of channel chat, and the message text and attachment that direct messages share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/body_types.hpp"
#include "models/identity.hpp"
#include "models/json_fwd.hpp"
#include "models/uuid7.hpp"
#include "models/validation.hpp"

namespace vostrel_models::chat {

// A message's text, which travels as the object `message` holding `text`.
struct ChatMessageText {
  std::string text;

  static constexpr std::string_view schema_name = "ChatMessageText";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<ChatMessageText> parse(const boost::json::value& value);
  // text at most 32768 characters; the empty text passes.
  validation::ValidationErrors validate() const;

  friend bool operator==(const ChatMessageText&, const ChatMessageText&) = default;
};
boost::json::value to_json(const ChatMessageText& body);

// Metadata of the one file attached to a message; built by the messaging API, never parsed
// from a request.
struct ChatMessageAttachment {
  std::string mime_type;
  std::uint64_t size = 0;
  std::optional<std::string> file_name;

  static constexpr std::string_view schema_name = "ChatMessageAttachment";
  static void register_schema(openapi::SchemaRegistry& registry);
  // mime_type 1 to 256 characters, size 1 to 26214400, a given file_name 1 to 255 characters.
  validation::ValidationErrors validate() const;

  friend bool operator==(const ChatMessageAttachment&, const ChatMessageAttachment&) = default;
};
boost::json::value to_json(const ChatMessageAttachment& body);

// Stored form of an attachment (the `attachment` column): the JSON object of to_json. Reading
// requires mimeType and a 64-bit non-negative integer size, takes an absent or null fileName as
// none, ignores other keys and refuses a key that occurs twice; a failure describes the expected
// value as "struct ChatMessageAttachment".
std::string attachment_to_stored(const ChatMessageAttachment& attachment);
std::expected<ChatMessageAttachment, std::string> attachment_from_stored(std::string_view json_text);

struct ChatMessage {
  uuid7::Uuid7 id;
  uuid7::Uuid7 community_id;
  uuid7::Uuid7 channel_id;
  DateTime date_created;
  std::optional<DateTime> date_edited;
  std::optional<DateTime> date_deleted;
  identity::UserRef created_by;
  std::optional<identity::UserRef> edited_by;
  std::optional<identity::UserRef> deleted_by;
  ChatMessageText message;
  std::optional<ChatMessageAttachment> attachment;

  static constexpr std::string_view schema_name = "ChatMessage";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ChatMessage& body);

// The message requests of channel chat and direct messages share this one rule: the text's,
// reported under message.text.
validation::ValidationErrors validate_message_request(const ChatMessageText& message);

struct CreateChatMessageRequest {
  ChatMessageText message;

  static constexpr std::string_view schema_name = "CreateChatMessageRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<CreateChatMessageRequest> parse(const boost::json::value& value);
  validation::ValidationErrors validate() const { return validate_message_request(message); }
};

struct UpdateChatMessageRequest {
  ChatMessageText message;

  static constexpr std::string_view schema_name = "UpdateChatMessageRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UpdateChatMessageRequest> parse(const boost::json::value& value);
  validation::ValidationErrors validate() const { return validate_message_request(message); }
};

// The schema's description of `nextCursor`, shared by the chat and direct-message histories.
inline constexpr std::string_view next_cursor_description =
    "Opaque cursor for the next page (older messages). Absent when there is no further page.";

struct ChatMessageListResponse {
  std::vector<ChatMessage> messages;
  std::optional<std::string> next_cursor;  // null on the last page

  static constexpr std::string_view schema_name = "ChatMessageListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ChatMessageListResponse& body);

struct CreateChatMessageResponse {
  uuid7::Uuid7 message_id;

  static constexpr std::string_view schema_name = "CreateChatMessageResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const CreateChatMessageResponse& body);

}  // namespace vostrel_models::chat
