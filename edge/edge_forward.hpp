#pragma once
// The edge's hop to the API service: the request re-issued over HTTPS to the API authority,
// hop-by-hop headers dropped, the client-facing host, port and scheme added.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "edge/state.hpp"
#include "launch/cli.hpp"
#include "net/http/client.hpp"
#include "net/http/message.hpp"

namespace vostrel_server::http {

// The client-facing host and port reported to the API service.
struct EdgeAuthority {
  std::string host;
  std::uint16_t port = 443;
  friend bool operator==(const EdgeAuthority&, const EdgeAuthority&) = default;
};

bool is_hop_by_hop(std::string_view name);
bool is_edge_forwarded_header(std::string_view name);
EdgeAuthority authority_from_host_and_port(std::string_view value);
EdgeAuthority forwarded_edge_authority(const vostrel_net::http::Request& request, const EdgeArgs& edge);
// "https://" + authority + the origin-form target; fails under "build upstream URI".
vostrel_common::Result<std::string> rewrite_uri(const vostrel_net::http::Request& request,
                                                std::string_view api_authority);

// The request that goes to the API for `request`, its headers and body taken: the API authority's
// URL, the client's fields (less hop-by-hop, framing and the edge's own ones) grouped by name, then
// Host, X-Forwarded-Proto, -Host and -Port. Fails under "build upstream URI".
vostrel_common::Result<vostrel_net::http::ClientRequest> hop_request(vostrel_net::http::Request& request,
                                                                     const state::AppState& state);
// The path logged for a request target (`absolute` holds it for an absolute-form target).
std::string_view hop_path(std::string_view target, std::string& absolute);
// INFO "api upstream (TCP/TLS)" with the method, path and status, once the answer's head is in.
void log_api_head(std::string_view method, std::string_view path, unsigned status);
void drop_hop_by_hop(vostrel_net::http::Response& answer);

// The API service's answer less its hop-by-hop headers, or why the hop failed (the outermost
// message names the failed step). Logs INFO "api upstream (TCP/TLS)" when the answer's head arrives.
boost::asio::awaitable<vostrel_common::Result<vostrel_net::http::Response>> forward_to_api(
    vostrel_net::http::Request request, std::shared_ptr<const state::AppState> state);

}  // namespace vostrel_server::http
