// Event fan-out of `vostrel-server subscribe`, end to end: events published on the broker's
// presence exchange reach 1, 100 and 1,000 authenticated sessions subscribed to one key, read with
// the project's own WebTransport client. Reports deliveries per second (a burst of events) and the
// p50/p99 time from publication to receipt (events paced 20 ms apart), then the server's resident
// memory for 1,000 idle authenticated sessions. Needs scripts/services.sh; run in an optimised build:
//   cmake --build build/bench --target bench_subscribe && build/bench/bench/subscribe/bench_subscribe

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "common/tests/runtime.hpp"
#include "events/producer.hpp"
#include "subscribe/tests/subscribe_client.hpp"
#include "tests/support/subscribe_harness.hpp"

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vostrel_subscribe::testing::SubscribeClient;

namespace {

struct Shared {
  std::mutex mutex;
  std::vector<Clock::time_point> published;  // by event number
  std::vector<double> latencies_ms;
  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> ready{0};
  Clock::time_point last_receipt;
};

// One session: authenticate, subscribe to the target's status, then read until the last event,
// answering pings and timing each event (its status field carries the event number).
asio::awaitable<void> session(wt::ClientEndpoint& endpoint, std::string url, std::string token, std::string target,
                              std::shared_ptr<Shared> shared) {
  auto client = co_await SubscribeClient::connect(endpoint, url);
  if (!client) co_return;
  proto::AuthenticateRequest auth;
  auth.credential = proto::BearerAuthenticate{token};
  if (!co_await client->send_payload(auth)) co_return;
  auto ok = co_await client->next_non_ping(30s);
  if (!ok || !std::holds_alternative<proto::SubscribeSuccess>(ok->payload)) co_return;
  proto::SubscribeEventsRequest request;
  proto::SubscriptionFilters filters;
  filters.user_ref = target;
  request.subscriptions.push_back(proto::EventSubscription{"UserStatusChange", filters});
  if (!co_await client->send_payload(request)) co_return;
  auto subscribed = co_await client->next_non_ping(30s);
  if (!subscribed || !std::holds_alternative<proto::SubscribeEventsSuccess>(subscribed->payload)) co_return;
  ++shared->ready;
  // No timeout on the reads: a read that loses a race with a timer may lose its bytes. The
  // sessions end on the event numbered -1.
  for (;;) {
    auto e = co_await client->next(std::chrono::hours(1));
    if (!e) break;
    if (const auto* ping = std::get_if<proto::Ping>(&e->payload)) {
      (void)co_await client->send_payload(proto::Pong{ping->msg_id});
      continue;
    }
    const auto* change = std::get_if<proto::UserStatusChange>(&e->payload);
    if (!change) continue;
    if (change->status < 0) break;
    const auto now = Clock::now();
    std::lock_guard lock(shared->mutex);
    const auto n = static_cast<std::size_t>(change->status);
    if (n < shared->published.size()) {
      shared->latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - shared->published[n]).count());
    }
    shared->last_receipt = std::max(shared->last_receipt, now);
    ++shared->received;
  }
  client->session().close(0, "done");
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

