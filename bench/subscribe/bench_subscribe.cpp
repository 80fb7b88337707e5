// Event fan-out of `vostrel-server subscribe`, end to end, beside the broker alone: events published
// on the broker's presence exchange reach 1, 100 and 1,000 authenticated sessions subscribed to one
// key, read with the project's own WebTransport client; the same number of the same messages (body
// and header table) go from a fanout exchange straight to as many broker consumers (a queue each, a
// prefetch window, batched acknowledgements, as the server's own consumer takes them). Rounds
// alternate between the two. Every delivery is counted by its receiver; a round ends when all have
// arrived or nothing has for two seconds, and reports what arrived. What is missing then is waited
// for up to 20 more quiet seconds: what arrives is late, what the service dropped for a full
// outbound queue (its WARN lines) is counted apart, and only the rest is lost.
//
// Both sides publish the same pre-built message (the body and header table the service's producer
// makes for such an event) over one raw channel, a burst from one coroutine, and differ only in the
// exchange: through the service's producer (the event encoded, its header table built and a log
// call per publication) and with a thread hop per message, both sides were bound by the publisher,
// ours the more so.
//
// Per round: deliveries per second (first publication to last receipt), the CPU time per delivery
// of the subscribe process and of the broker (summed over their threads), and losses. Then the
// paced latency (p50/p99, one event every 20 ms) and the server's resident memory per idle
// authenticated session. Needs scripts/services.sh; run in an optimised build:
//   cmake --build build/bench --target bench_subscribe vostrel-server &&
//   build/bench/bench/subscribe/bench_subscribe [rounds]
// `bench_subscribe [rounds] [sizes...]` runs other sizes than 1, 100 and 1,000 (at most 1,000);
// `bench_subscribe idle [sessions] [pause]` (1,000 by default) measures only the idle sessions'
// memory; with a pause it prints the server's pid and waits that many seconds before the sessions
// open and again before they close, for a heap profiler to attach and to see what they hold.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "common/tests/runtime.hpp"
#include "events/amqp.hpp"
#include "events/encode.hpp"
#include "events/exchange.hpp"
#include "events/headers.hpp"
#include "events/producer.hpp"
#include "subscribe/tests/subscribe_client.hpp"
#include "tests/support/subscribe_harness.hpp"

namespace asio = boost::asio;
namespace amqp = vostrel_events::amqp;
namespace proto = vostrel_models::proto;
namespace wt = vostrel_net::webtransport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vostrel_subscribe::testing::SubscribeClient;

namespace {

// What the receivers of one round saw.
struct Tally {
  std::mutex mutex;
  std::atomic<std::size_t> received{0};
  Clock::time_point last_receipt;
  std::vector<Clock::time_point> published;  // paced events, by number
  std::vector<double> latencies_ms;

  void got(Clock::time_point now) {
    ++received;
    std::lock_guard lock(mutex);
    last_receipt = std::max(last_receipt, now);
  }
};

struct SessionShared {
  std::atomic<std::size_t> ready{0}, failed{0};
  std::atomic<std::size_t> opening{0};  // sessions not yet subscribed nor failed
  std::mutex mutex;
  std::map<std::string, std::size_t> failed_at;  // by the step that failed
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
  std::shared_ptr<Tally> current() {
    std::lock_guard lock(mutex);
    return tally;
  }
};

// One session: authenticate, subscribe to the target's status, then count events until the one
// numbered -1, answering pings. Events numbered below 1,000,000 are paced ones and are timed.
asio::awaitable<void> session(wt::ClientEndpoint& endpoint, std::string url, std::string token, std::string target,
                              std::shared_ptr<SessionShared> shared) {
  auto fail = [&](std::string step) {
    --shared->opening;
    {
      std::lock_guard lock(shared->mutex);
      ++shared->failed_at[std::move(step)];
    }
    ++shared->failed;
  };
  auto connected = co_await endpoint.connect(url);
  if (!connected) co_return fail("connect (" + connected.error().message() + ")");
  auto stream = co_await connected->open_bi();
  if (!stream) co_return fail("open stream (" + stream.error().message() + ")");
  std::optional<SubscribeClient> client(std::in_place, std::move(*connected), std::move(*stream));
  proto::AuthenticateRequest auth;
  auth.credential = proto::BearerAuthenticate{token};
  if (!co_await client->send_payload(auth)) co_return fail("send credentials");
  auto ok = co_await client->next_non_ping(60s);
  if (!ok) co_return fail("authenticate (no answer)");
  if (!std::holds_alternative<proto::SubscribeSuccess>(ok->payload)) {
    co_return fail("authenticate (answer " + std::to_string(ok->payload.index()) + ")");
  }
  proto::SubscribeEventsRequest request;
  proto::SubscriptionFilters filters;
  filters.user_ref = target;
  request.subscriptions.push_back(proto::EventSubscription{"UserStatusChange", filters});
  if (!co_await client->send_payload(request)) co_return fail("send subscription");
  auto subscribed = co_await client->next_non_ping(60s);
  if (!subscribed || !std::holds_alternative<proto::SubscribeEventsSuccess>(subscribed->payload)) {
    co_return fail("subscribe");
  }
  --shared->opening;
  ++shared->ready;
  // No timeout on the reads: a read that loses a race with a timer may lose its bytes.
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
    auto tally = shared->current();
    tally->got(now);
    const auto n = static_cast<std::size_t>(change->status);
    std::lock_guard lock(tally->mutex);
    if (n < tally->published.size()) {
      tally->latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - tally->published[n]).count());
    }
  }
  client->session().close(0, "done");
}

