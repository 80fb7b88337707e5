#pragma once
// What the media relay benchmarks share: a service process's CPU time, percentiles, and a member
// joined through the project's own client (connected, authenticated, join answered).

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>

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

}  // namespace vostrel_bench
