#pragma once
// A listener's SessionLimits from the configuration: the authentication deadline and the bytes
// a client may send before it, closing with "auth.required" and close code 1 as the real-time
// services do for a client that acts before authenticating.

#include "config/vostrel_config.hpp"
#include "net/webtransport/webtransport.hpp"

namespace vostrel_net::webtransport {

// Where the listener stands: the edge sees the clients' own addresses and caps sessions per
// address; a service's own listener sits behind the router, whose address every session has.
enum class ListenerPlace { edge, behind_router };

inline SessionLimits session_limits(const vostrel_config::WebTransport& config, ListenerPlace place) {
  SessionLimits limits;
  limits.authentication_timeout = config.authentication_timeout();
  limits.unauthenticated_bytes = config.max_unauthenticated_bytes();
  if (place == ListenerPlace::edge) limits.sessions_per_source = config.max_sessions_per_source();
  limits.close_code = 1;
  limits.close_reason = "auth.required";
  return limits;
}

}  // namespace vostrel_net::webtransport
