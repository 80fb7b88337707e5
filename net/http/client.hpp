#pragma once
// A pooled HTTP/1.1-over-TLS client: one request at a time per connection, idle connections kept
// per authority and reused. Safe to share between coroutines and threads. A connection is reused
// only by coroutines of the io_context that opened it, so the client (and every copy of its pool
// held by a running `send`) must be gone before that io_context is destroyed. No deadline of its
// own: a stalled exchange lasts until the caller cancels it (the connection is then closed).

#include <openssl/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error_chain.hpp"
#include "net/http/message.hpp"

namespace vostrel_net::http {

// Header lines ("name: value\r\n" each) a caller writes for a request: for one that passes many
// fields on, one string instead of two per field. Grown only through `append`, which checks each
// line as it is written, so the client sends them as they stand without reading them again.
class FieldLines {
 public:
  // Appends "name: value\r\n" (the value without its outer blanks); false, and nothing appended,
  // when the name is not a token or names a body's framing (Content-Length, Transfer-Encoding:
  // the client's to write), or the value could end the line.
  bool append(std::string_view name, std::string_view value);
  void reserve(std::size_t size) { text_.reserve(size); }
  const std::string& text() const { return text_; }
  bool has_host() const { return has_host_; }
  // The lines' string, to build a request's head in; leaves none.
  std::string take() {
    std::string out = std::move(text_);
    text_.clear();
    has_host_ = false;
    return out;
  }

 private:
  std::string text_;
  bool has_host_ = false;
};

struct ClientRequest {
  std::string method;           // any token: "GET", "POST", ...
  std::string url;              // "https://host[:port]/path?query"; the port defaults to 443
  std::vector<Header> headers;  // sent in this order, repeated names kept; Host added when absent
  std::string body;             // framed by Content-Length; the caller's framing headers are replaced
  // In place of `body`: read piece by piece as the connection takes it (no faster), framed by its
  // declared length or else chunked. A failed read fails the send.
  std::shared_ptr<BodySource> body_source;
  // More header lines, sent as they stand after `headers`; a Host among them counts.
  FieldLines fields;
};

struct ClientSettings {
  std::chrono::seconds idle_timeout{90};    // an idle connection older than this is closed, not reused
  std::size_t max_idle_per_authority = 64;  // idle connections kept beyond this (per context) are closed
  std::uint32_t response_header_limit = 64 * 1024;  // status line and headers of one response
};

class Client {
 public:
  // `tls` is the OpenSSL client context every connection is made from (its certificate verifier
  // decides which servers are accepted); the client holds it for as long as it lives.
  explicit Client(std::shared_ptr<ssl_ctx_st> tls, ClientSettings settings = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  const std::shared_ptr<ssl_ctx_st>& tls_context() const;
  const ClientSettings& settings() const;

  // Sends the request and reads the whole response: status, every header in order (names in
  // lower case, repeated names kept) and the body. Interim 1xx answers are skipped. `on_head` is
  // called with the status as soon as the final response head has arrived, before the body is
  // read. A pooled connection found closed before any byte of the request was written is replaced
  // by a fresh one once; a request that was written (in part or whole) is never sent again: it
  // fails like any other. Except a GET, HEAD or OPTIONS without a streamed body: on a pooled
  // connection that ends before any byte of its answer came, it goes once more on a fresh one.
  // A streamed body is written while the answer is awaited: an answer that comes before the whole
  // body (a refusal on the head) is returned, the rest is not sent and the connection is closed.
  // Fails with the step that failed (resolve, connect, TLS handshake, send, read).
  boost::asio::awaitable<vostrel_common::Result<Response>> send(
      ClientRequest request, std::function<void(unsigned status)> on_head = {}) const;

  // Idle connections currently pooled, over every authority.
  std::size_t idle_connections() const;

  struct Impl;  // internal

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vostrel_net::http