// One broker consumer on a channel of its own: counts every delivery, acknowledges what arrived
// together with one ack, until its stream ends.
asio::awaitable<void> broker_consumer(amqp::Channel channel, amqp::DeliveryStream stream,
                                      std::shared_ptr<std::shared_ptr<Tally>> tally, std::shared_ptr<std::mutex> mutex) {
  for (;;) {
    auto take = stream.next();
    auto next = co_await std::move(take);
    if (!next || !next->has_value()) co_return;
    std::uint64_t last = (*next)->delivery_tag;
    std::shared_ptr<Tally> t;
    {
      std::lock_guard lock(*mutex);
      t = *tally;
    }
    t->got(Clock::now());
    for (int i = 1; i < 128; ++i) {
      auto more = stream.try_next();
      if (!more) break;
      last = more->delivery_tag;
      t->got(Clock::now());
    }
    auto ack = channel.ack(last, true);
    if (!co_await std::move(ack)) co_return;
  }
}

// A consumer with a queue of its own bound to `fanout`, on a channel of its own.
asio::awaitable<bool> add_broker_consumer(std::shared_ptr<amqp::Connection> conn, std::string fanout,
                                          std::shared_ptr<std::shared_ptr<Tally>> tally,
                                          std::shared_ptr<std::mutex> mutex) {
  auto channel = co_await conn->open_channel();
  if (!channel) co_return false;
  auto queue = co_await channel->declare_queue("", amqp::QueueOptions{false, true, true});
  if (!queue || !co_await channel->bind_queue(*queue, fanout, "") || !co_await channel->qos(512)) co_return false;
  auto stream = co_await channel->consume(*queue, "");
  if (!stream) co_return false;
  asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                 broker_consumer(*channel, std::move(*stream), std::move(tally), std::move(mutex)), asio::detached);
  co_return true;
}

// The publishing channel and the fanout exchange of this run.
asio::awaitable<bool> open_publisher(amqp::Connection& conn, std::string fanout, std::optional<amqp::Channel>& out) {
  auto channel = co_await conn.open_channel();
  if (!channel || !co_await channel->declare_exchange(fanout, amqp::ExchangeOptions{"fanout", false, true})) {
    co_return false;
  }
  out.emplace(std::move(*channel));
  co_return true;
}

// Publishes `count` copies of one message, each once the last was written.
asio::awaitable<void> publish_burst(amqp::Channel& channel, std::string exchange,
                                    const amqp::FieldTable& headers, const std::string& body, int count) {
  for (int n = 0; n < count; ++n) {
    auto publish = channel.publish(exchange, "", headers, body);
    if (!co_await std::move(publish)) co_return;
  }
}

// CPU time of a process so far, in nanoseconds, over all its threads.
double cpu_ns(pid_t pid) {
  double total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream s(dir + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (s >> ns) total += ns;
  }
  closedir(d);
  return total;
}

