#pragma once
// The layers every request passes, outside in: request tracing, the error envelope, typed data
// for the inner layers (such as the database pool), CORS, and the route tree.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http/server.hpp"
#include "net/rest/endpoint.hpp"
#include "net/rest/multipart.hpp"
#include "net/rest/router.hpp"

namespace vostrel_net::rest {

// Body limits: JSON and everything else up to 2 MiB; multipart/form-data up to 25 MiB plus
// 64 KiB for the part headers and boundaries.
inline constexpr std::size_t json_body_limit = 2 * 1024 * 1024;
inline constexpr std::size_t multipart_body_limit = 26'214'400 + 64 * 1024;
std::size_t request_body_limit(const http::Request& head);
// 415 for a multipart/form-data body to an operation other than `routes`; 0 otherwise.
unsigned refuse_multipart(const http::Request& head, const std::vector<RouteKey>& routes);

// Puts a shared value into every request's extensions before the inner endpoint runs.
template <class T>
class DataLayer final : public Endpoint {
 public:
  DataLayer(std::shared_ptr<T> data, EndpointPtr inner) : data_(std::move(data)), inner_(std::move(inner)) {}
  boost::asio::awaitable<Outcome<http::Response>> call(http::Request&& request) const override {
    request.set_extension(data_);
    return inner_->call(std::move(request));
  }

 private:
  std::shared_ptr<T> data_;
  EndpointPtr inner_;
};

struct CorsSettings {
  unsigned max_age_seconds = 86400;
};

// Cross-origin handling that accepts every origin without credentials. A request without
// `origin` passes untouched. An OPTIONS request with `origin` is a preflight answered here (or
// refused with the CORS failure "request-method not allowed"); any other request with `origin`
// has its outcome, success or envelope, marked with `access-control-allow-origin` and `vary`.
class CorsLayer final : public Endpoint {
 public:
  CorsLayer(CorsSettings settings, EndpointPtr inner) : settings_(settings), inner_(std::move(inner)) {}
  boost::asio::awaitable<Outcome<http::Response>> call(http::Request&& request) const override;

 private:
  boost::asio::awaitable<Outcome<http::Response>> with_origin(http::Request request) const;

  CorsSettings settings_;
  EndpointPtr inner_;
};

// Adds the headers of an accepted cross-origin answer.
void add_cors_headers(http::Response& response, const std::string& origin);

// The envelope that answers a request the listener refused (refused_status), or `failure`'s
// when the refusal was one, with the CORS headers of its origin: what the service answers, and
// what a proxy in front of it answers alike.
http::Response refused_request_response(const http::Request& refused,
                                        std::optional<Failure> failure = std::nullopt);

// Multipart rules that keep every part in memory, within the multipart body limit.
inline MultipartRules in_memory_multipart() { return MultipartRules{{}, multipart_body_limit}; }

// The failure that a request's head alone already earns (an upload without credentials), so that
// its body is refused unread; none when the body is needed to tell.
using HeadCheck = std::function<std::optional<Failure>(const http::Request& head)>;

// The service the listener serves: request tracing around the error envelope around `inner`
// (any failure of `inner` becomes its envelope response, success passes unchanged, and an
// exception that escapes `inner` is answered as an unmapped 500).
// Requests that the listener refused (too large, an unreadable body, no room for the body) are
// answered with their status's envelope. A multipart/form-data body is refused (415, unread)
// unless its route is one of `multipart_routes`; there it is read as it arrives by
// `multipart_rules` and reaches the endpoint as a StreamedForm (multipart_body), unless
// `upload_check` refuses it on its head: then its failure answers, the body unread.
class RestService final : public http::Service {
 public:
  explicit RestService(EndpointPtr inner, std::vector<RouteKey> multipart_routes = {},
                       MultipartRules multipart_rules = in_memory_multipart(), HeadCheck upload_check = {})
      : inner_(std::move(inner)),
        multipart_routes_(std::move(multipart_routes)),
        multipart_rules_(std::move(multipart_rules)),
        upload_check_(std::move(upload_check)) {}
  boost::asio::awaitable<http::Response> handle(http::Request request) const override;
  std::size_t body_limit(const http::Request& head) const override { return request_body_limit(head); }
  unsigned refuse_head(const http::Request& head) const override;
  std::unique_ptr<http::BodySink> body_sink(const http::Request& head) const override;

 private:
  // The upload check's failure when it is what refused the request.
  std::optional<Failure> upload_refusal(const http::Request& refused) const;

  EndpointPtr inner_;
  std::vector<RouteKey> multipart_routes_;
  MultipartRules multipart_rules_;
  HeadCheck upload_check_;
};

}  // namespace vostrel_net::rest
