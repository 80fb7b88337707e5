#pragma once
// A media connection as relays reach it through its worker's inbox: what a relay hands it goes
// on the connection at once when nothing waits in its outbound queue (no wake-up of its driver),
// and behind what waits there otherwise, where its driver sends it as the connection has room.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/relay_inbox.hpp"
#include "media/connection_registry.hpp"
#include "net/webtransport/webtransport.hpp"

namespace vostrel_media {

class ConnectionPort final : public vostrel_common::RelayPort {
 public:
  // `kind` and `log_target`: the relay's log texts ("voice", its module).
  ConnectionPort(std::shared_ptr<vostrel_common::RelayInbox> inbox,
                 vostrel_net::webtransport::Session session, BytesSender outbound, std::string connection_id,
                 std::string_view kind, std::string_view log_target)
      : RelayPort(std::move(inbox)),
        session_(std::move(session)),
        outbound_(std::move(outbound)),
        connection_id_(std::move(connection_id)),
        kind_(kind),
        log_target_(log_target) {}

  void deliver(std::span<const vostrel_common::SharedBytes> datagrams) override;

  // Off while the service drops what peers send this connection (a deafened voice member): its
  // driver drops them from the queue.
  void set_direct(bool on) { direct_.store(on, std::memory_order_relaxed); }
  // Bytes sent straight on the connection since the last call.
  std::uint64_t take_sent_bytes() { return sent_bytes_.exchange(0, std::memory_order_relaxed); }
  // The driver has ended: the port no longer holds the session open (the member lists and the
  // registry that hold the port let it go later).
  void release();

 private:
  std::mutex session_mutex_;  // orders a straight send and the release
  vostrel_net::webtransport::Session session_;
  BytesSender outbound_;
  std::string connection_id_;
  std::string_view kind_;
  std::string_view log_target_;
  std::atomic<bool> direct_{true};
  std::atomic<std::uint64_t> sent_bytes_{0};
};

}  // namespace vostrel_media
