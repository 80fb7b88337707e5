// The `router` mode as a process: the edge in front of a running API service and a WebTransport
// backend, and its end when nothing is left serving.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include "common/base64.hpp"
#include "common/tests/runtime.hpp"
#include "net/webtransport/tests/test_cert.hpp"
#include "net/webtransport/webtransport.hpp"
#include "tests/support/api_harness.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace wt = vostrel_net::webtransport;
using vostrel_e2e::free_port;
using vostrel_e2e::TempDir;

void write_config(const fs::path& dir) { fs::copy_file(VOSTREL_ROUTER_CONFIG, dir / "vostrel.toml"); }

// A WebTransport backend on a UDP port of its own: accepts every session, remembers its path,
// echoes bidirectional streams and datagrams.
class EchoBackend {
 public:
  EchoBackend() {
    auto cert = wt::testing::make_test_certificate();
    wt::ServerConfig config;
    config.bind_address = "127.0.0.1";
    config.identity = wt::TlsIdentity{cert.certificate_pem, cert.private_key_pem};
    auto endpoint = wt::ServerEndpoint::create(io_.get_executor(), config);
    EXPECT_TRUE(endpoint.has_value());
    endpoint_.emplace(std::move(*endpoint));
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoBackend() {
    asio::post(io_, [this] { endpoint_->close(); });
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return endpoint_->port(); }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto incoming = co_await endpoint_->accept();
      if (!incoming) co_return;
      asio::co_spawn(io_, serve(std::move(*incoming)), asio::detached);
    }
  }
  asio::awaitable<void> serve(wt::IncomingSession incoming) {
    auto request = co_await incoming.request();
    if (!request) co_return;
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(request->path());
    }
    auto session = co_await request->accept();
    if (!session) co_return;
    asio::co_spawn(io_, echo_datagrams(*session), asio::detached);
    for (;;) {
      auto bi = co_await session->accept_bi();
      if (!bi) co_return;
      auto all = co_await bi->recv.read_all(1 << 20);
      if (!all) continue;
      (void)co_await bi->send.write(*all);
      (void)bi->send.finish();
    }
  }
  static asio::awaitable<void> echo_datagrams(wt::Session session) {
    for (;;) {
      auto d = co_await session.receive_datagram();
      if (!d) co_return;
      (void)session.send_datagram(*d);
    }
  }

  asio::io_context io_;
  std::optional<wt::ServerEndpoint> endpoint_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

vostrel_e2e::HttpResponse get(const std::string& url, const std::vector<std::string>& headers = {}) {
  return vostrel_e2e::request("GET", url, headers);
}

