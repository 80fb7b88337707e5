#pragma once
// The `standalone` run mode: every service in this process behind one edge.

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "server/src/cli.hpp"

namespace vostrel_server::standalone_mode {

// The API service's fixed loopback address in this mode, and its text form.
inline constexpr const char* kApiAuthority = "127.0.0.1:4442";

// Logs the argument record, runs the prologue, then builds the services and the edge. Completes
// with the error chain that stops the mode.
boost::asio::awaitable<vostrel_common::Result<void>> run(StandaloneArgs args);

}  // namespace vostrel_server::standalone_mode
