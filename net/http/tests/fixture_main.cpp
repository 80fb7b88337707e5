// Serves the test fixture until standard input closes. Prints "port <n>" once it listens.
//   net_http_fixture [port]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/log.hpp"
#include "net/http/tests/fixture.hpp"

int main(int argc, char** argv) {
  std::string port = argc > 1 ? argv[1] : "0";
  // Standard output carries only the port line; the log goes to standard error, quiet by default.
  vostrel_common::log::use_standard_error();
  spdlog::set_level(argc > 2 && std::string(argv[2]) == "-v" ? spdlog::level::info : spdlog::level::warn);
  boost::asio::io_context io;
  auto server = vostrel_net::http::HttpServer::bind(io.get_executor(), "127.0.0.1:" + port,
                                                    vostrel_net::testing::make_test_certificate(),
                                                    vostrel_net::testing::make_fixture_service());
  if (!server) {
    std::cerr << server.error().report() << "\n";
    return 1;
  }
  boost::asio::co_spawn(io, (*server)->serve(), boost::asio::detached);
  std::printf("port %u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  std::vector<std::thread> threads;
  unsigned count = std::max(1u, std::thread::hardware_concurrency() / 2);
  for (unsigned i = 0; i < count; ++i) threads.emplace_back([&io] { io.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->stop();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
