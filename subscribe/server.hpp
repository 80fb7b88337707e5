#pragma once
// The subscription service: built from the configuration (from_config), the listener of the
// `subscribe` run mode (run) and the session entry that the in-process dispatcher uses as well
// (serve_webtransport_request). Logs under `vostrel_subscribe::server`.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "config/vostrel_config.hpp"
#include "net/webtransport/webtransport.hpp"
#include "subscribe/context.hpp"

namespace vostrel_subscribe {

// The address of --bind: its text for the log, and its port (the only part used).
struct BindAddress {
  std::string text;
  std::uint16_t port = 0;
};

class SubscribeServer {
 public:
  // Registry, instance identity, the consumer's and the producer's broker connections and the
  // pool, in that order; then the consumer task starts with the registry as its sink.
  static boost::asio::awaitable<vostrel_common::Result<SubscribeServer>> from_config(
      vostrel_config::VostrelConfig config);

  // Loads the TLS identity, listens on the port of `bind` on all interfaces, and serves every
  // session in a task of its own until SIGTERM or SIGINT; then shutdown, "Goodbye :)" and success.
  static boost::asio::awaitable<vostrel_common::Result<void>> run(SubscribeServer server, BindAddress bind);

  SubscribeServerContext& context() { return context_; }

 private:
  explicit SubscribeServer(SubscribeServerContext context) : context_(std::move(context)) {}
  SubscribeServerContext context_;
};

// `subscribe.instance_id`, else the host name (ill-formed UTF-8 replaced), else "unknown".
std::string instance_identity(const vostrel_config::VostrelConfig& config);

// Closes the consumer's broker connection in the background, then "Shutdown complete".
void shutdown(SubscribeServerContext& context);

// Exactly "/streaming/v1/events".
bool check_request_path(std::string_view path);

// Answers the request, takes the client's bidirectional stream and runs the connection driver
// until it ends. A refused path is released unanswered with the error "unknown request path".
// The caller logs a returned error. Run it on a strand. `context` must outlive it: co_await it
// where the context is held (a context in every frame of a session's chain is ~1 KiB each).
boost::asio::awaitable<vostrel_common::Result<void>> serve_webtransport_request(
    vostrel_net::webtransport::SessionRequest request, const SubscribeServerContext& context);

// The listener's per-session task: the handshake, then serve_webtransport_request; a failure is
// logged as "connection ended: {}". The sessions of a listener share one context.
boost::asio::awaitable<void> accept_webtransport_session(
    vostrel_net::webtransport::IncomingSession incoming,
    std::shared_ptr<const SubscribeServerContext> context);

// The listener's accept loop, until the endpoint closes: each session gets a task of its own in the
// log span "connection" whose `id` counts the sessions from 0.
boost::asio::awaitable<void> accept_sessions(vostrel_net::webtransport::ServerEndpoint& endpoint,
                                             const SubscribeServerContext& context);

}  // namespace vostrel_subscribe
