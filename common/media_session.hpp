#pragma once
// The media sessions with members on this process (voice, video), each with its member
// connections and its byte budget: a token bucket that caps what the relay may queue for the
// session per second. Thread-safe; no operation waits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/sharded_map.hpp"

namespace vostrel_common {

// Lock-free token bucket: `capacity` tokens, refilled continuously at `rate_per_second`, full at
// creation. A take never waits; a take above the capacity always fails.
class ByteBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kCapacity = 10'485'760;

  explicit ByteBudget(std::uint64_t capacity = kCapacity, std::uint64_t rate_per_second = kCapacity,
                      Clock::time_point now = Clock::now());
  bool try_take(std::uint64_t n, Clock::time_point now = Clock::now());
  // Tokens now available (after a refill); for tests and diagnostics.
  std::uint64_t available(Clock::time_point now = Clock::now());

 private:
  void refill(Clock::time_point now);

  const std::uint64_t capacity_;
  const std::uint64_t rate_;
  std::atomic<std::uint64_t> tokens_;
  std::atomic<std::int64_t> last_refill_ns_;
};

class MediaSession {
 public:
  explicit MediaSession(std::string id) : session_id(std::move(id)) {}
  const std::string session_id;
  ByteBudget budget;

  // A snapshot of the member connection ids.
  std::vector<std::string> member_ids() const;
  std::size_t member_count() const;

 private:
  friend class MediaSessionRegistry;
  mutable std::mutex mutex_;
  std::vector<std::string> members_;
};

class MediaSessionRegistry {
 public:
  // `kind` names the sessions in the log ("joined video session, ..."); `log_target` is the
  // service's module.
  MediaSessionRegistry(std::string kind, std::string log_target)
      : kind_(std::move(kind)), log_target_(std::move(log_target)) {}

  std::shared_ptr<MediaSession> join_or_get_session(const std::string& session_id, const std::string& connection_id);
  // True when the connection was the session's last member here and the session was removed.
  bool leave(const std::string& session_id, const std::string& connection_id);
  std::shared_ptr<MediaSession> find(const std::string& session_id) const;
  std::size_t session_count() const { return sessions_.size(); }

 private:
  const std::string kind_;
  const std::string log_target_;
  ShardedMap<std::string, std::shared_ptr<MediaSession>, StringHash> sessions_;
};

}  // namespace vostrel_common
