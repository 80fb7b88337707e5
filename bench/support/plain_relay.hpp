#pragma once
// The plain UDP forwarder (bench/support/udp_forwarder.cpp) as a child process, and one round of
// plain UDP members through it at a media bench's rate: the same fan-out without encryption or
// framing, whose CPU time per relayed datagram is the floor the media relays are read against.

#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/media_bench.hpp"

extern char** environ;

namespace vostrel_bench {

class PlainForwarder {
 public:
  // None when the program did not start or print its port.
  static std::unique_ptr<PlainForwarder> start() {
    int out[2];
    if (::pipe(out) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char program[] = VOSTREL_UDP_FORWARDER;
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    const int rv = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rv != 0) {
      ::close(out[0]);
      return nullptr;
    }
    std::unique_ptr<PlainForwarder> forwarder(new PlainForwarder(pid));
    char line[16] = {};
    const ssize_t n = ::read(out[0], line, sizeof line - 1);
    ::close(out[0]);
    if (n <= 0) return nullptr;
    forwarder->port_ = static_cast<std::uint16_t>(std::atoi(line));
    return forwarder;
  }
  PlainForwarder(const PlainForwarder&) = delete;
  PlainForwarder& operator=(const PlainForwarder&) = delete;
  ~PlainForwarder() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  explicit PlainForwarder(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::uint16_t port_ = 0;
};

struct PlainLoad {
  std::size_t members = 0;
  std::size_t senders = 0;  // the first `senders` members send
  std::size_t burst = 1;    // datagrams a sender sends at each tick
  std::size_t bytes = 0;    // payload of each
  std::chrono::microseconds interval{20'000};
  std::chrono::milliseconds duration{5'000};
  double loss = 0;  // the share of its datagrams a sender drops before they leave
};

struct PlainRound {
  std::size_t sent = 0;     // datagrams that left the senders
  std::size_t relayed = 0;  // datagrams the members received
  double cpu_seconds = 0;   // the forwarder's
  std::uint64_t sleeps = 0;  // the forwarder's (see vostrel_bench::sleeps)
  double cpu_us_per_relayed() const {
    return relayed > 0 ? cpu_seconds * 1e6 / static_cast<double>(relayed) : 0.0;
  }
  double sleeps_per_relayed() const {
    return relayed > 0 ? static_cast<double>(sleeps) / static_cast<double>(relayed) : 0.0;
  }
};

// " 1.23x": ours over the floor, for a summary line.
inline std::string times(double ours, double floor) {
  char text[32];
  std::snprintf(text, sizeof text, " %.2fx", floor > 0 ? ours / floor : 0.0);
  return text;
}

// One round of `load` through `forwarder`, in a group of its own; the members read until 1 s after
// the last send.
inline PlainRound plain_round(PlainForwarder& forwarder, const PlainLoad& load) {
  static std::uint32_t next_group = 1;
  const std::uint32_t group = next_group++;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(forwarder.port());
  std::vector<pollfd> fds;
  for (std::size_t i = 0; i < load.members; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int buffer = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::send(fd, &group, sizeof group, 0);
    fds.push_back({fd, POLLIN, 0});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // joins taken in

  PlainRound round;
  std::atomic<std::size_t> relayed{0};
  const auto stop_reading = std::chrono::steady_clock::now() + load.duration + std::chrono::seconds(1);
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(65536);
    while (std::chrono::steady_clock::now() < stop_reading) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        while (::recv(p.fd, buffer.data(), buffer.size(), 0) > 0) relayed.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  const double cpu_before = cpu_seconds(forwarder.pid());
  const std::uint64_t sleeps_before = sleeps(forwarder.pid());
  std::vector<std::uint8_t> payload(4 + load.bytes, 'p');
  std::memcpy(payload.data(), &group, sizeof group);
  std::mt19937 random(group);
  std::bernoulli_distribution drop(load.loss);
  auto next = std::chrono::steady_clock::now();
  const auto until = next + load.duration;
  while (next < until) {
    for (std::size_t s = 0; s < load.senders; ++s) {
      for (std::size_t b = 0; b < load.burst; ++b) {
        if (load.loss > 0 && drop(random)) continue;
        if (::send(fds[s].fd, payload.data(), payload.size(), 0) > 0) ++round.sent;
      }
    }
    next += load.interval;
    std::this_thread::sleep_until(next);
  }
  reader.join();
  round.cpu_seconds = cpu_seconds(forwarder.pid()) - cpu_before;
  round.sleeps = sleeps(forwarder.pid()) - sleeps_before;
  round.relayed = relayed.load();
  for (auto& p : fds) ::close(p.fd);
  return round;
}

}  // namespace vostrel_bench
