#include "net/http/client.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/ascii.hpp"
#include "common/runtime.hpp"
#include "net/http/tls_stream.hpp"

namespace vostrel_net::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

namespace {

std::unexpected<ErrorChain> failure(std::string outer, std::string cause) {
  return std::unexpected(ErrorChain(std::move(cause)).context(std::move(outer)));
}

// Where a URL points: what to resolve, what to name in SNI, what the pool is keyed by.
struct Target {
  std::string host;       // for the resolver: an IP address without brackets, or a name
  bool is_name = false;   // names go into SNI, addresses do not
  std::string port;       // decimal
  std::string authority;  // host as written in the URL, ":" and the port; the pool's key
  // Path and query as written in the URL (a view of it): "/" goes before one that lacks it.
  std::string_view target;
};

// Bytes that may stand in a request line's target: visible ASCII.
bool is_target_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// The scheme and authority of a URL ("https://host:port"), parsed: a Target without its target.
Result<Target> parse_origin(std::string_view origin) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return failure("invalid URL", parsed.error().message());
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::https) return failure("invalid URL", "the scheme is not https");
  if (!u.has_authority() || u.encoded_host().empty()) return failure("invalid URL", "no host");
  if (u.has_userinfo()) return failure("invalid URL", "user information is not sent");
  Target t;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      t.host = u.host();
      t.is_name = true;
      break;
    default:
      return failure("invalid URL", "unsupported host form");
  }
  std::string_view port = u.has_port() ? std::string_view(u.port()) : std::string_view("443");
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535) {
    return failure("invalid URL", "invalid port");
  }
  t.port = std::string(port);
  t.authority = to_lower(std::string_view(u.encoded_host().data(), u.encoded_host().size())) + ":" + t.port;
  return t;
}

// A client mostly sends one request after another to one origin (the edge to its API): the last
// origin parsed on this thread is kept, and not parsed again (Boost.URL, some 4k instructions).
// Not inlined into a coroutine, which could resume on another thread.
[[gnu::noinline]] Result<Target> origin_of(std::string_view origin) {
  thread_local std::string last_text;
  thread_local Target last;
  if (!last_text.empty() && origin == last_text) return last;
  auto parsed = parse_origin(origin);
  if (parsed) {
    last_text.assign(origin);
    last = *parsed;
  }
  return parsed;
}

Result<Target> parse_target(std::string_view url) {
  // Scheme and authority are parsed; path and query go out as written (up to a fragment), so
  // that a percent-escape which the server will refuse (a "%zz") reaches it and is answered there.
  std::size_t scheme_end = url.find("://");
  std::size_t authority_end =
      scheme_end == std::string_view::npos ? url.size() : url.find_first_of("/?#", scheme_end + 3);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view rest = url.substr(authority_end);
  rest = rest.substr(0, rest.find('#'));
  if (!is_target_text(rest)) return failure("invalid URL", "the path or query holds a byte it may not");
  auto t = origin_of(url.substr(0, authority_end));
  if (t) t->target = rest;
  return t;
}

// Field values must not be able to end the line they are written on.
bool is_field_value(std::string_view text) { return vostrel_common::no_control_bytes(text, false); }

// The request as it goes out: its head (request line, fields, the blank line) written here, and
// its body when it is not streamed.
struct Outgoing {
  std::string head;
  std::string body;
  bool chunked = false;    // a streamed body without a declared length
  bool head_only = false;  // HEAD: the answer carries no body
};

std::string_view trimmed_value(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// One growth and plain copies per line: an edge writes some ten of them per request it forwards.
// The size handed to the operation is not used: this library hands it the grown capacity.
void append_field(std::string& head, std::string_view name, std::string_view value) {
  value = trimmed_value(value);
  const std::size_t at = head.size();
  const std::size_t length = at + name.size() + value.size() + 4;
  head.resize_and_overwrite(length, [&](char* out, std::size_t) {
    char* p = out + at;
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, value.data(), value.size());
    p += value.size();
    *p++ = '\r';
    *p = '\n';
    return length;
  });
}

}  // namespace