// The node started by scripts/services.sh writes its pid file; a node started otherwise is found
// by its name ($VOSTREL_RABBITMQ_NODE) among the broker processes.
pid_t broker_pid() {
  const char* base = std::getenv("VOSTREL_RUN_DIR");
  std::ifstream f(std::string(base ? base : "/var/tmp/vostrel") + "/rabbitmq/pid");
  pid_t pid = 0;
  if (f >> pid && pid > 0) return pid;
  const char* node = std::getenv("VOSTREL_RABBITMQ_NODE");
  const std::string wanted = std::string("RABBITMQ_NODENAME=") + (node ? node : "vostrel@localhost");
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  while (auto* e = readdir(d)) {
    const pid_t candidate = std::atoi(e->d_name);
    if (candidate <= 0) continue;
    std::ifstream comm("/proc/" + std::string(e->d_name) + "/comm");
    std::string name;
    if (!(comm >> name) || name != "beam.smp") continue;
    std::ifstream environ("/proc/" + std::string(e->d_name) + "/environ");
    std::string entry;
    while (std::getline(environ, entry, '\0')) {
      if (entry == wanted) {
        pid = candidate;
        break;
      }
    }
    if (pid > 0) break;
  }
  closedir(d);
  return pid;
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

// Waits until `expected` have arrived or none has for `quiet`.
void settle(Tally& tally, std::size_t expected, Clock::duration quiet = 2s) {
  std::size_t seen = tally.received.load();
  auto quiet_since = Clock::now();
  while (tally.received.load() < expected && Clock::now() - quiet_since < quiet) {
    std::this_thread::sleep_for(2ms);
    if (const auto now = tally.received.load(); now != seen) {
      seen = now;
      quiet_since = Clock::now();
    }
  }
}

struct Round {
  double per_second = 0, server_us = 0, broker_us = 0;
  std::size_t delivered = 0, expected = 0;
  std::size_t late = 0;  // arrived after the round ended
};

// Occurrences of `needle` in `text` from `from` on.
std::size_t count_in(const std::string& text, std::string_view needle, std::size_t from) {
  std::size_t n = 0;
  for (auto at = text.find(needle, from); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Publishes a burst of `burst` messages with `publish` and measures until they have arrived.
Round measure(Tally& tally, std::size_t receivers, int burst, pid_t server, pid_t broker,
              const std::function<void()>& publish) {
  Round r;
  r.expected = receivers * static_cast<std::size_t>(burst);
  const double server0 = server > 0 ? cpu_ns(server) : 0, broker0 = cpu_ns(broker);
  const auto start = Clock::now();
  publish();
  settle(tally, r.expected);
  const double server1 = server > 0 ? cpu_ns(server) : 0, broker1 = cpu_ns(broker);
  r.delivered = tally.received.load();
  Clock::time_point last;
  {
    std::lock_guard lock(tally.mutex);
    last = tally.last_receipt;
  }
  const double seconds = std::chrono::duration<double>(last - start).count();
  const double n = static_cast<double>(std::max<std::size_t>(r.delivered, 1));
  r.per_second = seconds > 0 ? static_cast<double>(r.delivered) / seconds : 0;
  r.server_us = (server1 - server0) / n / 1000.0;
  r.broker_us = (broker1 - broker0) / n / 1000.0;
  // Deliveries that stalled past the two quiet seconds are late, not lost: on a loaded machine
  // whole bursts have resumed after such a gap, on both sides.
  if (r.delivered < r.expected) {
    settle(tally, r.expected, 20s);
    r.late = tally.received.load() - r.delivered;
  }
  return r;
}

std::string spread(std::vector<double> v, const char* format) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, format, v[v.size() / 2]);
  std::string out = buf;
  std::snprintf(buf, sizeof buf, " (");
  out += buf;
  std::snprintf(buf, sizeof buf, format, v.front());
  out += buf;
  out += "–";
  std::snprintf(buf, sizeof buf, format, v.back());
  out += buf;
  out += ")";
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  // `idle [sessions]` only measures the resident memory of idle sessions.
  const bool idle_only = argc > 1 && std::string_view(argv[1]) == "idle";
  const int rounds = !idle_only && argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::size_t idle_sessions = idle_only && argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const auto idle_pause = std::chrono::seconds(idle_only && argc > 3 ? std::max(0, std::atoi(argv[3])) : 0);
  vostrel_e2e::ApiProcess api("bench");
  if (!api.wait_for("server started")) {
    std::fprintf(stderr, "api did not start:\n%s\n", api.log().c_str());
    return 1;
  }
  // The server at its default log level, as it runs in production.
  ::unsetenv("SPDLOG_LEVEL");
  vostrel_e2e::SubscribeProcess subscribe(api);
  if (!subscribe.ready()) {
    std::fprintf(stderr, "subscribe did not start:\n%s\n", subscribe.process().log().c_str());
    return 1;
  }
  // The bench's own per-publication lines stay out of its measurements.
  spdlog::set_level(spdlog::level::warn);
  const pid_t server = subscribe.process().pid(), broker = broker_pid();
  if (broker <= 0) {
    std::fprintf(
        stderr,
        "no broker: no pid under $VOSTREL_RUN_DIR/rabbitmq/pid, no beam.smp of $VOSTREL_RABBITMQ_NODE\n");
    return 1;
  }
  // A user per session, as subscribers are: sessions of one user all write that user's one live row.
  const std::size_t max_sessions = idle_only ? idle_sessions : 1000;
  api.sql("INSERT INTO users (username, home_server, date_created) SELECT 'benchsub' || g, '" +
          std::string(vostrel_e2e::kDomain) + "', NOW() FROM generate_series(0, " +
          std::to_string(max_sessions - 1) + ") AS g");
  api.sql(
      "INSERT INTO user_server_roles (user_ref, role_id) SELECT username || '@' || home_server, r.id "
      "FROM users, server_roles AS r WHERE username LIKE 'benchsub%' AND r.name = 'Member'");
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < max_sessions; ++i)
    tokens.push_back(api.bearer_token("benchsub" + std::to_string(i)));
  const std::string target = "bench-target@" + std::string(vostrel_e2e::kDomain);

  vostrel_common::testing::Runtime runtime(4);
  // Publications run on a thread of their own: behind the receivers' handlers on `runtime`, a
  // burst left one event at a time, as fast as the busiest side let it.
  vostrel_common::testing::Runtime publishing(1);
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
  auto envelope = [&](std::int32_t n) {
    proto::SubscribeServerEnvelope event;
    event.payload = proto::UserStatusChange{proto::UserRef{"bench-target", vostrel_e2e::kDomain}, n};
    return event;
  };

  // The broker alone: a fanout exchange of this run, its consumers added per size.
  const std::string fanout = "bench.fanout." + std::to_string(::getpid());
  auto publisher_conn = runtime.run(amqp::Connection::open(vostrel_e2e::rabbitmq_url()));
  if (!publisher_conn) return 1;
  std::optional<amqp::Channel> publisher;
  if (!runtime.run(open_publisher(**publisher_conn, fanout, publisher))) return 1;
  // The body and header table the service's producer puts on such an event: the broker handles the
  // same message on both sides. Its number marks it as part of a burst (not timed).
  auto body_bytes = vostrel_events::encode::encode_payload(envelope(1'000'000));
  if (!body_bytes) return 1;
  const std::string body(body_bytes->begin(), body_bytes->end());
  const amqp::FieldTable headers =
      vostrel_events::headers::build_user_status_headers(target, "UserStatusChange");
  const std::string presence(vostrel_events::exchange::name(vostrel_events::EventExchange::Presence));
  auto broker_tally = std::make_shared<std::shared_ptr<Tally>>(std::make_shared<Tally>());
  auto broker_tally_mutex = std::make_shared<std::mutex>();
  std::vector<std::shared_ptr<amqp::Connection>> consumer_conns;
  std::size_t consumers = 0;

  // Opens `sessions`, at most 100 of them opening at a time: 1,000 at once on a loaded machine ran
  // into the 10 s handshake timeout, and their credential checks into the database pool's 4 s
  // wait. A session that fails is counted, not waited for. False when some failed.
  auto open_sessions = [&](std::size_t sessions, const std::shared_ptr<SessionShared>& shared) {
    for (std::size_t i = 0; i < sessions; ++i) {
      wait_until([&] { return shared->opening.load() < 100; }, 60s);
      ++shared->opening;
      asio::co_spawn(asio::make_strand(runtime.io()),
                     session(endpoints[i % endpoints.size()], subscribe.url(), tokens[i], target, shared),
                     asio::detached);
    }
    wait_until([&] { return shared->ready.load() + shared->failed.load() == sessions; }, 300s);
    if (shared->ready.load() == sessions) return true;
    std::fprintf(stderr, "%zu of %zu sessions subscribed, %zu failed:", shared->ready.load(), sessions,
                 shared->failed.load());
    {
      std::lock_guard lock(shared->mutex);
      for (const auto& [step, n] : shared->failed_at) std::fprintf(stderr, " %zu at %s;", n, step.c_str());
    }
    std::fprintf(stderr, " the service's warnings, errors and sessions that ended:\n");
    std::istringstream log(subscribe.process().log());
    for (std::string line; std::getline(log, line);) {
      if (line.find(" warn ") != std::string::npos || line.find(" error ") != std::string::npos ||
          line.find("connection ended") != std::string::npos) {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
    }
    return false;
  };
  // Resident memory per session, over what the server held before they opened, once they idle.
  auto idle_bytes_per_session = [&](std::size_t sessions, long rss_before) {
    std::this_thread::sleep_for(2s);  // idle: nothing but pings
    return (rss_kib(server) - rss_before) * 1024 / static_cast<long>(sessions);
  };
  if (idle_only) {
    if (idle_pause.count() > 0) {
      std::printf("server pid %d; sessions open in %lld s\n", static_cast<int>(server),
                  static_cast<long long>(idle_pause.count()));
      std::fflush(stdout);
      std::this_thread::sleep_for(idle_pause);
    }
    const long rss_before = rss_kib(server);
    auto shared = std::make_shared<SessionShared>();
    if (!open_sessions(idle_sessions, shared)) return 1;
    const long idle = idle_bytes_per_session(idle_sessions, rss_before);
    std::printf(
        "server resident memory per idle authenticated session (%zu sessions): %ld bytes (%.1f KiB); "
        "%ld KiB before them\n",
        idle_sessions, idle, static_cast<double>(idle) / 1024.0, rss_before);
    std::fflush(stdout);
    std::this_thread::sleep_for(idle_pause);
    (void)publishing.run(producer->produce_user_status_event(target, envelope(-1)));
    std::this_thread::sleep_for(1500ms);
    for (auto& e : endpoints) e.close();
    return 0;
  }

  std::printf("%d alternating rounds per size; median (lowest–highest)\n\n", rounds);
  std::printf(
      "| subscribers | ours: deliveries/s | ours: server CPU µs/delivery | ours: broker CPU µs/delivery | "
      "broker alone: deliveries/s | broker alone: CPU µs/delivery | ours ÷ broker alone | ours: dropped by "
      "the server / late / lost | broker alone: late / lost |\n"
      "|---|---|---|---|---|---|---|---|---|\n");
  std::vector<std::string> latency_lines;
  long idle_per_session = -1;
  std::size_t idle_at = 100;  // the most sessions measured idle, from 100 on
  // Sizes after the rounds, when given, replace 1, 100 and 1,000.
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i)
    sizes.push_back(std::clamp<std::size_t>(std::atoi(argv[i]), 1, max_sessions));
  if (sizes.empty()) sizes = {1, 100, 1000};
  for (std::size_t sessions : sizes) {
    // 40,000 deliveries a round at every size: at one subscriber 5,000 took under 0.1 s on a quiet
    // machine, too short a window for its rate.
    const int burst = std::max(100, 40000 / static_cast<int>(sessions));
    const long rss_before = rss_kib(server);
    auto shared = std::make_shared<SessionShared>();
    if (!open_sessions(sessions, shared)) return 1;
    const long idle = idle_bytes_per_session(sessions, rss_before);
    if (sessions >= idle_at) {
      idle_at = sessions;
      idle_per_session = idle;
    }
    // Shown at once, so that a later failure does not hide it.
    if (sessions >= 100) std::fprintf(stderr, "resident memory per idle session at %zu sessions: %.1f KiB\n", sessions, idle / 1024.0);

    // As many broker consumers, over up to eight connections.
    while (consumers < sessions) {
      if (consumer_conns.size() < 8) {
        auto c = runtime.run(amqp::Connection::open(vostrel_e2e::rabbitmq_url()));
        if (!c) return 1;
        consumer_conns.push_back(*c);
      }
      auto& conn = consumer_conns[consumers % consumer_conns.size()];
      if (!runtime.run(add_broker_consumer(conn, fanout, broker_tally, broker_tally_mutex))) return 1;
      ++consumers;
    }

    std::vector<double> ours_rate, ours_cpu, ours_broker, alone_rate, alone_cpu, ratio;
    std::size_t ours_dropped = 0, ours_late = 0, ours_lost = 0, alone_late = 0, alone_lost = 0;
    for (int round = 0; round < rounds; ++round) {
      {
        auto tally = std::make_shared<Tally>();
        {
          std::lock_guard lock(shared->mutex);
          shared->tally = tally;
        }
        const std::size_t log_from = subscribe.process().log().size();
        auto r = measure(*tally, sessions, burst, server, broker,
                         [&] { publishing.run(publish_burst(*publisher, presence, headers, body, burst)); });
        // The service drops an event for a session whose outbound queue is full, with a WARN each.
        const std::size_t dropped =
            count_in(subscribe.process().log(), "outbound queue full, dropping", log_from);
        const std::size_t arrived = r.delivered + r.late;
        ours_dropped += dropped;
        ours_late += r.late;
        ours_lost += r.expected - std::min(r.expected, arrived + dropped);
        ours_rate.push_back(r.per_second);
        ours_cpu.push_back(r.server_us);
        ours_broker.push_back(r.broker_us);
      }
      {
        auto tally = std::make_shared<Tally>();
        {
          std::lock_guard lock(*broker_tally_mutex);
          *broker_tally = tally;
        }
        auto r = measure(*tally, sessions, burst, 0, broker,
                         [&] { publishing.run(publish_burst(*publisher, fanout, headers, body, burst)); });
        alone_rate.push_back(r.per_second);
        alone_cpu.push_back(r.broker_us);
        alone_late += r.late;
        alone_lost += r.expected - std::min(r.expected, r.delivered + r.late);
      }
      ratio.push_back(alone_rate.back() > 0 ? ours_rate.back() / alone_rate.back() : 0);
    }
    std::printf("| %zu | %s | %s | %s | %s | %s | %s | %zu / %zu / %zu | %zu / %zu |\n", sessions,
                spread(ours_rate, "%.0f").c_str(), spread(ours_cpu, "%.1f").c_str(),
                spread(ours_broker, "%.1f").c_str(), spread(alone_rate, "%.0f").c_str(),
                spread(alone_cpu, "%.1f").c_str(), spread(ratio, "%.2f").c_str(), ours_dropped, ours_late,
                ours_lost, alone_late, alone_lost);
    std::fflush(stdout);

    // Paced: one event every 20 ms, for latency.
    constexpr int kPaced = 50;
    auto tally = std::make_shared<Tally>();
    tally->published.resize(kPaced);
    {
      std::lock_guard lock(shared->mutex);
      shared->tally = tally;
    }
    for (int n = 0; n < kPaced; ++n) {
      {
        std::lock_guard lock(tally->mutex);
        tally->published[static_cast<std::size_t>(n)] = Clock::now();
      }
      (void)publishing.run(producer->produce_user_status_event(target, envelope(n)));
      std::this_thread::sleep_for(20ms);
    }
    settle(*tally, sessions * kPaced);
    std::vector<double> paced;
    {
      std::lock_guard lock(tally->mutex);
      paced = tally->latencies_ms;
    }
    char line[160];
    std::snprintf(line, sizeof line, "| %zu | %.2f | %.2f |", sessions, percentile(paced, 0.50), percentile(paced, 0.99));
    latency_lines.emplace_back(line);
    (void)publishing.run(producer->produce_user_status_event(target, envelope(-1)));
    std::this_thread::sleep_for(1500ms);
  }
  std::printf("\n| subscribers | p50 ms (paced) | p99 ms (paced) |\n|---|---|---|\n");
  for (const auto& l : latency_lines) std::printf("%s\n", l.c_str());
  if (idle_per_session >= 0) {
    std::printf(
        "\nserver resident memory per idle authenticated session (%zu sessions): %ld bytes (%.1f KiB)\n",
        idle_at, idle_per_session, static_cast<double>(idle_per_session) / 1024.0);
  }
  for (auto& c : consumer_conns) (void)runtime.run(c->close(200, "done"));
  (void)runtime.run(publisher->delete_exchange(fanout));
  (void)runtime.run((*publisher_conn)->close(200, "done"));
  for (auto& e : endpoints) e.close();
  return 0;
}
