#pragma once
// A small REST service built on the HTTP platform for tests and benchmarks: a "widgets" operation
// group with body types of its own, the OpenAPI document and the docs page, served over TLS with
// a throw-away self-signed certificate.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http/server.hpp"

namespace vostrel_net::testing {

// A fresh ECDSA P-256 certificate for "localhost" and 127.0.0.1, valid for a day.
http::TlsPem make_test_certificate();

// The fixture's endpoint wrapped in the request layers, ready for the listener.
std::shared_ptr<const http::Service> make_fixture_service();

// The fixture's OpenAPI document text.
std::string fixture_document();

// Opens a TLS connection (offering `alpn` when set), sends `bytes` and reads until the server
// closes. Returns what was read, or nullopt when the server had not closed after `guard` (a
// guard against hanging, far above the timeouts under test).
std::optional<std::string> read_until_closed(std::uint16_t port, std::string_view alpn, const std::string& bytes,
                                             std::chrono::seconds guard = std::chrono::seconds(20));

// The fixture (or `service`) served on 127.0.0.1 with a random port by its own threads until
// destroyed.
class RunningFixture {
 public:
  explicit RunningFixture(http::ServerSettings settings = {}, int threads = 2,
                          std::shared_ptr<const http::Service> service = nullptr);
  ~RunningFixture();
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<http::HttpServer> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

}  // namespace vostrel_net::testing
