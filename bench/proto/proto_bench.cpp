// The relay hot paths of the codec: encoding a relayed audio chunk into a reused buffer and
// decoding a client datagram. Reports ns per operation and heap allocations per operation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "models/proto/messages.hpp"

namespace proto = vostrel_models::proto;

namespace {
// The replaced operator new adds one to a process-wide counter, which each benchmark reads right
// before and right after its loop; the difference is reported per iteration. Messages and buffers
// that the loop reuses are therefore built before the first reading. Frees are not counted, but an
// allocation by any thread between the two readings is.
std::atomic<std::size_t> allocations{0};
}  // namespace

// Counting replacement of the global allocation functions (GCC flags malloc/free here by mistake).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The standard array and nothrow forms call this one by default, so they are counted too.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like running out of memory, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void report_allocations(benchmark::State& state, std::size_t before) {
  const std::size_t during = allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(during), benchmark::Counter::kAvgIterations);
}

void BM_EncodeVoiceRxPacket1024(benchmark::State& state) {
  proto::VoiceServerEnvelope envelope{
      proto::VoiceRxPacket{.connection_id = "5f0c6a4e-8d7b-4a57-9c1e-2b3f4d5e6a7b",
                           .sequence = 123456,
                           .sender = proto::UserRef{"someone", "chat.example.org"},
                           .data = std::string(1024, '\x5a')}};
  auto& packet = std::get<6>(envelope.payload);
  proto::Buffer buffer;
  // Reserved before counting starts, so this room for the 1,024 audio bytes and the fields around
  // them is not charged to the loop.
  buffer.reserve(2048);
  const std::size_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    ++packet.sequence;
    buffer.clear();
    if (!envelope.encode_length_delimited(buffer)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  report_allocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_EncodeVoiceRxPacket1024);

// A VoiceClientEnvelope frame of exactly 1200 bytes carrying a VoiceTxPacket.
proto::Buffer client_datagram_1200() {
  // The frame is longer than its audio, so the search goes up from below the target. It ends only
  // when some audio length gives exactly 1200 bytes, so another target needs a start that still
  // lies below it.
  for (std::size_t n = 1100;; ++n) {
    std::string audio(n, '\x33');
    proto::Buffer frame;
    if (!proto::VoiceClientEnvelope{proto::VoiceTxPacket{audio}}.encode_length_delimited(frame)) std::abort();
    if (frame.size() == 1200) return frame;
  }
}

void BM_DecodeClientEnvelope1200(benchmark::State& state) {
  const proto::Buffer datagram = client_datagram_1200();
  const std::size_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto decoded = proto::VoiceClientEnvelope::decode_length_delimited(datagram);
    if (!decoded || decoded->payload.index() != 3) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  report_allocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * datagram.size()));
}
BENCHMARK(BM_DecodeClientEnvelope1200);

}  // namespace

BENCHMARK_MAIN();
