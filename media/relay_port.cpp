/*
 * Sends a relay's datagrams straight on the session where possible and leaves the rest to the
 * outbound queue, with a mutex between that send and the release.
 */
#include "media/relay_port.hpp"

#include "media/relay.hpp"

namespace vostrel_media {

void ConnectionPort::deliver(std::span<const vostrel_common::SharedBytes> datagrams) {
  auto sent = outbound_.try_send_all(datagrams, [this](std::span<const vostrel_common::SharedBytes> items) {
    if (!direct_.load(std::memory_order_relaxed)) return std::size_t{0};
    // Keeps release from taking the session away in the middle of a send.
    std::lock_guard lock(session_mutex_);
    if (!session_) return std::size_t{0};
    const std::size_t taken = session_.try_send_datagrams(items);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < taken; ++i) bytes += items[i]->size();
    sent_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    return taken;
  });
  // A count other than 0 is logged as a full queue, an error as a peer that is gone.
  if (sent && *sent == 0) return;
  const RelayTexts texts{kind_, log_target_, {}, {}};
  relay_detail::note_peer_drop(sent.has_value(), connection_id_, texts);
}

void ConnectionPort::release() {
  // Declared before the lock, so it is destroyed after the unlock and the session's end does not
  // run under the mutex.
  vostrel_net::webtransport::Session gone;
  std::lock_guard lock(session_mutex_);
  gone = std::move(session_);
}

}  // namespace vostrel_media
