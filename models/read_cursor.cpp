#include "models/read_cursor.hpp"

#include "models/core_json.hpp"
#include "models/json_body.hpp"

namespace vostrel_models::read_cursor {

namespace jb = json_body;

namespace {

constexpr auto kChannelUpdateFields =
    std::tuple{jb::field("communityId", &ChannelReadCursorUpdate::community_id),
               jb::field("channelId", &ChannelReadCursorUpdate::channel_id),
               jb::field("lastReadMessageId", &ChannelReadCursorUpdate::last_read_message_id)};
constexpr auto kChannelBatchFields = std::tuple{jb::field("updates", &ChannelReadCursorBatchRequest::updates)};
constexpr auto kRoomUpdateFields =
    std::tuple{jb::field("roomId", &DirectMessageReadCursorUpdate::room_id),
               jb::field("lastReadMessageId", &DirectMessageReadCursorUpdate::last_read_message_id)};
constexpr auto kRoomBatchFields = std::tuple{jb::field("updates", &DirectMessageReadCursorBatchRequest::updates)};
constexpr auto kChannelEntryFields = std::tuple{jb::field("communityId", &ChannelUnreadEntry::community_id),
                                                jb::field("channelId", &ChannelUnreadEntry::channel_id),
                                                jb::field("hasUnread", &ChannelUnreadEntry::has_unread),
                                                jb::field("unreadCount", &ChannelUnreadEntry::unread_count),
                                                jb::field("latestMessageId", &ChannelUnreadEntry::latest_message_id)};
constexpr auto kChannelListFields = std::tuple{jb::field("channels", &ChannelUnreadListResponse::channels)};
constexpr auto kRoomEntryFields = std::tuple{jb::field("roomId", &DirectMessageUnreadEntry::room_id),
                                             jb::field("hasUnread", &DirectMessageUnreadEntry::has_unread),
                                             jb::field("unreadCount", &DirectMessageUnreadEntry::unread_count),
                                             jb::field("latestMessageId", &DirectMessageUnreadEntry::latest_message_id)};
constexpr auto kRoomListFields = std::tuple{jb::field("rooms", &DirectMessageUnreadListResponse::rooms)};

}  // namespace

void ChannelReadCursorUpdate::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::read_cursor::ChannelReadCursorUpdate",
                             kChannelUpdateFields);
}
jb::ParseResult<ChannelReadCursorUpdate> ChannelReadCursorUpdate::parse(const boost::json::value& value) {
  return jb::read_object<ChannelReadCursorUpdate>(value, schema_name, kChannelUpdateFields);
}

void ChannelReadCursorBatchRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::read_cursor::ChannelReadCursorBatchRequest",
                             kChannelBatchFields);
}
jb::ParseResult<ChannelReadCursorBatchRequest> ChannelReadCursorBatchRequest::parse(const boost::json::value& value) {
  return jb::read_object<ChannelReadCursorBatchRequest>(value, schema_name, kChannelBatchFields);
}

void DirectMessageReadCursorUpdate::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::read_cursor::DirectMessageReadCursorUpdate",
                             kRoomUpdateFields);
}
jb::ParseResult<DirectMessageReadCursorUpdate> DirectMessageReadCursorUpdate::parse(const boost::json::value& value) {
  return jb::read_object<DirectMessageReadCursorUpdate>(value, schema_name, kRoomUpdateFields);
}

void DirectMessageReadCursorBatchRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name,
                             "vostrel_models::read_cursor::DirectMessageReadCursorBatchRequest", kRoomBatchFields);
}
jb::ParseResult<DirectMessageReadCursorBatchRequest> DirectMessageReadCursorBatchRequest::parse(
    const boost::json::value& value) {
  return jb::read_object<DirectMessageReadCursorBatchRequest>(value, schema_name, kRoomBatchFields);
}

void ChannelUnreadEntry::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::read_cursor::ChannelUnreadEntry",
                             kChannelEntryFields);
}
boost::json::value to_json(const ChannelUnreadEntry& body) { return jb::write_object(body, kChannelEntryFields); }

void ChannelUnreadListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::read_cursor::ChannelUnreadListResponse",
                             kChannelListFields);
}
boost::json::value to_json(const ChannelUnreadListResponse& body) { return jb::write_object(body, kChannelListFields); }

void DirectMessageUnreadEntry::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::read_cursor::DirectMessageUnreadEntry",
                             kRoomEntryFields);
}
boost::json::value to_json(const DirectMessageUnreadEntry& body) { return jb::write_object(body, kRoomEntryFields); }

void DirectMessageUnreadListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::read_cursor::DirectMessageUnreadListResponse",
                             kRoomListFields);
}
boost::json::value to_json(const DirectMessageUnreadListResponse& body) {
  return jb::write_object(body, kRoomListFields);
}

}  // namespace vostrel_models::read_cursor
