#pragma once
// An endpoint: anything that answers a request or fails it. Endpoints are built once, shared by
// every connection and called concurrently; they keep no per-request state of their own.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "net/http/message.hpp"
#include "net/rest/error.hpp"

namespace vostrel_net::rest {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The request passes down the layers by reference, so that each one does not move it again;
  // `call` returns before the request it was given goes. So an implementation is not a coroutine
  // itself (its frame would keep only the reference): it hands the request by value to one.
  virtual boost::asio::awaitable<Outcome<http::Response>> call(http::Request&& request) const = 0;
};

using EndpointPtr = std::shared_ptr<const Endpoint>;

// The function must return the awaitable of a coroutine whose parameters are taken by value (a
// named coroutine function); a capturing coroutine lambda would leave its captures behind.
using HandlerFn = std::function<boost::asio::awaitable<Outcome<http::Response>>(http::Request&&)>;
EndpointPtr make_endpoint(HandlerFn handler);

// An awaitable that answers at once, for an endpoint whose answer needs no wait: its frame is
// small (an outcome), where a handler's own coroutine frame would hold the whole request.
boost::asio::awaitable<Outcome<http::Response>> ready(Outcome<http::Response> outcome);

// A fixed answer, copied for every request whatever its method.
EndpointPtr static_endpoint(std::string content_type, std::string body);

}  // namespace vostrel_net::rest
