#pragma once
// The shared context of the video process and the per-connection types that its video and
// screenshare connections share: what every session task shares (VideoServerContext, copied per
// session, sharing everything but the configuration), the fixed facts of one connection
// (ConnectionContext) and its mutable state (ConnectionState), owned by its driver and lent to
// one handler at a time.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/dpop.hpp"
#include "common/media_session.hpp"
#include "common/once_cell.hpp"
#include "common/uuid.hpp"
#include "config/vostrel_config.hpp"
#include "db/pool.hpp"
#include "events/amqp.hpp"
#include "events/producer.hpp"
#include "models/proto/messages.hpp"
#include "models/uuid7.hpp"
#include "net/webtransport/webtransport.hpp"
#include "video/connection_registry.hpp"
#include "video/frame_assembly.hpp"
#include "video/screenshare/participant.hpp"
#include "video/screenshare/session_registry.hpp"

namespace vostrel_video {

using vostrel_common::MediaSession;
using vostrel_common::MediaSessionRegistry;
using vostrel_common::OnceCell;
using vostrel_models::uuid7::Uuid7;

// The clocks of a connection; tests shorten them.
struct DriverTimings {
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds pong_window{10000};
  std::chrono::milliseconds liveness_timeout{20000};
  std::chrono::milliseconds hangup_delay{1000};
};

// The service's broker connection and the channel on which close requests are published.
struct VideohostRabbitmq {
  std::shared_ptr<vostrel_events::amqp::Connection> connection;
  vostrel_events::amqp::Channel channel;
};

struct VideoServerContext {
  vostrel_config::VostrelConfig config;
  vostrel_db::PoolPtr pool;
  VideohostRabbitmq rabbitmq;
  vostrel_events::ChannelEventsProducer producer;
  std::shared_ptr<MediaSessionRegistry> video_sessions;
  std::shared_ptr<screenshare::ScreenshareViewerRegistry> screenshare_viewers;
  std::shared_ptr<ConnectionRegistry> registry;
  std::shared_ptr<const std::string> instance_id;
  std::shared_ptr<vostrel_auth::dpop::SharedReplaySet> replay_set;
  DriverTimings timings;
  FrameLimits frame_limits;
};

struct ParticipantContext {
  std::string user_ref;
  std::string username;
  std::string home_server;
  std::string community_home_server;
  vostrel_common::Uuid session_id;
  Uuid7 community_id;
  Uuid7 channel_id;
};

struct ConnectionContext {
  std::string connection_id;
  std::string session_uri;
  vostrel_net::webtransport::Session connection;
  std::shared_ptr<OnceCell<std::string>> session_id_cell;
  std::shared_ptr<OnceCell<ParticipantContext>> participant_cell;
  Uuid7 community_id;
  Uuid7 channel_id;
  bool broadcaster = false;
  std::shared_ptr<OnceCell<screenshare::ScreenshareParticipantContext>> screenshare_participant_cell =
      std::make_shared<OnceCell<screenshare::ScreenshareParticipantContext>>();
};

struct ConnectionState {
  using Clock = std::chrono::steady_clock;
  ConnectionState(std::string_view kind, std::string_view log_target, FrameLimits limits)
      : assemblies(kind, log_target, limits) {}

  std::string session_id;  // empty until a join
  std::shared_ptr<MediaSession> session;
  std::optional<vostrel_models::proto::UserRef> user_ref;
  vostrel_models::proto::Buffer send_buffer;
  std::map<std::uint64_t, Clock::time_point> pending_pings;
  FrameAssemblies assemblies;
  Clock::time_point stats_since = Clock::now();
  std::optional<Clock::time_point> liveness_deadline;
  // Starts at 1 and is advanced by pings and relayed media, so the first ping carries 2.
  std::uint64_t message_counter = 1;
  std::uint64_t tx_bytes = 0;  // received from the client
  std::uint64_t rx_bytes = 0;  // sent to the client
  bool authenticated = false;
  bool camera_enabled = false;
  std::vector<std::uint8_t> read_buffer = std::vector<std::uint8_t>(65536);
};

}  // namespace vostrel_video
