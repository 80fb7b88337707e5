#pragma once
// REST bodies with which a user marks chat as read and asks what is unread, per channel and per
// direct-message room. No validation step: the Messaging API checks the ids.

#include <cstdint>
#include <string_view>
#include <vector>

#include "models/json_fwd.hpp"
#include "models/uuid7.hpp"

namespace vostrel_models::read_cursor {

struct ChannelReadCursorUpdate {
  uuid7::Uuid7 community_id;
  uuid7::Uuid7 channel_id;
  uuid7::Uuid7 last_read_message_id;

  static constexpr std::string_view schema_name = "ChannelReadCursorUpdate";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<ChannelReadCursorUpdate> parse(const boost::json::value& value);
};

struct ChannelReadCursorBatchRequest {
  std::vector<ChannelReadCursorUpdate> updates;

  static constexpr std::string_view schema_name = "ChannelReadCursorBatchRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<ChannelReadCursorBatchRequest> parse(const boost::json::value& value);
};

struct DirectMessageReadCursorUpdate {
  uuid7::Uuid7 room_id;
  uuid7::Uuid7 last_read_message_id;

  static constexpr std::string_view schema_name = "DirectMessageReadCursorUpdate";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<DirectMessageReadCursorUpdate> parse(const boost::json::value& value);
};

struct DirectMessageReadCursorBatchRequest {
  std::vector<DirectMessageReadCursorUpdate> updates;

  static constexpr std::string_view schema_name = "DirectMessageReadCursorBatchRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<DirectMessageReadCursorBatchRequest> parse(const boost::json::value& value);
};

struct ChannelUnreadEntry {
  uuid7::Uuid7 community_id;
  uuid7::Uuid7 channel_id;
  bool has_unread = false;
  std::int64_t unread_count = 0;
  uuid7::Uuid7 latest_message_id;

  static constexpr std::string_view schema_name = "ChannelUnreadEntry";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ChannelUnreadEntry& body);

struct ChannelUnreadListResponse {
  std::vector<ChannelUnreadEntry> channels;

  static constexpr std::string_view schema_name = "ChannelUnreadListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const ChannelUnreadListResponse& body);

struct DirectMessageUnreadEntry {
  uuid7::Uuid7 room_id;
  bool has_unread = false;
  std::int64_t unread_count = 0;
  uuid7::Uuid7 latest_message_id;

  static constexpr std::string_view schema_name = "DirectMessageUnreadEntry";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const DirectMessageUnreadEntry& body);

struct DirectMessageUnreadListResponse {
  std::vector<DirectMessageUnreadEntry> rooms;

  static constexpr std::string_view schema_name = "DirectMessageUnreadListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const DirectMessageUnreadListResponse& body);

}  // namespace vostrel_models::read_cursor
