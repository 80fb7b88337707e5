// `vostrel-server standalone` as one process on the shared API process's database, keys and
// store, reached at its HTTPS port over UDP with the project's own WebTransport client: a voice
// join, a video join and a screenshare broadcast with a viewer reach the in-process services
// through the dispatcher, and a path that no service serves is left unanswered and logged. A client
// that does not authenticate is held to a deadline and a byte budget, and one address to a number
// of sessions.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/api_harness.hpp"
#include "tests/support/datagram_client.hpp"
#include "tests/support/media_channel.hpp"
#include "tests/support/subscribe_harness.hpp"
#include "tests/support/wt_fixture.hpp"

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using VoiceClient = vostrel_e2e::DatagramClient<proto::VoiceClientEnvelope, proto::VoiceServerEnvelope>;
using VideoClient = vostrel_e2e::DatagramClient<proto::VideoClientEnvelope, proto::VideoServerEnvelope>;
using ScreenshareClient =
    vostrel_e2e::DatagramClient<proto::ScreenshareClientEnvelope, proto::ScreenshareServerEnvelope>;

namespace {

using vostrel_e2e::bearer;

constexpr int kSessionsPerSource = 6;

// The standalone process: the API process's configuration with instance ids of its own, so that
// no other process consumes its instance queues. Its API service takes a free loopback port, so
// any number of them run at once. Ports 0 are free ones; others may be in use already.
class StandaloneProcess {
 public:
  explicit StandaloneProcess(const vostrel_e2e::ApiProcess& api, std::uint16_t http_port = 0,
                             std::uint16_t https_port = 0) {
    const std::string run = std::to_string(std::random_device{}() % 1'000'000'000);
    std::ofstream(dir_.path / "vostrel.toml") << api.config() << "\n[subscribe]\ninstance_id = \"e2e-standalone-" << run
                                              << "\"\n[voice]\ninstance_id = \"e2e-standalone-" << run
                                              << "\"\n[video]\ninstance_id = \"e2e-standalone-" << run
                                              << "\"\n[webtransport]\nauthentication_timeout_ms = 3000\n"
                                                 "max_unauthenticated_bytes = 4096\nmax_sessions_per_source = "
                                              << kSessionsPerSource << "\n";
    http_port_ = http_port != 0 ? http_port : vostrel_e2e::free_port();
    https_port_ = https_port != 0 ? https_port : vostrel_e2e::free_port();
    process_ = std::make_unique<vostrel_e2e::ServerProcess>(
        dir_.path, std::vector<std::string>{"standalone", "-c", "vostrel.toml", "--http-bind",
                                            "127.0.0.1:" + std::to_string(http_port_), "--https-bind",
                                            "127.0.0.1:" + std::to_string(https_port_)});
    ready_ = process_->wait_for("WebTransport listener started (server dispatch)");
  }
  bool ready() const { return ready_; }
  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t https_port() const { return https_port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https_port_) + path; }
  vostrel_e2e::ServerProcess& process() { return *process_; }

  // The first line of the output that holds every one of `parts`, waiting up to 10 s for it.
  std::optional<std::string> logged(const std::vector<std::string>& parts) {
    for (int i = 0; i < 100; ++i) {
      std::istringstream lines(process_->log());
      for (std::string line; std::getline(lines, line);) {
        if (std::ranges::all_of(parts, [&](const auto& p) { return line.find(p) != std::string::npos; })) return line;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

 private:
  vostrel_e2e::TempDir dir_;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
  bool ready_ = false;
  std::unique_ptr<vostrel_e2e::ServerProcess> process_;
};

StandaloneProcess& shared_standalone() {
  static StandaloneProcess process(vostrel_e2e::shared_api());
  EXPECT_TRUE(process.ready()) << process.process().log();
  return process;
}

class StandaloneE2e : public vostrel_e2e::WebTransportTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shared_standalone().ready());
    WebTransportTest::SetUp();
  }

