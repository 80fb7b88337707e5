#pragma once
// A wake-up for one waiting task that other threads may ring. One pending ring is kept, so a ring
// that falls between the waiter's last look at its state and its wait is not lost; the waiter
// must look at its state again after every wake-up, since several rings may come as one.
// Thread-safe: notify from any thread, also while the waiter's context shuts down and destroys
// the waiting task; wait from one task at a time. Must not outlive its executor's context.
//
// One timer and a mutex, not a channel: Asio 1.81's concurrent channel forgets a buffered ring
// after a cancelled receive (a timed-out wait lost the next ring) and, once its context's shutdown
// has abandoned a receive, dereferences the missing receiver on the next send.

#include <chrono>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrel_common {

class Wake {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Wake(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void notify() {
    std::lock_guard lock(mutex_);
    if (pending_) return;
    pending_ = true;
    if (waiting_) {
      waiting_ = false;
      // Every use of the timer is under the mutex, so cancelling it from this thread is safe; the
      // waiter resumes on its own executor.
      timer_.cancel();
    }
  }

  // Completes on a ring (at once when one is pending) or when `deadline` has come; without a
  // deadline only a ring ends the wait. Also ends when the waiting task is cancelled.
  boost::asio::awaitable<void> wait_until(std::optional<Clock::time_point> deadline) {
    {
      std::lock_guard lock(mutex_);
      if (pending_) {
        pending_ = false;
        co_return;
      }
    }
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, deadline](auto handler) {
          std::lock_guard lock(mutex_);
          // A ring since the look above ends the wait at once.
          timer_.expires_at(pending_ ? Clock::time_point{} : deadline.value_or(Clock::time_point::max()));
          waiting_ = !pending_;
          timer_.async_wait(std::move(handler));
        },
        token);
    std::lock_guard lock(mutex_);
    waiting_ = false;
    pending_ = false;
  }

 private:
  std::mutex mutex_;
  bool pending_ = false;  // rung since the last wait ended
  bool waiting_ = false;  // a wait is on the timer and no ring has cancelled it yet
  boost::asio::steady_timer timer_;
};

}  // namespace vostrel_common
