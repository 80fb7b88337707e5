/*
 * Turns the chat bodies into JSON and back, describes them for the OpenAPI registry and checks
 * their limits. Each body has one tuple pairing JSON keys with members, and whichever of schema,
 * writer and reader the body has takes that same tuple, so they agree on the keys. Parsing and
 * checking are separate steps: parse builds the struct, and the caller then runs validate on it.
 * The attachment also has a stored text form, written through to_json but read back by hand, with
 * failures as plain strings instead of parse errors.
 */
#include "models/chat.hpp"

#include <boost/json/serialize.hpp>

#include "models/body_rules.hpp"
#include "models/core_json.hpp"
#include "models/json_body.hpp"

namespace vostrel_models::chat {

namespace jb = json_body;

namespace {

constexpr auto kTextFields = std::tuple{jb::field("text", &ChatMessageText::text)};
// attachment_from_stored spells these three keys out again instead of using the tuple. Renaming a
// key here without changing it there makes newly stored attachments unreadable, and renaming it in
// both places does the same to the ones already stored.
constexpr auto kAttachmentFields =
    std::tuple{jb::field("mimeType", &ChatMessageAttachment::mime_type), jb::field("size", &ChatMessageAttachment::size),
               jb::field("fileName", &ChatMessageAttachment::file_name)};
// Serves the schema and the writer alone, as ChatMessage has no parse. A member added to the
// struct stays out of both until it is listed here.
constexpr auto kMessageFields = std::tuple{jb::field("id", &ChatMessage::id),
                                           jb::field("communityId", &ChatMessage::community_id),
                                           jb::field("channelId", &ChatMessage::channel_id),
                                           jb::field("dateCreated", &ChatMessage::date_created),
                                           jb::field("dateEdited", &ChatMessage::date_edited),
                                           jb::field("dateDeleted", &ChatMessage::date_deleted),
                                           jb::field("createdBy", &ChatMessage::created_by),
                                           jb::field("editedBy", &ChatMessage::edited_by),
                                           jb::field("deletedBy", &ChatMessage::deleted_by),
                                           jb::field("message", &ChatMessage::message),
                                           jb::field("attachment", &ChatMessage::attachment)};

// Both requests hold the same single member, but a member pointer belongs to one type, so the
// tuple is built per request type. T needs a member named `message`. A key that just one request
// takes would need a separate tuple for that request.
template <class T>
constexpr auto message_request_fields() {
  return std::tuple{jb::field("message", &T::message)};
}

constexpr auto kListFields =
    std::tuple{jb::field("messages", &ChatMessageListResponse::messages),
               jb::field("nextCursor", &ChatMessageListResponse::next_cursor, next_cursor_description)};
constexpr auto kCreateResponseFields = std::tuple{jb::field("messageId", &CreateChatMessageResponse::message_id)};

constexpr std::string_view kStoredExpectation = "expected struct ChatMessageAttachment";

// Puts the expectation behind the detail: "missing field `size`" becomes "missing field `size`,
// expected struct ChatMessageAttachment". Returning std::unexpected lets each failing branch of
// the reader return the result directly.
std::unexpected<std::string> stored_failure(std::string detail) {
  return std::unexpected(detail + ", " + std::string(kStoredExpectation));
}

}  // namespace

void ChatMessageText::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::chat::ChatMessageText", kTextFields,
      {.description = "Payload stored under `message.text`.\n\nEmpty text is allowed in stored messages "
                      "(e.g. attachment-only posts). API handlers enforce\nnon-empty text when there is no "
                      "attachment on create, and on update."});
}
// Applies no length limit itself; a text of 32769 characters is left for validate to report.
jb::ParseResult<ChatMessageText> ChatMessageText::parse(const boost::json::value& value) {
  return jb::read_object<ChatMessageText>(value, schema_name, kTextFields);
}
boost::json::value to_json(const ChatMessageText& body) { return jb::write_object(body, kTextFields); }
// The lower bound of 0 lets empty text through on purpose: this type can't see whether the message
// has an attachment, so the rule that ties the two together can't be checked here.
validation::ValidationErrors ChatMessageText::validate() const {
  validation::ValidationErrors errors;
  body_rules::check_length(errors, "text", text, 0, 32768);
  return errors;
}

void ChatMessageAttachment::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::chat::ChatMessageAttachment", kAttachmentFields,
      {.description = "Metadata for an object stored in object storage (not the bytes themselves).",
       .nullable_optionals = true});
}
boost::json::value to_json(const ChatMessageAttachment& body) { return jb::write_object(body, kAttachmentFields); }
// Runs all three checks before returning, so one call reports every broken rule. Errors are filed
// under the member names, such as mime_type, not under the JSON keys, such as mimeType.
validation::ValidationErrors ChatMessageAttachment::validate() const {
  constexpr std::uint64_t kMaxSize = 26214400;
  validation::ValidationErrors errors;
  body_rules::check_length(errors, "mime_type", mime_type, 1, 256);
  // Both ends are allowed: 1 and 26214400 pass, 0 and 26214401 fail. An attachment whose size was
  // never set still holds the default 0 and is caught here.
  if (size < 1 || size > kMaxSize) {
    // Sizes beyond the parameter's range show as its largest value.
    const auto shown = size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(size);
    // The braces around kMaxSize compile without a cast just because it is a constant that fits
    // the signed type; a runtime value there would be a narrowing error.
    errors.add("size", validation::ValidationError::with_params(
                           "range", {{"min", std::int64_t{1}}, {"max", std::int64_t{kMaxSize}}, {"value", shown}}));
  }
  // An absent name is fine, but a present empty one fails the minimum of 1.
  if (file_name) body_rules::check_length(errors, "file_name", *file_name, 1, 255);
  return errors;
}

