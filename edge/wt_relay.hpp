#pragma once
// The router's WebTransport endpoint: each client session is accepted at the edge and relayed,
// datagrams and bidirectional streams both ways, to the backend its path names.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "net/webtransport/webtransport.hpp"
#include "edge/state.hpp"

namespace vostrel_server::wt_relay {

// The backend a client session is relayed to, chosen by its path.
enum class RelayBackend { Voice, Video, Subscribe };

// "Voice", "Video" or "Subscribe".
std::string_view to_string(RelayBackend backend);

// Voice, then video or screenshare (both Video), then subscribe paths; nullopt for any other path.
std::optional<RelayBackend> relay_backend_for(std::string_view path);

// Listens on UDP "::" at the port of `state->edge_args.https_bind` and relays every session, one
// upstream session per client session through `state->wt_client`. Runs on the calling
// coroutine's executor; each session runs in a task of its own, held to `limits` until its
// upstream session is open. Ends only with the error of creating the endpoint, under
// "WebTransport server endpoint".
boost::asio::awaitable<vostrel_common::Result<void>> run_wt_proxy(vostrel_net::webtransport::TlsIdentity identity,
                                                                  std::shared_ptr<const state::AppState> state,
                                                                  vostrel_net::webtransport::SessionLimits limits);

}  // namespace vostrel_server::wt_relay
