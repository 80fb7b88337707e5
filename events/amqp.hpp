#pragma once
// AMQP 0-9-1 client on librabbitmq. That library is synchronous and not thread-safe, so every
// broker connection is driven by one thread of its own: callers hand it commands through a bounded
// queue and await the results as Asio completions, resumed on the awaiting coroutine's executor.
// All public operations are safe to call from any thread of the runtime; none blocks the caller.
//
// The connection thread also reads the socket between commands: deliveries, a channel that the
// broker closes, a connection that the broker closes or that is lost. It waits on the socket and on
// a wake-up of the command queue at once, so a connection that carries a consumer never starves
// its publications; with neither, it sleeps until the heartbeat is due.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error_chain.hpp"

namespace vostrel_events::amqp {

using vostrel_common::Result;

// How a field-table value arrived. Only text values carry `text`; integers and booleans carry
// `integer`; everything else (arrays, tables, decimals, timestamps, floats, byte arrays, void) is
// Other with its AMQP type octet in `type_code`.
enum class FieldKind : std::uint8_t { LongString, ShortString, Boolean, Integer, Other };

struct FieldValue {
  FieldKind kind = FieldKind::LongString;
  std::string text;
  std::int64_t integer = 0;
  char type_code = 'S';

  static FieldValue long_string(std::string value) {
    return {.kind = FieldKind::LongString, .text = std::move(value), .type_code = 'S'};
  }
  static FieldValue boolean(bool value) {
    return {.kind = FieldKind::Boolean, .integer = value ? 1 : 0, .type_code = 't'};
  }
  static FieldValue int64(std::int64_t value) {
    return {.kind = FieldKind::Integer, .integer = value, .type_code = 'l'};
  }
  friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

struct Field {
  std::string name;
  FieldValue value;
  friend bool operator==(const Field&, const Field&) = default;
};

// A message's header table. Entries are kept in insertion (or wire) order; readers look names up.
// Publishing sends LongString, Boolean and Integer values; Other values are sent as void.
using FieldTable = std::vector<Field>;

struct Delivery {
  std::uint64_t delivery_tag = 0;
  std::string exchange;
  std::string body;
  std::optional<FieldTable> headers;  // absent when the properties carry no header table
};

struct ExchangeOptions {
  const char* type = "fanout";  // static text
  bool durable = true;
  bool auto_delete = false;
  bool internal = false;
};

struct QueueOptions {
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
};

namespace detail {
class Core;
struct ChannelState;
struct DeliveryQueue;
}  // namespace detail

// The stream of one basic.consume. Single consumer: one coroutine awaits next() at a time.
class DeliveryStream {
 public:
  explicit DeliveryStream(std::shared_ptr<detail::DeliveryQueue> queue) : queue_(std::move(queue)) {}
  // The next delivery in broker order; nullopt when the stream has ended (the broker cancelled the
  // consumer, closed the channel with reply-success or closed the connection, or we closed the
  // channel or the connection); an error when the broker closed the channel with any other code,
  // or the connection was lost.
  boost::asio::awaitable<Result<std::optional<Delivery>>> next();
  // The next delivery when one has already arrived, without waiting; nullopt otherwise (also once
  // the stream has ended: next() reports how).
  std::optional<Delivery> try_next();

 private:
  std::shared_ptr<detail::DeliveryQueue> queue_;
};

// A handle on one open channel; copies share it. The channel closes by close(), when the broker
// closes it, or when the connection goes; dropping the handles leaves it open.
class Channel {
 public:
  Channel(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::ChannelState> state)
      : core_(std::move(core)), state_(std::move(state)) {}

  std::uint16_t id() const;
  // False once the broker closed this channel or its connection is gone.
  bool is_open() const;

