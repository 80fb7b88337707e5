/*
 * Runs two watcher coroutines that pass a session's end and its incoming data to a driver through
 * plain members, with no lock because they share its strand. The reader fills the single
 * `inbound_` slot, rings `wake_` and parks on `consumed_`; the driver empties the slot to let the
 * next read start. With a `recv_` the reads come from that stream, otherwise from the session's
 * datagrams.
 */
#include "net/webtransport/driver_io.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrel_net::webtransport {

namespace asio = boost::asio;

DriverIo::DriverIo(asio::any_io_executor executor, Session session, RecvStream recv, std::span<std::uint8_t> buffer,
                   std::shared_ptr<vostrel_common::Wake> wake)
    : session_(std::move(session)),
      recv_(std::move(recv)),
      buffer_(buffer),
      wake_(std::move(wake)),
      consumed_(std::move(executor)) {}

DriverIo::DriverIo(asio::any_io_executor executor, Session session, std::span<std::uint8_t> buffer,
                   std::shared_ptr<vostrel_common::Wake> wake)
    : session_(std::move(session)), buffer_(buffer), wake_(std::move(wake)), consumed_(std::move(executor)) {}

asio::awaitable<void> DriverIo::watch_closed() {
  closed_ = co_await session_.closed();
  wake_->notify();
}

asio::awaitable<void> DriverIo::read_loop() {
  for (;;) {
    // Two plain statements: GCC 12 mishandles a co_await in each arm of a conditional.
    if (recv_) {
      inbound_ = co_await recv_->read(buffer_);
    } else {
      inbound_ = co_await session_.receive_datagram(buffer_);
    }
    // A count of 0 ends a stream, but in datagram mode it is an empty datagram and reading goes
    // on.
    const bool last = !*inbound_ || (recv_ && **inbound_ == 0);
    wake_->notify();
    if (last) co_return;
    while (inbound_) co_await consumed_.wait_until(std::nullopt);
  }
}

void DriverIo::consume_inbound() {
  // A final result stays in the slot, so the driver can still see it on later looks.
  if (!inbound_ || !*inbound_ || (recv_ && **inbound_ == 0)) return;
  inbound_.reset();
  consumed_.notify();
}

bool DriverIo::consume_and_take_ready() {
  if (recv_ || !inbound_ || !*inbound_) {
    consume_inbound();
    return false;
  }
  // The reader stays parked while `inbound_` is set, so the buffer is ours.
  auto next = session_.try_receive_datagram(buffer_);
  if (!next) {
    consume_inbound();
    return false;
  }
  // The slot goes straight from one datagram to the next, and `wake_` is not rung: the caller must
  // look at `inbound()` again itself.
  inbound_ = std::move(*next);
  return true;
}

asio::awaitable<void> DriverIo::run() {
  using namespace asio::experimental::awaitable_operators;
  co_await (watch_closed() && read_loop());
  // Both watchers are done; stay until the driver ends and cancels this.
  asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vostrel_net::webtransport
