#pragma once
// A loopback TCP proxy in front of the broker that a test can cut (every connection dropped,
// new ones refused) and resume on the same port: a lost network without touching the broker.

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include <list>
#include <memory>
#include <thread>

namespace vostrel_events::testing {

class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t target_port) : target_port_(target_port) {
    open(0);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpProxy() {
    cut();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  void cut() {
    boost::asio::post(io_, boost::asio::use_future([this] {
                        boost::system::error_code ec;
                        if (acceptor_) acceptor_->close(ec);
                        acceptor_.reset();
                        for (auto& s : sockets_) s->close(ec);
                        sockets_.clear();
                      }))
        .get();
  }
  void resume() {
    boost::asio::post(io_, boost::asio::use_future([this] { open(port_); })).get();
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void open(std::uint16_t port) {
    acceptor_ = std::make_shared<tcp::acceptor>(io_);
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor_->open(ep.protocol());
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(ep);
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(this, acceptor_), boost::asio::detached);
  }

  static boost::asio::awaitable<void> accept_loop(TcpProxy* self, std::shared_ptr<tcp::acceptor> acceptor) {
    while (true) {
      boost::system::error_code ec;
      auto client = std::make_shared<tcp::socket>(
          co_await acceptor->async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
      if (ec) co_return;
      auto upstream = std::make_shared<tcp::socket>(self->io_);
      co_await upstream->async_connect(
          tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), self->target_port_),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) continue;
      self->sockets_.push_back(client);
      self->sockets_.push_back(upstream);
      boost::asio::co_spawn(self->io_, pump(client, upstream), boost::asio::detached);
      boost::asio::co_spawn(self->io_, pump(upstream, client), boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                           std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    while (true) {
      boost::system::error_code ec;
      std::size_t n = co_await from->async_read_some(
          boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      co_await boost::asio::async_write(*to, boost::asio::buffer(buf.data(), n),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::list<std::shared_ptr<tcp::socket>> sockets_;
  std::thread thread_;
};

}  // namespace vostrel_events::testing
