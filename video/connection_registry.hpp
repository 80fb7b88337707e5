#pragma once
// ConnectionRegistry: how one connection's task of the video process (video or screenshare)
// reaches another: by connection id, the sending end of its outbound queue (encoded messages,
// each later sent as one datagram) and of its close-reason queue. It never touches the network.
// Also the encoder of video server messages, and the video ConnectionGuard whose drop ends a
// video connection: leave notice to the session's other members here, out of the registries,
// and the clean-up of its live rows and events in a detached task.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/bounded_queue.hpp"
#include "common/media_session.hpp"
#include "common/once_cell.hpp"
#include "common/send_bytes_error.hpp"
#include "common/sharded_map.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"
#include "models/proto/messages.hpp"

namespace vostrel_video {

using vostrel_common::SendBytesError;
using Bytes = std::vector<std::uint8_t>;
using BytesSender = vostrel_common::QueueSender<Bytes>;
using BytesReceiver = vostrel_common::QueueReceiver<Bytes>;
using CloseSender = vostrel_common::QueueSender<std::string>;
using CloseReceiver = vostrel_common::QueueReceiver<std::string>;

inline constexpr std::size_t kOutboundQueueCapacity = 512;

class ConnectionRegistry {
 public:
  void register_connection(const std::string& connection_id, BytesSender outbound, CloseSender close);
  std::expected<void, SendBytesError> send_bytes(const std::string& connection_id, Bytes bytes) const;
  // Asks the connection's driver to hang up with `reason`; an unknown id is ignored silently, a
  // reason already waiting stays.
  void close_connection(const std::string& connection_id, std::string_view reason) const;
  void remove(const std::string& connection_id);

 private:
  vostrel_common::ShardedMap<std::string, BytesSender, vostrel_common::StringHash> outbound_;
  vostrel_common::ShardedMap<std::string, CloseSender, vostrel_common::StringHash> close_;
};

// The envelope encoded length-delimited into a fresh vector.
Bytes encode_video_server_envelope(const vostrel_models::proto::VideoServerEnvelope& envelope);

struct ParticipantContext;

class ConnectionGuard {
 public:
  ConnectionGuard(std::string connection_id, std::shared_ptr<ConnectionRegistry> registry,
                  std::shared_ptr<vostrel_common::MediaSessionRegistry> sessions,
                  std::shared_ptr<vostrel_common::OnceCell<std::string>> session_id_cell, vostrel_db::PoolPtr pool,
                  std::shared_ptr<vostrel_common::OnceCell<ParticipantContext>> participant_cell,
                  vostrel_events::ChannelEventsProducer producer, boost::asio::any_io_executor executor);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

 private:
  std::string connection_id_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::shared_ptr<vostrel_common::MediaSessionRegistry> sessions_;
  std::shared_ptr<vostrel_common::OnceCell<std::string>> session_id_cell_;
  vostrel_db::PoolPtr pool_;
  std::shared_ptr<vostrel_common::OnceCell<ParticipantContext>> participant_cell_;
  vostrel_events::ChannelEventsProducer producer_;
  boost::asio::any_io_executor executor_;
};

// The database and event side of a joined video connection's end: its participation removed, its
// live connection unregistered, the leave published and, when `last_member`, the session closed
// and announced.
boost::asio::awaitable<void> clean_up_connection(ParticipantContext participant, std::string connection_id,
                                                 vostrel_db::PoolPtr pool,
                                                 vostrel_events::ChannelEventsProducer producer, bool last_member);

}  // namespace vostrel_video
