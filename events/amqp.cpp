#include "events/amqp.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log.hpp"

namespace asio = boost::asio;

namespace vostrel_events::amqp {

using vostrel_common::ErrorChain;
using vostrel_common::fail;

namespace {

constexpr std::string_view kLogTarget = "vostrel_events::amqp";
constexpr std::size_t kCommandQueueCapacity = 4096;
constexpr int kConnectTimeoutSec = 10;
constexpr int kRpcTimeoutSec = 10;
constexpr int kHeartbeatSec = 30;
constexpr int kFrameMax = 131072;
constexpr int kReadBatch = 32;

std::string bytes_to_string(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

amqp_bytes_t string_bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// Hands `result` to `handler` on the handler's own executor; the worker thread never runs or
// destroys a caller's continuation.
template <class T>
using Completion = std::move_only_function<void(Result<T>)>;

template <class T, class Handler>
Completion<T> make_completion(Handler handler) {
  auto work = asio::make_work_guard(asio::get_associated_executor(handler));
  return [handler = std::move(handler), work = std::move(work)](Result<T> result) mutable {
    auto ex = work.get_executor();
    asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
    work.reset();
  };
}

FieldValue field_value_from(const amqp_field_value_t& v) {
  FieldValue out;
  out.type_code = static_cast<char>(v.kind);
  switch (v.kind) {
    case AMQP_FIELD_KIND_UTF8:
      out.kind = FieldKind::LongString;
      out.text = bytes_to_string(v.value.bytes);
      break;
    case AMQP_FIELD_KIND_BOOLEAN:
      out.kind = FieldKind::Boolean;
      out.integer = v.value.boolean ? 1 : 0;
      break;
    case AMQP_FIELD_KIND_I8:
      out.kind = FieldKind::Integer;
      out.integer = v.value.i8;
      break;
    case AMQP_FIELD_KIND_U8:
      out.kind = FieldKind::Integer;
      out.integer = v.value.u8;
      break;
    case AMQP_FIELD_KIND_I16:
      out.kind = FieldKind::Integer;
      out.integer = v.value.i16;
      break;
    case AMQP_FIELD_KIND_U16:
      out.kind = FieldKind::Integer;
      out.integer = v.value.u16;
      break;
    case AMQP_FIELD_KIND_I32:
      out.kind = FieldKind::Integer;
      out.integer = v.value.i32;
      break;
    case AMQP_FIELD_KIND_U32:
      out.kind = FieldKind::Integer;
      out.integer = v.value.u32;
      break;
    case AMQP_FIELD_KIND_I64:
      out.kind = FieldKind::Integer;
      out.integer = v.value.i64;
      break;
    case AMQP_FIELD_KIND_U64:
      out.kind = FieldKind::Integer;
      out.integer = static_cast<std::int64_t>(v.value.u64);
      break;
    default:
      out.kind = FieldKind::Other;
      break;
  }
  return out;
}

FieldTable table_from(const amqp_table_t& t) {
  FieldTable out;
  out.reserve(static_cast<std::size_t>(t.num_entries));
  for (int i = 0; i < t.num_entries; ++i) {
    out.push_back(Field{bytes_to_string(t.entries[i].key), field_value_from(t.entries[i].value)});
  }
  return out;
}

// Entries point into `table`, which must outlive the returned vector's use.
std::vector<amqp_table_entry_t> entries_for(const FieldTable& table) {
  std::vector<amqp_table_entry_t> entries(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Field& f = table[i];
    amqp_table_entry_t& e = entries[i];
    e.key = string_bytes(f.name);
    switch (f.value.kind) {
      case FieldKind::LongString:
      case FieldKind::ShortString:
        e.value.kind = AMQP_FIELD_KIND_UTF8;
        e.value.value.bytes = string_bytes(f.value.text);
        break;
      case FieldKind::Boolean:
        e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
        e.value.value.boolean = f.value.integer != 0;
        break;
      case FieldKind::Integer:
        e.value.kind = AMQP_FIELD_KIND_I64;
        e.value.value.i64 = f.value.integer;
        break;
      case FieldKind::Other:
        e.value.kind = AMQP_FIELD_KIND_VOID;
        break;
    }
  }
  return entries;
}

std::string method_close_text(const amqp_method_t& m) {
  if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* c = static_cast<const amqp_channel_close_t*>(m.decoded);
    return fmt::format("channel closed by broker: {} {}", c->reply_code, bytes_to_string(c->reply_text));
  }
  if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* c = static_cast<const amqp_connection_close_t*>(m.decoded);
    return fmt::format("connection closed by broker: {} {}", c->reply_code, bytes_to_string(c->reply_text));
  }
  return fmt::format("unexpected method 0x{:08x} from broker", m.id);
}

// Why the consumers of a channel that the broker closed end: reply-success is a normal end, any
// other code an exception that their readers must see.
std::optional<std::string> channel_close_error(const amqp_method_t& m) {
  if (m.id == AMQP_CHANNEL_CLOSE_METHOD &&
      static_cast<const amqp_channel_close_t*>(m.decoded)->reply_code == AMQP_REPLY_SUCCESS) {
    return std::nullopt;
  }
  return method_close_text(m);
}

}  // namespace

