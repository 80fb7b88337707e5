/*
 * Plugs screenshare into the shared media templates at compile time. ScreenshareService supplies
 * types, constants and static functions, while what belongs to one connection lives in
 * ScreenshareState and reaches the functions through Target. Authentication and messages are
 * passed to the screenshare handlers, and the end of a connection to its clean-up coroutine. The
 * aliases at the end are the names the handlers use for the same templates.
 */
#pragma once
// The screenshare service as the shared media driver sees it (ScreenshareService, its traits):
// broadcaster and viewer connections of the video process. A connection's state knows its path
// (broadcaster, or viewer of a named broadcaster), the frames being put together, and what the
// connection holds in the viewer registry, released when the connection ends.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "db/screenshare_session.hpp"
#include "media/context.hpp"
#include "media/effects.hpp"
#include "models/proto/messages.hpp"
#include "video/context.hpp"
#include "video/frame_assembly.hpp"
#include "video/path.hpp"
#include "video/screenshare/connection_guard.hpp"
#include "video/screenshare/participant.hpp"

namespace vostrel_video::screenshare {

inline constexpr std::string_view kTxTarget = "vostrel_video::screenshare::handlers::tx";

// Members are destroyed in reverse order, so the viewer registry guard, declared last, is released
// while the path and the frame assemblies still exist.
struct ScreenshareState : vostrel_media::ConnectionState {
  ScreenshareState(ScreensharePath connection_path, FrameLimits limits)
      : path(std::move(connection_path)), assemblies("screenshare", kTxTarget, limits, false) {}

  // The role is read from the path and not stored, so the two can't disagree. Code that gets false
  // here goes on to std::get<ScreenshareViewPath>, which throws for anything but a view path; a
  // third kind of path would need those places changed too.
  bool is_broadcaster() const { return std::holds_alternative<ScreenshareBroadcastPath>(path); }

  ScreensharePath path;
  // Held by value, so each connection puts together its own frames, and parts of an unfinished
  // frame go when the state does.
  FrameAssemblies assemblies;
  // Set by the join; its end tells this process's viewers when a broadcaster goes.
  std::optional<ViewerRegistryGuard> viewer_registry_guard;
};

// The screenshare service has no effect of its own.
struct NoScreenshareEffect {};

// Nothing here needs an instance. The templates find these members by name, so a renamed or
// removed one shows up as a compile error where a template uses it. Target names a template over
// this class while the class is still incomplete, which works because naming it in an alias
// doesn't instantiate it.
struct ScreenshareService {
  using ServerContext = VideoServerContext;
  using State = ScreenshareState;
  using Participant = ScreenshareParticipantContext;
  using ClientEnvelope = vostrel_models::proto::ScreenshareClientEnvelope;
  using ServerEnvelope = vostrel_models::proto::ScreenshareServerEnvelope;
  using Hangup = vostrel_models::proto::ScreenshareHangup;
  using Disconnect = vostrel_models::proto::ScreenshareDisconnect;
  using TxPacket = vostrel_models::proto::ScreenshareTxPacket;
  using Effect = NoScreenshareEffect;
  using Target = vostrel_media::EffectTarget<ScreenshareService>;
  // The join passes this word to the live registration and the relay passes it with its texts, so
  // both use the same kind.
  static constexpr std::string_view kKind = "screenshare";
  // Designated initializers must keep the order in which MediaLog declares its fields. The relay
  // and effects entries share one log target, the same one the viewer fan-out logs under, so
  // filtering on it shows all three.
  static constexpr vostrel_media::MediaLog kLog{.driver = "vostrel_video::screenshare::driver",
                                                .ping = "vostrel_video::screenshare::handlers::ping",
                                                .datagram = "vostrel_video::screenshare::handlers::datagram",
                                                .effects = "vostrel_video::screenshare::effects",
                                                .relay = "vostrel_video::screenshare::effects",
                                                .guard = "vostrel_video::screenshare::connection_guard",
                                                .established = "screenshare connection established",
                                                .timeout_closed = "",
                                                .outbound_closed = "",
                                                .burst_cap = "screenshare inbound burst cap",
                                                .burst = "screenshare inbound burst",
                                                .ping_text = "screenshare ping",
                                                .pong = "screenshare pong",
                                                .connection_lost = "screenshare connection lost: ",
                                                .unknown_pong = "screenshare pong for unknown msg_id",
                                                .decode_context = "decode screenshare envelope",
                                                .outbound_send_context = "send screenshare outbound",
                                                .heartbeat_failed = "screenshare participant_heartbeat failed: ",
                                                .burst_limit_field = false,
                                                .ping_rates = false};

  // These two take the message by reference and finish only when awaited, so the caller has to
  // keep the message alive until then. Target is passed by value.
  static boost::asio::awaitable<vostrel_common::Result<void>> handle_authenticate_request(
      const vostrel_models::proto::AuthenticateRequest& request, Target target);
  static boost::asio::awaitable<vostrel_common::Result<void>> handle_message(const ClientEnvelope& envelope,
                                                                             Target target);
  // Succeeds at once, since the effect type carries nothing to act on.
  static boost::asio::awaitable<vostrel_common::Result<void>> apply_effect(const NoScreenshareEffect&, Target) {
    co_return vostrel_common::Result<void>{};
  }
  // The same answer for any state, so broadcasters and viewers are treated alike.
  static bool drops_outbound(const State&) { return false; }
  // Tied to the frame queue constant, so a change to that constant changes the screenshare queues
  // as well.
  static constexpr std::size_t kOutboundQueueCapacity = kFrameQueueCapacity;

  static constexpr auto kTables = vostrel_db::screenshare_session::kTables;
  // Screenshare sessions are not in the video session registry: the guard finds no peers there.
  static std::optional<Bytes> leave_notice(const std::string&, const std::string&, const Participant&) {
    return std::nullopt;
  }
  // Not a coroutine, so its parameters don't live on in a coroutine frame; they are moved into the
  // call whose awaitable is returned. Only the pool and the producer are taken from cleanup, and
  // whether this was the last member makes no difference here.
  static boost::asio::awaitable<void> clean_up_connection(Participant participant, std::string connection_id,
                                                          vostrel_media::MemberCleanup cleanup,
                                                          bool /*last_member*/) {
    return clean_up_screenshare_connection(std::move(participant), std::move(connection_id), std::move(cleanup.pool),
                                           std::move(cleanup.producer));
  }
};

using EffectTarget = ScreenshareService::Target;
using ScreenshareEffect = vostrel_media::ConnectionEffect<ScreenshareService>;
using ScreenshareEffects = vostrel_media::ConnectionEffects<ScreenshareService>;

}  // namespace vostrel_video::screenshare
