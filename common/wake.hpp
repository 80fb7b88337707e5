#pragma once
// A wake-up for one waiting task that other threads may ring. One pending ring is kept, so a ring
// that falls between the waiter's last look at its state and its wait is not lost; the waiter
// must look at its state again after every wake-up, since several rings may come as one.
// Thread-safe: notify from any thread; wait from one task at a time.

#include <chrono>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrel_common {

class Wake {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Wake(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

  void notify() { channel_.try_send(boost::system::error_code{}); }

  // Completes on a ring (at once when one is pending) or when `deadline` has come; without a
  // deadline only a ring ends the wait. The waiting task must not run on several threads at
  // once (a strand or a one-thread context), as the race with the timer needs.
  boost::asio::awaitable<void> wait_until(std::optional<Clock::time_point> deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    // A pending ring ends the wait at once, without a timer and a race to set up and tear down.
    if (channel_.try_receive([](boost::system::error_code) {})) co_return;
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    if (!deadline) {
      co_await channel_.async_receive(token);
      co_return;
    }
    boost::asio::steady_timer timer(channel_.get_executor(), *deadline);
    co_await (channel_.async_receive(token) || timer.async_wait(token));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace vostrel_common
