/*
 * Keeps two maps keyed by connection id, one for the outbound sender with its datagram limit and
 * relay port, one for the close-reason sender. The driver registers both before its loop starts;
 * other tasks then look an id up and push without waiting, and that driver drains the queues. A
 * failed push is reported for messages but ignored for close reasons.
 */
#include "media/connection_registry.hpp"

#include "common/log.hpp"

namespace vostrel_media {

void ConnectionRegistry::register_connection(const std::string& connection_id, BytesSender outbound,
                                             CloseSender close, DatagramLimit datagram_limit,
                                             std::shared_ptr<vostrel_common::RelayPort> port) {
  // The replaced sending ends are released here, outside the shards' locks.
  auto old_outbound = outbound_.insert_or_assign(
      connection_id, Outbound{std::move(outbound), std::move(datagram_limit), std::move(port)});
  // The maps change one after the other, so a new id can take bytes slightly before
  // close_connection finds it.
  auto old_close = close_.insert_or_assign(connection_id, std::move(close));
}

std::expected<void, SendBytesError> ConnectionRegistry::send_bytes(const std::string& connection_id,
                                                                   SharedBytes bytes) const {
  auto entry = outbound_.get(connection_id);
  if (!entry) return std::unexpected(SendBytesError::no_connection);
  auto sent = entry->sender.try_send(std::move(bytes));
  if (sent) return {};
  // Any error but full counts as closed. At the default capacity, a message that finds 512 waiting
  // gets queue_full.
  return std::unexpected(sent.error() == vostrel_common::TrySendError::full ? SendBytesError::queue_full
                                                                           : SendBytesError::queue_closed);
}

std::optional<vostrel_common::MediaMember> ConnectionRegistry::member(const std::string& connection_id) const {
  auto entry = outbound_.get(connection_id);
  if (!entry) return std::nullopt;
  return vostrel_common::MediaMember{connection_id, std::move(entry->sender),
                                     std::move(entry->datagram_limit), std::move(entry->port)};
}

void ConnectionRegistry::close_connection(const std::string& connection_id, std::string_view reason) const {
  auto sender = close_.get(connection_id);
  if (!sender) return;
  // A reason already waiting is kept; a gone receiver needs none.
  (void)sender->try_send(std::string(reason));
  // Written even when the push failed: the driver's close queue holds one reason, so a second is
  // dropped but still logged.
  vostrel_common::log::info(log_target_, "requested connection close",
                            {{"connection_id", connection_id}, {"reason", std::string(reason)}});
}

void ConnectionRegistry::remove(const std::string& connection_id) {
  // What erase hands back is held in locals until the function returns, past the log line.
  auto outbound = outbound_.erase(connection_id);
  auto close = close_.erase(connection_id);
  vostrel_common::log::info(log_target_, "removed connection", {{"connection_id", connection_id}});
}

}  // namespace vostrel_media
