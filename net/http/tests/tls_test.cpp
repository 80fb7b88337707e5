// The listener's TLS set-up and the order of the start-up steps of `run`.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "net/http/server.hpp"
#include "net/http/tests/fixture.hpp"
#include "common/tests/runtime.hpp"

namespace {

using namespace vostrel_net;
namespace fs = std::filesystem;

// Answers every request with 204; these tests look at set-up only.
class NoContent final : public http::Service {
 public:
  boost::asio::awaitable<http::Response> handle(http::Request) const override {
    co_return http::Response{204, {}, {}};
  }
  std::size_t body_limit(const http::Request&) const override { return 0; }
};

std::shared_ptr<const http::Service> no_content() { return std::make_shared<NoContent>(); }

// Makes a directory under the system's temp path and removes it with its contents on destruction.
// The process id in the name keeps concurrent runs apart; two live at once in one process would
// share the directory, and the first destroyed would empty it for both.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("vostrel-tls-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    auto file = path_ / name;
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // caller gets the path.
    std::ofstream(file) << text;
    return file.string();
  }
  std::string missing() const { return (path_ / "missing.pem").string(); }

 private:
  fs::path path_;
};

TEST(Tls, KeyTextsAndCertificates) {
  auto pem = vostrel_net::testing::make_test_certificate();
  auto other = vostrel_net::testing::make_test_certificate();
  struct Case {
    const char* what;
    http::TlsPem pem;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"matching pair", pem, true},
      {"other blocks before the key are skipped", {pem.cert_pem, pem.cert_pem + pem.key_pem}, true},
      {"no private key", {pem.cert_pem, pem.cert_pem}, false},
      {"certificate that does not parse",
       {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", pem.key_pem},
       false},
      {"key of another certificate", {pem.cert_pem, other.key_pem}, false},
  };
  // Never run: whether a pair is accepted shows in what `bind` returns. Port 0 lets the system
  // pick a free port for each case.
  boost::asio::io_context io;
  for (const auto& c : cases) {
    auto server = http::HttpServer::bind(io.get_executor(), "127.0.0.1:0", c.pem, no_content());
    EXPECT_EQ(server.has_value(), c.ok) << c.what;
  }
}

// Each case spoils one input. The outermost message names the step that failed, and whether
// `build` ran places that step before or after the service is made: a missing file stops `run`
// with `built` still false, while a bad address or key pair fails with it true.
TEST(Tls, RunFailsInStepOrder) {
  TempDir dir;
  auto pem = vostrel_net::testing::make_test_certificate();
  std::string cert = dir.write("cert.pem", pem.cert_pem);
  std::string key = dir.write("key.pem", pem.key_pem);
  // A readable file with a certificate where the key belongs, so reading it succeeds and the
  // failure comes later, under "HTTP server".
  std::string bad_key = dir.write("bad.pem", pem.cert_pem);

  // Keep a port busy for the bind failure.
  boost::asio::io_context io;
  // Has to outlive the loop below, since its listener is what keeps the port taken.
  auto busy = http::HttpServer::bind(io.get_executor(), "127.0.0.1:0", pem, no_content());
  ASSERT_TRUE(busy);
  std::string busy_address = "127.0.0.1:" + std::to_string((*busy)->port());

  struct Case {
    std::string bind;
    std::string cert;
    std::string key;
    std::string outer;  // the outermost message of the failure
    bool builds_service;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", cert, dir.missing(), "read TLS private key", false},
      {"127.0.0.1:0", dir.missing(), key, "read TLS certificate", false},
      {busy_address, cert, key, "HTTP server", true},
      {"127.0.0.1:0", cert, bad_key, "HTTP server", true},
      {"not-an-address", cert, key, "HTTP server", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outer + " " + c.bind);
    // Fresh for each case, so a service built in one is not counted in the next.
    bool built = false;
    auto build =
        [&built]() -> boost::asio::awaitable<vostrel_common::Result<std::shared_ptr<const http::Service>>> {
      built = true;
      co_return no_content();
    };
    auto result = vostrel_common::testing::run_task(http::run(c.bind, c.cert, c.key, build));
    // Stops the test on an unexpected success, as there would be no error to read below.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.outer);
    EXPECT_EQ(built, c.builds_service);
  }
}

}  // namespace
