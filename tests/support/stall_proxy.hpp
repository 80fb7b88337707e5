#pragma once
// A TCP proxy for tests of a peer that stops answering: it forwards every connection to its
// target until stalled, then holds the bytes of both directions (new connections included)
// until released, as a frozen server would. Runs on a thread of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vostrel_testing {

class StallProxy {
 public:
  // Forwards to the host and port of `url` (postgres://[user[:password]@]host:port/db).
  explicit StallProxy(const std::string& url);
  ~StallProxy();
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  // The loopback port it listens on.
  std::uint16_t port() const { return port_; }
  // Which way a chunk travels: sent by a client, or answered by the server.
  enum class Side { Client, Server };

  // Off also releases a stall after a marker and disarms a cut.
  void stall(bool on);
  // Lets bytes through until a chunk holding `marker` has passed on `side`, then holds what clients
  // send (answers still come back) until stall(false): a peer that froze right after it took,
  // say, a COMMIT (or answered it). With `after`, only a chunk of a connection whose client has
  // sent a chunk holding `after` since counts (a statement's parameter, say).
  void stall_after(std::string marker, Side side = Side::Client, std::string after = {});
  // The next chunk holding `marker` on `side` (`after` as above) is dropped and its connection
  // closed on both ends, as a session lost on the way would be; the other connections go on.
  void cut_at(std::string marker, Side side, std::string after = {});

  struct State;  // shared with the connections it serves

  // `url` with its host and port replaced by the proxy's.
  std::string route(const std::string& url) const;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vostrel_testing
