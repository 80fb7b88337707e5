#pragma once
// The connection driver: one accepted subscription session served on one task until it ends. It
// reads length-delimited SubscribeClientEnvelope messages from the client's bidirectional stream,
// hands each to its handler and applies the effects, writes the frames that the registry queues
// for the connection, pings the client once it is authenticated, and hangs up a client that
// stops answering.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "models/proto/messages.hpp"
#include "net/webtransport/webtransport.hpp"
#include "subscribe/connection/context.hpp"
#include "subscribe/connection/state.hpp"
#include "subscribe/context.hpp"
#include "subscribe/effects.hpp"

namespace vostrel_subscribe {

// Success when the session ended in an orderly way (closed, end of the client's stream, the
// queue closed, or a liveness hang-up done); otherwise the error that ended it. Run it on a
// strand (or a one-thread context): it races its waits. `server` must outlive it.
boost::asio::awaitable<vostrel_common::Result<void>> start_connection(
    std::string session_uri, vostrel_net::webtransport::Session session, const SubscribeServerContext& server,
    vostrel_net::webtransport::SendStream send, vostrel_net::webtransport::RecvStream recv);

// One client message by its payload: none ignored, Pong, AuthenticateRequest,
// SubscribeEventsRequest, or the disconnect message.
boost::asio::awaitable<vostrel_common::Result<void>> handle_client_envelope(
    const vostrel_models::proto::SubscribeClientEnvelope& envelope, EffectTarget target,
    const SubscribeServerContext& server);

// The ping of an authenticated connection: traffic rates, the pending ping, the first liveness
// deadline, and Ping{msg_id}.
boost::asio::awaitable<vostrel_common::Result<void>> handle_ping_interval_tick(EffectTarget target);

// A pong within the pong window refreshes the live row and moves the liveness deadline.
boost::asio::awaitable<vostrel_common::Result<void>> handle_pong(const vostrel_models::proto::Pong& pong,
                                                                 EffectTarget target);

}  // namespace vostrel_subscribe
