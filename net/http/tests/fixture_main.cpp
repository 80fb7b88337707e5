// Serves the test fixture until standard input closes. Prints "port <n>" once it listens.
//   net_http_fixture [port]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include <spdlog/spdlog.h>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "net/http/tests/fixture.hpp"

int main(int argc, char** argv) {
  std::string port = argc > 1 ? argv[1] : "0";
  // Standard output carries only the port line; the log goes to standard error, quiet by default.
  vostrel_common::log::use_standard_error();
  spdlog::set_level(argc > 2 && std::string(argv[2]) == "-v" ? spdlog::level::info : spdlog::level::warn);
  // As the server runs: one worker per CPU this process may use, each with its own listening socket.
  vostrel_common::runtime::Workers workers(vostrel_common::runtime::available_cpus());
  vostrel_common::runtime::install(&workers);
  auto server = vostrel_net::http::HttpServer::bind(workers.executor(0), "127.0.0.1:" + port,
                                                    vostrel_net::testing::make_test_certificate(),
                                                    vostrel_net::testing::make_fixture_service());
  if (!server) {
    std::cerr << server.error().report() << "\n";
    return 1;
  }
  boost::asio::co_spawn(workers.executor(0), (*server)->serve(), boost::asio::detached);
  std::printf("port %u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->stop();
  vostrel_common::runtime::install(nullptr);
  workers.stop();
  return 0;
}
