// The camera relay of `vostrel-server video`, end to end: one sender with its camera on sends
// 30 frames per second of 10,400 bytes (about 2.5 Mbit/s, a 1,280x720 stream) for 5 s, each frame
// as 10 fragments of at most 1,100 bytes, to sessions with 1, 10 and 50 receivers of the project's
// WebTransport client. Reports the relayed video bytes and whole frames per second that reached
// the receivers (beside what was sent times the receivers), the p50/p99 time from a frame's send
// to the receipt of its first chunk, and the server's CPU time per relayed datagram, in alternating
// rounds with a plain UDP forwarder doing the same fan-out, and once per size with the sender losing
// 2 % of its fragments on the way. Needs scripts/services.sh; run in an optimised build:
//   cmake --build build/release --target bench_video && build/release/bench/video/bench_video [rounds] [receivers...]

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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
using VideoClient = vostrel_e2e::DatagramClient<proto::VideoClientEnvelope, proto::VideoServerEnvelope>;

namespace {

constexpr auto kSending = 5s;
constexpr int kFramesPerSecond = 30;
constexpr std::size_t kFrameBytes = 10'400;
constexpr std::size_t kFragmentBytes = 1'100;

struct Shared {
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::atomic<std::size_t> datagrams{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> frames{0};
  std::atomic<std::size_t> sent_frames{0};
  std::atomic<std::size_t> done{0};
};

// Sends a frame every 1/30 s until `until`, in fragments each lost on the way with probability
// `loss`; its first 8 bytes carry the send instant.
asio::awaitable<void> send_frames(VideoClient& client, Clock::time_point until, std::shared_ptr<Shared> shared,
                                  double loss) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::mt19937 random(std::random_device{}());
  std::bernoulli_distribution lost(loss);
  auto next = Clock::now();
  std::string frame(kFrameBytes, 'v');
  const auto parts = static_cast<std::uint32_t>((kFrameBytes + kFragmentBytes - 1) / kFragmentBytes);
  for (std::uint64_t msg_id = 1; next < until; ++msg_id) {
    const std::uint64_t at = vostrel_bench::now_ns();
    std::memcpy(frame.data(), &at, sizeof at);
    for (std::uint32_t part = 0; part < parts; ++part) {
      if (lost(random)) continue;
      client.send_payload(proto::VideoTxPacket{std::string_view(frame).substr(part * kFragmentBytes, kFragmentBytes), msg_id, part, parts,
                                               msg_id % 60 == 1});
    }
    ++shared->sent_frames;
    next += std::chrono::microseconds(1'000'000 / kFramesPerSecond);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Reads until `until`, answering pings, counting chunks, bytes and whole frames.
asio::awaitable<void> receive_frames(VideoClient& client, Clock::time_point until, std::shared_ptr<Shared> shared) {
  std::vector<double> latencies;
  std::map<std::uint64_t, std::uint32_t> chunks_of;  // by the sender's sequence number
  // One timer for the whole read, not one per datagram, so that the client keeps up.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  co_await client.read_until(
      [&](proto::VideoServerEnvelope message) {
        const auto* rx = std::get_if<proto::VideoRxPacket>(&message.payload);
        if (!rx) return false;
        ++shared->datagrams;
        shared->bytes += rx->data.size();
        if (rx->part_index == 0 && rx->data.size() >= 8) {
          std::uint64_t at = 0;
          std::memcpy(&at, rx->data.data(), sizeof at);
          latencies.push_back(static_cast<double>(vostrel_bench::now_ns() - at) / 1e6);
        }
        if (++chunks_of[rx->sequence] == rx->part_count) {
          ++shared->frames;
          chunks_of.erase(rx->sequence);
        }
        return false;
      },
      left);
  std::lock_guard lock(shared->mutex);
  shared->latencies_ms.insert(shared->latencies_ms.end(), latencies.begin(), latencies.end());
  ++shared->done;
}

struct Round {
  double mb_per_s = 0, offered_mb_per_s = 0, frames_per_s = 0, offered_frames_per_s = 0, p50 = 0, p99 = 0,
         cpu_us = 0, sleeps = 0;
};

// The first client sends for `kSending`, every client reads; the service's CPU time is read around it.
Round video_round(std::vector<std::unique_ptr<VideoClient>>& clients, vostrel_common::testing::Runtime& runtime,
                  pid_t service, double loss) {
  auto shared = std::make_shared<Shared>();
  const double cpu_before = vostrel_bench::cpu_seconds(service);
  const std::uint64_t sleeps_before = vostrel_bench::sleeps(service);
  const auto stop_sending = Clock::now() + kSending;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto strand = asio::make_strand(runtime.io());
    asio::co_spawn(strand, receive_frames(*clients[i], stop_sending + 1s, shared), asio::detached);
    if (i == 0) asio::co_spawn(strand, send_frames(*clients[i], stop_sending, shared, loss), asio::detached);
  }
  while (shared->done.load() < clients.size()) std::this_thread::sleep_for(20ms);
  const double cpu = vostrel_bench::cpu_seconds(service) - cpu_before;
  const auto sleeps = static_cast<double>(vostrel_bench::sleeps(service) - sleeps_before);
  const double seconds = std::chrono::duration<double>(kSending).count();
  const auto datagrams = static_cast<double>(shared->datagrams.load());
  const auto offered_frames = static_cast<double>(shared->sent_frames.load() * (clients.size() - 1));
  std::lock_guard lock(shared->mutex);
  return {static_cast<double>(shared->bytes.load()) / seconds / 1e6,
          offered_frames * static_cast<double>(kFrameBytes) / seconds / 1e6,
          static_cast<double>(shared->frames.load()) / seconds,
          offered_frames / seconds,
          vostrel_bench::percentile(shared->latencies_ms, 0.50),
          vostrel_bench::percentile(shared->latencies_ms, 0.99),
          datagrams > 0 ? cpu * 1e6 / datagrams : 0.0,
          datagrams > 0 ? sleeps / datagrams : 0.0};
}

void print(std::size_t receivers, const char* relay, const Round& r) {
  std::printf("| %zu | %s | %.2f | %.2f | %.0f | %.0f | %.2f | %.2f | %.2f | %.3f |\n", receivers, relay,
              r.mb_per_s, r.offered_mb_per_s, r.frames_per_s, r.offered_frames_per_s, r.p50, r.p99, r.cpu_us,
              r.sleeps);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Receiver counts to run (the rest of the arguments); 1, 10 and 50 by default.
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::max(1, std::atoi(argv[i]))));
  if (sizes.empty()) sizes = {1, 10, 50};
  // The services and the plain forwarder on VOSTREL_BENCH_SERVER_CPUS, the members on
  // VOSTREL_BENCH_LOAD_CPUS, when set.
  vostrel_bench::run_on_cpus("VOSTREL_BENCH_SERVER_CPUS");
  vostrel_e2e::ApiProcess api("bench");
  auto video = vostrel_bench::start_service(api, "video");
  if (!video) return 1;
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
      "| receivers | relay | relayed MB/s | sent x receivers MB/s | frames/s | sent frames x receivers /s | "
      "p50 ms | p99 ms | CPU us/relayed datagram | sleeps/relayed datagram |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  std::vector<std::string> ratios;
  for (const std::size_t receivers : sizes) {
    const auto channel = vostrel_e2e::new_media_channel(api, "video");
    const std::string url =
        "https://127.0.0.1:" + std::to_string(video->port()) + vostrel_e2e::media_path("video", channel);
    auto clients = vostrel_bench::join_members<VideoClient, proto::VideoSessionJoinSuccess>(
        runtime, endpoints, api, channel, "channelVideo", url, receivers + 1);
    if (clients.empty()) {
      std::fprintf(stderr, "a member did not join\n");
      return 1;
    }
    clients.front()->send_payload(proto::VideoCameraOn{});
    std::this_thread::sleep_for(500ms);  // join notices and the camera switch done
    std::string ratio = std::to_string(receivers) + " receivers, ours / plain CPU per relayed datagram:";
    for (int round = 0; round < rounds; ++round) {
      const Round ours = video_round(clients, runtime, video->process().pid(), 0);
      print(receivers, "ours", ours);
      constexpr std::size_t parts = (kFrameBytes + kFragmentBytes - 1) / kFragmentBytes;
      vostrel_bench::PlainLoad load;
      load.members = receivers + 1;
      load.senders = 1;
      load.burst = parts;
      load.bytes = kFragmentBytes;
      load.interval = std::chrono::microseconds(1'000'000 / kFramesPerSecond);
      load.duration = std::chrono::duration_cast<std::chrono::milliseconds>(kSending);
      const auto floor = vostrel_bench::plain_round(*plain, load);
      const double seconds = std::chrono::duration<double>(kSending).count();
      const double relayed = static_cast<double>(floor.relayed);
      const double offered = static_cast<double>(floor.sent * receivers);
      const Round plain_row{relayed * kFragmentBytes / seconds / 1e6,
                            offered * kFragmentBytes / seconds / 1e6,
                            relayed / parts / seconds,
                            offered / parts / seconds,
                            0,
                            0,
                            floor.cpu_us_per_relayed(),
                            floor.sleeps_per_relayed()};
      print(receivers, "plain UDP", plain_row);
      ratio += vostrel_bench::times(ours.cpu_us, plain_row.cpu_us);
    }
    print(receivers, "ours, 2 % lossy sender", video_round(clients, runtime, video->process().pid(), 0.02));
    ratios.push_back(ratio);
    for (auto& client : clients) client->session().close(0, "done");
    std::this_thread::sleep_for(1s);
  }
  std::printf("\n");
  for (const auto& r : ratios) std::printf("%s\n", r.c_str());
  for (auto& e : endpoints) e.close();
  return 0;
}
