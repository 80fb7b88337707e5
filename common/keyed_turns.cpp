#include "common/keyed_turns.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "common/wake.hpp"

namespace vostrel_common {

namespace asio = boost::asio;

struct KeyedTurns::Waiter {
  explicit Waiter(asio::any_io_executor ex) : wake(std::move(ex)) {}
  Wake wake;
  bool handed = false;  // guarded by the owner's mutex; a handed waiter has left the queue
};

// A waiting task's place. Its task may be destroyed while it waits (its context shutting down):
// the place is then left, so that no one rings a waiter that is gone and no hand-off is lost.
struct KeyedTurns::Place {
  std::shared_ptr<KeyedTurns> owner;
  const std::string& key;
  std::shared_ptr<Waiter> waiter;  // none once left
  ~Place() {
    if (!waiter) return;
    std::lock_guard lock(owner->mutex_);
    owner->leave_locked(key, waiter);
  }
};

std::shared_ptr<KeyedTurns> KeyedTurns::create() { return std::shared_ptr<KeyedTurns>(new KeyedTurns()); }

KeyedTurns::Turn& KeyedTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    pass();
    owner_ = std::move(other.owner_);
    key_ = std::move(other.key_);
  }
  return *this;
}

KeyedTurns::Turn::~Turn() { pass(); }

void KeyedTurns::Turn::pass() {
  if (!owner_) return;
  auto owner = std::move(owner_);
  std::lock_guard lock(owner->mutex_);
  owner->pass_locked(key_);
}

void KeyedTurns::pass_locked(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  auto& waiting = it->second.waiting;
  if (waiting.empty()) {
    entries_.erase(it);
    return;
  }
  auto next = std::move(waiting.front());
  waiting.pop_front();
  --waiting_;
  next->handed = true;
  next->wake.notify();
}

void KeyedTurns::leave_locked(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
  if (waiter->handed) {
    // The turn came and will not be taken.
    pass_locked(key);
    return;
  }
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  auto& waiting = it->second.waiting;
  if (auto found = std::find(waiting.begin(), waiting.end(), waiter); found != waiting.end()) {
    waiting.erase(found);
    --waiting_;
  }
}

asio::awaitable<std::optional<KeyedTurns::Turn>> KeyedTurns::take(std::string key) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  std::unique_lock lock(mutex_);
  auto [it, first] = entries_.try_emplace(key);
  if (first) co_return Turn(std::move(self), std::move(key));
  auto waiter = std::make_shared<Waiter>(ex);
  it->second.waiting.push_back(waiter);
  ++waiting_;
  lock.unlock();

  Place place{self, key, waiter};
  for (;;) {
    co_await waiter->wake.wait_until(std::nullopt);
    const bool cancelled =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    lock.lock();
    if (waiter->handed && !cancelled) {
      place.waiter.reset();
      lock.unlock();
      co_return Turn(std::move(self), std::move(key));
    }
    if (cancelled) {
      place.waiter.reset();
      leave_locked(key, waiter);
      co_return std::nullopt;
    }
    // Woken without a hand-off: several rings may come as one, so look again.
    lock.unlock();
  }
}

std::size_t KeyedTurns::keys() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t KeyedTurns::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace vostrel_common
