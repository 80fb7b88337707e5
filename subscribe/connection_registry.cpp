#include "subscribe/connection_registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"

namespace vostrel_subscribe {

namespace {
constexpr std::string_view kTarget = "vostrel_subscribe::connection_registry";
}  // namespace

void ConnectionRegistry::register_connection(const std::string& connection_id, FrameSender sender) {
  // The replaced sender is dropped here, outside the shard's lock.
  auto replaced = senders_.insert_or_assign(connection_id, std::move(sender));
}

void ConnectionRegistry::set_authenticated_user_ref(const std::string& connection_id, std::string user_ref) {
  connection_users_.insert_or_assign(connection_id, std::move(user_ref));
}

std::expected<void, SendBytesError> ConnectionRegistry::set_subscriptions(const std::string& connection_id,
                                                                          std::vector<SubscriptionKey> keys) {
  if (!senders_.contains(connection_id)) return std::unexpected(SendBytesError::no_connection);
  // New keys first: an event on a key kept across the change finds the connection throughout.
  for (const auto& key : keys) {
    subscribers_.update(key, [&](auto& map) { map[key].insert(connection_id); });
  }
  remove_subscriptions_for_connection(connection_id, keys);
  connection_subscriptions_.insert_or_assign(connection_id, std::move(keys));
  return {};
}

void ConnectionRegistry::remove_subscriptions_for_connection(const std::string& connection_id,
                                                             const std::vector<SubscriptionKey>& keep) {
  auto old = connection_subscriptions_.erase(connection_id);
  if (!old) return;
  for (const auto& key : *old) {
    if (std::find(keep.begin(), keep.end(), key) != keep.end()) continue;
    subscribers_.update(key, [&](auto& map) {
      auto it = map.find(key);
      if (it == map.end()) return;
      it->second.erase(connection_id);
      // Emptied and removed under the same lock, so a concurrent insertion is never lost.
      if (it->second.empty()) map.erase(it);
    });
  }
}

void ConnectionRegistry::remove(const std::string& connection_id) {
  remove_subscriptions_for_connection(connection_id, {});
  connection_users_.erase(connection_id);
  auto sender = senders_.erase(connection_id);
  sender.reset();
  vostrel_common::log::info(kTarget, "removed connection from registry", {{"connection_id", connection_id}});
}

void ConnectionRegistry::fan_out(SubscribeEventType type, std::string_view filter_key,
                                 const std::unordered_set<std::string>* audience,
                                 std::span<const std::uint8_t> frame, std::string_view operation) {
  const SubscriptionKey key{std::string(filter_key), type};
  subscribers_.read(key, [&](const IdSet& ids) {
    for (const auto& id : ids) {
      if (audience) {
        bool allowed = false;
        connection_users_.read(id, [&](const std::string& user) { allowed = audience->contains(user); });
        if (!allowed) continue;
      }
      auto sender = senders_.get(id);
      if (!sender) continue;
      auto sent = sender->try_send(Frame(frame.begin(), frame.end()));
      if (sent) {
        vostrel_common::log::info(
            kTarget, fmt::format("sent \"{}\" (bytes: {}) to connection \"{}\"", type, frame.size(), id));
      } else if (sent.error() == vostrel_common::TrySendError::full) {
        vostrel_common::log::warn(kTarget, fmt::format("{}: outbound queue full, dropping", operation),
                                  {{"connection_id", id}});
      } else {
        vostrel_common::log::warn(kTarget, fmt::format("{}: connection disconnected", operation),
                                  {{"connection_id", id}});
      }
    }
  });
}

void ConnectionRegistry::send_filtered_event(SubscribeEventType type, std::string_view filter_key,
                                             std::span<const std::uint8_t> frame) {
  fan_out(type, filter_key, nullptr, frame, "send_filtered_event");
}

void ConnectionRegistry::send_audience_filtered_event(SubscribeEventType type, std::string_view filter_key,
                                                      const std::unordered_set<std::string>& audience,
                                                      std::span<const std::uint8_t> frame) {
  fan_out(type, filter_key, &audience, frame, "send_audience_filtered_event");
}

std::vector<SubscriptionKey> ConnectionRegistry::subscriptions_of(const std::string& connection_id) const {
  return connection_subscriptions_.get(connection_id).value_or(std::vector<SubscriptionKey>{});
}

std::size_t ConnectionRegistry::subscriber_count(const SubscriptionKey& key) const {
  std::size_t n = 0;
  subscribers_.read(key, [&](const IdSet& ids) { n = ids.size(); });
  return n;
}

}  // namespace vostrel_subscribe
