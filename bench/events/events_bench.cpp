// Publications per second and publish-to-sink latency (p50, p99) through the local broker, with
// 1, 8 and 64 publishers sharing one producer. Each publication is a channel event whose filter
// key carries its sequence number; the consumer's sink stamps its arrival.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "events/consumer.hpp"
#include "events/producer.hpp"

namespace asio = boost::asio;
using namespace vostrel_events;
using Clock = std::chrono::steady_clock;

namespace {

// Sequence numbers run from 0 to 4095 and index both the sink's arrival slots and Bench::sent.
constexpr int kPerIteration = 4096;

// Send and arrival stamps both come from this monotonic clock, so their difference is a duration
// that wall-clock changes cannot disturb.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Records the arrival of "{prefix}:{seq}" keys.
class LatencySink : public EventSink {
 public:
  // The slots are created at full size here because atomics can be neither copied nor moved, so
  // the vector could not grow later.
  explicit LatencySink(std::string prefix) : prefix_(std::move(prefix) + ":"), arrived_(kPerIteration) {}
  // Runs on the consumer's side while the benchmark thread polls count(). With the prefix
  // "bench7:", the key "bench7:17" stamps slot 17; keys with another prefix or a number out of
  // range are ignored.
  void send_filtered_event(SubscribeEventType, std::string_view key, std::span<const std::uint8_t>) override {
    if (key.substr(0, prefix_.size()) != prefix_) return;
    int seq = std::atoi(std::string(key.substr(prefix_.size())).c_str());
    if (seq < 0 || seq >= kPerIteration) return;
    // The stamp is stored before the count goes up, so a thread that sees the count also sees the
    // stamps behind it.
    arrived_[static_cast<std::size_t>(seq)].store(now_ns());
    count_.fetch_add(1);
  }
  void send_audience_filtered_event(SubscribeEventType, std::string_view,
                                    const std::unordered_set<std::string>&,
                                    std::span<const std::uint8_t>) override {}
  void reset() {
    for (auto& a : arrived_) a.store(0);
    count_.store(0);
  }
  int count() const { return count_.load(); }
  std::int64_t arrived(int seq) const { return arrived_[static_cast<std::size_t>(seq)].load(); }

 private:
  std::string prefix_;
  std::vector<std::atomic<std::int64_t>> arrived_;
  std::atomic<int> count_{0};
};

proto::SubscribeServerEnvelope event() {
  proto::ChatMessageCreated created;
  created.id = "M";
  created.message = proto::ChatMessage{.text = std::string(200, 'x')};
  proto::SubscribeServerEnvelope e;
  e.payload = std::move(created);
  return e;
}

// Members are initialised in the order they are declared: the executor needs the workers, and the
// sink needs the prefix.
struct Bench {
  // As the server runs: four workers, each an io_context of its own; publishers spread over them.
  vostrel_common::runtime::Workers workers{4};
  asio::any_io_executor io = workers.executor(0);
  // The start time in the name keeps events of other runs on the same broker out of the count.
  std::string prefix = "bench" + std::to_string(now_ns());
  std::shared_ptr<LatencySink> sink = std::make_shared<LatencySink>(prefix);
  ChannelEventsProducer producer;
  ChannelEventsConsumer consumer;
  std::vector<std::int64_t> sent = std::vector<std::int64_t>(kPerIteration);
  std::string error;

