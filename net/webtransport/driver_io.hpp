#pragma once
// The I/O side of a connection driver that serves a whole session on one task: it watches the
// session's end and reads one receive stream, handing each read to the driver and ringing the
// driver's Wake. The driver looks at `closed()` and `inbound()` in the order it chooses and
// waits on its Wake when nothing is ready, so no read is ever lost to a race between waits.
//
// Run `run()` beside the driver on the same strand, as `co_await (drive() || io.run())`: run()
// never ends by itself, so the driver's end ends it. The reader reads into `buffer` only while
// the driver is not looking at it: after a read it waits until the driver calls consume_inbound().

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/wake.hpp"
#include "net/webtransport/webtransport.hpp"

namespace vostrel_net::webtransport {

class DriverIo {
 public:
  DriverIo(boost::asio::any_io_executor executor, Session session, RecvStream recv, std::span<std::uint8_t> buffer,
           std::shared_ptr<vostrel_common::Wake> wake);
  // Datagram mode.
  DriverIo(boost::asio::any_io_executor executor, Session session, std::span<std::uint8_t> buffer,
           std::shared_ptr<vostrel_common::Wake> wake);

  // The watchers; ends only when cancelled.
  boost::asio::awaitable<void> run();

  // Why the session ended, once it has.
  const std::optional<Error>& closed() const { return closed_; }

  // One read, waiting for the driver: n > 0 bytes at the front of the buffer, 0 at the end of
  // the stream, or the read's error.
  const std::optional<Expected<std::size_t>>& inbound() const { return inbound_; }
  // The driver is done with the read; the reader goes on (after data only).
  void consume_inbound();
  // In datagram mode: the driver is done with the read and takes the next datagram at once when
  // one is already waiting (true: `inbound()` holds it); otherwise the reader goes on (false).
  bool consume_and_take_ready();

 private:
  boost::asio::awaitable<void> watch_closed();
  boost::asio::awaitable<void> read_loop();

  Session session_;
  std::optional<RecvStream> recv_;
  std::span<std::uint8_t> buffer_;
  std::shared_ptr<vostrel_common::Wake> wake_;
  vostrel_common::Wake consumed_;
  std::optional<Error> closed_;
  std::optional<Expected<std::size_t>> inbound_;
};

}  // namespace vostrel_net::webtransport
