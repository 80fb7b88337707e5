#pragma once
// A mutex for coroutines: waiting for it suspends the coroutine, never a thread. Built on a
// channel of capacity one, whose single slot is the lock: locking sends into it (waiting while
// it is full), unlocking takes the value back out, which admits the next waiting sender.
// Safe to use from any thread. Not recursive. A waiter that is cancelled does not take the lock.

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrel_server {

class AsyncMutex {
 public:
  // Holds the lock until destroyed (or moved from).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  explicit AsyncMutex(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is free and takes it. Throws only when the waiting coroutine is
  // cancelled, as every awaited operation does.
  boost::asio::awaitable<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }

  // Takes the lock when it is free at once.
  std::optional<Guard> try_lock() {
    if (!slot_.try_send(boost::system::error_code{})) return std::nullopt;
    return Guard(this);
  }

 private:
  void release() { slot_.try_receive([](boost::system::error_code) {}); }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace vostrel_server
