/*
 * Assembles one HTML page out of two scripts linked in as character arrays and hands it to the
 * router as a fixed answer. Both scripts pass through `script_safe` before they are placed inline
 * between `<script>` tags. `documented_route_tree` combines that page with the generated OpenAPI
 * text and the service's own endpoint in one router. Page and document are built while the tree is
 * set up, so later requests only receive the stored text.
 */
#include "net/openapi/docs_page.hpp"

#include <cstddef>

#include "net/openapi/document.hpp"
#include "net/rest/router.hpp"

extern const char vostrel_viewer_bundle[];
extern const std::size_t vostrel_viewer_bundle_size;
extern const char vostrel_signin_script[];
extern const std::size_t vostrel_signin_script_size;

namespace vostrel_net::openapi {

namespace {

// Makes script text safe inside a <script> element: nothing in it may close the element or
// open an HTML comment. The replacements are escapes with the same meaning in JavaScript
// strings, templates and regular expressions, which is where such text occurs.
std::string script_safe(std::string_view script) {
  std::string out;
  out.reserve(script.size() + 64);
  for (std::size_t i = 0; i < script.size(); ++i) {
    std::string_view rest = script.substr(i);
    // `word` must be given in lower case, since only the script's side is folded, and only for
    // ASCII letters.
    auto starts_with_ci = [&](std::string_view word) {
      if (rest.size() < word.size()) return false;
      for (std::size_t k = 0; k < word.size(); ++k) {
        char c = rest[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[k]) return false;
      }
      return true;
    };
    if (rest.starts_with("<!--") || starts_with_ci("<script") || starts_with_ci("</script")) {
      // Only the `<` is replaced; the loop then copies the rest unchanged. So `</Script>` becomes
      // `\x3C/Script>`, which an HTML parser no longer takes for an end tag.
      out += "\\x3C";
      continue;
    }
    out.push_back(script[i]);
  }
  // The source map is not served.
  if (auto mark = out.rfind("\n//# sourceMappingURL="); mark != std::string::npos) out.resize(mark + 1);
  return out;
}

}  // namespace

std::string_view viewer_script() { return {vostrel_viewer_bundle, vostrel_viewer_bundle_size}; }

std::string docs_page_html() {
  std::string page;
  page.reserve(vostrel_viewer_bundle_size + vostrel_signin_script_size + 1024);
  page +=
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Vostrel API</title>\n"
      "<style>\n"
      "html, body { margin: 0; height: 100%; }\n"
      "#app { height: calc(100% - 49px); }\n"
      ".t-doc__sidebar, .references-rendered { padding-top: 50px; }\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div id=\"app\"></div>\n"
      "<script charset=\"UTF-8\">";
  // Inline scripts run in document order, so the `#app` element already exists here, and the
  // viewer has run before the sign-in script starts.
  page += script_safe(viewer_script());
  page += "</script>\n<script>";
  page += script_safe({vostrel_signin_script, vostrel_signin_script_size});
  page += "</script>\n</body>\n</html>\n";
  return page;
}

rest::EndpointPtr docs_ui_endpoint() {
  auto router = std::make_shared<rest::Router>();
  // A fresh router and one route: adding cannot fail.
  (void)router->add("*", "/", rest::static_endpoint("text/html; charset=utf-8", docs_page_html()));
  return router;
}

vostrel_common::Result<std::shared_ptr<rest::Router>> documented_route_tree(const OpenApiService& service,
                                                                            rest::EndpointPtr operations) {
  auto document = service.document_json();
  if (!document) return std::unexpected(std::move(document.error()).context("build the OpenAPI document"));
  auto tree = std::make_shared<rest::Router>();
  // `added` carries the outcome through the three steps: a failure skips the remaining ones, and
  // its error is what the caller gets.
  auto added = tree->add("*", std::string(docs_document_url),
                         rest::static_endpoint("application/json", std::move(*document)));
  if (added) added = tree->nest("/api/docs", docs_ui_endpoint());
  if (added) added = tree->nest("/", std::move(operations));
  if (!added) return std::unexpected(std::move(added.error()));
  return tree;
}

}  // namespace vostrel_net::openapi