namespace detail {

struct ChannelState {
  explicit ChannelState(std::uint16_t channel_id) : id(channel_id) {}
  const std::uint16_t id;
  std::atomic<bool> open{true};
};

struct DeliveryQueue {
  std::mutex mutex;
  std::deque<Delivery> items;
  bool ended = false;
  std::optional<std::string> error;
  Completion<std::optional<Delivery>> waiter;

  // Called by the connection thread.
  void push(Delivery d) {
    std::unique_lock lock(mutex);
    if (ended) return;
    if (waiter) {
      auto w = std::move(waiter);
      waiter = nullptr;
      lock.unlock();
      w(std::optional<Delivery>(std::move(d)));
      return;
    }
    items.push_back(std::move(d));
  }
  void finish(std::optional<std::string> why) {
    std::unique_lock lock(mutex);
    if (ended) return;
    ended = true;
    error = std::move(why);
    if (waiter) {
      auto w = std::move(waiter);
      waiter = nullptr;
      lock.unlock();
      finish_waiter(std::move(w));
    }
  }
  void finish_waiter(Completion<std::optional<Delivery>> w) {
    if (error) {
      w(fail(*error));
    } else {
      w(std::optional<Delivery>());
    }
  }
};

// One socket and the thread that drives it.
class Core {
 public:
  using Command = std::move_only_function<void(Core&)>;

  Core(std::string url, std::string address) : url_(std::move(url)), address_(std::move(address)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~Core() {
    stop_thread();
    if (conn_ != nullptr) amqp_destroy_connection(conn_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  bool is_open() const { return open_.load(); }

  // Ends the thread once the commands already queued have run; later commands never run.
  void stop_thread() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      thread = std::move(thread_);
    }
    wake();
    if (!thread.joinable()) return;
    // The thread never holds a handle (it only posts completions), so the last one cannot go on
    // it; detaching is the fallback that avoids joining itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  // Starts the thread, which connects and then serves commands. Called once.
  void start(Completion<void> done) {
    // A refused connect reports back at once, and its continuation may run on another runtime
    // thread and drop the last handle while this one is still storing `thread_`: the destructor
    // would then find no thread to join and free the core under it. The thread waits for this
    // lock before it reports, and the destructor takes it too, so it always sees the thread.
    std::lock_guard lock(mutex_);
    thread_ = std::thread([this, done = std::move(done)]() mutable { run(std::move(done)); });
  }

  // Queues a command; fails fast when the queue is full. The command always runs (on a lost
  // connection it reports that), so its completion is always delivered.
  Result<void> submit(Command command) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kCommandQueueCapacity) {
        return fail(fmt::format("amqp command queue full: {} of {} waiting on {}", queue_.size(),
                                kCommandQueueCapacity, address_));
      }
      queue_.push_back(std::move(command));
    }
    wake();
    return {};
  }

  // --- run on the connection thread only ---

  Result<void> usable(const ChannelState& ch) const {
    if (!open_.load()) return fail(lost_reason());
    if (!ch.open.load()) return fail(fmt::format("channel {} is not open", ch.id));
    return {};
  }

  Result<std::shared_ptr<ChannelState>> open_channel() {
    if (!open_.load()) return fail(lost_reason());
    const int max = amqp_get_channel_max(conn_) > 0 ? amqp_get_channel_max(conn_) : 65535;
    for (int tries = 0; tries < max; ++tries) {
      std::uint16_t id = next_channel_;
      next_channel_ = static_cast<std::uint16_t>(next_channel_ >= max ? 1 : next_channel_ + 1);
      if (channels_.contains(id)) continue;
      amqp_channel_open(conn_, id);
      auto state = std::make_shared<ChannelState>(id);
      channels_.emplace(id, state);
      if (auto r = check_reply(amqp_get_rpc_reply(conn_), *state); !r) return std::unexpected(r.error());
      return state;
    }
    return fail(fmt::format("no free channel id on {}", address_));
  }

