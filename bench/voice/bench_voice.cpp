// The voice relay of `vostrel-server voice`, end to end: sessions of 2, 10 and 50 members, each
// sending 50 audio packets of 160 bytes per second (a call's rate) for 5 s through the project's
// WebTransport client. Reports the relayed packets per second that reached the members (beside
// what the members sent times the other members), the one-way time from a member's send to another
// member's receipt (p50, p99: the relay's added latency over loopback, to compare with the UDP
// echo floor of bench_webtransport), and the server's CPU time per relayed packet, in alternating
// rounds with a plain UDP forwarder doing the same fan-out, and once per size with every sender
// losing 2 % of its packets on the way. Needs scripts/services.sh; run in an optimised build:
//   cmake --build build/release --target bench_voice && build/release/bench/voice/bench_voice [rounds] [members...]

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/support/media_bench.hpp"
#include "bench/support/plain_relay.hpp"
#include "common/tests/runtime.hpp"
#include "tests/support/datagram_client.hpp"
#include "tests/support/media_channel.hpp"
#include "tests/support/subscribe_harness.hpp"

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using VoiceClient = vostrel_e2e::DatagramClient<proto::VoiceClientEnvelope, proto::VoiceServerEnvelope>;

namespace {

constexpr auto kSending = 5s;
constexpr int kPacketsPerSecond = 50;
constexpr std::size_t kPacketBytes = 160;

struct Shared {
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> sent{0};
  std::atomic<std::size_t> done{0};
};

// Sends a packet every 20 ms until `until`, each lost on the way with probability `loss`; the
// first 8 bytes carry the send instant.
asio::awaitable<void> send_audio(VoiceClient& client, Clock::time_point until, std::shared_ptr<Shared> shared,
                                 double loss) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  std::string audio(kPacketBytes, 'a');
  std::mt19937 random(std::random_device{}());
  std::bernoulli_distribution lost(loss);
  while (next < until) {
    const std::uint64_t at = vostrel_bench::now_ns();
    std::memcpy(audio.data(), &at, sizeof at);
    if (!lost(random) && client.send_payload(proto::VoiceTxPacket{audio})) ++shared->sent;
    next += std::chrono::milliseconds(1000 / kPacketsPerSecond);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Reads until `until`, answering pings and timing every relayed packet. One timer for the whole
// read: a timer per datagram made the client, not the relay, the one that fell behind.
asio::awaitable<void> receive_audio(VoiceClient& client, Clock::time_point until, std::shared_ptr<Shared> shared) {
  std::vector<double> latencies;
  latencies.reserve(8192);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  co_await client.read_until(
      [&](proto::VoiceServerEnvelope message) {
        const auto* rx = std::get_if<proto::VoiceRxPacket>(&message.payload);
        if (!rx || rx->data.size() < 8) return false;
        std::uint64_t at = 0;
        std::memcpy(&at, rx->data.data(), sizeof at);
        latencies.push_back(static_cast<double>(vostrel_bench::now_ns() - at) / 1e6);
        ++shared->received;
        return false;
      },
      left);
  std::lock_guard lock(shared->mutex);
  shared->latencies_ms.insert(shared->latencies_ms.end(), latencies.begin(), latencies.end());
  ++shared->done;
}

struct Round {
  double relayed_per_s = 0, offered_per_s = 0, p50 = 0, p99 = 0, cpu_us = 0, sleeps = 0;
};

// Every member sends and receives for `kSending`; the service's CPU time is read around it.
Round voice_round(std::vector<std::unique_ptr<VoiceClient>>& clients, vostrel_common::testing::Runtime& runtime,
                  pid_t service, double loss) {
  auto shared = std::make_shared<Shared>();
  const double cpu_before = vostrel_bench::cpu_seconds(service);
  const std::uint64_t sleeps_before = vostrel_bench::sleeps(service);
  const auto stop_sending = Clock::now() + kSending;
  for (auto& client : clients) {
    auto strand = asio::make_strand(runtime.io());
    asio::co_spawn(strand, receive_audio(*client, stop_sending + 1s, shared), asio::detached);
    asio::co_spawn(strand, send_audio(*client, stop_sending, shared, loss), asio::detached);
  }
  while (shared->done.load() < clients.size()) std::this_thread::sleep_for(20ms);
  const double cpu = vostrel_bench::cpu_seconds(service) - cpu_before;
  const auto sleeps = static_cast<double>(vostrel_bench::sleeps(service) - sleeps_before);
  const double seconds = std::chrono::duration<double>(kSending).count();
  const auto received = static_cast<double>(shared->received.load());
  std::lock_guard lock(shared->mutex);
  return {received / seconds,
          static_cast<double>(shared->sent.load() * (clients.size() - 1)) / seconds,
          vostrel_bench::percentile(shared->latencies_ms, 0.50),
          vostrel_bench::percentile(shared->latencies_ms, 0.99),
          received > 0 ? cpu * 1e6 / received : 0.0,
          received > 0 ? sleeps / received : 0.0};
}

void print(std::size_t members, const char* relay, const Round& r) {
  std::printf("| %zu | %s | %.0f | %.0f | %.2f | %.2f | %.2f | %.3f |\n", members, relay, r.relayed_per_s,
              r.offered_per_s, r.p50, r.p99, r.cpu_us, r.sleeps);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Call sizes to run (the rest of the arguments); 2, 10 and 50 members by default.
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::max(2, std::atoi(argv[i]))));
  if (sizes.empty()) sizes = {2, 10, 50};
  // The services and the plain forwarder on VOSTREL_BENCH_SERVER_CPUS, the members on
  // VOSTREL_BENCH_LOAD_CPUS, when set.
  vostrel_bench::run_on_cpus("VOSTREL_BENCH_SERVER_CPUS");
  vostrel_e2e::ApiProcess api("bench");
  auto voice = vostrel_bench::start_service(api, "voice");
  if (!voice) return 1;
  auto plain = vostrel_bench::PlainForwarder::start();
  if (!plain) {
    std::fprintf(stderr, "the plain forwarder did not start\n");
    return 1;
  }
  vostrel_bench::run_on_cpus("VOSTREL_BENCH_LOAD_CPUS");
  vostrel_common::testing::Runtime runtime(4);
  auto endpoints = vostrel_bench::client_endpoints(runtime.io().get_executor(), 8);
  if (endpoints.empty()) return 1;

