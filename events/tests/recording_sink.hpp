#pragma once
// An EventSink that records every hand-over; safe to read from another thread.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "events/consumer.hpp"

namespace vostrel_events::testing {

struct Delivered {
  SubscribeEventType type;
  std::string key;
  std::optional<std::set<std::string>> audience;  // set only for the audience operation
  std::vector<std::uint8_t> frame;
};

class RecordingSink : public EventSink {
 public:
  void send_filtered_event(SubscribeEventType type, std::string_view key,
                           std::span<const std::uint8_t> frame) override {
    std::lock_guard lock(mutex_);
    got_.push_back({type, std::string(key), std::nullopt, {frame.begin(), frame.end()}});
  }
  void send_audience_filtered_event(SubscribeEventType type, std::string_view key,
                                    const std::unordered_set<std::string>& audience,
                                    std::span<const std::uint8_t> frame) override {
    std::lock_guard lock(mutex_);
    got_.push_back({type,
                    std::string(key),
                    std::set<std::string>(audience.begin(), audience.end()),
                    {frame.begin(), frame.end()}});
  }
  std::vector<Delivered> got() const {
    std::lock_guard lock(mutex_);
    return got_;
  }
  // Deliveries whose key contains `part`.
  std::vector<Delivered> with_key_part(std::string_view part) const {
    std::vector<Delivered> out;
    for (auto& d : got())
      if (d.key.find(part) != std::string::npos) out.push_back(d);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    got_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Delivered> got_;
};

}  // namespace vostrel_events::testing
