// `vostrel-server standalone` as one process on the shared API process's database, keys and
// store, reached at its HTTPS port over UDP with the project's own WebTransport client: a voice
// join, a video join and a screenshare broadcast with a viewer reach the in-process services
// through the dispatcher, and a path that no service serves is left unanswered and logged.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/api_harness.hpp"
#include "tests/support/datagram_client.hpp"
#include "tests/support/media_channel.hpp"
#include "tests/support/wt_fixture.hpp"

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;
using namespace std::chrono_literals;
using VoiceClient = vostrel_e2e::DatagramClient<proto::VoiceClientEnvelope, proto::VoiceServerEnvelope>;
using VideoClient = vostrel_e2e::DatagramClient<proto::VideoClientEnvelope, proto::VideoServerEnvelope>;
using ScreenshareClient =
    vostrel_e2e::DatagramClient<proto::ScreenshareClientEnvelope, proto::ScreenshareServerEnvelope>;

namespace {

using vostrel_e2e::bearer;

// The standalone process: the API process's configuration with instance ids of its own, so that
// no other process consumes its instance queues. Its API service listens on the fixed
// 127.0.0.1:4442, so CTest runs one such test at a time.
class StandaloneProcess {
 public:
  explicit StandaloneProcess(const vostrel_e2e::ApiProcess& api) {
    const std::string run = std::to_string(std::random_device{}() % 1'000'000'000);
    std::ofstream(dir_.path / "vostrel.toml") << api.config() << "\n[subscribe]\ninstance_id = \"e2e-standalone-" << run
                                              << "\"\n[voice]\ninstance_id = \"e2e-standalone-" << run
                                              << "\"\n[video]\ninstance_id = \"e2e-standalone-" << run << "\"\n";
    https_port_ = vostrel_e2e::free_port();
    process_ = std::make_unique<vostrel_e2e::ServerProcess>(
        dir_.path, std::vector<std::string>{"standalone", "-c", "vostrel.toml", "--http-bind",
                                            "127.0.0.1:" + std::to_string(vostrel_e2e::free_port()), "--https-bind",
                                            "127.0.0.1:" + std::to_string(https_port_)});
    ready_ = process_->wait_for("WebTransport listener started (server dispatch)");
  }
  bool ready() const { return ready_; }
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

}  // namespace
