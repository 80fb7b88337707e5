#pragma once
// A WebTransport service process (`vostrel-server subscribe`, `voice`, `video`) beside an API process
// of the harness: the same database and signing keys, the local broker, a free UDP port and an
// instance id of its own, so that no other process consumes its instance queues.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/api_harness.hpp"

namespace vostrel_e2e {

class ServiceProcess {
 public:
  // `mode` names the run mode and its configuration section; `mode_config` adds keys to that
  // section, `extra_config` is appended to the configuration file.
  ServiceProcess(const ApiProcess& api, std::string mode, std::string extra_config = "", std::string mode_config = "");
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Whether it logged that it listens.
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  const std::string& instance_id() const { return instance_id_; }
  ServerProcess& process() { return *process_; }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::string instance_id_;
  bool ready_ = false;
  std::unique_ptr<ServerProcess> process_;
};

class SubscribeProcess : public ServiceProcess {
 public:
  explicit SubscribeProcess(const ApiProcess& api) : ServiceProcess(api, "subscribe") {}
  // https://127.0.0.1:<port>/streaming/v1/events
  std::string url() const;
};

// A user of the API's server: with the default "Member" server role (which grants
// events:connect:*), or with no role at all; named `name`, or a fresh name when it is empty.
// Returns the username.
std::string create_user(const ApiProcess& api, bool member = true, std::string name = {});

}  // namespace vostrel_e2e
