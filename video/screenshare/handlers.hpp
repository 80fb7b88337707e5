#pragma once
// The screenshare handlers: authentication with the broadcast or view permission, the join of a
// broadcast as its broadcaster or as a viewer, and the relay of the broadcaster's frames to the
// viewers here.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "db/live_session.hpp"
#include "models/account.hpp"
#include "video/handlers.hpp"
#include "video/screenshare/service.hpp"

namespace vostrel_video::screenshare {

struct ScreenshareJoined {
  bool created = false;  // a broadcaster's join started a new broadcast
  bool replaced_expired = false;  // ... in place of its own expired one, which ended unannounced
  bool is_viewer = false;
  vostrel_common::Uuid session_id;
  std::string broadcaster_user_ref;  // as the broadcast's record names it
  std::string username;              // the participant as written
  std::string home_server;
  // The user's other live screenshare participation, which this join took over.
  vostrel_db::live_session::ParticipantJoin previous_connection;
};
struct ScreenshareRejected {
  std::string reason;  // the close reason of the hang-up
};
using ScreenshareJoinOutcome = std::variant<ScreenshareJoined, ScreenshareRejected>;

// Makes the authenticated connection the broadcaster of its own broadcast in the path's channel
// (started, or taken over while still live) or a viewer of the broadcast the path names. An
// error (the channel lookup failed, the connection has joined already) ends the connection.
boost::asio::awaitable<vostrel_common::Result<ScreenshareJoinOutcome>> try_screenshare_join(
    EffectTarget target, const vostrel_models::auth::User& user);

// "name@server" as a UserRef (split at the first "@"); none without "@".
std::optional<vostrel_models::proto::UserRef> user_ref_to_proto(std::string_view user_ref);

// Admits or refuses the connection; a refusal has already hung up when this returns success.
boost::asio::awaitable<vostrel_common::Result<void>> handle_screenshare_authenticate(
    const vostrel_models::proto::AuthenticateRequest& request, EffectTarget target);

// Relays a broadcaster's frame (put together from its parts) in chunks to the session's viewers
// here; a viewer's packets are dropped. An error ends the connection.
vostrel_common::Result<TxOutcome> handle_screenshare_tx_packet(EffectTarget target,
                                                               const vostrel_models::proto::ScreenshareTxPacket& packet);

}  // namespace vostrel_video::screenshare
