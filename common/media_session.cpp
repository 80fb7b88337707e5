/*
 * Meters media senders with a token bucket and tracks which connections belong to each session. A
 * take first credits the time elapsed since the last refill, then subtracts its tokens; both steps
 * are compare-exchange loops on two atomics. Joins and leaves go through the registry's sharded
 * map and, inside it, the session's own mutex, then publish a fresh copy of the member list.
 * Readers load that list by pointer and keep a consistent view while later changes build another.
 */
#include "common/media_session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"

namespace vostrel_common {

namespace {
std::int64_t ns(ByteBudget::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

ByteBudget::ByteBudget(std::uint64_t capacity, std::uint64_t rate_per_second, Clock::time_point now)
    : capacity_(capacity), rate_(rate_per_second), tokens_(capacity), last_refill_ns_(ns(now)) {}

// Credits the tokens earned since the last refill, moving the time first so that one caller alone
// gets to add a given interval. At 10,485,760 tokens a second, 1,000,000 ns earn 10,485.76: 10,485
// are added and the time moves 999,927 ns, leaving 73 ns for the next call.
void ByteBudget::refill(Clock::time_point at) {
  const std::int64_t now = ns(at);
  std::int64_t last = last_refill_ns_.load(std::memory_order_relaxed);
  std::uint64_t add = 0;
  for (;;) {
    const std::int64_t elapsed = now - last;
    // Another thread may have moved the time past this caller's `at`; it must not go back, or the
    // same interval would be credited twice.
    if (elapsed <= 0) return;
    add = static_cast<std::uint64_t>(static_cast<long double>(elapsed) * rate_ / 1e9L);
    // The time stays put here, so calls closer together than one token add up instead of losing
    // their share. A zero rate also ends here, before the division by it.
    if (add == 0) return;
    // Whole tokens only: the rest of the interval counts towards the next refill, unless the
    // bucket filled up anyway.
    const std::int64_t next =
        add >= capacity_ ? now
                         : last + std::max<std::int64_t>(
                                      1, static_cast<std::int64_t>(static_cast<long double>(add) * 1e9L / rate_));
    // A failed exchange reloads `last`, and the tokens are worked out again from what the other
    // thread left.
    if (last_refill_ns_.compare_exchange_weak(last, next, std::memory_order_relaxed)) break;
  }
  std::uint64_t tokens = tokens_.load(std::memory_order_relaxed);
  // `add` is capped before the sum, so a long idle time cannot wrap it; the outer min keeps the
  // bucket at its capacity.
  while (!tokens_.compare_exchange_weak(tokens, std::min(capacity_, tokens + std::min(add, capacity_)),
                                        std::memory_order_relaxed)) {
  }
}

bool ByteBudget::try_take(std::uint64_t n, Clock::time_point now) {
  if (n == 0) return true;
  if (n > capacity_) return false;
  refill(now);
  std::uint64_t tokens = tokens_.load(std::memory_order_relaxed);
  while (tokens >= n) {
    // On failure `tokens` holds the current count and the loop tests it again, so the subtraction
    // cannot go below zero.
    if (tokens_.compare_exchange_weak(tokens, tokens - n, std::memory_order_relaxed)) return true;
  }
  return false;
}

std::uint64_t ByteBudget::available(Clock::time_point now) {
  refill(now);
  return tokens_.load(std::memory_order_relaxed);
}

std::vector<std::string> MemberSet::ids() const {
  const auto members = snapshot();
  std::vector<std::string> ids;
  ids.reserve(members->size());
  for (const auto& m : *members) ids.push_back(m.connection_id);
  return ids;
}

void MemberSet::add(MediaMember member) {
  auto next = std::make_shared<MediaMembers>(*snapshot());
  auto it = std::find_if(next->begin(), next->end(),
                         [&](const MediaMember& m) { return m.connection_id == member.connection_id; });
  // A known id is replaced only by a member with an outbound queue: a repeated join that brings
  // just the id leaves the reachable entry as it is.
  if (it == next->end()) {
    next->push_back(std::move(member));
  } else if (member.outbound) {
    *it = std::move(member);
  }
  members_.store(std::move(next), std::memory_order_release);
}

void MemberSet::remove(const std::string& connection_id) {
  auto current = snapshot();
  auto next = std::make_shared<MediaMembers>();
  next->reserve(current->size());
  for (const auto& m : *current) {
    if (m.connection_id != connection_id) next->push_back(m);
  }
  // Nothing is published when the id was not there. Snapshots already taken still list the removed
  // member.
  if (next->size() != current->size()) members_.store(std::move(next), std::memory_order_release);
}

std::shared_ptr<MediaSession> MediaSessionRegistry::join_or_get_session(const std::string& session_id,
                                                                        const std::string& connection_id,
                                                                        MediaMember member) {
  std::size_t count = 0;
  // The member joins under the registry shard's lock, so a leave that empties the session either
  // runs before (and a new entry is made here) or sees this member.
  auto session = sessions_.update(session_id, [&](auto& map) {
    auto& entry = map[session_id];
    if (!entry) entry = std::make_shared<MediaSession>(session_id);
    std::lock_guard lock(entry->mutex_);
    // Set here so that the entry carries the id `leave` will look for, even with a defaulted
    // `member`.
    member.connection_id = connection_id;
    entry->members_.add(std::move(member));
    count = entry->members_.size();
    return entry;
  });
  log::info(log_target_, fmt::format("joined {} session, member count: {}", kind_, count),
            {{"session_id", session_id}, {"connection_id", connection_id}});
  return session;
}

bool MediaSessionRegistry::leave(const std::string& session_id, const std::string& connection_id) {
  return sessions_.update(session_id, [&](auto& map) {
    auto it = map.find(session_id);
    if (it == map.end()) return false;
    {
      std::lock_guard lock(it->second->mutex_);
      it->second->members_.remove(connection_id);
      if (it->second->members_.size() != 0) return false;
    }
    log::info(log_target_, "no active connections in session, closing", {{"session_id", session_id}});
    // The session's lock is released by now: erasing may drop the last reference and destroy the
    // mutex with it.
    map.erase(it);
    return true;
  });
}

std::shared_ptr<MediaSession> MediaSessionRegistry::find(const std::string& session_id) const {
  return sessions_.get(session_id).value_or(nullptr);
}

}  // namespace vostrel_common
