#pragma once
// A publish channel that outlives a lost broker: copies share one channel on one connection; once
// the channel or its connection is gone, the next caller reopens the connection and the channel
// and runs the channel's set-up again before it publishes, and callers that come meanwhile wait
// for that attempt. After a failed attempt the next one waits a second: the callers in between
// get their error, so every publication during an outage still fails visibly.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/error_chain.hpp"
#include "events/amqp.hpp"

namespace vostrel_events {

class PublishChannel {
 public:
  // What a new channel needs before it is used (the producer declares its exchanges).
  using Setup = boost::asio::awaitable<vostrel_common::Result<void>> (*)(amqp::Channel);

  // An empty handle: get() fails.
  PublishChannel() = default;

  // Opens the first channel (error context "rabbitmq publish channel") and runs `setup` on it
  // (its error unchanged).
  static boost::asio::awaitable<vostrel_common::Result<PublishChannel>> open(
      std::shared_ptr<amqp::Connection> connection, Setup setup = nullptr);

  // The channel to publish on: the current one while it is open, else a reopened one. Fails with
  // "publish channel is closed" within a second of a failed attempt or when the attempt it waited
  // for failed, or with the reopening's error.
  boost::asio::awaitable<vostrel_common::Result<amqp::Channel>> get() const;

  const std::shared_ptr<amqp::Connection>& connection() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vostrel_events
