#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <memory_resource>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "net/http/body_budget.hpp"
#include "net/http/connection.hpp"
#include "net/http/request_head.hpp"

namespace vostrel_net::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using vostrel_common::fail;
using vostrel_common::Result;

namespace {

// A request head's fields live in storage of the connection's own, one block for them all instead
// of one allocation per field, taken back before the next request.
using HeadAllocator = std::pmr::polymorphic_allocator<char>;
template <class Body>
using ParserOf = bhttp::request_parser<Body, HeadAllocator>;
using RequestParser = ParserOf<bhttp::string_body>;

// The request line and fields of a head Beast parsed.
void read_head(const RequestParser& parser, Request& req) {
  const auto& msg = parser.get();
  set_request_line(req, msg.method_string(), msg.target(), msg.version());
  req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& field : msg) req.headers.push_back(Header{to_lower(field.name_string()), std::string(field.value())});
  if (const auto* host = req.header("host")) req.authority = *host;
}

Request refused(unsigned status, std::string reason, const ConnectionContext& context) {
  Request req;
  req.method = "GET";
  req.version = "HTTP/1.1";
  req.remote_addr = context.remote_addr;
  req.refused_status = status;
  req.refused_reason = std::move(reason);
  return req;
}

struct Refusal {
  unsigned status = 0;
  std::string reason;
};

std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// Whether a Content-Length field states the length of this body: written again in its place, as
// Beast writes it (an upstream's answer passed on carries its own).
bool states_body_length(std::string_view value, std::size_t length) {
  value = trimmed(value);
  std::size_t stated = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), stated);
  return ec == std::errc() && end == value.data() + value.size() && !value.empty() && stated == length;
}

// Whether the head can be written here directly: a status with a body and none of the framing
// fields that Beast would rewrite, but for a Content-Length that states the body's own length.
// Anything else takes Beast's serializer.
bool plain_head(const Response& res) {
  if (res.status < 200 || res.status > 999 || res.status == 204 || res.status == 304) return false;
  for (const auto& h : res.headers) {
    if (iequals(h.name, "content-length")) {
      if (!states_body_length(h.value, res.body.size())) return false;
    } else if (iequals(h.name, "connection") || iequals(h.name, "transfer-encoding")) {
      return false;
    }
  }
  return true;
}

// The head and body in one buffer, written as Beast writes them (fields of one name together,
// values trimmed, Connection then Content-Length last), so that the answer leaves in one TLS
// record and one write.
void serialize_plain(std::string& out, const Response& res, bool head_only, unsigned version, bool keep_alive) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  out.reserve(128 + (head_only ? 0 : res.body.size()) + res.headers.size() * 48);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += static_cast<char>('0' + res.status / 100);
  out += static_cast<char>('0' + res.status / 10 % 10);
  out += static_cast<char>('0' + res.status % 10);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  const auto& headers = res.headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (iequals(headers[i].name, "content-length")) continue;  // written last
    bool written = false;
    for (std::size_t j = 0; j < i && !written; ++j) written = iequals(headers[j].name, headers[i].name);
    if (written) continue;
    for (std::size_t j = i; j < headers.size(); ++j) {
      if (j != i && !iequals(headers[j].name, headers[i].name)) continue;
      out += headers[j].name;
      out += ": ";
      out += trimmed(headers[j].value);
      out += "\r\n";
    }
  }
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out += "Content-Length: ";
  out += std::to_string(res.body.size());
  out += "\r\n\r\n";
  if (!head_only) out += res.body;
}

// The token of the reads and writes that every request makes: they take no part in the
// connection task's cancellation (the deadline's watchdog ends them by closing the socket), so
// that a wait does not allocate a cancellation handler each time.
auto uncancelled(boost::system::error_code& ec) {
  return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                      asio::redirect_error(asio::use_awaitable, ec));
}

// Bodies up to this size are copied behind the head and leave with it in one TLS record.
constexpr std::size_t kCopiedBodyBytes = 16 * 1024;