  Result<void> declare_exchange(ChannelState& ch, const std::string& name, const ExchangeOptions& o) {
    if (auto u = usable(ch); !u) return u;
    amqp_exchange_declare(conn_, ch.id, string_bytes(name), amqp_cstring_bytes(o.type), 0, o.durable ? 1 : 0,
                          o.auto_delete ? 1 : 0, o.internal ? 1 : 0, amqp_empty_table);
    return check_reply(amqp_get_rpc_reply(conn_), ch);
  }

  Result<void> delete_exchange(ChannelState& ch, const std::string& name) {
    if (auto u = usable(ch); !u) return u;
    amqp_exchange_delete(conn_, ch.id, string_bytes(name), 0);
    return check_reply(amqp_get_rpc_reply(conn_), ch);
  }

  Result<std::string> declare_queue(ChannelState& ch, const std::string& name, const QueueOptions& o) {
    if (auto u = usable(ch); !u) return std::unexpected(u.error());
    amqp_queue_declare_ok_t* ok =
        amqp_queue_declare(conn_, ch.id, string_bytes(name), 0, o.durable ? 1 : 0, o.exclusive ? 1 : 0,
                           o.auto_delete ? 1 : 0, amqp_empty_table);
    if (auto r = check_reply(amqp_get_rpc_reply(conn_), ch); !r) return std::unexpected(r.error());
    return ok != nullptr ? bytes_to_string(ok->queue) : name;
  }

