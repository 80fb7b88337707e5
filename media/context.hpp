#pragma once
// What the media services (voice, video, screenshare) share about their connections: the clocks
// of a connection, the process-wide context every session task gets a copy of (ServiceContext:
// everything shared but the configuration), the fixed facts of one connection (ConnectionContext)
// and the mutable state every driver keeps (ConnectionState), which a service extends with its
// own fields. A connection's state is owned by its driver and lent to one handler at a time.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/dpop.hpp"
#include "common/error_chain.hpp"
#include "common/media_session.hpp"
#include "common/once_cell.hpp"
#include "common/uuid.hpp"
#include "common/wake.hpp"
#include "config/vostrel_config.hpp"
#include "db/pool.hpp"
#include "events/amqp.hpp"
#include "events/producer.hpp"
#include "events/publish_channel.hpp"
#include "media/connection_registry.hpp"
#include "media/relay.hpp"
#include "media/relay_port.hpp"
#include "models/proto/messages.hpp"
#include "models/uuid7.hpp"
#include "net/webtransport/webtransport.hpp"

namespace vostrel_media {

using vostrel_common::MediaSession;
using vostrel_common::MediaSessionRegistry;
using vostrel_common::OnceCell;
using vostrel_models::uuid7::Uuid7;

// Where a service's shared pieces log (module targets) and the texts in which services differ; the
// defaults are the voice and video texts. An empty text writes no line.
struct MediaLog {
  std::string_view driver;    // the driver loop
  std::string_view ping;      // pings and pongs
  std::string_view datagram;  // the client's disconnect
  std::string_view effects;   // closes, hang-ups, live-row refreshes, notices to peers
  std::string_view relay;     // relayed media dropped on the way
  std::string_view guard;     // a connection's end and clean-up
  std::string_view established = "connection established";
  std::string_view timeout_closed = "closed connection: no timely pong within 20s of last liveness reset";
  std::string_view outbound_closed = "outbound channel closed";
  std::string_view burst_cap = "inbound datagram burst reached cap";
  std::string_view burst = "drained inbound datagram burst";
  std::string_view ping_text = "ping!";
  std::string_view pong = "pong!";
  std::string_view connection_lost = "Connection lost: ";  // followed by the transport's reason
  std::string_view unknown_pong = "pong for unknown msg_id";
  std::string_view decode_context = "decode envelope";
  std::string_view outbound_send_context = "send message from other connection";
  std::string_view leave_notice_failed = "send ParticipantLeave to peer";
  std::string_view heartbeat_failed = "participant_heartbeat failed: ";  // followed by the error
  bool burst_limit_field = true;       // `burst_limit` on the burst cap line
  bool ping_rates = true;              // `tx_bps` and `rx_bps` on the ping line
  bool counts_deafened_drops = false;  // `dropped_while_deafened` on the outbound burst line
  bool notice_queue_full_warns = false;  // a join notice lost to a full queue is a WARN, not DEBUG
};

// The clocks of a connection; the configuration may shorten them (tests do).
struct DriverTimings {
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds pong_window{10000};
  std::chrono::milliseconds liveness_timeout{20000};
  std::chrono::milliseconds hangup_delay{1000};
};

// The service's broker connection and the channel on which close requests are published; both
// come back after the broker was lost.
struct HostRabbitmq {
  std::shared_ptr<vostrel_events::amqp::Connection> connection;
  vostrel_events::PublishChannel channel;
};

struct ServiceContext {
  vostrel_config::VostrelConfig config;
  vostrel_db::PoolPtr pool;
  HostRabbitmq rabbitmq;
  vostrel_events::ChannelEventsProducer producer;
  std::shared_ptr<MediaSessionRegistry> sessions;
  std::shared_ptr<ConnectionRegistry> registry;
  std::shared_ptr<const std::string> instance_id;
  std::shared_ptr<vostrel_auth::dpop::SharedReplaySet> replay_set;
  DriverTimings timings;
  // One per worker; none: relays go through the outbound queues.
  std::shared_ptr<vostrel_common::RelayInboxes> relay_inboxes;
};

// A joined member of a channel's session.
struct ParticipantContext {
  std::string user_ref;
  std::string username;
  std::string home_server;
  std::string community_home_server;
  vostrel_common::Uuid session_id;
  Uuid7 community_id;
  Uuid7 channel_id;
};

template <class Participant = ParticipantContext>
struct ConnectionContext {
  std::string connection_id;
  std::string session_uri;
  vostrel_net::webtransport::Session connection;
  std::shared_ptr<OnceCell<std::string>> session_id_cell;
  std::shared_ptr<OnceCell<Participant>> participant_cell;
  Uuid7 community_id;
  Uuid7 channel_id;
};

// The live rows' refresh that a pong starts beside the driver, on the driver's strand; it may
// outlive the driver. One runs at a time; a failure ends the connection at the driver's next pass.
struct LiveRefresh {
  bool running = false;
  std::optional<vostrel_common::ErrorChain> failed;
  std::weak_ptr<vostrel_common::Wake> wake;  // the driver's
};

struct ConnectionState {
  using Clock = std::chrono::steady_clock;
  std::string session_id;  // empty until a join
  std::shared_ptr<MediaSession> session;
  std::optional<vostrel_models::proto::UserRef> user_ref;
  bool authenticated = false;
  // Starts at 1 and is advanced by pings and relayed media, so the first ping carries 2.
  std::uint64_t message_counter = 1;
  std::map<std::uint64_t, Clock::time_point> pending_pings;
  std::optional<Clock::time_point> liveness_deadline;
  Clock::time_point stats_since = Clock::now();
  std::uint64_t tx_bytes = 0;  // received from the client
  std::uint64_t rx_bytes = 0;  // sent to the client
  vostrel_models::proto::Buffer send_buffer;
  std::vector<std::uint8_t> read_buffer = std::vector<std::uint8_t>(65536);
  // The largest datagram the connection takes now, for the relays of other members.
  DatagramLimit datagram_limit = std::make_shared<std::atomic<std::size_t>>(0);
  // What this member has relayed to others.
  SenderRelay relay;
  // Where peers' relays reach this connection through its worker (owned by the registry and the
  // session's member list).
  std::weak_ptr<ConnectionPort> relay_port;
  // Made by the driver: a sender's media must not wait for the database.
  std::shared_ptr<LiveRefresh> live_refresh;
};

}  // namespace vostrel_media
