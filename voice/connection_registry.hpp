#pragma once
// ConnectionRegistry: how one voice connection's task reaches another on this process: by
// connection id, the sending end of its outbound queue (encoded messages, each later sent as one
// datagram) and of its close signal (a duplicate to hang up). It never touches the network.
// Also the one encoder of server messages, and the ConnectionGuard whose drop ends a connection:
// leave notice to the session's other members here, out of the registries, and the clean-up of
// its live rows and events in a detached task.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/bounded_queue.hpp"
#include "common/once_cell.hpp"
#include "common/send_bytes_error.hpp"
#include "common/sharded_map.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"
#include "models/proto/messages.hpp"

namespace vostrel_voice {

using vostrel_common::SendBytesError;
using Bytes = std::vector<std::uint8_t>;
using BytesSender = vostrel_common::QueueSender<Bytes>;
using BytesReceiver = vostrel_common::QueueReceiver<Bytes>;
struct CloseSignal {};
using CloseSender = vostrel_common::QueueSender<CloseSignal>;
using CloseReceiver = vostrel_common::QueueReceiver<CloseSignal>;

inline constexpr std::size_t kOutboundQueueCapacity = 512;

class ConnectionRegistry {
 public:
  void register_connection(const std::string& connection_id, BytesSender outbound, CloseSender close);
  std::expected<void, SendBytesError> send_bytes(const std::string& connection_id, Bytes bytes) const;
  // Asks the connection's driver to hang up as a duplicate; an unknown id is ignored silently.
  void close_connection(const std::string& connection_id) const;
  void remove(const std::string& connection_id);
  bool has_connection(const std::string& connection_id) const { return outbound_.contains(connection_id); }

 private:
  vostrel_common::ShardedMap<std::string, BytesSender, vostrel_common::StringHash> outbound_;
  vostrel_common::ShardedMap<std::string, CloseSender, vostrel_common::StringHash> close_;
};

// The envelope encoded length-delimited into a fresh vector.
Bytes encode_voice_server_envelope(const vostrel_models::proto::VoiceServerEnvelope& envelope);

class VoiceSessionRegistry;
struct ParticipantContext;
using vostrel_common::OnceCell;

class ConnectionGuard {
 public:
  ConnectionGuard(std::string connection_id, std::shared_ptr<ConnectionRegistry> registry,
                  std::shared_ptr<VoiceSessionRegistry> sessions,
                  std::shared_ptr<OnceCell<std::string>> session_id_cell, vostrel_db::PoolPtr pool,
                  std::shared_ptr<OnceCell<ParticipantContext>> participant_cell,
                  vostrel_events::ChannelEventsProducer producer, boost::asio::any_io_executor executor);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

 private:
  std::string connection_id_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::shared_ptr<VoiceSessionRegistry> sessions_;
  std::shared_ptr<OnceCell<std::string>> session_id_cell_;
  vostrel_db::PoolPtr pool_;
  std::shared_ptr<OnceCell<ParticipantContext>> participant_cell_;
  vostrel_events::ChannelEventsProducer producer_;
  boost::asio::any_io_executor executor_;
};

// The database and event side of a joined connection's end: its participation removed, its live
// connection unregistered, the leave published and, when `last_member` and no live participant
// of the session remains, the session closed and announced.
boost::asio::awaitable<void> clean_up_connection(ParticipantContext participant, std::string connection_id,
                                                 vostrel_db::PoolPtr pool,
                                                 vostrel_events::ChannelEventsProducer producer, bool last_member);

}  // namespace vostrel_voice