  Result<std::uint32_t> queue_consumer_count(ChannelState& ch, const std::string& name) {
    if (auto u = usable(ch); !u) return std::unexpected(u.error());
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn_, ch.id, string_bytes(name), 1, 0, 0, 0, amqp_empty_table);
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
    const bool not_found = reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
                           reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD &&
                           static_cast<const amqp_channel_close_t*>(reply.reply.decoded)->reply_code == 404;
    auto checked = check_reply(reply, ch);
    if (not_found) return 0u;
    if (!checked) return std::unexpected(checked.error());
    return ok != nullptr ? ok->consumer_count : 0u;
  }

  Result<void> delete_queue(ChannelState& ch, const std::string& name) {
    if (auto u = usable(ch); !u) return u;
    amqp_queue_delete(conn_, ch.id, string_bytes(name), 0, 0);
    return check_reply(amqp_get_rpc_reply(conn_), ch);
  }

  Result<void> bind_queue(ChannelState& ch, const std::string& queue, const std::string& exchange,
                          const std::string& key) {
    if (auto u = usable(ch); !u) return u;
    amqp_queue_bind(conn_, ch.id, string_bytes(queue), string_bytes(exchange), string_bytes(key),
                    amqp_empty_table);
    return check_reply(amqp_get_rpc_reply(conn_), ch);
  }

  // Without `headers` the message carries no properties at all.
  Result<void> publish(ChannelState& ch, const std::string& exchange, const std::string& key,
                       const std::optional<FieldTable>& headers, const std::string& body) {
    if (auto u = usable(ch); !u) return u;
    std::vector<amqp_table_entry_t> entries = headers ? entries_for(*headers) : std::vector<amqp_table_entry_t>{};
    amqp_basic_properties_t props{};
    if (headers) {
      props._flags = AMQP_BASIC_HEADERS_FLAG;
      props.headers.num_entries = static_cast<int>(entries.size());
      props.headers.entries = entries.empty() ? nullptr : entries.data();
    }
    int status = amqp_basic_publish(conn_, ch.id, string_bytes(exchange), string_bytes(key), 0, 0, &props,
                                    string_bytes(body));
    if (status != AMQP_STATUS_OK) return library_failure(status);
    return {};
  }

  Result<std::shared_ptr<DeliveryQueue>> consume(ChannelState& ch, const std::string& queue,
                                                 const std::string& tag) {
    if (auto u = usable(ch); !u) return std::unexpected(u.error());
    amqp_basic_consume_ok_t* ok =
        amqp_basic_consume(conn_, ch.id, string_bytes(queue), string_bytes(tag), 0, 0, 0, amqp_empty_table);
    if (auto r = check_reply(amqp_get_rpc_reply(conn_), ch); !r) return std::unexpected(r.error());
    // A channel carries any number of consumers, told apart by tag. The broker refuses a tag that
    // is in use on the channel, and names the consumer itself when the tag is empty: deliveries
    // carry the tag of consume-ok.
    auto q = std::make_shared<DeliveryQueue>();
    consumers_[ch.id][ok != nullptr ? bytes_to_string(ok->consumer_tag) : tag] = q;
    return q;
  }

  Result<void> qos(ChannelState& ch, std::uint16_t prefetch_count) {
    if (auto u = usable(ch); !u) return u;
    amqp_basic_qos(conn_, ch.id, 0, prefetch_count, 0);
    return check_reply(amqp_get_rpc_reply(conn_), ch);
  }

  Result<void> ack(ChannelState& ch, std::uint64_t tag, bool multiple) {
    if (auto u = usable(ch); !u) return u;
    int status = amqp_basic_ack(conn_, ch.id, tag, multiple ? 1 : 0);
    if (status != AMQP_STATUS_OK) return library_failure(status);
    return {};
  }

  // channel.close with reply-success, awaiting close-ok; the channel's consumers end and its id is
  // free again. A channel that is closed already (by the broker, or with its socket) needs nothing.
  Result<void> close_channel(ChannelState& ch) {
    if (!open_.load() || !ch.open.load() || !channels_.contains(ch.id)) return {};
    amqp_rpc_reply_t reply = amqp_channel_close(conn_, ch.id, AMQP_REPLY_SUCCESS);
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return library_failure(reply.library_error);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
      // The broker's own close crossed ours (of the channel or of the connection): answered, gone.
      answer_close(reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD ? ch.id : 0, reply.reply);
      return {};
    }
    close_channel_locally(ch.id, std::nullopt);
    amqp_maybe_release_buffers_on_channel(conn_, ch.id);
    return {};
  }

  Result<void> close(std::uint16_t code, const std::string& text) {
    if (!open_.load()) return fail(lost_reason());
    amqp_connection_close_t m{};
    m.reply_code = code;
    m.reply_text = string_bytes(text);
    amqp_simple_rpc_decoded(conn_, 0, AMQP_CONNECTION_CLOSE_METHOD, AMQP_CONNECTION_CLOSE_OK_METHOD, &m);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
    // Closed either way: further use of the socket is pointless.
    shut_down("connection closed", /*lost=*/false);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      return fail(fmt::format("connection close on {} not acknowledged", address_));
    }
    return {};
  }

 private:
  std::string lost_reason() const {
    std::lock_guard lock(reason_mutex_);
    return reason_.empty() ? fmt::format("connection to {} is not open", address_) : reason_;
  }

  void wake() {
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void drain_wake() {
    std::uint64_t v = 0;
    [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
  }

  // Marks the socket dead, ends every channel and stream, and frees the client state.
  void shut_down(std::string reason, bool lost) {
    if (!open_.exchange(false)) return;
    {
      std::lock_guard lock(reason_mutex_);
      reason_ = reason;
    }
    for (auto& [id, ch] : channels_) ch->open.store(false);
    channels_.clear();
    for (auto& [id, tags] : consumers_) {
      for (auto& [tag, q] : tags) q->finish(lost ? std::optional<std::string>(reason) : std::nullopt);
    }
    consumers_.clear();
    if (conn_ != nullptr) {
      amqp_destroy_connection(conn_);
      conn_ = nullptr;
    }
  }

  // Ends every consumer of the channel, each with `why`.
  void close_channel_locally(std::uint16_t id, const std::optional<std::string>& why) {
    if (auto it = channels_.find(id); it != channels_.end()) {
      it->second->open.store(false);
      channels_.erase(it);
    }
    if (auto it = consumers_.find(id); it != consumers_.end()) {
      for (auto& [tag, q] : it->second) q->finish(why);
      consumers_.erase(it);
    }
  }

  // The broker cancelled one consumer (its queue went, say); the channel's others go on.
  void cancel_consumer(std::uint16_t channel, const amqp_basic_cancel_t& cancel) {
    if (!cancel.nowait) {
      amqp_basic_cancel_ok_t ok{cancel.consumer_tag};
      amqp_send_method(conn_, channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
    }
    auto it = consumers_.find(channel);
    if (it == consumers_.end()) return;
    if (auto q = it->second.find(bytes_to_string(cancel.consumer_tag)); q != it->second.end()) {
      q->second->finish(std::nullopt);
      it->second.erase(q);
    }
    if (it->second.empty()) consumers_.erase(it);
  }

  // Answers a close that the broker started, on a channel or on the connection.
  std::string answer_close(std::uint16_t channel, const amqp_method_t& m) {
    std::string text = method_close_text(m);
    if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      close_channel_locally(channel, channel_close_error(m));
      amqp_maybe_release_buffers_on_channel(conn_, channel);
    } else if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      // An orderly close (the broker shutting down, an operator forcing it): the streams end, as
      // they do when the broker cancels a consumer; a lost socket is what fails them.
      shut_down(text, /*lost=*/false);
    }
    return text;
  }

  ErrorChain library_error(int status) {
    return ErrorChain(fmt::format("{} ({})", amqp_error_string2(status), address_));
  }

  std::unexpected<ErrorChain> library_failure(int status) {
    ErrorChain e = library_error(status);
    // Any library failure on a synchronous client leaves the protocol state unknown.
    shut_down(fmt::format("connection to {} lost: {}", address_, amqp_error_string2(status)), true);
    return std::unexpected(std::move(e));
  }

  Result<void> check_reply(amqp_rpc_reply_t reply, ChannelState& ch) {
    switch (reply.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return {};
      case AMQP_RESPONSE_NONE:
        return fail("missing RPC reply");
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return library_failure(reply.library_error);
      case AMQP_RESPONSE_SERVER_EXCEPTION: {
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) return fail(answer_close(ch.id, reply.reply));
        return fail(answer_close(0, reply.reply));
      }
    }
    return fail("unknown RPC reply");
  }

  Result<void> connect() {
    std::vector<char> buf(url_.begin(), url_.end());
    buf.push_back('\0');
    amqp_connection_info info{};
    amqp_default_connection_info(&info);
    if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) return fail("invalid AMQP URI");
    if (info.ssl) return fail("amqps URIs are not supported");
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (socket == nullptr) return fail("cannot create socket");
    timeval tv{kConnectTimeoutSec, 0};
    amqp_set_handshake_timeout(conn_, &tv);
    amqp_set_rpc_timeout(conn_, &tv);
    if (int st = amqp_socket_open_noblock(socket, info.host, info.port, &tv); st != AMQP_STATUS_OK) {
      return fail(fmt::format("connect to {}: {}", address_, amqp_error_string2(st)));
    }
    // The client's default properties, plus the capability that makes the broker tell a consumer
    // that it was cancelled (its queue deleted, say), so that the stream ends instead of going quiet.
    amqp_table_entry_t capability{};
    capability.key = amqp_cstring_bytes("consumer_cancel_notify");
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t property{};
    property.key = amqp_cstring_bytes("capabilities");
    property.value.kind = AMQP_FIELD_KIND_TABLE;
    property.value.value.table = amqp_table_t{1, &capability};
    amqp_table_t properties{1, &property};
    amqp_rpc_reply_t r =
        amqp_login_with_properties(conn_, info.vhost, 0, kFrameMax, kHeartbeatSec, &properties,
                                   AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      std::string why = r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION ? method_close_text(r.reply)
                        : r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                            ? std::string(amqp_error_string2(r.library_error))
                            : std::string("no reply");
      return fail(fmt::format("login to {}: {}", address_, why));
    }
    timeval rpc{kRpcTimeoutSec, 0};
    amqp_set_rpc_timeout(conn_, &rpc);
    open_.store(true);
    return {};
  }

  void run(Completion<void> done) {
    { std::lock_guard started(mutex_); }
    auto connected = connect();
    if (!connected) {
      {
        std::lock_guard lock(reason_mutex_);
        reason_ = connected.error().message();
      }
      if (conn_ != nullptr) {
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
      }
    }
    done(std::move(connected));
    while (true) {
      std::deque<Command> batch;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        stop = stopping_;
      }
      for (auto& c : batch) c(*this);
      if (stop) break;
      if (!batch.empty()) continue;
      // Take what is already buffered in small batches, so that queued commands wait little.
      if (open_.load() && (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_))) {
        for (int i = 0;
             i < kReadBatch && open_.load() && (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_));
             ++i) {
          read_incoming();
        }
        continue;
      }
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
      if (open_.load()) fds[1].fd = amqp_get_sockfd(conn_);
      int n = ::poll(fds, 2, open_.load() ? idle_wait_ms() : -1);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) drain_wake();
      // Also on a quiet timeout, so that heartbeats are sent and checked.
      if (open_.load() && (n == 0 || fds[1].revents != 0)) read_incoming();
    }
    shut_down("connection handle dropped", /*lost=*/false);
  }

  // How long the thread sleeps when neither a command nor a frame comes: until the heartbeat
  // needs a look (a quarter of its period, well inside the two periods the broker waits), or for
  // good when none was agreed. Commands ring the wake-up and frames the socket.
  int idle_wait_ms() const {
    const int heartbeat = amqp_get_heartbeat(conn_);
    return heartbeat > 0 ? heartbeat * 1000 / 4 : -1;
  }

  // Reads what the socket has without waiting: a delivery, or a method the broker sent.
  void read_incoming() {
    amqp_maybe_release_buffers(conn_);
    amqp_envelope_t env{};
    timeval zero{0, 0};
    amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &zero, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      dispatch(env);
      amqp_destroy_envelope(&env);
      return;
    }
    if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return;
    if (r.library_error == AMQP_STATUS_TIMEOUT) return;
    if (r.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
      shut_down(fmt::format("connection to {} lost: {}", address_, amqp_error_string2(r.library_error)),
                true);
      return;
    }
    amqp_frame_t frame{};
    int st = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
    if (st == AMQP_STATUS_TIMEOUT) return;
    if (st != AMQP_STATUS_OK) {
      shut_down(fmt::format("connection to {} lost: {}", address_, amqp_error_string2(st)), true);
      return;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    switch (frame.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD:
      case AMQP_CONNECTION_CLOSE_METHOD:
        answer_close(frame.channel, frame.payload.method);
        break;
      case AMQP_BASIC_CANCEL_METHOD:
        cancel_consumer(frame.channel,
                        *static_cast<const amqp_basic_cancel_t*>(frame.payload.method.decoded));
        break;
      default:
        break;
    }
  }

  void dispatch(const amqp_envelope_t& env) {
    const std::string tag = bytes_to_string(env.consumer_tag);
    DeliveryQueue* q = find_consumer(env.channel, tag);
    if (q == nullptr) {
      // Nobody reads it, and acknowledging would lose it: it stays unacknowledged, so the broker
      // delivers it again once this channel closes.
      vostrel_common::log::warn(kLogTarget, "amqp delivery for an unknown consumer left unacknowledged",
                                {{"channel", std::to_string(env.channel)},
                                 {"consumer_tag", tag},
                                 {"delivery_tag", std::to_string(env.delivery_tag)}});
      return;
    }
    Delivery d;
    d.delivery_tag = env.delivery_tag;
    d.exchange = bytes_to_string(env.exchange);
    d.body = bytes_to_string(env.message.body);
    if (env.message.properties._flags & AMQP_BASIC_HEADERS_FLAG) {
      d.headers = table_from(env.message.properties.headers);
    }
    q->push(std::move(d));
  }

  DeliveryQueue* find_consumer(std::uint16_t channel, const std::string& tag) const {
    auto it = consumers_.find(channel);
    if (it == consumers_.end()) return nullptr;
    auto q = it->second.find(tag);
    return q != it->second.end() ? q->second.get() : nullptr;
  }

  const std::string url_;
  const std::string address_;
  int wake_fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<Command> queue_;
  bool stopping_ = false;
  std::atomic<bool> open_{false};
  mutable std::mutex reason_mutex_;
  std::string reason_;
  // Connection thread only.
  amqp_connection_state_t conn_ = nullptr;
  std::uint16_t next_channel_ = 1;
  std::unordered_map<std::uint16_t, std::shared_ptr<ChannelState>> channels_;
  // Consumers by channel, then by consumer tag.
  using TagConsumers = std::unordered_map<std::string, std::shared_ptr<DeliveryQueue>>;
  std::unordered_map<std::uint16_t, TagConsumers> consumers_;
};

}  // namespace detail

