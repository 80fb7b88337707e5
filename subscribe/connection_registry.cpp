/*
 * Keeps the table of live connections and pushes encoded events into their outbound queues. A
 * connection is registered first, since set_subscriptions needs its sender to copy into each key's
 * subscriber map; fan_out then delivers from that map alone, consulting the user map when an
 * audience is given. remove undoes all of it. Between hold_wakeups and release_wakeups the frames
 * are queued at once, but the receivers' wakes are collected per thread and rung together.
 */
#include "subscribe/connection_registry.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_enabled.hpp"

namespace vostrel_subscribe {

namespace {
constexpr std::string_view kRegistryTarget = "vostrel_subscribe::connection_registry";

// The rings held on this thread between hold_wakeups() and release_wakeups(); null when none are.
thread_local std::vector<std::shared_ptr<vostrel_common::Wake>>* held_rings = nullptr;
}  // namespace

void ConnectionRegistry::register_connection(const std::string& connection_id, FrameSender sender) {
  // The replaced sender is dropped here, outside the shard's lock.
  auto replaced = senders_.insert_or_assign(connection_id, std::move(sender));
}

// fan_out looks this text up for audience-limited events, so it has to be spelled exactly as the
// audience's entries are.
void ConnectionRegistry::set_authenticated_user_ref(const std::string& connection_id, std::string user_ref) {
  connection_users_.insert_or_assign(connection_id, std::move(user_ref));
}

// Going from {A, B} to {B, C} adds C, leaves B's entry as it is, then removes A. Each added key
// gets its own copy of the connection's sender.
std::expected<void, SendBytesError> ConnectionRegistry::set_subscriptions(const std::string& connection_id,
                                                                          std::vector<SubscriptionKey> keys) {
  auto sender = senders_.get(connection_id);
  if (!sender) return std::unexpected(SendBytesError::no_connection);
  // New keys first: an event on a key kept across the change finds the connection throughout.
  for (const auto& key : keys) {
    // The first subscriber of a key creates its map; a key listed twice, or one already held,
    // makes try_emplace do nothing.
    subscribers_.update(key, [&](auto& map) { map[key].try_emplace(connection_id, *sender); });
  }
  // This reads and erases the old list, so the new one may be stored only afterwards, and keys may
  // be moved only once it has served as the keep list.
  remove_subscriptions_for_connection(connection_id, keys);
  connection_subscriptions_.insert_or_assign(connection_id, std::move(keys));
  return {};
}

// Takes the connection's recorded list out of the table and unsubscribes it from each key not in
// keep. An id with no recorded list is left alone.
void ConnectionRegistry::remove_subscriptions_for_connection(const std::string& connection_id,
                                                             const std::vector<SubscriptionKey>& keep) {
  auto old = connection_subscriptions_.erase(connection_id);
  if (!old) return;
  for (const auto& key : *old) {
    if (std::find(keep.begin(), keep.end(), key) != keep.end()) continue;
    // The handle is dropped outside the shard's lock.
    auto dropped = subscribers_.update(key, [&](auto& map) -> std::optional<FrameSender> {
      // The key or the entry may already be gone, for instance when the old list names a key
      // twice; that counts as done.
      auto it = map.find(key);
      if (it == map.end()) return std::nullopt;
      auto entry = it->second.find(connection_id);
      if (entry == it->second.end()) return std::nullopt;
      std::optional<FrameSender> held(std::move(entry->second));
      it->second.erase(entry);
      // Emptied and removed under the same lock, so a concurrent insertion is never lost.
      if (it->second.empty()) map.erase(it);
      return held;
    });
  }
}

// The handles held under the keys go first and the registry's own last. Once no sender is left the
// queue closes, which the connection's driver sees as a closed outbound channel.
void ConnectionRegistry::remove(const std::string& connection_id) {
  remove_subscriptions_for_connection(connection_id, {});
  connection_users_.erase(connection_id);
  auto sender = senders_.erase(connection_id);
  sender.reset();
  vostrel_common::log::info(kRegistryTarget, "removed connection from registry",
                            {{"connection_id", connection_id}});
}

void ConnectionRegistry::fan_out(SubscribeEventType type, std::string_view filter_key,
                                 const std::unordered_set<std::string>* audience,
                                 std::span<const std::uint8_t> frame, std::string_view operation) {
  const SubscriptionKey key{std::string(filter_key), type};
  const bool log_sent = vostrel_common::log::enabled(spdlog::level::debug, kRegistryTarget);
  Frame shared;
  // The callback runs under the lock of the key's shard, so nothing in it may wait; this is why
  // frames are offered with the try_send forms. The user lookup nests inside it, in the order
  // subscribers, then users.
  subscribers_.read(key, [&](const Subscribers& ids) {
    for (const auto& [id, sender] : ids) {
      if (audience) {
        bool allowed = false;
        connection_users_.read(id, [&](const std::string& user) { allowed = audience->contains(user); });
        if (!allowed) continue;
      }
      // The bytes are copied when the first eligible connection is found, and later ones share
      // that copy. An event without a recipient costs no copy.
      if (!shared) shared = std::make_shared<std::vector<std::uint8_t>>(frame.begin(), frame.end());
      std::expected<void, vostrel_common::TrySendError> sent;
      if (held_rings) {
        // The frame is already in the queue when this succeeds; what comes back is the wake still
        // to be rung, or null when there is none to ring.
        auto queued = sender.try_send_unrung(shared);
        if (!queued) {
          sent = std::unexpected(queued.error());
        } else if (*queued) {
          held_rings->push_back(std::move(*queued));
        }
      } else {
        sent = sender.try_send(shared);
      }
      if (sent) {
        if (log_sent) {
          vostrel_common::log::debug(
              kRegistryTarget,
              fmt::format("sent \"{}\" (bytes: {}) to connection \"{}\"", type, frame.size(), id));
        }
      } else if (sent.error() == vostrel_common::TrySendError::full) {
        // The connection loses this frame alone: it stays subscribed and later events are offered
        // to it again.
        vostrel_common::log::warn(kRegistryTarget,
                                  fmt::format("{}: outbound queue full, dropping", operation),
                                  {{"connection_id", id}});
      } else {
        vostrel_common::log::warn(kRegistryTarget, fmt::format("{}: connection disconnected", operation),
                                  {{"connection_id", id}});
      }
    }
  });
}

void ConnectionRegistry::send_filtered_event(SubscribeEventType type, std::string_view filter_key,
                                             std::span<const std::uint8_t> frame) {
  // A null audience means no restriction, unlike a pointer to an empty set, which lets no
  // connection through.
  fan_out(type, filter_key, nullptr, frame, "send_filtered_event");
}

void ConnectionRegistry::send_audience_filtered_event(SubscribeEventType type, std::string_view filter_key,
                                                      const std::unordered_set<std::string>& audience,
                                                      std::span<const std::uint8_t> frame) {
  fan_out(type, filter_key, &audience, frame, "send_audience_filtered_event");
}

// The list belongs to the thread and keeps its capacity between rounds. Each hold needs a release
// on the same thread: until then a sleeping driver may not notice its new frames before its next
// deadline.
void ConnectionRegistry::hold_wakeups() {
  thread_local std::vector<std::shared_ptr<vostrel_common::Wake>> rings;
  held_rings = &rings;
}

void ConnectionRegistry::release_wakeups() {
  // Holding ends before the first ring, so any later send on this thread rings directly. Without a
  // preceding hold there is nothing to do.
  auto* rings = std::exchange(held_rings, nullptr);
  if (!rings) return;
  for (auto& wake : *rings) wake->notify();
  rings->clear();
}

std::vector<SubscriptionKey> ConnectionRegistry::subscriptions_of(const std::string& connection_id) const {
  return connection_subscriptions_.get(connection_id).value_or(std::vector<SubscriptionKey>{});
}

std::size_t ConnectionRegistry::subscriber_count(const SubscriptionKey& key) const {
  std::size_t n = 0;
  subscribers_.read(key, [&](const Subscribers& ids) { n = ids.size(); });
  return n;
}

}  // namespace vostrel_subscribe
