#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/log.hpp"
#include "net/http/body_budget.hpp"
#include "net/http/connection.hpp"
#include "net/http/h2_memory.hpp"

namespace vostrel_net::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using vostrel_common::fail;
using vostrel_common::Result;

namespace {

// A streamed request body between the read loop, which appends what arrives, and the request
// task, which takes it. The stream's flow-control window is given back only as the task takes
// the bytes, so that no more than one window is ever held.
struct H2Body {
  H2Body(const asio::any_io_executor& executor, std::chrono::steady_clock::duration timeout)
      : arrived(executor), left(timeout), budget(timeout) {}
  std::string pending;
  std::size_t received = 0;
  bool ended = false;
  std::string failed;    // why the body failed, once it has
  unsigned refusal = 0;  // the status that answers a failed body; 0 when none can
  asio::steady_timer arrived;
  // The time the client's bytes may keep the reader waiting, counted only while it waits: a
  // reader that is busy with what it took holds the window closed, and the client back. Bytes
  // that come give time back, as BodyClock does.
  std::chrono::steady_clock::duration left;
  std::chrono::steady_clock::duration budget;
  std::optional<std::chrono::steady_clock::time_point> waiting_since;

  void bytes_came(std::size_t bytes) {
    if (waiting_since) left -= std::chrono::steady_clock::now() - *waiting_since;
    waiting_since.reset();
    left = std::min(budget, left + BodyClock::earned(bytes));
  }

