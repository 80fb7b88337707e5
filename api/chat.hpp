#pragma once
// The chat of a channel (tag "Chat"): history pages, posting with an optional attachment,
// editing, soft deletion and attachment download. Every operation runs behind the
// authentication middleware.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/messaging.hpp"
#include "storage/object_storage.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"

namespace vostrel_api::chat {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

inline constexpr std::string_view kTarget = "vostrel_api::api::chat";

// "community/{communityId}/channels/{channelId}/chat/attachments/{messageId}", ids in base62.
std::string attachment_key(const messaging::Uuid7& community_id, const messaging::Uuid7& channel_id,
                           const messaging::Uuid7& message_id);

class ChatApi final : public messaging::Group<ChatApi> {
 public:
  ChatApi(vostrel_db::PoolPtr pool, vostrel_storage::ObjectStorage storage,
          vostrel_events::ChannelEventsProducer producer);

  static constexpr std::string_view tag = "Chat";
  static const std::vector<group::Route<ChatApi>>& routes();
  static const messaging::Refinements& refinements();

  const vostrel_db::PoolPtr& pool() const { return pool_; }
  // A copy of the shared client handle (its calls are not const).
  vostrel_storage::ObjectStorage storage() const { return storage_; }
  const vostrel_events::ChannelEventsProducer& producer() const { return producer_; }

  static Answer channels_chat_messages_list(Self api, http::Request request);
  static Answer channels_chat_messages_create(Self api, http::Request request);
  static Answer channels_chat_messages_attachment_get(Self api, http::Request request);
  static Answer channels_chat_messages_update(Self api, http::Request request);
  static Answer channels_chat_messages_delete(Self api, http::Request request);

 private:
  vostrel_db::PoolPtr pool_;
  vostrel_storage::ObjectStorage storage_;
  vostrel_events::ChannelEventsProducer producer_;
};

}  // namespace vostrel_api::chat