std::string attachment_to_stored(const ChatMessageAttachment& attachment) {
  return boost::json::serialize(to_json(attachment));
}

// Stops at the first failure, in the order syntax, object, mimeType, size, fileName. It checks
// presence and type but does not call validate, so `{"mimeType":"image/png","size":0}` reads
// successfully with size 0. A caller that needs the limits must run validate on the result.
std::expected<ChatMessageAttachment, std::string> attachment_from_stored(std::string_view json_text) {
  // A repeated key has to be refused during this parse: once the object is built, if_contains
  // gives one value per key and the repetition can no longer be seen.
  auto parsed = jb::parse_strict(json_text);
  if (!parsed) return stored_failure(parsed.error());
  const auto* object = parsed->if_object();
  if (object == nullptr) return stored_failure("invalid type: " + jb::compact_text(*parsed));
  ChatMessageAttachment out;
  const auto* mime_type = object->if_contains("mimeType");
  if (mime_type == nullptr) return stored_failure("missing field `mimeType`");
  if (!mime_type->is_string()) return stored_failure("invalid type for `mimeType`: " + jb::compact_text(*mime_type));
  out.mime_type = std::string(mime_type->get_string());
  const auto* size = object->if_contains("size");
  if (size == nullptr) return stored_failure("missing field `size`");
  // Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so both kinds
  // must be accepted. 1024 takes the signed branch and 9223372036854775808 the unsigned one; -1
  // and 1024.0 (a double) are refused.
  if (size->is_uint64()) {
    out.size = size->get_uint64();
  } else if (size->is_int64() && size->get_int64() >= 0) {
    out.size = static_cast<std::uint64_t>(size->get_int64());
  } else {
    return stored_failure("invalid value for `size`: " + jb::compact_text(*size));
  }
  // Null and absent both leave file_name empty, so either way of writing a missing name reads back
  // the same. Another non-string value, such as 5, is a failure and not treated as none.
  if (const auto* file_name = object->if_contains("fileName"); file_name != nullptr && !file_name->is_null()) {
    if (!file_name->is_string()) return stored_failure("invalid type for `fileName`: " + jb::compact_text(*file_name));
    out.file_name = std::string(file_name->get_string());
  }
  return out;
}

void ChatMessage::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::ChatMessage", kMessageFields,
                             {.nullable_optionals = true});
}
boost::json::value to_json(const ChatMessage& body) { return jb::write_object(body, kMessageFields); }

// The inner errors are filed under "text"; merging them below "message" gives the path a client
// sees in its own body. The validate methods of the create and update requests both forward here.
validation::ValidationErrors validate_message_request(const ChatMessageText& message) {
  validation::ValidationErrors errors;
  errors.merge_nested("message", message.validate());
  return errors;
}

void CreateChatMessageRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::CreateChatMessageRequest",
                             message_request_fields<CreateChatMessageRequest>());
}
// The request holds nothing but the text, so an attachment named in this JSON body does not reach
// the caller through the parsed struct.
jb::ParseResult<CreateChatMessageRequest> CreateChatMessageRequest::parse(const boost::json::value& value) {
  return jb::read_object<CreateChatMessageRequest>(value, schema_name,
                                                   message_request_fields<CreateChatMessageRequest>());
}

void UpdateChatMessageRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::UpdateChatMessageRequest",
                             message_request_fields<UpdateChatMessageRequest>());
}
jb::ParseResult<UpdateChatMessageRequest> UpdateChatMessageRequest::parse(const boost::json::value& value) {
  return jb::read_object<UpdateChatMessageRequest>(value, schema_name,
                                                   message_request_fields<UpdateChatMessageRequest>());
}

void ChatMessageListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::chat::ChatMessageListResponse", kListFields,
      {.description = "Response for `GET .../chat/messages` (`API.md`).", .nullable_optionals = true});
}
boost::json::value to_json(const ChatMessageListResponse& body) { return jb::write_object(body, kListFields); }

void CreateChatMessageResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::chat::CreateChatMessageResponse",
                             kCreateResponseFields,
                             {.description = "Response for `POST .../chat/messages` (`API.md`)."});
}
boost::json::value to_json(const CreateChatMessageResponse& body) {
  return jb::write_object(body, kCreateResponseFields);
}

}  // namespace vostrel_models::chat
