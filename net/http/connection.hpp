#pragma once
// Internal to the listener: the two protocol front ends over an accepted stream.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "common/error_chain.hpp"
#include "net/http/server.hpp"
#include "net/http/tls_stream.hpp"

namespace vostrel_net::http::detail {

using TlsStream = vostrel_net::http::TlsStream;
using PlainStream = boost::beast::tcp_stream;

// The deadline of whichever read or write of a connection is waiting. Moving it
// is an assignment: the watchdog's timer is touched only when the deadline comes sooner than the
// timer is set for. The watchdog wakes at most once per `period` to look again and closes the
// socket once the deadline has passed; the wait then fails and is taken for a timeout. A wake
// that finds no request answered since the one before calls `on_idle`.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline(boost::asio::any_io_executor executor, Clock::duration period) : timer_(std::move(executor)), period_(period) {}

  void after(Clock::duration wait) { at(Clock::now() + wait); }
  void at(Clock::time_point when) {
    at_ = when;
    if (at_ < armed_) timer_.cancel();
  }
  void clear() { at_ = Clock::time_point::max(); }
  // The error of a wait, with the watchdog's close said as a timeout.
  boost::system::error_code seen(boost::system::error_code ec) const {
    return ec && expired_ ? boost::system::error_code(boost::beast::error::timeout) : ec;
  }
  void finish() {
    done_ = true;
    timer_.cancel();
  }
  void answered() { answered_ = true; }

  template <class OnIdle = void (*)()>
  boost::asio::awaitable<void> watch(boost::asio::ip::tcp::socket& socket, OnIdle on_idle = nothing) {
    while (!done_) {
      auto now = Clock::now();
      if (now >= at_) {
        expired_ = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return;
      }
      armed_ = at_ - now > period_ ? now + period_ : at_;
      timer_.expires_at(armed_);
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (!answered_ && !done_) on_idle();
      answered_ = false;
    }
  }

 private:
  static void nothing() {}

  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point at_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::min();
  bool expired_ = false;
  bool done_ = false;
  bool answered_ = false;
};

// The time a request body may spend waiting for the client's bytes: `budget` at first and at
// most, each byte that comes giving back 1/kBodyMinRate of a second. A body that keeps arriving
// at that rate or faster is never cut however long it takes; one that stops, or trickles below
// it, runs out. Time the server spends with the bytes it has (passing them on to a slow upstream,
// spooling them) does not count: a client held back by its reader is not the one that is slow.
class BodyClock {
 public:
  using Clock = std::chrono::steady_clock;
  // Bytes a second: well below any real link, far above a trickle meant to hold a connection.
  static constexpr std::size_t kBodyMinRate = 4 * 1024;

  explicit BodyClock(Clock::duration budget) : budget_(budget), left_(budget) {}
  // What is left, from now on while waiting for bytes (none left: the wait fails at once).
  Clock::duration start() {
    started_ = Clock::now();
    return std::max(left_, Clock::duration::zero());
  }
  // The wait is over, `bytes` having come.
  void stop(std::size_t bytes) {
    left_ -= Clock::now() - started_;
    left_ = std::min(budget_, left_ + earned(bytes));
  }
  static Clock::duration earned(std::size_t bytes) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / kBodyMinRate));
  }

 private:
  Clock::duration budget_;
  Clock::duration left_;
  Clock::time_point started_{};
};

struct ConnectionContext {
  const Service& service;
  const ServerSettings& settings;
  std::string remote_addr;
};

// Serves HTTP/1.x requests until the peer closes, a timeout passes or a request asks to close.
// Fails with the I/O or protocol error that ended the connection; a close by the peer between
// requests or an idle timeout is no error. Instantiated for TlsStream and PlainStream.
template <class Stream>
boost::asio::awaitable<vostrel_common::Result<void>> serve_http1(Stream& stream,
                                                                 boost::beast::flat_buffer& buffer,
                                                                 const ConnectionContext& context);

// Serves one HTTP/2 connection; `buffer` holds bytes already read (the client preface may be
// among them). Returns once the session is over and every request task has finished, with the
// I/O or protocol error that ended it, if any.
boost::asio::awaitable<vostrel_common::Result<void>> serve_http2(TlsStream& stream,
                                                                 boost::beast::flat_buffer& buffer,
                                                                 const ConnectionContext& context);

// The accept loop's core: calls `accept_once` until it succeeds or fails for good. Errors of one
// connection are retried at once; running out of descriptors or socket memory pauses (10 ms,
// doubling up to 1 s, logged at most once a second) and retries while `still_open`.
boost::asio::awaitable<boost::system::error_code> accept_pausing(
    boost::asio::any_io_executor executor,
    std::function<boost::asio::awaitable<boost::system::error_code>()> accept_once,
    std::function<bool()> still_open);

// The TLS handshake, then HTTP/2 (ALPN "h2" or the client's preface) or HTTP/1.1, then the TLS
// shutdown. The error says whether the handshake or the serving failed.
boost::asio::awaitable<std::expected<void, TlsConnectionError>> serve_tls_stream(
    TlsStream& stream, const ConnectionContext& context);

}  // namespace vostrel_net::http::detail