int main() {
  vostrel_e2e::ApiProcess api("bench");
  if (!api.wait_for("server started")) {
    std::fprintf(stderr, "api did not start:\n%s\n", api.log().c_str());
    return 1;
  }
  // The per-frame INFO lines of the fan-out would be measured too: warnings only, and the
  // listening line that the harness waits for.
  ::setenv("SPDLOG_LEVEL", "warn,vostrel_subscribe::server=info", 1);
  vostrel_e2e::SubscribeProcess subscribe(api);
  if (!subscribe.ready()) {
    std::fprintf(stderr, "subscribe did not start:\n%s\n", subscribe.process().log().c_str());
    return 1;
  }
  const std::string user = vostrel_e2e::create_user(api);
  const std::string token = api.bearer_token(user);
  const std::string target = "bench-target@" + std::string(vostrel_e2e::kDomain);

  vostrel_common::testing::Runtime runtime(4);
  std::vector<wt::ClientEndpoint> endpoints;
  for (int i = 0; i < 8; ++i) {
    wt::ClientConfig config;
    config.verification = wt::CertificateVerification::none();
    config.transport.keep_alive = 3s;
    auto endpoint = wt::ClientEndpoint::create(runtime.io().get_executor(), config);
    if (!endpoint) return 1;
    endpoints.push_back(std::move(*endpoint));
  }
  auto producer = runtime.run(vostrel_events::ChannelEventsProducer::connect(vostrel_e2e::rabbitmq_url()));
  if (!producer) return 1;

  auto publish = [&](Shared& shared, std::int32_t n) {
    proto::SubscribeServerEnvelope event;
    event.payload = proto::UserStatusChange{proto::UserRef{"bench-target", vostrel_e2e::kDomain}, n};
    {
      std::lock_guard lock(shared.mutex);
      shared.published[static_cast<std::size_t>(n)] = Clock::now();
    }
    return runtime.run(producer->produce_user_status_event(target, std::move(event)));
  };

  std::printf("| sessions | deliveries/s (burst) | p50 ms (paced) | p99 ms (paced) |\n|---|---|---|---|\n");
  const long rss_before = rss_kib(subscribe.process().pid());
  long rss_idle = -1;
  for (std::size_t sessions : {1u, 100u, 1000u}) {
    constexpr int kPaced = 50;
    const int burst = sessions == 1 ? 400 : (sessions == 100 ? 300 : 100);
    auto shared = std::make_shared<Shared>();
    shared->published.resize(static_cast<std::size_t>(kPaced + burst));
    // In waves of 50: a thousand authentications at once would overrun the pool's bound on
    // waiting callers (64), which refuses the rest at once.
    for (std::size_t i = 0; i < sessions; ++i) {
      asio::co_spawn(asio::make_strand(runtime.io()),
                     session(endpoints[i % endpoints.size()], subscribe.url(), token, target, shared), asio::detached);
      if ((i + 1) % 50 == 0) wait_until([&] { return shared->ready.load() == i + 1; }, 30s);
    }
    if (!wait_until([&] { return shared->ready.load() == sessions; }, 120s)) {
      std::fprintf(stderr, "only %zu of %zu sessions subscribed\n", shared->ready.load(), sessions);
      return 1;
    }
    if (sessions == 1000) {
      std::this_thread::sleep_for(2s);  // idle: nothing but pings
      rss_idle = rss_kib(subscribe.process().pid());
    }
    // Paced: one event every 20 ms, for latency.
    for (int n = 0; n < kPaced; ++n) {
      (void)publish(*shared, n);
      std::this_thread::sleep_for(20ms);
    }
    wait_until([&] { return shared->received.load() >= sessions * kPaced; }, 60s);
    std::vector<double> paced;
    {
      std::lock_guard lock(shared->mutex);
      paced = shared->latencies_ms;
    }
    // Burst: back to back, for throughput (fewer than the 512 frames a queue holds).
    const auto start = Clock::now();
    for (int n = kPaced; n < kPaced + burst; ++n) (void)publish(*shared, n);
    const std::size_t expected = sessions * static_cast<std::size_t>(kPaced + burst);
    const bool all = wait_until([&] { return shared->received.load() >= expected; }, 120s);
    double seconds;
    {
      std::lock_guard lock(shared->mutex);
      seconds = std::chrono::duration<double>(shared->last_receipt - start).count();
    }
    const double burst_deliveries = static_cast<double>(shared->received.load() - sessions * kPaced);
    std::printf("| %zu | %.0f%s | %.2f | %.2f |\n", sessions, burst_deliveries / seconds, all ? "" : " (frames lost)",
                percentile(paced, 0.50), percentile(paced, 0.99));
    std::fflush(stdout);
    proto::SubscribeServerEnvelope last;
    last.payload = proto::UserStatusChange{proto::UserRef{"bench-target", vostrel_e2e::kDomain}, -1};
    (void)runtime.run(producer->produce_user_status_event(target, std::move(last)));
    std::this_thread::sleep_for(1500ms);
  }
  std::printf("\nserver resident memory: %ld KiB before the sessions, %ld KiB with 1,000 idle authenticated "
              "sessions (%.1f KiB per session)\n",
              rss_before, rss_idle, static_cast<double>(rss_idle - rss_before) / 1000.0);
  for (auto& e : endpoints) e.close();
  return 0;
}
