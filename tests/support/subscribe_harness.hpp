#pragma once
// A `vostrel-server subscribe` process beside an API process of the harness: the same database
// and signing keys, the local broker, a free UDP port and an instance id of its own, so that no
// other process consumes its event queue.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/api_harness.hpp"

namespace vostrel_e2e {

class SubscribeProcess {
 public:
  explicit SubscribeProcess(const ApiProcess& api);
  ~SubscribeProcess();
  SubscribeProcess(const SubscribeProcess&) = delete;
  SubscribeProcess& operator=(const SubscribeProcess&) = delete;

  // Whether it logged that it listens.
  bool ready() const { return ready_; }
  // https://127.0.0.1:<port>/streaming/v1/events
  std::string url() const;
  ServerProcess& process() { return *process_; }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ServerProcess> process_;
};

// A user of the API's server: with the default "Member" server role (which grants
// events:connect:*), or with no role at all. Returns the username.
std::string create_user(const ApiProcess& api, bool member = true);

}  // namespace vostrel_e2e