template <class Stream>
asio::awaitable<boost::system::error_code> write_response(Stream& stream, Deadline& deadline, std::string& out,
                                                          const Response& res, bool head_only, unsigned version,
                                                          bool keep_alive, const ConnectionContext& context) {
  boost::system::error_code ec;
  deadline.after(context.settings.body_timeout);
  if (plain_head(res)) {
    out.clear();
    // A large body leaves from its own buffer: copied behind the head it would cost an allocation
    // of its size and a copy per answer, where the head alone costs one more TLS record.
    const bool body_apart = !head_only && res.body.size() > kCopiedBodyBytes;
    serialize_plain(out, res, head_only || body_apart, version, keep_alive);
    std::size_t sent = 0;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The socket has room for most answers: written at once, the answer saves the trip through
      // the scheduler (and the reactor's extra look) that an awaited write that completes at once
      // takes.
      sent = stream.write_some(asio::buffer(out), ec);
      if (ec == asio::error::would_block) ec = {};
    }
    if (!ec && sent < out.size())
      co_await asio::async_write(stream, asio::buffer(out) + sent, uncancelled(ec));
    if (body_apart && !ec)
      co_await asio::async_write(stream, asio::buffer(res.body), asio::redirect_error(asio::use_awaitable, ec));
    // A large head's buffer is not kept for the connection's life.
    if (out.capacity() > 64 * 1024) std::string().swap(out);
  } else if (head_only) {
    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), version};
    for (const auto& h : res.headers) out.insert(h.name, h.value);
    out.content_length(res.body.size());
    out.keep_alive(keep_alive);
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
    for (const auto& h : res.headers) out.insert(h.name, h.value);
    out.body() = res.body;
    out.keep_alive(keep_alive);
    out.prepare_payload();
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }
  deadline.clear();
  co_return deadline.seen(ec);
}

