#pragma once
// A wake-up for one waiting task that other threads may ring. One pending ring is kept, so a ring
// that falls between the waiter's last look at its state and its wait is not lost; the waiter
// must look at its state again after every wake-up, since several rings may come as one.
// Thread-safe: notify from any thread, also while the waiter's context shuts down and destroys
// the waiting task; wait from one task at a time. Must not outlive its executor's context.
// A Signal with one waiter, which remembers what that waiter has seen.

#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/signal.hpp"

namespace vostrel_common {

class Wake {
 public:
  using Clock = Signal::Clock;

  explicit Wake(boost::asio::any_io_executor executor) : signal_(std::move(executor)) {}

  void notify() { signal_.notify(); }

  // Completes on a ring (at once when one is pending) or when `deadline` has come; without a
  // deadline only a ring ends the wait. Also ends when the waiting task is cancelled.
  boost::asio::awaitable<void> wait_until(std::optional<Clock::time_point> deadline) {
    if (!signal_.passed(seen_)) {
      co_await signal_.async_wait(seen_, deadline, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    seen_ = signal_.epoch();
  }

 private:
  Signal signal_;
  std::uint64_t seen_ = 0;  // the waiter's; rings past it are pending
};

}  // namespace vostrel_common
