#include "common/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <string>

#include <boost/asio/strand.hpp>

namespace vostrel_common::runtime {

namespace asio = boost::asio;

namespace {
std::atomic<Workers*> g_workers{nullptr};

// A context's strands share mutexes from a fixed pool of its strand service, each made on the
// first strand that hashes to it and kept for the context's life. Made one by one under a burst
// of sessions, they lie scattered among the burst's memory and keep its pages resident after it
// is freed; made here, they lie together. Enough strands are made for every slot to be taken.
void make_strand_mutexes(asio::io_context& context) {
  constexpr int kStrands = 4096;  // for 193 slots
  for (int i = 0; i < kStrands; ++i) (void)asio::make_strand(context);
}
}  // namespace

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

rlim_t raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

Workers::Workers(unsigned count) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    make_strand_mutexes(*contexts_.back());
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  try {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        std::string name = "vostrel-w" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        contexts_[i]->run();
      });
    }
  } catch (...) {
    stop();
    throw;
  }
}

Workers::~Workers() {
  stop();
  for (auto& c : contexts_) c->shutdown();
}

std::vector<asio::any_io_executor> Workers::executors() const {
  std::vector<asio::any_io_executor> out;
  for (const auto& c : contexts_) out.push_back(c->get_executor());
  return out;
}

void Workers::stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool Workers::owns(const asio::io_context& context) const {
  for (const auto& c : contexts_) {
    if (c.get() == &context) return true;
  }
  return false;
}

void install(Workers* workers) { g_workers.store(workers); }

bool is_worker_executor(const asio::any_io_executor& executor) {
  Workers* w = g_workers.load();
  if (w == nullptr) return false;
  const auto* plain = executor.target<asio::io_context::executor_type>();
  return plain != nullptr && w->owns(plain->context());
}

std::vector<asio::any_io_executor> listening_executors(const asio::any_io_executor& fallback) {
  if (Workers* w = g_workers.load(); w != nullptr) return w->executors();
  return {fallback};
}

}  // namespace vostrel_common::runtime
