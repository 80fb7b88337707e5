#pragma once
// ChannelEventsConsumer: brings the events of the six exchanges into one subscription-service
// instance. It consumes the queue "subscribe:{identity}" (durable, auto-delete, not exclusive,
// bound to every exchange) with the consumer tag "subscribe-{identity}", re-frames each body as
// the length-delimited client envelope and hands it to an EventSink under the filter keys of the
// event's family. Every delivery is acknowledged once, after processing, whatever the outcome.
//
// The consumer task retries 2 s after each attempt ends or fails; an attempt on a lost connection
// first reopens the connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/error_chain.hpp"
#include "events/amqp.hpp"
#include "events/event_type.hpp"
#include "models/proto/wire.hpp"

namespace vostrel_events {

// The receiving side. Operations must not block and must not keep `frame` beyond the call.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Deliver to every connection subscribed to `type` under exactly `filter_key`.
  virtual void send_filtered_event(SubscribeEventType type, std::string_view filter_key,
                                   std::span<const std::uint8_t> frame) = 0;
  // The same, restricted to connections whose user's text form is in `audience`.
  virtual void send_audience_filtered_event(SubscribeEventType type, std::string_view filter_key,
                                            const std::unordered_set<std::string>& audience,
                                            std::span<const std::uint8_t> frame) = 0;
  // Between these two calls on one thread, the receivers of what is handed over may be woken only
  // at release_wakeups(): the events of a batch taken together reach each receiver in one wake-up
  // instead of one each. Calls do not nest.
  virtual void hold_wakeups() {}
  virtual void release_wakeups() {}
};

class ChannelEventsConsumer {
 public:
  // An inert consumer: spawn and close do nothing.
  ChannelEventsConsumer() = default;

  // Opens the connection (error context "rabbitmq connection"); declares nothing yet. The task
  // started by spawn runs on the caller's executor.
  static boost::asio::awaitable<vostrel_common::Result<ChannelEventsConsumer>> connect(
      std::string url, std::string instance_identity);

  // Starts the consumer task, detached, with `sink`. The task runs until stop() or the runtime ends.
  void spawn(std::shared_ptr<EventSink> sink) const;
  // Closes the connection in the background with reply code 200 and text "shutdown"; returns at once.
  void close() const;
  // Ends the consumer task at its next wait (the 2 s pause or the next delivery); together with
  // close() it ends at once.
  void stop() const;
  // Whether the consumer task or a closing task has not yet ended. Owners wait for false before
  // they stop the runtime.
  bool is_running() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// One delivery's road: headers, re-framing into `buffer`, the family's keys, the sink.
// Exposed for tests. `headers` is null when the delivery carries no header table.
vostrel_common::Result<void> process_delivery(EventSink& sink, vostrel_models::proto::Buffer& buffer,
                                              std::span<const std::uint8_t> body,
                                              const amqp::FieldTable* headers);

}  // namespace vostrel_events
