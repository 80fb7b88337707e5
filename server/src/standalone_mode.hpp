#pragma once
// The `standalone` run mode: every service in this process behind one edge.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "launch/cli.hpp"
#include "edge/state.hpp"
#include "server/src/tls.hpp"

namespace vostrel_server::standalone_mode {

// The API service's address in this mode: loopback, at the `standalone.api_port` setting (0, the
// default, takes a free port).
std::string api_bind(const vostrel_config::VostrelConfig& cfg);

// The edge state of this mode: the API hop goes to `api_authority` (the address the API service
// was bound to) and accepts only the leaf certificate of cfg's certificate file (the one this
// process serves), so that nothing else listening on that loopback port receives the API traffic.
// No upstreams for the real-time services (they run in-process) and no WebTransport client.
// Error: "load TLS identity" over the certificate file's failure.
vostrel_common::Result<std::shared_ptr<const state::AppState>> build_app_state(
    const StandaloneArgs& args, const vostrel_config::VostrelConfig& cfg,
    std::optional<tls::Digest> leaf_cert_digest, std::string api_authority);

// The API task's state as the mode sees it: running until it ends, and the port of its listener
// once bound (0 before).
struct ApiTask {
  std::atomic<bool> running{true};
  std::atomic<std::uint16_t> port{0};
};

// The authority ("127.0.0.1:<port>") of the API listener once the task has bound it, waiting in
// 50 ms steps (up to a minute) while the task runs; "API server at <bind> did not become ready"
// when it ends first.
boost::asio::awaitable<vostrel_common::Result<std::string>> wait_for_api_listener(
    std::string bind, std::shared_ptr<const ApiTask> api);

// Succeeds once a plain TCP connection to `authority` succeeds ("API server ready"); 40 attempts
// 50 ms apart, and more (up to a minute in all) while `api_running` holds, then the error
// "API server at <authority> did not become ready".
boost::asio::awaitable<vostrel_common::Result<void>> wait_for_api(
    std::string authority, std::shared_ptr<const std::atomic<bool>> api_running = nullptr);

// Logs the argument record, runs the prologue, builds the services, starts the API service,
// waits for it, then supervises the edge's redirect and HTTPS listeners and the WebTransport
// dispatcher until all have ended. Completes with the error chain that stops the mode.
boost::asio::awaitable<vostrel_common::Result<void>> run(StandaloneArgs args);

}  // namespace vostrel_server::standalone_mode