// After an answer that leaves a body unread, the connection is let go gently: the answer is
// followed by the end of our side, then what the client still sends is read and dropped (from
// the socket itself, never decrypted or parsed) until it closes its side. Closing with unread
// data would reset the connection, and the reset makes a client that is behind (an edge under
// load) lose the answer it had not read yet. A client that sends on regardless is let go after
// a bound of time and bytes.
template <class Stream>
asio::awaitable<void> linger_after_answer(Stream& stream, const ConnectionContext& context) {
  constexpr std::size_t kMaxDiscard = 64 * 1024 * 1024;
  constexpr std::chrono::milliseconds kMaxLinger{30'000};
  auto& tcp_layer = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  tcp_layer.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  tcp_layer.expires_after(std::min(context.settings.body_timeout, kMaxLinger));
  std::array<char, 16384> scratch{};
  std::size_t dropped = 0;
  while (dropped < kMaxDiscard) {
    dropped += co_await tcp_layer.async_read_some(asio::buffer(scratch),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  tcp_layer.expires_never();
}

// Buffered bytes a connection may hold while it waits for the rest of a request head or of a
// chunk line: a longer chunk line (a huge extension, say) is a framing error, not memory to grow.
constexpr std::size_t kReadBufferLimit = 64 * 1024;

// Framing rules on a complete head that the parser leaves to us: one Host in HTTP/1.1 (at most
// one in HTTP/1.0), and a transfer-coding list that ends in "chunked" (400 otherwise) and has no
// other coding, since none is decoded here (501). Status 0 when the head is sound.
Refusal framing_refusal(const RequestParser::value_type& msg) {
  std::size_t hosts = msg.count(bhttp::field::host);
  if (hosts > 1) return {400, "Host header repeated"};
  if (hosts == 0 && msg.version() >= 11) return {400, "Host header missing"};
  auto codings = msg.equal_range(bhttp::field::transfer_encoding);
  if (codings.first == codings.second) return {};
  std::vector<std::string> names;
  for (auto it = codings.first; it != codings.second; ++it) {
    for (auto token : bhttp::token_list(it->value())) names.push_back(to_lower(std::string(token)));
  }
  // Without "chunked" last the body's length is unknown; chunked twice is malformed.
  if (names.empty() || names.back() != "chunked") return {400, "transfer coding does not end in chunked"};
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (names[i] == "chunked") return {400, "chunked transfer coding repeated"};
  }
  if (names.size() == 1) return {};
  return {501, "transfer coding other than chunked: " + names.front()};
}

// A body that does not parse (chunk framing, an overlong chunk line); the peer ending the
// stream half-way is not one of them.
bool is_framing_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// A peer that goes away between requests, with or without a TLS close, is an ordinary end;
// so is the idle timeout.
bool ends_quietly(const boost::system::error_code& ec) {
  return peer_left(ec) || ec == beast::error::timeout || ec == asio::error::operation_aborted;
}

// Bounds a wait for a body's bytes without closing the connection, so that a client whose body
// did not come in time still gets its 408: on expiry the pending read is cancelled instead.
class BodyWait {
 public:
  explicit BodyWait(const asio::any_io_executor& executor) : timer_(executor) {}
  BodyWait(const BodyWait&) = delete;
  BodyWait& operator=(const BodyWait&) = delete;
  ~BodyWait() { state_->armed = false; }

  void arm(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration wait) {
    state_->armed = true;
    state_->expired = false;
    const unsigned round = ++state_->round;
    timer_.expires_after(wait);
    timer_.async_wait([state = state_, round, &socket](boost::system::error_code ec) {
      // An expiry queued before its wait ended (or of an earlier wait) must not touch the socket.
      if (ec || !state->armed || state->round != round) return;
      state->expired = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
  }
  // Ends the wait in progress now, as a cancellation.
  void cut(asio::ip::tcp::socket& socket) {
    if (!state_->armed) return;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }
  // The wait's error, with a cancellation by expiry said as a timeout.
  boost::system::error_code disarm(boost::system::error_code ec) {
    state_->armed = false;
    timer_.cancel();
    return ec && state_->expired ? boost::system::error_code(beast::error::timeout) : ec;
  }

 private:
  struct State {
    bool armed = false;
    bool expired = false;
    unsigned round = 0;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

constexpr const char* kBodyLate = "request body did not arrive in time";

struct SinkRead {
  boost::system::error_code io_error;  // the connection failed or the peer left
  unsigned refusal = 0;                // 413, 400, 408 or the sink's own status
  std::string reason;                  // what was refused
  bool done = false;                   // the whole body was read
};

// Reads the body in pieces into `sink`, never holding more than one piece. `head` (its header
// read, none of its body) is spent.
template <class Stream>
asio::awaitable<SinkRead> read_into_sink(Stream& stream, beast::flat_buffer& buffer, RequestParser& head,
                                         BodySink& sink, std::size_t limit, const ServerSettings& settings) {
  constexpr std::size_t kPiece = 64 * 1024;
  ParserOf<bhttp::buffer_body> parser(std::move(head));
  parser.body_limit(limit);
  auto piece = std::make_unique<char[]>(kPiece);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  SinkRead result;
  BodyClock clock(settings.body_timeout);
  BodyWait wait(stream.get_executor());
  while (!parser.is_done()) {
    parser.get().body().data = piece.get();
    parser.get().body().size = kPiece;
    boost::system::error_code ec;
    wait.arm(tcp_layer.socket(), clock.start());
    // What came so far, not a whole piece: each arrival gives its time back before the next wait.
    co_await bhttp::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    ec = wait.disarm(ec);
    std::size_t got = kPiece - parser.get().body().size;
    clock.stop(got);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == beast::error::timeout) {
      result.refusal = 408;
      result.reason = kBodyLate;
      break;
    }
    if (ec == bhttp::error::body_limit) {
      result.refusal = 413;
      result.reason = fmt::format("body larger than {} bytes", limit);
      break;
    }
    if (is_framing_error(ec)) {
      result.refusal = 400;
      result.reason = "malformed body framing: " + ec.message();
      break;
    }
    if (ec) {
      result.io_error = ec;
      break;
    }
    if (got == 0) continue;
    if (unsigned status = sink.write(std::string_view(piece.get(), got)); status != 0) {
      result.refusal = status;
      result.reason = "body refused while it was read";
      break;
    }
  }
  tcp_layer.expires_never();
  result.done = parser.is_done();
  co_return result;
}

// A streamed request's body, read from the connection as the handler asks for it: at most one
// piece held, and nothing read before the handler wants more.
template <class Stream>
class StreamedBody final : public BodySource {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;

  // `head` (its header read, none of its body) is spent.
  StreamedBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& head, std::size_t limit,
               std::chrono::milliseconds timeout)
      : stream_(stream),
        buffer_(buffer),
        parser_(std::move(head)),
        limit_(limit),
        piece_(std::make_unique<char[]>(kPiece)),
        clock_(timeout),
        wait_(stream.get_executor()) {
    if (auto n = parser_.content_length()) length_ = static_cast<std::size_t>(*n);
    parser_.body_limit(limit);
  }

  std::optional<std::size_t> length() const override { return length_; }
  bool failed() const override { return !failed_.empty(); }
  unsigned refusal() const override { return refusal_; }
  void stop() override {
    if (stopped_ || !failed_.empty() || parser_.is_done()) return;
    stopped_ = true;
    wait_.cut(beast::get_lowest_layer(stream_).socket());
  }
  bool done() const { return parser_.is_done(); }
  // The read that failed on the connection itself (the peer gone): nobody to answer.
  const boost::system::error_code& io_error() const { return io_error_; }

  asio::awaitable<Result<std::string_view>> read() override {
    while (!stopped_ && failed_.empty() && !parser_.is_done()) {
      parser_.get().body().data = piece_.get();
      parser_.get().body().size = kPiece;
      boost::system::error_code ec;
      wait_.arm(beast::get_lowest_layer(stream_).socket(), clock_.start());
      co_await bhttp::async_read_some(stream_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
      ec = wait_.disarm(ec);
      const std::size_t got = kPiece - parser_.get().body().size;
      clock_.stop(got);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (stopped_) break;
      if (ec == beast::error::timeout) {
        refusal_ = 408;
        failed_ = kBodyLate;
      } else if (ec == bhttp::error::body_limit) {
        refusal_ = 413;
        failed_ = fmt::format("body larger than {} bytes", limit_);
      } else if (is_framing_error(ec)) {
        refusal_ = 400;
        failed_ = "malformed body framing: " + ec.message();
      } else if (ec) {
        io_error_ = ec;
        failed_ = "read request body: " + io_error_text(ec);
      } else if (got != 0) {
        co_return std::string_view(piece_.get(), got);
      }
    }
    if (!failed_.empty()) co_return fail(failed_);
    if (stopped_) co_return fail("request answered before its body ended");
    co_return std::string_view();
  }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  ParserOf<bhttp::buffer_body> parser_;
  std::size_t limit_;
  std::unique_ptr<char[]> piece_;
  BodyClock clock_;
  BodyWait wait_;
  std::optional<std::size_t> length_;
  unsigned refusal_ = 0;
  boost::system::error_code io_error_;
  std::string failed_;  // why the body failed, once it has
  bool stopped_ = false;
};

// Hands a request to the service with its body still unread, the handler reading it as it goes,
// and writes the answer. False when the connection cannot carry another request.
template <class Stream>
asio::awaitable<Result<bool>> serve_streamed(Stream& stream, beast::flat_buffer& buffer,
                                             const ConnectionContext& context, Deadline& deadline,
                                             std::string& out, Request req, RequestParser& head,
                                             std::size_t limit, unsigned version, bool keep_alive) {
  beast::get_lowest_layer(stream).expires_never();  // each read of the body sets its own
  auto body = std::make_shared<StreamedBody<Stream>>(stream, buffer, head, limit, context.settings.body_timeout);
  req.body_source = body;
  const bool head_only = req.method == "HEAD";
  Response res = co_await context.service.handle(std::move(req));
  if (body->io_error()) co_return fail(io_error_text(body->io_error()));
  // What the handler left unread (it failed or refused first) cannot be skipped to a next request.
  const bool rest_unread = !body->done();
  if (rest_unread) keep_alive = false;
  if (auto written = co_await write_response(stream, deadline, out, res, head_only, version, keep_alive, context)) {
    co_return fail(io_error_text(written));
  }
  if (rest_unread) co_await linger_after_answer(stream, context);
  co_return keep_alive;
}

}  // namespace

template <class Stream>
asio::awaitable<Result<void>> serve_requests(Stream& stream, beast::flat_buffer& buffer, const ConnectionContext& context,
                                             Deadline& deadline) {
  auto& tcp_layer = beast::get_lowest_layer(stream);
  const auto& settings = context.settings;
  buffer.max_size(std::max(kReadBufferLimit, buffer.size()));
  std::string out;  // the answer being written, its memory kept from one request to the next
  alignas(std::max_align_t) std::array<std::byte, 2048> field_space;
  std::pmr::monotonic_buffer_resource fields(field_space.data(), field_space.size());
  for (;;) {
    // The last request's parser, and the body source that took it over, are gone.
    fields.release();
    boost::system::error_code ec;
    if (buffer.size() == 0) {
      deadline.after(settings.idle_timeout);
      std::size_t got = co_await stream.async_read_some(buffer.prepare(4096), uncancelled(ec));
      ec = deadline.seen(ec);
      if (ec) {
        if (ends_quietly(ec)) co_return Result<void>{};
        co_return fail(io_error_text(ec));
      }
      buffer.commit(got);
    }

    Request req;
    req.remote_addr = context.remote_addr;
    if constexpr (std::is_same_v<Stream, PlainStream>) req.scheme = "http";
    unsigned version = 11;
    bool keep_alive = true;
    unsigned refusal = 0;
    std::string reason;
    bool body_done = true;
    BodyReservation reservation;
    if (auto head = parse_bodyless_head(
            std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()),
            settings.header_limit, req)) {
      buffer.consume(head->size);
      deadline.clear();
      version = head->version;
      keep_alive = head->keep_alive;
    } else {
      RequestParser parser(std::piecewise_construct, std::make_tuple(),
                           std::make_tuple(HeadAllocator(&fields)));
      parser.header_limit(static_cast<std::uint32_t>(settings.header_limit));
      parser.body_limit(boost::none);
      deadline.after(settings.header_timeout);
      // The head usually came whole with the read above: parsed from the buffer, it needs no wait.
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec == bhttp::error::need_more) {
        ec = {};
        co_await bhttp::async_read_header(stream, buffer, parser, uncancelled(ec));
      }
      // Nothing waits on the peer while the request is answered; the body reads keep their own timer.
      deadline.clear();
      ec = deadline.seen(ec);
      if (ec) {
        unsigned status = 0;
        if (ec == bhttp::error::header_limit) {
          status = 431;
          reason = fmt::format("request head larger than {} bytes", settings.header_limit);
        } else if (is_framing_error(ec)) {
          status = 400;
          reason = "malformed request head: " + ec.message();
        }
        if (status != 0) {
          Response res = co_await context.service.handle(refused(status, std::move(reason), context));
          if (!co_await write_response(stream, deadline, out, res, false, 11, false, context)) {
            co_await linger_after_answer(stream, context);
          }
        }
        if (ec == bhttp::error::end_of_stream || peer_left(ec)) co_return Result<void>{};
        co_return fail(io_error_text(ec));
      }

      read_head(parser, req);
      const auto& msg = parser.get();
      version = msg.version();
      keep_alive = msg.keep_alive();
      std::size_t limit = context.service.body_limit(req);
      auto framing = framing_refusal(msg);
      refusal = framing.status;
      reason = std::move(framing.reason);
      body_done = parser.is_done();
      if (refusal == 0 && !body_done) {
        refusal = context.service.refuse_head(req);
        if (refusal != 0) reason = "body not taken by this route";
      }
      bool over = refusal == 0 && parser.content_length() && *parser.content_length() > limit;
      std::unique_ptr<BodySink> sink;
      if (refusal == 0 && !over && !body_done) sink = context.service.body_sink(req);
      const bool streamed = refusal == 0 && !over && !body_done && !sink && context.service.streams_body(req);
      if (refusal == 0 && !over && !body_done) {
        std::size_t wanted =
            sink ? sink->memory_bound()
            : streamed
                ? StreamedBody<Stream>::kPiece
                : (parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : limit);
        if (!reservation.grow(wanted, settings.body_memory_limit)) {
          refusal = 503;
          reason = "request bodies in flight exceed the memory budget";
        }
      }
      if (refusal == 0 && !over && !body_done) {
        if (bhttp::token_list(msg[bhttp::field::expect]).exists("100-continue")) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
          tcp_layer.expires_after(settings.body_timeout);
          co_await bhttp::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return fail(io_error_text(ec));
        }
        if (streamed) {
          auto next = co_await serve_streamed(stream, buffer, context, deadline, out, std::move(req), parser,
                                              limit, version, keep_alive);
          if (!next) co_return std::unexpected(std::move(next.error()));
          if (!*next) co_return Result<void>{};
          continue;
        }
        if (sink) {
          auto streamed = co_await read_into_sink(stream, buffer, parser, *sink, limit, settings);
          if (streamed.io_error) co_return fail(io_error_text(streamed.io_error));
          refusal = streamed.refusal;
          reason = std::move(streamed.reason);
          body_done = streamed.done;
          if (refusal == 0) sink->finish(req);
        } else {
          parser.body_limit(limit);
          BodyClock clock(settings.body_timeout);
          BodyWait wait(stream.get_executor());
          while (!ec && !parser.is_done()) {
            const std::size_t had = parser.get().body().size();
            wait.arm(tcp_layer.socket(), clock.start());
            co_await bhttp::async_read_some(stream, buffer, parser,
                                            asio::redirect_error(asio::use_awaitable, ec));
            ec = wait.disarm(ec);
            clock.stop(parser.get().body().size() - had);
          }
          if (ec == bhttp::error::body_limit) {
            over = true;
          } else if (ec == beast::error::timeout) {
            refusal = 408;
            reason = kBodyLate;
          } else if (is_framing_error(ec)) {
            refusal = 400;
            reason = "malformed body framing: " + ec.message();
          } else if (ec) {
            co_return fail(io_error_text(ec));
          }
          body_done = parser.is_done();
          if (refusal == 0 && !over) req.body = std::move(parser.get().body());
        }
      }
      tcp_layer.expires_never();
      if (over) {
        refusal = 413;
        reason = fmt::format("body larger than {} bytes", limit);
      }
    }

    if (refusal != 0) {
      // The rest of the body is never read, so the connection cannot carry another request.
      req.refused_status = refusal;
      req.refused_reason = std::move(reason);
      req.body.clear();
      keep_alive = false;
    }
    bool head_only = req.method == "HEAD";
    Response res = co_await context.service.handle(std::move(req));
    if (refusal == 503) res.set_header("retry-after", "1");
    if (auto written = co_await write_response(stream, deadline, out, res, head_only, version, keep_alive, context)) {
      co_return fail(io_error_text(written));
    }
    reservation.release();
    if (refusal != 0 && !body_done) co_await linger_after_answer(stream, context);
    if (!keep_alive) co_return Result<void>{};
    deadline.answered();
    if constexpr (std::is_same_v<Stream, TlsStream>) stream.keep_record_buffers(true);
  }
}

template <class Stream>
asio::awaitable<Result<void>> serve_http1(Stream& stream, beast::flat_buffer& buffer,
                                          const ConnectionContext& context) {
  const auto& settings = context.settings;
  Deadline deadline(stream.get_executor(),
                    std::min({settings.idle_timeout, settings.header_timeout, settings.body_timeout}));
  auto served = [&]() -> asio::awaitable<Result<void>> {
    auto result = co_await serve_requests(stream, buffer, context, deadline);
    deadline.finish();
    co_return result;
  };
  // A connection that answered nothing for a whole period of the watchdog lets its TLS buffers go.
  auto idle = [&stream] {
    if constexpr (std::is_same_v<Stream, TlsStream>) stream.keep_record_buffers(false);
  };
  co_return co_await (served() && deadline.watch(beast::get_lowest_layer(stream).socket(), idle));
}

template asio::awaitable<Result<void>> serve_http1<TlsStream>(TlsStream&, beast::flat_buffer&,
                                                              const ConnectionContext&);
template asio::awaitable<Result<void>> serve_http1<PlainStream>(PlainStream&, beast::flat_buffer&,
                                                                const ConnectionContext&);

}  // namespace vostrel_net::http::detail
