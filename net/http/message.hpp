#pragma once
// The one request and response type that both protocol front ends (HTTP/1.1 and HTTP/2) hand to
// the endpoint. Plain values; a request is owned by the task that serves it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error_chain.hpp"

namespace vostrel_net::http {

struct Header {
  std::string name;  // lower case
  std::string value;
};

// A request body read as it arrives, for a handler that passes it on instead of holding it.
// Read from the task that serves the request, one call at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The length the head declared, when it declared one.
  virtual std::optional<std::size_t> length() const = 0;
  // The next bytes, valid until the next call; empty once the body is over. Fails when the body
  // is too large or malformed, comes too slowly, or the connection fails.
  virtual boost::asio::awaitable<vostrel_common::Result<std::string_view>> read() = 0;
  // Whether a read failed, and then the status that answers the client (413, 400), or 0 when the
  // client can no longer be answered (the connection failed or the body's deadline passed).
  virtual bool failed() const = 0;
  virtual unsigned refusal() const = 0;
  // The reader wants no more (its answer came first): a read waiting for the client's bytes
  // ends now, and every later one, with a failure. The client can still be answered.
  virtual void stop() {}
};

struct Request {
  std::string method;   // "GET", "POST", ...
  std::string target;   // the request target as received: path and query
  std::string path;     // the path the current routing level sees (raw, not decoded)
  std::string query;    // the text after '?', without it; empty when absent
  std::string version;  // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  std::string scheme = "https";
  std::string authority;    // ":authority" of HTTP/2 or the Host header
  std::string remote_addr;  // "ip:port" of the peer
  std::vector<Header> headers;
  std::string body;
  // Set instead of `body` when the service streams this request's body (Service::streams_body).
  std::shared_ptr<BodySource> body_source;
  // Non-zero when the front end refused the request before reading it whole (413, 431); the
  // endpoint answers with this status and the body is empty. `refused_reason` says what was refused.
  unsigned refused_status = 0;
  std::string refused_reason;
  // Path parameters of the matched route, raw segment text, in route order.
  std::vector<std::pair<std::string, std::string>> path_params;

  // First value of a header, by case-insensitive name; nullptr when absent.
  const std::string* header(std::string_view name) const;

  // Typed extensions that outer layers hand to inner ones (shared, read-only afterwards).
  template <class T>
  void set_extension(std::shared_ptr<T> value) {
    for (auto& [key, stored] : extensions_) {
      if (key == type_key<T>()) {
        stored = std::move(value);
        return;
      }
    }
    // A request carries a few (the pool, the caller): one allocation for them all.
    if (extensions_.empty()) extensions_.reserve(4);
    extensions_.emplace_back(type_key<T>(), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> extension() const {
    for (const auto& [key, stored] : extensions_) {
      if (key == type_key<T>()) return std::static_pointer_cast<T>(stored);
    }
    return nullptr;
  }

 private:
  template <class T>
  static const void* type_key() {
    static const char key = 0;
    return &key;
  }
  std::vector<std::pair<const void*, std::shared_ptr<void>>> extensions_;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;

  // Replaces every header of that name (case-insensitive) by one with this value.
  void set_header(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const;
};

// Case-insensitive ASCII comparison of header names and tokens.
// The length is compared where it is called (most names differ in it), the bytes out of line.
bool iequals_bytes(const char* a, const char* b, std::size_t size);
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && iequals_bytes(a.data(), b.data(), a.size());
}
std::string to_lower(std::string_view text);

// The reason phrase of a status ("Not Found"); "" for an unknown one.
std::string_view reason_phrase(unsigned status);

}  // namespace vostrel_net::http