  std::printf(
      "| members | relay | relayed packets/s | sent x other members /s | p50 ms | p99 ms | "
      "CPU us/relayed packet | sleeps/relayed packet |\n|---|---|---|---|---|---|---|---|\n");
  std::vector<std::string> ratios;
  for (const std::size_t members : sizes) {
    const auto channel = vostrel_e2e::new_media_channel(api, "voice");
    const std::string url =
        "https://127.0.0.1:" + std::to_string(voice->port()) + vostrel_e2e::media_path("voice", channel);
    auto clients = vostrel_bench::join_members<VoiceClient, proto::VoiceSessionJoinSuccess>(
        runtime, endpoints, api, channel, "channelVoice", url, members);
    if (clients.empty()) {
      std::fprintf(stderr, "a member did not join\n");
      return 1;
    }
    std::this_thread::sleep_for(500ms);  // join notices delivered
    std::string ratio = std::to_string(members) + " members, ours / plain CPU per relayed packet:";
    for (int round = 0; round < rounds; ++round) {
      const Round ours = voice_round(clients, runtime, voice->process().pid(), 0);
      print(members, "ours", ours);
      vostrel_bench::PlainLoad load;
      load.members = members;
      load.senders = members;
      load.bytes = kPacketBytes;
      load.interval = std::chrono::milliseconds(1000 / kPacketsPerSecond);
      load.duration = std::chrono::duration_cast<std::chrono::milliseconds>(kSending);
      const auto floor = vostrel_bench::plain_round(*plain, load);
      const double seconds = std::chrono::duration<double>(kSending).count();
      const double relayed = static_cast<double>(floor.relayed);
      const Round plain_row{relayed / seconds,
                            static_cast<double>(floor.sent * (members - 1)) / seconds,
                            0,
                            0,
                            floor.cpu_us_per_relayed(),
                            floor.sleeps_per_relayed()};
      print(members, "plain UDP", plain_row);
      ratio += vostrel_bench::times(ours.cpu_us, plain_row.cpu_us);
    }
    print(members, "ours, 2 % lossy senders", voice_round(clients, runtime, voice->process().pid(), 0.02));
    ratios.push_back(ratio);
    for (auto& client : clients) client->session().close(0, "done");
    std::this_thread::sleep_for(1s);
  }
  std::printf("\n");
  for (const auto& r : ratios) std::printf("%s\n", r.c_str());
  for (auto& e : endpoints) e.close();
  return 0;
}