  // exchange.declare (passive false, no-wait false, empty arguments), awaiting declare-ok.
  boost::asio::awaitable<Result<void>> declare_exchange(std::string name, ExchangeOptions options);
  // queue.declare (passive false, no-wait false, empty arguments); returns the queue name.
  boost::asio::awaitable<Result<std::string>> declare_queue(std::string name, QueueOptions options);
  // queue.declare with passive set: how many consumers the queue has; 0 when it does not exist
  // (the broker then closes this channel, which is of no further use).
  boost::asio::awaitable<Result<std::uint32_t>> queue_consumer_count(std::string name);
  // queue.bind with empty arguments, awaiting bind-ok.
  boost::asio::awaitable<Result<void>> bind_queue(std::string queue, std::string exchange,
                                                  std::string routing_key);
  // queue.delete (if-unused false, if-empty false). For tests and tools.
  boost::asio::awaitable<Result<void>> delete_queue(std::string queue);
  // exchange.delete (if-unused false). For tests and tools.
  boost::asio::awaitable<Result<void>> delete_exchange(std::string name);
  // basic.publish, mandatory and immediate false, properties with the header table only.
  // Completes when the client has written the message to the connection (no confirms).
  boost::asio::awaitable<Result<void>> publish(std::string exchange, std::string routing_key,
                                               FieldTable headers, std::string body);
  // The same with no message properties at all (no header table, content type or delivery mode).
  boost::asio::awaitable<Result<void>> publish_without_properties(std::string exchange, std::string routing_key,
                                                                  std::string body);
  // basic.consume with manual acknowledgement (no-local, no-ack, exclusive false). A channel may
  // carry several consumers, each with a tag of its own; an empty tag lets the broker name it.
  boost::asio::awaitable<Result<DeliveryStream>> consume(std::string queue, std::string consumer_tag);
  // basic.qos (prefetch size 0, global false): the broker keeps at most `prefetch_count`
  // unacknowledged deliveries in flight to each consumer started on this channel afterwards.
  boost::asio::awaitable<Result<void>> qos(std::uint16_t prefetch_count);
  // channel.close with reply-success, awaiting close-ok: the channel's streams end and its id can
  // be given to a new channel. Success at once when the channel is closed already.
  boost::asio::awaitable<Result<void>> close();
  // basic.ack of one delivery, or with `multiple` of every unacknowledged delivery of the channel
  // up to and including it; completes when handed to the connection.
  boost::asio::awaitable<Result<void>> ack(std::uint64_t delivery_tag, bool multiple = false);

 private:
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::ChannelState> state_;
};

// A broker connection opened from an AMQP URI. The handle survives a lost socket: reconnect()
// opens a new one to the same URI; channels of the old socket stay dead.
//
// Lifetime: the connection thread ends when the last Connection, Channel and DeliveryStream of
// its socket are gone. Results are posted to the awaiting coroutine's executor, so close the
// connection and let the tasks that await it finish before that executor's context is destroyed.
class Connection {
 public:
  // Opens the connection (TCP connect and handshake, each with a 10 s deadline). Errors carry the
  // broker address without credentials.
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open(std::string url);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const;
  // "host:port/vhost" of the URI, without user or password.
  const std::string& address() const { return address_; }

  // Opens a new socket when the current one is lost or closed; success at once when it is open.
  // A second caller while a reconnect runs waits for it: success when it opened the connection,
  // else "reconnect failed".
  boost::asio::awaitable<Result<void>> reconnect();
  boost::asio::awaitable<Result<Channel>> open_channel();
  // connection.close with this reply code and text, awaiting close-ok.
  boost::asio::awaitable<Result<void>> close(std::uint16_t reply_code, std::string reply_text);

  explicit Connection(std::string url, std::string address);

 private:
  std::shared_ptr<detail::Core> current() const;

  struct Shared;
  std::string url_;
  std::string address_;
  std::unique_ptr<Shared> shared_;
};

// Ends the thread of every broker connection of the process. For shut-down, after the runtime's
// workers stopped and before its io_contexts go: no completion is posted to them afterwards.
void stop_all_connection_threads();

}  // namespace vostrel_events::amqp