bool FieldLines::append(std::string_view name, std::string_view value) {
  if (!vostrel_common::is_token(name) || !is_field_value(value) || iequals(name, "content-length") ||
      iequals(name, "transfer-encoding"))
    return false;
  append_field(text_, name, value);
  has_host_ = has_host_ || iequals(name, "host");
  return true;
}

namespace {

std::unexpected<ErrorChain> invalid_header(std::string_view name) {
  return failure("build request",
                 "invalid header \"" + std::string(is_field_value(name) ? name : "?") + "\"");
}

Result<Outgoing> build_request(ClientRequest& request, const Target& target) {
  if (!vostrel_common::is_token(request.method)) return failure("build request", "invalid method");
  bool has_host = request.fields.has_host();
  // A streamed body without a declared length goes chunked.
  std::optional<std::size_t> length = request.body.size();
  if (request.body_source) length = request.body_source->length();
  Outgoing out;
  std::size_t size = request.method.size() + target.target.size() + target.authority.size() +
                     request.fields.text().size() + 81;
  for (const auto& h : request.headers) size += h.name.size() + h.value.size() + 4;
  // Written fields alone, in a string with room for the rest: the head is made in it, the request
  // line put before them.
  const bool in_place = request.headers.empty() && request.fields.text().capacity() >= size;
  if (in_place) {
    out.head = request.fields.take();
    const bool slash = !target.target.starts_with('/');
    constexpr std::string_view kVersion = " HTTP/1.1\r\n";
    std::size_t line = request.method.size() + 1 + (slash ? 1 : 0) + target.target.size() + kVersion.size();
    out.head.insert(0, line, ' ');
    char* at = out.head.data();
    at = std::copy(request.method.begin(), request.method.end(), at) + 1;
    if (slash) *at++ = '/';
    at = std::copy(target.target.begin(), target.target.end(), at);
    std::copy(kVersion.begin(), kVersion.end(), at);
  } else {
    out.head.reserve(size);
    out.head += request.method;
    out.head += ' ';
    if (!target.target.starts_with('/')) out.head += '/';
    out.head += target.target;
    out.head += " HTTP/1.1\r\n";
  }
  bool has_length = false;
  for (const auto& h : request.headers) {
    if (!vostrel_common::is_token(h.name) || !is_field_value(h.value)) return invalid_header(h.name);
    // The body is sent whole with its own length: framing headers are the client's to write.
    if (iequals(h.name, "transfer-encoding")) continue;
    if (iequals(h.name, "content-length")) {
      if (!has_length && length) append_field(out.head, h.name, std::to_string(*length));
      has_length = true;
      continue;
    }
    if (iequals(h.name, "host")) has_host = true;
    append_field(out.head, h.name, h.value);
  }
  if (!in_place) out.head += request.fields.text();
  if (!has_host) append_field(out.head, "Host", target.authority);
  bool expects_body = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (!length) {
    append_field(out.head, "Transfer-Encoding", "chunked");
    out.chunked = true;
  } else if (!has_length && (*length != 0 || expects_body || request.body_source)) {
    append_field(out.head, "Content-Length", std::to_string(*length));
  }
  out.head += "\r\n";
  out.body = std::move(request.body);
  out.head_only = request.method == "HEAD";
  return out;
}

// Methods whose request may go out twice: a second one asks again and changes nothing more.
// PUT and DELETE are left out: a repeated DELETE answers 404 for what the first one removed.
bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Errors by which a connection shows that the peer had already closed it.
bool is_closed(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

using AnswerAllocator = std::pmr::polymorphic_allocator<char>;
using ResponseParser = bhttp::response_parser<bhttp::string_body, AnswerAllocator>;

struct PooledConnection {
  PooledConnection(const asio::any_io_executor& executor, asio::ssl::context& tls)
      : stream(tcp::socket(executor), tls) {
    // A pooled connection is few and busy, and keeps them for good.
    stream.keep_record_buffers(true);
  }
  TlsStream stream;
  beast::flat_buffer buffer;
  asio::execution_context* owner = nullptr;
  std::chrono::steady_clock::time_point idle_since;
  // The answer's header fields, in storage of the connection's own instead of one allocation
  // each; taken back at the start of every exchange.
  alignas(std::max_align_t) std::array<std::byte, 4096> field_space;
  std::pmr::monotonic_buffer_resource fields{field_space.data(), field_space.size()};
  // The answer's parser, its fields in `fields`: here rather than in the exchange's coroutine
  // frame, which it would take over the size that Asio recycles.
  std::optional<ResponseParser> parser;

  // A pooled connection the peer has closed shows end-of-file or a pending record (its close
  // alert) without blocking. An idle connection has nothing to read, so any byte at all (a late
  // ticket at most) sends the request to a fresh connection: a request written into a closing
  // one could not be sent again.
  bool looks_open() {
    if (buffer.size() != 0) return false;
    char byte = 0;
    ssize_t n = ::recv(stream.next_layer().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// A connection pooled this recently is taken for a safe request without the look (a system call)
// that looks_open() takes: if the server closed it meanwhile, the request goes again on a fresh
// one. One idle for longer is looked at whatever the request: a server that times out an idle
// connection may say so (a 408) before it closes, and that answer must not be taken for the next
// request's.
constexpr std::chrono::seconds kTrustedIdle{2};

// One context's idle connections by authority. Each context's own, with its own lock and memory:
// the workers neither wait on one lock nor pass one list's cache lines between them per request.
struct IdleConnections {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::unique_ptr<PooledConnection>>> by_authority;
};

// The idle connections a thread last used, by client and context.
struct LastIdle {
  std::uint64_t client = 0;
  const asio::execution_context* owner = nullptr;
  IdleConnections* idle = nullptr;
};

// Not inlined into a coroutine: a resumed coroutine must not reuse another thread's entry.
[[gnu::noinline]] LastIdle& last_idle() {
  thread_local LastIdle last;
  return last;
}

}  // namespace

struct Client::Impl {
  Impl(std::shared_ptr<ssl_ctx_st> ctx, ClientSettings s)
      : tls(std::move(ctx)), asio_tls((SSL_CTX_up_ref(tls.get()), tls.get())), settings(s) {}

  std::shared_ptr<ssl_ctx_st> tls;  // holds what the context's callbacks point to
  asio::ssl::context asio_tls;      // owns one more reference to the same context
  ClientSettings settings;
  // Names the client to the threads' caches; an address could be a later client's.
  const std::uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  static inline std::atomic<std::uint64_t> next_serial{1};
  mutable std::mutex owners_mutex;
  // By the context their sockets wait on; an entry stays until the client goes.
  std::unordered_map<const asio::execution_context*, std::unique_ptr<IdleConnections>> owners;
  std::atomic<std::chrono::steady_clock::rep> next_prune{0};

  bool expired(const PooledConnection& c, std::chrono::steady_clock::time_point now) const {
    return now - c.idle_since >= settings.idle_timeout;
  }

  IdleConnections& idle_of(const asio::execution_context* owner) {
    auto& last = last_idle();
    if (last.client == serial && last.owner == owner) return *last.idle;
    std::lock_guard lock(owners_mutex);
    auto& idle = owners[owner];
    if (!idle) idle = std::make_unique<IdleConnections>();
    last = LastIdle{serial, owner, idle.get()};
    return *idle;
  }

  // The most recently pooled connection of `owner`'s context that is still open. The check for a
  // closed one is a system call: made outside the lock, and skipped for a `safe` request on a
  // connection pooled within kTrustedIdle.
  std::unique_ptr<PooledConnection> take_idle(const std::string& key, const asio::execution_context* owner,
                                              bool safe) {
    auto& idle = idle_of(owner);
    for (;;) {
      std::unique_ptr<PooledConnection> c;
      {
        std::lock_guard lock(idle.mutex);
        auto it = idle.by_authority.find(key);
        if (it == idle.by_authority.end() || it->second.empty()) return nullptr;
        c = std::move(it->second.back());
        it->second.pop_back();
      }
      auto now = std::chrono::steady_clock::now();
      if (!expired(*c, now)) {
        if (safe && c->buffer.size() == 0 && now - c->idle_since < kTrustedIdle) return c;
        if (c->looks_open()) return c;
      }
      // Closed here, and the next one tried.
    }
  }

  void put_idle(const std::string& key, std::unique_ptr<PooledConnection> conn) {
    auto now = std::chrono::steady_clock::now();
    prune(now);
    auto& idle = idle_of(conn->owner);
    std::lock_guard lock(idle.mutex);
    auto& list = idle.by_authority[key];
    if (list.size() >= settings.max_idle_per_authority) return;  // closed on return
    conn->idle_since = now;
    list.push_back(std::move(conn));
  }

  // The expired connections of every context, looked for once a second by whichever return comes
  // first, not on every return: the pool is walked whole.
  void prune(std::chrono::steady_clock::time_point now) {
    auto due = next_prune.load(std::memory_order_relaxed);
    if (now.time_since_epoch().count() < due) return;
    const auto next = (now + std::chrono::seconds(1)).time_since_epoch().count();
    if (!next_prune.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
    std::vector<std::unique_ptr<PooledConnection>> closing;  // closed after the locks are let go
    std::lock_guard lock(owners_mutex);
    for (auto& [_, idle] : owners) {
      std::lock_guard idle_lock(idle->mutex);
      for (auto& [_, list] : idle->by_authority) {
        std::erase_if(list, [&](std::unique_ptr<PooledConnection>& c) {
          if (!expired(*c, now)) return false;
          closing.push_back(std::move(c));
          return true;
        });
      }
    }
  }

  asio::awaitable<Result<std::unique_ptr<PooledConnection>>> connect(const Target& t) {
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    tcp::resolver resolver(executor);
    auto endpoints =
        co_await resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure("resolve " + t.host, ec.message());
    auto conn = std::make_unique<PooledConnection>(executor, asio_tls);
    conn->owner = &asio::query(executor, asio::execution::context);
    co_await asio::async_connect(conn->stream.next_layer().socket(), endpoints,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure("connect to " + t.authority, ec.message());
    conn->stream.next_layer().socket().set_option(tcp::no_delay(true), ec);
    // A request head is written without waiting (see exchange): never blocking the thread.
    if (!ec) conn->stream.next_layer().socket().non_blocking(true, ec);
    if (ec) co_return failure("connect to " + t.authority, ec.message());
    if (t.is_name && SSL_set_tlsext_host_name(conn->stream.native_handle(), t.host.c_str()) != 1) {
      co_return failure("TLS handshake with " + t.authority, "server name not accepted for SNI");
    }
    co_await conn->stream.async_handshake(asio::ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure("TLS handshake with " + t.authority, ec.message());
    co_return conn;
  }
};

namespace {

struct Outcome {
  Result<Response> response;
  // The peer had closed the connection before a single byte of the request went out: the request
  // cannot have reached it, so it may be sent again. Once any byte was written it may have been
  // acted on (a POST committed), and it is never sent twice.
  bool nothing_sent = false;
  bool reusable = false;
  // The connection ended before a byte of the answer came: a safe request may go again.
  bool unanswered = false;
};

// Where the writing of a streamed body stands, shared with the read of the answer that runs beside it.
struct BodyProgress {
  Result<void> sent;      // how the writing ended
  bool done = false;      // the whole body went out
  bool answered = false;  // the read of the answer ended (with a head or an error): stop sending
  bool closed = false;    // the connection failed under the body: the peer closed or reset it
};

// The pieces of a streamed body, each written before the next is read, chunked when `out` is.
// Stops before the next piece once the answer has come.
asio::awaitable<Result<void>> write_streamed_body(PooledConnection& c, const Outgoing& out, BodySource& body,
                                                  const Target& t, BodyProgress& progress) {
  const bool chunked = out.chunked;
  boost::system::error_code ec;
  for (;;) {
    // The client's body is not cut off mid-read when the answer comes: its connection still has
    // to carry that answer back.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    auto piece = co_await body.read();
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    if (!piece) co_return std::unexpected(std::move(piece.error()).context("send request to " + t.authority));
    if (progress.answered) co_return failure("send request to " + t.authority, "answered before the whole body");
    if (piece->empty()) break;
    if (chunked) {
      char size_line[24];
      auto end = std::to_chars(size_line, size_line + 16, piece->size(), 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      std::array<asio::const_buffer, 3> framed{asio::buffer(size_line, static_cast<std::size_t>(end - size_line)),
                                               asio::buffer(piece->data(), piece->size()), asio::buffer("\r\n", 2)};
      co_await asio::async_write(c.stream, framed, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(c.stream, asio::buffer(piece->data(), piece->size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) break;
  }
  if (chunked && !ec) {
    co_await asio::async_write(c.stream, asio::buffer("0\r\n\r\n", 5), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    progress.closed = is_closed(ec);
    co_return failure("send request to " + t.authority, ec.message());
  }
  co_return Result<void>{};
}

// Reads response heads into `parser` until a final one; interim answers are dropped. `unanswered`:
// the connection ended before any byte of an answer came. `readable`: the socket is known to be,
// and is read at once (it is non-blocking), the wait taken only for what has not come yet: an
// awaited read that finds its bytes completes through the scheduler, another round of the loop.
asio::awaitable<boost::system::error_code> read_final_head(PooledConnection& c,
                                                           std::optional<ResponseParser>& parser,
                                                           std::uint32_t header_limit, bool head_only,
                                                           bool* unanswered = nullptr,
                                                           bool readable = false) {
  boost::system::error_code ec;
  for (bool first = true;; first = false) {
    parser.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(AnswerAllocator(&c.fields)));
    parser->header_limit(header_limit);
    parser->body_limit(boost::none);
    if (head_only) parser->skip(true);
    if (readable) {
      bhttp::read_header(c.stream, c.buffer, *parser, ec);
      if (ec == asio::error::would_block) ec = {};
    }
    if (!ec && !parser->is_header_done()) {
      co_await bhttp::async_read_header(c.stream, c.buffer, *parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      if (unanswered != nullptr)
        *unanswered = first && !parser->got_some() && c.buffer.size() == 0 && is_closed(ec);
      co_return ec;
    }
    unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) co_return ec;
  }
}

// The body's side of the race: true when its failure ends the exchange. Once the body is sent, or
// the connection closed under it (it may still hold an answer sent before it closed), the answer decides.
asio::awaitable<bool> send_body(PooledConnection& c, const Outgoing& out, BodySource& body, const Target& t,
                                BodyProgress& progress) {
  co_await asio::this_coro::throw_if_cancelled(false);
  progress.sent = co_await write_streamed_body(c, out, body, t, progress);
  progress.done = progress.sent.has_value();
  co_return !progress.done && !progress.closed && !progress.answered;
}

asio::awaitable<void> await_answer(PooledConnection& c, std::optional<ResponseParser>& parser,
                                   std::uint32_t header_limit, bool head_only, boost::system::error_code& ec,
                                   BodySource& body, BodyProgress& progress) {
  co_await asio::this_coro::throw_if_cancelled(false);
  ec = co_await read_final_head(c, parser, header_limit, head_only);
  progress.answered = true;
  // A client that waits before sending more would otherwise hold the answer back until it does.
  if (!progress.done) body.stop();
}

// Which end of the race stops the other: the answer (or its failure) always, the body when it failed.
struct EndsTheRace {
  asio::cancellation_type_t operator()(const std::exception_ptr&) const { return asio::cancellation_type::all; }
  asio::cancellation_type_t operator()(const std::exception_ptr& e, bool body_failed) const {
    return e || body_failed ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

// The answer the parser holds, its names in lower case. Apart from the exchange's coroutine so that
// the message is not kept in its frame.
Response take_answer(ResponseParser& parser) {
  auto message = parser.release();
  Response res;
  res.status = message.result_int();
  res.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    res.headers.push_back(
        Header{to_lower(std::string_view(field.name_string().data(), field.name_string().size())),
               std::string(field.value())});
  }
  res.body = std::move(message.body());
  return res;
}

// The answer is read while the body is written: a server may refuse the request on its head
// (401, 413) and close without reading the rest, and that answer is the one to pass on.
// No system call is added to the normal path: the read started here is the one that takes the
// answer after the body. The body is read only now, so a head that never left could be sent
// again with all of it. `ec` is the read's; true when the whole body went out, or the failure that
// ends the exchange. A coroutine of its own, so that the exchange's frame stays within what Asio
// recycles.
asio::awaitable<Result<bool>> race_body_and_answer(PooledConnection& c, const Outgoing& out,
                                                   BodySource& streamed, const Target& t,
                                                   std::uint32_t header_limit,
                                                   boost::system::error_code& ec) {
  BodyProgress progress;
  auto executor = co_await asio::this_coro::executor;
  auto [order, body_thrown, body_failed, answer_thrown] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, send_body(c, out, streamed, t, progress), asio::deferred),
          asio::co_spawn(executor,
                         await_answer(c, c.parser, header_limit, out.head_only, ec, streamed, progress),
                         asio::deferred))
          .async_wait(EndsTheRace{}, asio::use_awaitable);
  if (body_thrown) std::rethrow_exception(body_thrown);
  if (answer_thrown) std::rethrow_exception(answer_thrown);
  // The body failed (the client's side, or the connection in some other way than closing).
  if (body_failed) co_return std::unexpected(std::move(progress.sent.error()));
  // No answer on a connection that failed under the body: the failure to send is what happened.
  if (ec && progress.closed) co_return std::unexpected(std::move(progress.sent.error()));
  co_return progress.done;
}

// Requests up to this size are written without waiting, in one TLS record (the stream copies a
// head and body apart into one record up to this size).
constexpr std::size_t kWrittenAtOnce = 8 * 1024;

asio::awaitable<Outcome> exchange(PooledConnection& c, const Outgoing& out, BodySource* streamed,
                                  const Target& t, std::uint32_t header_limit,
                                  const std::function<void(unsigned)>& on_head) {
  c.parser.reset();
  c.fields.release();  // the last exchange's fields are gone with its parser
  boost::system::error_code ec;
  std::size_t written = 0;
  const std::array<asio::const_buffer, 2> whole{asio::buffer(out.head), asio::buffer(out.body)};
  const bool at_once = streamed == nullptr && out.head.size() + out.body.size() <= kWrittenAtOnce;
  bool nothing_sent = false;
  if (at_once) {
    // The socket is non-blocking and its send buffer empty between exchanges: the request leaves
    // in one send, whole or (on a connection the peer closed) not at all, and the exchange goes on
    // without a trip through the scheduler.
    written = out.body.empty() ? asio::write(c.stream, asio::buffer(out.head), ec)
                               : asio::write(c.stream, whole, ec);
    nothing_sent = is_closed(ec);
  } else if (streamed != nullptr) {
    written = co_await asio::async_write(c.stream, asio::buffer(out.head),
                                         asio::redirect_error(asio::use_awaitable, ec));
    nothing_sent = written == 0 && is_closed(ec);
  } else {
    written = co_await asio::async_write(c.stream, whole, asio::redirect_error(asio::use_awaitable, ec));
    nothing_sent = written == 0 && is_closed(ec);
  }
  if (ec) co_return Outcome{failure("send request to " + t.authority, ec.message()), nothing_sent};
  const bool head_only = out.head_only;
  std::optional<ResponseParser>& parser = c.parser;
  bool body_sent = true;
  bool readable = false;
  if (streamed != nullptr) {
    auto race = co_await race_body_and_answer(c, out, *streamed, t, header_limit, ec);
    if (!race) co_return Outcome{std::unexpected(std::move(race.error()))};
    body_sent = *race;
  } else {
    // The answer cannot be there yet: a read now would find nothing, so readiness is awaited first.
    // Only where nothing could have taken the answer's wake-up between the write and the wait
    // (which would then never end): after a request written at once, on a context whose one
    // thread is this one.
    readable = at_once && c.buffer.size() == 0 &&
               vostrel_common::runtime::is_worker_executor(co_await asio::this_coro::executor);
    if (readable) {
      co_await c.stream.next_layer().socket().async_wait(tcp::socket::wait_read,
                                                         asio::redirect_error(asio::use_awaitable, ec));
    }
    bool unanswered = false;
    if (!ec) ec = co_await read_final_head(c, parser, header_limit, head_only, &unanswered, readable);
    if (ec)
      co_return Outcome{failure("read response from " + t.authority, ec.message()), false, false, unanswered};
  }
  if (ec) co_return Outcome{failure("read response from " + t.authority, ec.message())};
  unsigned status = parser->get().result_int();
  if (on_head) on_head(status);
  if (!parser->is_done() && readable) {
    // Most often the whole answer came with its head.
    bhttp::read(c.stream, c.buffer, *parser, ec);
    if (ec == asio::error::would_block) ec = {};
  }
  if (!ec && !parser->is_done()) {
    co_await bhttp::async_read(c.stream, c.buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return Outcome{failure("read response from " + t.authority, ec.message())};
  // A body cut short leaves the server expecting the rest: the connection carries nothing more.
  bool reusable = body_sent && parser->keep_alive() && status != 101;
  co_return Outcome{take_answer(*parser), false, reusable};
}

}  // namespace

Client::Client(std::shared_ptr<ssl_ctx_st> tls, ClientSettings settings)
    : impl_(std::make_shared<Impl>(std::move(tls), settings)) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const std::shared_ptr<ssl_ctx_st>& Client::tls_context() const { return impl_->tls; }
const ClientSettings& Client::settings() const { return impl_->settings; }

std::size_t Client::idle_connections() const {
  std::lock_guard lock(impl_->owners_mutex);
  std::size_t n = 0;
  for (const auto& [_, idle] : impl_->owners) {
    std::lock_guard idle_lock(idle->mutex);
    for (const auto& [_, list] : idle->by_authority) n += list.size();
  }
  return n;
}

asio::awaitable<Result<Response>> Client::send(ClientRequest request,
                                               std::function<void(unsigned)> on_head) const {
  auto impl = impl_;  // pool and TLS context outlive this exchange even if the client goes first
  auto target = parse_target(request.url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto out = build_request(request, *target);
  if (!out) co_return std::unexpected(std::move(out.error()));
  const bool safe = !request.body_source && is_safe_method(request.method);
  auto executor = co_await asio::this_coro::executor;
  auto* owner = &asio::query(executor, asio::execution::context);
  for (bool first = true;; first = false) {
    std::unique_ptr<PooledConnection> conn =
        first ? impl->take_idle(target->authority, owner, safe) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto fresh = co_await impl->connect(*target);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      conn = std::move(*fresh);
    }
    Outcome outcome = co_await exchange(*conn, *out, request.body_source.get(), *target,
                                        impl->settings.response_header_limit, on_head);
    // A pooled connection the server closed while it sat idle, found so before anything was sent
    // (or, for a safe request, before anything was answered): one fresh try.
    if (!outcome.response && reused && (outcome.nothing_sent || (safe && outcome.unanswered))) continue;
    if (outcome.response && outcome.reusable) impl->put_idle(target->authority, std::move(conn));
    co_return std::move(outcome.response);
  }
}

}  // namespace vostrel_net::http
