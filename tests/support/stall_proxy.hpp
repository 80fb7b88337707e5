#pragma once
// A TCP proxy for tests of a peer that stops answering: it forwards every connection to its
// target until stalled, then holds the bytes of both directions (new connections included)
// until released, as a frozen server would. Runs on a thread of its own.

#include <atomic>
#include <cstdint>
#include <memory>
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
  void stall(bool on) { stalled_->store(on); }

  // `url` with its host and port replaced by the proxy's.
  std::string route(const std::string& url) const;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<std::atomic<bool>> stalled_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vostrel_testing
