#pragma once
// The video service as the shared media driver sees it (VideoService, its traits): its messages,
// what the video process adds to the shared context (the frame reassembly caps, the screenshare
// viewers) and to a
// connection's state (the frames being put together, the camera switch), its one effect of its
// own (the camera flag stored), and its hooks: admission, the messages of a joined member, the
// store and the events of a member's end.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "db/video_session.hpp"
#include "media/channel_service.hpp"
#include "media/context.hpp"
#include "media/effects.hpp"
#include "models/proto/messages.hpp"
#include "video/frame_assembly.hpp"
#include "video/screenshare/session_registry.hpp"

namespace vostrel_video {

using vostrel_common::MediaSession;
using vostrel_common::MediaSessionRegistry;
using vostrel_media::Bytes;
using vostrel_media::Uuid7;
using ParticipantContext = vostrel_media::ParticipantContext;
using ConnectionContext = vostrel_media::ConnectionContext<>;

struct VideoServerContext : vostrel_media::ServiceContext {
  FrameLimits frame_limits;
  std::shared_ptr<screenshare::ScreenshareViewerRegistry> screenshare_viewers;
};

struct ConnectionState : vostrel_media::ConnectionState {
  ConnectionState(std::string_view kind, std::string_view log_target, FrameLimits limits)
      : assemblies(kind, log_target, limits) {}

  FrameAssemblies assemblies;
  bool camera_enabled = false;
};

// The camera flag stored on the participant row.
struct SetCameraEnabled {
  bool enabled = false;
};

using VideoMessages = vostrel_media::ChannelMessages<
    vostrel_models::proto::VideoSessionCreated, vostrel_models::proto::VideoSessionParticipantJoin,
    vostrel_models::proto::VideoSessionParticipantLeave, vostrel_models::proto::VideoSessionClosed,
    vostrel_models::proto::VideoParticipantJoin, vostrel_models::proto::VideoParticipantLeave,
    vostrel_models::proto::VideoSessionJoinSuccess>;

struct VideoService : vostrel_media::ChannelService<VideoService, vostrel_db::video_session, VideoMessages> {
  using ServerContext = VideoServerContext;
  using State = ConnectionState;
  using ClientEnvelope = vostrel_models::proto::VideoClientEnvelope;
  using ServerEnvelope = vostrel_models::proto::VideoServerEnvelope;
  using Hangup = vostrel_models::proto::VideoHangup;
  using Disconnect = vostrel_models::proto::VideoDisconnect;
  using TxPacket = vostrel_models::proto::VideoTxPacket;
  using Effect = SetCameraEnabled;
  static constexpr std::string_view kKind = "video";
  // What a join success names.
  static inline const vostrel_models::proto::VideoCodec kCodec{"vp09.00.41.08", 30, 1280, 720};
  static constexpr vostrel_media::MediaLog kLog{.driver = "vostrel_video::video::driver",
                                                .ping = "vostrel_video::video::handlers::ping",
                                                .datagram = "vostrel_video::video::handlers::datagram",
                                                .effects = "vostrel_video::video::effects",
                                                .relay = "vostrel_video::video::handlers::tx",
                                                .guard = "vostrel_video::video::connection_guard",
                                                .notice_queue_full_warns = true};

  static const vostrel_media::JoinSteps<VideoService> kJoin;
  static boost::asio::awaitable<vostrel_common::Result<void>> handle_message(const ClientEnvelope& envelope,
                                                                             Target target);
  static boost::asio::awaitable<vostrel_common::Result<void>> apply_effect(const SetCameraEnabled& effect,
                                                                           Target target);
  static State make_state(const ServerContext& server) {
    return State("video", "vostrel_video::video::handlers::tx", server.frame_limits);
  }
  static bool drops_outbound(const State&) { return false; }
  static constexpr std::size_t kOutboundQueueCapacity = kFrameQueueCapacity;
};

using EffectTarget = VideoService::Target;
using ConnectionEffect = vostrel_media::ConnectionEffect<VideoService>;
using ConnectionEffects = vostrel_media::ConnectionEffects<VideoService>;
using vostrel_media::kCloseCode;
using vostrel_media::kPermissionDeniedCode;

}  // namespace vostrel_video
