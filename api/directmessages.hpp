#pragma once
// Direct-message rooms and their messages (tag "Chat"): rooms are created, read and deleted;
// their messages are paged, posted with an optional attachment, edited and soft-deleted by the
// room's owner, and their attachments downloaded. Every operation runs behind the
// authentication middleware.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/messaging.hpp"
#include "storage/object_storage.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"

namespace vostrel_api::directmessages {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

inline constexpr std::string_view kTarget = "vostrel_api::api::directmessages";
// Users of one room, the owner included.
inline constexpr std::size_t kMaxRoomUsers = 25;

// "directmessages/{roomId}/attachments/{messageId}", ids in base62.
std::string attachment_key(const messaging::Uuid7& room_id, const messaging::Uuid7& message_id);

class DirectMessagesApi final : public messaging::Group<DirectMessagesApi> {
 public:
  DirectMessagesApi(vostrel_db::PoolPtr pool, vostrel_storage::ObjectStorage storage,
                    vostrel_events::ChannelEventsProducer producer);

  static constexpr std::string_view tag = "Chat";
  static const std::vector<group::Route<DirectMessagesApi>>& routes();
  static const messaging::Refinements& refinements();

  const vostrel_db::PoolPtr& pool() const { return pool_; }
  // A copy of the shared client handle (its calls are not const).
  vostrel_storage::ObjectStorage storage() const { return storage_; }
  const vostrel_events::ChannelEventsProducer& producer() const { return producer_; }

  static Answer directmessages_create(Self api, http::Request request);
  static Answer directmessages_get(Self api, http::Request request);
  static Answer directmessages_delete(Self api, http::Request request);
  static Answer directmessages_messages_list(Self api, http::Request request);
  static Answer directmessages_messages_create(Self api, http::Request request);
  static Answer directmessages_messages_update(Self api, http::Request request);
  static Answer directmessages_messages_delete(Self api, http::Request request);
  static Answer directmessages_messages_attachment_get(Self api, http::Request request);

 private:
  vostrel_db::PoolPtr pool_;
  vostrel_storage::ObjectStorage storage_;
  vostrel_events::ChannelEventsProducer producer_;
};

}  // namespace vostrel_api::directmessages
