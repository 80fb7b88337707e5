#pragma once
// The documentation page: the API-reference viewer, embedded in the executable at build time,
// mounted into `#app` with the OpenAPI document of "/api/docs/openapi.json", and a sign-in bar.
// The page loads nothing from another site.

#include <string>
#include <string_view>

#include "common/error_chain.hpp"
#include "net/rest/endpoint.hpp"
#include "net/rest/router.hpp"

namespace vostrel_net::openapi {

inline constexpr std::string_view docs_document_url = "/api/docs/openapi.json";

// The viewer's standalone browser script as embedded; empty when the build found none.
std::string_view viewer_script();

// The page text (HTML5, UTF-8), built from the embedded viewer and the sign-in script.
std::string docs_page_html();

// A route tree whose only route is its root ("/"), answering the page for every method with
// "text/html; charset=utf-8". Nest it at "/api/docs".
rest::EndpointPtr docs_ui_endpoint();

class OpenApiService;

// The route tree of a documented service: "/api/docs/openapi.json" answering the document text
// generated once here (for every method, "application/json"), then the nested "/api/docs" with
// the page, then the nested "/" with `operations` (the service's routes, behind whatever
// middleware the caller put around them). Fails when the document cannot be built.
vostrel_common::Result<std::shared_ptr<rest::Router>> documented_route_tree(const OpenApiService& service,
                                                                            rest::EndpointPtr operations);

}  // namespace vostrel_net::openapi
