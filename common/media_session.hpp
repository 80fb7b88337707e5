#pragma once
// The media sessions with members on this process (voice, video), each with its member
// connections as the relay reaches them (their outbound queues and datagram limits), whatever
// worker serves them; and the token bucket that media senders are charged to. Thread-safe; no
// operation waits, and the relay reads a session's members without a lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_queue.hpp"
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

// An encoded message on the outbound queues, one copy for all the connections it goes to: a
// datagram relayed to a whole call is copied once, not once per member.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class RelayPort;

// One member connection as a relay reaches it from any thread: the sending end of its outbound
// queue (none: only its id is known), the largest datagram its connection takes now, kept
// current by its driver, and where its worker takes relayed datagrams (none: through `outbound`).
struct MediaMember {
  std::string connection_id;
  QueueSender<SharedBytes> outbound;
  std::shared_ptr<const std::atomic<std::size_t>> datagram_limit;
  std::shared_ptr<RelayPort> port;
};
using MediaMembers = std::vector<MediaMember>;

// A set of members whose readers take a snapshot without a lock; changes copy the set.
class MemberSet {
 public:
  MemberSet() : members_(std::make_shared<const MediaMembers>()) {}
  std::shared_ptr<const MediaMembers> snapshot() const { return members_.load(std::memory_order_acquire); }
  std::vector<std::string> ids() const;
  std::size_t size() const { return snapshot()->size(); }

  // Under the owner's lock. Adding an id already there replaces its entry.
  void add(MediaMember member);
  void remove(const std::string& connection_id);

 private:
  std::atomic<std::shared_ptr<const MediaMembers>> members_;
};

class MediaSession {
 public:
  explicit MediaSession(std::string id) : session_id(std::move(id)) {}
  const std::string session_id;

  // The members now, for the relay: no lock.
  std::shared_ptr<const MediaMembers> members() const { return members_.snapshot(); }
  // A snapshot of the member connection ids.
  std::vector<std::string> member_ids() const { return members_.ids(); }
  std::size_t member_count() const { return members_.size(); }

 private:
  friend class MediaSessionRegistry;
  mutable std::mutex mutex_;  // orders changes
  MemberSet members_;
};

class MediaSessionRegistry {
 public:
  // `kind` names the sessions in the log ("joined video session, ..."); `log_target` is the
  // service's module.
  MediaSessionRegistry(std::string kind, std::string log_target)
      : kind_(std::move(kind)), log_target_(std::move(log_target)) {}

  // `member` is the joining connection (its id `connection_id`), reachable by the relay.
  std::shared_ptr<MediaSession> join_or_get_session(const std::string& session_id, const std::string& connection_id,
                                                    MediaMember member = {});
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
