#pragma once
// The `subscribe` run mode: one service in this process, listening on --bind.

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "launch/cli.hpp"

namespace vostrel_server::subscribe_mode {

// Prologue (configuration, TLS bootstrap), then the service. Completes with the error chain that
// stops the mode.
boost::asio::awaitable<vostrel_common::Result<void>> run(SubscribeArgs args);

}  // namespace vostrel_server::subscribe_mode
