#pragma once
// What the media relay benchmarks share: a service process's CPU time and sleeps, percentiles, and a member
// joined through the project's own client (connected, authenticated, join answered).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "common/tests/runtime.hpp"
#include "tests/support/media_channel.hpp"
#include "tests/support/subscribe_harness.hpp"

#include "models/proto/messages.hpp"
#include "net/webtransport/webtransport.hpp"

namespace vostrel_bench {

// User plus system CPU seconds the process has used so far.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stoull(field);
    if (i == 13) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The times the process's threads have gone to sleep (voluntary context switches: a wait in
// epoll_wait, on a lock, a condition), each followed by a wake-up. Threads that ended are not
// counted. The wake-ups of a round differ from run to run (the members' timers fall into step or
// not), and the CPU time per relayed datagram moves with them: the two are read together.
inline std::uint64_t sleeps(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    constexpr std::string_view kField = "voluntary_ctxt_switches:";
    while (std::getline(status, line)) {
      if (line.starts_with(kField)) total += std::strtoull(line.c_str() + kField.size(), nullptr, 10);
    }
  }
  return total;
}

// Moves this process to the CPUs listed in the environment variable `name` (a taskset list such
// as "2-5" or "6,7"); what it starts afterwards inherits them. False, and nothing changed, when the
// variable is unset or names no CPU.
inline bool run_on_cpus(const char* name) {
  const char* list = std::getenv(name);
  if (list == nullptr) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(list);
  std::string range;
  while (std::getline(in, range, ',')) {
    const auto dash = range.find('-');
    const int first = std::atoi(range.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : std::atoi(range.substr(dash + 1).c_str());
    for (int cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
  }
  return CPU_COUNT(&set) > 0 && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Connected to `url`, authenticated with `token` and joined: a `JoinSuccess` arrived (after the
// notices of the members already there, which are skipped).
template <class Client, class JoinSuccess>
boost::asio::awaitable<std::optional<Client>> join(vostrel_net::webtransport::ClientEndpoint& endpoint, std::string url,
                                                   std::string token) {
  auto client = co_await Client::connect(endpoint, std::move(url));
  if (!client) co_return std::nullopt;
  vostrel_models::proto::AuthenticateRequest auth;
  auth.credential = vostrel_models::proto::BearerAuthenticate{token};
  client->send_payload(auth);
  for (;;) {
    auto answer = co_await client->next_non_ping(std::chrono::seconds(30));
    if (!answer) co_return std::nullopt;
    if (std::holds_alternative<JoinSuccess>(answer->payload)) co_return std::move(*client);
  }
}

// Client endpoints on the runtime that accept the services' self-signed certificates; empty when
// one cannot be made.
inline std::vector<vostrel_net::webtransport::ClientEndpoint> client_endpoints(boost::asio::any_io_executor executor,
                                                                               int count) {
  std::vector<vostrel_net::webtransport::ClientEndpoint> endpoints;
  for (int i = 0; i < count; ++i) {
    vostrel_net::webtransport::ClientConfig config;
    config.verification = vostrel_net::webtransport::CertificateVerification::none();
    auto endpoint = vostrel_net::webtransport::ClientEndpoint::create(executor, config);
    if (!endpoint) return {};
    endpoints.push_back(std::move(*endpoint));
  }
  return endpoints;
}

// `count` fresh users holding `<entity>:connect` on `channel`, joined to the session at `url`
// over the endpoints in turn; empty when one did not join. The users are all made first: joined
// members answer no pings until a round reads, and making 50 users on a loaded machine took
// longer than the service waits for a silent member, which hung up the first ones.
template <class Client, class JoinSuccess>
std::vector<std::unique_ptr<Client>> join_members(vostrel_common::testing::Runtime& runtime,
                                                  std::vector<vostrel_net::webtransport::ClientEndpoint>& endpoints,
                                                  const vostrel_e2e::ApiProcess& api,
                                                  const vostrel_e2e::MediaChannel& channel, const std::string& entity,
                                                  const std::string& url, std::size_t count) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < count; ++i) tokens.push_back(api.bearer_token(vostrel_e2e::new_media_user(api, channel, entity)));
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < count; ++i) {
    auto client = runtime.run(join<Client, JoinSuccess>(endpoints[i % endpoints.size()], url, tokens[i]));
    if (!client) return {};
    clients.push_back(std::make_unique<Client>(std::move(*client)));
  }
  return clients;
}

// The API process and `mode`'s service beside it, logging warnings only (per-datagram lines would
// be measured too) but the listening line the harness waits for; none when either did not start.
inline std::unique_ptr<vostrel_e2e::ServiceProcess> start_service(vostrel_e2e::ApiProcess& api, const std::string& mode) {
  if (!api.wait_for("server started")) {
    std::fprintf(stderr, "api did not start:\n%s\n", api.log().c_str());
    return nullptr;
  }
  const std::string level = "warn,vostrel_" + mode + "::server=info";
  ::setenv("SPDLOG_LEVEL", level.c_str(), 1);
  auto service = std::make_unique<vostrel_e2e::ServiceProcess>(api, mode);
  if (!service->ready()) {
    std::fprintf(stderr, "%s did not start:\n%s\n", mode.c_str(), service->process().log().c_str());
    return nullptr;
  }
  return service;
}

}  // namespace vostrel_bench