// Through the edge's WebTransport endpoint, pinned to the digest of the client configuration
// document: a bidirectional stream and a datagram come back from the backend.
asio::awaitable<std::string> relay_round_trip(std::string url, wt::Digest pin) {
  auto executor = co_await asio::this_coro::executor;
  wt::ClientConfig config;
  config.bind_address = "127.0.0.1";
  config.verification = wt::CertificateVerification::sha256_pins({pin});
  auto client = wt::ClientEndpoint::create(executor, config);
  if (!client) co_return "client: " + client.error().message();
  auto session = co_await client->connect(url);
  if (!session) co_return "connect: " + session.error().message();
  auto bi = co_await session->open_bi();
  if (!bi) co_return "open_bi: " + bi.error().message();
  (void)co_await bi->send.write(std::string_view("through the edge"));
  (void)bi->send.finish();
  auto echoed = co_await bi->recv.read_all(1 << 16);
  if (!echoed) co_return "read: " + echoed.error().message();
  std::string datagram;
  const std::string_view payload = "datagram";
  for (int i = 0; i < 50 && datagram.empty(); ++i) {
    (void)session->send_datagram(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    asio::steady_timer timer(executor, std::chrono::milliseconds(100));
    using namespace asio::experimental::awaitable_operators;
    auto got = co_await (session->receive_datagram() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 0 && std::get<0>(got)) datagram.assign(std::get<0>(got)->begin(), std::get<0>(got)->end());
  }
  session->close(0, "done");
  client->close();
  co_return *echoed + "|" + datagram;
}

std::string relay(const std::string& url, const wt::Digest& pin) {
  return vostrel_common::testing::run_task(relay_round_trip(url, pin));
}

TEST(Router, ServesTheEdgeInFrontOfTheServices) {
  auto& api = vostrel_e2e::shared_api();
  EchoBackend backend;
  TempDir dir;
  write_config(dir.path);
  fs::create_directories(dir.path / "webui");
  std::ofstream(dir.path / "webui/index.html") << "<!doctype html><title>vostrel</title>";
  const auto http_port = free_port(), https_port = free_port();
  const std::string backend_authority = "127.0.0.1:" + std::to_string(backend.port());
  vostrel_e2e::ServerProcess router(
      dir.path, {"router", "--api-host", api.authority(), "--subscribe-host", backend_authority, "--voice-host",
                 backend_authority, "--video-host", backend_authority, "--http-bind",
                 "127.0.0.1:" + std::to_string(http_port), "--https-bind", "127.0.0.1:" + std::to_string(https_port)});
  ASSERT_TRUE(router.wait_for("WebTransport listener started")) << router.log();
  ASSERT_TRUE(router.wait_for("HTTPS proxy listener started")) << router.log();
  ASSERT_TRUE(router.wait_for("HTTP redirect listener started")) << router.log();
  const std::string edge = "https://127.0.0.1:" + std::to_string(https_port);

  // The API answers through the edge exactly as it answers directly, and learns the address the
  // client used from the edge.
  const std::string bearer = "Authorization: Bearer " + api.bearer_token("admin");
  vostrel_e2e::HttpResponse direct = get(api.url("/api/v1/server/info"), {bearer});
  vostrel_e2e::HttpResponse forwarded = get(edge + "/api/v1/server/info", {bearer});
  EXPECT_EQ(forwarded.status, 200) << forwarded.body;
  EXPECT_EQ(forwarded.body, direct.body);
  EXPECT_TRUE(router.wait_for("api upstream (TCP/TLS) method=GET path=/api/v1/server/info status=200")) << router.log();
  vostrel_e2e::HttpResponse discovery = get(edge + "/.well-known/openid-configuration");
  ASSERT_EQ(discovery.status, 200) << discovery.body;
  EXPECT_EQ(boost::json::parse(discovery.body).at("issuer").as_string(), edge);
  EXPECT_EQ(get(edge + "/api/v1/server/info").status, 401);
  // Bodies pass on as they arrive, and one the API would refuse on its head the edge refuses so,
  // with the API's own answer.
  struct Body {
    const char* path;
    const char* type;
    std::string bytes;
  };
  const Body bodies[] = {
      {"/auth/login", "Content-Type: application/json", std::string(R"({"username":"admin","password":")") +
                                                            std::string(300'000, 'p') + R"("})"},
      {"/auth/login", "Content-Type: multipart/form-data; boundary=x", "--x--\r\n"},
      {"/auth/login", "Content-Type: application/json", std::string(3'000'000, ' ')},
  };
  for (const auto& b : bodies) {
    auto direct_answer = vostrel_e2e::request("POST", api.url(b.path), {b.type}, b.bytes);
    auto edge_answer = vostrel_e2e::request("POST", edge + b.path, {b.type}, b.bytes);
    EXPECT_EQ(edge_answer.status, direct_answer.status) << b.type << " " << b.bytes.size();
    EXPECT_EQ(edge_answer.body, direct_answer.body) << b.type << " " << b.bytes.size();
  }
  // The web UI, with its single-page fallback; cleartext HTTP is sent to the HTTPS port.
  EXPECT_EQ(get(edge + "/settings/profile").body, "<!doctype html><title>vostrel</title>");
  // A browser on the standard port sends no port in Host: it is sent on to the HTTPS port.
  vostrel_e2e::HttpResponse redirect = get("http://127.0.0.1:" + std::to_string(http_port) + "/a/b?x=1", {"Host: 127.0.0.1"});
  EXPECT_EQ(redirect.status, 308);
  EXPECT_EQ(redirect.location, edge + "/a/b?x=1");

  // The client configuration pins the certificate the edge serves over QUIC.
  vostrel_e2e::HttpResponse document = get(edge + "/client-config.json");
  ASSERT_EQ(document.status, 200);
  auto value = boost::json::parse(document.body);
  auto hash = value.at("webTransport").at("serverCertificateHashes").at(0);
  EXPECT_EQ(hash.at("algorithm").as_string(), "sha-256");
  auto bytes = vostrel_common::base64::decode(std::string(hash.at("value").as_string()));
  ASSERT_TRUE(bytes && bytes->size() == 32);
  wt::Digest pin;
  std::copy(bytes->begin(), bytes->end(), pin.begin());

  EXPECT_EQ(relay(edge + "/streaming/v1/voice/communities/a/channels/b", pin), "through the edge|datagram");
  EXPECT_EQ(relay(edge + "/streaming/v1/screenshare/communities/a/channels/b", pin), "through the edge|datagram");
  EXPECT_EQ(backend.paths(), (std::vector<std::string>{"/streaming/v1/voice/communities/a/channels/b",
                                                       "/streaming/v1/screenshare/communities/a/channels/b"}));
  EXPECT_TRUE(router.wait_for("backend=Video")) << router.log();
}

// Sends a request's head and the first bytes of its body over TLS to `authority`, then reads the
// answer without sending more. Status 0 when no answer came within 20 s.
asio::awaitable<vostrel_e2e::HttpResponse> answer_before_body(std::string authority, std::string head,
                                                              std::string first) {
  namespace bhttp = boost::beast::http;
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(executor, tls);
  vostrel_e2e::HttpResponse out;
  auto exchange = [&]() -> asio::awaitable<void> {
    auto colon = authority.rfind(':');
    asio::ip::tcp::endpoint at(asio::ip::make_address(authority.substr(0, colon)),
                               static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
    co_await stream.next_layer().async_connect(at, asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await asio::async_write(stream, asio::buffer(head + first), asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> answer;
    co_await bhttp::async_read(stream, buffer, answer, asio::use_awaitable);
    out.status = answer.result_int();
    out.body = answer.body();
  };
  asio::steady_timer guard(executor, std::chrono::seconds(20));
  try {
    co_await (exchange() || guard.async_wait(asio::use_awaitable));
  } catch (const std::exception& e) {
    out.body = e.what();
  }
  co_return out;
}

// An upload that its head shows unauthenticated is answered before its body is read, by the API
// and through the edge alike, with the answer the API gives the same request whole: a 25 MB body
// is neither read nor waited for, and many at once all get their answer.
TEST(Router, AnUnauthenticatedUploadIsRefusedOnItsHead) {
  auto& api = vostrel_e2e::shared_api();
  TempDir dir;
  write_config(dir.path);
  const auto https_port = free_port();
  vostrel_e2e::ServerProcess router(
      dir.path, {"router", "--api-host", api.authority(), "--subscribe-host", "127.0.0.1:1", "--voice-host",
                 "127.0.0.1:1", "--video-host", "127.0.0.1:1", "--http-bind",
                 "127.0.0.1:" + std::to_string(free_port()), "--https-bind",
                 "127.0.0.1:" + std::to_string(https_port)});
  ASSERT_TRUE(router.wait_for("HTTPS proxy listener started")) << router.log();
  const std::string edge = "127.0.0.1:" + std::to_string(https_port);

  const std::string path =
      "/api/v1/communities/AAAAAAAAAAAAAAAAAAAAAA/channels/AAAAAAAAAAAAAAAAAAAAAA/chat/messages";
  const std::string type = "Content-Type: multipart/form-data; boundary=XYZ";
  const std::string form =
      "--XYZ\r\nContent-Disposition: form-data; name=\"payload\"\r\n\r\n{\"text\":\"a\"}\r\n--XYZ--\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> credential;
  };
  const Case cases[] = {
      {"no credential", {}},
      {"a bearer token that does not verify", {"Authorization: Bearer e30.e30.AAAA"}},
      {"a DPoP token without its proof", {"Authorization: DPoP e30.e30.AAAA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> headers = c.credential;
    headers.push_back(type);
    auto whole = vostrel_e2e::request("POST", api.url(path), headers, form);
    ASSERT_EQ(whole.status, 401) << whole.body;
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\n";
    for (const auto& h : headers) head += h + "\r\n";
    head += "Content-Length: 25000000\r\n\r\n";
    const std::string first =
        "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
        std::string(16 * 1024, 'f');
    for (const auto& authority : {api.authority(), edge}) {
      SCOPED_TRACE(authority);
      auto answer = vostrel_common::testing::run_task(answer_before_body(authority, head, first));
      EXPECT_EQ(answer.status, whole.status) << answer.body;
      EXPECT_EQ(answer.body, whole.body);
    }
  }

  // Forty such uploads at once through the edge: each is answered, none waits for its body.
  asio::io_context io;
  std::vector<vostrel_e2e::HttpResponse> answers(40);
  const std::string head =
      "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + type + "\r\nContent-Length: 25000000\r\n\r\n";
  for (auto& answer : answers) {
    asio::co_spawn(io, answer_before_body(edge, head, std::string(64 * 1024, 'f')),
                   [&answer](std::exception_ptr, vostrel_e2e::HttpResponse got) { answer = std::move(got); });
  }
  io.run();
  for (const auto& answer : answers) EXPECT_EQ(answer.status, 401) << answer.body;
}

// Sockets that keep the edge's three ports busy: TCP on both binds and UDP on the HTTPS port.
struct BusyPorts {
  std::vector<int> fds;
  std::uint16_t http = 0, https = 0;
  BusyPorts() {
    http = listen_tcp(0);
    https = listen_tcp(0);
    int udp = ::socket(AF_INET6, SOCK_DGRAM, 0);
    int off = 0;
    ::setsockopt(udp, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(https);
    EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fds.push_back(udp);
  }
  ~BusyPorts() {
    for (int fd : fds) ::close(fd);
  }
  std::uint16_t listen_tcp(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    fds.push_back(fd);
    return ntohs(addr.sin_port);
  }
};

TEST(Router, EndsWithStatus1WhenEveryEdgeTaskFailed) {
  BusyPorts busy;
  TempDir dir;
  write_config(dir.path);
  vostrel_e2e::ServerProcess router(
      dir.path, {"router", "--api-host", "127.0.0.1:1", "--subscribe-host", "127.0.0.1:1", "--voice-host",
                 "127.0.0.1:1", "--video-host", "127.0.0.1:1", "--http-bind",
                 "127.0.0.1:" + std::to_string(busy.http), "--https-bind", "127.0.0.1:" + std::to_string(busy.https)});
  ASSERT_TRUE(router.wait_exit());
  EXPECT_EQ(router.exit_status(), 1);
  const std::string log = router.log();
  EXPECT_NE(log.find("Error: all 3 edge tasks failed"), std::string::npos) << log;
  std::size_t failed = 0;
  for (auto at = log.find("router task failed"); at != std::string::npos; at = log.find("router task failed", at + 1))
    ++failed;
  EXPECT_EQ(failed, 3u) << log;
}

}  // namespace