  void fail(unsigned status, std::string why) {
    if (!failed.empty() || ended) return;
    refusal = status;
    failed = std::move(why);
    arrived.cancel();
  }
};

struct H2Stream {
  std::int32_t id = 0;
  Request request;
  std::size_t header_bytes = 0;
  std::size_t limit = 0;
  bool limit_known = false;
  bool dispatched = false;
  bool task_running = false;
  bool closed = false;
  std::string out_body;
  std::size_t out_offset = 0;
  BodyReservation reservation;  // the body's share of the process's body memory
  std::unique_ptr<BodySink> sink;  // takes the body instead of request.body, when the service says so
  std::shared_ptr<H2Body> body;    // the body as it arrives, while its request task reads it
  std::size_t received = 0;        // body bytes so far
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  std::size_t arrived = 0;  // body bytes so far, whoever takes them
  std::chrono::steady_clock::time_point last_arrival = opened;
};

// One HTTP/2 connection. Everything runs on the connection's strand: the nghttp2 session is
// touched only from the read loop, the write loop and request tasks resuming there.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(TlsStream& stream, const ConnectionContext& context)
      : stream_(stream), context_(context), wake_(stream.get_executor()),
        deadline_(stream.get_executor(), std::min(context.settings.idle_timeout, context.settings.body_timeout)) {}

  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_settings(option, 32);
    // Window updates are ours to send: a streamed body's only once its reader has taken the bytes.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_mem memory = memory_.table();
    int rv = nghttp2_session_server_new3(&session_, callbacks, this, option, &memory);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, context_.settings.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(context_.settings.header_limit)},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, 2) == 0;
  }

  asio::awaitable<Result<void>> run(beast::flat_buffer& buffer) {
    auto self = shared_from_this();
    if (buffer.size() > 0) {
      auto data = buffer.data();
      feed(static_cast<const std::uint8_t*>(data.data()), data.size());  // a failure closes
      buffer.consume(buffer.size());
    }
    // The end waits for every request task and the write under way, so none outlives the stream.
    // A connection that answered nothing for a whole period of the watchdog lets its TLS buffers go.
    co_await (read_loop() && until_done() &&
              deadline_.watch(beast::get_lowest_layer(stream_).socket(),
                              [this] { stream_.keep_record_buffers(false); }));
    if (error_) co_return fail(*error_);
    co_return Result<void>{};
  }

 private:
  bool feed(const std::uint8_t* data, std::size_t size) {
    // Request tasks may answer from inside the session's callbacks; what they submit is sent
    // after the input, in the same write.
    feeding_ = true;
    auto rv = nghttp2_session_mem_recv(session_, data, size);
    feeding_ = false;
    if (rv < 0) fault(nghttp2_strerror(static_cast<int>(rv)));
    return rv >= 0;
  }

  // The first failure ends the connection and is what the connection reports.
  void fault(std::string text) {
    if (!error_ && !closed_) error_ = std::move(text);
    closed_ = true;
  }

  // Wakes the end of the connection, which waits only once the connection is closing.
  void wake_if_closed() {
    if (closed_) wake_.cancel();
  }

  // While a request's head or body is still arriving, its bytes must keep coming: no gap longer
  // than the body timeout, and on average at BodyClock's rate once the body timeout from its
  // opening has passed (a streamed body: within the time its reader has left to wait); otherwise
  // no read deadline while requests are being answered, and the idle timeout when nothing is open.
  void set_read_deadline() {
    auto due = std::chrono::steady_clock::time_point::max();
    for (const auto& [id, s] : streams_) {
      if (!s->dispatched) {
        const auto timeout = context_.settings.body_timeout;
        due = std::min({due, s->opened + timeout + BodyClock::earned(s->arrived), s->last_arrival + timeout});
      } else if (s->body && s->body->waiting_since) {
        auto left = std::max(s->body->left, std::chrono::steady_clock::duration::zero());
        due = std::min(due, *s->body->waiting_since + left);
      }
    }
    if (due != std::chrono::steady_clock::time_point::max()) {
      deadline_.at(due);
    } else if (running_ > 0) {
      deadline_.clear();
    } else {
      deadline_.after(streams_.empty() ? context_.settings.idle_timeout : context_.settings.body_timeout);
    }
  }

  asio::awaitable<void> read_loop() {
    std::array<std::uint8_t, 16384> chunk{};
    while (!closed_) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      set_read_deadline();
      boost::system::error_code ec;
      std::size_t got = co_await stream_.async_read_some(asio::buffer(chunk),
                                                         asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Our own close cancels the read; a peer that leaves, with or without a TLS close, ends
        // the connection normally, and so does the idle deadline closing the socket.
        bool quiet = closed_ || peer_left(ec) || ec == asio::error::operation_aborted ||
                     ec == asio::error::bad_descriptor;
        if (!quiet) fault(io_error_text(ec));
        break;
      }
      if (!feed(chunk.data(), got)) break;
      flush();
    }
    closed_ = true;
    deadline_.finish();
    for (auto& [id, s] : streams_) {
      if (s->body) s->body->fail(0, "connection closed before the request body ended");
    }
    wake_if_closed();
  }

  // Starts writing what the session has to send, unless a write is under way (its end sends
  // what came meanwhile). The write is started where the bytes come from, not by waking a task:
  // an answer leaves with the input that asked for it, frames submitted together in one write.
  // Never from inside the session's callbacks; the input's own flush follows them.
  void flush() {
    std::size_t sent = 0;
    for (;;) {
      if (closed_ || writing_ || feeding_) return;
      out_.clear();
      while (out_.size() < 65536) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          fault(nghttp2_strerror(static_cast<int>(n)));
          wake_if_closed();
          return;
        }
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (out_.empty()) {
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
          closed_ = true;
          wake_if_closed();
        }
        return;
      }
      // Written at once while the socket has room, without a trip through the scheduler; the rest
      // waits for it.
      boost::system::error_code ec;
      sent = 0;
      while (sent < out_.size() && !ec) sent += stream_.write_some(asio::buffer(out_) + sent, ec);
      if (ec == asio::error::would_block) break;
      if (ec) {
        fault(io_error_text(ec));
        wake_if_closed();
        return;
      }
    }
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_) + sent,
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) self->fault(io_error_text(ec));
                        self->flush();
                        self->wake_if_closed();
                      });
  }

  // Once the session is over: ends the read and the watchdog, then waits for the request tasks
  // still running and the write under way, so that none outlives the connection.
  asio::awaitable<void> until_done() {
    flush();  // our settings, and the answers to requests that came with the preface
    for (;;) {
      // A write under way is let finish, as the bytes it carries were sent before the end.
      if (closed_ && !writing_) {
        deadline_.finish();
        // A read still waiting for the peer is not needed any more.
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream_).socket().cancel(ignored);
        if (running_ == 0) break;
      }
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ignored;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  void dispatch(H2Stream& s) {
    if (s.dispatched) return;
    s.dispatched = true;
    s.task_running = true;
    ++running_;
    asio::co_spawn(stream_.get_executor(), serve_request(shared_from_this(), s.id), asio::detached);
  }

  static asio::awaitable<void> serve_request(std::shared_ptr<H2Connection> self, std::int32_t id) {
    Response res;
    bool head_only = false;
    {
      auto it = self->streams_.find(id);
      if (it == self->streams_.end()) {
        --self->running_;
        self->wake_if_closed();
        co_return;
      }
      BodyReservation held = std::move(it->second->reservation);
      head_only = it->second->request.method == "HEAD";
      const bool no_room = it->second->request.refused_status == 503;
      try {
        // The request goes to the handler from a statement of its own: no copy of it then lives
        // in this frame, which stays small enough for Asio's recycling of frames.
        auto answer = self->context_.service.handle(std::move(it->second->request));
        res = co_await std::move(answer);
        if (no_room) res.set_header("retry-after", "1");
      } catch (const std::exception& e) {
        vostrel_common::log::error("vostrel_net::http", "request task failed", {{"error", e.what()}});
        res = Response{500, {}, {}};
      }
    }
    --self->running_;
    if (auto* s = self->find(id)) {
      s->task_running = false;
      self->abandon_body(*s);
    }
    self->respond(id, std::move(res), head_only);
    self->deadline_.answered();
    self->stream_.keep_record_buffers(true);
    if (self->running_ == 0 && !self->closed_) self->set_read_deadline();
    self->flush();
    self->wake_if_closed();
    // Asio posts the end of a spawned task that never waited through the scheduler (one more look
    // at the reactor per request), only to keep its completion handler off the spawner's stack.
    // This one's is `detached`: the task is marked as having waited.
    (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
  }

  void respond(std::int32_t id, Response res, bool head_only) {
    auto it = streams_.find(id);
    if (closed_ || it == streams_.end() || it->second->closed) {
      if (it != streams_.end()) streams_.erase(it);
      return;
    }
    H2Stream& s = *it->second;
    std::string status = std::to_string(res.status);
    std::string length = std::to_string(res.body.size());
    auto& nva = nva_;
    nva.clear();
    auto add = [&nva](const std::string& name, const std::string& value) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status";
    static const std::string kLength = "content-length";
    add(kStatus, status);
    for (const auto& h : res.headers) {
      // Connection-specific fields are not allowed in HTTP/2.
      if (h.name == "connection" || h.name == "keep-alive" || h.name == "transfer-encoding" ||
          h.name == "upgrade" || h.name == "content-length") {
        continue;
      }
      add(h.name, h.value);
    }
    add(kLength, length);
    s.out_body = head_only ? std::string() : std::move(res.body);
    s.out_offset = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_body;
    int rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(),
                                     s.out_body.empty() ? nullptr : &provider);
    if (rv != 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    std::size_t n = std::min(length, s->out_body.size() - s->out_offset);
    std::memcpy(buf, s->out_body.data() + s->out_offset, n);
    s->out_offset += n;
    if (s->out_offset == s->out_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Gives back the window of bytes a reader has taken, so that the client may send more; the
  // caller flushes.
  void consumed(std::int32_t id, std::size_t bytes) {
    if (closed_ || bytes == 0) return;
    nghttp2_session_consume_stream(session_, id, bytes);
  }

  // The request task is done with its body: what it left and what still comes is dropped.
  void abandon_body(H2Stream& s) {
    if (!s.body) return;
    consumed(s.id, s.body->pending.size());
    s.body->fail(0, "request answered before its body ended");
    s.body.reset();
  }

  H2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void refuse(H2Stream& s, unsigned status, std::string reason) {
    if (s.dispatched) return;
    s.sink.reset();
    Request req;
    req.method = s.request.method.empty() ? "GET" : s.request.method;
    req.target = s.request.target;
    req.path = s.request.path;
    req.version = "HTTP/2.0";
    req.remote_addr = context_.remote_addr;
    req.headers = std::move(s.request.headers);
    req.refused_status = status;
    req.refused_reason = std::move(reason);
    s.request = std::move(req);
    dispatch(s);
  }

  // Runs once the request head is complete: fixes the body limit and refuses early a body that
  // the route does not take or whose declared length is already too large.
  void head_complete(H2Stream& s, bool body_follows) {
    auto& req = s.request;
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    s.limit = context_.service.body_limit(req);
    s.limit_known = true;
    if (body_follows) {
      if (unsigned status = context_.service.refuse_head(req); status != 0) {
        refuse(s, status, "body not taken by this route");
        return;
      }
    }
    if (const auto* length = req.header("content-length")) {
      try {
        if (std::stoull(*length) > s.limit) {
          refuse(s, 413, fmt::format("body larger than {} bytes", s.limit));
          return;
        }
      } catch (const std::exception&) {
      }
    }
    if (body_follows) {
      s.sink = context_.service.body_sink(req);
      if (s.sink && !s.reservation.grow(s.sink->memory_bound(), context_.settings.body_memory_limit)) {
        refuse(s, 503, "request bodies in flight exceed the memory budget");
        return;
      }
      if (!s.sink && context_.service.streams_body(req)) stream_body(s);
    }
  }

  // Hands the request over now, its body to follow through a source that the task reads.
  void stream_body(H2Stream& s) {
    // A window of received bytes, and the piece the reader holds.
    if (!s.reservation.grow(2 * NGHTTP2_INITIAL_WINDOW_SIZE, context_.settings.body_memory_limit)) {
      refuse(s, 503, "request bodies in flight exceed the memory budget");
      return;
    }
    s.body = std::make_shared<H2Body>(stream_.get_executor(), context_.settings.body_timeout);
    std::optional<std::size_t> length;
    if (const auto* declared = s.request.header("content-length")) {
      try {
        length = static_cast<std::size_t>(std::stoull(*declared));
      } catch (const std::exception&) {
      }
    }
    s.request.body_source = std::make_shared<Source>(shared_from_this(), s.id, s.body, length);
    dispatch(s);
  }

  class Source final : public BodySource {
   public:
    Source(std::shared_ptr<H2Connection> connection, std::int32_t id, std::shared_ptr<H2Body> body,
           std::optional<std::size_t> length)
        : connection_(std::move(connection)), id_(id), body_(std::move(body)), length_(length) {}
    std::optional<std::size_t> length() const override { return length_; }
    bool failed() const override { return !stopped_ && !body_->failed.empty(); }
    unsigned refusal() const override { return body_->refusal; }
    void stop() override {
      if (!body_->failed.empty() || body_->ended) return;
      stopped_ = true;
      body_->fail(0, "request answered before its body ended");
    }

    asio::awaitable<Result<std::string_view>> read() override {
      for (;;) {
        if (!body_->failed.empty()) co_return fail(body_->failed);
        if (!body_->pending.empty()) {
          piece_.clear();
          piece_.swap(body_->pending);
          connection_->consumed(id_, piece_.size());
          connection_->flush();
          co_return std::string_view(piece_);
        }
        if (body_->ended) co_return std::string_view();
        if (!body_->waiting_since) {
          body_->waiting_since = std::chrono::steady_clock::now();
          if (!connection_->closed_) connection_->set_read_deadline();
        }
        body_->arrived.expires_at(std::chrono::steady_clock::time_point::max());
        boost::system::error_code ignored;
        co_await body_->arrived.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
    }

   private:
    std::shared_ptr<H2Connection> connection_;
    std::int32_t id_;
    std::shared_ptr<H2Body> body_;
    std::optional<std::size_t> length_;
    std::string piece_;
    bool stopped_ = false;
  };

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_unique<H2Stream>();
    s->id = frame->hd.stream_id;
    s->request.version = "HTTP/2.0";
    s->request.remote_addr = self->context_.remote_addr;
    self->streams_[s->id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* s = self->find(frame->hd.stream_id);
    if (s == nullptr || s->dispatched) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self->context_.settings.header_limit) {
      s->request.refused_status = 431;
      return 0;
    }
    auto& req = s->request;
    if (n == ":method") {
      req.method = v;
    } else if (n == ":path") {
      req.target = v;
    } else if (n == ":scheme") {
      req.scheme = v;
    } else if (n == ":authority") {
      req.authority = v;
    } else if (!n.empty() && n.front() != ':') {
      if (req.headers.empty()) req.headers.reserve(8);  // grown once, not field by field
      req.headers.push_back(Header{std::string(n), std::string(v)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    H2Stream* s = self->find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (s->request.refused_status == 431) {
        self->refuse(*s, 431, fmt::format("header block larger than {} bytes", self->context_.settings.header_limit));
        return 0;
      }
      if (s->request.authority.empty()) {
        if (const auto* host = s->request.header("host")) s->request.authority = *host;
      }
      self->head_complete(*s, !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM));
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (s->sink && !s->dispatched) {
        s->sink->finish(s->request);
        s->sink.reset();
      }
      if (s->body) {
        s->body->ended = true;
        s->body->arrived.cancel();
        s->body.reset();
      }
      self->dispatch(*s);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    // The connection's window is given back at once; a stream's once its bytes are taken.
    nghttp2_session_consume_connection(self->session_, len);
    H2Stream* s = self->find(id);
    if (s != nullptr) {
      s->arrived += len;
      s->last_arrival = std::chrono::steady_clock::now();
    }
    if (s != nullptr && s->body) {
      H2Body& body = *s->body;
      body.bytes_came(len);
      body.received += len;
      if (body.received > s->limit) body.fail(413, fmt::format("body larger than {} bytes", s->limit));
      if (!body.failed.empty()) {
        nghttp2_session_consume_stream(self->session_, id, len);
        return 0;
      }
      body.pending.append(reinterpret_cast<const char*>(data), len);
      body.arrived.cancel();
      return 0;
    }
    nghttp2_session_consume_stream(self->session_, id, len);
    if (s == nullptr || s->dispatched) return 0;
    if (s->sink) {
      s->received += len;
      if (s->received > s->limit) {
        self->refuse(*s, 413, fmt::format("body larger than {} bytes", s->limit));
      } else if (unsigned status = s->sink->write(std::string_view(reinterpret_cast<const char*>(data), len)); status != 0) {
        self->refuse(*s, status, "body refused while it was read");
      }
      return 0;
    }
    if (s->request.body.size() + len > s->limit) {
      s->request.body.clear();
      s->reservation.release();
      self->refuse(*s, 413, fmt::format("body larger than {} bytes", s->limit));
      return 0;
    }
    if (!s->reservation.grow(len, self->context_.settings.body_memory_limit)) {
      s->request.body.clear();
      s->reservation.release();
      self->refuse(*s, 503, "request bodies in flight exceed the memory budget");
      return 0;
    }
    s->request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    if (it->second->body) it->second->body->fail(0, "stream closed before its body ended");
    // A request task still running owns the entry until it answers.
    if (it->second->task_running) {
      it->second->closed = true;
    } else {
      self->streams_.erase(it);
    }
    return 0;
  }

  TlsStream& stream_;
  const ConnectionContext& context_;
  H2Memory memory_;  // outlives the session, which frees into it
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<H2Stream>> streams_;
  asio::steady_timer wake_;  // wakes until_done() once the connection is closing
  Deadline deadline_;  // of the read; closes the socket when it passes, which ends the read loop
  std::string out_;    // the bytes of the write under way
  std::vector<nghttp2_nv> nva_;  // the answer's fields as respond() hands them over, kept for the next
  int running_ = 0;
  bool closed_ = false;
  bool feeding_ = false;  // inside nghttp2_session_mem_recv
  bool writing_ = false;
  std::optional<std::string> error_;
};

}  // namespace

asio::awaitable<Result<void>> serve_http2(TlsStream& stream, beast::flat_buffer& buffer,
                                          const ConnectionContext& context) {
  auto connection = std::make_shared<H2Connection>(stream, context);
  if (!connection->start()) co_return fail("HTTP/2 session set-up failed");
  co_return co_await connection->run(buffer);
}

}  // namespace vostrel_net::http::detail
