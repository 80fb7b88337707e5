/*
 * Reads events from a RabbitMQ exchange for tests, through the blocking rabbitmq-c client. The
 * constructor connects, opens channel 1, then declares, binds and consumes a queue, each step
 * needing the one before. next() pulls deliveries, copies them into a BrokerMessage and offers
 * them to a predicate; the narrower lookups are built on it. A failed connection leaves conn_
 * null, which reading and destruction both check.
 */
#include "tests/support/broker_queue.hpp"

#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/api_harness.hpp"

namespace vostrel_e2e {

namespace {

// Limits of the connection, of the log-in and of every call that waits for the broker's reply.
timeval kConnectLimit{5, 0};
timeval kReplyLimit{10, 0};

// Opens and logs in; nullptr when the broker cannot be reached.
amqp_connection_state_t connect(amqp_connection_info& info) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  // The limits are set before the socket opens, so the log-in is already bounded by them. The
  // chain stops at the first failure, and destroying the connection also frees its socket.
  if (socket != nullptr && amqp_set_handshake_timeout(conn, &kReplyLimit) == AMQP_STATUS_OK &&
      amqp_set_rpc_timeout(conn, &kReplyLimit) == AMQP_STATUS_OK &&
      amqp_socket_open_noblock(socket, info.host, info.port, &kConnectLimit) == AMQP_STATUS_OK &&
      amqp_login(conn, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password).reply_type ==
          AMQP_RESPONSE_NORMAL) {
    return conn;
  }
  amqp_destroy_connection(conn);
  return nullptr;
}

}  // namespace

std::string BrokerMessage::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

BrokerQueue::BrokerQueue(const std::string& exchange) {
  std::string url = rabbitmq_url();
  // amqp_parse_url cuts url up in place and info points into it, so url has to outlive the connect
  // attempts below.
  amqp_connection_info info;
  EXPECT_EQ(amqp_parse_url(url.data(), &info), AMQP_STATUS_OK);
  // Twenty attempts have 19 pauses between them: 9.5 s of sleeping, plus the time spent
  // connecting.
  for (int attempt = 0; attempt < 20 && conn_ == nullptr; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    conn_ = connect(info);
  }
  if (conn_ == nullptr) {
    ADD_FAILURE() << "no connection to the broker at " << url;
    return;
  }
  amqp_channel_open(conn_, 1);
  EXPECT_EQ(amqp_get_rpc_reply(conn_).reply_type, AMQP_RESPONSE_NORMAL);
  // Passive 0, durable 0, exclusive 1, auto-delete 1: the broker picks the name and drops the
  // queue once this connection is gone.
  amqp_queue_declare_ok_t* declared = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (declared == nullptr) {
    ADD_FAILURE() << "the queue could not be declared";
    return;
  }
  amqp_bytes_t queue = amqp_bytes_malloc_dup(declared->queue);
  amqp_queue_bind(conn_, 1, queue, amqp_cstring_bytes(exchange.c_str()), amqp_empty_bytes, amqp_empty_table);
  EXPECT_EQ(amqp_get_rpc_reply(conn_).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_basic_consume(conn_, 1, queue, amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
  EXPECT_EQ(amqp_get_rpc_reply(conn_).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_bytes_free(queue);
}

BrokerQueue::~BrokerQueue() {
  if (conn_ == nullptr) return;
  amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
}

std::optional<BrokerMessage> BrokerQueue::next(const std::function<bool(const BrokerMessage&)>& wanted,
                                               std::chrono::seconds wait) {
  if (conn_ == nullptr) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    amqp_maybe_release_buffers(conn_);
    amqp_envelope_t envelope;
    // One-second ticks bring the loop back to the deadline, so a call can overrun `wait` by about
    // a second; a wait of zero returns without reading.
    timeval tick{1, 0};
    auto reply = amqp_consume_message(conn_, &envelope, &tick, 0);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) continue;
    BrokerMessage m;
    m.body.assign(static_cast<const char*>(envelope.message.body.bytes), envelope.message.body.len);
    const auto& props = envelope.message.properties;
    if (props._flags & AMQP_BASIC_HEADERS_FLAG) {
      for (int i = 0; i < props.headers.num_entries; ++i) {
        const auto& e = props.headers.entries[i];
        // Both kinds keep their data in value.bytes. A numeric or boolean header is left out, so
        // header() gives "" for it.
        if (e.value.kind != AMQP_FIELD_KIND_UTF8 && e.value.kind != AMQP_FIELD_KIND_BYTES) continue;
        m.headers[std::string(static_cast<const char*>(e.key.bytes), e.key.len)] =
            std::string(static_cast<const char*>(e.value.value.bytes.bytes), e.value.value.bytes.len);
      }
    }
    amqp_destroy_envelope(&envelope);
    m.event_type = m.header("event_type");
    m.user_ref = m.header("user_ref");
    // A refused message is gone for good, so events must be looked for in the order they arrive.
    if (wanted(m)) return m;
  }
  return std::nullopt;
}

std::optional<BrokerMessage> BrokerQueue::next_for(const std::string& user_ref, std::chrono::seconds wait) {
  return next_with("user_ref", user_ref, wait);
}

std::optional<BrokerMessage> BrokerQueue::next_with(const std::string& key, const std::string& value,
                                                    std::chrono::seconds wait) {
  // An absent header compares as "", so an empty `value` also matches messages without that
  // header.
  return next([&](const BrokerMessage& m) { return m.header(key) == value; }, wait);
}

}  // namespace vostrel_e2e
