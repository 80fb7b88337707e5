#pragma once
// Supervision of the edge's tasks (redirect listener, HTTPS listener, WebTransport endpoint) in
// the modes that serve the edge.

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"

namespace vostrel_server::edge_tasks {

using Task = boost::asio::awaitable<vostrel_common::Result<void>>;

// How the supervisor reports a task that ended with an error or abnormally (with its `error`).
struct Messages {
  std::string_view target;
  std::string_view failed;
  std::string_view panicked;
};

// Runs every task on the current executor and waits until all have ended, logging each failed or
// abnormal end as it comes. A task that ends is not restarted. Succeeds when at least one task
// ended with success; when none did, nothing is serving any more and the result is an error.
boost::asio::awaitable<vostrel_common::Result<void>> supervise(std::vector<Task> tasks, Messages messages);

}  // namespace vostrel_server::edge_tasks
