#pragma once
// The route tree. Exact routes are matched by path segments (case-sensitive, no normalisation:
// "/a/" and "/a//b" are paths of their own); fixed segments win over "{name}" parameters, which
// match one non-empty segment. Exact routes win over nested trees; among nested trees the longest
// prefix wins. A path with routes but none for the method fails with 405, no route with 404.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/error_chain.hpp"
#include "net/rest/endpoint.hpp"

namespace vostrel_net::rest {

class Router final : public Endpoint {
 public:
  Router();
  ~Router() override;

  // Adds `endpoint` for `method` ("*" for every method) at `path` (starting with "/"). Fails on a
  // method added twice for one path, or an invalid path.
  vostrel_common::Result<void> add(std::string_view method, std::string_view path, EndpointPtr endpoint);
  // Hands every path equal to `prefix` or below "prefix/" to `endpoint`, which sees the rest of
  // the path ("/" for the prefix itself). The prefix "/" takes every path. Fails on a prefix
  // nested twice or an invalid prefix.
  vostrel_common::Result<void> nest(std::string_view prefix, EndpointPtr endpoint);

  // Dispatches; path parameters are appended to `request.path_params` as raw segment text.
  boost::asio::awaitable<Outcome<http::Response>> call(http::Request&& request) const override;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::vector<std::pair<std::vector<std::string>, EndpointPtr>> nests_;  // longest first
};

// An operation by method and path template ("POST", "/api/v1/users/{userRef}/avatar").
struct RouteKey {
  std::string method;
  std::string path;
};

// Whether `path` is one the template matches: "{name}" segments match one non-empty segment.
bool path_matches(std::string_view path_template, std::string_view path);

// A path's segments, up to eight of them held without an allocation: every request's path is split.
using PathSegments = boost::container::small_vector<std::string_view, 8>;

// Splits a path after its leading "/" at every "/"; "/" alone gives one empty segment.
PathSegments split_path(std::string_view path);

}  // namespace vostrel_net::rest
