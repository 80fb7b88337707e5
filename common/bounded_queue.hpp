#pragma once
// A bounded first-in first-out queue between many producers that never wait and one consumer
// task: the outbound queue of a real-time connection. Producers offer an item with try_send,
// which refuses it when the queue is full or its receiver is gone; the receiver takes items
// without waiting and is rung through its Wake whenever an item arrives or the last sender goes.
//
// Senders are copyable handles; the queue counts as closed for the receiver once every sender is
// gone and the items are taken. Thread-safe: every handle may be used from any thread.
//
// A sender may also offer items for a direct path (try_send_all): while nothing waits and the
// receiver holds back no item it took (try_receive_and_hold), the caller's `direct` takes what it
// can straight to where the receiver would have sent it, without ringing the receiver; order is kept.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "common/wake.hpp"

namespace vostrel_common {

enum class TrySendError {
  full,    // `capacity` items are waiting
  closed,  // the receiver is gone
};

namespace detail {
template <class T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool held = false;  // the receiver keeps an item it took: nothing may overtake it
  std::shared_ptr<Wake> wake;
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Never waits. The item is dropped when refused.
  std::expected<void, TrySendError> try_send(T item) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(TrySendError::closed);
      if (state_->items.size() >= state_->capacity) return std::unexpected(TrySendError::full);
      state_->items.push_back(std::move(item));
    }
    state_->wake->notify();
    return {};
  }

  // As try_send, but leaves the ring to the caller: the receiver's Wake when the queue was empty
  // before this item (a receiver that drains its queue before it waits needs no other ring), else
  // null. A producer handing many items to many queues rings each receiver once, at the end.
  std::expected<std::shared_ptr<Wake>, TrySendError> try_send_unrung(T item) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return std::unexpected(TrySendError::closed);
    if (state_->items.size() >= state_->capacity) return std::unexpected(TrySendError::full);
    state_->items.push_back(std::move(item));
    if (state_->items.size() == 1) return state_->wake;
    return nullptr;
  }

  // Offers `items` in order. While nothing waits and the receiver holds nothing back,
  // `direct(items)` (called under the queue's lock) takes a prefix of them and returns how many;
  // the rest are queued, and those refused for a full queue are dropped. Returns how many were
  // dropped.
  template <class Direct>
  std::expected<std::size_t, TrySendError> try_send_all(std::span<const T> items, Direct&& direct) const {
    std::size_t dropped = 0;
    bool queued = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(TrySendError::closed);
      std::size_t taken = 0;
      if (!state_->held && state_->items.empty()) taken = direct(items);
      for (std::size_t i = taken; i < items.size(); ++i) {
        if (state_->items.size() >= state_->capacity) {
          ++dropped;
          continue;
        }
        state_->items.push_back(items[i]);
        queued = true;
      }
    }
    if (queued) state_->wake->notify();
    return dropped;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->wake->notify();
    state_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() { close(); }

  struct Polled {
    std::optional<T> item;
    bool closed = false;  // no item and no sender left: nothing will ever come
  };
  // The oldest item, without waiting.
  Polled try_receive() {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      Polled out{std::move(state_->items.front()), false};
      state_->items.pop_front();
      return out;
    }
    return Polled{std::nullopt, state_->senders == 0};
  }
  // try_receive for a receiver that may keep the item before it is done with it: until its next
  // call, items offered to the direct path queue behind it.
  Polled try_receive_and_hold() {
    std::lock_guard lock(state_->mutex);
    state_->held = !state_->items.empty();
    if (!state_->held) return Polled{std::nullopt, state_->senders == 0};
    Polled out{std::move(state_->items.front()), false};
    state_->items.pop_front();
    return out;
  }
  // Refuses every later item and drops the waiting ones.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue of `capacity` items whose receiver is rung through `wake`.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity, std::shared_ptr<Wake> wake) {
  auto state = std::make_shared<detail::QueueState<T>>();
  state->capacity = capacity;
  state->wake = std::move(wake);
  QueueSender<T> sender(state);
  return {std::move(sender), QueueReceiver<T>(std::move(state))};
}

}  // namespace vostrel_common