  // Connects to `path` at the standalone process and authenticates as `user`: the client and its
  // first answer that is no ping.
  template <class Client, class ServerEnvelope>
  asio::awaitable<std::optional<std::pair<Client, ServerEnvelope>>> answered(const std::string& path,
                                                                              const std::string& user) {
    auto client = co_await Client::connect(*endpoint_, shared_standalone().url(path));
    EXPECT_TRUE(client) << path;
    if (!client) co_return std::nullopt;
    client->send_payload(bearer(user));
    auto answer = co_await client->next_non_ping(10s);
    if (!answer) co_return std::nullopt;
    co_return std::pair{std::move(*client), std::move(*answer)};
  }
};

TEST_F(StandaloneE2e, VoiceVideoAndScreenshareJoinsReachTheInProcessServices) {
  auto& api = vostrel_e2e::shared_api();
  const auto voice = vostrel_e2e::new_media_channel(api, "voice");
  const auto video = vostrel_e2e::new_media_channel(api, "video");
  const std::string voice_user = vostrel_e2e::new_media_user(api, voice, "channelVoice");
  const std::string video_user = vostrel_e2e::new_media_user(api, video, "channelVideo");
  const auto screen = vostrel_e2e::new_media_channel(api, "screenshare");
  const std::string broadcaster = vostrel_e2e::new_media_user(api, screen, "channelScreenshare", "broadcast");
  const std::string viewer = vostrel_e2e::new_media_user(api, screen, "channelScreenshare", "view");
  // Joined, each user is a participant in the database that the standalone services share.
  const auto participants = [&](const std::string& table, const std::string& user) {
    return api.sql("SELECT count(*) FROM " + table + " WHERE user_ref = '" + user + "@" + vostrel_e2e::kDomain + "'");
  };
  const std::vector<std::vector<std::string>> one{{"1"}};
  std::vector<std::pair<std::string, std::string>> authenticated;  // log target and text, connection id
  run([&]() -> asio::awaitable<void> {
    auto voice_joined = co_await answered<VoiceClient, proto::VoiceServerEnvelope>(vostrel_e2e::media_path("voice", voice), voice_user);
    EXPECT_TRUE(voice_joined && std::holds_alternative<proto::VoiceSessionJoinSuccess>(voice_joined->second.payload));
    EXPECT_EQ(participants("live_voice_session_participants", voice_user), one);
    auto video_joined = co_await answered<VideoClient, proto::VideoServerEnvelope>(vostrel_e2e::media_path("video", video), video_user);
    EXPECT_TRUE(video_joined && std::holds_alternative<proto::VideoSessionJoinSuccess>(video_joined->second.payload));
    EXPECT_EQ(participants("live_video_session_participants", video_user), one);
    const std::string screen_path = vostrel_e2e::media_path("screenshare", screen);
    auto started = co_await answered<ScreenshareClient, proto::ScreenshareServerEnvelope>(screen_path, broadcaster);
    EXPECT_TRUE(started && std::holds_alternative<proto::ScreenshareSessionStartSuccess>(started->second.payload));
    auto viewing = co_await answered<ScreenshareClient, proto::ScreenshareServerEnvelope>(
        screen_path + "/users/" + broadcaster + "%40" + vostrel_e2e::kDomain, viewer);
    EXPECT_TRUE(viewing && std::holds_alternative<proto::ScreenshareSessionJoinSuccess>(viewing->second.payload));
    EXPECT_EQ(participants("live_screenshare_session_participants", viewer), one);
    if (voice_joined) {
      authenticated.emplace_back("vostrel_voice::handlers::auth: Authenticated",
                                 std::get<proto::VoiceSessionJoinSuccess>(voice_joined->second.payload).connection_id);
    }
    if (video_joined) {
      authenticated.emplace_back("vostrel_video::video::handlers::auth: Authenticated",
                                 std::get<proto::VideoSessionJoinSuccess>(video_joined->second.payload).connection_id);
    }
    if (started) {
      authenticated.emplace_back(
          "vostrel_video::screenshare::handlers::auth: screenshare authenticated",
          std::get<proto::ScreenshareSessionStartSuccess>(started->second.payload).connection_id);
    }
    if (viewing) {
      authenticated.emplace_back(
          "vostrel_video::screenshare::handlers::auth: screenshare authenticated",
          std::get<proto::ScreenshareSessionJoinSuccess>(viewing->second.payload).connection_id);
    }
    if (voice_joined) voice_joined->first.session().close(0, "done");
    if (video_joined) video_joined->first.session().close(0, "done");
    if (viewing) viewing->first.session().close(0, "done");
    if (started) started->first.session().close(0, "done");
  });
  // What the in-process services log for a handed-over session carries the session's own span
  // "connection", as under their own listeners: four sessions, four spans.
  EXPECT_EQ(authenticated.size(), 4u);
  std::set<std::string> spans;
  for (const auto& [text, connection_id] : authenticated) {
    auto line = shared_standalone().logged({"}: " + text, "connection_id=" + connection_id});
    EXPECT_TRUE(line) << text << " " << connection_id << "\n" << shared_standalone().process().log();
    if (!line) continue;
    const auto from = line->find(" connection{id=");
    const auto to = line->find("}: ");
    EXPECT_NE(from, std::string::npos) << *line;
    if (from != std::string::npos && to != std::string::npos) spans.insert(line->substr(from, to - from));
  }
  EXPECT_EQ(spans.size(), 4u);
}

TEST_F(StandaloneE2e, UnknownPathsAreLeftUnansweredAndLogged) {
  for (const std::string path : {"/streaming/v1/nothing", "/streaming/v1/voice", "/api/v1/users"}) {
    run([&]() -> asio::awaitable<void> {
      auto session = co_await endpoint_->connect(shared_standalone().url(path));
      EXPECT_FALSE(session) << path;
    });
    EXPECT_TRUE(shared_standalone().logged({"warning connection{id=", "}: vostrel_server::wt_dispatch: WebTransport connection failed",
                                            "unknown WebTransport request path: " + path}))
        << path << "\n"
        << shared_standalone().process().log();
  }
}

// Signs in as the seeded admin through the edge at `url`: the status of each attempt.
std::vector<long> sign_ins(const std::string& url, int count) {
  std::vector<long> statuses;
  const std::string credentials =
      std::string(R"({"username":"admin","password":")") + vostrel_e2e::kBootstrapPassword + R"("})";
  for (int i = 0; i < count; ++i)
    statuses.push_back(vostrel_e2e::request("POST", url, {}, credentials).status);
  return statuses;
}

// Two standalone processes on one host, each with an API service on a loopback port of its own:
// every sign-in through either edge reaches that process's API service. A third on the first's
// ports finds them in use and ends, and the first keeps serving.
TEST(Standalone, TwoRunSideBySideAndAThirdOnTheirPortsEnds) {
  auto& api = vostrel_e2e::shared_api();
  StandaloneProcess first(api);
  StandaloneProcess second(api);
  ASSERT_TRUE(first.ready()) << first.process().log();
  ASSERT_TRUE(second.ready()) << second.process().log();
  auto from_first = std::async(std::launch::async, sign_ins, first.url("/auth/login"), 50);
  auto from_second = std::async(std::launch::async, sign_ins, second.url("/auth/login"), 50);
  EXPECT_EQ(from_first.get(), std::vector<long>(50, 200)) << first.process().log();
  EXPECT_EQ(from_second.get(), std::vector<long>(50, 200)) << second.process().log();
  EXPECT_FALSE(first.logged({"upstream API request failed"}).has_value());
  // What the API refuses for its escapes reaches the client as the API answered it.
  const std::string bearer = "Authorization: Bearer " + api.bearer_token("admin");
  for (const std::string path : {"/api/v1/communities/%zz", "/api/v1/search/communities?query=%"}) {
    const auto direct = vostrel_e2e::request("GET", api.url(path), {bearer});
    const auto edge = vostrel_e2e::request("GET", first.url(path), {bearer});
    EXPECT_GE(direct.status, 400) << path << direct.body;
    EXPECT_LT(direct.status, 500) << path << direct.body;
    EXPECT_EQ(edge.status, direct.status) << path << edge.body;
  }

  StandaloneProcess third(api, first.http_port(), first.https_port());
  EXPECT_FALSE(third.ready());
  ASSERT_TRUE(third.process().wait_exit()) << third.process().log();
  EXPECT_EQ(third.process().exit_status(), 1) << third.process().log();
  EXPECT_NE(third.process().log().find("Address already in use"), std::string::npos) << third.process().log();
  EXPECT_EQ(sign_ins(first.url("/auth/login"), 10), std::vector<long>(10, 200));
}

// A second process of the api, subscribe or router mode on the ports of a running one ends with
// status 1 and its mode's error, instead of joining the first's listening sockets and taking a
// share of its connections; the first answers every new connection afterwards.
class Ports : public vostrel_e2e::WebTransportTest {
 protected:
  // Whether a session from a client endpoint of its own (a source port of its own) opens at `url`.
  bool session_opens(const std::string& url) {
    bool opened = false;
    run([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto endpoint = co_await make_endpoint(executor);
      if (!endpoint) co_return;
      auto session = co_await endpoint->connect(url);
      opened = session.has_value();
      if (session) session->close(0, "done");
      endpoint->close();
    });
    return opened;
  }
};

TEST_F(Ports, ASecondProcessOnAPortInUseEndsAndTheFirstKeepsItsConnections) {
  auto& api = vostrel_e2e::shared_api();
  vostrel_e2e::SubscribeProcess subscribe(api);
  ASSERT_TRUE(subscribe.ready()) << subscribe.process().log();
  vostrel_e2e::TempDir router_dir;
  std::ofstream(router_dir.path / "vostrel.toml") << api.config();
  const std::string http = "127.0.0.1:" + std::to_string(vostrel_e2e::free_port());
  const std::string https = "127.0.0.1:" + std::to_string(vostrel_e2e::free_port());
  const std::vector<std::string> router_args = {
      "router",           "-c",          "vostrel.toml", "--api-host",   api.authority(),
      "--subscribe-host", "127.0.0.1:1", "--voice-host", "127.0.0.1:1",  "--video-host",
      "127.0.0.1:1",      "--http-bind", http,           "--https-bind", https};
  vostrel_e2e::ServerProcess router(router_dir.path, router_args);
  ASSERT_TRUE(router.wait_for("WebTransport listener started")) << router.log();

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string error;
    std::function<long()> first_answers;  // a fresh connection's status at the first process
  };
  const Case cases[] = {
      {"api",
       {"api", "-c", "vostrel.toml", "--bind", api.authority()},
       "Error: HTTP server",
       [&] { return vostrel_e2e::request("GET", api.url("/api/v1/server/info")).status; }},
      {"subscribe",
       {"subscribe", "-c", "vostrel.toml", "--bind", "127.0.0.1:" + std::to_string(subscribe.port())},
       "Error: WebTransport server endpoint",
       [&] { return session_opens(subscribe.url()) ? 200L : 0L; }},
      {"router", router_args, "Error: all 3 edge tasks failed",
       [&] { return vostrel_e2e::request("GET", "https://" + https + "/client-config.json").status; }},
  };
  for (const auto& c : cases) {
    vostrel_e2e::TempDir dir;  // a log of its own
    std::ofstream(dir.path / "vostrel.toml")
        << api.config() << "\n[subscribe]\ninstance_id = \"e2e-ports-" << vostrel_e2e::run_tag() << "\"\n";
    vostrel_e2e::ServerProcess second(dir.path, c.args);
    ASSERT_TRUE(second.wait_exit()) << c.what << ": still running\n" << second.log();
    EXPECT_EQ(second.exit_status(), 1) << c.what << "\n" << second.log();
    EXPECT_NE(second.log().find(c.error), std::string::npos) << c.what << "\n" << second.log();
    EXPECT_NE(second.log().find("Address already in use"), std::string::npos) << c.what << "\n"
                                                                              << second.log();
    for (int i = 0; i < 20; ++i) EXPECT_NE(c.first_answers(), 0) << c.what << " connection " << i;
  }
}

}  // namespace