namespace {

// Runs `fn(core)` on the connection thread and resumes the caller with its result. A plain
// function returning the awaitable: callers name their arguments first (g++ 12 mishandles
// temporaries with destructors inside a co_await expression).
template <class T, class Fn>
asio::awaitable<Result<T>> run_on(const std::shared_ptr<detail::Core>& core, Fn fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      [core, fn = std::move(fn)](auto handler) mutable {
        auto shared_done = std::make_shared<Completion<T>>(make_completion<T>(std::move(handler)));
        auto submitted = core->submit(
            [fn = std::move(fn), shared_done](detail::Core& c) mutable { (*shared_done)(fn(c)); });
        if (!submitted) (*shared_done)(std::unexpected(submitted.error()));
      },
      asio::use_awaitable);
}

std::string address_of(const std::string& url) {
  std::vector<char> buf(url.begin(), url.end());
  buf.push_back('\0');
  amqp_connection_info info{};
  if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) return "(invalid AMQP URI)";
  return fmt::format("{}:{}/{}", info.host, info.port, info.vhost);
}

// Every core of the process, so that shut-down can end their threads while the runtime they post
// completions to still exists: a core kept alive by a command that waits on it would otherwise
// post into a destroyed io_context after main returned.
std::mutex live_cores_mutex;
std::vector<std::weak_ptr<detail::Core>> live_cores;

