#pragma once
// ConnectionRegistry: how one connection's task of a media service reaches another on this
// process: by connection id, the sending end of its outbound queue (encoded messages, each later
// sent as one datagram) and of its close-reason queue (a hang-up asked from outside, such as a
// duplicate). It never touches the network. Thread-safe.

#include <cstdint>
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_queue.hpp"
#include "common/media_session.hpp"
#include "common/relay_inbox.hpp"
#include "common/send_bytes_error.hpp"
#include "common/sharded_map.hpp"
#include "models/proto/messages.hpp"

namespace vostrel_media {

using vostrel_common::SendBytesError;
using Bytes = std::vector<std::uint8_t>;
using vostrel_common::SharedBytes;
using BytesSender = vostrel_common::QueueSender<SharedBytes>;
using BytesReceiver = vostrel_common::QueueReceiver<SharedBytes>;
using CloseSender = vostrel_common::QueueSender<std::string>;
using CloseReceiver = vostrel_common::QueueReceiver<std::string>;
using DatagramLimit = std::shared_ptr<std::atomic<std::size_t>>;

inline constexpr std::size_t kOutboundQueueCapacity = 512;

class ConnectionRegistry {
 public:
  // `log_target` is the service's module for the registry's lines.
  explicit ConnectionRegistry(std::string log_target = "vostrel_media::connection_registry")
      : log_target_(std::move(log_target)) {}
  // `datagram_limit`: the largest datagram the connection takes now, kept current by its driver;
  // `port`: where relays hand it datagrams through its worker (none: through `outbound`).
  void register_connection(const std::string& connection_id, BytesSender outbound, CloseSender close,
                           DatagramLimit datagram_limit = nullptr,
                           std::shared_ptr<vostrel_common::RelayPort> port = nullptr);
  // The connection as a session's relay reaches it; none when it is not registered.
  std::optional<vostrel_common::MediaMember> member(const std::string& connection_id) const;
  std::expected<void, SendBytesError> send_bytes(const std::string& connection_id, SharedBytes bytes) const;
  // Asks the connection's driver to hang up with `reason`; an unknown id is ignored silently, a
  // reason already waiting stays.
  void close_connection(const std::string& connection_id, std::string_view reason) const;
  void remove(const std::string& connection_id);
  bool has_connection(const std::string& connection_id) const { return outbound_.contains(connection_id); }

 private:
  std::string log_target_;
  struct Outbound {
    BytesSender sender;
    DatagramLimit datagram_limit;
    std::shared_ptr<vostrel_common::RelayPort> port;
  };
  vostrel_common::ShardedMap<std::string, Outbound, vostrel_common::StringHash> outbound_;
  vostrel_common::ShardedMap<std::string, CloseSender, vostrel_common::StringHash> close_;
};

// The envelope encoded length-delimited into a fresh vector.
template <class Envelope>
Bytes encode_envelope(const Envelope& envelope) {
  vostrel_models::proto::Buffer buffer;
  if (!envelope.encode_length_delimited(buffer)) throw std::logic_error("encode server envelope");
  return Bytes(buffer.begin(), buffer.end());
}

inline SharedBytes share(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

}  // namespace vostrel_media