namespace {

enum class Act { silent, empty_messages, announce_large, answer_pings };

// What an unauthenticated client does on its session, until the session ends.
asio::awaitable<void> act(wt::Session& session, Act what) {
  switch (what) {
    case Act::silent:
      break;
    case Act::empty_messages:
    case Act::announce_large: {
      auto stream = co_await session.open_bi();
      if (!stream) break;
      std::string bytes;
      if (what == Act::empty_messages) {
        bytes.assign(16 * 1024, '\0');  // each zero byte is a message without payload
      } else {
        bytes = std::string("\x80\x80\x40", 3) + std::string(2048, 'x');  // announces 1 MiB, sends 2 KiB
      }
      (void)co_await stream->send.write(std::string_view(bytes));
      break;
    }
    case Act::answer_pings:
      break;  // answered by the media client below
  }
  co_return;
}

}  // namespace

// A client that does not authenticate is closed with "auth.required" (close code 1) once the
// deadline passes or it has sent more than it may, whatever it does meanwhile, on every service
// behind the dispatcher; one that announces a larger message than it may send is refused there.
TEST_F(StandaloneE2e, UnauthenticatedSessionsAreClosed) {
  auto& api = vostrel_e2e::shared_api();
  const std::string voice = vostrel_e2e::media_path("voice", vostrel_e2e::new_media_channel(api, "voice"));
  const std::string video = vostrel_e2e::media_path("video", vostrel_e2e::new_media_channel(api, "video"));
  const std::string screen =
      vostrel_e2e::media_path("screenshare", vostrel_e2e::new_media_channel(api, "screenshare"));
  struct Case {
    const char* name;
    std::string path;
    Act act;
    const char* logged;  // what the dispatcher logs, empty: the close reason "auth.required"
  };
  const Case cases[] = {
      {"events, silent", "/streaming/v1/events", Act::silent, ""},
      {"events, messages beyond the budget", "/streaming/v1/events", Act::empty_messages, ""},
      {"events, a message larger than the budget announced", "/streaming/v1/events", Act::announce_large,
       "client envelope too large: 1048576 bytes (max 4096)"},
      {"voice, answering pings", voice, Act::answer_pings, ""},
      {"video, silent", video, Act::silent, ""},
      {"screenshare, silent", screen, Act::silent, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wt::Error> ended;
    run([&]() -> asio::awaitable<void> {
      if (c.act == Act::answer_pings) {
        auto client = co_await VoiceClient::connect(*endpoint_, shared_standalone().url(c.path));
        if (!client) co_return;
        // Pings come and are answered; nothing else does.
        EXPECT_FALSE(co_await client->next_non_ping(15s));
        ended = co_await client->closed(15s);
        co_return;
      }
      auto session = co_await endpoint_->connect(shared_standalone().url(c.path));
      EXPECT_TRUE(session) << session.error().message();
      if (!session) co_return;
      co_await act(*session, c.act);
      asio::steady_timer limit(co_await asio::this_coro::executor, 15s);
      auto r = co_await (session->closed() || limit.async_wait(asio::use_awaitable));
      if (r.index() == 0) ended = std::get<0>(r);
    });
    ASSERT_TRUE(ended) << "the session was not closed";
    if (*c.logged == '\0') {
      EXPECT_EQ(ended->kind, wt::ErrorKind::session_closed) << ended->message();
      EXPECT_EQ(ended->code, 1u) << ended->message();
      EXPECT_EQ(ended->reason, "auth.required") << ended->message();
    } else {
      EXPECT_TRUE(shared_standalone().logged({"vostrel_server::wt_dispatch: WebTransport connection failed", c.logged}))
          << shared_standalone().process().log();
    }
  }
}

// One address holds at most the configured number of sessions: the next is refused at once, and
// a place is free again once a session has ended.
TEST_F(StandaloneE2e, SessionsPerAddressAreCapped) {
  run([&]() -> asio::awaitable<void> {
    std::vector<wt::Session> held;
    for (int i = 0; i < kSessionsPerSource; ++i) {
      auto session = co_await endpoint_->connect(shared_standalone().url("/streaming/v1/events"));
      EXPECT_TRUE(session) << i << ": " << session.error().message();
      if (!session) co_return;
      held.push_back(std::move(*session));
    }
    auto refused = co_await endpoint_->connect(shared_standalone().url("/streaming/v1/events"));
    EXPECT_FALSE(refused);
    if (refused) co_return;
    EXPECT_EQ(refused.error().kind, wt::ErrorKind::handshake_failed) << refused.error().message();
    EXPECT_NE(refused.error().detail.find("too many sessions from this address"), std::string::npos)
        << refused.error().message();
    held.front().close(0, "bye");
    held.erase(held.begin());
    bool again = false;
    for (int attempt = 0; attempt < 50 && !again; ++attempt) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
      again = (co_await endpoint_->connect(shared_standalone().url("/streaming/v1/events"))).has_value();
    }
    EXPECT_TRUE(again);
  });
}