void remember_core(const std::shared_ptr<detail::Core>& core) {
  std::lock_guard lock(live_cores_mutex);
  std::erase_if(live_cores, [](const auto& weak) { return weak.expired(); });
  live_cores.push_back(core);
}

asio::awaitable<Result<std::shared_ptr<detail::Core>>> start_core(const std::string& url,
                                                                  const std::string& address) {
  auto core = std::make_shared<detail::Core>(url, address);
  remember_core(core);
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
      [core](auto handler) { core->start(make_completion<void>(std::move(handler))); }, asio::use_awaitable);
  auto started = co_await std::move(op);
  if (!started) co_return std::unexpected(started.error());
  co_return core;
}

}  // namespace

void stop_all_connection_threads() {
  std::vector<std::shared_ptr<detail::Core>> cores;
  {
    std::lock_guard lock(live_cores_mutex);
    for (const auto& weak : live_cores) {
      if (auto core = weak.lock()) cores.push_back(std::move(core));
    }
  }
  for (const auto& core : cores) core->stop_thread();
}

// --- DeliveryStream ---

asio::awaitable<Result<std::optional<Delivery>>> DeliveryStream::next() {
  auto q = queue_;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::optional<Delivery>>)>(
      [q](auto handler) {
        auto done = make_completion<std::optional<Delivery>>(std::move(handler));
        std::unique_lock lock(q->mutex);
        if (!q->items.empty()) {
          Delivery d = std::move(q->items.front());
          q->items.pop_front();
          lock.unlock();
          done(std::optional<Delivery>(std::move(d)));
        } else if (q->ended) {
          lock.unlock();
          q->finish_waiter(std::move(done));
        } else {
          q->waiter = std::move(done);
        }
      },
      asio::use_awaitable);
}

