#pragma once
// ConnectionState: the mutable state of one subscription connection, owned by its driver and lent
// to one handler at a time; no lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/auth.hpp"
#include "models/proto/wire.hpp"

namespace vostrel_subscribe {

// The live row's refresh that a pong starts beside the driver, on the driver's executor; one runs at
// a time and it may outlive the driver. `ended`, set when the connection goes, keeps a late one from
// registering the connection anew.
struct LiveRefresh {
  bool running = false;
  bool ended = false;
};

struct ConnectionState {
  using Clock = std::chrono::steady_clock;

  // Bytes read from the stream and not yet decoded.
  std::vector<std::uint8_t> pending_inbound;
  // Scratch for send_message, cleared and refilled per envelope (its storage is kept).
  vostrel_models::proto::Buffer encode_buffer;
  // Each stream read fills a prefix of it.
  std::vector<std::uint8_t> read_buffer = std::vector<std::uint8_t>(4096);

  std::optional<std::vector<vostrel_models::auth::Permission>> permissions;
  std::optional<std::string> user_ref_text;  // "username@home_server"
  std::optional<std::string> username;
  std::optional<std::string> home_server;

  Clock::time_point stats_since = Clock::now();
  std::optional<Clock::time_point> liveness_deadline;
  std::map<std::uint64_t, Clock::time_point> pending_pings;
  // Each ping adds one first, so the first ping of a connection carries 2.
  std::uint64_t last_ping_id = 1;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;  // written by send_message; queued event frames are not counted
  bool authenticated = false;
  // Shared with the connection's guard, which marks it ended.
  std::shared_ptr<LiveRefresh> live_refresh = std::make_shared<LiveRefresh>();
};

}  // namespace vostrel_subscribe
