/*
 * Keeps routes as a tree of path segments, with a list of nested endpoints sorted by prefix length
 * beside it, and sends each request to one endpoint. add() and nest() build the two and report a
 * bad or duplicate path as a failed Result. call() splits the path, searches the tree, and walks
 * the list when the tree has no match. Split segments are views into the path they came from, so
 * whatever must outlive that text is copied into a string.
 */
#include "net/rest/router.hpp"

#include <algorithm>

namespace vostrel_net::rest {

using vostrel_common::fail;
using vostrel_common::Result;

// A node without endpoints is a step towards longer routes. std::less<> lets the maps be searched
// by string_view without building a string.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  // Kept on the parent of `param`, so routes sharing this position must agree on the name: add()
  // refuses "/u/{name}/x" after "/u/{id}".
  std::string param_name;
  std::unique_ptr<Node> param;
  std::map<std::string, EndpointPtr, std::less<>> endpoints;  // by method; "*" for any
};

namespace {

class FunctionEndpoint final : public Endpoint {
 public:
  explicit FunctionEndpoint(HandlerFn fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<Outcome<http::Response>> call(http::Request&& request) const override {
    return fn_(std::move(request));
  }

 private:
  HandlerFn fn_;
};

class StaticEndpoint final : public Endpoint {
 public:
  StaticEndpoint(std::string content_type, std::string body)
      : content_type_(std::move(content_type)), body_(std::move(body)) {}
  boost::asio::awaitable<Outcome<http::Response>> call(http::Request&&) const override {
    http::Response res;
    res.set_header("content-type", content_type_);
    res.body = body_;
    return ready(std::move(res));
  }

 private:
  std::string content_type_;
  std::string body_;
};

// "{}" is too short to count, so add() rejects it for its braces instead of making a nameless
// parameter.
bool is_param(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Depth-first search that backtracks. With "/a/b/x" and "/a/{p}/y" added, "/a/b/y" enters the
// fixed "b", finds no "y" there, then returns and matches with p = "b". It is a template because
// Router::Node is private and cannot be named here.
template <class Node>
const Node* match(const Node& node, const PathSegments& segments, std::size_t i,
                  std::vector<std::pair<std::string, std::string>>& params) {
  // The method plays no part in the search: the first node with endpoints ends it, and call() then
  // decides between an endpoint and 405.
  if (i == segments.size()) return node.endpoints.empty() ? nullptr : &node;
  if (auto it = node.fixed.find(segments[i]); it != node.fixed.end()) {
    if (const Node* found = match(*it->second, segments, i + 1, params)) return found;
  }
  if (node.param && !segments[i].empty()) {
    params.emplace_back(node.param_name, std::string(segments[i]));
    if (const Node* found = match(*node.param, segments, i + 1, params)) return found;
    // Removes the value captured by the branch that failed, so that `params` holds those of the
    // matched route alone.
    params.pop_back();
  }
  return nullptr;
}

}  // namespace

EndpointPtr make_endpoint(HandlerFn handler) {
  return std::make_shared<FunctionEndpoint>(std::move(handler));
}

EndpointPtr static_endpoint(std::string content_type, std::string body) {
  return std::make_shared<StaticEndpoint>(std::move(content_type), std::move(body));
}

// "/a/" gives "a" and "", and an empty path gives one empty segment, as "/" does. The text behind
// `path` must outlive the result.
PathSegments split_path(std::string_view path) {
  PathSegments segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here, where Node is complete, because destroying the unique_ptr needs the full type.
Router::~Router() = default;

Result<void> Router::add(std::string_view method, std::string_view path, EndpointPtr endpoint) {
  if (path.empty() || path.front() != '/') return fail("invalid route path `" + std::string(path) + "`");
  Node* node = root_.get();
  for (auto segment : split_path(path)) {
    if (is_param(segment)) {
      std::string name(segment.substr(1, segment.size() - 2));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        return fail("route `" + std::string(path) + "` names a parameter `" + name +
                    "` where another route has `" + node->param_name + "`");
      }
      node = node->param.get();
    } else {
      if (segment.find_first_of("{}") != std::string_view::npos) {
        return fail("invalid route path `" + std::string(path) + "`");
      }
      auto& child = node->fixed[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // emplace leaves an existing entry in place. "*" is a key of its own, so it can stand beside
  // "GET" on one path.
  if (!node->endpoints.emplace(std::string(method), std::move(endpoint)).second) {
    return fail("route `" + std::string(method) + " " + std::string(path) + "` added twice");
  }
  return {};
}

Result<void> Router::nest(std::string_view prefix, EndpointPtr endpoint) {
  if (prefix.empty() || prefix.front() != '/' || (prefix.size() > 1 && prefix.back() == '/')) {
    return fail("invalid nest path `" + std::string(prefix) + "`");
  }
  std::vector<std::string> segments;
  // "/" becomes an empty list, which matches every path and sorts last; split_path would give one
  // empty segment instead.
  if (prefix != "/") {
    for (auto segment : split_path(prefix)) segments.emplace_back(segment);
  }
  for (const auto& [existing, _] : nests_) {
    if (existing == segments) return fail("nest path `" + std::string(prefix) + "` added twice");
  }
  // Longest prefix first.
  auto at = std::find_if(nests_.begin(), nests_.end(),
                         [&](const auto& nest) { return nest.first.size() < segments.size(); });
  nests_.emplace(at, std::move(segments), std::move(endpoint));
  return {};
}

namespace {
// Takes the failure by value so that the coroutine frame owns it: the body runs when awaited,
// after the caller has returned.
boost::asio::awaitable<Outcome<http::Response>> failed(Failure failure) { co_return std::unexpected(std::move(failure)); }
}  // namespace

// Not a coroutine: the chosen endpoint's own awaitable is handed back, so that routing adds no
// frame and no suspension to a request.
boost::asio::awaitable<Outcome<http::Response>> Router::call(http::Request&& request) const {
  auto segments = split_path(request.path);
  std::vector<std::pair<std::string, std::string>> params;
  if (const Node* node = match(*root_, segments, 0, params)) {
    auto it = node->endpoints.find(request.method);
    // A named method wins over "*".
    if (it == node->endpoints.end()) it = node->endpoints.find("*");
    if (it == node->endpoints.end()) return failed(method_not_allowed_failure());
    if (request.path_params.empty()) {
      request.path_params = std::move(params);
    } else {
      for (auto& p : params) request.path_params.push_back(std::move(p));
    }
    return it->second->call(std::move(request));
  }
  for (const auto& [prefix, endpoint] : nests_) {
    if (segments.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), segments.begin())) {
      continue;
    }
    if (!prefix.empty()) {
      // Each prefix segment counts with the slash before it: for "/api" the cut is 4, so "/api/v1"
      // becomes "/v1" and "/api" becomes "/". `segments` points into the old path and must not be
      // read after the assignment.
      std::size_t cut = 0;
      for (const auto& segment : prefix) cut += 1 + segment.size();
      std::string inner = request.path.substr(cut);
      request.path = inner.empty() ? "/" : inner;
    }
    return endpoint->call(std::move(request));
  }
  return failed(not_found_failure());
}

// Checks a single template without the tree, so a fixed route that would win in call() has no
// influence here.
bool path_matches(std::string_view path_template, std::string_view path) {
  auto want = split_path(path_template);
  auto got = split_path(path);
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    bool param = is_param(want[i]);
    if (param ? got[i].empty() : want[i] != got[i]) return false;
  }
  return true;
}

}  // namespace vostrel_net::rest