std::optional<Delivery> DeliveryStream::try_next() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->items.empty()) return std::nullopt;
  Delivery d = std::move(queue_->items.front());
  queue_->items.pop_front();
  return d;
}

// --- Channel ---

std::uint16_t Channel::id() const { return state_->id; }
bool Channel::is_open() const { return state_->open.load() && core_->is_open(); }

asio::awaitable<Result<void>> Channel::declare_exchange(std::string name, ExchangeOptions options) {
  auto op = run_on<void>(core_, [st = state_, name = std::move(name), options](detail::Core& c) {
    return c.declare_exchange(*st, name, options);
  });
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::string>> Channel::declare_queue(std::string name, QueueOptions options) {
  auto op = run_on<std::string>(core_, [st = state_, name = std::move(name), options](detail::Core& c) {
    return c.declare_queue(*st, name, options);
  });
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::uint32_t>> Channel::queue_consumer_count(std::string name) {
  auto op = run_on<std::uint32_t>(core_, [st = state_, name = std::move(name)](detail::Core& c) {
    return c.queue_consumer_count(*st, name);
  });
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> Channel::bind_queue(std::string queue, std::string exchange, std::string key) {
  auto op = run_on<void>(
      core_, [st = state_, queue = std::move(queue), exchange = std::move(exchange),
              key = std::move(key)](detail::Core& c) { return c.bind_queue(*st, queue, exchange, key); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> Channel::delete_queue(std::string queue) {
  auto op = run_on<void>(
      core_, [st = state_, queue = std::move(queue)](detail::Core& c) { return c.delete_queue(*st, queue); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> Channel::delete_exchange(std::string name) {
  auto op = run_on<void>(
      core_, [st = state_, name = std::move(name)](detail::Core& c) { return c.delete_exchange(*st, name); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> Channel::publish(std::string exchange, std::string key, FieldTable headers,
                                               std::string body) {
  auto op = run_on<void>(core_, [st = state_, exchange = std::move(exchange), key = std::move(key),
                                 headers = std::move(headers), body = std::move(body)](detail::Core& c) {
    return c.publish(*st, exchange, key, std::optional<FieldTable>(headers), body);
  });
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> Channel::publish_without_properties(std::string exchange, std::string key,
                                                                  std::string body) {
  auto op = run_on<void>(core_, [st = state_, exchange = std::move(exchange), key = std::move(key),
                                 body = std::move(body)](detail::Core& c) {
    return c.publish(*st, exchange, key, std::nullopt, body);
  });
  co_return co_await std::move(op);
}

asio::awaitable<Result<DeliveryStream>> Channel::consume(std::string queue, std::string tag) {
  auto op = run_on<std::shared_ptr<detail::DeliveryQueue>>(
      core_, [st = state_, queue = std::move(queue), tag = std::move(tag)](detail::Core& c) {
        return c.consume(*st, queue, tag);
      });
  auto q = co_await std::move(op);
  if (!q) co_return std::unexpected(q.error());
  co_return DeliveryStream(std::move(*q));
}

asio::awaitable<Result<void>> Channel::qos(std::uint16_t prefetch_count) {
  auto op = run_on<void>(core_, [st = state_, prefetch_count](detail::Core& c) { return c.qos(*st, prefetch_count); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> Channel::close() {
  auto op = run_on<void>(core_, [st = state_](detail::Core& c) { return c.close_channel(*st); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> Channel::ack(std::uint64_t tag, bool multiple) {
  auto op = run_on<void>(core_, [st = state_, tag, multiple](detail::Core& c) { return c.ack(*st, tag, multiple); });
  co_return co_await std::move(op);
}

// --- Connection ---

struct Connection::Shared {
  mutable std::mutex mutex;
  std::shared_ptr<detail::Core> core;
  std::atomic<bool> reconnecting{false};
};

Connection::Connection(std::string url, std::string address)
    : url_(std::move(url)), address_(std::move(address)), shared_(std::make_unique<Shared>()) {}

Connection::~Connection() = default;

std::shared_ptr<detail::Core> Connection::current() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->core;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open(std::string url) {
  std::string address = address_of(url);
  auto start = start_core(url, address);
  auto core = co_await std::move(start);
  if (!core) co_return std::unexpected(core.error());
  auto conn = std::make_shared<Connection>(std::move(url), std::move(address));
  conn->shared_->core = std::move(*core);
  co_return conn;
}

bool Connection::is_open() const {
  auto core = current();
  return core && core->is_open();
}

asio::awaitable<Result<void>> Connection::reconnect() {
  if (is_open()) co_return Result<void>{};
  if (shared_->reconnecting.exchange(true)) {
    // Channels of one connection (a service's publish and consume channels) reopen it at the same
    // time after a broker restart: one reconnects, the others share its outcome.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (shared_->reconnecting.load()) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (is_open()) co_return Result<void>{};
    co_return fail("reconnect failed");
  }
  auto start = start_core(url_, address_);
  auto core = co_await std::move(start);
  if (core) {
    std::lock_guard lock(shared_->mutex);
    shared_->core = std::move(*core);
  }
  shared_->reconnecting.store(false);
  if (!core) co_return std::unexpected(core.error());
  co_return Result<void>{};
}

asio::awaitable<Result<Channel>> Connection::open_channel() {
  auto core = current();
  auto op =
      run_on<std::shared_ptr<detail::ChannelState>>(core, [](detail::Core& c) { return c.open_channel(); });
  auto st = co_await std::move(op);
  if (!st) co_return std::unexpected(st.error());
  co_return Channel(std::move(core), std::move(*st));
}

asio::awaitable<Result<void>> Connection::close(std::uint16_t code, std::string text) {
  auto op = run_on<void>(current(),
                         [code, text = std::move(text)](detail::Core& c) { return c.close(code, text); });
  co_return co_await std::move(op);
}

}  // namespace vostrel_events::amqp
