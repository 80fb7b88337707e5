#pragma once
// For tests of outbound HTTPS: a server on 127.0.0.1 that answers through a function and keeps
// every request it saw, and a client-side io_context that lives as long as the pooled
// connections made on it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/http/server.hpp"
#include "common/tests/runtime.hpp"
#include "net/http/tests/fixture.hpp"

namespace vostrel_net::testing {

class Upstream {
 public:
  using Handler = std::function<http::Response(const http::Request&)>;

  // Port 0 picks a free port; a given port lets a test bring a server back where one was.
  explicit Upstream(Handler handler, std::uint16_t port = 0, int threads = 2) {
    auto service = std::make_shared<Recorder>(std::move(handler));
    recorder_ = service;
    auto bound = http::HttpServer::bind(io_.get_executor(), "127.0.0.1:" + std::to_string(port),
                                        make_test_certificate(), service);
    if (!bound) throw std::runtime_error(bound.error().report());
    server_ = std::move(*bound);
    boost::asio::co_spawn(io_, server_->serve(), boost::asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Upstream() { stop(); }

  // Closes the listener and every connection; bounded wait for them to wind down.
  void stop() {
    if (threads_.empty()) return;
    server_->stop();
    for (int i = 0; i < 200 && !io_.stopped(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::uint16_t port() const { return server_->port(); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string url(std::string_view target) const { return "https://" + authority() + std::string(target); }
  std::vector<http::Request> requests() const {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->seen;
  }

 private:
  struct Recorder final : http::Service {
    explicit Recorder(Handler h) : handler(std::move(h)) {}
    boost::asio::awaitable<http::Response> handle(http::Request request) const override {
      http::Response res = handler(request);
      {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(request));
      }
      co_return res;
    }
    std::size_t body_limit(const http::Request&) const override { return 1 << 20; }
    Handler handler;
    mutable std::mutex mutex;
    mutable std::vector<http::Request> seen;
  };

  boost::asio::io_context io_;
  std::shared_ptr<Recorder> recorder_;
  std::unique_ptr<http::HttpServer> server_;
  std::vector<std::thread> threads_;
};

// Threads running one io_context; clients that pool connections made on it must be destroyed first.
using ClientLoop = vostrel_common::testing::Runtime;

}  // namespace vostrel_net::testing
