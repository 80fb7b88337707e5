#pragma once
// A wake-up that any number of tasks may wait on and any thread may ring. A waiter reads
// `epoch()` before it looks at the state it waits for and then waits past that epoch: a ring
// that falls between its look and its wait ends the wait at once, and every task waiting when a
// ring comes wakes. `close()` wakes every waiter, present and future, for good. A waiter looks at
// its state again after every wake-up: several rings may come as one.
// Thread-safe: ring and close from any thread, also while the waiters' context shuts down and
// destroys the waiting tasks. Must not outlive its executor's context.
//
// One timer and a mutex, not a channel: Asio 1.81's concurrent channel forgets a buffered ring
// after a cancelled receive and, once its context's shutdown has abandoned a receive, dereferences
// the missing receiver on the next send. The waiters share the timer, which never expires unless
// a deadline is given, so a wait costs one of Asio's recycled timer operations and nothing more.
// Asio's reactor takes its context's timers apart at shutdown without holding its lock, so a
// cancel from another thread would race that; rings leave the timer alone from the moment the
// context starts shutting down (its waits are abandoned then, not woken).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrel_common {

namespace detail {

// One per context, registered after the context's timer service and reactor, so shut down
// before them: the moment rings must stop cancelling timers.
class SignalShutdown : public boost::asio::execution_context::service {
 public:
  using key_type = SignalShutdown;
  static inline boost::asio::execution_context::id id;

  explicit SignalShutdown(boost::asio::execution_context& context) : service(context) {}

  template <class Cancel>
  void unless_shut_down(Cancel&& cancel) {
    std::shared_lock lock(mutex_);
    if (!shut_down_) cancel();
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);  // waits for the cancels in flight
    shut_down_ = true;
  }

  std::shared_mutex mutex_;
  bool shut_down_ = false;
};

}  // namespace detail

class Signal {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Signal(boost::asio::any_io_executor executor)
      : timer_(std::move(executor), Clock::time_point::max()),
        shutdown_(boost::asio::use_service<detail::SignalShutdown>(
            boost::asio::query(timer_.get_executor(), boost::asio::execution::context))) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // The rings so far; read it before looking at the state a wait is for.
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  // Rung since `seen`, or closed.
  bool passed(std::uint64_t seen) const { return epoch() != seen || closed_.load(std::memory_order_acquire); }

  void notify() {
    std::lock_guard lock(mutex_);
    epoch_.store(epoch_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    wake_all_locked();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_release);
    wake_all_locked();
  }

  // Completes once the signal has passed `seen` (at once when it has), or when `deadline` has
  // come, or when the waiting task is cancelled. A deadline only where one task waits at a
  // time: the waiters share the timer. Completes with void(error_code): success on a ring, on
  // closing or at the deadline; operation_aborted when cancelled.
  template <class Token>
  auto async_wait(std::uint64_t seen, std::optional<Clock::time_point> deadline, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, seen, deadline](auto handler) {
          std::lock_guard lock(mutex_);
          if (epoch_.load(std::memory_order_relaxed) != seen || closed_.load(std::memory_order_relaxed)) {
            // Rung since the caller's look: ends at once, without touching the other waiters' timer.
            boost::asio::post(boost::asio::append(std::move(handler), boost::system::error_code{}));
            return;
          }
          // Setting the expiry would end the others' waits, so only a changed one is set.
          const auto expiry = deadline.value_or(Clock::time_point::max());
          if (timer_.expiry() != expiry) timer_.expires_at(expiry);
          ++armed_;
          timer_.async_wait(std::move(handler));
        },
        token);
  }

  // The same as a coroutine, which skips the operation when the signal has passed `seen`.
  boost::asio::awaitable<void> wait(std::uint64_t seen, std::optional<Clock::time_point> deadline = std::nullopt) {
    if (!passed(seen)) co_await async_wait(seen, deadline, boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  void wake_all_locked() {
    if (armed_ == 0) return;
    armed_ = 0;
    // Every use of the timer is under the mutex, so cancelling it from this thread is safe; each
    // waiter resumes on its own executor.
    shutdown_.unless_shut_down([this] { timer_.cancel(); });
  }

  std::mutex mutex_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> closed_{false};
  std::size_t armed_ = 0;  // waits put on the timer since it was last cancelled
  boost::asio::steady_timer timer_;  // before `shutdown_`: its reactor must be registered first
  detail::SignalShutdown& shutdown_;
};

}  // namespace vostrel_common