  // Failures are kept in `error` instead of thrown, so that the benchmark can report them and
  // skip.
  Bench() {
    const char* url = std::getenv("VOSTREL_TEST_RABBITMQ_URL");
    if (url == nullptr) {
      error = "VOSTREL_TEST_RABBITMQ_URL is not set";
      return;
    }
    auto c = asio::co_spawn(io, ChannelEventsConsumer::connect(url, prefix), asio::use_future).get();
    auto p = asio::co_spawn(io, ChannelEventsProducer::connect(url), asio::use_future).get();
    if (!c || !p) {
      error = !c ? c.error().report() : p.error().report();
      return;
    }
    consumer = *c;
    producer = *p;
    consumer.spawn(sink);
    // Publications before the consumer has bound its queue are dropped: wait until one arrives.
    for (int i = 0; i < 300 && sink->count() == 0; ++i) {
      (void)asio::co_spawn(io, producer.produce_channel_event_str(prefix, "0", event()), asio::use_future)
          .get();
      // One attempt each 100 ms, up to 300 times, gives the consumer at least 30 seconds to bind.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (sink->count() == 0) error = "the consumer received nothing";
  }
  // The consumer's shutdown may still need the workers, so they stop only after it has ended or
  // about 5 seconds (500 waits of 10 ms) have passed.
  ~Bench() {
    consumer.close();
    consumer.stop();
    for (int i = 0; i < 500 && consumer.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    workers.stop();
  }
};

// Created once and shared by all publisher counts, so connecting and the first wait stay outside
// the timed loop.
Bench& bench() {
  static Bench b;
  return b;
}

// Publishers take interleaved numbers: with 8 of them, number 2 sends 2, 10, 18 and so on up to
// 4090, 512 in all. No two write the same element of `sent`, so it needs no lock.
asio::awaitable<void> publisher(Bench* b, int first, int step, std::shared_ptr<std::atomic<int>> failures) {
  const auto envelope = event();
  for (int seq = first; seq < kPerIteration; seq += step) {
    // Stamped before the publish starts, so the latency includes the time spent publishing.
    b->sent[static_cast<std::size_t>(seq)] = now_ns();
    auto op = b->producer.produce_channel_event_str(b->prefix, std::to_string(seq), envelope);
    if (!co_await std::move(op)) failures->fetch_add(1);
  }
}

void BM_PublishToSink(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Bench& b = bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const int publishers = static_cast<int>(state.range(0));
  std::vector<double> latencies_us;
  double publish_seconds = 0;
  for (auto _ : state) {
    b.sink->reset();
    auto failures = std::make_shared<std::atomic<int>>(0);
    auto start = Clock::now();
    std::vector<std::future<void>> running;
    for (int p = 0; p < publishers; ++p) {
      running.push_back(asio::co_spawn(b.workers.executor(static_cast<std::size_t>(p) % b.workers.size()),
                                       publisher(&b, p, publishers, failures), asio::use_future));
    }
    // Waiting for every publisher also makes their writes to `sent` visible to this thread. The
    // publishing time stops here, before the wait for deliveries.
    for (auto& f : running) f.get();
    publish_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    auto limit = Clock::now() + std::chrono::seconds(60);
    // Failed publications are not waited for, and the deadline ends the wait if deliveries stop.
    while (b.sink->count() < kPerIteration - failures->load() && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // A slot with no arrival would still hold the 0 from reset() and turn into a huge negative
    // latency, so an incomplete round ends the benchmark.
    if (failures->load() > 0 || b.sink->count() < kPerIteration) {
      state.SkipWithError("publications failed or were not delivered");
      return;
    }
    for (int seq = 0; seq < kPerIteration; ++seq) {
      latencies_us.push_back(
          static_cast<double>(b.sink->arrived(seq) - b.sent[static_cast<std::size_t>(seq)]) / 1000.0);
    }
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  // Takes the sorted sample at the rank rounded down. Five iterations give 20,480 samples, so p99
  // is index 20274 (0.99 × 20479 = 20274.21).
  auto pct = [&](double q) {
    return latencies_us[static_cast<std::size_t>(q * static_cast<double>(latencies_us.size() - 1))];
  };
  // Divides by publishing time alone, whereas the items rate set below uses the whole iteration,
  // including the wait for deliveries.
  state.counters["publications_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPerIteration / publish_seconds);
  state.counters["latency_p50_us"] = pct(0.50);
  state.counters["latency_p99_us"] = pct(0.99);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPerIteration);
}

}  // namespace

// The iteration count is fixed, so every publisher count yields percentiles from the same number
// of samples.
BENCHMARK(BM_PublishToSink)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

BENCHMARK_MAIN();
